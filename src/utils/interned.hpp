// Names made once per process as interned str objects, and the names of
// Python itself that the module looks up.
#pragma once

#include <Python.h>

#include "utils/errors.hpp"

namespace velk {

class InternedName {
 public:
  constexpr explicit InternedName(const char* text) noexcept : text_(text) {}

  // Borrowed; kept for the life of the process. Needs the interpreter lock.
  PyObject* get() {
    if (object_ == nullptr) {
      object_ = PyUnicode_InternFromString(text_);
      if (object_ == nullptr) raise_api_call_failed();
    }
    return object_;
  }

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

namespace names {
inline InternedName main_thread{"main_thread"};
inline InternedName current_thread{"current_thread"};
inline InternedName native_id{"native_id"};
inline InternedName name{"name"};
inline InternedName setprofile{"setprofile"};
inline InternedName builtins_key{"__builtins__"};
inline InternedName dunder_name{"__name__"};
inline InternedName dunder_module{"__module__"};
inline InternedName dunder_qualname{"__qualname__"};
inline InternedName dunder_func{"__func__"};
inline InternedName fget{"fget"};
inline InternedName self{"self"};
inline InternedName cls{"cls"};
inline InternedName getattr_static{"getattr_static"};
inline InternedName property{"property"};
inline InternedName getLogger{"getLogger"};
inline InternedName warning{"warning"};
inline InternedName exc_info{"exc_info"};
inline InternedName version{"__version__"};
inline InternedName argv{"argv"};
inline InternedName Mapping{"Mapping"};
}  // namespace names

}  // namespace velk
