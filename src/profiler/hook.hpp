// The profile functions installed with PyEval_SetProfile, and the lifecycle
// of the hook in a thread: installed over whatever the thread had, and that
// previous function given back when the profiler stops.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include "profiler/state.hpp"

namespace velk {

// Records "call" and "return" events; every other event code returns after
// one comparison.
int profile_hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

// Does nothing, for register_noop_profiler().
int noop_profile_hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;

// Installs profile_hook for `profiler` in the calling thread. The thread's
// profile function until now is remembered, to be given back when the
// profiler stops, unless it is this profiler's own (its hook, or the
// profiler or its bound method installed as a Python-level function).
void install_hook(PyObject* profiler, ProfilerState& state);

// The calling thread leaves a stopped profiler: when the thread's profile
// function is this profiler's, the thread gets back the one it had before
// (none if it had none), and the thread's recording values are released.
void leave_thread(PyObject* profiler, ProfilerState& state);

}  // namespace velk
