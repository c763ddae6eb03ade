// The records of an event and the record buffers: an event's records (the
// plugins' frames of interest and the frame record) are appended to the
// buffer of their thread, under its lock. Their hand-off (ordered, cut at
// test boundaries) and the saving of the buffers in parts as they fill are
// trace_document.hpp's.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "profiler/recording_options.hpp"
#include "profiler/test_boundaries.hpp"
#include "profiler/threads.hpp"
#include "utils/msgpack_writer.hpp"

namespace velk {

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
  // A "start_test" record may name the source of the trace it starts;
  // `call` marks the frame record of a "call" event.
  void commit(size_t start, std::string_view type, std::optional<std::string> trace_source = std::nullopt,
              bool call = false) {
    entries_.push_back(Entry{start, bytes_.size() - start, std::string(type), std::move(trace_source), call});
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
  bool is_call(size_t index) const noexcept { return entries_[index].call; }

 private:
  struct Entry {
    size_t offset;
    size_t length;
    std::string type;
    std::optional<std::string> trace_source;
    bool call;
  };

  msgpack::ByteBuffer bytes_;
  std::vector<Entry> entries_;
};


// ------------------------------------------------------------ a buffer

// The size a buffer's chunks grow to, and the size of the pooled ones.
inline constexpr size_t kLargestChunkBytes = 1024 * 1024;

// The memory of a buffer's chunks. The largest chunks go back, when their
// records are saved, to a small process-wide pool that the next ones are
// taken from: the records of the next part or test reuse the memory of the
// ones saved before them rather than fresh pages from the system, which
// cost a page fault every 4 KiB written (a fifth of a recorded event's
// time on small values).
struct ChunkRelease {
  size_t capacity = 0;
  void operator()(char* data) const noexcept;
};
using ChunkData = std::unique_ptr<char[], ChunkRelease>;

// In a child process after fork: the pool's lock starts afresh.
void reset_chunk_pool_after_fork() noexcept;

class RecordList {
 public:
  RecordList() = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(RecordList&&) noexcept = default;

  // `call`: the frame record of a "call" event (counted for what a ring
  // leaves out); `summarized`: a record the trace's stored summary reads
  // (is_summary_record_type), kept track of for for_each_summarized().
  void append(std::string_view record, bool call = false, bool summarized = false);

  // Moves every record of `later` to the end of this list.
  void append_list(RecordList&& later);

  size_t count() const noexcept { return count_; }
  size_t byte_size() const noexcept { return bytes_; }
  bool empty() const noexcept { return count_ == 0; }

  // Drops the oldest records, a whole chunk at a time, while what would be
  // left still holds `records` records or `bytes` bytes (0: no bound of
  // that kind). Returns (records, calls) dropped.
  std::pair<size_t, size_t> drop_oldest_beyond(size_t records, size_t bytes);

  // Writes the records, concatenated in order, to `out` (byte_size() bytes).
  void copy_to(char* out) const noexcept;

  // Calls `visit(std::string_view)` for each chunk's bytes, in order.
  template <typename Visit>
  void for_each_chunk(Visit&& visit) const {
    for (const Chunk& chunk : chunks_) visit(std::string_view(chunk.data.get(), chunk.used));
  }

  // Calls `visit(std::string_view)` for each record appended as
  // `summarized` that is still in the list, in order.
  template <typename Visit>
  void for_each_summarized(Visit&& visit) const {
    for (const Chunk& chunk : chunks_) {
      for (const auto& [offset, length] : chunk.summarized) visit(std::string_view(chunk.data.get() + offset, length));
    }
  }

 private:
  // A thread that makes a few records and ends (many do) keeps no more
  // than a small first chunk until the trace is built.
  static constexpr size_t kFirstChunkBytes = 512;

  struct Chunk {
    ChunkData data;
    size_t used = 0;
    size_t capacity = 0;
    size_t records = 0;
    size_t calls = 0;
    // (offset, length) of the chunk's records appended as `summarized`.
    std::vector<std::pair<size_t, size_t>> summarized;
  };

  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};


using ThreadRecords = std::unordered_map<uint64_t, RecordList>;


// ------------------------------------------------------------ budgets

// What one trace may hold. Past `max_records` records or `max_bytes` bytes
// of records (0: no bound), the trace stops taking the frame records of new
// events, which are counted instead (their values are never encoded); or,
// with `keep_last`, each buffer keeps its newest records within the bounds
// and drops its oldest. Frames of interest (a test's start and end) are
// always kept. The trace then holds a "trace_cut" record that says what was
// left out.
struct TraceBudget {
  uint64_t max_records = kDefaultMaxRecords;
  uint64_t max_bytes = kDefaultMaxBytes;

  // The trace so far.
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint64_t records_left_out = 0;
  uint64_t calls_left_out = 0;
  // How many had been left out when the last "trace_cut" record was written.
  uint64_t records_reported = 0;

  bool keep_last = false;

  static constexpr uint64_t kDefaultMaxRecords = 1'000'000;
  static constexpr uint64_t kDefaultMaxBytes = 256ULL << 20;

