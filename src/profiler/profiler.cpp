#include "profiler/profiler.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <new>

#include "capture/naming.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "profiler/contexts.hpp"
#include "profiler/monitoring.hpp"
#include "profiler/pipeline.hpp"
#include "profiler/raised_exceptions.hpp"
#include "profiler/threads.hpp"
#include "profiler/trace_document.hpp"
#include "utils/arg_parser.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/identifiers.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {

// ------------------------------------------------------------ the state
namespace {

// A dict's own lookup (a subclass's __getitem__ is not called). Borrowed, or
// NULL when the key is absent; a lookup that raises is the internal error
// `message`.
PyObject* dict_lookup(PyObject* dict, PyObject* key, const char* message) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) raise_internal_from_pending(message);
  return value;
}

// "include_frames" or "ignore_frames" of the filters mapping: a missing or
// unreadable list is empty; a present one must be a sequence of str.
std::vector<PathPattern> read_filter_list(PyObject* filters, PyObject* key) {
  OwnedRef value = OwnedRef::steal(PyObject_GetItem(filters, key));
  if (!value) {
    PyErr_Clear();
    return {};
  }
  return compile_path_patterns(to_text_list(value.get(), "Sequence"));
}

// An option that is true only when given as a bool.
bool read_bool_option(PyObject* config, PyObject* key, const char* message) {
  PyObject* value = dict_lookup(config, key, message);
  return value != nullptr && exact_bool(value).value_or(false);
}

std::optional<uint64_t> read_main_thread_id() {
  OwnedRef threading = import_module(modules::threading);
  OwnedRef main_thread_function = get_attr(threading.get(), names::main_thread.get());
  OwnedRef main_thread = check_owned(PyObject_CallNoArgs(main_thread_function.get()));
  OwnedRef native_id = OwnedRef::steal(PyObject_GetAttr(main_thread.get(), names::native_id.get()));
  if (!native_id) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    return std::nullopt;
  }
  if (native_id.get() == Py_None) return std::nullopt;
  return to_u64(native_id.get());
}

// A required str attribute of the Python profiler object, as UTF-8 text; lone
// surrogates (undecodable bytes of a path, say) are written as escapes.
std::string read_text_attribute(PyObject* profiler, InternedName& name) {
  OwnedRef value = get_attr(profiler, name.get());
  OwnedRef escaped;
  return std::string(utf8_escaped_view(value.get(), escaped));
}

// An optional size in bytes from the configuration.
std::optional<uint64_t> read_size_option(PyObject* config, PyObject* key, const char* message) {
  PyObject* value = dict_lookup(config, key, message);
  if (value == nullptr) return std::nullopt;
  return to_u64(value);
}

// Every live profiler, for the child side of a fork. Changed and read with
// the interpreter lock held (or, in the child, by its only thread).
std::vector<ProfilerState*>& live_states() {
  static std::vector<ProfilerState*> states;
  return states;
}

// A fork copies the locks as they were, possibly held by threads the child
// does not have: the child starts them afresh.
void after_fork_in_child() {
  for (ProfilerState* state : live_states()) {
    state->plugins_mutex.reset_after_fork();
    new (&state->buffers.trace_id_mutex) std::mutex();
    new (&state->buffers.main_buffer_mutex) std::mutex();
    new (&state->buffers.thread_buffers_mutex) std::mutex();
    state->threads.forget_other_threads_after_fork();
  }
  reset_chunk_pool_after_fork();
}

}  // namespace

ProfilerState::ProfilerState() : fork_generation(current_fork_generation()) {
  static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  (void)registered;
  live_states().push_back(this);
}

void ProfilerState::start_child_trace() {
  fork_generation = current_fork_generation();
  std::string parent_trace_id;
  {
    std::lock_guard trace_id_lock(buffers.trace_id_mutex);
    parent_trace_id = std::exchange(buffers.trace_id, new_trace_id());
  }
  buffers.source += " (fork of " + parent_trace_id + ")";
  {
    std::lock_guard main_buffer_lock(buffers.main_buffer_mutex);
    buffers.main_buffer = RecordList();
  }
  {
    std::lock_guard thread_buffers_lock(buffers.thread_buffers_mutex);
    buffers.thread_buffers.clear();
  }
  buffers.buffered_bytes = 0;
  buffers.next_part_at = buffers.part_size;
  buffers.budget.start_trace();
  ++buffers.document_generation;
  // The thread that forked is the child's only thread, and its main one;
  // its native id is the child's own.
  const auto native_id = static_cast<uint64_t>(syscall(SYS_gettid));
  options.main_thread_id = native_id;
  ThreadValues& values = threads.current();
  values.native_id_after_fork = native_id;
  if (values.thread_info) values.thread_info->native_id = native_id;
}

