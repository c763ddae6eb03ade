// A thread's life with a profiler: its name and native id, its stack of
// recorded calls that are still running (with their frame identifiers), the
// profile function it had before the hook, and the installation and removal
// of the hook in it.
//
// An event finds its thread's values in O(1) without a lock: each OS thread
// keeps, in thread-local storage, the values it uses keyed by the profiler's
// serial number (never reused). The profiler keeps every thread's values too,
// so that it can release them; a thread that ends marks its values, and the
// profiler releases marked values when it next makes values for a thread or
// builds a trace. All of this runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encoder/value_table.hpp"
#include "profiler/test_boundaries.hpp"
#include "utils/identifiers.hpp"
#include "utils/ref.hpp"

namespace velk {


inline constexpr std::string_view kFrameIdPrefix = "frm_";
inline constexpr std::string_view kTraceIdPrefix = "trc_";

// A new trace identifier: "trc_" and a ULID.
std::string new_trace_id();


class FrameId {
 public:
  static constexpr size_t kLength = 4 + kUlidLength;

  // A new identifier made at `now`.
  static FrameId make(const WallTime& now) {
    FrameId id;
    kFrameIdPrefix.copy(id.text_.data(), kFrameIdPrefix.size());
    write_ulid(now.millis(), id.text_.data() + kFrameIdPrefix.size());
    return id;
  }
  static FrameId make() { return make(wall_time_now()); }

  std::string_view view() const noexcept { return std::string_view(text_.data(), kLength); }
  bool operator==(const FrameId& other) const noexcept = default;

 private:
  std::array<char, kLength> text_{};
};


struct ThreadInfo {
  std::string name;
  std::optional<uint64_t> native_id;
};

// One recorded call still running: the frame (kept alive) and its identifier.
struct CallFrame {
  OwnedRef frame;
  FrameId frame_id;
};

// The profile function a thread had before the profiler's hook replaced it:
// given back when the profiler stops. An empty function means none.
struct PreviousHook {
  Py_tracefunc function = nullptr;
  OwnedRef object;
};

struct ThreadValues {
  std::optional<ThreadInfo> thread_info;
  std::unordered_map<uintptr_t, FrameId> thread_frame_ids;
  std::vector<CallFrame> call_frames;
  // Known once the hook was installed in the thread.
  std::optional<PreviousHook> previous_hook;
  // With one trace per test: the serial of the test whose own thread
  // started this thread (0 for none), known at the thread's first record.
  std::optional<uint64_t> born_in_test;
  // The thread was started through threading after the profiler (with
  // threading): recorded whenever its context is bound to no trace.
  bool admitted = false;
  // In a forked child, the thread that forked keeps the `native_id` of its
  // parent's thread in `threading`; its real one is this.
  std::optional<uint64_t> native_id_after_fork;
  // The context the thread ran in at its last recorded call outside the
  // trace's own, and the name of the asyncio task running in it (none when
  // no task runs): a call's task is looked up again only when its context
  // changes.
  OwnedRef task_context;
  std::optional<std::string> task_name;
  // The large values this thread's records wrote in the current run of
  // records (see RecordBuffers::document_generation).
  ValueTable shared_values;
  // Events of this profiler that the pipeline is running on the thread
  // (0 or 1: the interpreter never re-enters a thread's hook). Python code
  // run inside an event may stop the profiler; the thread's values are then
  // released when the event is over, not under its feet.
  int events_in_progress = 0;

  // Set without the interpreter lock by the thread's exit; read with it.
  std::atomic<bool> thread_ended{false};
  // Set when the owning profiler is dropped, so threads forget the values.
  std::atomic<bool> owner_dropped{false};
};

// Lets go of what a thread's values hold for the recording: its frames,
// frame identifiers and cached name (its previous hook stays).
void release_recording_values(ThreadValues& values);

class PerThreadTable {
 public:
  PerThreadTable();
  ~PerThreadTable();
  PerThreadTable(const PerThreadTable&) = delete;
  PerThreadTable& operator=(const PerThreadTable&) = delete;

  // The calling thread's values, created empty on first use.
  ThreadValues& current() {
    ThreadValues* cached = cached_values(serial_);
    return cached != nullptr ? *cached : create_for_current_thread();
  }

  // The calling thread's values, or null when it has none.
  ThreadValues* find_current() noexcept { return cached_values(serial_); }

  // Visits every Python object the threads' values hold, for the cyclic
  // garbage collector.
  int traverse(visitproc visit, void* arg) const;

  // Lets go of every thread's frames and previous hooks (the profiler is
  // garbage or being dropped).
  void release_all();

  // Releases the values of threads that have ended (the frames they hold
  // included). Needs the interpreter lock.
  void release_ended_threads();

  // In a child process after fork only the forking thread exists: the other
  // threads' values are marked as ended, to be released like theirs.
  void forget_other_threads_after_fork();

 private:
  static ThreadValues* cached_values(uint64_t serial) noexcept;
  ThreadValues& create_for_current_thread();

  uint64_t serial_;
  std::vector<std::shared_ptr<ThreadValues>> all_values_;
};


// The call site of an event: the caller's identifier and the line it is
// paused at.
struct CallSite {
  FrameId call_frame_id;
  int32_t line_number;
};

// The newest recorded call still running on the thread that is not the
// event's own frame: looks at the newest pair of `call_frames` and, when it
// carries `frame_id`, at the pair below it. Throws PythonError when the
// pair's frame cannot give its line.
std::optional<CallSite> find_call_site(const std::vector<CallFrame>& call_frames, const FrameId* frame_id);

// The call site of a pair (its frame's current line).
CallSite call_site_of(const CallFrame& pair);

// At the call of threading.Thread.start: remembers the test during which
// the test's own thread started the Thread object (the frame's `self`).
// Throws PythonError.
void note_thread_start(TestBoundaries& tests, PyFrameObject* frame);

// The test during which the calling thread's Thread object was started by
// the test's own thread (0 when outside tests or not known), forgotten once
// read. Reads threading.current_thread(): call it once the thread runs its
// target, not while threading sets the thread up.
uint64_t claim_thread_start(TestBoundaries& tests);

// The code object of threading.Thread's method `name` (for example
// "start"), or none (no error set) when it cannot be read.
OwnedRef thread_method_code(const char* name);

// Installs the profile hook for `profiler` in the calling thread. The
// thread's profile function until now is remembered, to be given back when
// the profiler stops, unless it is this profiler's own (its hook, or the
// profiler or its bound method installed as a Python-level function).
void install_hook(PyObject* profiler, PerThreadTable& threads);

// The calling thread leaves a stopped profiler: when the thread's profile
// function is this profiler's, the thread gets back the one it had before
// (none if it had none), and the thread's recording values are released.
void leave_thread(PyObject* profiler, PerThreadTable& threads);

}  // namespace velk
