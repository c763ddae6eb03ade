/*
 * Turns failures met inside the profile hook into warnings on the "velk" logger and never raises
 * into the traced program. Hook failures are counted by a text key, and only the counts 1, 10, 100
 * and so on reach log_warning. Save failures are told once until a different `what` fails. Both
 * report functions return kInterrupted and leave a pending KeyboardInterrupt untouched, so the
 * program still receives it.
 */
#include "profiler/failure_report.hpp"

#include <string>

#include "common/messages.hpp"
#include "common/names.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/ref.hpp"

namespace velk {
namespace {


void log_warning(PyFrameObject* frame, Event event, const FrameNames& names, PyObject* exception,
                 uint64_t occurrences) {
  // The logger is looked up on each call; any step that fails throws, and report_hook_failure
  // catches it.
  OwnedRef logging = import_module(modules::logging);
  OwnedRef get_logger = get_attr(logging.get(), names::getLogger.get());
  OwnedRef logger = check_owned(PyObject_CallFunction(get_logger.get(), "s", "velk"));
  OwnedRef warning = get_attr(logger.get(), names::warning.get());
  OwnedRef message = check_owned(PyUnicode_FromString(messages::kHookFailureWarning));
  OwnedRef line = check_owned(PyLong_FromLong(PyFrame_GetLineNumber(frame)));
  OwnedRef event_text = OwnedRef::steal(new_str(event_name(event)));
  OwnedRef count = check_owned(PyLong_FromUnsignedLongLong(occurrences));
  OwnedRef args = check_owned(
      PyTuple_Pack(6, message.get(), names.co_filename, names.co_name, line.get(), event_text.get(), count.get()));
  OwnedRef kwargs = check_owned(PyDict_New());
  // exc_info gets the exception object itself, or None when none was pending, so logging prints
  // its traceback.
  check_status(PyDict_SetItem(kwargs.get(), names::exc_info.get(), exception != nullptr ? exception : Py_None));
  check_owned(PyObject_Call(warning.get(), args.get(), kwargs.get()));
}

bool interrupt_pending() { return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt); }

// Strips trailing zeros and checks for 1: 100 becomes 1 (true), 20 becomes 2 (false), and 1 is
// true, so the first occurrence is always logged.
bool is_power_of_ten(uint64_t value) {
  while (value >= 10 && value % 10 == 0) value /= 10;
  return value == 1;
}

// How often this failure was met so far, this time included: by file, code
// name, line, event and exception type.
uint64_t count_failure(FailureReports& reports, PyFrameObject* frame, Event event, const FrameNames& names,
                       PyObject* exception) {
  std::string key;
  // A name that cannot be escaped adds nothing but its NUL separator, so the key is still built.
  for (PyObject* name : {names.co_filename, names.co_name}) {
    OwnedRef escaped;
    try {
      key.append(utf8_escaped_view(name, escaped));
    } catch (const PythonError&) {
      PyErr_Clear();
    }
    key.push_back('\0');
  }
  key.append(std::to_string(PyFrame_GetLineNumber(frame)));
  key.push_back('\0');
  key.append(event_name(event));
  key.push_back('\0');
  // Without an exception the type part is "?", so such failures share one count per location and
  // event.
  key.append(exception != nullptr ? Py_TYPE(exception)->tp_name : "?");
  return ++reports.counts[key];
}

}  // namespace

void warn_on_velk_logger(const std::string& message) {
  SavedError pending;
  try {
    OwnedRef logging = import_module(modules::logging);
    OwnedRef get_logger = get_attr(logging.get(), names::getLogger.get());
    OwnedRef logger = check_owned(PyObject_CallFunction(get_logger.get(), "s", "velk"));
    OwnedRef warning = get_attr(logger.get(), names::warning.get());
    // The message goes in as an argument to a "%s" format, so a '%' inside it is not read as a
    // logging placeholder.
    OwnedRef format = check_owned(PyUnicode_FromString("%s"));
    OwnedRef text = OwnedRef::steal(new_str(message));
    check_owned(PyObject_CallFunctionObjArgs(warning.get(), format.get(), text.get(), nullptr));
  } catch (const PythonError&) {
    PyErr_Clear();
  } catch (const InternalError&) {
    PyErr_Clear();
  }
  // Puts back the error that was pending before the call; a logging failure has already been
  // cleared.
  pending.restore();
}

ReportOutcome report_save_failure(FailureReports& reports, const std::string& what, const char* consequence) {
  // The interrupt is checked before the error is taken, so it stays pending.
  if (interrupt_pending()) return ReportOutcome::kInterrupted;
  OwnedRef exception = SavedError().take();
  std::string reason = exception ? Py_TYPE(exception.get())->tp_name : "an error";
  if (exception) {
    // The message of velk's own storage errors; its first line only.
    OwnedRef text = OwnedRef::steal(PyObject_Str(exception.get()));
    OwnedRef escaped;
    try {
      if (text && PyUnicode_Check(text.get())) {
        const std::string_view message = utf8_escaped_view(text.get(), escaped);
        // With no newline, find returns npos and substr keeps the whole message.
        const std::string_view first_line = message.substr(0, message.find('\n'));
        if (!first_line.empty()) reason.append(": ").append(first_line);
      }
    } catch (const PythonError&) {
    }
    PyErr_Clear();
  }
  // Only the same `what` twice in a row is suppressed; it still counts as reported.
  if (reports.save_failure_reported_for == what) return ReportOutcome::kReported;
  reports.save_failure_reported_for = what;
  warn_on_velk_logger("velk: " + what + " could not be saved (" + reason + "); " + consequence);
  return ReportOutcome::kReported;
}

ReportOutcome report_hook_failure(FailureReports& reports, PyFrameObject* frame, Event event, const FrameNames& names) {
  if (interrupt_pending()) return ReportOutcome::kInterrupted;
  OwnedRef exception = SavedError().take();
  const uint64_t occurrences = count_failure(reports, frame, event, names, exception.get());
  // For example, the 20th occurrence returns here silently and the 100th is logged.
  if (!is_power_of_ten(occurrences)) return ReportOutcome::kReported;
  // The warning itself may fail (logging broken, a handler raised): there is
  // nowhere left to report to, short of an interrupt that must go on.
  const auto unreported = [] {
    // When the warning itself fails, a KeyboardInterrupt it raised stays pending; any other error
    // is dropped.
    if (PyErr_Occurred() && interrupt_pending()) return ReportOutcome::kInterrupted;
    PyErr_Clear();
    return ReportOutcome::kReported;
  };
  try {
    log_warning(frame, event, names, exception.get(), occurrences);
  } catch (const PythonError&) {
    return unreported();
  } catch (const InternalError&) {
    return unreported();
  } catch (const std::exception&) {
    return unreported();
  }
  return ReportOutcome::kReported;
}

}  // namespace velk
