// Every difference between the interpreters we support (CPython 3.9 to 3.13)
// lives here; the rest of the code calls these helpers and has no version
// checks of its own. Public API only.
#pragma once

#include <Python.h>
#include <frameobject.h>


namespace velk::compat {

// False on a thread that the interpreter is ending at shutdown (pthread_exit
// from PyEval_RestoreThread, while another thread finalises): such a thread
// does not hold the interpreter lock and must not touch reference counts.
inline bool may_release_references() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  return !finalizing || PyGILState_Check();
}

inline PyObject* new_ref(PyObject* object) {
  Py_INCREF(object);
  return object;
}

// The qualified name of a type, as `type.__qualname__` gives it.
inline PyObject* type_qualname(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyType_GetQualName(type);
#else
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__");
#endif
}

// New reference to the frame's code object; cannot fail.
inline PyObject* frame_code(PyFrameObject* frame) { return reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)); }

// New reference to the calling frame, or null at the outermost frame.
inline PyObject* frame_back(PyFrameObject* frame) { return reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)); }

// New reference to `frame.f_locals`: a dict up to 3.12, a write-through
// proxy for function frames from 3.13 on. NULL with an error set on failure.
//
// Up to 3.10 reading it leaves a snapshot dict in a function's frame, which
// keeps the frame's objects alive after the function deletes them (a
// finalizer then runs late). A frame that had no snapshot is given none:
// the caller's reference is the only one left.
inline PyObject* frame_locals(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyFrame_GetLocals(frame);
#else
  const bool had_snapshot = frame->f_locals != nullptr;
  PyObject* locals = PyObject_GetAttrString(reinterpret_cast<PyObject*>(frame), "f_locals");
  if (locals != nullptr && !had_snapshot && frame->f_locals == locals) Py_CLEAR(frame->f_locals);
  return locals;
#endif
}

// New reference to `frame.f_globals`. NULL with an error set on failure.
inline PyObject* frame_globals(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyFrame_GetGlobals(frame);
#else
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(frame), "f_globals");
#endif
}

// Borrowed `co_filename` and `co_name` of a code object (fields of the
// public code object layout on every supported version).
inline PyObject* code_filename(PyObject* code) { return reinterpret_cast<PyCodeObject*>(code)->co_filename; }
inline PyObject* code_name(PyObject* code) { return reinterpret_cast<PyCodeObject*>(code)->co_name; }

// Borrowed `co_qualname` of a code object, or null on interpreters whose
// code objects have none (before 3.11).
inline PyObject* code_qualname(PyObject* code) {
#if PY_VERSION_HEX >= 0x030B0000
  return reinterpret_cast<PyCodeObject*>(code)->co_qualname;
#else
  (void)code;
  return nullptr;
#endif
}

// Makes a str's characters readable with PyUnicode_DATA (strings made by
// the legacy API are not, up to 3.11); 0, or -1 with an error set.
inline int unicode_ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_READY(text);
#else
  (void)text;
  return 0;
#endif
}

// Identifier of the running interpreter; -1 with an error set on failure.
inline int64_t current_interpreter_id() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

}  // namespace velk::compat
