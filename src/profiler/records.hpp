// The records of an event and the record buffers: an event's records (the
// plugins' frames of interest and the frame record) are ordered, cut at
// test boundaries when one trace per test is on, and appended to the buffer
// of their thread; the buffers are saved in parts as they fill.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "profiler/threads.hpp"
#include "utils/msgpack_writer.hpp"

namespace velk {

struct ProfilerState;

// The two events the profiler records.
enum class Event { kCall, kReturn };

inline constexpr std::string_view event_name(Event event) noexcept {
  return event == Event::kCall ? std::string_view("call") : std::string_view("return");
}

// ------------------------------------------------------------ an event's records

inline constexpr std::string_view kFrameRecordType = "frame";

class EventRecords {
 public:
  void clear() noexcept {
    bytes_.clear();
    entries_.clear();
  }

  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }

  // A record is written in place: writers append to buffer() from mark(),
  // then commit() keeps it or abandon() drops what was written.
  msgpack::ByteBuffer& buffer() noexcept { return bytes_; }
  size_t mark() const noexcept { return bytes_.size(); }
  // A "start_test" record may name the source of the trace it starts.
  void commit(size_t start, std::string_view type, std::optional<std::string> trace_source = std::nullopt) {
    entries_.push_back(Entry{start, bytes_.size() - start, std::string(type), std::move(trace_source)});
  }
  void abandon(size_t start) noexcept { bytes_.truncate(start); }

  // On a "return" the frame record comes first and the frames of interest
  // follow in reverse order: they enclose the frame record.
  void reverse() noexcept { std::reverse(entries_.begin(), entries_.end()); }

  std::string_view record(size_t index) const noexcept {
    return bytes_.view(entries_[index].offset, entries_[index].length);
  }
  std::string_view type(size_t index) const noexcept { return entries_[index].type; }
  const std::optional<std::string>& trace_source(size_t index) const noexcept { return entries_[index].trace_source; }

 private:
  struct Entry {
    size_t offset;
    size_t length;
    std::string type;
    std::optional<std::string> trace_source;
  };

  msgpack::ByteBuffer bytes_;
  std::vector<Entry> entries_;
};


// ------------------------------------------------------------ a buffer

class RecordList {
 public:
  RecordList() = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(RecordList&&) noexcept = default;

  void append(std::string_view record);

  // Moves every record of `later` to the end of this list.
  void append_list(RecordList&& later);

  size_t count() const noexcept { return count_; }
  size_t byte_size() const noexcept { return bytes_; }
  bool empty() const noexcept { return count_ == 0; }

  // Writes the records, concatenated in order, to `out` (byte_size() bytes).
  void copy_to(char* out) const noexcept;

  // Calls `visit(std::string_view)` for each chunk's bytes, in order.
  template <typename Visit>
  void for_each_chunk(Visit&& visit) const {
    for (const Chunk& chunk : chunks_) visit(std::string_view(chunk.data.get(), chunk.used));
  }

 private:
  static constexpr size_t kFirstChunkBytes = 4 * 1024;
  static constexpr size_t kLargestChunkBytes = 1024 * 1024;

  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t used = 0;
    size_t capacity = 0;
  };

  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};


using ThreadRecords = std::unordered_map<uint64_t, RecordList>;

// ------------------------------------------------------------ the hand-off

// The calling thread's name and native id, from threading.current_thread().
// Throws PythonError.
ThreadInfo read_thread_info();

// The thread's cached name and native id, read on first use.
const ThreadInfo& cached_thread_info(ThreadValues& thread);

// Orders the event's records (reversed on "return"), cuts them at test
// boundaries when one trace per test is on, and appends them to the buffer
// of the thread. Throws PythonError (reading the thread, a failed save).
void write_frames(ProfilerState& state, Event event, EventRecords& records, ThreadValues& thread);

// Where a thread's records go: `main_buffer` for the main thread, a thread
// without a native id and every thread when threading is off; otherwise the
// thread's list in `thread_buffers`. With one trace per test, a thread that
// began inside one test and outlives it (a leaked thread) records nothing
// into the traces of later tests.
struct RecordDestination {
  std::optional<uint64_t> native_id;
  uint64_t born_in_test = 0;  // the serial of the test during which the thread began; 0 outside tests
};

RecordDestination destination_of(ProfilerState& state, ThreadValues& thread);

// Appends records [first, last) of `records` to their buffer.
void push_frames(ProfilerState& state, const RecordDestination& destination, const EventRecords& records, size_t first,
                 size_t last);

// Appends one record to its buffer (nothing once the profiler stopped).
void push_record(ProfilerState& state, const RecordDestination& destination, std::string_view record);


// ------------------------------------------------------------ test boundaries

inline constexpr std::string_view kStartTestType = "start_test";
inline constexpr std::string_view kEndTestType = "end_test";

// Walks the event's records: at an "end_test" the records up to it are pushed
// and the trace is saved; at a "start_test" the records before it are pushed,
// a new trace id is made (with the source the record names, if any) and both
// buffers are emptied. Returns the index of the first record not yet handled,
// for the caller to push. Throws PythonError when a save fails (the records
// after the boundary are dropped).
size_t cut_at_test_boundaries(ProfilerState& state, const RecordDestination& destination, const EventRecords& records);

}  // namespace velk
