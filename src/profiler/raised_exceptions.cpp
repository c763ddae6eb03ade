#include "profiler/raised_exceptions.hpp"

#include "profiler/profiler.hpp"
#include "profiler/records.hpp"
#include "profiler/trace_document.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/ref.hpp"

namespace velk {

// ------------------------------------------------------------ the details

namespace {

using msgpack::FixstrKey;
constexpr FixstrKey kException("exception");
constexpr FixstrKey kType("type");
constexpr FixstrKey kMessage("message");

constexpr std::string_view kCutSuffix = "...";

// The UTF-8 of a str (lone surrogates escaped), or nothing (error cleared).
std::optional<std::string> text_of(PyObject* text) {
  if (text == nullptr || !PyUnicode_Check(text)) return std::nullopt;
  try {
    OwnedRef escaped;
    return std::string(utf8_escaped_view(text, escaped));
  } catch (const PythonError&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

std::optional<std::string> type_name(PyTypeObject* type) {
  OwnedRef qualname = OwnedRef::steal(compat::type_qualname(type));
  std::optional<std::string> name = text_of(qualname.get());
  if (!name) {
    PyErr_Clear();
    return std::nullopt;
  }
  OwnedRef module = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  std::optional<std::string> module_name = text_of(module.get());
  PyErr_Clear();
  if (module_name && *module_name != "builtins") return *module_name + "." + *name;
  return name;
}

std::optional<std::string> message_of(PyObject* exception, size_t max_length) {
  OwnedRef text = OwnedRef::steal(PyObject_Str(exception));
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (max_length > 0 && PyUnicode_Check(text.get()) &&
      PyUnicode_GET_LENGTH(text.get()) > static_cast<Py_ssize_t>(max_length)) {
    OwnedRef head = OwnedRef::steal(PyUnicode_Substring(text.get(), 0, static_cast<Py_ssize_t>(max_length)));
    std::optional<std::string> cut = text_of(head.get());
    PyErr_Clear();
    if (cut) cut->append(kCutSuffix);
    return cut;
  }
  std::optional<std::string> message = text_of(text.get());
  PyErr_Clear();
  return message;
}

}  // namespace

ExceptionDetails describe_exception(PyObject* exception, PyObject* traceback, size_t max_message_length) {
  struct LastDescribed {
    const void* exception = nullptr;
    const void* type = nullptr;
    const void* traceback = nullptr;
    size_t max_message_length = 0;
    ExceptionDetails details;
  };
  thread_local LastDescribed last;
  if (exception == nullptr) return ExceptionDetails{};
  if (traceback != nullptr && !PyTraceBack_Check(traceback)) traceback = nullptr;
  const auto* head = reinterpret_cast<PyTracebackObject*>(traceback);
  const bool same = last.exception == exception && last.type == Py_TYPE(exception) &&
                    last.max_message_length == max_message_length && last.traceback != nullptr &&
                    (last.traceback == head || (head != nullptr && last.traceback == head->tb_next));
  if (!same) {
    last.details.type = type_name(Py_TYPE(exception));
    last.details.message = message_of(exception, max_message_length);
    last.exception = exception;
    last.type = Py_TYPE(exception);
    last.max_message_length = max_message_length;
  }
  last.traceback = head;
  return last.details;
}

void write_exception_entry(msgpack::BufferWriter& writer, const ExceptionDetails& details) {
  writer.key(kException);
  writer.map_header(2);
  writer.key(kType);
  if (details.type) writer.str(*details.type);
  else writer.nil();
  writer.key(kMessage);
  if (details.message) writer.str(*details.message);
  else writer.nil();
}


// ------------------------------------------------------------ up to 3.11

namespace {

// A frame record waiting, on its thread, for the exception of its frame.
struct KeptRecord {
  // A strong reference that keeps the state alive, null when nothing is
  // kept. Raw: a thread-local's destructor runs without the interpreter lock.
  PyObject* profiler = nullptr;
  const void* frame = nullptr;  // the frame object whose evaluation is ending
  msgpack::ByteBuffer record;
  RecordDestination destination;
};

thread_local KeptRecord t_kept;

// Completes the kept record with `details` and hands it to its buffer.
void write_kept(const ExceptionDetails& details) {
  OwnedRef profiler = OwnedRef::steal(t_kept.profiler);
  t_kept.profiler = nullptr;
  t_kept.frame = nullptr;
  ProfilerState* state = profiler_state_of(profiler.get(), existing_velk_profiler_type());
  if (state == nullptr || state->stopped) return;
  msgpack::BufferWriter writer{msgpack::BufferSink(t_kept.record)};
  write_exception_entry(writer, details);
  push_record(*state, t_kept.destination, t_kept.record.view(0, t_kept.record.size()));
  t_kept.record.clear();
  try {
    save_part_if_due(*state);
  } catch (const PythonError&) {
    // The part stays buffered and is tried again with the next one.
    PyErr_Clear();
  }
}

#if PY_VERSION_HEX < 0x030C0000
int g_leases = 0;
PyInterpreterState* g_interpreter = nullptr;
compat::FrameEvaluator g_previous_evaluator = nullptr;

// The frame evaluation function: the interpreter's (or the one that was
// installed before), and, when the frame ends by an exception and the
// thread's kept record is its return, that record completed with the
// exception, which is set aside and put back unchanged but normalized.
PyObject* evaluate_frame(PyThreadState* thread, compat::EvaluatedFrame* frame, int throw_flag) {
  PyObject* result = g_previous_evaluator(thread, frame, throw_flag);
  if (result != nullptr || t_kept.frame == nullptr || t_kept.frame != compat::evaluated_frame_object(frame)) {
    return result;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  ProfilerState* state = profiler_state_of(t_kept.profiler, existing_velk_profiler_type());
  ExceptionDetails details;
  if (state != nullptr && value != nullptr) {
    const compat::NoTracingScope no_events;
    details = describe_exception(value, traceback, state->encoder_options.max_value_length);
  }
  write_kept(details);
  PyErr_Restore(type, value, traceback);
  return nullptr;
}
#endif

}  // namespace

void FrameEvaluationLease::acquire() {
#if PY_VERSION_HEX < 0x030C0000
  if (held_) return;
  held_ = true;
  if (g_leases++ > 0) return;
  g_interpreter = PyInterpreterState_Get();
  compat::FrameEvaluator current = compat::frame_evaluator(g_interpreter);
  if (current != evaluate_frame) g_previous_evaluator = current;
  compat::set_frame_evaluator(g_interpreter, evaluate_frame);
#endif
}

void FrameEvaluationLease::release() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  if (!held_) return;
  held_ = false;
  if (--g_leases > 0) return;
  // Another tool that installed its function over ours keeps it (and may
  // still call ours, which passes frames on unchanged).
  if (compat::frame_evaluator(g_interpreter) == evaluate_frame) {
    compat::set_frame_evaluator(g_interpreter, g_previous_evaluator);
  }
#endif
}

bool can_wait_for_exception() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return g_leases > 0 && compat::frame_evaluator(PyInterpreterState_Get()) == evaluate_frame;
#else
  return false;
#endif
}

void keep_until_exception_known(PyObject* profiler, PyFrameObject* frame, std::string_view record,
                                const RecordDestination& destination) {
  write_kept_record();
  t_kept.record.clear();
  t_kept.record.put(record.data(), record.size());
  t_kept.destination = destination;
  t_kept.frame = frame;
  t_kept.profiler = compat::new_ref(profiler);
}

void write_kept_record() {
  if (t_kept.frame == nullptr) return;
  write_kept(ExceptionDetails{});
}

}  // namespace velk
