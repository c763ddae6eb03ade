// The trace document and its saving: a MessagePack map of the run's
// metadata and every record buffered since the last build, handed to
// velk.db.save_trace_in_sqlite; a trace is saved in parts as its buffers
// fill, and a save that fails never loses the records it took. And the
// hand-off of an event's records to the buffers, where a test's end saves
// its trace and a test's start begins the next.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "profiler/records.hpp"
#include "utils/ref.hpp"

namespace velk {

struct ProfilerState;

// The records a build took out of the buffers.
struct DrainedRecords {
  RecordList main_buffer;
  ThreadRecords thread_buffers;

  uint64_t byte_size() const noexcept {
    uint64_t total = main_buffer.byte_size();
    for (const auto& [native_id, list] : thread_buffers) total += list.byte_size();
    return total;
  }
  uint64_t record_count() const noexcept {
    uint64_t total = main_buffer.count();
    for (const auto& [native_id, list] : thread_buffers) total += list.count();
    return total;
  }
};

struct TraceBuild {
  OwnedRef document;             // bytes
  size_t document_capacity = 0;  // the bytes its memory has room for
  std::string trace_id;
  std::string source;
  DrainedRecords drained;
};

// Who asked for a document: a Python caller, for whom a document that cannot
// be allocated is the internal error "Python API call failed", or the hook
// (saving a test or a part), which reports a MemoryError like any failure
// and never raises into the program.
enum class BuildCaller { kPython, kHook };

// What a document is for: a part of the trace, after which more of it comes
// (its memory is kept for the next document), or the whole rest of it.
enum class DocumentUse { kPart, kRest };

// The memory of the last parts' documents, kept for the next documents of the
// trace. A document of megabytes written into fresh pages costs a page fault
// every 4 KiB; once the save has let go of an earlier part's document (this
// holds the only reference), the next document is written into it. The
// writer gathers parts before it commits them, so a few are kept. Used with
// the interpreter lock held.
class DocumentMemory {
 public:
  // A bytes object of `size` bytes to write a document into, and the bytes
  // its memory has room for: a kept one that nothing else holds and that has
  // room, else a new one, with room to spare when `use` is a part. After the
  // rest of a trace nothing stays kept. Null with a Python error when it
  // cannot be allocated.
  OwnedRef take(size_t size, DocumentUse use, size_t& capacity);
  // Keeps a part's document made by take() for the next ones.
  void keep(const OwnedRef& document, size_t capacity);

 private:
  struct Kept {
    OwnedRef document;
    size_t capacity = 0;
  };
  static constexpr size_t kMaxKept = 4;
  std::vector<Kept> kept_;  // oldest first
};

// Builds the document and drains the buffers; the drained records are handed
// back so that a caller whose next step fails can restore them. On failure
// nothing is drained (a failure after draining restores the records). A
// `memory` gives the document's memory (a build for a save); without it
// the document is a bytes object of its own.
TraceBuild build_trace(ProfilerState& state, BuildCaller caller, DocumentMemory* memory = nullptr,
                       DocumentUse use = DocumentUse::kRest);

// Puts drained records back at the front of the buffers, ahead of anything
// recorded meanwhile.
void restore_records(RecordBuffers& buffers, DrainedRecords&& drained);

// build_trace() of VelkProfiler: the document as a new bytes object.
OwnedRef build_trace_document(ProfilerState& state);


// ------------------------------------------------------------ saving

// Builds the trace document and passes it to
// velk.db.save_trace_in_sqlite(db_path, trace_id, timeout=..., msgpack=...).
// Throws PythonError; when the save fails after the build, the drained
// records go back into the buffers. The memory of a part's document is kept
// for the next document of the trace (ProfilerState::document_memory).
void save_trace(ProfilerState& state, BuildCaller caller, DocumentUse use = DocumentUse::kRest);

// Inside the hook, after an event's records were buffered: when the buffers
// hold a part's worth of bytes, saves them as one part of the trace. A part
// that cannot be saved stays buffered (said in one line, once per trace)
// and is tried again once another part's worth has come in; past the
// memory ceiling the profiler stops recording, saying so once. Throws
// PythonError only for a KeyboardInterrupt, which must reach the program.
void save_part_if_due(ProfilerState& state);

// A return record that waited for its exception (raised_exceptions.hpp),
// now complete: appended to the buffer of `destination` unless `profiler`
// no longer records, then a part is saved if one is due (a part that cannot
// be saved stays buffered and is tried again with the next one). Leaves no
// error set.
void buffer_kept_record(PyObject* profiler, const RecordDestination& destination, std::string_view record);

// ------------------------------------------------------------ the hand-off

// Orders the event's records (reversed on "return"), cuts them at test
// boundaries when one trace per test is on, appends them to the buffer of
// the thread, and saves a part if one is due. Throws PythonError (reading
// the thread; a KeyboardInterrupt during a save).
void write_frames(ProfilerState& state, Event event, EventRecords& records, ThreadValues& thread);

// ------------------------------------------------------------ test boundaries

// Walks the event's records: at an "end_test" the records up to it are pushed
// and the trace is saved; at a "start_test" the records before it are pushed,
// a new trace id is made (with the source the record names, if any) and both
// buffers are emptied. Returns the index of the first record not yet handled,
// for the caller to push. A save that fails is said in one line and the
// records after its boundary are dropped; PythonError is thrown only for a
// KeyboardInterrupt, which must reach the program.
size_t cut_at_test_boundaries(ProfilerState& state, const RecordDestination& destination, const EventRecords& records);

}  // namespace velk
