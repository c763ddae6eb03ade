// The extension module velk._velk.
#include <Python.h>

#include <atomic>
#include <vector>

#include "common/messages.hpp"
#include "encoder/value_encoder.hpp"
#include "lib/registration.hpp"
#include "profiler/monitoring.hpp"
#include "utils/compat.hpp"
#include "utils/errors.hpp"
#include "utils/frames.hpp"
#include "utils/ref.hpp"

namespace velk {
namespace {

constexpr int64_t kNoInterpreter = -1;
std::atomic<int64_t> owning_interpreter{kNoInterpreter};
std::atomic<PyObject*> module_object{nullptr};


PyMethodDef register_noop_profiler_definition = {"register_noop_profiler", register_noop_profiler, METH_NOARGS,
                                                 "register_noop_profiler()\n--\n\n"};
PyMethodDef dump_msgpack_definition = {
    "_dump_msgpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack)),
    METH_FASTCALL | METH_KEYWORDS,
    "_dump_msgpack(value, options=None)\n--\n\nThe full MessagePack form of a value, as velk records it."};
PyMethodDef dump_msgpack_lightweight_repr_definition = {
    "_dump_msgpack_lightweight_repr",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack_lightweight_repr)),
    METH_FASTCALL | METH_KEYWORDS,
    "_dump_msgpack_lightweight_repr(value, options=None)\n--\n\n"
    "The lightweight MessagePack form of a value, as velk records it."};
PyMethodDef register_profiler_definition = {
    "register_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_profiler)),
    METH_FASTCALL | METH_KEYWORDS, "register_profiler(profiler)\n--\n\n"};

PyMethodDef register_monitoring_profiler_definition = {
    "_register_monitoring_profiler",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_monitoring_profiler)),
    METH_FASTCALL | METH_KEYWORDS,
    "_register_monitoring_profiler(profiler)\n--\n\n"
    "As register_profiler, recording through sys.monitoring (Python 3.12 and later)."};

// _frame_variables(frame, direct, form=None): a function frame's variables
// as the hook reads them (direct: None when the frame is read through the
// public API), or through the public API; with a form ("full" or
// "lightweight"), as velk encodes them with the default options. For the
// tests that hold the two ways alike.
PyObject* frame_variables(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || nargs > 3 || !PyFrame_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "_frame_variables(frame, direct, form=None) takes a frame, a bool and a form");
    return nullptr;
  }
  const int direct = PyObject_IsTrue(args[1]);
  if (direct < 0) return nullptr;
  auto* frame = reinterpret_cast<PyFrameObject*>(args[0]);
  PyObject* form_name = nargs == 3 ? args[2] : Py_None;
  if (form_name == Py_None) {
    if (direct == 0) return frames::public_locals(frame);
    PyObject* variables = frames::fast_locals(frame);
    if (variables == nullptr && !PyErr_Occurred()) Py_RETURN_NONE;
    return variables;
  }
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!PyUnicode_Check(form_name)) raise_conversion_refusal(form_name, "str");
    const EncoderForm form = PyUnicode_CompareWithASCIIString(form_name, "lightweight") == 0 ? EncoderForm::kLightweight
                                                                                             : EncoderForm::kFull;
    msgpack::ByteBuffer buffer;
    msgpack::BufferWriter writer{msgpack::BufferSink(buffer)};
    if (direct != 0) {
      std::vector<Variable> variables;
      if (!frames::read_variables(frame, variables)) Py_RETURN_NONE;
      encode_variables(variables, form, default_encoder_options(), writer);
    } else {
      OwnedRef locals = check_owned(frames::public_locals(frame));
      encode_value(locals.get(), form, default_encoder_options(), writer);
    }
    return check_owned(PyBytes_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(buffer.size()))).release();
  });
}

PyMethodDef frame_variables_definition = {
    "_frame_variables", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frame_variables)), METH_FASTCALL,
    "_frame_variables(frame, direct, form=None)\n--\n\n"
    "A function frame's variables read from the frame (None where the public API is used), or through the public "
    "API; with a form (\"full\" or \"lightweight\"), encoded."};

OwnedRef new_function(PyObject* module, PyMethodDef* definition) {
  OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return OwnedRef();
  return OwnedRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
}

// The native value encoders are private attributes of the module (its
// public names are the two registration functions): velk.serialize exports
// them under public names, and the hook recognises them there.
bool add_encoder(PyObject* module, PyMethodDef* definition, EncoderForm form) {
  OwnedRef function = new_function(module, definition);
  if (!function || PyObject_SetAttrString(module, definition->ml_name, function.get()) < 0) return false;
  // The module keeps the function for the life of the process.
  remember_native_encoder(form, function.get());
  return true;
}

// Adds a private function bound to the module, outside __all__.
bool add_extra_function(PyObject* module, PyMethodDef* definition) {
  OwnedRef function = new_function(module, definition);
  return function && PyObject_SetAttrString(module, definition->ml_name, function.get()) == 0;
}

// Adds a function bound to the module, appending its name to __all__.
bool add_function(PyObject* module, PyMethodDef* definition) {
  OwnedRef function = new_function(module, definition);
  if (!function) return false;
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;

  OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = OwnedRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (PyList_Append(all.get(), name.get()) < 0) return false;
  return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

// Creating the module: one per process. A second import, a reload or an
// import after removal from sys.modules all give the module built first (its
// native state is the process's); another interpreter is refused.
PyObject* create_module(PyObject* spec, PyModuleDef* /*definition*/) {
  const int64_t interpreter = compat::current_interpreter_id();
  if (interpreter < 0) return nullptr;
  int64_t expected = kNoInterpreter;
  if (!owning_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    PyErr_SetString(PyExc_ImportError, messages::kSubInterpreters);
    return nullptr;
  }
  if (PyObject* existing = module_object.load()) return compat::new_ref(existing);
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

// Filling it, once: the interpreter runs this at every import of the module
// that create_module gave.
int exec_module(PyObject* module) {
  if (module_object.load() == module) return 0;
  if (!add_function(module, &register_noop_profiler_definition) ||
      !add_function(module, &register_profiler_definition) ||
      !add_encoder(module, &dump_msgpack_definition, EncoderForm::kFull) ||
      !add_encoder(module, &dump_msgpack_lightweight_repr_definition, EncoderForm::kLightweight) ||
      !add_extra_function(module, &register_monitoring_profiler_definition) ||
      !add_extra_function(module, &frame_variables_definition)) {
    return -1;
  }
  PyObject* stored = nullptr;
  if (!module_object.compare_exchange_strong(stored, module)) return 0;
  // The process keeps one reference for the module's whole life.
  OwnedRef::new_reference(module).release();
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    VELK_MODULE_SLOT_INTERPRETERS VELK_MODULE_SLOT_GIL{0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_velk", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velk

PyMODINIT_FUNC PyInit__velk(void) { return PyModuleDef_Init(&velk::module_definition); }