  bool exhausted() const noexcept {
    return (max_records != 0 && records >= max_records) || (max_bytes != 0 && bytes >= max_bytes);
  }
  bool cut() const noexcept { return records_left_out > 0; }
  void start_trace() noexcept { records = bytes = records_left_out = calls_left_out = records_reported = 0; }
};

// ------------------------------------------------------------ the buffers

// The trace being recorded and its records until they are saved.
struct RecordBuffers {
  // The record buffers: `main_buffer` holds the records of the main thread,
  // of threads without a native id, and of every thread when threading is
  // off (the document's "frames_of_interest"); `thread_buffers` those of the
  // other threads, by native id (the document's "frames"). The buffer and
  // trace-id locks are held only around work that runs no Python code. Lock
  // orders: a test start takes trace_id, then main_buffer, then
  // thread_buffers; a build takes main_buffer, then thread_buffers, then
  // trace_id briefly. The source of the trace (the configured one, or the
  // one its test named) is read with its id, under trace_id.
  std::mutex trace_id_mutex;
  std::string trace_id;
  std::string source;
  // A copy of the trace id, taken under its lock.
  std::string current_trace_id() {
    const std::lock_guard lock(trace_id_mutex);
    return trace_id;
  }

  std::mutex main_buffer_mutex;
  RecordList main_buffer;
  std::mutex thread_buffers_mutex;
  ThreadRecords thread_buffers;

  // A trace is saved in parts: when the buffers hold `part_size` bytes, the
  // event that got them there saves what they hold as one document of the
  // trace and empties them. A part that cannot be saved stays buffered and
  // is tried again one part later; past `memory_ceiling` buffered bytes the
  // profiler stops recording. 0 turns either off. Changed with the
  // interpreter lock held, like the buffers.
  uint64_t part_size = kDefaultPartSize;
  uint64_t memory_ceiling = kDefaultPartSize * kDefaultCeilingParts;
  uint64_t buffered_bytes = 0;
  uint64_t next_part_at = kDefaultPartSize;
  bool saving_part = false;

  static constexpr uint64_t kDefaultPartSize = 64ULL << 20;
  static constexpr uint64_t kDefaultCeilingParts = 4;

  // What the trace being recorded may hold, and what it left out; and how
  // many traces the budget cut.
  TraceBudget budget;
  uint64_t traces_cut = 0;

  // Large values are written once per run of records and referred to
  // afterwards (encoder/value_table.hpp), unless `share_values` is off. A
  // run ends whenever the buffers are emptied (a build, a test's start, a
  // fork): each thread's table starts afresh when it sees a new generation.
  // Identifiers are unique within the profiler.
  uint64_t document_generation = 0;
  uint32_t next_value_id = 0;
  bool share_values = true;
};

// The "trace_cut" record, when records were left out since the last one:
// appended to the main buffer (before a test's "end_test"). Needs the
// interpreter lock; takes the main buffer's lock.
void write_cut_record_if_due(RecordBuffers& buffers);

// ------------------------------------------------------------ the hand-off

// The calling thread's name and native id, from threading.current_thread().
// Throws PythonError.
ThreadInfo read_thread_info();

// The thread's cached name and native id, read on first use.
const ThreadInfo& cached_thread_info(ThreadValues& thread);

// Where a thread's records go: `main_buffer` for the main thread, a thread
// without a native id and every thread when threading is off; otherwise the
// thread's list in `thread_buffers`. With one trace per test, a thread that
// began inside one test and outlives it (a leaked thread) records nothing
// into the traces of later tests.
struct RecordDestination {
  std::optional<uint64_t> native_id;
  uint64_t born_in_test = 0;  // the serial of the test during which the thread began; 0 outside tests
};

RecordDestination destination_of(const RecordingOptions& options, TestBoundaries& tests, ThreadValues& thread);

// The buffers an event's records are appended to, with what decides which
// one and whether they are kept: three references, passed by value.
struct RecordSink {
  RecordBuffers& buffers;
  TestBoundaries& tests;
  const RecordingOptions& options;
};

// Appends records [first, last) of `records` to their buffer; false when
// they were left out (a leaked thread's).
bool push_frames(RecordSink sink, const RecordDestination& destination, const EventRecords& records, size_t first,
                 size_t last);

// Appends one record to its buffer; false when it was left out (a leaked
// thread's). The caller has checked that the profiler still records.
bool push_record(RecordSink sink, const RecordDestination& destination, std::string_view record);


// ------------------------------------------------------------ record types

inline constexpr std::string_view kStartTestType = "start_test";
inline constexpr std::string_view kEndTestType = "end_test";
inline constexpr std::string_view kTraceCutType = "trace_cut";

// The records a trace's stored summary reads: a test's end (its outcome and
// exception type) and the record that says that the trace was cut.
inline constexpr bool is_summary_record_type(std::string_view type) noexcept {
  return type == kEndTestType || type == kTraceCutType;
}

}  // namespace velk
