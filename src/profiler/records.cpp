/*
 * Implements the record buffers. allocate_chunk and ChunkRelease share a small process-wide pool
 * of the largest chunks. RecordList packs records back to back into growing chunks and, in ring
 * mode, drops whole chunks from its front. destination_of must be called first, to cache a
 * thread's info and the test it began in; push_frames and push_record then append under the chosen
 * buffer's lock and update the budget and the buffered byte count. write_cut_record_if_due adds
 * the "trace_cut" record to the main buffer.
 */
#include "profiler/records.hpp"

#include <mutex>
#include <new>
#include <vector>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
// Without AddressSanitizer these evaluate their arguments and do nothing.
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include "common/names.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/identifiers.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {

// ------------------------------------------------------------ a buffer

namespace {

// Enough for a part of the default size: what it holds stays the program's
// memory while the process lives.
constexpr size_t kPooledChunks = 16;

// Only chunks of exactly kLargestChunkBytes are ever pooled, and at most kPooledChunks of them;
// `free` is read and changed only under `mutex`.
struct ChunkPool {
  ChunkPool() { free.reserve(kPooledChunks); }
  std::mutex mutex;
  std::vector<char*> free;
};

ChunkPool& chunk_pool() {
  // Never destroyed: chunks may be let go of while the process ends.
  static auto* pool = new ChunkPool();
  return *pool;
}

// A chunk larger than kLargestChunkBytes (one record bigger than the ceiling) is never taken from
// the pool and, since its deleter's capacity differs, never returned to it. A pooled chunk is
// unpoisoned before it is handed out.
ChunkData allocate_chunk(size_t capacity) {
  if (capacity == kLargestChunkBytes) {
    ChunkPool& pool = chunk_pool();
    std::lock_guard lock(pool.mutex);
    if (!pool.free.empty()) {
      char* data = pool.free.back();
      pool.free.pop_back();
      ASAN_UNPOISON_MEMORY_REGION(data, capacity);
      return ChunkData(data, ChunkRelease{capacity});
    }
  }
  // Uninitialised: every byte read was written first.
  return ChunkData(new char[capacity], ChunkRelease{capacity});
}

}  // namespace

// The capacity carried by the deleter decides the chunk's fate: a largest chunk goes back to the
// pool while fewer than kPooledChunks are held; any other chunk is deleted.
void ChunkRelease::operator()(char* data) const noexcept {
  if (capacity == kLargestChunkBytes) {
    ChunkPool& pool = chunk_pool();
    std::lock_guard lock(pool.mutex);
    // Room was reserved: the push never allocates.
    if (pool.free.size() < kPooledChunks) {
      // Under AddressSanitizer a pooled chunk reads as freed memory, as it
      // would without the pool.
      ASAN_POISON_MEMORY_REGION(data, capacity);
      pool.free.push_back(data);
      return;
    }
  }
  delete[] data;
}

// Builds a fresh, unlocked mutex over the old one without destroying it. The parent may have held
// the lock in a thread that does not exist in the child. Pooled chunks stay in the free list.
void reset_chunk_pool_after_fork() noexcept { new (&chunk_pool().mutex) std::mutex(); }

// Capacities double from 512 bytes: 512, 1024, … reaching 1 MiB after eleven doublings (512 × 2^11
// = 1,048,576). The min caps growth at exactly kLargestChunkBytes, so even chunks sized by an odd
// large record settle on the poolable size. A record never spans two chunks.
void RecordList::append(std::string_view record, bool call, bool summarized) {
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < record.size()) {
    // Chunks grow geometrically up to a ceiling, so a short list stays small
    // and a long one wastes at most part of its last chunk.
    const size_t previous = chunks_.empty() ? kFirstChunkBytes / 2 : chunks_.back().capacity;
    const size_t capacity = std::max(std::min(previous * 2, kLargestChunkBytes), record.size());
    chunks_.push_back(Chunk{allocate_chunk(capacity), 0, capacity, 0, 0, {}});
  }
  Chunk& chunk = chunks_.back();
  // The offset is taken before `used` advances, so it is where this record begins in the chunk.
  if (summarized) chunk.summarized.emplace_back(chunk.used, record.size());
  std::memcpy(chunk.data.get() + chunk.used, record.data(), record.size());
  chunk.used += record.size();
  ++chunk.records;
  if (call) ++chunk.calls;
  ++count_;
  bytes_ += record.size();
}

