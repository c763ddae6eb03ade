#include "profiler/pipeline.hpp"

#include <memory>
#include <span>
#include <vector>

#include "capture/filters.hpp"
#include "capture/naming.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "encoder/serializer.hpp"
#include "profiler/contexts.hpp"
#include "profiler/failure_report.hpp"
#include "profiler/plugins.hpp"
#include "profiler/profiler.hpp"
#include "profiler/raised_exceptions.hpp"
#include "profiler/trace_document.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/frames.hpp"
#include "utils/identifiers.hpp"
#include "utils/interned.hpp"
#include "utils/msgpack_writer.hpp"

namespace velk {

// ------------------------------------------------------------ the hook

int profile_hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
  // C-function events (PyTrace_C_CALL, PyTrace_C_RETURN, PyTrace_C_EXCEPTION)
  // and the rest leave after this one test of a bit mask.
  constexpr unsigned kRecordedEvents = (1u << PyTrace_CALL) | (1u << PyTrace_RETURN);
  if (((1u << (static_cast<unsigned>(what) & 31u)) & kRecordedEvents) == 0) return 0;
  // The interpreter calls the hook on the event's thread with the interpreter
  // lock held, so the thread already holds the interpreter state.
  if (obj == nullptr || frame == nullptr) [[unlikely]] {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoErrorSet);
    return -1;
  }
  const bool call = what == PyTrace_CALL;
  // No object for a return means a return by exception (up to 3.11, and
  // from 3.13 on).
  const bool raised = !call && arg == nullptr;
  return process_event(obj, FrameEvent{.frame = frame,
                                       .event = call ? Event::kCall : Event::kReturn,
                                       .arg = arg != nullptr ? arg : Py_None,
                                       .raised = raised,
                                       .exception = nullptr,
                                       .resumed = std::nullopt});
}

int noop_profile_hook(PyObject*, PyFrameObject*, int, PyObject*) noexcept { return 0; }

bool drops_every_event_of(PyThreadState* thread, PyObject* code) noexcept {
  if (thread->c_profilefunc != profile_hook) return false;
  PyObject* const hooked = thread->c_profileobj;
  const ProfilerState* state = profiler_state_of(hooked, existing_velk_profiler_type());
  // A stopped profiler gives the thread back at its next event, and a
  // forked child's first event starts its own trace: both see the event.
  if (state == nullptr || state->stopped || state->fork_generation != current_fork_generation()) return false;
  if (!context_bindings_at_most(hooked)) return false;
  const CodeFacts* facts = state->code_cache.find(code);
  return facts != nullptr && facts->ignored;
}


// ------------------------------------------------------------ the frame record

