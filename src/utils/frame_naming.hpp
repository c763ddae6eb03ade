// The two names of a frame: its path (file relative to the current
// directory, ":", line) and its qualified name (module "." qualified name).
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Buffers that frame_path reuses on a thread: the current directory (read
// anew on every call) and the last relativisation, reused while the
// directory and the file name are the same texts.
struct PathScratch {
  std::string directory;
  std::string memo_directory;
  std::string memo_filename;
  size_t memo_offset = 0;
};

// Appends the path to `out`. Throws PythonError (a non-str file name, a bad
// line).
void frame_path(PyFrameObject* frame, std::string& out, PathScratch& scratch);

// Appends the qualified name to `out`; false when none can be found. Throws
// PythonError for failures outside the fallback search.
bool frame_qualname(PyFrameObject* frame, std::string& out);

// The file part of a path: `filename` relative to `directory` when it lies
// inside it, compared component by component; otherwise `filename` itself.
std::string_view relative_file_part(std::string_view filename, std::string_view directory);

}  // namespace velk