// Scans from the oldest chunk and never drops the newest one. Example: records=100 and chunks of
// 30, 60 and 50 records (140 in all). Dropping the first leaves 110 ≥ 100, so it goes; dropping
// the second would leave 50, so it stays. The list can therefore exceed a bound by up to one
// chunk. With both bounds 0 nothing is dropped.
std::pair<size_t, size_t> RecordList::drop_oldest_beyond(size_t records, size_t bytes) {
  size_t first_kept = 0;
  size_t dropped_records = 0;
  size_t dropped_calls = 0;
  size_t dropped_bytes = 0;
  while (first_kept + 1 < chunks_.size()) {
    const Chunk& chunk = chunks_[first_kept];
    // Without this chunk, what is left still reaches one of the bounds:
    // the chunk is beyond the budget.
    const bool enough_records = records != 0 && count_ - dropped_records - chunk.records >= records;
    const bool enough_bytes = bytes != 0 && bytes_ - dropped_bytes - chunk.used >= bytes;
    if (!enough_records && !enough_bytes) break;
    dropped_records += chunk.records;
    dropped_calls += chunk.calls;
    dropped_bytes += chunk.used;
    ++first_kept;
  }
  if (first_kept == 0) return {0, 0};
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(first_kept));
  count_ -= dropped_records;
  bytes_ -= dropped_bytes;
  return {dropped_records, dropped_calls};
}

// When this list is empty it takes `later` whole. Otherwise the chunks move without copying record
// bytes. Either way `later` ends empty with zero counts.
void RecordList::append_list(RecordList&& later) {
  if (later.chunks_.empty()) return;
  if (chunks_.empty()) {
    *this = std::move(later);
    return;
  }
  chunks_.reserve(chunks_.size() + later.chunks_.size());
  for (Chunk& chunk : later.chunks_) chunks_.push_back(std::move(chunk));
  count_ += later.count_;
  bytes_ += later.bytes_;
  later = RecordList();
}

void RecordList::copy_to(char* out) const noexcept {
  for (const Chunk& chunk : chunks_) {
    std::memcpy(out, chunk.data.get(), chunk.used);
    out += chunk.used;
  }
}


// ------------------------------------------------------------ the hand-off

ThreadInfo read_thread_info() {
  // Runs Python code (an import and calls), so it needs the interpreter lock, and the helpers
  // throw PythonError on failure.
  OwnedRef threading = import_module(modules::threading);
  OwnedRef current_thread = get_attr(threading.get(), names::current_thread.get());
  OwnedRef thread = check_owned(PyObject_CallNoArgs(current_thread.get()));
  OwnedRef name = get_attr(thread.get(), names::name.get());
  // A name with lone surrogates (made from undecodable bytes) is written
  // with backslash escapes, as code names are.
  OwnedRef escaped;
  ThreadInfo info{std::string(utf8_escaped_view(name.get(), escaped)), std::nullopt};

  // A missing native_id attribute, or None, leaves the id empty; any other error propagates.
  OwnedRef native_id = OwnedRef::steal(PyObject_GetAttr(thread.get(), names::native_id.get()));
  if (!native_id) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
  } else if (native_id.get() != Py_None) {
    info.native_id = to_u64(native_id.get());
  }
  return info;
}

const ThreadInfo& cached_thread_info(ThreadValues& thread) {
  if (!thread.thread_info) {
    ThreadInfo info = read_thread_info();
    // In a forked child the id recorded for the thread after the fork replaces the one read, but
    // only when an id was read.
    if (thread.native_id_after_fork && info.native_id) info.native_id = thread.native_id_after_fork;
    thread.thread_info = std::move(info);
  }
  return *thread.thread_info;
}

RecordDestination destination_of(const RecordingOptions& options, TestBoundaries& tests, ThreadValues& thread) {
  // Computed once per thread and kept; 0 when one trace per test is off.
  if (!thread.born_in_test) thread.born_in_test = options.one_trace_per_test ? claim_thread_start(tests) : 0;
  return RecordDestination{cached_thread_info(thread).native_id, *thread.born_in_test};
}

