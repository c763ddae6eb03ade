// The hand-off of an event's records to the profiler's record buffers.
#pragma once

#include <cstdint>
#include <optional>

#include "profiler/event.hpp"
#include "profiler/event_records.hpp"
#include "profiler/state.hpp"
#include "profiler/thread_state.hpp"

namespace velk {

// The calling thread's name and native id, from threading.current_thread().
// Throws PythonError.
ThreadInfo read_thread_info();

// The thread's cached name and native id, read on first use.
const ThreadInfo& cached_thread_info(ThreadValues& thread);

// Orders the event's records (reversed on "return"), cuts them at test
// boundaries when one trace per test is on, and appends them to the buffer
// of the thread. Throws PythonError (reading the thread, a failed save).
void write_frames(ProfilerState& state, Event event, EventRecords& records, ThreadValues& thread);

// Appends records [first, last) of `records` to the thread's buffer:
// `frames_of_interest` for the main thread, a thread without a native id and
// every thread when threading is off; otherwise the thread's list in `frames`.
void push_frames(ProfilerState& state, std::optional<uint64_t> native_id, const EventRecords& records, size_t first,
                 size_t last);

}  // namespace velk
