#include "profiler/contexts.hpp"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "encoder/type_names.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/process_wide.hpp"

namespace velk {
namespace {

// The context variable of the bindings. Its value in a context is the
// serial of the profiler bound there (a number, not the profiler: a
// context that outlives the trace keeps nothing of it alive).
ProcessWideRef binding_variable;

// The profilers bound now, by serial (borrowed: a profiler leaves the
// table when it stops or goes). Changed and read with the interpreter lock
// held.
struct Bindings {
  std::unordered_map<uint64_t, PyObject*> bound;
  uint64_t next_serial = 1;
  uint64_t version = 1;  // changes whenever `bound` does
};

Bindings& bindings() {
  static Bindings* const instance = new Bindings();  // never destroyed: used until the process ends
  return *instance;
}

void bindings_changed(Bindings& held) {
  ++held.version;
  context_bindings::count = held.bound.size();
  context_bindings::sole = held.bound.size() == 1 ? held.bound.begin()->second : nullptr;
}

// The last answer of this thread: valid while the bindings' version holds.
struct LastAnswer {
  uint64_t serial = 0;
  uint64_t version = 0;
  PyObject* profiler = nullptr;
};
thread_local LastAnswer t_last;

}  // namespace

void bind_to_context(PyObject* profiler, ContextBinding& binding) {
  PyObject* variable = binding_variable.get([] { return PyContextVar_New("velk_trace", nullptr); });
  Bindings& held = bindings();
  const uint64_t serial = held.next_serial++;
  OwnedRef value = check_owned(PyLong_FromUnsignedLongLong(serial));
  binding.token = check_owned(PyContextVar_Set(variable, value.get()));
  binding.serial = serial;
  binding.starting_context = OwnedRef::new_reference(PyThreadState_Get()->context);
  held.bound[serial] = profiler;
  bindings_changed(held);
}

void forget_context_binding(const ContextBinding& binding) noexcept {
  if (binding.serial == 0) return;
  Bindings& held = bindings();
  held.bound.erase(binding.serial);
  bindings_changed(held);
}

void unbind_from_context(ContextBinding& binding) noexcept {
  if (binding.serial == 0) return;
  forget_context_binding(binding);
  const uint64_t serial = std::exchange(binding.serial, 0);
  const OwnedRef token = std::move(binding.token);
  PyObject* variable = binding_variable.made();
  if (variable == nullptr || !token) return;
  SavedError pending;
  // Reset only where this binding is the one in force: a token of another
  // context is refused, and a later binding in this one stays.
  PyObject* current = nullptr;
  if (PyContextVar_Get(variable, nullptr, &current) == 0 && current != nullptr) {
    const unsigned long long found = PyLong_AsUnsignedLongLong(OwnedRef::steal(current).get());
    if (found == serial && PyContextVar_Reset(variable, token.get()) < 0) PyErr_Clear();
  }
  pending.restore();
}

PyObject* context_profiler() noexcept {
  PyObject* variable = binding_variable.made();
  if (variable == nullptr) return nullptr;
  PyObject* value = nullptr;
  if (PyContextVar_Get(variable, nullptr, &value) < 0) {
    PyErr_Clear();
    return nullptr;
  }
  if (value == nullptr) return nullptr;
  const unsigned long long serial = PyLong_AsUnsignedLongLong(OwnedRef::steal(value).get());
  if (serial == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // a value that is no serial (the program set it) binds nothing
    return nullptr;
  }
  Bindings& held = bindings();
  if (t_last.serial == serial && t_last.version == held.version) return t_last.profiler;
  const auto found = held.bound.find(serial);
  PyObject* profiler = found != held.bound.end() ? found->second : nullptr;
  t_last = LastAnswer{serial, held.version, profiler};
  return profiler;
}

std::optional<std::string> running_task_name() noexcept {
  SavedError pending;
  std::optional<std::string> name;
  try {
    // Only where asyncio runs already: nothing is imported for this.
    static ProcessWideRef module_name;
    OwnedRef tasks =
        OwnedRef::steal(PyImport_GetModule(module_name.get([] { return PyUnicode_InternFromString("_asyncio"); })));
    if (!tasks) throw PythonError{};
    OwnedRef loop = check_owned(PyObject_CallMethod(tasks.get(), "_get_running_loop", nullptr));
    if (loop.get() != Py_None) {
      // The running task of each loop, as asyncio keeps it (3.9 to 3.13).
      OwnedRef current_tasks = check_owned(PyObject_GetAttrString(tasks.get(), "_current_tasks"));
      if (!PyDict_Check(current_tasks.get())) throw PythonError{};
      OwnedRef task = OwnedRef::new_reference(PyDict_GetItemWithError(current_tasks.get(), loop.get()));
      if (!task && PyErr_Occurred()) throw PythonError{};
      OwnedRef task_type = check_owned(PyObject_GetAttrString(tasks.get(), "Task"));
      if (!task) {
        // A callback of the loop, outside any task.
      } else if (reinterpret_cast<PyObject*>(Py_TYPE(task.get())) == task_type.get()) {
        OwnedRef text = check_owned(PyObject_CallMethod(task.get(), "get_name", nullptr));
        OwnedRef escaped;
        name = std::string(utf8_escaped_view(text.get(), escaped));
      } else {
        name = type_name_text(Py_TYPE(task.get()));
      }
    }
  } catch (const PythonError&) {
    PyErr_Clear();
  } catch (const std::exception&) {
    name.reset();
  }
  pending.restore();
  return name;
}

}  // namespace velk
