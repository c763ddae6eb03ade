/*
 * Turns Python str, bool, int and sequence values into native views, strings and integers, and
 * native text back into str. Each failure leaves a Python error set and throws PythonError; a
 * value of the wrong type is refused through raise_conversion_refusal.
 */
#include "utils/convert.hpp"

#include <cstring>

#include "utils/errors.hpp"
#include "utils/ref.hpp"

namespace velk {

std::string_view utf8_view(PyObject* text) {
  if (!PyUnicode_Check(text)) raise_conversion_refusal(text, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw PythonError{};
  // The view points into the str's cached UTF-8 buffer, so it stays valid only while the caller
  // keeps `text` alive.
  return std::string_view(data, static_cast<size_t>(size));
}

std::string_view utf8_escaped_view(PyObject* text, OwnedRef& escaped_owner) {
  if (!PyUnicode_Check(text)) raise_conversion_refusal(text, "str");
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string_view(data, static_cast<size_t>(size));
  // The strict encoding failed (a lone surrogate, for instance) and set an error, which is cleared
  // before the escaping encoding; `escaped_owner` keeps those bytes alive for the returned view.
  PyErr_Clear();
  escaped_owner = check_owned(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  return std::string_view(PyBytes_AS_STRING(escaped_owner.get()),
                          static_cast<size_t>(PyBytes_GET_SIZE(escaped_owner.get())));
}

std::optional<bool> exact_bool(PyObject* value) {
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  PyTypeObject* type = Py_TYPE(value);
  // Matched by type name with strcmp, so numpy is never imported; either spelling of the name is
  // accepted.
  if (std::strcmp(type->tp_name, "numpy.bool_") == 0 || std::strcmp(type->tp_name, "numpy.bool") == 0) {
    if (type->tp_as_number != nullptr && type->tp_as_number->nb_bool != nullptr) {
      const int truth = type->tp_as_number->nb_bool(value);
      // A negative truth means the slot failed; clearing its error keeps the promise of nullopt
      // with no error set.
      if (truth >= 0) return truth != 0;
      PyErr_Clear();
    }
  }
  return std::nullopt;
}

uint64_t to_u64(PyObject* value) {
  OwnedRef index;
  if (!PyLong_Check(value)) {
    index = check_owned(PyNumber_Index(value));
    value = index.get();
  }
  const unsigned long long result = PyLong_AsUnsignedLongLong(value);
  // All bits set is also a valid result (18446744073709551615), so only a pending error marks
  // failure; a negative int fails with OverflowError.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return result;
}

std::vector<std::string> to_text_list(PyObject* value, const char* sequence_kind) {
  if (PyUnicode_Check(value)) raise_str_for_list(value);
  if (!PySequence_Check(value)) raise_conversion_refusal(value, sequence_kind);
  OwnedRef iterator = check_owned(PyObject_GetIter(value));
  std::vector<std::string> texts;
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) texts.push_back(utf8_text(item.get()));
  // PyIter_Next returns null both at the end and on failure; only a pending error tells them
  // apart.
  if (PyErr_Occurred()) throw PythonError{};
  return texts;
}

PyObject* new_str(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace velk
