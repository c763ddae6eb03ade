#include "utils/frame_evaluation.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/compat.hpp"
#include "utils/errors.hpp"
#include "utils/process_wide.hpp"
#include "utils/ref.hpp"

namespace velk {
namespace {

// ------------------------------------------------------------ installation

int g_leases = 0;
PyInterpreterState* g_interpreter = nullptr;
compat::FrameEvaluator g_previous = nullptr;
FrameExitObserver g_exit_observer = nullptr;
UnobservedCodeTest g_unobserved_code_test = nullptr;

// Guards alive on this thread, and whether one of them refused a frame.
thread_local int t_guards = 0;
thread_local bool t_refused = false;

// The exception a refused frame ends with: derived from BaseException, so
// that the `except Exception` of a repr written in Python lets it through.
ProcessWideRef refusal_type;

PyObject* make_refusal_type() {
  return PyErr_NewExceptionWithDoc("velk._velk.ProgramCodeRefused",
                                   "velk does not run the program's own code while it records a value.",
                                   PyExc_BaseException, nullptr);
}

// The code object a signal handler runs: a function's, or a bound method's
// function's.
PyObject* handler_code(PyObject* handler) {
  if (PyMethod_Check(handler)) handler = PyMethod_GET_FUNCTION(handler);
  return PyFunction_Check(handler) ? PyFunction_GET_CODE(handler) : nullptr;
}

// Whether `code` is run by a signal handler the program installed: the
// interpreter runs such handlers wherever the main thread happens to be,
// a guarded repr included, and they are never refused.
bool is_signal_handler_code(PyObject* code) {
  static ProcessWideRef signal_module;
  PyObject* signal = signal_module.get_or_null([] { return PyImport_ImportModule("signal"); });
  if (signal == nullptr) {
    PyErr_Clear();
    return false;
  }
  OwnedRef numbers = OwnedRef::steal(PyObject_CallMethod(signal, "valid_signals", nullptr));
  OwnedRef iterator = numbers ? OwnedRef::steal(PyObject_GetIter(numbers.get())) : OwnedRef();
  bool found = false;
  while (iterator && !found) {
    OwnedRef number = OwnedRef::steal(PyIter_Next(iterator.get()));
    if (!number) break;
    OwnedRef handler = OwnedRef::steal(PyObject_CallMethod(signal, "getsignal", "O", number.get()));
    if (!handler) {
      PyErr_Clear();
      continue;
    }
    found = handler_code(handler.get()) == code;
  }
  PyErr_Clear();
  return found;
}

bool refuses(compat::EvaluatedFrame* frame) {
  const OwnedRef code = OwnedRef::steal(compat::evaluated_frame_code(frame));
  PyObject* filename = code ? reinterpret_cast<PyCodeObject*>(code.get())->co_filename : nullptr;
  if (filename == nullptr || !PyUnicode_Check(filename)) return true;
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(filename, &length);
  bool standard = false;
  if (text == nullptr) {
    PyErr_Clear();
  } else {
    try {
      standard = is_standard_library_file(text, static_cast<size_t>(length));
    } catch (const PythonError&) {
      PyErr_Clear();
    }
  }
  return !standard && !is_signal_handler_code(code.get());
}

// refuses(), keeping an exception in flight (a generator's throw()) as it is.
bool refuses_with_error_kept(compat::EvaluatedFrame* frame) {
  SavedError in_flight;
  const bool refused = refuses(frame);
  in_flight.restore();
  return refused;
}

// Evaluates the frame. Up to 3.11, while a profile function may be called,
// with the thread's profile events on or off as that function wants the
// frame's code; the caller's frame then gets its own setting back, unless
// the profile or trace function changed meanwhile: then the setting is the
// interpreter's.
PyObject* evaluate_with_events_chosen(PyThreadState* thread, compat::EvaluatedFrame* frame, int throw_flag) {
#if !VELK_HAS_MONITORING
  if (g_unobserved_code_test != nullptr && thread->tracing == 0 && thread->c_tracefunc == nullptr &&
      thread->c_profilefunc != nullptr) {
    const compat::ProfileEventsFlag callers = compat::profile_events_flag(thread);
    const Py_tracefunc hook = thread->c_profilefunc;
    PyObject* const hook_object = thread->c_profileobj;
    bool unobserved = false;
    {
      const OwnedRef code = OwnedRef::steal(compat::evaluated_frame_code(frame));
      unobserved = code && g_unobserved_code_test(thread, code.get());
    }
    compat::profile_events_flag(thread) = unobserved ? 0 : compat::kProfileEventsOn;
    PyObject* result = g_previous(thread, frame, throw_flag);
    if (thread->tracing == 0) {
      const bool unchanged =
          thread->c_profilefunc == hook && thread->c_profileobj == hook_object && thread->c_tracefunc == nullptr;
      compat::profile_events_flag(thread) = unchanged ? callers : compat::profile_events_as_set(thread);
    }
    return result;
  }
#endif
  return g_previous(thread, frame, throw_flag);
}

PyObject* evaluate_frame(PyThreadState* thread, compat::EvaluatedFrame* frame, int throw_flag) {
  if (t_guards > 0 && refuses_with_error_kept(frame)) [[unlikely]] {
    t_refused = true;
    // The frame is unwound by the interpreter's own evaluation, as if its
    // first instruction had raised: this also releases it (from 3.12 on the
    // evaluation, not its caller, clears the frame).
    PyObject* type = refusal_type.get_or_null(make_refusal_type);
    if (type == nullptr) return g_previous(thread, frame, throw_flag);
    PyErr_SetNone(type);
    return g_previous(thread, frame, 1);
  }
  PyObject* result = evaluate_with_events_chosen(thread, frame, throw_flag);
  if (result == nullptr && g_exit_observer != nullptr) g_exit_observer(compat::evaluated_frame_object(frame));
  return result;
}

// ------------------------------------------------------------ the standard library

struct StandardLibrary {
  std::vector<std::string> directories;  // each ending with a separator
};

constexpr std::string_view kFrozenPrefix = "<frozen ";
constexpr std::string_view kPackageDirectories[] = {"/site-packages/", "/dist-packages/"};

StandardLibrary* read_standard_library() {
  OwnedRef sysconfig = check_owned(PyImport_ImportModule("sysconfig"));
  auto library = std::make_unique<StandardLibrary>();
  for (const char* key : {"stdlib", "platstdlib"}) {
    OwnedRef path = check_owned(PyObject_CallMethod(sysconfig.get(), "get_path", "s", key));
    if (!PyUnicode_Check(path.get())) continue;
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(path.get(), &length);
    if (text == nullptr) throw PythonError{};
    std::string directory(text, static_cast<size_t>(length));
    if (directory.empty()) continue;
    if (directory.back() != '/') directory += '/';
    bool known = false;
    for (const std::string& seen : library->directories) known = known || seen == directory;
    if (!known) library->directories.push_back(std::move(directory));
  }
  return library.release();
}

const StandardLibrary& standard_library() {
  // Read once, on first use; a failure is that use's error and the next
  // use tries again.
  static StandardLibrary* library = nullptr;
  if (library == nullptr) library = read_standard_library();
  return *library;
}

}  // namespace

void FrameEvaluationLease::acquire() noexcept {
  if (held_) return;
  held_ = true;
  if (g_leases++ > 0) return;
  g_interpreter = PyInterpreterState_Get();
  const compat::FrameEvaluator current = compat::frame_evaluator(g_interpreter);
  if (current != evaluate_frame) g_previous = current;
  compat::set_frame_evaluator(g_interpreter, evaluate_frame);
}

void FrameEvaluationLease::release() noexcept {
  if (!held_) return;
  held_ = false;
  if (--g_leases > 0) return;
  // Another tool that installed its function over ours keeps it (and may
  // still call ours, which passes frames on unchanged).
  if (compat::frame_evaluator(g_interpreter) == evaluate_frame) {
    compat::set_frame_evaluator(g_interpreter, g_previous);
  }
}

bool frame_evaluation_installed() noexcept {
  return g_leases > 0 && compat::frame_evaluator(PyInterpreterState_Get()) == evaluate_frame;
}

void set_frame_exit_observer(FrameExitObserver observer) noexcept { g_exit_observer = observer; }

void set_unobserved_code_test(UnobservedCodeTest test) noexcept { g_unobserved_code_test = test; }

void prepare_program_code_guard() {
  standard_library();
  if (refusal_type.get_or_null(make_refusal_type) == nullptr) throw PythonError{};
}

ProgramCodeGuard::ProgramCodeGuard() : refused_before_(t_refused), collector_was_enabled_(false) {
  prepare_program_code_guard();
  collector_was_enabled_ = compat::gc_disable() != 0;
  lease_.acquire();
  ++t_guards;
  t_refused = false;
}

ProgramCodeGuard::~ProgramCodeGuard() {
  --t_guards;
  // An outer guard learns of a refusal made under an inner one.
  t_refused = t_refused || refused_before_;
  lease_.release();
  if (collector_was_enabled_) compat::gc_enable();
}

bool ProgramCodeGuard::refused() const noexcept { return t_refused; }

bool is_standard_library_file(const char* filename, size_t length) {
  const std::string_view name(filename, length);
  if (name.starts_with(kFrozenPrefix)) return true;
  bool inside = false;
  for (const std::string& directory : standard_library().directories) inside = inside || name.starts_with(directory);
  if (!inside) return false;
  for (std::string_view packages : kPackageDirectories) {
    if (name.find(packages) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace velk
