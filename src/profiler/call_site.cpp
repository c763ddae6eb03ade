/*
 * Finds an event's call site among a thread's recorded call frames, with the caller frame's
 * current line number.
 */
#include "profiler/call_site.hpp"

#include <frameobject.h>

#include "utils/errors.hpp"

namespace velk {

CallSite call_site_of(const CallFrame& pair) {
  PyObject* frame = pair.frame.get();
  if (!PyFrame_Check(frame)) raise_conversion_refusal(frame, "frame");
  // The caller is paused at the line of the call.
  return CallSite{pair.frame_id, static_cast<int32_t>(PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame)))};
}

std::optional<CallSite> find_call_site(const std::vector<CallFrame>& call_frames, const FrameId* frame_id) {
  if (frame_id == nullptr) return std::nullopt;
  const size_t size = call_frames.size();
  // At most the top two pairs are examined; the first whose id differs from the event's is the
  // caller, and otherwise there is no site.
  for (size_t looked = 0; looked < 2 && looked < size; ++looked) {
    const CallFrame& pair = call_frames[size - 1 - looked];
    if (!(pair.frame_id == *frame_id)) return call_site_of(pair);
  }
  return std::nullopt;
}

}  // namespace velk
