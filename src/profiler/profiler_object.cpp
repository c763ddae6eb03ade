#include "profiler/profiler_object.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "profiler/hook.hpp"
#include "profiler/persistence.hpp"
#include "profiler/pipeline.hpp"
#include "profiler/trace_document.hpp"
#include "utils/arg_parser.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/messages.hpp"

namespace velk {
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
      leave_thread(self, state);
    } else {
      install_hook(self, state);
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
    state.stopped = true;
    leave_thread(self, state);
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
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), index++, key);
        stack.push_back(value);
      }
    }
    auto [frame, event, arg] = parse_arguments("VelkProfiler()", kNames, stack.data(), nargs, kwnames.get());
    if (!PyUnicode_Check(event)) raise_conversion_refusal(event, "str");
    const OwnedRef keep_alive = OwnedRef::new_reference(self);
    ProfilerState& state = state_of(self);
    const bool is_call = PyUnicode_CompareWithASCIIString(event, "call") == 0;
    if (is_call || PyUnicode_CompareWithASCIIString(event, "return") == 0) {
      if (!PyFrame_Check(frame)) raise_conversion_refusal(frame, "frame");
      if (process_event(self, reinterpret_cast<PyFrameObject*>(frame), arg, is_call ? Event::kCall : Event::kReturn) < 0) {
        throw PythonError{};
      }
    }
    state.adopt_forked_process();
    if (state.stopped) {
      leave_thread(self, state);
    } else if (PyThreadState_Get()->c_profileobj == self) {
      install_hook(self, state);
    }
    Py_RETURN_NONE;
  });
}

// The current trace id (a new one at each test start, and in a forked child).
PyObject* get_trace_id(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    ProfilerState& state = state_of(self);
    state.adopt_forked_process();
    std::string trace_id;
    {
      std::lock_guard lock(state.trace_id_mutex);
      trace_id = state.trace_id;
    }
    return new_str(trace_id);
  });
}

// The profiler holds frames (the calls still running on each thread), the
// previous profile functions and the plugins' callables: any of them may
// refer back to the profiler (a function that stops the trace holds the
// companion object in its locals), so the collector must see them.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const ProfilerState* state = reinterpret_cast<VelkProfilerObject*>(self)->state;
  if (state == nullptr) return 0;
  if (const int result = state->threads.traverse(visit, arg)) return result;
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
  PyObject_GC_UnTrack(self);
  delete reinterpret_cast<VelkProfilerObject*>(self)->state;
  reinterpret_cast<VelkProfilerObject*>(self)->state = nullptr;
  auto free_function = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_function(self);
  Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"save_request_in_db", save_request_in_db, METH_NOARGS, "save_request_in_db($self)\n--\n\n"},
    {"build_trace", build_trace, METH_NOARGS, "build_trace($self)\n--\n\n"},
    {"register_threading_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_threading_profiler)),
     METH_FASTCALL | METH_KEYWORDS, "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"},
    {"stop", stop, METH_NOARGS, "stop($self)\n--\n\nRecord nothing more and give every hooked thread back its previous profile function."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"trace_id", get_trace_id, nullptr, "The id under which the records are saved now.", nullptr},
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
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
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
