// Owned Python references.
//
// Every reference the native code keeps or creates is held by an OwnedRef, so
// that it is released on every path out of a scope, error paths included.
// A borrowed reference is a plain PyObject*, valid while its owner holds it;
// process-wide objects are held by ProcessWideRef (process_wide.hpp).
#pragma once

#include <Python.h>

#include <utility>

#include "utils/compat.hpp"

namespace velk {

// A strong reference, released on destruction.
class OwnedRef {
 public:
  OwnedRef() noexcept = default;

  // Takes over a reference the caller already owns (the result of a "new
  // reference" API call).
  static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }

  // Adds a reference of its own to a borrowed object.
  static OwnedRef new_reference(PyObject* object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = object_;
      object_ = other.object_;
      other.object_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  // A thread the interpreter ends during its shutdown unwinds without the
  // interpreter lock: its references are left as they are, as the
  // interpreter's own C code leaves them.
  ~OwnedRef() {
    if (object_ != nullptr && compat::may_release_references()) Py_DECREF(object_);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller, who becomes responsible for it.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  void reset() noexcept { Py_CLEAR(object_); }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace velk
