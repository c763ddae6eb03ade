// Per-thread values of a profiler: the thread's name and native id, the frame
// identifiers given at its calls, and its stack of recorded calls.
//
// An event finds its thread's values in O(1) without a lock: each OS thread
// keeps, in thread-local storage, the values it uses keyed by the profiler's
// serial number (never reused). The profiler keeps every thread's values too,
// so that it can release them; a thread that ends marks its values, and the
// profiler releases marked values when it next makes values for a thread or
// builds a trace. All of this runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/frame_id.hpp"
#include "utils/ref.hpp"

namespace velk {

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
  // In a forked child, the thread that forked keeps the `native_id` of its
  // parent's thread in `threading`; its real one is this.
  std::optional<uint64_t> native_id_after_fork;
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

}  // namespace velk