namespace {

// Calls `append(RecordList&)` on the destination's buffer, under its lock,
// then keeps a ring's buffer within the budget. A leaked thread's records
// are left out (counted): false.
template <typename Append>
bool append_to_buffer(RecordSink sink, const RecordDestination& destination, size_t count, Append&& append) {
  // A thread that began in an earlier test is counted and left out before any lock is taken.
  RecordBuffers& buffers = sink.buffers;
  if (sink.options.one_trace_per_test && destination.born_in_test != 0 &&
      destination.born_in_test != sink.tests.test_serial) {
    sink.tests.leaked_thread_records += count;
    return false;
  }
  // Bytes added are measured as the size difference, so one record and a range are handled alike;
  // the budget's record count includes frames of interest.
  const auto add = [&](RecordList& list) {
    const size_t bytes_before = list.byte_size();
    append(list);
    const size_t added = list.byte_size() - bytes_before;
    buffers.buffered_bytes += added;
    TraceBudget& budget = buffers.budget;
    budget.records += count;
    budget.bytes += added;
    // Only a ring trims here; the frame records of new events are otherwise kept out before this
    // point.
    if (!budget.keep_last) return;
    const size_t kept_bytes = list.byte_size();
    auto [records, calls] = list.drop_oldest_beyond(budget.max_records, budget.max_bytes);
    const size_t dropped_bytes = kept_bytes - list.byte_size();
    budget.records_left_out += records;
    budget.calls_left_out += calls;
    budget.records -= records;
    budget.bytes -= dropped_bytes;
    buffers.buffered_bytes -= dropped_bytes;
  };
  const std::optional<uint64_t>& native_id = destination.native_id;
  const RecordingOptions& options = sink.options;
  // The main thread, a thread without a native id, and every thread when threading is off share
  // the main buffer.
  const bool shared_buffer =
      !native_id || !options.threading || (options.main_thread_id && *options.main_thread_id == *native_id);
  if (shared_buffer) {
    std::lock_guard lock(buffers.main_buffer_mutex);
    add(buffers.main_buffer);
  } else {
    std::lock_guard lock(buffers.thread_buffers_mutex);
    // operator[] creates a thread's list on its first record.
    add(buffers.thread_buffers[*native_id]);
  }
  return true;
}

}  // namespace

bool push_frames(RecordSink sink, const RecordDestination& destination, const EventRecords& records, size_t first,
                 size_t last) {
  // An empty range touches nothing, so it never counts as leaked records.
  if (first >= last) return true;
  return append_to_buffer(sink, destination, last - first, [&](RecordList& list) {
    for (size_t i = first; i < last; ++i) {
      list.append(records.record(i), records.is_call(i), is_summary_record_type(records.type(i)));
    }
  });
}

bool push_record(RecordSink sink, const RecordDestination& destination, std::string_view record) {
  return append_to_buffer(sink, destination, 1, [&](RecordList& list) { list.append(record); });
}

// Writes only when records_left_out has grown since the last report. traces_cut counts a trace
// once, at its first cut record, until start_trace zeroes records_reported. Example: max_records
// 1000 with 1000 records gives reason "records" and limit 1000; with no record bound and a byte
// bound it gives "bytes". The map header's 7 matches the seven pairs written.
void write_cut_record_if_due(RecordBuffers& buffers) {
  TraceBudget& budget = buffers.budget;
  if (budget.records_left_out == budget.records_reported) return;
  if (budget.records_reported == 0) ++buffers.traces_cut;
  budget.records_reported = budget.records_left_out;
  const bool by_records = budget.max_records != 0 && budget.records >= budget.max_records;
  std::string record;
  msgpack::Writer writer(record);
  writer.map_header(7);
  writer.str("type");
  writer.str(kTraceCutType);
  writer.str("calls_left_out");
  writer.uint(budget.calls_left_out);
  writer.str("records_left_out");
  writer.uint(budget.records_left_out);
  writer.str("reason");
  writer.str(by_records || budget.max_bytes == 0 ? "records" : "bytes");
  writer.str("limit");
  writer.uint(by_records || budget.max_bytes == 0 ? budget.max_records : budget.max_bytes);
  writer.str("kept");
  writer.str(budget.keep_last ? "last" : "first");
  writer.str("timestamp");
  writer.float64(timestamp_now());
  // The trace's own record, in the shared buffer, outside the budget.
  std::lock_guard lock(buffers.main_buffer_mutex);
  buffers.main_buffer.append(record, /*call=*/false, /*summarized=*/true);
  buffers.buffered_bytes += record.size();
}

}  // namespace velk
