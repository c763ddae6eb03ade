// How failures travel inside the module.
//
// A Python error is set on the interpreter first; then a C++ exception tells
// the callers above that it is pending. Each entry point the interpreter
// calls catches them once and returns NULL or -1.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include "utils/ref.hpp"

namespace velk {

// A Python error is pending on the interpreter.
struct PythonError {};

// The internal-error exception is pending: a broken internal expectation.
// It is never reported as a warning; it ends the work in progress.
struct InternalError {};

// Throws PythonError if the interpreter has an error pending after `result`
// came back NULL.
inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw PythonError{};
  return result;
}

inline OwnedRef check_owned(PyObject* new_reference) {
  if (new_reference == nullptr) throw PythonError{};
  return OwnedRef::steal(new_reference);
}

inline void check_status(int status) {
  if (status < 0) throw PythonError{};
}

// The exception type of internal errors: derived directly from BaseException
// so that `except Exception` in user code does not catch it.
PyObject* internal_error_type();

// Sets the internal-error exception with `message` and throws InternalError.
[[noreturn]] void raise_internal(const char* message);

// As raise_internal, with ": " and a rendering of the pending Python error
// appended to the message (the pending error is consumed).
[[noreturn]] void raise_internal_from_pending(const char* message);

// The interpreter could not make an object the module needs: prints the
// pending error and raises the internal error "Python API call failed".
[[noreturn]] void raise_api_call_failed();

// Raises TypeError "'{type}' object cannot be converted to '{expected}'".
[[noreturn]] void raise_conversion_refusal(PyObject* value, const char* expected);

// Raises the TypeError for a str given where a list of texts is expected.
[[noreturn]] void raise_str_for_list(PyObject* value);

// Converts the C++ exception in flight into the interpreter's error state.
// Call only inside a catch block. Covers PythonError, InternalError and
// std::bad_alloc; anything else becomes the internal error.
void translate_current_exception() noexcept;

// Runs `body` at a boundary with the interpreter: any failure becomes
// `failure` with the Python error set.
//
// A thread that asks for the interpreter lock back while the interpreter
// shuts down is ended by the interpreter with pthread_exit, which unwinds
// its stack with a forced-unwind exception: that one always goes on, so the
// boundaries are not noexcept.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    translate_current_exception();
    return failure;
  }
}

}  // namespace velk

