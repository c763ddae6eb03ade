// The profiler: its state (the subsystems' states: what the profiler object
// said at registration, the record buffers, the test boundaries, the
// context binding, the failure reports; the plugins, the per-thread
// bookkeeping of the hook and the code cache) and the VelkProfiler type
// that carries it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "profiler/code_cache.hpp"
#include "profiler/contexts.hpp"
#include "profiler/failure_report.hpp"
#include "profiler/plugins.hpp"
#include "profiler/recording_options.hpp"
#include "profiler/records.hpp"
#include "profiler/test_boundaries.hpp"
#include "profiler/threads.hpp"
#include "profiler/trace_document.hpp"
#include "utils/frame_evaluation.hpp"
#include "utils/gil_friendly_mutex.hpp"
#include "utils/identifiers.hpp"
#include "utils/ref.hpp"

namespace velk {

// One profiler's state: an aggregate of its subsystems' own states, each
// defined beside the code that uses it; the functions below the profiler
// take the parts they need. Members by value: the event's path reaches each
// field as it would a field of one flat struct.
struct ProfilerState {
  ProfilerState();
  ~ProfilerState();
  ProfilerState(const ProfilerState&) = delete;
  ProfilerState& operator=(const ProfilerState&) = delete;

  // What the profiler object said at registration (recording_options.hpp).
  RecordingOptions options;
  // The trace being recorded: its id, its record buffers and their locks,
  // parts, budget and shared values (records.hpp).
  RecordBuffers buffers;
  // The memory of the last parts' documents, for the next ones
  // (trace_document.hpp).
  DocumentMemory document_memory;
  // With one trace per test: where tests begin and end, and which threads
  // belong to them (test_boundaries.hpp).
  TestBoundaries tests;
  // The binding to the context that started the profiler (contexts.hpp).
  ContextBinding context;
  // What was reported of the hook's failures (failure_report.hpp).
  FailureReports failures;

  // The thread that started the profiler, and (monitoring)
  // threading.Thread._bootstrap_inner's code, whose start admits a new
  // thread with threading.
  unsigned long registering_thread = 0;
  OwnedRef thread_bootstrap_code;

  // Held across the plugins' Python calls.
  GilFriendlyMutex plugins_mutex;
  PluginRegistry plugins;

  PerThreadTable threads;

  // What each code object means for the filters and the plugins.
  CodeCache code_cache;

  // Set by stop(): every thread gives back its previous profile function at
  // its next event, and nothing more is buffered.
  bool stopped = false;

  // Up to 3.11, while the profiler records: the frame evaluation function
  // that finds the exceptions of returns by exception.
  FrameEvaluationLease frame_evaluation;

  // The process generation this state belongs to (see after_fork()).
  uint64_t fork_generation = 0;

  // In a child process made by fork(): the records of the parent are
  // dropped and the child records under a trace id of its own, whose source
  // names the parent's trace. Runs with the interpreter lock held, at the
  // child's first use of the profiler.
  void adopt_forked_process() {
    if (fork_generation != current_fork_generation()) [[unlikely]]
      start_child_trace();
  }

  // The parts the record buffers are appended through.
  RecordSink record_sink() noexcept { return RecordSink{buffers, tests, options}; }

 private:
  void start_child_trace();
};

// Builds the state from the Python profiler object. Throws PythonError or
// InternalError; nothing is left behind on failure.
std::unique_ptr<ProfilerState> create_profiler_state(PyObject* profiler);


// ------------------------------------------------------------ the type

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
