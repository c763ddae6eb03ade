// Failures inside the hook: one warning on the "velk" logger per failed step,
// never an exception in the traced program.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string>

#include "profiler/records.hpp"

namespace velk {

struct ProfilerState;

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
ReportOutcome report_hook_failure(ProfilerState& state, PyFrameObject* frame, Event event, const FrameNames& names);

// Reports the pending error of a save made inside the hook (a part, or a
// test's trace) as one line on the "velk" logger: "velk: <what> could not
// be saved (<error type>: <first line of its message>); <consequence>",
// once per trace. A KeyboardInterrupt is not reported: it stays pending.
ReportOutcome report_save_failure(ProfilerState& state, const std::string& what, const char* consequence);

// Logs `message` as a warning on the "velk" logger. A Python error pending
// before is pending again afterwards; a failure of the logging itself is
// dropped.
void warn_on_velk_logger(const std::string& message);

}  // namespace velk
