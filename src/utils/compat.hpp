// Every difference between the interpreters we support (CPython 3.9 to 3.13)
// lives here: an API that older interpreters lack under CPython's own name
// (PyErr_GetRaisedException), a helper of velk::compat, or a named switch
// (VELK_HAS_MONITORING). What is read from the interpreter's own frame
// layout (a function frame's variables, its line) is in frames.cpp. No file
// outside src/utils/ tests PY_VERSION_HEX; tools/lint.sh checks it. Public
// API, except the frame evaluation hook of 3.9 to 3.11 (used to see the
// exception a frame raised), the one field of the 3.11 interpreter frame it
// needs, the digits of a small int and the version tag of a dict.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <cstring>
#if PY_VERSION_HEX >= 0x030B0000
#include <opcode.h>
#endif
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // PyMemberDef, in Python.h from 3.12 on
#endif

// sys.monitoring and its events (3.12 and later).
#define VELK_HAS_MONITORING (PY_VERSION_HEX >= 0x030C0000)

// ------------------------------------------------------------ errors
// The raised exception as one object (3.12): before, the type, value and
// traceback PyErr_Fetch gives, normalized into the exception with its
// traceback, as 3.12 keeps every raised exception.
#if PY_VERSION_HEX < 0x030C0000
inline PyObject* PyErr_GetRaisedException() {
  if (PyErr_Occurred() == nullptr) return nullptr;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

// Sets `exception` (a reference it takes over; null clears the error) as
// the raised one.
inline void PyErr_SetRaisedException(PyObject* exception) {
  if (exception == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}
#endif

// The recording keeps per-process state that the interpreter lock guards
// (see CONTRIBUTING.md): a build without that lock is refused here, not
// discovered by a crash.
#ifdef Py_GIL_DISABLED
#error "velk needs a CPython with the global interpreter lock; free-threaded builds (3.13t) are not supported"
#endif


namespace velk::compat {

// False on a thread that the interpreter is ending at shutdown (pthread_exit
// from PyEval_RestoreThread, while another thread finalises or once it has
// finalised): such a thread does not hold the interpreter lock and must not
// touch reference counts. While the interpreter finalises, only the thread
// that holds the lock may. PyGILState_Check() cannot say: once the
// interpreter is finalised it answers yes on every thread (up to 3.11, with
// its thread-state key deleted), and a daemon thread woken then, inside a
// save that had released the lock, crashed releasing its references.
inline bool may_release_references() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  if (!finalizing) return true;
  // The thread state that holds the lock (up to 3.11), or this thread's own
  // while it holds the lock (3.12 and later).
  const PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder->thread_id == PyThread_get_thread_ident();
}

// Sets the length of a bytes object that nothing else holds, within the
// memory it was made with, and drops its cached hash (a field deprecated
// since 3.11 but still read by bytes' hash).
inline void set_bytes_size(PyObject* bytes, Py_ssize_t size) noexcept {
  Py_SET_SIZE(reinterpret_cast<PyVarObject*>(bytes), size);
  PyBytes_AS_STRING(bytes)[size] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  reinterpret_cast<PyBytesObject*>(bytes)->ob_shash = -1;
#pragma GCC diagnostic pop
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
  return new_ref(frame->f_globals);  // a field of the public frame object before 3.11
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

// The value of an int (or subclass) held in at most one digit, read as
// the interpreter stores it; false for any larger int.
inline bool compact_int(PyObject* value, int64_t& out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  auto* number = reinterpret_cast<PyLongObject*>(value);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  out = static_cast<int64_t>(PyUnstable_Long_CompactValue(number));
  return true;
#else
  // The digits follow the variable-size header, whose size is the signed
  // count of digits.
  const Py_ssize_t size = Py_SIZE(value);
  if (size < -1 || size > 1) return false;
  struct Digits {
    PyObject_VAR_HEAD
    uint32_t digit[1];
  };
  static_assert(sizeof(digit) == sizeof(uint32_t), "30-bit digits");
  out = size == 0 ? 0 : static_cast<int64_t>(reinterpret_cast<Digits*>(value)->digit[0]) * size;
  return true;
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

// ------------------------------------------------------------ generators

// Whether a code object runs as a generator, a coroutine or an asynchronous
// generator: a "call" event of its frame may be a resumption.
inline bool code_is_suspendable(PyObject* code) {
  constexpr int kSuspendable = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;
  return (reinterpret_cast<PyCodeObject*>(code)->co_flags & kSuspendable) != 0;
}

// The frame's last instruction as PyFrame_GetLasti gives it (-1 before the
// first one up to 3.10).
inline int frame_lasti(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyFrame_GetLasti(frame);
#else
  return frame->f_lasti;
#endif
}

// What frame_lasti() says at the first entry into a frame of `code`: -1 up
// to 3.10; from 3.11 on, the offset of the code's first RESUME instruction
// (after the prefix that makes cells and the generator). Throws nothing:
// returns -2 with no error set when the code cannot be read.
inline int first_entry_lasti(PyObject* code) {
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* bytes = PyCode_GetCode(reinterpret_cast<PyCodeObject*>(code));
  if (bytes == nullptr) {
    PyErr_Clear();
    return -2;
  }
  int offset = -2;
  const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes));
  const Py_ssize_t size = PyBytes_GET_SIZE(bytes);
  for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
    if (units[i] == RESUME) {
      offset = static_cast<int>(i);
      break;
    }
  }
  Py_DECREF(bytes);
  return offset;
#else
  (void)code;
  return -1;
#endif
}


// The value an asynchronous generator yields, which the interpreter hands
// to profile functions and monitoring callbacks wrapped in an object of its
// own, "async_generator_wrapped_value": the object header and the value
// (the same private layout from 3.9 to 3.13; a type of another size is left
// alone). Borrowed; `value` itself when it is not such a wrapper.
inline PyObject* async_generator_yielded(PyObject* value) {
  struct Wrapped {
    PyObject_HEAD
    PyObject* value;
  };
  static PyTypeObject* wrapper_type = nullptr;
  PyTypeObject* type = Py_TYPE(value);
  if (wrapper_type == nullptr) {
    // (An int has the wrapper's size: the first letter of the name is
    // compared before the name.)
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Wrapped)) || type->tp_name[0] != 'a' ||
        std::strcmp(type->tp_name, "async_generator_wrapped_value") != 0) {
      return value;
    }
    wrapper_type = type;
  } else if (type != wrapper_type) {
    return value;
  }
  PyObject* inner = reinterpret_cast<Wrapped*>(value)->value;
  return inner != nullptr ? inner : value;
}

