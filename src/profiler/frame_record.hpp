// The frame record: the MessagePack map of twelve entries that describes one
// recorded "call" or "return".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <Python.h>

#include "encoder/serializer.hpp"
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
  PyObject* arg;
  PyObject* locals;
  const ThreadInfo& thread_info;
  std::optional<CallSite> call_site;
  double timestamp;  // seconds since the Unix epoch, read for this event
};

// Appends the record to `out`, its argument and locals written by
// `serializer`. Throws
// PythonError when the serializer fails (what was appended stays: the
// caller drops it).
void encode_frame_record(const FrameRecordFields& fields, const ValueSerializer& serializer,
                         msgpack::BufferWriter& out);

}  // namespace velk
