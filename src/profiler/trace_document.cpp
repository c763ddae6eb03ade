#include "profiler/trace_document.hpp"

#include <malloc.h>

#include <cstring>
#include <mutex>
#include <variant>
#include <vector>

#include "common/names.hpp"
#include "profiler/failure_report.hpp"
#include "profiler/profiler.hpp"
#include "profiler/raised_exceptions.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/msgpack_writer.hpp"

namespace velk {

// ------------------------------------------------------------ the document
namespace {

// What the document takes from Python, read before anything is drained.
struct DocumentMetadata {
  std::string version;
  std::optional<std::string> commit_sha;
  std::vector<std::string> argv;
};

DocumentMetadata read_metadata() {
  DocumentMetadata metadata;
  OwnedRef version_module = import_module(modules::velk_version);
  OwnedRef version = get_attr(version_module.get(), names::version.get());
  if (!PyUnicode_Check(version.get())) raise_conversion_refusal(version.get(), "str");
  metadata.version = utf8_text(version.get());

  OwnedRef git = import_module(modules::velk_git);
  OwnedRef commit = get_attr(git.get(), names::commit_sha.get());
  if (commit.get() != Py_None) {
    if (!PyUnicode_Check(commit.get())) raise_conversion_refusal(commit.get(), "str");
    metadata.commit_sha = utf8_text(commit.get());
  }

  OwnedRef sys = import_module(modules::sys);
  OwnedRef argv = get_attr(sys.get(), names::argv.get());
  metadata.argv = to_text_list(argv.get(), "Sequence");
  return metadata;
}

// The document as a list of pieces: bytes written here, and record lists
// copied as they are.
class DocumentPieces {
 public:
  std::string& text() {
    if (pieces_.empty() || !std::holds_alternative<std::string>(pieces_.back())) pieces_.emplace_back(std::string());
    return std::get<std::string>(pieces_.back());
  }
  void records(const RecordList& list) { pieces_.emplace_back(&list); }

  size_t size() const {
    size_t total = 0;
    for (const auto& piece : pieces_) {
      total += std::holds_alternative<std::string>(piece) ? std::get<std::string>(piece).size()
                                                          : std::get<const RecordList*>(piece)->byte_size();
    }
    return total;
  }

  void copy_to(char* out) const {
    for (const auto& piece : pieces_) {
      if (const auto* text = std::get_if<std::string>(&piece)) {
        std::memcpy(out, text->data(), text->size());
        out += text->size();
      } else {
        const RecordList* list = std::get<const RecordList*>(piece);
        list->copy_to(out);
        out += list->byte_size();
      }
    }
  }

 private:
  std::vector<std::variant<std::string, const RecordList*>> pieces_;
};

void describe_document(DocumentPieces& pieces, const ProfilerState& state, const DocumentMetadata& metadata,
                       const DrainedRecords& drained, const std::string& trace_id, const std::string& source) {
  msgpack::Writer head(pieces.text());
  head.map_header(8);
  head.str("command_line_args");
  head.array_header(metadata.argv.size());
  for (const std::string& arg : metadata.argv) head.str(arg);
  head.str("current_commit_sha");
  if (metadata.commit_sha) head.str(*metadata.commit_sha);
  else head.nil();
  head.str("frames");
  head.map_header(drained.thread_buffers.size());
  for (const auto& [native_id, list] : drained.thread_buffers) {
    msgpack::Writer thread(pieces.text());
    thread.uint(native_id);
    thread.array_header(list.count());
    pieces.records(list);
  }
  msgpack::Writer middle(pieces.text());
  middle.str("frames_of_interest");
  middle.array_header(drained.main_buffer.count());
  pieces.records(drained.main_buffer);

  msgpack::Writer tail(pieces.text());
  tail.str("main_thread_id");
  if (state.options.main_thread_id) tail.uint(*state.options.main_thread_id);
  else tail.nil();
  tail.str("meta");
  tail.map_header(3);
  tail.str("version");
  tail.str(metadata.version);
  tail.str("source");
  tail.str(source);
  tail.str("use_frame_boundaries");
  tail.boolean(true);
  tail.str("timestamp");
  tail.float64(state.options.timestamp);
  tail.str("trace_id");
  tail.str(trace_id);
}

}  // namespace

void restore_records(RecordBuffers& buffers, DrainedRecords&& drained) {
  buffers.buffered_bytes += drained.main_buffer.byte_size();
  for (const auto& [native_id, earlier] : drained.thread_buffers) buffers.buffered_bytes += earlier.byte_size();
  {
    std::lock_guard lock(buffers.main_buffer_mutex);
    drained.main_buffer.append_list(std::move(buffers.main_buffer));
    buffers.main_buffer = std::move(drained.main_buffer);
  }
  std::lock_guard lock(buffers.thread_buffers_mutex);
  for (auto& [native_id, earlier] : drained.thread_buffers) {
    RecordList& current = buffers.thread_buffers[native_id];
    earlier.append_list(std::move(current));
    current = std::move(earlier);
  }
}

OwnedRef DocumentMemory::take(size_t size, DocumentUse use, size_t& capacity) {
  OwnedRef document;
  for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
    if (Py_REFCNT(kept->document.get()) == 1 && kept->capacity >= size) {
      document = std::move(kept->document);
      capacity = kept->capacity;
      kept_.erase(kept);
      compat::set_bytes_size(document.get(), static_cast<Py_ssize_t>(size));
      break;
    }
  }
  // The rest of the trace keeps nothing: the documents the save still holds
  // are freed when it is done with them.
  if (use == DocumentUse::kRest) kept_.clear();
  if (document) return document;
  // A part's document is about as large as the part before: an eighth more
  // room lets the next one fit.
  capacity = use == DocumentUse::kPart ? size + size / 8 : size;
  document = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
  if (document && capacity != size) compat::set_bytes_size(document.get(), static_cast<Py_ssize_t>(size));
  return document;
}

