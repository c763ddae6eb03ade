// A Python object the module makes once and keeps for the life of the
// process (a looked-up method, a module, an exception type). It is made on
// first use; when making it fails, that use gets the error and the next use
// tries again, so a failure that passes (a MemoryError, an import that
// finishes later) is never kept as a null that every later use would trip
// over. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include "utils/errors.hpp"

namespace velk {

class ProcessWideRef {
 public:
  constexpr ProcessWideRef() noexcept = default;
  ProcessWideRef(const ProcessWideRef&) = delete;
  ProcessWideRef& operator=(const ProcessWideRef&) = delete;

  // Borrowed. `make` returns a new reference, or null with an error set,
  // which is then returned as null with the error still set.
  template <typename Make>
  PyObject* get_or_null(Make&& make) {
    if (object_ == nullptr) object_ = make();
    return object_;
  }

  // Borrowed; null when it was never made.
  PyObject* made() const noexcept { return object_; }

  // Borrowed; throws PythonError when making fails.
  template <typename Make>
  PyObject* get(Make&& make) {
    PyObject* object = get_or_null(make);
    if (object == nullptr) throw PythonError{};
    return object;
  }

 private:
  // Strong, never released: the interpreter may be gone when the process
  // ends.
  PyObject* object_ = nullptr;
};

}  // namespace velk