// The mapping a mappingproxy shows (borrowed): the object header and the
// mapping, a private layout the same from 3.9 to 3.13 (a type of another
// size gives null).
inline PyObject* mapping_proxy_target(PyObject* proxy) {
  struct Proxy {
    PyObject_HEAD
    PyObject* mapping;
  };
  if (!Py_IS_TYPE(proxy, &PyDictProxy_Type) ||
      PyDictProxy_Type.tp_basicsize != static_cast<Py_ssize_t>(sizeof(Proxy))) {
    return nullptr;
  }
  return reinterpret_cast<Proxy*>(proxy)->mapping;
}

// ------------------------------------------------------------ frame evaluation

// A frame evaluation function wraps the interpreter's: it is given every
// frame a thread evaluates. Its frame is the frame object up to 3.10 and
// the interpreter's internal frame from 3.11 on.
#if PY_VERSION_HEX >= 0x030B0000
using EvaluatedFrame = struct _PyInterpreterFrame;
#else
using EvaluatedFrame = PyFrameObject;
#endif
using FrameEvaluator = PyObject* (*)(PyThreadState*, EvaluatedFrame*, int);
// The function in place; the interpreter's own when none was installed.
inline FrameEvaluator frame_evaluator(PyInterpreterState* interpreter) {
  return _PyInterpreterState_GetEvalFrameFunc(interpreter);
}
inline void set_frame_evaluator(PyInterpreterState* interpreter, FrameEvaluator evaluator) {
  _PyInterpreterState_SetEvalFrameFunc(interpreter, evaluator);
}

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
// The head of the 3.11 interpreter frame (the same in every 3.11 release),
// up to the frame object the profile function was given.
struct InterpreterFrameHead {
  PyObject* f_func;
  PyObject* f_globals;
  PyObject* f_builtins;
  PyObject* f_locals;
  PyObject* f_code;
  PyFrameObject* frame_obj;
};
#endif

