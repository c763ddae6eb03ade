#include "profiler/records.hpp"

#include <mutex>

#include "common/names.hpp"
#include "profiler/profiler.hpp"
#include "profiler/trace_document.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {

// ------------------------------------------------------------ a buffer

void RecordList::append(std::string_view record) {
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < record.size()) {
    // Chunks grow geometrically up to a ceiling, so a short list stays small
    // and a long one wastes at most part of its last chunk.
    const size_t previous = chunks_.empty() ? kFirstChunkBytes / 2 : chunks_.back().capacity;
    const size_t capacity = std::max(std::min(previous * 2, kLargestChunkBytes), record.size());
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
  }
  Chunk& chunk = chunks_.back();
  std::memcpy(chunk.data.get() + chunk.used, record.data(), record.size());
  chunk.used += record.size();
  ++count_;
  bytes_ += record.size();
}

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
  OwnedRef threading = import_module(modules::threading);
  OwnedRef current_thread = get_attr(threading.get(), names::current_thread.get());
  OwnedRef thread = check_owned(PyObject_CallNoArgs(current_thread.get()));
  OwnedRef name = get_attr(thread.get(), names::name.get());
  // A name with lone surrogates (made from undecodable bytes) is written
  // with backslash escapes, as code names are.
  OwnedRef escaped;
  ThreadInfo info{std::string(utf8_escaped_view(name.get(), escaped)), std::nullopt};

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
    if (thread.native_id_after_fork && info.native_id) info.native_id = thread.native_id_after_fork;
    thread.thread_info = std::move(info);
  }
  return *thread.thread_info;
}

void push_frames(ProfilerState& state, std::optional<uint64_t> native_id, const EventRecords& records, size_t first,
                 size_t last) {
  if (first >= last) return;
  for (size_t i = first; i < last; ++i) state.buffered_bytes += records.record(i).size();
  const bool shared_buffer =
      !native_id || !state.threading || (state.main_thread_id && *state.main_thread_id == *native_id);
  if (shared_buffer) {
    std::lock_guard lock(state.main_buffer_mutex);
    for (size_t i = first; i < last; ++i) state.main_buffer.append(records.record(i));
  } else {
    std::lock_guard lock(state.thread_buffers_mutex);
    RecordList& list = state.thread_buffers[*native_id];
    for (size_t i = first; i < last; ++i) list.append(records.record(i));
  }
}

void write_frames(ProfilerState& state, Event event, EventRecords& records, ThreadValues& thread) {
  // A profiler stopped while the event ran (by Python code the event ran)
  // buffers nothing more.
  if (records.empty() || state.stopped) return;
  if (event == Event::kReturn) records.reverse();
  const std::optional<uint64_t> native_id = cached_thread_info(thread).native_id;
  size_t first = 0;
  if (state.one_trace_per_test) first = cut_at_test_boundaries(state, native_id, records);
  push_frames(state, native_id, records, first, records.size());
  save_part_if_due(state);
}


// ------------------------------------------------------------ test boundaries

static void start_new_trace(ProfilerState& state) {
  std::string trace_id = new_trace_id();
  std::lock_guard trace_id_lock(state.trace_id_mutex);
  std::lock_guard main_buffer_lock(state.main_buffer_mutex);
  std::lock_guard thread_buffers_lock(state.thread_buffers_mutex);
  state.trace_id = std::move(trace_id);
  state.main_buffer = RecordList();
  state.thread_buffers.clear();
  state.buffered_bytes = 0;
  state.next_part_at = state.part_size;
}

size_t cut_at_test_boundaries(ProfilerState& state, std::optional<uint64_t> native_id, const EventRecords& records) {
  size_t remaining = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view type = records.type(i);
    if (type == kEndTestType) {
      push_frames(state, native_id, records, remaining, i + 1);
      remaining = i + 1;
      save_trace(state, BuildCaller::kHook);
    } else if (type == kStartTestType) {
      // The records before the boundary are pushed and then emptied away
      // with the rest of the finished trace.
      push_frames(state, native_id, records, remaining, i);
      remaining = i;
      start_new_trace(state);
    }
  }
  return remaining;
}

}  // namespace velk
