#include "profiler/hook.hpp"

#include "profiler/pipeline.hpp"
#include "utils/messages.hpp"
#include "utils/ref.hpp"

namespace velk {
namespace {

bool is_own_profile_function(PyObject* profiler, Py_tracefunc function, PyObject* object) {
  if (object == nullptr) return false;
  if (object == profiler) return true;  // the C hook, or the profiler as a Python-level function
  (void)function;
  // threading installs the bound method register_threading_profiler (a
  // built-in method: its `__self__` is the profiler).
  return PyCFunction_Check(object) && PyCFunction_GET_SELF(object) == profiler;
}

// The interpreter drops its reference to the profile object when another
// one is set: `profiler` may be that object, so it is kept alive meanwhile.
void set_profile(PyObject* profiler, Py_tracefunc function, PyObject* object) {
  const OwnedRef keep_alive = OwnedRef::new_reference(profiler);
  PyEval_SetProfile(function, function != nullptr ? object : nullptr);
}

}  // namespace

int profile_hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
  // C-function events (PyTrace_C_CALL, PyTrace_C_RETURN, PyTrace_C_EXCEPTION)
  // and the rest leave after this one test of a bit mask.
  constexpr unsigned kRecordedEvents = (1u << PyTrace_CALL) | (1u << PyTrace_RETURN);
  if (((1u << (static_cast<unsigned>(what) & 31u)) & kRecordedEvents) == 0) return 0;
  // The interpreter calls the hook on the event's thread with the interpreter
  // lock held, so the thread already holds the interpreter state.
  if (obj == nullptr || frame == nullptr) [[unlikely]] {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, messages::kNoErrorSet);
    return -1;
  }
  if (arg == nullptr) arg = Py_None;  // a return by exception
  return process_event(obj, frame, arg, what == PyTrace_CALL ? Event::kCall : Event::kReturn);
}

int noop_profile_hook(PyObject*, PyFrameObject*, int, PyObject*) noexcept { return 0; }

void install_hook(PyObject* profiler, ProfilerState& state) {
  PyThreadState* thread_state = PyThreadState_Get();
  ThreadValues& values = state.threads.current();
  if (!is_own_profile_function(profiler, thread_state->c_profilefunc, thread_state->c_profileobj)) {
    values.previous_hook =
        PreviousHook{thread_state->c_profilefunc, OwnedRef::new_reference(thread_state->c_profileobj)};
  } else if (!values.previous_hook) {
    values.previous_hook = PreviousHook{};
  }
  set_profile(profiler, profile_hook, profiler);
}

void leave_thread(PyObject* profiler, ProfilerState& state) {
  PyThreadState* thread_state = PyThreadState_Get();
  ThreadValues* values = state.threads.find_current();
  if (is_own_profile_function(profiler, thread_state->c_profilefunc, thread_state->c_profileobj)) {
    PreviousHook previous;
    if (values != nullptr && values->previous_hook) {
      previous = std::move(*values->previous_hook);
      values->previous_hook.reset();
    }
    set_profile(profiler, previous.function, previous.object.get());
  }
  if (values != nullptr && values->events_in_progress == 0) release_recording_values(*values);
}

}  // namespace velk