void DocumentMemory::keep(const OwnedRef& document, size_t capacity) {
  if (kept_.size() == kMaxKept) kept_.erase(kept_.begin());
  kept_.push_back(Kept{OwnedRef::new_reference(document.get()), capacity});
}

TraceBuild build_trace(ProfilerState& state, BuildCaller caller, DocumentMemory* memory, DocumentUse use) {
  const DocumentMetadata metadata = read_metadata();
  state.threads.release_ended_threads();
  RecordBuffers& buffers = state.buffers;
  write_cut_record_if_due(buffers);

  TraceBuild build;
  bool allocation_failed = false;
  {
    std::lock_guard main_buffer_lock(buffers.main_buffer_mutex);
    std::lock_guard thread_buffers_lock(buffers.thread_buffers_mutex);
    build.drained.main_buffer = std::move(buffers.main_buffer);
    buffers.main_buffer = RecordList();
    build.drained.thread_buffers = std::move(buffers.thread_buffers);
    buffers.thread_buffers = ThreadRecords();
    const uint64_t drained_bytes = std::exchange(buffers.buffered_bytes, 0);
    {
      std::lock_guard trace_id_lock(buffers.trace_id_mutex);
      build.trace_id = buffers.trace_id;
      build.source = buffers.source;
    }
    // Nothing is lost when the document cannot be made: while the locks
    // are held nothing newer exists, so the records simply go back.
    auto put_back = [&] {
      buffers.main_buffer = std::move(build.drained.main_buffer);
      buffers.thread_buffers = std::move(build.drained.thread_buffers);
      buffers.buffered_bytes = drained_bytes;
    };
    undo_on_failure(
        [&] {
          DocumentPieces pieces;
          describe_document(pieces, state, metadata, build.drained, build.trace_id, build.source);
          const size_t size = pieces.size();
          OwnedRef document;
          if (memory != nullptr) {
            document = memory->take(size, use, build.document_capacity);
          } else {
            document = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
            build.document_capacity = size;
          }
          if (!document) {
            allocation_failed = true;
            put_back();
          } else {
            pieces.copy_to(PyBytes_AS_STRING(document.get()));
            build.document = std::move(document);
            // The next records start a run of their own.
            ++buffers.document_generation;
          }
        },
        put_back);
  }
  // Printing the error runs Python code, which must not happen while the
  // buffer locks are held.
  if (allocation_failed) {
    if (caller == BuildCaller::kHook) throw PythonError{};
    raise_api_call_failed();
  }
  return build;
}

namespace {

void return_freed_memory(uint64_t drained_bytes) {
#ifdef __GLIBC__
  // The records of threads were allocated in their threads' malloc arenas,
  // which keep what is freed in them: after a large build (a trace of many
  // short threads, say) that memory goes back to the system.
  constexpr uint64_t kWorthTrimming = 16ULL << 20;
  if (drained_bytes >= kWorthTrimming) malloc_trim(0);
#else
  (void)drained_bytes;
#endif
}

}  // namespace

OwnedRef build_trace_document(ProfilerState& state) {
  OwnedRef document;
  uint64_t drained = 0;
  {
    TraceBuild build = build_trace(state, BuildCaller::kPython);
    drained = build.drained.byte_size();
    document = std::move(build.document);
  }
  return_freed_memory(drained);
  return document;
}