// New reference to the code object of an evaluated frame.
inline PyObject* evaluated_frame_code(EvaluatedFrame* frame) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_InterpreterFrame_GetCode(frame);
#elif PY_VERSION_HEX >= 0x030B0000
  return new_ref(reinterpret_cast<InterpreterFrameHead*>(frame)->f_code);
#else
  return new_ref(reinterpret_cast<PyObject*>(frame->f_code));
#endif
}

// Up to 3.11 a profile function is not shown the exception a frame raised
// (its "return" event gets no object and the exception is set aside while
// it runs); a frame evaluation function sees it as the frame's evaluation
// ends. From 3.12 on the interpreter's monitoring events carry it instead.
#if PY_VERSION_HEX < 0x030C0000
inline constexpr bool kFramesEndingByExceptionNeedEvaluator = true;
// The frame object of an evaluated frame (null when none was made: then no
// profile function saw it).
inline const void* evaluated_frame_object(EvaluatedFrame* frame) {
#if PY_VERSION_HEX >= 0x030B0000
  return reinterpret_cast<InterpreterFrameHead*>(frame)->frame_obj;
#else
  return frame;
#endif
}
#else
inline constexpr bool kFramesEndingByExceptionNeedEvaluator = false;
inline const void* evaluated_frame_object(EvaluatedFrame*) { return nullptr; }
#endif

// Up to 3.11 a thread's profile and trace functions are called only while a
// flag of the thread says so; the interpreter reads it as a frame starts and
// ends and around each call of a C function, and keeps it (for the running
// evaluation, from 3.10 on) set when either function is. While it is clear
// the thread runs at full speed. From 3.12 on the events are the monitoring
// events of the code objects and there is no such flag.
#if PY_VERSION_HEX < 0x030C0000
#if PY_VERSION_HEX >= 0x030B0000
using ProfileEventsFlag = uint8_t;
inline constexpr ProfileEventsFlag kProfileEventsOn = 255;  // or'ed into the opcode
inline ProfileEventsFlag& profile_events_flag(PyThreadState* thread) { return thread->cframe->use_tracing; }
#elif PY_VERSION_HEX >= 0x030A0000
using ProfileEventsFlag = int;
inline constexpr ProfileEventsFlag kProfileEventsOn = 1;
inline ProfileEventsFlag& profile_events_flag(PyThreadState* thread) { return thread->cframe->use_tracing; }
#else
using ProfileEventsFlag = int;
inline constexpr ProfileEventsFlag kProfileEventsOn = 1;
inline ProfileEventsFlag& profile_events_flag(PyThreadState* thread) { return thread->use_tracing; }
#endif
// The flag as the interpreter itself sets it.
inline ProfileEventsFlag profile_events_as_set(PyThreadState* thread) {
  return thread->tracing == 0 && (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr) ? kProfileEventsOn
                                                                                                      : 0;
}
#endif

// ------------------------------------------------------------ the collector

// PyGC_Disable() and PyGC_Enable() (3.10): each returns whether the cyclic
// collector was on. 3.9 has no C switch: gc.isenabled(), gc.disable() and
// gc.enable() are called (an error is cleared; the collector then counts as
// off).
#if PY_VERSION_HEX >= 0x030A0000
inline int gc_disable() { return PyGC_Disable(); }
inline int gc_enable() { return PyGC_Enable(); }
#else
inline int gc_switch(const char* method) {
  static PyObject* gc = nullptr;
  if (gc == nullptr) gc = PyImport_ImportModule("gc");
  if (gc == nullptr) {
    PyErr_Clear();
    return 0;
  }
  PyObject* was = PyObject_CallMethod(gc, "isenabled", nullptr);
  const int enabled = was != nullptr ? PyObject_IsTrue(was) : 0;
  Py_XDECREF(was);
  PyObject* done = PyObject_CallMethod(gc, method, nullptr);
  Py_XDECREF(done);
  if (was == nullptr || done == nullptr || enabled < 0) PyErr_Clear();
  return enabled > 0 ? 1 : 0;
}
inline int gc_disable() { return gc_switch("disable"); }
inline int gc_enable() { return gc_switch("enable"); }
#endif

