/*
 * Makes the internal-error exception type once per process and raises the module's failures: each
 * helper first sets a Python error, then throws PythonError or InternalError. At a boundary,
 * translate_current_exception turns the caught C++ exception back into a set error.
 */
#include "utils/errors.hpp"

#include <new>

#include "utils/compat.hpp"
#include "utils/process_wide.hpp"

namespace velk {

PyObject* internal_error_type() {
  // Kept for the life of the process; not added to the module, so Python
  // code meets it only when it is raised. A failure to make it is printed,
  // and the next internal error tries again.
  static ProcessWideRef type;
  return type.get_or_null([] {
    PyObject* created = PyErr_NewExceptionWithDoc("velk._velk.VelkInternalError",
                                                  "A broken internal expectation of velk's native profiler.",
                                                  PyExc_BaseException, nullptr);
    if (created == nullptr) PyErr_Print();
    return created;
  });
}

// A missing type falls back to SystemError; a null message, whose str could not be made, falls
// back to kApiCallFailed.
[[noreturn]] static void set_internal_and_throw(PyObject* message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "velk could not create its internal-error type");
  } else if (message == nullptr) {
    PyErr_SetString(type, kApiCallFailed);
  } else {
    PyErr_SetObject(type, message);
  }
  throw InternalError{};
}

void raise_internal(const char* message) {
  OwnedRef text = OwnedRef::steal(PyUnicode_FromString(message));
  // Clearing the failed str's error leaves none pending, so the fallback message can be set in its
  // place.
  if (!text) PyErr_Clear();
  set_internal_and_throw(text.get());
}

void raise_internal_from_pending(const char* message) {
  // Taking the pending error off first lets PyObject_Repr run with no error set.
  SavedError pending;
  OwnedRef rendering;
  if (pending) {
    rendering = OwnedRef::steal(PyObject_Repr(pending.exception()));
    if (!rendering) PyErr_Clear();
  }
  OwnedRef text = OwnedRef::steal(rendering ? PyUnicode_FromFormat("%s: %U", message, rendering.get())
                                            : PyUnicode_FromFormat("%s: <no error>", message));
  if (!text) PyErr_Clear();
  try {
    set_internal_and_throw(text.get());
  } catch (InternalError&) {
    // Keep the original failure visible as the cause.
    if (pending) {
      SavedError internal;
      // The internal error just set is taken off, given the original error as its cause, and set
      // pending again before the rethrow.
      if (internal) PyException_SetCause(internal.exception(), pending.take().release());
      internal.restore();
    }
    throw;
  }
}

void raise_api_call_failed() {
  // The interpreter's own failure is printed to stderr before the internal error replaces it.
  if (PyErr_Occurred()) PyErr_Print();
  raise_internal(kApiCallFailed);
}

void raise_conversion_refusal(PyObject* value, const char* expected) {
  OwnedRef qualname = OwnedRef::steal(compat::type_qualname(Py_TYPE(value)));
  // If the qualified name cannot be read, that lookup's error is the one left pending.
  if (!qualname) throw PythonError{};
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), expected);
  throw PythonError{};
}

void raise_str_for_list(PyObject* value) {
  (void)value;
  PyErr_SetString(PyExc_TypeError, "expected a list of strings, got a single 'str'");
  throw PythonError{};
}

void translate_current_exception() noexcept {
  try {
    // Rethrowing lets each handler identify the exception in flight; SystemError is set only when
    // a PythonError or InternalError arrived with no error pending.
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoErrorSet);
  } catch (const InternalError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoErrorSet);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception&) {
    try {
      // raise_internal always throws InternalError after setting its error; catching it here keeps
      // this function noexcept.
      raise_internal("unexpected C++ exception");
    } catch (const InternalError&) {
    }
  }
}

}  // namespace velk
