#include "profiler/frame_record.hpp"

#include "profiler/event_records.hpp"
#include "utils/clock.hpp"
#include "utils/msgpack_writer.hpp"

namespace velk {

namespace {

using msgpack::FixstrKey;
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

// Every key, every text in its widest header, numbers in their widest forms.
size_t max_frame_record_size(const FrameRecordFields& fields) {
  using msgpack::kMaxHeaderSize;
  using msgpack::kMaxUintSize;
  using msgpack::max_str_size;
  constexpr size_t kKeys = sizeof kPath + sizeof kCoName + sizeof kQualname + sizeof kEvent + sizeof kFrameId +
                           sizeof kArg + sizeof kLocals + sizeof kThread + sizeof kThreadNativeId +
                           sizeof kTimestamp + sizeof kType + sizeof kUserCodeCallSite + sizeof kCallFrameId +
                           sizeof kLineNumber;
  return kMaxHeaderSize * 2 + kKeys + max_str_size(fields.path.size()) + max_str_size(fields.co_name.size()) +
         max_str_size(fields.qualname ? fields.qualname->size() : 0) + max_str_size(6) +
         max_str_size(FrameId::kLength) * 2 + fields.arg_bytes.size() + fields.locals_bytes.size() +
         max_str_size(fields.thread_info.name.size()) + kMaxUintSize * 3 + max_str_size(kFrameRecordType.size());
}

size_t encode_frame_record(const FrameRecordFields& fields, char* out) {
  // One pass into room reserved for the largest form.
  msgpack::BasicWriter<msgpack::PointerSink> writer{msgpack::PointerSink(out)};
  writer.map_header(12);
  writer.key(kPath);
  writer.str(fields.path);
  writer.key(kCoName);
  writer.str(fields.co_name);
  writer.key(kQualname);
  if (fields.qualname) writer.str(*fields.qualname); else writer.nil();
  writer.key(kEvent);
  writer.str(event_name(fields.event));
  writer.key(kFrameId);
  if (fields.frame_id != nullptr) writer.str(fields.frame_id->view()); else writer.nil();
  writer.key(kArg);
  writer.raw(fields.arg_bytes);
  writer.key(kLocals);
  writer.raw(fields.locals_bytes);
  writer.key(kThread);
  writer.str(fields.thread_info.name);
  writer.key(kThreadNativeId);
  if (fields.thread_info.native_id) writer.uint(*fields.thread_info.native_id); else writer.nil();
  writer.key(kTimestamp);
  writer.float64(timestamp_now());
  writer.key(kType);
  writer.str(kFrameRecordType);
  writer.key(kUserCodeCallSite);
  if (fields.call_site) {
    writer.map_header(2);
    writer.key(kCallFrameId);
    writer.str(fields.call_site->call_frame_id.view());
    writer.key(kLineNumber);
    writer.integer(fields.call_site->line_number);
  } else {
    writer.nil();
  }
  return static_cast<size_t>(writer.sink().cursor() - out);
}

}  // namespace velk
