// The frame record: the MessagePack map of twelve entries that describes one
// recorded "call" or "return".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "profiler/event.hpp"
#include "profiler/thread_state.hpp"
#include "utils/frame_id.hpp"

namespace velk {

struct CallSite {
  FrameId call_frame_id;
  int32_t line_number;
};

struct FrameRecordFields {
  std::string_view path;
  std::string_view co_name;
  std::optional<std::string_view> qualname;
  Event event;
  const FrameId* frame_id;  // null when the event has none
  std::string_view arg_bytes;
  std::string_view locals_bytes;
  const ThreadInfo& thread_info;
  std::optional<CallSite> call_site;
};

// The most bytes the record of these fields can take.
size_t max_frame_record_size(const FrameRecordFields& fields);

// Writes the record to `out`, which has room for max_frame_record_size()
// bytes, and returns its size; the timestamp is read while it is written.
size_t encode_frame_record(const FrameRecordFields& fields, char* out);

}  // namespace velk