ProfilerState::~ProfilerState() { std::erase(live_states(), this); }

std::unique_ptr<ProfilerState> create_profiler_state(PyObject* profiler) {
  auto state = std::make_unique<ProfilerState>();

  OwnedRef config = get_attr(profiler, names::config.get());
  if (!PyDict_Check(config.get())) raise_conversion_refusal(config.get(), "dict");

  if (PyObject* filters = dict_lookup(config.get(), names::filters.get(), messages::kFiltersLookup)) {
    state->options.include_frames = read_filter_list(filters, names::include_frames.get());
    state->options.ignore_frames = read_filter_list(filters, names::ignore_frames.get());
  }

  state->options.main_thread_id = read_main_thread_id();

  if (PyObject* timeout = dict_lookup(config.get(), names::sqlite_busy_timeout.get(), messages::kBusyTimeoutLookup)) {
    state->options.sqlite_busy_timeout = to_u64(timeout);
  }
  if (auto part_size = read_size_option(config.get(), names::part_size.get(), messages::kPartSizeLookup)) {
    state->buffers.part_size = *part_size;
    state->buffers.memory_ceiling = *part_size * RecordBuffers::kDefaultCeilingParts;
  }
  if (auto ceiling = read_size_option(config.get(), names::memory_ceiling.get(), messages::kMemoryCeilingLookup)) {
    state->buffers.memory_ceiling = *ceiling;
  }
  state->buffers.next_part_at = state->buffers.part_size;
  state->options.threading = read_bool_option(config.get(), names::threading.get(), messages::kThreadingLookup);
  state->options.lightweight_repr =
      read_bool_option(config.get(), names::lightweight_repr.get(), messages::kLightweightReprLookup);

  if (PyObject* options = dict_lookup(config.get(), names::value_options.get(), messages::kValueOptionsLookup)) {
    state->options.encoder_options = EncoderOptions::from_python(options);
  } else {
    state->options.encoder_options = EncoderOptions::defaults();
  }

  if (auto records = read_size_option(config.get(), names::max_records.get(), messages::kMaxRecordsLookup)) {
    state->buffers.budget.max_records = *records;
  }
  if (auto bytes = read_size_option(config.get(), names::max_trace_bytes.get(), messages::kMaxTraceBytesLookup)) {
    state->buffers.budget.max_bytes = *bytes;
  }
  state->buffers.budget.keep_last = read_bool_option(config.get(), names::keep_last.get(), messages::kKeepLastLookup);
  if (PyObject* share = dict_lookup(config.get(), names::share_values.get(), messages::kShareValuesLookup)) {
    state->buffers.share_values = exact_bool(share).value_or(true);
  }
  // Unless told otherwise, what runs outside tests stays in the buffers
  // for a build to take; the pytest plugin drops it.
  if (PyObject* keep = dict_lookup(config.get(), names::keep_outside_tests.get(), messages::kKeepOutsideTestsLookup)) {
    state->options.keep_outside_tests = exact_bool(keep).value_or(false);
  }

  state->plugins = load_plugins(config.get());

  OwnedRef db_path = get_attr(profiler, names::db_path.get());
  state->options.db_path = check_owned(PyObject_Str(db_path.get()));

  OwnedRef one_trace_per_test = get_attr(profiler, names::one_trace_per_test.get());
  std::optional<bool> per_test = exact_bool(one_trace_per_test.get());
  if (!per_test) raise_conversion_refusal(one_trace_per_test.get(), "bool");
  state->options.one_trace_per_test = *per_test;
  if (state->options.one_trace_per_test && state->options.threading)
    state->tests.thread_start_code = thread_method_code("start");

  state->buffers.trace_id = read_text_attribute(profiler, names::trace_id);
  state->buffers.source = read_text_attribute(profiler, names::source);
  state->options.configured_source = state->buffers.source;
  state->options.timestamp = timestamp_now();
  watch_current_directory();
  prepare_program_code_guard();
  return state;
}


// ------------------------------------------------------------ the type
namespace {

PyTypeObject* profiler_type = nullptr;

ProfilerState& state_of(PyObject* self) { return *reinterpret_cast<VelkProfilerObject*>(self)->state; }

PyObject* save_request_in_db(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    state_of(self).adopt_forked_process();
    save_trace(state_of(self), BuildCaller::kPython);
    Py_RETURN_NONE;
  });
}