// ------------------------------------------------------------ saving
namespace {

// What the stored summary of the trace takes from the document, known
// here without reading it: (source, number of records, the records it reads
// in the order of the document), for the writer to skip the document's walk.
OwnedRef summary_of_build(const TraceBuild& build) {
  const DrainedRecords& drained = build.drained;
  OwnedRef records = OwnedRef::steal(PyList_New(0));
  if (!records) raise_api_call_failed();
  const auto add = [&](std::string_view record) {
    OwnedRef bytes = OwnedRef::steal(PyBytes_FromStringAndSize(record.data(), static_cast<Py_ssize_t>(record.size())));
    if (!bytes || PyList_Append(records.get(), bytes.get()) < 0) raise_api_call_failed();
  };
  // The document's order: the threads' lists, then the shared one.
  for (const auto& [native_id, list] : drained.thread_buffers) list.for_each_summarized(add);
  drained.main_buffer.for_each_summarized(add);
  OwnedRef source = OwnedRef::steal(
      PyUnicode_DecodeUTF8(build.source.data(), static_cast<Py_ssize_t>(build.source.size()), "replace"));
  OwnedRef count = OwnedRef::steal(PyLong_FromUnsignedLongLong(drained.record_count()));
  if (!source || !count) raise_api_call_failed();
  OwnedRef summary = OwnedRef::steal(PyTuple_Pack(3, source.get(), count.get(), records.get()));
  if (!summary) raise_api_call_failed();
  return summary;
}

void call_save_function(const ProfilerState& state, const TraceBuild& build, PyObject* kwargs) {
  if (PyDict_SetItem(kwargs, names::msgpack.get(), build.document.get()) < 0) {
    raise_internal_from_pending("the keyword arguments of the save take the document");
  }
  if (PyDict_SetItem(kwargs, names::summary.get(), summary_of_build(build).get()) < 0) {
    raise_internal_from_pending("the keyword arguments of the save take the summary");
  }
  OwnedRef db = import_module(modules::velk_db);
  OwnedRef save = get_attr(db.get(), names::save_trace_in_sqlite.get());
  OwnedRef trace_id = OwnedRef::steal(
      PyUnicode_FromStringAndSize(build.trace_id.data(), static_cast<Py_ssize_t>(build.trace_id.size())));
  if (!trace_id) raise_api_call_failed();
  OwnedRef args = OwnedRef::steal(PyTuple_Pack(2, state.options.db_path.get(), trace_id.get()));
  if (!args) raise_api_call_failed();
  check_owned(PyObject_Call(save.get(), args.get(), kwargs));
}

// A size for a message: bytes, KiB or MiB.
std::string byte_size_text(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  if (bytes < (1ULL << 20)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes >> 20) + " MiB";
}

// The buffers reached the memory ceiling with parts that could not be
// saved: recording stops (every thread gives its hook back at its next
// event) and what is buffered stays for the final save.
void stop_at_memory_ceiling(ProfilerState& state) {
  state.stopped = true;
  RecordBuffers& buffers = state.buffers;
  const std::string trace_id = buffers.current_trace_id();
  warn_on_velk_logger("velk: stopped recording the trace " + trace_id + ": " + byte_size_text(buffers.buffered_bytes) +
                      " of records could not be saved and reached the memory ceiling of " +
                      byte_size_text(buffers.memory_ceiling) +
                      "; the parts saved so far stay valid, the rest is saved when the trace ends");
}

}  // namespace

void save_trace(ProfilerState& state, BuildCaller caller, DocumentUse use) {
  OwnedRef kwargs = OwnedRef::steal(PyDict_New());
  OwnedRef timeout = OwnedRef::steal(PyLong_FromUnsignedLongLong(state.options.sqlite_busy_timeout));
  if (!kwargs || !timeout) raise_api_call_failed();
  if (PyDict_SetItem(kwargs.get(), names::timeout.get(), timeout.get()) < 0) {
    raise_internal_from_pending("the keyword arguments of the save take the timeout");
  }

  uint64_t drained = 0;
  {
    TraceBuild build = build_trace(state, caller, &state.document_memory, use);
    drained = build.drained.byte_size();
    // A failed save never loses the records: they go back to the front.
    undo_on_failure([&] { call_save_function(state, build, kwargs.get()); },
                    [&] { restore_records(state.buffers, std::move(build.drained)); });
    if (use == DocumentUse::kPart) state.document_memory.keep(build.document, build.document_capacity);
  }
  return_freed_memory(drained);
}

