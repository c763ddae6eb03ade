// The module functions that install the profile hooks.
#pragma once

#include <Python.h>

namespace velk {

// register_profiler(profiler): builds a VelkProfiler from the Python
// profiler object, sets it as `profiler.native_profiler` and installs the hook.
PyObject* register_profiler(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// register_noop_profiler(): installs the do-nothing hook in the calling thread.
PyObject* register_noop_profiler(PyObject* module, PyObject* unused);

}  // namespace velk
