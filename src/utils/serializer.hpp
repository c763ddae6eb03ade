// Calls into the companion serializer: a Python value to the MessagePack
// bytes of velk.serialize.dump_msgpack (or its lightweight form).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "utils/ref.hpp"

namespace velk {

// The serializer's bytes for one value, held without a copy when the
// serializer returned a bytes object.
class SerializedValue {
 public:
  std::string_view bytes() const noexcept {
    if (owner_) return std::string_view(PyBytes_AS_STRING(owner_.get()), static_cast<size_t>(PyBytes_GET_SIZE(owner_.get())));
    return copy_;
  }

 private:
  friend SerializedValue serialize_with(PyObject* serializer, PyObject* value);
  OwnedRef owner_;
  std::string copy_;
};

// The companion serializer: velk.serialize.dump_msgpack, or its lightweight
// form. Throws PythonError when the module or the function is missing.
OwnedRef companion_serializer(bool lightweight_repr);

// Calls `serializer` with `value`. Throws PythonError when it raises or its
// result is not a sequence of integers 0 to 255 (a str is refused).
SerializedValue serialize_with(PyObject* serializer, PyObject* value);

// Both of the above, for one value.
inline SerializedValue serialize_value(bool lightweight_repr, PyObject* value) {
  OwnedRef serializer = companion_serializer(lightweight_repr);
  return serialize_with(serializer.get(), value);
}

}  // namespace velk
