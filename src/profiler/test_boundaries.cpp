/*
 * Cuts a batch of event records where tests end or begin, so each test gets its own trace. An
 * end-test record is pushed with its trace before the trace is saved; at a start-test record,
 * start_new_trace gives the state a new trace id and empties its frames and byte counters.
 */
#include "profiler/test_boundaries.hpp"

#include <mutex>

#include "profiler/buffers.hpp"
#include "profiler/persistence.hpp"
#include "utils/ulid.hpp"

namespace velk {

static void start_new_trace(ProfilerState& state) {
  std::string trace_id = new_trace_id();
  std::lock_guard trace_id_lock(state.trace_id_mutex);
  std::lock_guard frames_of_interest_lock(state.frames_of_interest_mutex);
  // The three locks are held together so that no reader sees the new trace id beside the old
  // trace's frames.
  std::lock_guard frames_lock(state.frames_mutex);
  state.trace_id = std::move(trace_id);
  state.frames_of_interest = RecordList();
  state.frames.clear();
  state.buffered_bytes = 0;
  state.next_part_at = state.part_size;
}

size_t cut_at_test_boundaries(ProfilerState& state, std::optional<uint64_t> native_id, const EventRecords& records) {
  size_t remaining = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view type = records.type(i);
    if (type == kEndTestType) {
      push_frames(state, native_id, records, remaining, i + 1);
      remaining = i + 1;
      save_trace(state, BuildCaller::kHook);
    } else if (type == kStartTestType) {
      // The records before the boundary are pushed and then emptied away
      // with the rest of the finished trace.
      push_frames(state, native_id, records, remaining, i);
      remaining = i;
      start_new_trace(state);
    }
  }
  // For records [a, end, b, start, c], the end-test record pushes records 0 to 2, the start-test
  // record pushes 2 to 3, and 3 is returned, so c is still the caller's to push.
  return remaining;
}

}  // namespace velk
