// Failures inside the hook: one warning on the "velk" logger per failed step,
// never an exception in the traced program.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "profiler/records.hpp"

namespace velk {

// What a profiler has reported of its failures.
struct FailureReports {
  // How many times each failure of the hook was met, by code location and
  // exception type: a failure is logged the first time and then at every
  // power of ten, with its count, not once per event.
  std::unordered_map<std::string, uint64_t> counts;
  // What the last save failure reported named (a trace, a part of one):
  // a save that keeps failing is said once.
  std::string save_failure_reported_for;
};

// The code names of the event's frame, kept for failure reports.
struct FrameNames {
  PyObject* co_filename;  // borrowed from the frame's code object
  PyObject* co_name;
};

enum class ReportOutcome {
  kReported,     // the error was logged (or could not be) and is cleared
  kInterrupted,  // a KeyboardInterrupt is pending and must reach the program
};

// Reports the pending Python error as a warning on the "velk" logger: the
// frame's file name, code name, line and event, how often this failure was
// met, and the error as exc_info; never a recorded value (logs go to other
// people and systems than traces do). A failure is logged the first time it
// is met at a code location and then at every power of ten of its count.
// A KeyboardInterrupt is not logged: it stays pending.
ReportOutcome report_hook_failure(FailureReports& reports, PyFrameObject* frame, Event event, const FrameNames& names);

// Reports the pending error of a save made inside the hook (a part, or a
// test's trace) as one line on the "velk" logger: "velk: <what> could not
// be saved (<error type>: <first line of its message>); <consequence>",
// once per trace. A KeyboardInterrupt is not reported: it stays pending.
ReportOutcome report_save_failure(FailureReports& reports, const std::string& what, const char* consequence);

// Logs `message` as a warning on the "velk" logger. A Python error pending
// before is pending again afterwards; a failure of the logging itself is
// dropped.
void warn_on_velk_logger(const std::string& message);

}  // namespace velk