namespace {

// What a frame record holds, gathered before it is written.
struct FrameRecordFields {
  std::string_view path;
  std::string_view co_name;
  const std::string* qualname;  // null when there is none
  Event event;
  const FrameId* frame_id;  // null when the event has none
  PyObject* arg;
  PyObject* locals;  // null: the frame's `variables` instead
  std::span<const Variable> variables;
  const ThreadInfo& thread_info;
  const std::string* task;  // a call's asyncio task, outside the trace's own context; else null
  std::optional<CallSite> call_site;
  double timestamp;  // seconds since the Unix epoch, read for this event
  bool resumed;      // a "call" that resumes a generator or coroutine
  // A return by exception: its details, known now or written later.
  enum class Raise { kNo, kKnown, kUnknown, kLater } raise;
  const ExceptionDetails* exception;  // for kKnown
};

// The keys of the frame record, encoded at compile time.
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
constexpr FixstrKey kResumed("resumed");
constexpr FixstrKey kTask("task");

// The parts of the record around its two values are written into room
// reserved for them at once (a bound on their size), without a check of
// the buffer's room at every write.
using BoundedWriter = msgpack::BasicWriter<msgpack::PointerSink>;

template <typename Part>
void write_bounded(msgpack::BufferWriter& writer, size_t bound, Part&& part) {
  msgpack::ByteBuffer& buffer = writer.sink().buffer();
  char* const begin = buffer.room(bound);
  BoundedWriter bounded{msgpack::PointerSink(begin)};
  part(bounded);
  buffer.advance(static_cast<size_t>(bounded.sink().cursor() - begin));
}

// The most bytes a str of `length` bytes and its key take.
template <size_t N>
constexpr size_t entry_bound(const FixstrKey<N>&, size_t length) {
  return N + msgpack::max_str_size(length);
}

// Appends the record (a map of twelve entries, "task" on a call in an
// asyncio task of its own, and "resumed" on a call that resumes,
// "exception" on a return by exception) to `writer`, its argument
// and locals written by `serializer`. With Raise::kLater the map counts an
// "exception" entry that is appended later. Throws PythonError when the
// serializer fails (what was appended stays: the caller drops it).
[[gnu::noinline]] void encode_frame_record(const FrameRecordFields& fields, const ValueSerializer& serializer,
                                           const SharedValues* shared, msgpack::BufferWriter& writer) {
  using Raise = FrameRecordFields::Raise;
  const bool extra_entry = fields.resumed || fields.raise != Raise::kNo;
  const std::string_view qualname = fields.qualname != nullptr ? std::string_view(*fields.qualname) : "";
  const size_t head_bound = msgpack::kMaxHeaderSize + entry_bound(kPath, fields.path.size()) +
                            entry_bound(kCoName, fields.co_name.size()) + entry_bound(kQualname, qualname.size()) +
                            entry_bound(kEvent, event_name(fields.event).size()) +
                            entry_bound(kFrameId, FrameId::kLength) + kArg.view().size();
  write_bounded(writer, head_bound, [&](BoundedWriter& head) {
    head.map_header(12 + (extra_entry ? 1 : 0) + (fields.task != nullptr ? 1 : 0));
    head.key(kPath);
    head.str(fields.path);
    head.key(kCoName);
    head.str(fields.co_name);
    head.key(kQualname);
    if (fields.qualname != nullptr) head.str(qualname);
    else head.nil();
    head.key(kEvent);
    head.str(event_name(fields.event));
    head.key(kFrameId);
    if (fields.frame_id != nullptr) head.str(fields.frame_id->view());
    else head.nil();
    head.key(kArg);
  });
  serializer.write(fields.arg, writer, shared);
  writer.key(kLocals);
  if (fields.locals != nullptr) serializer.write(fields.locals, writer, shared);
  else serializer.write_variables(fields.variables, writer, shared);
  const size_t task_bound = fields.task != nullptr ? entry_bound(kTask, fields.task->size()) : 0;
  const size_t tail_bound = entry_bound(kThread, fields.thread_info.name.size()) + kThreadNativeId.view().size() +
                            msgpack::kMaxUintSize + kTimestamp.view().size() + msgpack::kMaxUintSize +
                            entry_bound(kType, kFrameRecordType.size()) + kUserCodeCallSite.view().size() +
                            msgpack::kMaxHeaderSize + entry_bound(kCallFrameId, FrameId::kLength) +
                            kLineNumber.view().size() + msgpack::kMaxUintSize + task_bound + kResumed.view().size() + 1;
  write_bounded(writer, tail_bound, [&](BoundedWriter& tail) {
    tail.key(kThread);
    tail.str(fields.thread_info.name);
    tail.key(kThreadNativeId);
    if (fields.thread_info.native_id) tail.uint(*fields.thread_info.native_id);
    else tail.nil();
    tail.key(kTimestamp);
    tail.float64(fields.timestamp);
    tail.key(kType);
    tail.str(kFrameRecordType);
    tail.key(kUserCodeCallSite);
    if (fields.call_site) {
      tail.map_header(2);
      tail.key(kCallFrameId);
      tail.str(fields.call_site->call_frame_id.view());
      tail.key(kLineNumber);
      tail.integer(fields.call_site->line_number);
    } else {
      tail.nil();
    }
    if (fields.task != nullptr) {
      tail.key(kTask);
      tail.str(*fields.task);
    }
    if (fields.resumed) {
      tail.key(kResumed);
      tail.boolean(true);
    }
  });
  if (fields.resumed) return;
  if (fields.raise == Raise::kKnown) {
    write_exception_entry(writer, *fields.exception);
  } else if (fields.raise == Raise::kUnknown) {
    write_exception_entry(writer, ExceptionDetails{});
  }
}

}  // namespace

