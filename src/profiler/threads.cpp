#include "profiler/threads.hpp"

#include <frameobject.h>

#include <algorithm>

#include "profiler/pipeline.hpp"
#include "utils/compat.hpp"
#include "utils/errors.hpp"
#include "utils/frames.hpp"

namespace velk {

std::string new_trace_id() {
  std::string id(kTraceIdPrefix.size() + kUlidLength, '\0');
  kTraceIdPrefix.copy(id.data(), kTraceIdPrefix.size());
  write_ulid(wall_time_now().millis(), id.data() + kTraceIdPrefix.size());
  return id;
}

// ------------------------------------------------------------ the per-thread table
namespace {

std::atomic<uint64_t> next_table_serial{1};

// What one OS thread knows of the profilers it has used, newest first.
struct ThreadSlot {
  struct Entry {
    uint64_t serial;
    std::shared_ptr<ThreadValues> values;
  };
  std::vector<Entry> entries;

  // Runs at thread exit, without the interpreter lock: only flags are
  // touched here. The profiler releases the values (and their frames) later,
  // with the lock held; a profiler already dropped has released them.
  ~ThreadSlot() {
    for (Entry& entry : entries) entry.values->thread_ended.store(true, std::memory_order_release);
  }
};

thread_local ThreadSlot slot;

void release_python_references(ThreadValues& values) {
  release_recording_values(values);
  std::optional<PreviousHook> previous = std::move(values.previous_hook);
  values.previous_hook.reset();
}

}  // namespace

void release_recording_values(ThreadValues& values) {
  // Moving the stack out first keeps it consistent while frames are freed
  // (a frame's finalizer may run Python code).
  std::vector<CallFrame> call_frames = std::move(values.call_frames);
  values.call_frames.clear();
  values.thread_frame_ids.clear();
  values.thread_info.reset();
  values.task_name.reset();
  const OwnedRef task_context = std::move(values.task_context);
  call_frames.clear();
}

int PerThreadTable::traverse(visitproc visit, void* arg) const {
  for (const auto& values : all_values_) {
    for (const CallFrame& pair : values->call_frames) Py_VISIT(pair.frame.get());
    if (values->previous_hook) Py_VISIT(values->previous_hook->object.get());
    Py_VISIT(values->task_context.get());
  }
  return 0;
}

void PerThreadTable::release_all() {
  // Copied first: a finalizer run by a released frame may reach the table.
  std::vector<std::shared_ptr<ThreadValues>> all = all_values_;
  for (const auto& values : all) release_python_references(*values);
}

PerThreadTable::PerThreadTable() : serial_(next_table_serial.fetch_add(1, std::memory_order_relaxed)) {}

PerThreadTable::~PerThreadTable() {
  for (auto& values : all_values_) {
    release_python_references(*values);
    values->owner_dropped.store(true, std::memory_order_release);
  }
}

ThreadValues* PerThreadTable::cached_values(uint64_t serial) noexcept {
  auto& entries = slot.entries;
  if (!entries.empty() && entries.front().serial == serial) return entries.front().values.get();
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].serial == serial) {
      std::swap(entries[0], entries[i]);
      return entries.front().values.get();
    }
  }
  return nullptr;
}

ThreadValues& PerThreadTable::create_for_current_thread() {
  release_ended_threads();
  auto& entries = slot.entries;
  std::erase_if(entries, [](const ThreadSlot::Entry& entry) {
    return entry.values->owner_dropped.load(std::memory_order_acquire);
  });
  auto values = std::make_shared<ThreadValues>();
  all_values_.push_back(values);
  entries.insert(entries.begin(), ThreadSlot::Entry{serial_, values});
  return *values;
}

void PerThreadTable::forget_other_threads_after_fork() {
  const ThreadValues* mine = cached_values(serial_);
  for (const auto& values : all_values_) {
    if (values.get() != mine) values->thread_ended.store(true, std::memory_order_release);
  }
}

void PerThreadTable::release_ended_threads() {
  // The ending thread may still hold its shared pointer for a moment, and
  // may then free the values without the interpreter lock: the frames are
  // therefore let go of here, with the lock held, before the values are.
  // They are let go of only once the table is consistent again, because a
  // frame's finalizer may run Python code that reaches this table.
  std::vector<std::shared_ptr<ThreadValues>> ended;
  std::erase_if(all_values_, [&ended](const std::shared_ptr<ThreadValues>& values) {
    if (!values->thread_ended.load(std::memory_order_acquire)) return false;
    ended.push_back(values);
    return true;
  });
  for (const auto& values : ended) release_python_references(*values);
}


// ------------------------------------------------------------ call sites


CallSite call_site_of(const CallFrame& pair) {
  PyObject* frame = pair.frame.get();
  if (!PyFrame_Check(frame)) raise_conversion_refusal(frame, "frame");
  // The caller is paused at the line of the call.
  return CallSite{pair.frame_id, static_cast<int32_t>(frames::line_number(reinterpret_cast<PyFrameObject*>(frame)))};
}

