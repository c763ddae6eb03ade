/*
 * Reads the calling thread's name and native id, and moves an event's finished records into the
 * profiler's buffers. write_frames orders the records and may cut them at test boundaries.
 * push_frames then counts their bytes and appends them to the shared list or to the thread's own
 * list, each under its own mutex, and a part may be saved afterwards. Thread info is read once per
 * thread through cached_thread_info.
 */
#include "profiler/buffers.hpp"

#include <mutex>

#include "profiler/persistence.hpp"
#include "profiler/test_boundaries.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {

ThreadInfo read_thread_info() {
  OwnedRef threading = import_module(modules::threading);
  OwnedRef current_thread = get_attr(threading.get(), names::current_thread.get());
  OwnedRef thread = check_owned(PyObject_CallNoArgs(current_thread.get()));
  OwnedRef name = get_attr(thread.get(), names::name.get());
  // A name with lone surrogates (made from undecodable bytes) is written
  // with backslash escapes, as code names are.
  OwnedRef escaped;
  ThreadInfo info{std::string(utf8_escaped_view(name.get(), escaped)), std::nullopt};

  // A thread object without native_id leaves the id unset, as does None; any error other than
  // AttributeError propagates.
  OwnedRef native_id = OwnedRef::steal(PyObject_GetAttr(thread.get(), names::native_id.get()));
  if (!native_id) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
  } else if (native_id.get() != Py_None) {
    info.native_id = to_u64(native_id.get());
  }
  return info;
}

// The fork override is applied before caching, so every later call returns the same values without
// calling threading again.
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
  // buffered_bytes grows by every pushed record, whichever buffer receives it.
  for (size_t i = first; i < last; ++i) state.buffered_bytes += records.record(i).size();
  // With threading on, a thread with a native id goes to its own list in frames unless it is the
  // main thread; while main_thread_id is unset, every thread with a native id gets its own list.
  const bool shared_buffer =
      !native_id || !state.threading || (state.main_thread_id && *state.main_thread_id == *native_id);
  if (shared_buffer) {
    std::lock_guard lock(state.frames_of_interest_mutex);
    for (size_t i = first; i < last; ++i) state.frames_of_interest.append(records.record(i));
  } else {
    std::lock_guard lock(state.frames_mutex);
    RecordList& list = state.frames[*native_id];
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
  // Only the records from the index returned by the cut onward are pushed here.
  if (state.one_trace_per_test) first = cut_at_test_boundaries(state, native_id, records);
  push_frames(state, native_id, records, first, records.size());
  save_part_if_due(state);
}

}  // namespace velk
