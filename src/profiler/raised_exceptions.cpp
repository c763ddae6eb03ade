#include "profiler/raised_exceptions.hpp"

#include "encoder/object_capture.hpp"
#include "encoder/type_names.hpp"
#include "profiler/trace_document.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/frame_evaluation.hpp"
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

std::optional<std::string> message_of(PyObject* exception, const EncoderOptions& options) {
  OwnedRef text;
  if (options.call_repr) {
    text = OwnedRef::steal(PyObject_Str(exception));
  } else {
    try {
      GuardedText guarded = exception_text(exception);
      if (guarded.outcome == GuardedText::Outcome::kText) text = std::move(guarded.text);
    } catch (const PythonError&) {
      // A KeyboardInterrupt that came meanwhile: the exception in flight
      // goes on, and the interrupt is raised again at the next check.
      const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
      PyErr_Clear();
      if (interrupted) PyErr_SetInterrupt();
    }
  }
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  const size_t max_length = options.max_value_length;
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

ExceptionDetails describe_exception(PyObject* exception, const EncoderOptions& options) {
  if (exception == nullptr) return ExceptionDetails{};
  ExceptionDetails details;
  std::string name = type_name_text(Py_TYPE(exception));
  if (!name.empty()) details.type = std::move(name);
  details.message = message_of(exception, options);
  return details;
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
  const EncoderOptions* options = nullptr;  // the profiler's, alive with it
  const void* frame = nullptr;              // the frame object whose evaluation is ending
  msgpack::ByteBuffer record;
  RecordDestination destination;
};

thread_local KeptRecord t_kept;

// Completes the kept record with `details` and hands it to its buffer.
void write_kept(const ExceptionDetails& details) {
  OwnedRef profiler = OwnedRef::steal(t_kept.profiler);
  t_kept.profiler = nullptr;
  t_kept.options = nullptr;
  t_kept.frame = nullptr;
  msgpack::BufferWriter writer{msgpack::BufferSink(t_kept.record)};
  write_exception_entry(writer, details);
  buffer_kept_record(profiler.get(), t_kept.destination, t_kept.record.view(0, t_kept.record.size()));
  t_kept.record.clear();
}

// Up to 3.11, the frame evaluation function tells each frame that ends by
// an exception: when the thread's kept record is that frame's return, the
// record is completed with the exception, which is set aside meanwhile and
// put back unchanged but normalized.
void complete_kept_record(const void* frame_object) {
  if (t_kept.frame == nullptr || t_kept.frame != frame_object) return;
  SavedError raised;
  ExceptionDetails details;
  if (t_kept.options != nullptr && raised) {
    const compat::NoTracingScope no_events;
    details = describe_exception(raised.exception(), *t_kept.options);
  }
  write_kept(details);
  raised.restore();
}

}  // namespace

void watch_frames_ending_by_exception() noexcept {
  if constexpr (compat::kFramesEndingByExceptionNeedEvaluator) set_frame_exit_observer(complete_kept_record);
}

bool can_wait_for_exception() noexcept {
  return compat::kFramesEndingByExceptionNeedEvaluator && frame_evaluation_installed();
}

void keep_until_exception_known(PyObject* profiler, const EncoderOptions& options, PyFrameObject* frame,
                                std::string_view record, const RecordDestination& destination) {
  write_kept_record();
  t_kept.record.clear();
  t_kept.record.put(record.data(), record.size());
  t_kept.destination = destination;
  t_kept.frame = frame;
  t_kept.options = &options;
  t_kept.profiler = compat::new_ref(profiler);
}

void write_kept_record() {
  if (t_kept.frame == nullptr) return;
  write_kept(ExceptionDetails{});
}

}  // namespace velk