// ------------------------------------------------------------ the event
namespace {

// A code name as UTF-8. Names holding lone surrogates are encoded with
// backslash escapes instead of failing the event.
std::string_view name_text(PyObject* name, OwnedRef& escaped, const char* not_a_string) {
  if (name == nullptr || !PyUnicode_Check(name)) raise_internal(not_a_string);
  try {
    return utf8_escaped_view(name, escaped);
  } catch (const PythonError&) {
    raise_internal_from_pending(not_a_string);
  }
}

// Works out what the filters and the plugins make of a code object.
CodeFacts code_facts(ProfilerState& state, PyObject* code) {
  PyObject* co_filename = compat::code_filename(code);
  PyObject* co_name = compat::code_name(code);
  if (co_filename == nullptr) raise_internal(messages::kCodeHasFilename);
  if (co_name == nullptr) raise_internal(messages::kCodeHasName);
  CodeFacts facts;
  facts.co_filename = name_text(co_filename, facts.escaped_filename, messages::kFilenameIsString);
  facts.co_name = name_text(co_name, facts.escaped_name, messages::kNameIsString);
  facts.decision = decide_by_name(facts.co_filename, state.options.include_frames, state.options.ignore_frames);
  facts.plugins = plugins_for(state.plugins, facts.co_name);
  if (compat::code_is_suspendable(code)) facts.first_entry_lasti = compat::first_entry_lasti(code);
  facts.starts_thread = state.tests.thread_start_code && code == state.tests.thread_start_code.get();
  facts.bootstraps_thread = state.thread_bootstrap_code && code == state.thread_bootstrap_code.get();
  facts.ignored = facts.decision == NameDecision::kDrop && facts.plugins == nullptr && !facts.starts_thread &&
                  !facts.bootstraps_thread;
  return facts;
}

// A pending exception when the hook is entered is put back when it leaves.
class PendingExceptionGuard {
 public:
  PendingExceptionGuard() noexcept = default;
  ~PendingExceptionGuard() {
    // An error of the hook's own takes precedence.
    if (pending_ && !PyErr_Occurred() && compat::may_release_references()) pending_.restore();
  }
  PendingExceptionGuard(const PendingExceptionGuard&) = delete;
  PendingExceptionGuard& operator=(const PendingExceptionGuard&) = delete;

