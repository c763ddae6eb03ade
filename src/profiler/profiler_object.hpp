// The VelkProfiler type: a Python object that carries a profiler state.
#pragma once

#include <Python.h>

#include <memory>

#include "profiler/state.hpp"
#include "utils/ref.hpp"

namespace velk {

struct VelkProfilerObject {
  PyObject_HEAD
  ProfilerState* state;  // owned; freed by the type's deallocation
};

// The type object, made at the first registration and kept for the life of
// the process. Raises the internal error when it cannot be made.
PyTypeObject* velk_profiler_type();

// The state of `object` when it is a VelkProfiler (or a subclass), else NULL.
inline ProfilerState* profiler_state_of(PyObject* object, PyTypeObject* type) noexcept {
  if (type == nullptr || !PyObject_TypeCheck(object, type)) return nullptr;
  return reinterpret_cast<VelkProfilerObject*>(object)->state;
}

// The type if it exists already, without making it.
PyTypeObject* existing_velk_profiler_type() noexcept;

// A new VelkProfiler that owns `state`.
OwnedRef new_velk_profiler(std::unique_ptr<ProfilerState> state);

}  // namespace velk
