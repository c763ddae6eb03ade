// velk's own names: the configuration keys and attributes the profiler
// reads, and the modules and functions of the velk package it calls.
#pragma once

#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {

namespace names {
// Each name here is a C++17 inline variable, so every translation unit that includes this header
// shares the one object per name instead of making its own copy.
inline InternedName config{"config"};
inline InternedName db_path{"db_path"};
inline InternedName one_trace_per_test{"one_trace_per_test"};
inline InternedName trace_id{"trace_id"};
inline InternedName source{"source"};
inline InternedName register_threading_profiler{"register_threading_profiler"};
inline InternedName filters{"filters"};
inline InternedName include_frames{"include_frames"};
inline InternedName ignore_frames{"ignore_frames"};
inline InternedName sqlite_busy_timeout{"sqlite_busy_timeout"};
inline InternedName threading{"threading"};
inline InternedName lightweight_repr{"lightweight_repr"};
inline InternedName part_size{"part_size"};
inline InternedName memory_ceiling{"memory_ceiling"};
inline InternedName value_options{"value_options"};
inline InternedName max_records{"max_records"};
inline InternedName max_trace_bytes{"max_trace_bytes"};
inline InternedName keep_last{"keep_last"};
inline InternedName share_values{"share_values"};
inline InternedName keep_outside_tests{"keep_outside_tests"};
inline InternedName dump_msgpack{"dump_msgpack"};
inline InternedName dump_msgpack_lightweight_repr{"dump_msgpack_lightweight_repr"};
// Unlike its neighbours, the text is upper-case while the C++ identifier is lower-case, so any
// lookup goes by the text "COMMIT_SHA".
inline InternedName commit_sha{"COMMIT_SHA"};
inline InternedName save_trace_in_sqlite{"save_trace_in_sqlite"};
inline InternedName timeout{"timeout"};
inline InternedName msgpack{"msgpack"};
inline InternedName summary{"summary"};
inline InternedName load_plugin_data{"load_plugin_data"};
}  // namespace names

namespace modules {
// Module paths are ModuleName rather than InternedName and are dotted paths inside the velk
// package. velk.secrets, which redaction.cpp imports, is not listed here; that file declares its
// own local ModuleName, as object_capture.cpp does for velk.serialize.
inline ModuleName velk_plugins{"velk.plugins"};
inline ModuleName velk_serialize{"velk.serialize"};
inline ModuleName velk_version{"velk.version"};
inline ModuleName velk_git{"velk.git"};
inline ModuleName velk_db{"velk.db"};
}  // namespace modules

}  // namespace velk
