#include "profiler/failure_report.hpp"

#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/messages.hpp"
#include "utils/ref.hpp"

namespace velk {
namespace {

OwnedRef take_pending_exception() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return OwnedRef::steal(value);
}

void log_warning(PyFrameObject* frame, Event event, const FrameNames& names, PyObject* exception) {
  OwnedRef logging = import_module(modules::logging);
  OwnedRef get_logger = get_attr(logging.get(), names::getLogger.get());
  OwnedRef logger = check_owned(PyObject_CallFunction(get_logger.get(), "s", "velk"));
  OwnedRef locals = check_owned(compat::frame_locals(frame));
  OwnedRef warning = get_attr(logger.get(), names::warning.get());
  OwnedRef message = check_owned(PyUnicode_FromString(messages::kHookFailureWarning));
  OwnedRef event_text = OwnedRef::steal(new_str(event_name(event)));
  OwnedRef args = check_owned(
      PyTuple_Pack(5, message.get(), names.co_filename, names.co_name, event_text.get(), locals.get()));
  OwnedRef kwargs = check_owned(PyDict_New());
  check_status(PyDict_SetItem(kwargs.get(), names::exc_info.get(), exception != nullptr ? exception : Py_None));
  check_owned(PyObject_Call(warning.get(), args.get(), kwargs.get()));
}

bool interrupt_pending() { return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt); }

}  // namespace

ReportOutcome report_hook_failure(PyFrameObject* frame, Event event, const FrameNames& names) {
  if (interrupt_pending()) return ReportOutcome::kInterrupted;
  OwnedRef exception = take_pending_exception();
  try {
    log_warning(frame, event, names, exception.get());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The warning itself failed (logging broken, a handler raised): there is
    // nowhere left to report to, short of an interrupt that must go on.
    if (PyErr_Occurred() && interrupt_pending()) return ReportOutcome::kInterrupted;
    PyErr_Clear();
  }
  return ReportOutcome::kReported;
}

}  // namespace velk