PyObject* build_trace(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    state_of(self).adopt_forked_process();
    return build_trace_document(state_of(self)).release();
  });
}

// A thread other than the one that started the profiler, in which the
// profiler's hook runs (threading installs it, or the program hands it
// over): recorded whenever its context is bound to no trace (contexts.hpp).
void admit_thread(ProfilerState& state) {
  if (PyThread_get_thread_ident() != state.registering_thread) state.threads.current().admitted = true;
}

PyObject* register_threading_profiler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    static constexpr std::array<const char*, 3> kNames = {"_frame", "_event", "_arg"};
    parse_arguments("VelkProfiler.register_threading_profiler()", kNames, args, nargs, kwnames);
    ProfilerState& state = state_of(self);
    state.adopt_forked_process();
    // Replaces the Python-level function through which `threading` has just
    // called us: from the thread's next event on, the C hook runs. A thread
    // that starts after the profiler stopped gets its own previous function
    // back instead.
    if (state.stopped) {
      leave_thread(self, state.threads);
    } else {
      admit_thread(state);
      install_hook(self, state.threads);
    }
    Py_RETURN_NONE;
  });
}

// stop(): the profiler records nothing more. The calling thread gets back
// the profile function it had before the hook (when the hook is still its
// own); every other thread the profiler hooked does so at its next event.
// What was recorded stays for the save.
PyObject* stop(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    ProfilerState& state = state_of(self);
    state.adopt_forked_process();
    write_kept_record();
    state.stopped = true;
    unbind_from_context(state.context);
    state.frame_evaluation.release();
    if (state.options.backend == Backend::kMonitoring) leave_monitoring(self);
    leave_thread(self, state.threads);
    Py_RETURN_NONE;
  });
}

// add_secrets(values): str values replaced wherever they occur in what is
// recorded from now on (a secret the program is handed after the start).
PyObject* add_secrets(PyObject* self, PyObject* values) {
  return guarded<PyObject*>(nullptr, [&] {
    state_of(self).options.encoder_options.redaction.add_secrets(values);
    Py_RETURN_NONE;
  });
}

// The profiler is also a Python-level profile function, `(frame, event,
// arg)`, so that the usual `old = sys.getprofile(); ...; sys.setprofile(old)`
// goes on recording: the event is recorded and the C hook takes over again.
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> kNames = {"frame", "event", "arg"};
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> stack(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
    OwnedRef kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      kwnames = check_owned(PyTuple_New(PyDict_GET_SIZE(kwargs)));
      Py_ssize_t position = 0, index = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &position, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), index++, compat::new_ref(key));
        stack.push_back(value);
      }
    }
    auto [frame, event, arg] = parse_arguments("VelkProfiler()", kNames, stack.data(), nargs, kwnames.get());
    if (!PyUnicode_Check(event)) raise_conversion_refusal(event, "str");
    const OwnedRef keep_alive = OwnedRef::new_reference(self);
    ProfilerState& state = state_of(self);
    if (!state.stopped) admit_thread(state);
    const bool is_call = PyUnicode_CompareWithASCIIString(event, "call") == 0;
    if (is_call || PyUnicode_CompareWithASCIIString(event, "return") == 0) {
      if (!PyFrame_Check(frame)) raise_conversion_refusal(frame, "frame");
      const FrameEvent frame_event{.frame = reinterpret_cast<PyFrameObject*>(frame),
                                   .event = is_call ? Event::kCall : Event::kReturn,
                                   .arg = arg,
                                   .raised = false,
                                   .exception = nullptr,
                                   .resumed = std::nullopt};
      if (process_event(self, frame_event) < 0) {
        throw PythonError{};
      }
    }
    state.adopt_forked_process();
    if (state.stopped) {
      leave_thread(self, state.threads);
    } else if (PyThreadState_Get()->c_profileobj == self) {
      install_hook(self, state.threads);
    }
    Py_RETURN_NONE;
  });
}

// "monitoring" or "profile": how the profiler hears of calls and returns.
PyObject* get_backend(PyObject* self, void*) {
  return PyUnicode_FromString(state_of(self).options.backend == Backend::kMonitoring ? "monitoring" : "profile");
}

// The current trace id (a new one at each test start, and in a forked child).
PyObject* get_trace_id(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    ProfilerState& state = state_of(self);
    state.adopt_forked_process();
    const std::string trace_id = state.buffers.current_trace_id();
    return new_str(trace_id);
  });
}

