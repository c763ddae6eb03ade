// The profiler: its state (what the profiler object said at registration,
// the compiled filters and plugins, the record buffers and the per-thread
// bookkeeping of the hook) and the VelkProfiler type that carries it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/filters.hpp"
#include "encoder/value_encoder.hpp"
#include "profiler/code_cache.hpp"
#include "profiler/plugins.hpp"
#include "profiler/raised_exceptions.hpp"
#include "profiler/records.hpp"
#include "profiler/threads.hpp"
#include "utils/frame_evaluation.hpp"
#include "utils/gil_friendly_mutex.hpp"
#include "utils/identifiers.hpp"
#include "utils/ref.hpp"

namespace velk {

// How the profiler hears of calls and returns: a profile hook in each thread,
// or the interpreter's monitoring events (3.12 on).
enum class Backend { kProfileHook, kMonitoring };

struct ProfilerState {
  ProfilerState();
  ~ProfilerState();
  ProfilerState(const ProfilerState&) = delete;
  ProfilerState& operator=(const ProfilerState&) = delete;

  std::optional<uint64_t> main_thread_id;
  OwnedRef db_path;  // str, given back to the storage unchanged (it may hold undecodable bytes)
  std::vector<PathPattern> include_frames;
  std::vector<PathPattern> ignore_frames;
  // The source of the trace being recorded, and the one configured (a test
  // may name its trace's source instead).
  std::string source;
  std::string configured_source;
  double timestamp = 0.0;
  uint64_t sqlite_busy_timeout = 60;
  bool one_trace_per_test = false;
  Backend backend = Backend::kProfileHook;
  // The thread that started the profiler, and (monitoring)
  // threading.Thread._bootstrap_inner's code, whose start admits a new
  // thread with threading.
  unsigned long registering_thread = 0;
  OwnedRef thread_bootstrap_code;
  // The binding to the context that started the profiler (see contexts.hpp):
  // its serial (0: none), the token that takes it back, and the context
  // itself (a call in another one names its asyncio task).
  uint64_t context_serial = 0;
  OwnedRef context_token;
  OwnedRef starting_context;
  // Tests started so far, and whether one is running (between its
  // "start_test" and its "end_test").
  uint64_t test_serial = 0;
  bool inside_test = false;
  unsigned long test_thread = 0;  // the thread that started the running test
  // With threading and one trace per test: the code of
  // threading.Thread.start, and the test serial (0 outside tests) at which
  // each Thread object not yet running was started, by address, until the
  // thread's first event claims it.
  OwnedRef thread_start_code;
  std::unordered_map<const void*, uint64_t> thread_start_serials;
  bool threading = false;
  bool lightweight_repr = false;
  // Limits and redaction of the native value encoder.
  EncoderOptions encoder_options;

  // The record buffers: `main_buffer` holds the records of the main thread,
  // of threads without a native id, and of every thread when threading is
  // off (the document's "frames_of_interest"); `thread_buffers` those of the
  // other threads, by native id (the document's "frames"). The buffer and
  // trace-id locks are held only around work that runs no Python code. Lock
  // orders: a test start takes trace_id, then main_buffer, then
  // thread_buffers; a build takes main_buffer, then thread_buffers, then
  // trace_id briefly.
  std::mutex trace_id_mutex;
  std::string trace_id;
  std::mutex main_buffer_mutex;
  RecordList main_buffer;
  std::mutex thread_buffers_mutex;
  ThreadRecords thread_buffers;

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

  // A trace is saved in parts: when the buffers hold `part_size` bytes, the
  // event that got them there saves what they hold as one document of the
  // trace and empties them. A part that cannot be saved stays buffered and
  // is tried again one part later; past `memory_ceiling` buffered bytes the
  // profiler stops recording. 0 turns either off. Changed with the
  // interpreter lock held, like the buffers.
  uint64_t part_size = kDefaultPartSize;
  uint64_t memory_ceiling = kDefaultPartSize * kDefaultCeilingParts;
  uint64_t buffered_bytes = 0;
  uint64_t next_part_at = kDefaultPartSize;
  bool saving_part = false;

  static constexpr uint64_t kDefaultPartSize = 64ULL << 20;
  static constexpr uint64_t kDefaultCeilingParts = 4;

  // What the trace being recorded may hold, and what it left out.
  TraceBudget budget;

  // Large values are written once per run of records and referred to
  // afterwards (encoder/value_table.hpp), unless `share_values` is off. A
  // run ends whenever the buffers are emptied (a build, a test's start, a
  // fork): each thread's table starts afresh when it sees a new generation.
  // Identifiers are unique within the profiler.
  uint64_t document_generation = 0;
  uint32_t next_value_id = 0;
  bool share_values = true;

  // With one trace per test: the records made outside any test (while
  // pytest collects, between tests) are kept in the buffers, or dropped and
  // counted when `keep_outside_tests` is off; and the records of threads
  // that outlived their test.
  bool keep_outside_tests = true;
  uint64_t records_outside_tests = 0;
  uint64_t leaked_thread_records = 0;
  // Traces whose budget left records out.
  uint64_t traces_cut = 0;

  // How many times each failure of the hook was met, by code location and
  // exception type: a failure is logged the first time and then at every
  // power of ten, with its count, not once per event.
  std::unordered_map<std::string, uint64_t> failure_counts;
  // What the last save failure reported named (a trace, a part of one):
  // a save that keeps failing is said once.
  std::string save_failure_reported_for;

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
