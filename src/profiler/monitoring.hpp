// The second way to record, on CPython 3.12 and later: the interpreter's
// monitoring events (sys.monitoring) under a tool id of velk's own. A code
// object that velk never records (a static drop of the filters, watched by
// no plugin) answers DISABLE at its start, resumption, return and yield, so
// the interpreter stops calling for it there: library code runs at full
// speed after its first call. Every other event goes through the same
// pipeline as the profile hook and gives the same records, with the
// exception of a return by exception and resumptions told by the
// interpreter itself.
//
// Each event goes to the profiler bound to the running context, else to
// the newest one that admitted the thread (see contexts.hpp), as with the
// profile hook.
#pragma once

#include <Python.h>

namespace velk {

struct ProfilerState;

// The tool id velk takes (neither the debugger's, coverage's, the
// profiler's nor the optimizer's).
inline constexpr int kMonitoringToolId = 4;
inline constexpr const char* kMonitoringToolName = "velk";

// register_monitoring_profiler(profiler): builds a VelkProfiler from the
// Python profiler object, sets it as `profiler.native_profiler` and records
// through the monitoring events. RuntimeError when the interpreter has none
// or when another tool holds velk's tool id.
PyObject* register_monitoring_profiler(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// At stop(): `profiler` records no more; the profiler started before it,
// if still recording, takes over, else the tool id is given back with every
// event and callback. Throws PythonError.
void leave_monitoring(PyObject* profiler);

}  // namespace velk
