// The user-code call site of an event: the newest recorded call still
// running on the thread that is not the event's own frame.
#pragma once

#include <optional>
#include <vector>

#include "profiler/frame_record.hpp"
#include "profiler/thread_state.hpp"

namespace velk {

// Looks at the newest pair of `call_frames` and, when it carries `frame_id`,
// at the pair below it. Throws PythonError when the pair's frame cannot give
// its line.
std::optional<CallSite> find_call_site(const std::vector<CallFrame>& call_frames, const FrameId* frame_id);

// The call site of the pair at `index` (its frame's current line).
CallSite call_site_of(const CallFrame& pair);

}  // namespace velk
