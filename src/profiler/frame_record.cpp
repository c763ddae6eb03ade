#include "profiler/frame_record.hpp"

#include "profiler/event_records.hpp"
#include "utils/clock.hpp"
#include "utils/msgpack_writer.hpp"

namespace velk {

void encode_frame_record(const FrameRecordFields& fields, std::string& out) {
  msgpack::Writer writer(out);
  writer.map_header(12);
  writer.str("path");
  writer.str(fields.path);
  writer.str("co_name");
  writer.str(fields.co_name);
  writer.str("qualname");
  if (fields.qualname) writer.str(*fields.qualname); else writer.nil();
  writer.str("event");
  writer.str(event_name(fields.event));
  writer.str("frame_id");
  if (fields.frame_id != nullptr) writer.str(fields.frame_id->view()); else writer.nil();
  writer.str("arg");
  writer.raw(fields.arg_bytes);
  writer.str("locals");
  writer.raw(fields.locals_bytes);
  writer.str("thread");
  writer.str(fields.thread_info.name);
  writer.str("thread_native_id");
  if (fields.thread_info.native_id) writer.uint(*fields.thread_info.native_id); else writer.nil();
  writer.str("timestamp");
  writer.float64(timestamp_now());
  writer.str("type");
  writer.str(kFrameRecordType);
  writer.str("user_code_call_site");
  if (fields.call_site) {
    writer.map_header(2);
    writer.str("call_frame_id");
    writer.str(fields.call_site->call_frame_id.view());
    writer.str("line_number");
    writer.integer(fields.call_site->line_number);
  } else {
    writer.nil();
  }
}

}  // namespace velk
