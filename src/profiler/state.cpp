#include "profiler/state.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "plugins/plugin_loader.hpp"
#include "utils/clock.hpp"
#include "utils/frame_naming.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/messages.hpp"
#include "utils/ulid.hpp"

namespace velk {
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

// A required str attribute of the companion object, as UTF-8 text; lone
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
    new (&state->trace_id_mutex) std::mutex();
    new (&state->frames_of_interest_mutex) std::mutex();
    new (&state->frames_mutex) std::mutex();
    state->threads.forget_other_threads_after_fork();
  }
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
    std::lock_guard trace_id_lock(trace_id_mutex);
    parent_trace_id = std::exchange(trace_id, new_trace_id());
  }
  source += " (fork of " + parent_trace_id + ")";
  {
    std::lock_guard frames_of_interest_lock(frames_of_interest_mutex);
    frames_of_interest = RecordList();
  }
  {
    std::lock_guard frames_lock(frames_mutex);
    frames.clear();
  }
  buffered_bytes = 0;
  next_part_at = part_size;
  // The thread that forked is the child's only thread, and its main one;
  // its native id is the child's own.
  const auto native_id = static_cast<uint64_t>(syscall(SYS_gettid));
  main_thread_id = native_id;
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
    state->include_frames = read_filter_list(filters, names::include_frames.get());
    state->ignore_frames = read_filter_list(filters, names::ignore_frames.get());
  }

  state->main_thread_id = read_main_thread_id();

  if (PyObject* timeout = dict_lookup(config.get(), names::sqlite_busy_timeout.get(), messages::kBusyTimeoutLookup)) {
    state->sqlite_busy_timeout = to_u64(timeout);
  }
  if (auto part_size = read_size_option(config.get(), names::part_size.get(), messages::kPartSizeLookup)) {
    state->part_size = *part_size;
    state->memory_ceiling = *part_size * ProfilerState::kDefaultCeilingParts;
  }
  if (auto ceiling = read_size_option(config.get(), names::memory_ceiling.get(), messages::kMemoryCeilingLookup)) {
    state->memory_ceiling = *ceiling;
  }
  state->next_part_at = state->part_size;
  state->threading = read_bool_option(config.get(), names::threading.get(), messages::kThreadingLookup);
  state->lightweight_repr =
      read_bool_option(config.get(), names::lightweight_repr.get(), messages::kLightweightReprLookup);

  if (PyObject* options = dict_lookup(config.get(), names::value_options.get(), messages::kValueOptionsLookup)) {
    state->encoder_options = EncoderOptions::from_python(options);
  } else {
    state->encoder_options = EncoderOptions::defaults();
  }

  state->plugins = load_plugins(config.get());

  OwnedRef db_path = get_attr(profiler, names::db_path.get());
  state->db_path = check_owned(PyObject_Str(db_path.get()));

  OwnedRef one_trace_per_test = get_attr(profiler, names::one_trace_per_test.get());
  std::optional<bool> per_test = exact_bool(one_trace_per_test.get());
  if (!per_test) raise_conversion_refusal(one_trace_per_test.get(), "bool");
  state->one_trace_per_test = *per_test;

  state->trace_id = read_text_attribute(profiler, names::trace_id);
  state->source = read_text_attribute(profiler, names::source);
  state->timestamp = timestamp_now();
  watch_current_directory();
  return state;
}

}  // namespace velk
