#include "profiler/hook.hpp"

#include "profiler/pipeline.hpp"
#include "utils/messages.hpp"

namespace velk {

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

}  // namespace velk
