#include "lib/registration.hpp"

#include <array>

#include "common/messages.hpp"
#include "common/names.hpp"
#include "profiler/contexts.hpp"
#include "profiler/pipeline.hpp"
#include "profiler/profiler.hpp"
#include "profiler/raised_exceptions.hpp"
#include "utils/arg_parser.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {
namespace {

// config["threading"] as given; any failure to read it counts as false.
bool threading_requested(PyObject* config) {
  OwnedRef value = OwnedRef::steal(PyObject_GetItem(config, names::threading.get()));
  if (!value) {
    PyErr_Clear();
    return false;
  }
  return exact_bool(value.get()).value_or(false);
}

void register_profiler_object(PyObject* profiler) {
  if (!PyCallable_Check(profiler)) {
    PyErr_SetString(PyExc_TypeError, messages::kNotCallable);
    throw PythonError{};
  }
  OwnedRef native = new_velk_profiler(create_profiler_state(profiler));

  // The name is made fresh for each call.
  OwnedRef attribute = check_owned(PyUnicode_FromString("native_profiler"));
  check_status(PyObject_SetAttr(profiler, attribute.get(), native.get()));

  // The interpreter keeps its own reference to `native` for this thread; the
  // thread's profile function until now is given back when it stops.
  ProfilerState& state = *profiler_state_of(native.get(), velk_profiler_type());
  bind_to_context(native.get(), state.context);
  install_hook(native.get(), state.threads);
  state.registering_thread = PyThread_get_thread_ident();
  // Up to 3.11 the frames that end by an exception are seen as their
  // evaluation ends (later interpreters tell the monitoring events).
  if constexpr (compat::kFramesEndingByExceptionNeedEvaluator) {
    watch_frames_ending_by_exception();
    set_unobserved_code_test(drops_every_event_of);
    state.frame_evaluation.acquire();
  }

  OwnedRef config = get_attr(profiler, names::config.get());
  if (!threading_requested(config.get())) return;

  OwnedRef threading = check_owned(PyImport_Import(modules::threading.name()));
  OwnedRef method = get_attr(native.get(), names::register_threading_profiler.get());
  OwnedRef setprofile = get_attr(threading.get(), names::setprofile.get());
  check_owned(PyObject_CallOneArg(setprofile.get(), method.get()));
}

}  // namespace

PyObject* register_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    static constexpr std::array<const char*, 1> kNames = {"profiler"};
    auto [profiler] = parse_arguments("register_profiler()", kNames, args, nargs, kwnames);
    register_profiler_object(profiler);
    Py_RETURN_NONE;
  });
}

PyObject* register_noop_profiler(PyObject*, PyObject*) {
  PyEval_SetProfile(noop_profile_hook, nullptr);
  Py_RETURN_NONE;
}

}  // namespace velk
