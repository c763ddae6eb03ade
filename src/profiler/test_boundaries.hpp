// One trace per test: "start_test" and "end_test" records cut the recording.
#pragma once

#include <cstdint>
#include <optional>

#include "profiler/event_records.hpp"
#include "profiler/state.hpp"

namespace velk {

inline constexpr std::string_view kStartTestType = "start_test";
inline constexpr std::string_view kEndTestType = "end_test";

// Walks the event's records: at an "end_test" the records up to it are pushed
// and the trace is saved; at a "start_test" the records before it are pushed,
// a new trace id is made and both buffers are emptied. Returns the index of
// the first record not yet handled, for the caller to push. Throws
// PythonError when a save fails (the records after the boundary are dropped).
size_t cut_at_test_boundaries(ProfilerState& state, std::optional<uint64_t> native_id, const EventRecords& records);

}  // namespace velk