// ------------------------------------------------------------ types

// New reference to a type's own dict (3.12 keeps the dict of a static
// builtin type per interpreter, outside tp_dict).
inline PyObject* type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyType_GetDict(type);
#else
  return type->tp_dict != nullptr ? new_ref(type->tp_dict) : nullptr;
#endif
}

// Runs Python code on this thread without profile or trace events (as the
// interpreter does while a profile function runs).
class NoTracingScope {
 public:
  NoTracingScope() noexcept : thread_(PyThreadState_Get()) {
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState_EnterTracing(thread_);
#elif PY_VERSION_HEX >= 0x030A0000
    ++thread_->tracing;
    thread_->cframe->use_tracing = 0;
#else
    ++thread_->tracing;
    thread_->use_tracing = 0;
#endif
  }
  ~NoTracingScope() {
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState_LeaveTracing(thread_);
#elif PY_VERSION_HEX >= 0x030A0000
    --thread_->tracing;
    thread_->cframe->use_tracing = (thread_->c_tracefunc != nullptr || thread_->c_profilefunc != nullptr);
#else
    --thread_->tracing;
    thread_->use_tracing = (thread_->c_tracefunc != nullptr || thread_->c_profilefunc != nullptr);
#endif
  }
  NoTracingScope(const NoTracingScope&) = delete;
  NoTracingScope& operator=(const NoTracingScope&) = delete;

 private:
  PyThreadState* thread_;
};

// ------------------------------------------------------------ types

// Whether the type's version tag stands for its present state (a tag given
// and not taken back by a change to the type since): a cache keyed by the
// tag is then valid. Up to 3.12 a change clears Py_TPFLAGS_VALID_VERSION_TAG
// (3.9 keeps the old number); 3.13 no longer sets the flag and sets the tag
// itself to 0.
inline bool type_version_is_valid(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
  return type->tp_version_tag != 0;
#else
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// ------------------------------------------------------------ dicts

// Whether dicts carry a version tag that changes with every change to them
// (up to 3.13; 3.14 removes it), and the tag: 0 where there is none.
#if PY_VERSION_HEX < 0x030E0000
inline constexpr bool kDictVersions = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#pragma GCC diagnostic pop
#else
inline constexpr bool kDictVersions = false;
inline uint64_t dict_version(PyObject*) { return 0; }
#endif

// ------------------------------------------------------------ monitoring

// Whether a monitoring callback's PY_THROW event gives the profile hook's
// "call" the exception thrown in (3.12; 3.13 gives none).
inline constexpr bool kProfiledThrowCarriesException = PY_VERSION_HEX < 0x030D0000;

// Identifier of the running interpreter; -1 with an error set on failure.
inline int64_t current_interpreter_id() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// A type's flag that forbids setting its attributes (3.10 and later; on
// 3.9 a type made from a spec can be changed, which nothing of velk does).
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kImmutableTypeFlag = Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kImmutableTypeFlag = 0;
#endif

}  // namespace velk::compat

// The module's declarations of what it supports, where the interpreter
// reads them: one interpreter only (3.12 and later refuse the import in a
// subinterpreter themselves; before, the module's creation does), and the
// interpreter lock (3.13).
#if PY_VERSION_HEX >= 0x030C0000
#define VELK_MODULE_SLOT_INTERPRETERS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VELK_MODULE_SLOT_INTERPRETERS
#endif
#if PY_VERSION_HEX >= 0x030D0000
#define VELK_MODULE_SLOT_GIL {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define VELK_MODULE_SLOT_GIL
#endif
