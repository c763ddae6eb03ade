// Attribute and key names made once per process as interned str objects.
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
inline InternedName config{"config"};
inline InternedName db_path{"db_path"};
inline InternedName one_trace_per_test{"one_trace_per_test"};
inline InternedName trace_id{"trace_id"};
inline InternedName source{"source"};
inline InternedName main_thread{"main_thread"};
inline InternedName current_thread{"current_thread"};
inline InternedName native_id{"native_id"};
inline InternedName name{"name"};
inline InternedName register_threading_profiler{"register_threading_profiler"};
inline InternedName setprofile{"setprofile"};
inline InternedName filters{"filters"};
inline InternedName include_frames{"include_frames"};
inline InternedName ignore_frames{"ignore_frames"};
inline InternedName sqlite_busy_timeout{"sqlite_busy_timeout"};
inline InternedName threading{"threading"};
inline InternedName lightweight_repr{"lightweight_repr"};
inline InternedName part_size{"part_size"};
inline InternedName memory_ceiling{"memory_ceiling"};
inline InternedName value_options{"value_options"};
inline InternedName builtins_key{"__builtins__"};
inline InternedName dunder_name{"__name__"};
inline InternedName dunder_module{"__module__"};
inline InternedName dunder_qualname{"__qualname__"};
inline InternedName fget{"fget"};
inline InternedName self{"self"};
inline InternedName cls{"cls"};
inline InternedName getattr_static{"getattr_static"};
inline InternedName property{"property"};
inline InternedName dump_msgpack{"dump_msgpack"};
inline InternedName dump_msgpack_lightweight_repr{"dump_msgpack_lightweight_repr"};
inline InternedName getLogger{"getLogger"};
inline InternedName warning{"warning"};
inline InternedName exc_info{"exc_info"};
inline InternedName version{"__version__"};
inline InternedName commit_sha{"COMMIT_SHA"};
inline InternedName argv{"argv"};
inline InternedName save_trace_in_sqlite{"save_trace_in_sqlite"};
inline InternedName timeout{"timeout"};
inline InternedName msgpack{"msgpack"};
inline InternedName load_plugin_data{"load_plugin_data"};
inline InternedName Mapping{"Mapping"};
}  // namespace names

}  // namespace velk
