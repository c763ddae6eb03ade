/*
 * Writes one frame record into a MessagePack buffer, in a fixed key order, from fields the caller
 * has already gathered.
 */
#include "profiler/frame_record.hpp"

#include "profiler/event_records.hpp"
#include "utils/clock.hpp"
#include "utils/msgpack_writer.hpp"

namespace velk {

namespace {

using msgpack::FixstrKey;
// The keys are built once as constants and written as MessagePack fixstr keys.
constexpr FixstrKey kPath("path");
constexpr FixstrKey kCoName("co_name");
constexpr FixstrKey kQualname("qualname");
constexpr FixstrKey kEvent("event");
constexpr FixstrKey kFrameId("frame_id");
constexpr FixstrKey kArg("arg");
constexpr FixstrKey kLocals("locals");
constexpr FixstrKey kThread("thread");
constexpr FixstrKey kThreadNativeId("thread_native_id");
constexpr FixstrKey kTimestamp("timestamp");
constexpr FixstrKey kType("type");
constexpr FixstrKey kUserCodeCallSite("user_code_call_site");
constexpr FixstrKey kCallFrameId("call_frame_id");
constexpr FixstrKey kLineNumber("line_number");

}  // namespace

void encode_frame_record(const FrameRecordFields& fields, const ValueSerializer& serializer,
                         msgpack::BufferWriter& writer) {
  // The count has to match the twelve keys written below; a mismatch would corrupt the map for
  // readers.
  writer.map_header(12);
  writer.key(kPath);
  writer.str(fields.path);
  writer.key(kCoName);
  writer.str(fields.co_name);
  writer.key(kQualname);
  // Absent optional fields are written as nil, so every record carries all twelve keys.
  if (fields.qualname) writer.str(*fields.qualname); else writer.nil();
  writer.key(kEvent);
  writer.str(event_name(fields.event));
  writer.key(kFrameId);
  if (fields.frame_id != nullptr) writer.str(fields.frame_id->view()); else writer.nil();
  writer.key(kArg);
  // The serializer may throw here, leaving a partial record in the buffer for the caller to drop.
  serializer.write(fields.arg, writer);
  writer.key(kLocals);
  serializer.write(fields.locals, writer);
  writer.key(kThread);
  writer.str(fields.thread_info.name);
  writer.key(kThreadNativeId);
  if (fields.thread_info.native_id) writer.uint(*fields.thread_info.native_id); else writer.nil();
  writer.key(kTimestamp);
  writer.float64(fields.timestamp);
  writer.key(kType);
  writer.str(kFrameRecordType);
  writer.key(kUserCodeCallSite);
  // A present call site becomes a nested map of two entries: its frame id and line number.
  if (fields.call_site) {
    writer.map_header(2);
    writer.key(kCallFrameId);
    writer.str(fields.call_site->call_frame_id.view());
    writer.key(kLineNumber);
    writer.integer(fields.call_site->line_number);
  } else {
    writer.nil();
  }
}

}  // namespace velk
