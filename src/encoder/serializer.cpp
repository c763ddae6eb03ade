#include "encoder/serializer.hpp"

#include <string>

#include "common/names.hpp"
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

}  // namespace

ValueSerializer::ValueSerializer(bool lightweight_repr, const EncoderOptions& options)
    : form_(lightweight_repr ? EncoderForm::kLightweight : EncoderForm::kFull), options_(options) {
  OwnedRef module = import_module(modules::velk_serialize);
  PyObject* name = lightweight_repr ? names::dump_msgpack_lightweight_repr.get() : names::dump_msgpack.get();
  function_ = module_attribute(module.get(), name);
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
    check_status(PyDict_SetItem(locals.get(), variable.name.get(), variable.value.get()));
  }
  write(locals.get(), out, shared);
}

}  // namespace velk
