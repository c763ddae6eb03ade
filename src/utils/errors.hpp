// How failures travel inside the module.
//
// A Python error is set on the interpreter first; then a C++ exception tells
// the callers above that it is pending. Each entry point the interpreter
// calls catches them once and returns NULL or -1.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

#include "utils/compat.hpp"
#include "utils/ref.hpp"

namespace velk {

// Texts of the failures the interpreter itself could cause.
inline constexpr const char kApiCallFailed[] = "Python API call failed";
inline constexpr const char kNoErrorSet[] = "attempted to fetch exception but none was set";

// A Python error is pending on the interpreter.
struct PythonError {};

// The internal-error exception is pending: a broken internal expectation.
// It is never reported as a warning; it ends the work in progress.
struct InternalError {};

// The error pending on the interpreter when the holder is made, taken off
// it (PyErr_GetRaisedException) so that work in between starts with none:
// restore() sets it pending again; otherwise it is dropped with the holder.
class SavedError {
 public:
  SavedError() noexcept : exception_(OwnedRef::steal(PyErr_GetRaisedException())) {}
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError() = default;

  explicit operator bool() const noexcept { return static_cast<bool>(exception_); }

  // The exception (borrowed, with its traceback); null when none was pending.
  PyObject* exception() const noexcept { return exception_.get(); }

  // Hands the exception over to the caller.
  OwnedRef take() noexcept { return std::move(exception_); }

  // Sets it pending again in place of whatever error is pending now (none
  // when none was).
  void restore() noexcept { PyErr_SetRaisedException(exception_.release()); }

 private:
  OwnedRef exception_;
};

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
// Call only inside a catch block of PythonError, InternalError or
// std::exception.
void translate_current_exception() noexcept;

// Failures of the module are PythonError, InternalError and std::exception
// (std::bad_alloc mostly). Nothing else is caught anywhere: a thread that
// asks for the interpreter lock back while the interpreter shuts down is
// ended with pthread_exit, whose forced unwinding must go on untouched (a
// handler that caught it by reference would bind a reference to no object),
// so no handler of the module catches everything.

// Runs `body` at a boundary with the interpreter (the hook, a function or a
// method): a failure becomes `failure` with the Python error set.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) {
  try {
    return body();
  } catch (const PythonError&) {
    translate_current_exception();
  } catch (const InternalError&) {
    translate_current_exception();
  } catch (const std::exception&) {
    translate_current_exception();
  }
  return failure;
}

// Runs `body`; when it fails, runs `undo` and lets the failure go on.
template <typename Body, typename Undo>
decltype(auto) undo_on_failure(Body&& body, Undo&& undo) {
  try {
    return body();
  } catch (const PythonError&) {
    undo();
    throw;
  } catch (const InternalError&) {
    undo();
    throw;
  } catch (const std::exception&) {
    undo();
    throw;
  }
}

}  // namespace velk