void save_part_if_due(ProfilerState& state) {
  RecordBuffers& buffers = state.buffers;
  if (buffers.part_size == 0 || buffers.buffered_bytes < buffers.next_part_at || buffers.saving_part) return;
  // The save runs Python code, during which other threads go on recording:
  // one part is saved at a time.
  buffers.saving_part = true;
  const auto part_saved = [&] {
    buffers.saving_part = false;
    buffers.next_part_at = buffers.part_size;
  };
  const auto part_kept = [&] {
    buffers.saving_part = false;
    buffers.next_part_at = buffers.buffered_bytes + buffers.part_size;
    if (buffers.memory_ceiling != 0 && buffers.buffered_bytes >= buffers.memory_ceiling) stop_at_memory_ceiling(state);
  };
  try {
    save_trace(state, BuildCaller::kHook, DocumentUse::kPart);
  } catch (const PythonError&) {
    part_kept();
    const std::string trace_id = buffers.current_trace_id();
    const ReportOutcome outcome =
        report_save_failure(state.failures, "a part of trace " + trace_id,
                            "its records stay in memory and are saved with the next part or the trace's end");
    if (outcome == ReportOutcome::kInterrupted) throw;
    return;
  } catch (...) {
    part_kept();
    throw;
  }
  part_saved();
}

void buffer_kept_record(PyObject* profiler, const RecordDestination& destination, std::string_view record) {
  ProfilerState* state = profiler_state_of(profiler, existing_velk_profiler_type());
  if (state == nullptr || state->stopped) return;
  push_record(state->record_sink(), destination, record);
  try {
    save_part_if_due(*state);
  } catch (const PythonError&) {
    // The part stays buffered and is tried again with the next one.
    PyErr_Clear();
  }
}


// ------------------------------------------------------------ the hand-off

void write_frames(ProfilerState& state, Event event, EventRecords& records, ThreadValues& thread) {
  // A profiler stopped while the event ran (by Python code the event ran)
  // buffers nothing more.
  if (records.empty()) return;
  if (state.stopped) {
    thread.shared_values.clear();
    return;
  }
  // A return record of this thread still waiting for its exception goes first.
  write_kept_record();
  if (event == Event::kReturn) records.reverse();
  size_t first = 0;
  if (state.options.one_trace_per_test) {
    // A thread that starts tests runs them: it is never a leaked one.
    for (size_t i = 0; i < records.size(); ++i) {
      if (records.type(i) == kStartTestType) thread.born_in_test = 0;
    }
    first = cut_at_test_boundaries(state, destination_of(state.options, state.tests, thread), records);
  }
  const RecordDestination destination = destination_of(state.options, state.tests, thread);
  // Records that went nowhere may hold values that later ones refer to.
  if (!push_frames(state.record_sink(), destination, records, first, records.size())) thread.shared_values.clear();
  save_part_if_due(state);
}


// ------------------------------------------------------------ test boundaries

namespace {

void start_new_trace(ProfilerState& state, const std::optional<std::string>& source) {
  std::string trace_id = new_trace_id();
  RecordBuffers& buffers = state.buffers;
  TestBoundaries& tests = state.tests;
  std::lock_guard trace_id_lock(buffers.trace_id_mutex);
  std::lock_guard main_buffer_lock(buffers.main_buffer_mutex);
  std::lock_guard thread_buffers_lock(buffers.thread_buffers_mutex);
  buffers.trace_id = std::move(trace_id);
  buffers.source = source ? *source : state.options.configured_source;
  ++tests.test_serial;
  tests.inside_test = true;
  tests.test_thread = PyThread_get_thread_ident();
  buffers.main_buffer = RecordList();
  buffers.thread_buffers.clear();
  buffers.buffered_bytes = 0;
  buffers.next_part_at = buffers.part_size;
  buffers.budget.start_trace();
  ++buffers.document_generation;
}

}  // namespace

size_t cut_at_test_boundaries(ProfilerState& state, const RecordDestination& destination, const EventRecords& records) {
  const RecordSink sink = state.record_sink();
  size_t remaining = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view type = records.type(i);
    if (type == kEndTestType) {
      // The test's end record comes last: after what the budget left out.
      push_frames(sink, destination, records, remaining, i);
      write_cut_record_if_due(state.buffers);
      push_frames(sink, destination, records, i, i + 1);
      remaining = i + 1;
      state.tests.inside_test = false;
      try {
        save_trace(state, BuildCaller::kHook);
      } catch (const PythonError&) {
        const std::string trace_id = state.buffers.current_trace_id();
        // The records after the boundary are dropped with the event.
        if (report_save_failure(state.failures, "trace " + trace_id,
                                "its records stay in memory until the next test starts") ==
            ReportOutcome::kInterrupted) {
          throw;
        }
        return records.size();
      }
    } else if (type == kStartTestType) {
      // The records before the boundary are pushed and then emptied away
      // with the rest of the finished trace.
      push_frames(sink, destination, records, remaining, i);
      remaining = i;
      start_new_trace(state, records.trace_source(i));
    }
  }
  return remaining;
}

}  // namespace velk
