#include "profiler/profiler_object.hpp"

#include <array>

#include "profiler/hook.hpp"
#include "profiler/persistence.hpp"
#include "profiler/trace_document.hpp"
#include "utils/arg_parser.hpp"
#include "utils/errors.hpp"
#include "utils/messages.hpp"

namespace velk {
namespace {

PyTypeObject* profiler_type = nullptr;

ProfilerState& state_of(PyObject* self) { return *reinterpret_cast<VelkProfilerObject*>(self)->state; }

PyObject* save_request_in_db(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    save_trace(state_of(self));
    Py_RETURN_NONE;
  });
}

PyObject* build_trace(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] { return build_trace_document(state_of(self)).release(); });
}

PyObject* register_threading_profiler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    static constexpr std::array<const char*, 3> kNames = {"_frame", "_event", "_arg"};
    parse_arguments("VelkProfiler.register_threading_profiler()", kNames, args, nargs, kwnames);
    // Replaces the Python-level function through which `threading` has just
    // called us: from the thread's next event on, the C hook runs.
    PyEval_SetProfile(profile_hook, self);
    Py_RETURN_NONE;
  });
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, messages::kNoConstructor);
  return nullptr;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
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
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "velk._velk.VelkProfiler",
    sizeof(VelkProfilerObject),
    0,
    Py_TPFLAGS_DEFAULT,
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
