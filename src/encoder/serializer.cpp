#include "encoder/serializer.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/names.hpp"
#include "utils/compat.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {
namespace {

// A sequence of integers 0 to 255 other than bytes, copied byte by byte.
std::string copy_byte_sequence(PyObject* result) {
  if (PyUnicode_Check(result)) {
    PyErr_SetString(PyExc_TypeError, "the serializer returned a str; expected bytes");
    throw PythonError{};
  }
  if (PyByteArray_Check(result)) {
    return std::string(PyByteArray_AS_STRING(result), static_cast<size_t>(PyByteArray_GET_SIZE(result)));
  }
  if (!PySequence_Check(result)) raise_conversion_refusal(result, "Sequence");
  OwnedRef iterator = check_owned(PyObject_GetIter(result));
  std::string bytes;
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyLong_Check(item.get())) raise_conversion_refusal(item.get(), "u8");
    const long value = PyLong_AsLong(item.get());
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    if (value < 0 || value > 255) {
      PyErr_SetString(PyExc_OverflowError, "serializer result holds an integer outside 0 to 255");
      throw PythonError{};
    }
    bytes.push_back(static_cast<char>(value));
  }
  if (PyErr_Occurred()) throw PythonError{};
  return bytes;
}

// What velk.serialize held at the last look-up of a form's function, and
// the versions of sys.modules and of the module's dict then: while neither
// dict has changed, neither has the function. (Dicts carry a version that
// moves with every change up to 3.13; later versions look up every time.)
struct LastLookup {
  PyObject* modules = nullptr;  // compared by address only; sys.modules lives as long as the interpreter
  uint64_t modules_version = 0;
  OwnedRef module;
  PyObject* module_dict = nullptr;  // the module's, for its life
  uint64_t module_version = 0;
  OwnedRef function;
  bool native = false;  // velk's own encoder of the form
};

LastLookup& last_lookup(bool lightweight_repr) {
  static LastLookup* const last = new LastLookup[2];  // never destroyed: it holds Python objects at exit
  return last[lightweight_repr ? 1 : 0];
}

// The last look-up while it still holds (its function borrowed: valid until
// the next look-up), else null.
const LastLookup* unchanged_lookup(bool lightweight_repr) {
  const LastLookup& cached = last_lookup(lightweight_repr);
  if (!compat::kDictVersions || !cached.function) return nullptr;
  PyObject* modules = PyImport_GetModuleDict();
  if (cached.modules == modules && cached.modules_version == compat::dict_version(modules) &&
      PyModule_CheckExact(cached.module.get()) && cached.module_version == compat::dict_version(cached.module_dict)) {
    return &cached;
  }
  return nullptr;
}

OwnedRef serializer_function(bool lightweight_repr) {
  LastLookup& cached = last_lookup(lightweight_repr);
  PyObject* modules = PyImport_GetModuleDict();
  OwnedRef module = import_module(modules::velk_serialize);
  PyObject* name = lightweight_repr ? names::dump_msgpack_lightweight_repr.get() : names::dump_msgpack.get();
  OwnedRef function = module_attribute(module.get(), name);
  if (PyModule_CheckExact(module.get()) && PyDict_CheckExact(modules) &&
      PyDict_GetItemWithError(modules, modules::velk_serialize.name()) == module.get()) {
    // The versions read after the look-ups, which ran no code of the module
    // (a plain module's dict is read directly).
    PyObject* module_dict = PyModule_GetDict(module.get());
    LastLookup fresh{
        modules,
        compat::dict_version(modules),
        OwnedRef::new_reference(module.get()),
        module_dict,
        compat::dict_version(module_dict),
        OwnedRef::new_reference(function.get()),
        is_native_encoder(function.get(), lightweight_repr ? EncoderForm::kLightweight : EncoderForm::kFull)};
    std::swap(fresh, cached);
  }
  return function;
}

}  // namespace

ValueSerializer::ValueSerializer(bool lightweight_repr, const EncoderOptions& options)
    : form_(lightweight_repr ? EncoderForm::kLightweight : EncoderForm::kFull), options_(options) {
  // velk's own encoder is called directly: its function object is not held.
  if (const LastLookup* cached = unchanged_lookup(lightweight_repr)) {
    native_ = cached->native;
    if (!native_) function_ = OwnedRef::new_reference(cached->function.get());
    return;
  }
  function_ = serializer_function(lightweight_repr);
  native_ = is_native_encoder(function_.get(), form_);
}

void ValueSerializer::write(PyObject* value, msgpack::BufferWriter& out, const SharedValues* shared) const {
  if (native_) {
    encode_value(value, form_, options_, out, shared);
    return;
  }
  OwnedRef result = check_owned(PyObject_CallOneArg(function_.get(), value));
  if (PyBytes_Check(result.get())) {
    out.raw(std::string_view(PyBytes_AS_STRING(result.get()), static_cast<size_t>(PyBytes_GET_SIZE(result.get()))));
  } else {
    out.raw(copy_byte_sequence(result.get()));
  }
}

void ValueSerializer::write_variables(std::span<const Variable> variables, msgpack::BufferWriter& out,
                                      const SharedValues* shared) const {
  if (native_) {
    encode_variables(variables, form_, options_, out, shared);
    return;
  }
  OwnedRef locals = check_owned(PyDict_New());
  for (const Variable& variable : variables) {
    check_status(PyDict_SetItem(locals.get(), variable.name, variable.value.get()));
  }
  write(locals.get(), out, shared);
}

}  // namespace velk