 private:
  SavedError pending_;
};

// The frame's locals without "__builtins__": a function frame's variables
// read directly where the interpreter allows it (frames.hpp: into
// `variables`, and null is returned); otherwise f_locals, the frame's own
// dict when it has no such key, else (and for any other mapping) a copy.
OwnedRef record_locals(PyFrameObject* frame, std::vector<Variable>& variables) {
  if (frames::read_variables(frame, variables)) return OwnedRef();
  OwnedRef locals = check_owned(compat::frame_locals(frame));
  if (PyDict_Check(locals.get())) {
    PyObject* builtins = PyDict_GetItemWithError(locals.get(), names::builtins_key.get());
    if (builtins == nullptr) {
      if (PyErr_Occurred()) raise_internal_from_pending(messages::kBuiltinsLookup);
      return locals;
    }
    OwnedRef copy = check_owned(PyDict_Copy(locals.get()));
    check_status(PyDict_DelItem(copy.get(), names::builtins_key.get()));
    return copy;
  }
  OwnedRef copy = check_owned(PyDict_New());
  check_status(PyDict_Merge(copy.get(), locals.get(), 1));
  if (PyDict_DelItem(copy.get(), names::builtins_key.get()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError{};
    PyErr_Clear();
  }
  return copy;
}

// Where the returning frame's own pair lies on the stack, newest first.
std::optional<size_t> own_pair_index(const std::vector<CallFrame>& call_frames, PyFrameObject* frame) {
  for (size_t i = call_frames.size(); i-- > 0;) {
    if (call_frames[i].frame.get() == reinterpret_cast<PyObject*>(frame)) return i;
  }
  return std::nullopt;
}

// A "return" ends its frame's pair and every pair above it (calls whose
// returns were lost), so that no finished frame poses as a caller. A frame
// whose pair goes that way keeps its identifier in thread_frame_ids, for
// its return if it ever comes.
void pop_returning_frame(ThreadValues& thread, std::optional<size_t> own_pair) {
  if (!own_pair) return;
  std::vector<CallFrame>& call_frames = thread.call_frames;
  if (!thread.thread_frame_ids.empty()) {
    thread.thread_frame_ids.erase(reinterpret_cast<uintptr_t>(call_frames[*own_pair].frame.get()));
  }
  while (call_frames.size() > *own_pair) {
    // Each frame is released after it has left the stack, so the stack is
    // consistent whenever a finalizer runs.
    CallFrame finished = std::move(call_frames.back());
    call_frames.pop_back();
    if (call_frames.size() > *own_pair) {
      thread.thread_frame_ids.insert_or_assign(reinterpret_cast<uintptr_t>(finished.frame.get()), finished.frame_id);
    }
  }
}

// Buffers an event reuses on its thread.
struct EventScratch {
  EventRecords records;
  // The frame record is a return by exception whose exception is found when
  // its frame's evaluation ends.
  bool waits_for_exception = false;
  std::string path;
  std::string qualname;
  PathScratch path_scratch;
  // The frame's variables, read directly.
  std::vector<Variable> variables;
};

struct EventContext {
  PyObject* profiler;
  ProfilerState& state;
  PyFrameObject* frame;
  PyObject* code;  // the frame's
  PyObject* arg;
  Event event;
  std::string_view co_filename;
  std::string_view co_name;
  bool resumed;
  bool raised;
  PyObject* exception;  // null when not given
};

// The asyncio task a call runs in, when it runs in another context than
// the one that started the trace; null otherwise.
const std::string* task_of_call(const ProfilerState& state, ThreadValues& thread) {
  PyObject* context = PyThreadState_Get()->context;
  if (context == nullptr || context == state.context.starting_context.get()) return nullptr;
  if (thread.task_context.get() != context) {
    thread.task_name = running_task_name();
    thread.task_context = OwnedRef::new_reference(context);
  }
  return thread.task_name ? &*thread.task_name : nullptr;
}

// What a frame the filters keep records: names, identifier, call site,
// serialised values, the call stack and the frame record.
void record_frame(const EventContext& e, ThreadValues& thread, EventScratch& scratch) {
  EventRecords& records = scratch.records;
  const ThreadInfo& thread_info = cached_thread_info(thread);
  std::string& path = scratch.path;
  path.clear();
  frame_path(e.frame, e.code, path, scratch.path_scratch);
  std::string& qualname = scratch.qualname;
  qualname.clear();
  const bool has_qualname = frame_qualname(e.frame, e.code, qualname);
  std::vector<Variable>& variables = scratch.variables;
  // The values are let go of when the event ends, however it ends.
  struct Release {
    std::vector<Variable>& held;
    ~Release() { frames::release_variables(held); }
  } const release{variables};
  const OwnedRef locals = record_locals(e.frame, variables);

  // The frame identifier: a new one for a "call"; for a "return", the one
  // its call gave, kept with the frame's pair on the call stack, or in
  // thread_frame_ids when the pair left the stack without it. That map is
  // keyed by the frame's address without keeping the frame alive: an entry
  // goes once it is used, and a call at the address drops what a frame that
  // lived there before left (a new frame is often made where one was freed).
  const WallTime now = wall_time_now();
  const auto address = reinterpret_cast<uintptr_t>(e.frame);
  std::optional<FrameId> frame_id;
  std::optional<size_t> own_pair;
  if (e.event == Event::kCall) {
    frame_id = FrameId::make(now);
    if (!thread.thread_frame_ids.empty()) thread.thread_frame_ids.erase(address);
  } else {
    own_pair = own_pair_index(thread.call_frames, e.frame);
    if (own_pair) {
      frame_id = thread.call_frames[*own_pair].frame_id;
    } else if (auto found = thread.thread_frame_ids.find(address); found != thread.thread_frame_ids.end()) {
      frame_id = found->second;
      thread.thread_frame_ids.erase(found);
    }
  }

  std::optional<CallSite> call_site;
  if (own_pair) {
    if (*own_pair > 0) call_site = call_site_of(thread.call_frames[*own_pair - 1]);
  } else {
    call_site = find_call_site(thread.call_frames, frame_id ? &*frame_id : nullptr);
  }

  // One look-up of the serializer serves both values of the record. The
  // record is written in place before the call stack changes: an event
  // that fails here leaves the stack as it was.
  const ValueSerializer serializer(e.state.options.lightweight_repr, e.state.options.encoder_options);
  // The exception of a return by exception: given with the event, or, when
  // the record is the event's only one and the interpreter's frame
  // evaluation lets velk see it, found as the frame's evaluation ends.
  using Raise = FrameRecordFields::Raise;
  Raise raise = Raise::kNo;
  ExceptionDetails exception;
  if (e.raised) {
    if (e.exception != nullptr) {
      raise = Raise::kKnown;
      exception = describe_exception(e.exception, e.state.options.encoder_options);
    } else if (records.empty() && can_wait_for_exception()) {
      raise = Raise::kLater;
    } else {
      raise = Raise::kUnknown;
    }
  }
  scratch.waits_for_exception = raise == Raise::kLater;
  const FrameRecordFields fields{
      .path = path,
      .co_name = e.co_name,
      .qualname = has_qualname ? &qualname : nullptr,
      .event = e.event,
      .frame_id = frame_id ? &*frame_id : nullptr,
      // What an asynchronous generator yielded, not the interpreter's
      // wrapper around it.
      .arg = e.event == Event::kReturn ? compat::async_generator_yielded(e.arg) : e.arg,
      .locals = locals.get(),
      .variables = variables,
      .thread_info = thread_info,
      .task = e.event == Event::kCall ? task_of_call(e.state, thread) : nullptr,
      .call_site = call_site,
      .timestamp = now.as_seconds(),
      .resumed = e.event == Event::kCall && e.resumed,
      .raise = raise,
      .exception = &exception,
  };
  // Large values met before in this run of records are referred to (not
  // in a ring, whose oldest records, definitions among them, go).
  ValueTable& table = thread.shared_values;
  if (table.generation != e.state.buffers.document_generation) {
    table.clear();
    table.generation = e.state.buffers.document_generation;
  }
  const SharedValues shared{table, e.state.buffers.next_value_id};
  const bool share = e.state.buffers.share_values && !e.state.buffers.budget.keep_last;
  const size_t start = records.mark();
  msgpack::BufferWriter writer{msgpack::BufferSink(records.buffer())};
  undo_on_failure([&] { encode_frame_record(fields, serializer, share ? &shared : nullptr, writer); },
                  [&] {
                    records.abandon(start);
                    // What the dropped record defined cannot be referred to.
                    table.clear();
                    // A call that failed here still owns its identifier.
                    if (e.event == Event::kCall) thread.thread_frame_ids.insert_or_assign(address, *frame_id);
                  });

  if (e.event == Event::kCall) {
    thread.call_frames.push_back(CallFrame{OwnedRef::new_reference(reinterpret_cast<PyObject*>(e.frame)), *frame_id});
  } else {
    pop_returning_frame(thread, own_pair);
  }
  records.commit(start, kFrameRecordType, std::nullopt, e.event == Event::kCall);
}

// What a failed "return" still owes the call stack: its own pair goes.
void forget_returning_frame(const EventContext& e, ThreadValues& thread) {
  if (e.event != Event::kReturn) return;
  pop_returning_frame(thread, own_pair_index(thread.call_frames, e.frame));
}

// Whether the frame record of a kept frame is made: not outside tests when
// only tests are traced (counted), not once the trace's budget is spent
// (counted as left out; a ring keeps recording and drops its oldest).
bool may_record_frame(ProfilerState& state, Event event) {
  if (state.options.one_trace_per_test && !state.tests.inside_test && !state.options.keep_outside_tests) {
    ++state.tests.records_outside_tests;
    return false;
  }
  TraceBudget& budget = state.buffers.budget;
  if (!budget.keep_last && budget.exhausted()) [[unlikely]] {
    ++budget.records_left_out;
    if (event == Event::kCall) ++budget.calls_left_out;
    return false;
  }
  return true;
}

// A frame that returns without a record pops its pair when it is the newest
// one (frames called after recording stopped have none, and are not looked
// for further down).
void forget_frame_on_top(ThreadValues& thread, PyFrameObject* frame) {
  std::vector<CallFrame>& call_frames = thread.call_frames;
  if (call_frames.empty() || call_frames.back().frame.get() != reinterpret_cast<PyObject*>(frame)) return;
  pop_returning_frame(thread, call_frames.size() - 1);
}

EventScratch& event_scratch() {
  // The pipeline never runs twice at once on one thread: the interpreter
  // raises no profile events while the hook runs. One thread-local pointer,
  // so that an event pays for one thread-local look-up; the buffers
  // themselves live on the heap (see the TLS model in CMakeLists.txt).
  thread_local std::unique_ptr<EventScratch> held;
  if (!held) [[unlikely]]
    held = std::make_unique<EventScratch>();
  EventScratch& scratch = *held;
  scratch.records.clear();
  scratch.waits_for_exception = false;
  return scratch;
}

// Counts the event as running on its thread while Python code may run in it.
class EventInProgress {
 public:
  explicit EventInProgress(ThreadValues& thread) noexcept : thread_(thread) { ++thread_.events_in_progress; }
  ~EventInProgress() { --thread_.events_in_progress; }
  EventInProgress(const EventInProgress&) = delete;
  EventInProgress& operator=(const EventInProgress&) = delete;

 private:
  ThreadValues& thread_;
};

// Whether the event belongs to `profiler`, whose hook heard it: the running
// context is bound to it, or to no trace of this backend in a thread it
// admitted.
bool belongs_to(PyObject* profiler, ProfilerState& state) {
  PyObject* bound = context_profiler();
  if (bound == profiler) return true;
  const ProfilerState* other = bound != nullptr ? profiler_state_of(bound, existing_velk_profiler_type()) : nullptr;
  if (other != nullptr && other->options.backend == Backend::kProfileHook && !other->stopped) return false;
  const ThreadValues* values = state.threads.find_current();
  return values != nullptr && values->admitted;
}

// `check_owner`: the event is the profiler's only if belongs_to() says so,
// asked once the filters have kept the frame (dropped frames, most of
// them, are not asked).
int handle_event(PyObject* profiler, ProfilerState& state, const FrameEvent& source, bool check_owner) {
  PyFrameObject* const frame = source.frame;
  PyObject* const arg = source.arg;
  const Event event = source.event;
  OwnedRef code = OwnedRef::steal(compat::frame_code(frame));
  if (!code) raise_internal(messages::kFrameHasCode);
  CodeCache::Evicted evicted;  // freed at the end of the event, after the entry was read
  const CodeFacts* cached = &code_facts_of(state, code.get(), evicted);
  // A dropped frame that no plugin watches costs nothing more.
  if (cached->ignored) return 0;
  if (check_owner && !belongs_to(profiler, state)) return 0;

  // Python code run below may let other threads replace the table's slot:
  // copy what the event needs. The views stay valid while `code` lives,
  // except those into escaped bytes, which are kept by reference here.
  const NameDecision decision = cached->decision;
  bool resumed = false;
  if (event == Event::kCall) {
    if (source.resumed) {
      resumed = *source.resumed;
    } else if (cached->first_entry_lasti != CodeFacts::kNotSuspendable && cached->first_entry_lasti != -2) {
      resumed = compat::frame_lasti(frame) != cached->first_entry_lasti;
    }
  }
  std::vector<PluginProcessor>* plugins = cached->plugins;
  const std::string_view co_filename = cached->co_filename;
  const std::string_view co_name = cached->co_name;
  const OwnedRef escaped_filename = OwnedRef::new_reference(cached->escaped_filename.get());
  const OwnedRef escaped_name = OwnedRef::new_reference(cached->escaped_name.get());
  const FrameNames frame_names{compat::code_filename(code.get()), compat::code_name(code.get())};

  EventScratch& scratch = event_scratch();
  EventRecords& records = scratch.records;
  if (plugins != nullptr) {
    const PluginEvent plugin_event{frame, event, arg, co_filename, co_name, frame_names, state.threads.current()};
    if (run_plugins(state.options, state.failures, state.plugins_mutex, *plugins, plugin_event, records) ==
        ReportOutcome::kInterrupted) {
      return -1;
    }
  }

  if (cached->starts_thread && event == Event::kCall) {
    try {
      note_thread_start(state.tests, frame);
    } catch (const PythonError&) {
      return report_hook_failure(state.failures, frame, event, frame_names) == ReportOutcome::kInterrupted ? -1 : 0;
    }
  }

  bool keep = keep_frame(decision, frame);
  if (keep && !may_record_frame(state, event)) {
    keep = false;
    // A frame recorded before ends: its pair leaves the call stack.
    if (event == Event::kReturn) forget_frame_on_top(state.threads.current(), frame);
  }
  if (!keep && records.empty()) return 0;

  const EventContext context{profiler, state,   frame,         code.get(),      arg, event, co_filename,
                             co_name,  resumed, source.raised, source.exception};
  ThreadValues& thread = state.threads.current();
  const EventInProgress in_progress(thread);
  try {
    if (keep) record_frame(context, thread, scratch);
  } catch (const PythonError&) {
    forget_returning_frame(context, thread);
    records.clear();
    return report_hook_failure(state.failures, frame, event, frame_names) == ReportOutcome::kInterrupted ? -1 : 0;
  }
  try {
    if (scratch.waits_for_exception && !state.stopped) {
      keep_until_exception_known(profiler, state.options.encoder_options, frame, records.record(0),
                                 destination_of(state.options, state.tests, thread));
    } else {
      write_frames(state, event, records, thread);
    }
  } catch (const PythonError&) {
    records.clear();
    return report_hook_failure(state.failures, frame, event, frame_names) == ReportOutcome::kInterrupted ? -1 : 0;
  }
  records.clear();
  return 0;
}

}  // namespace

const CodeFacts& code_facts_of(ProfilerState& state, PyObject* code, CodeCache::Evicted& evicted) {
  if (const CodeFacts* cached = state.code_cache.find(code)) return *cached;
  return state.code_cache.store(code, code_facts(state, code), evicted);
}

int process_event(PyObject* hooked, const FrameEvent& event) {
  PyTypeObject* type = existing_velk_profiler_type();
  ProfilerState* state = profiler_state_of(hooked, type);
  if (state == nullptr) {
    return guarded<int>(-1, [&]() -> int { raise_conversion_refusal(hooked, "VelkProfiler"); });
  }
  // Python code run during the event may replace this thread's hook, which
  // drops the interpreter's reference to the profiler: keep it alive.
  const OwnedRef keep_alive = OwnedRef::new_reference(hooked);
  PendingExceptionGuard pending;
  return guarded<int>(-1, [&] {
    state->adopt_forked_process();
    if (state->stopped) [[unlikely]] {
      leave_thread(hooked, state->threads);
    } else if (context_bindings_at_most(hooked)) {
      // No other trace can own the event: the hooked one's filters decide
      // first, and the context is asked only about frames they keep.
      if (!PyFrame_Check(reinterpret_cast<PyObject*>(event.frame))) raise_internal(messages::kNotAFrame);
      return handle_event(hooked, *state, event, true);
    }
    // The trace of the running context, else the one that admitted the thread.
    PyObject* profiler = context_profiler();
    ProfilerState* target = profiler != nullptr ? profiler_state_of(profiler, type) : nullptr;
    if (target == nullptr || target->options.backend != Backend::kProfileHook || target->stopped) {
      const ThreadValues* values = state->stopped ? nullptr : state->threads.find_current();
      if (values == nullptr || !values->admitted) return 0;
      profiler = hooked;
      target = state;
    }
    if (!PyFrame_Check(reinterpret_cast<PyObject*>(event.frame))) raise_internal(messages::kNotAFrame);
    if (profiler == hooked) return handle_event(profiler, *target, event, false);
    const OwnedRef keep_target = OwnedRef::new_reference(profiler);
    target->adopt_forked_process();
    return handle_event(profiler, *target, event, false);
  });
}

int record_event(PyObject* profiler, const FrameEvent& event) {
  ProfilerState* state = profiler_state_of(profiler, existing_velk_profiler_type());
  if (state == nullptr) {
    return guarded<int>(-1, [&]() -> int { raise_conversion_refusal(profiler, "VelkProfiler"); });
  }
  const OwnedRef keep_alive = OwnedRef::new_reference(profiler);
  PendingExceptionGuard pending;
  return guarded<int>(-1, [&] {
    state->adopt_forked_process();
    if (state->stopped) return 0;
    if (!PyFrame_Check(reinterpret_cast<PyObject*>(event.frame))) raise_internal(messages::kNotAFrame);
    return handle_event(profiler, *state, event, false);
  });
}

}  // namespace velk
