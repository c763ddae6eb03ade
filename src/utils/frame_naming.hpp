// The two names of a frame: its path (file relative to the current
// directory, ":", line) and its qualified name (module "." qualified name).
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Appends the path to `out`; `directory` is a buffer for the current
// directory, which is read anew on every call. Throws PythonError (a
// non-str file name, a bad line).
void frame_path(PyFrameObject* frame, std::string& out, std::string& directory);

// Appends the qualified name to `out`; false when none can be found. Throws
// PythonError for failures outside the fallback search.
bool frame_qualname(PyFrameObject* frame, std::string& out);

// The file part of a path: `filename` relative to `directory` when it lies
// inside it, compared component by component; otherwise `filename` itself.
std::string_view relative_file_part(std::string_view filename, std::string_view directory);

}  // namespace velk
