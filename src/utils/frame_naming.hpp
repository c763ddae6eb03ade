// The two names of a frame: its path (file relative to the current
// directory, ":", line) and its qualified name (module "." qualified name).
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Throws PythonError (a missing attribute, a non-str file name, a bad line).
std::string frame_path(PyFrameObject* frame);

// The qualified name, or nullopt when none can be found. Throws PythonError
// for failures outside the fallback search.
std::optional<std::string> frame_qualname(PyFrameObject* frame);

// The file part of a path: `filename` relative to `directory` when it lies
// inside it, compared component by component; otherwise `filename` itself.
std::string_view relative_file_part(std::string_view filename, std::string_view directory);

}  // namespace velk
