#include "profiler/monitoring.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/names.hpp"
#include "profiler/contexts.hpp"
#include "profiler/pipeline.hpp"
#include "profiler/profiler.hpp"
#include "profiler/threads.hpp"
#include "utils/arg_parser.hpp"
#include "utils/compat.hpp"
#include "utils/errors.hpp"
#include "utils/ref.hpp"

namespace velk {

#if VELK_HAS_MONITORING
namespace {

// The events velk listens to, in the order of their callbacks below.
enum class Monitored { kStart, kResume, kReturn, kYield, kUnwind, kThrow };
constexpr std::array<const char*, 6> kEventNames = {"PY_START", "PY_RESUME", "PY_RETURN",
                                                    "PY_YIELD", "PY_UNWIND", "PY_THROW"};

// What velk holds of the monitoring machinery: the profilers recording
// through it, oldest first, and, while any does, the tool id with its
// callbacks. Lives as long as the process; touched with the interpreter
// lock held.
//
// Each thread's events go to the newest profiler that records the thread
// (its own thread, or with threading a thread started after it), found
// again when `version` changes. A code location answers DISABLE only while
// every profiler decides alike (`disable_signature`): a profiler that
// decides otherwise re-enables every location when it starts.
struct Registry {
  std::vector<OwnedRef> profilers;
  OwnedRef disable;  // sys.monitoring.DISABLE
  uint64_t version = 1;
  std::optional<std::string> disable_signature;
  bool may_disable = false;     // every profiler has the disable signature
  bool disabled_since = false;  // a location answered DISABLE under that signature
};

struct Route {
  uint64_t version = 0;
  PyObject* profiler = nullptr;  // held by the registry while the version holds
};
thread_local Route t_route;

Registry& registry() {
  static Registry* const instance = new Registry();  // never destroyed: it may hold Python objects at exit
  return *instance;
}

PyObject* monitoring_namespace() {
  PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed
  if (monitoring == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "this interpreter has no sys.monitoring");
    throw PythonError{};
  }
  return monitoring;
}

OwnedRef call_method(PyObject* object, const char* name, const char* format, auto... args) {
  return check_owned(PyObject_CallMethod(object, name, format, args...));
}

// What decides whether a code object is never recorded: the filters'
// lists, the code names plugins watch, and the threads watched.
std::string decision_signature(const ProfilerState& state) {
  std::string signature;
  const auto add = [&](char kind, std::string_view text) {
    signature.push_back(kind);
    signature.append(text);
    signature.push_back('\0');
  };
  for (const PathPattern& pattern : state.options.include_frames) add('+', pattern.needle());
  for (const PathPattern& pattern : state.options.ignore_frames) add('-', pattern.needle());
  std::vector<std::string_view> names;
  for (const auto& [name, records] : state.plugins) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) add('@', name);
  signature += state.options.threading ? "T" : "t";
  signature += state.tests.thread_start_code ? "S" : "s";
  return signature;
}

ProfilerState* state_of(PyObject* profiler) { return profiler_state_of(profiler, existing_velk_profiler_type()); }

void registry_changed(Registry& held) {
  ++held.version;
  // With nothing disabled under the signature yet, the profilers' own
  // common signature (if they share one) takes its place.
  if (!held.disabled_since && !held.profilers.empty()) {
    std::string first = decision_signature(*state_of(held.profilers.front().get()));
    bool shared = true;
    for (const OwnedRef& profiler : held.profilers)
      shared = shared && decision_signature(*state_of(profiler.get())) == first;
    if (shared) held.disable_signature = std::move(first);
  }
  held.may_disable = held.disable_signature.has_value();
  for (const OwnedRef& profiler : held.profilers) {
    if (decision_signature(*state_of(profiler.get())) != held.disable_signature) held.may_disable = false;
  }
}

// Whether `state` admitted the calling thread (with threading, a thread
// started after it).
bool admitted_thread(ProfilerState& state) {
  if (state.stopped || !state.options.threading) return false;
  ThreadValues* values = state.threads.find_current();
  return values != nullptr && values->admitted;
}

// The profiler that records the event: the one bound to the running
// context (contexts.hpp), else the newest that admitted the thread; null
// for none.
PyObject* route(Registry& held) {
  if (PyObject* bound = context_profiler()) {
    const ProfilerState* state = state_of(bound);
    if (state != nullptr && state->options.backend == Backend::kMonitoring && !state->stopped) return bound;
  }
  if (t_route.version == held.version) return t_route.profiler;
  PyObject* chosen = nullptr;
  for (size_t i = held.profilers.size(); i-- > 0;) {
    if (admitted_thread(*state_of(held.profilers[i].get()))) {
      chosen = held.profilers[i].get();
      break;
    }
  }
  t_route = Route{held.version, chosen};
  return chosen;
}

