// velk's frame evaluation function, wrapped around the interpreter's (or
// around whatever another tool installed before): every Python frame any
// thread evaluates passes through it while it is installed. It serves two
// purposes:
//
// - A guard that refuses the program's own Python code while velk calls a
//   repr() written in C or in the standard library (which may call back into
//   the program: a set's repr calls its items' __repr__). A frame whose code
//   does not come from the standard library is not run: it ends at once with
//   an exception of velk's, as if its first instruction had raised it, so
//   that the call that needed it fails and velk records the value another
//   way. Only the guarded thread is affected.
// - Up to 3.11, an observer of frames that end with an exception, which the
//   profile function cannot see (raised_exceptions).
// - Up to 3.11, a switch of the profile events: a frame whose code the
//   profile function would drop anyway runs with the thread's profile events
//   off (the interpreter then runs it at full speed, and the C functions it
//   calls too), and a frame it calls that the profile function wants runs
//   with them on again.
//
// The function is installed while a lease is held (the guard holds one while
// it lives): with an evaluation function installed the interpreter no longer
// inlines Python-to-Python calls, so it is not left in place longer than
// needed. Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

namespace velk {

class FrameEvaluationLease {
 public:
  FrameEvaluationLease() = default;
  ~FrameEvaluationLease() { release(); }
  FrameEvaluationLease(const FrameEvaluationLease&) = delete;
  FrameEvaluationLease& operator=(const FrameEvaluationLease&) = delete;

  void acquire() noexcept;
  void release() noexcept;

 private:
  bool held_ = false;
};

// True while velk's evaluation function is the interpreter's.
bool frame_evaluation_installed() noexcept;

// Called on the evaluating thread when a frame ends by an exception (the
// exception is set): `frame_object` is the frame object the profile
// function was given for it (null when none was made). Up to 3.11 only.
using FrameExitObserver = void (*)(const void* frame_object);
void set_frame_exit_observer(FrameExitObserver observer) noexcept;

// Whether the thread's profile function, when it is velk's, would drop
// every event of frames of `code` (borrowed): such frames run with the
// thread's profile events off. Asked only while no trace function is set
// and no profile function runs on the thread. Up to 3.11 only.
using UnobservedCodeTest = bool (*)(PyThreadState* thread, PyObject* code);
void set_unobserved_code_test(UnobservedCodeTest test) noexcept;

// While it lives, the calling thread runs no Python code of the program:
// frames of code outside the standard library are refused, and the cyclic
// garbage collector, whose finalizers would run the program's code, waits.
// Guards nest.
class ProgramCodeGuard {
 public:
  // Throws PythonError when the standard library's place cannot be found
  // (first use only).
  ProgramCodeGuard();
  ~ProgramCodeGuard();
  ProgramCodeGuard(const ProgramCodeGuard&) = delete;
  ProgramCodeGuard& operator=(const ProgramCodeGuard&) = delete;

  // Whether a frame was refused since the guard began: what the guarded call
  // produced is then not to be trusted, even if it returned normally (the
  // refusal may have been swallowed on the way).
  bool refused() const noexcept;

 private:
  FrameEvaluationLease lease_;
  bool refused_before_;
  bool collector_was_enabled_;
};

// Makes what a guard needs (the standard library's directories, the
// refusal's exception) while Python code may still run freely: before the
// program runs, rather than at the first guard, which may come deep in a
// recursion. Throws PythonError.
void prepare_program_code_guard();

// Whether `filename` (a code object's co_filename, UTF-8) is code of the
// standard library: below the interpreter's standard library directories
// but not in an installed package, or a frozen module. Throws PythonError
// on first use when the directories cannot be read.
bool is_standard_library_file(const char* filename, size_t length);

}  // namespace velk