// What the profiler left out so far, for the summaries of the pytest plugin
// and `velk run`: records made outside tests (with one trace per test),
// records of threads that outlived their test, traces cut by their budget,
// and the records and calls the current trace's budget left out.
PyObject* get_left_out(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    const ProfilerState& state = state_of(self);
    return check_owned(Py_BuildValue("{sKsKsKsKsK}", "outside_tests",
                                     static_cast<unsigned long long>(state.tests.records_outside_tests),
                                     "leaked_thread_records",
                                     static_cast<unsigned long long>(state.tests.leaked_thread_records), "traces_cut",
                                     static_cast<unsigned long long>(state.buffers.traces_cut), "records",
                                     static_cast<unsigned long long>(state.buffers.budget.records_left_out), "calls",
                                     static_cast<unsigned long long>(state.buffers.budget.calls_left_out)))
        .release();
  });
}

// The profiler holds frames (the calls still running on each thread), the
// previous profile functions and the plugins' callables: any of them may
// refer back to the profiler (a function that stops the trace holds the
// Python profiler object in its locals), so the collector must see them.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const ProfilerState* state = reinterpret_cast<VelkProfilerObject*>(self)->state;
  if (state == nullptr) return 0;
  if (const int result = state->threads.traverse(visit, arg)) return result;
  Py_VISIT(state->context.starting_context.get());
  for (const auto& [name, records] : state->plugins) {
    for (const PluginProcessor& record : records) {
      Py_VISIT(record.call.get());
      Py_VISIT(record.process.get());
      Py_VISIT(record.context.get());
    }
  }
  return 0;
}

int clear(PyObject* self) {
  ProfilerState* state = reinterpret_cast<VelkProfilerObject*>(self)->state;
  if (state == nullptr) return 0;
  state->stopped = true;
  state->threads.release_all();
  const OwnedRef starting_context = std::move(state->context.starting_context);
  for (auto& [name, records] : state->plugins) {
    for (PluginProcessor& record : records) {
      record.call.reset();
      record.process.reset();
      record.context.reset();
    }
  }
  return 0;
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, messages::kNoConstructor);
  return nullptr;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // An instance of a heap type holds a reference to it, given back once the
  // instance's memory is freed.
  const OwnedRef instance_type_reference = OwnedRef::steal(reinterpret_cast<PyObject*>(type));
  PyObject_GC_UnTrack(self);
  if (ProfilerState* state = reinterpret_cast<VelkProfilerObject*>(self)->state) forget_context_binding(state->context);
  delete reinterpret_cast<VelkProfilerObject*>(self)->state;
  reinterpret_cast<VelkProfilerObject*>(self)->state = nullptr;
  auto free_function = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_function(self);
}

PyMethodDef methods[] = {
    {"save_request_in_db", save_request_in_db, METH_NOARGS, "save_request_in_db($self)\n--\n\n"},
    {"build_trace", build_trace, METH_NOARGS, "build_trace($self)\n--\n\n"},
    {"register_threading_profiler",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_threading_profiler)),
     METH_FASTCALL | METH_KEYWORDS, "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"},
    {"add_secrets", add_secrets, METH_O,
     "add_secrets($self, values, /)\n--\n\nReplace these str values wherever they occur in what is recorded from now "
     "on."},
    {"stop", stop, METH_NOARGS,
     "stop($self)\n--\n\nRecord nothing more and give every hooked thread back its previous profile function."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"trace_id", get_trace_id, nullptr, "The id under which the records are saved now.", nullptr},
    {"backend", get_backend, nullptr, "How the profiler hears of calls and returns: \"monitoring\" or \"profile\".",
     nullptr},
    {"left_out", get_left_out, nullptr, "What the profiler left out so far, by kind (a dict of counts).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_call, reinterpret_cast<void*>(call)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {0, nullptr},
};

PyType_Spec spec = {
    "velk._velk.VelkProfiler",
    sizeof(VelkProfilerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | compat::kImmutableTypeFlag,
    slots,
};

}  // namespace

PyTypeObject* existing_velk_profiler_type() noexcept { return profiler_type; }

PyTypeObject* velk_profiler_type() {
  if (profiler_type == nullptr) {
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
      PyErr_PrintEx(0);
      raise_internal(messages::kTypeCreationFailed);
    }
    profiler_type = reinterpret_cast<PyTypeObject*>(type);
  }
  return profiler_type;
}

OwnedRef new_velk_profiler(std::unique_ptr<ProfilerState> state) {
  PyTypeObject* type = velk_profiler_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* object = alloc(type, 0);
  if (object == nullptr) raise_internal_from_pending("failed to allocate a VelkProfiler");
  reinterpret_cast<VelkProfilerObject*>(object)->state = state.release();
  return OwnedRef::steal(object);
}

}  // namespace velk
