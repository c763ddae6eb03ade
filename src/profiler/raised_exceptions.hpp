// The exception a frame raised, as its "return" record tells it: the
// exception's type and message, read from the event where the interpreter
// gives the exception with it (its monitoring events, 3.12 on), or, up to
// 3.11, as the frame's evaluation ends: the profile function sees a return
// by exception but not the exception, so such a record waits, on its
// thread, for a frame evaluation function wrapped around the interpreter's
// to find the exception in flight, and is written then.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoder/value_encoder.hpp"
#include "profiler/records.hpp"
#include "utils/msgpack_writer.hpp"

namespace velk {

struct ExceptionDetails {
  std::optional<std::string> type;     // "module.QualName"; built-in types by their name alone
  std::optional<std::string> message;  // str() of the exception, cut past the value length limit
};

// What `exception` says of itself, read at every frame it leaves (its
// message may change on the way). Never fails: what cannot be read is left
// empty (and the error cleared). Its type is named without running code;
// its message is its str() as encoder/object_capture reads it without
// running the program's code (the program's own __str__ only with
// `call_repr`), cut past the value length limit. Runs inside an event,
// where the interpreter raises no further events, or in a NoTracingScope.
ExceptionDetails describe_exception(PyObject* exception, const EncoderOptions& options);

// Appends the "exception" entry, key and map, of a frame record.
void write_exception_entry(msgpack::BufferWriter& writer, const ExceptionDetails& details);


// ------------------------------------------------------------ up to 3.11

// Has the frame evaluation function tell the frames that end by an
// exception, for the records kept below (up to 3.11; does nothing later).
void watch_frames_ending_by_exception() noexcept;

// True when a return by exception on the calling thread can wait for its
// exception: the interpreter's frame evaluation function is velk's.
bool can_wait_for_exception() noexcept;

// Keeps `record` (a frame record whose map header counts an "exception"
// entry not yet written) for `profiler`'s buffer of the thread until the
// evaluation of `frame` ends on the calling thread; the exception is then
// described within `options`, the profiler's own (alive while the record
// holds the profiler). A record kept before and not yet written is written
// first, without details.
void keep_until_exception_known(PyObject* profiler, const EncoderOptions& options, PyFrameObject* frame,
                                std::string_view record, const RecordDestination& destination);

// Writes the calling thread's kept record, if any, with an empty
// "exception" entry: another record of the thread is about to be written,
// its profiler stops, or its trace is built.
void write_kept_record();

}  // namespace velk
