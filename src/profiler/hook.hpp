// The profile functions installed with PyEval_SetProfile.
#pragma once

#include <Python.h>
#include <frameobject.h>

namespace velk {

// Records "call" and "return" events; every other event code returns after
// one comparison.
int profile_hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

// Does nothing, for register_noop_profiler().
int noop_profile_hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;

}  // namespace velk
