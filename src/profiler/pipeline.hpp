// The work done for every "call" and "return" event.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include "profiler/event.hpp"

namespace velk {

// Returns 0 when the event was handled (recorded, dropped by the filters, or
// failed and reported); -1 with an error set when `profiler` cannot be used,
// when an internal expectation breaks, or when a KeyboardInterrupt must reach
// the traced program.
int process_event(PyObject* profiler, PyFrameObject* frame, PyObject* arg, Event event);

}  // namespace velk