// A thread started by threading begins: every profiler with threading
// records it from now on.
void admit_thread(Registry& held) {
  for (const OwnedRef& profiler : held.profilers) {
    ProfilerState& state = *state_of(profiler.get());
    if (state.options.threading && !state.stopped) state.threads.current().admitted = true;
  }
  ++held.version;
}

bool may_disable(Monitored kind) {
  return kind == Monitored::kStart || kind == Monitored::kResume || kind == Monitored::kReturn ||
         kind == Monitored::kYield;
}

PyObject* on_event(Monitored kind, PyObject* const* args, Py_ssize_t nargs) {
  Registry& held = registry();
  if (held.profilers.empty() || nargs < 2 || !PyCode_Check(args[0])) Py_RETURN_NONE;
  PyObject* code = args[0];
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // While every profiler decides alike, the newest one's facts say
    // whether the location can be disabled, whichever thread this is.
    PyObject* profiler = route(held);
    PyObject* judge = profiler != nullptr ? profiler : held.may_disable ? held.profilers.back().get() : nullptr;
    if (judge == nullptr) Py_RETURN_NONE;
    const OwnedRef keep_alive = OwnedRef::new_reference(judge);
    ProfilerState* state = state_of(judge);
    state->adopt_forked_process();
    bool bootstraps_thread = false;
    {
      CodeCache::Evicted evicted;
      const CodeFacts& facts = code_facts_of(*state, code, evicted);
      if (facts.ignored) {
        if (held.may_disable && may_disable(kind)) {
          held.disabled_since = true;
          return compat::new_ref(held.disable.get());
        }
        Py_RETURN_NONE;
      }
      bootstraps_thread = facts.bootstraps_thread;
    }
    if (bootstraps_thread) {
      if (kind == Monitored::kStart) admit_thread(held);
      Py_RETURN_NONE;
    }
    if (profiler == nullptr || state->stopped) Py_RETURN_NONE;
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed: the frame of the event
    if (frame == nullptr) Py_RETURN_NONE;

    PyObject* value = nargs >= 3 ? args[2] : Py_None;
    FrameEvent event{.frame = frame,
                     .event = Event::kCall,
                     .arg = Py_None,
                     .raised = false,
                     .exception = nullptr,
                     .resumed = std::nullopt};
    switch (kind) {
      case Monitored::kStart: event.resumed = false; break;
      case Monitored::kResume: event.resumed = true; break;
      case Monitored::kThrow:
        // As the profile hook is told: on 3.12 the exception thrown in is
        // the call's object, on 3.13 there is none.
        event.resumed = true;
        if (compat::kProfiledThrowCarriesException) event.arg = value;
        break;
      case Monitored::kReturn:
      case Monitored::kYield:
        event.event = Event::kReturn;
        event.arg = value;
        break;
      case Monitored::kUnwind:
        event.event = Event::kReturn;
        event.raised = true;
        event.exception = value;
        break;
    }
    if (record_event(profiler, event) < 0) throw PythonError{};
    Py_RETURN_NONE;
  });
}

template <Monitored kKind>
PyObject* callback(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return on_event(kKind, args, nargs);
}

// A fast-call method definition for the callback of `kKind`.
template <Monitored kKind>
PyMethodDef callback_definition(const char* name) noexcept {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(callback<kKind>)), METH_FASTCALL, nullptr};
}

std::array<PyMethodDef, 6> callback_definitions = {{
    callback_definition<Monitored::kStart>("velk_py_start"),
    callback_definition<Monitored::kResume>("velk_py_resume"),
    callback_definition<Monitored::kReturn>("velk_py_return"),
    callback_definition<Monitored::kYield>("velk_py_yield"),
    callback_definition<Monitored::kUnwind>("velk_py_unwind"),
    callback_definition<Monitored::kThrow>("velk_py_throw"),
}};

// Gives back the id with its events and callbacks; errors are cleared.
void release_tool_quietly() noexcept {
  PyObject* monitoring = PySys_GetObject("monitoring");
  if (monitoring == nullptr) return;
  OwnedRef::steal(PyObject_CallMethod(monitoring, "set_events", "ii", kMonitoringToolId, 0));
  PyErr_Clear();
  const OwnedRef events = OwnedRef::steal(PyObject_GetAttrString(monitoring, "events"));
  for (const char* name : kEventNames) {
    const OwnedRef event = events ? OwnedRef::steal(PyObject_GetAttrString(events.get(), name)) : OwnedRef();
    if (event) {
      OwnedRef::steal(
          PyObject_CallMethod(monitoring, "register_callback", "iOO", kMonitoringToolId, event.get(), Py_None));
    }
    PyErr_Clear();
  }
  OwnedRef::steal(PyObject_CallMethod(monitoring, "free_tool_id", "i", kMonitoringToolId));
  PyErr_Clear();
}

