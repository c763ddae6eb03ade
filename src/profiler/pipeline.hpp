// The profile hook and the work done for every "call" and "return" event:
// the code object's facts (names, filter decision, plugins), the plugin
// pass, the filters, the frame's names, identifier, call site and values,
// the call stack, the frame record, and the hand-off to the buffers.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <optional>

#include "profiler/code_cache.hpp"
#include "profiler/records.hpp"

namespace velk {

struct ProfilerState;

// Records "call" and "return" events; every other event code returns after
// one comparison.
int profile_hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

// Does nothing, for register_noop_profiler().
int noop_profile_hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;

// An event as the interpreter reported it.
struct FrameEvent {
  PyFrameObject* frame;
  Event event;
  PyObject* arg;                  // a return's value (None for a return by exception); None for a call
  bool raised = false;            // a return by exception
  PyObject* exception = nullptr;  // the exception raised, when the interpreter gave it
  // Whether a "call" resumes a generator or coroutine, when the interpreter
  // said; otherwise worked out from the frame.
  std::optional<bool> resumed;
};

// What the filters and the plugins make of `code`, worked out on first use
// and kept in the profiler's table; `evicted` receives what the entry
// replaced, to be let go of once the facts are no longer read. Throws
// PythonError or InternalError.
const CodeFacts& code_facts_of(ProfilerState& state, PyObject* code, CodeCache::Evicted& evicted);

// Whether every event of frames of `code` (borrowed) on `thread` would be
// dropped as its first step: the thread's profile function is velk's hook
// for a profiler that records, no other trace may take the event, and the
// profiler's table already holds the code as one its filters drop and
// nothing watches. Such frames can run with the thread's profile events off.
bool drops_every_event_of(PyThreadState* thread, PyObject* code) noexcept;

// An event of a thread whose profile hook is `hooked`'s: it goes to the trace
// bound to the running context (contexts.hpp), else to `hooked` when it
// admitted the thread, else nowhere. A stopped `hooked` first gives the
// thread its previous profile function back. Returns 0 when the event was
// handled (recorded, dropped by the filters, or failed and reported); -1
// with an error set when `hooked` cannot be used, when an internal
// expectation breaks, or when a KeyboardInterrupt must reach the traced
// program.
int process_event(PyObject* hooked, const FrameEvent& event);

// An event that belongs to `profiler` (the monitoring backend has found
// it); returns as process_event.
int record_event(PyObject* profiler, const FrameEvent& event);

}  // namespace velk