std::optional<CallSite> find_call_site(const std::vector<CallFrame>& call_frames, const FrameId* frame_id) {
  if (frame_id == nullptr) return std::nullopt;
  const size_t size = call_frames.size();
  for (size_t looked = 0; looked < 2 && looked < size; ++looked) {
    const CallFrame& pair = call_frames[size - 1 - looked];
    if (!(pair.frame_id == *frame_id)) return call_site_of(pair);
  }
  return std::nullopt;
}


// ------------------------------------------------------------ the hook in a thread
namespace {

bool is_own_profile_function(PyObject* profiler, Py_tracefunc function, PyObject* object) {
  if (object == nullptr) return false;
  if (object == profiler) return true;  // the C hook, or the profiler as a Python-level function
  (void)function;
  // threading installs the bound method register_threading_profiler (a
  // built-in method: its `__self__` is the profiler).
  return PyCFunction_Check(object) && PyCFunction_GET_SELF(object) == profiler;
}

// The interpreter drops its reference to the profile object when another
// one is set: `profiler` may be that object, so it is kept alive meanwhile.
void set_profile(PyObject* profiler, Py_tracefunc function, PyObject* object) {
  const OwnedRef keep_alive = OwnedRef::new_reference(profiler);
  PyEval_SetProfile(function, function != nullptr ? object : nullptr);
}

}  // namespace

uint64_t claim_thread_start(TestBoundaries& tests) {
  if (tests.thread_start_serials.empty()) return 0;
  OwnedRef threading = OwnedRef::steal(PyImport_ImportModule("threading"));
  OwnedRef current =
      threading ? OwnedRef::steal(PyObject_CallMethod(threading.get(), "current_thread", nullptr)) : OwnedRef();
  if (!current) {
    PyErr_Clear();
    return 0;
  }
  auto found = tests.thread_start_serials.find(current.get());
  if (found == tests.thread_start_serials.end()) return 0;
  const uint64_t serial = found->second;
  tests.thread_start_serials.erase(found);
  return serial;
}

void note_thread_start(TestBoundaries& tests, PyFrameObject* frame) {
  // Entries of Thread objects that never ran are few; a program that makes
  // many such threads does not make the table grow without bound.
  constexpr size_t kMaxPendingStarts = 4096;
  OwnedRef locals = check_owned(compat::frame_locals(frame));
  OwnedRef key = check_owned(PyUnicode_FromString("self"));
  OwnedRef thread = OwnedRef::steal(PyObject_GetItem(locals.get(), key.get()));
  if (!thread) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError{};
    PyErr_Clear();
    return;
  }
  if (tests.thread_start_serials.size() >= kMaxPendingStarts) tests.thread_start_serials.clear();
  // Only a thread that the running test's own thread starts belongs to it.
  const bool by_test = tests.inside_test && PyThread_get_thread_ident() == tests.test_thread;
  tests.thread_start_serials[thread.get()] = by_test ? tests.test_serial : 0;
}

void install_hook(PyObject* profiler, PerThreadTable& threads) {
  PyThreadState* thread_state = PyThreadState_Get();
  ThreadValues& values = threads.current();
  if (!is_own_profile_function(profiler, thread_state->c_profilefunc, thread_state->c_profileobj)) {
    values.previous_hook =
        PreviousHook{thread_state->c_profilefunc, OwnedRef::new_reference(thread_state->c_profileobj)};
  } else if (!values.previous_hook) {
    values.previous_hook = PreviousHook{};
  }
  set_profile(profiler, profile_hook, profiler);
}

void leave_thread(PyObject* profiler, PerThreadTable& threads) {
  PyThreadState* thread_state = PyThreadState_Get();
  ThreadValues* values = threads.find_current();
  if (is_own_profile_function(profiler, thread_state->c_profilefunc, thread_state->c_profileobj)) {
    PreviousHook previous;
    if (values != nullptr && values->previous_hook) {
      previous = std::move(*values->previous_hook);
      values->previous_hook.reset();
    }
    set_profile(profiler, previous.function, previous.object.get());
  }
  if (values != nullptr && values->events_in_progress == 0) release_recording_values(*values);
}

OwnedRef thread_method_code(const char* name) {
  OwnedRef threading = OwnedRef::steal(PyImport_ImportModule("threading"));
  OwnedRef thread = threading ? OwnedRef::steal(PyObject_GetAttrString(threading.get(), "Thread")) : OwnedRef();
  OwnedRef method = thread ? OwnedRef::steal(PyObject_GetAttrString(thread.get(), name)) : OwnedRef();
  OwnedRef code = method ? OwnedRef::steal(PyObject_GetAttrString(method.get(), "__code__")) : OwnedRef();
  if (!code || !PyCode_Check(code.get())) {
    PyErr_Clear();
    return OwnedRef();
  }
  return code;
}

}  // namespace velk