// Every location that answered DISABLE is called again: the profiler that
// records now may decide otherwise.
void restart_events() { call_method(monitoring_namespace(), "restart_events", nullptr); }

// Takes the tool id and sets the callbacks and events. RuntimeError when
// another tool holds the id (nothing is changed then).
void claim_tool(Registry& held) {
  PyObject* monitoring = monitoring_namespace();
  OwnedRef holder = call_method(monitoring, "get_tool", "i", kMonitoringToolId);
  if (holder.get() != Py_None) {
    OwnedRef shown = check_owned(PyObject_Repr(holder.get()));
    PyErr_Format(PyExc_RuntimeError,
                 "velk cannot record through sys.monitoring: its tool id %d is held by %U "
                 "(record with backend=\"profile\" instead)",
                 kMonitoringToolId, shown.get());
    throw PythonError{};
  }
  call_method(monitoring, "use_tool_id", "is", kMonitoringToolId, kMonitoringToolName);
  undo_on_failure(
      [&] {
        OwnedRef events = check_owned(PyObject_GetAttrString(monitoring, "events"));
        long mask = 0;
        for (size_t i = 0; i < kEventNames.size(); ++i) {
          OwnedRef event = check_owned(PyObject_GetAttrString(events.get(), kEventNames[i]));
          const long bit = PyLong_AsLong(event.get());
          if (bit == -1 && PyErr_Occurred()) throw PythonError{};
          mask |= bit;
          OwnedRef function = check_owned(PyCFunction_NewEx(&callback_definitions[i], nullptr, nullptr));
          call_method(monitoring, "register_callback", "iOO", kMonitoringToolId, event.get(), function.get());
        }
        held.disable = check_owned(PyObject_GetAttrString(monitoring, "DISABLE"));
        call_method(monitoring, "set_events", "il", kMonitoringToolId, mask);
      },
      [&] {
        // Leaves the id as it found it; a failure here adds nothing to the first.
        SavedError failure;
        release_tool_quietly();
        failure.restore();
      });
}

void register_monitoring(PyObject* profiler) {
  if (!PyCallable_Check(profiler)) {
    PyErr_SetString(PyExc_TypeError, "profiler must be callable");
    throw PythonError{};
  }
  OwnedRef native = new_velk_profiler(create_profiler_state(profiler));
  ProfilerState& state = *profiler_state_of(native.get(), velk_profiler_type());
  state.options.backend = Backend::kMonitoring;
  state.registering_thread = PyThread_get_thread_ident();
  if (state.options.threading)
    state.thread_bootstrap_code = thread_method_code("_bootstrap_inner");  // admits new threads

  Registry& held = registry();
  const bool claimed = held.profilers.empty();
  if (claimed) claim_tool(held);
  // Locations disabled under other decisions (by an earlier profiler, even
  // one long stopped) are enabled again.
  std::string signature = decision_signature(state);
  if (held.disable_signature != signature) {
    if (held.disabled_since) {
      undo_on_failure([] { restart_events(); },
                      [&] {
                        if (claimed) release_tool_quietly();
                      });
      held.disabled_since = false;
    }
    held.disable_signature = std::move(signature);
  }
  held.profilers.push_back(OwnedRef::new_reference(native.get()));
  registry_changed(held);
  undo_on_failure([&] { bind_to_context(native.get(), state.context); }, [&] { leave_monitoring(native.get()); });

  OwnedRef attribute = check_owned(PyUnicode_FromString("native_profiler"));
  undo_on_failure([&] { check_status(PyObject_SetAttr(profiler, attribute.get(), native.get())); },
                  [&] { leave_monitoring(native.get()); });
}

}  // namespace
#endif

PyObject* register_monitoring_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames = {"profiler"};
    auto [profiler] = parse_arguments("register_monitoring_profiler()", kNames, args, nargs, kwnames);
#if VELK_HAS_MONITORING
    register_monitoring(profiler);
    Py_RETURN_NONE;
#else
    (void)profiler;
    PyErr_SetString(PyExc_RuntimeError, "sys.monitoring needs Python 3.12 or later");
    throw PythonError{};
#endif
  });
}

void leave_monitoring(PyObject* profiler) {
#if VELK_HAS_MONITORING
  Registry& held = registry();
  for (size_t i = held.profilers.size(); i-- > 0;) {
    if (held.profilers[i].get() != profiler) continue;
    OwnedRef leaving = std::move(held.profilers[i]);
    held.profilers.erase(held.profilers.begin() + static_cast<std::ptrdiff_t>(i));
    registry_changed(held);
    if (held.profilers.empty()) {
      release_tool_quietly();
      held.disable = OwnedRef();
    }
    return;
  }
#else
  (void)profiler;
#endif
}

}  // namespace velk
