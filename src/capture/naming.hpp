// The two names of a frame: its path (file relative to the current
// directory, ":", line) and its qualified name (module "." qualified name).
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Buffers that frame_path reuses on a thread: the current directory (read
// anew on every call) and the last relativisation, reused while the
// directory and the file name are the same texts.
struct PathScratch {
  std::string directory;
  // The directory read last, and the count of directory changes then (see
  // watch_current_directory()).
  bool directory_known = false;
  bool directory_readable = false;
  uint64_t directory_changes = 0;
  std::string memo_directory;
  std::string memo_filename;
  size_t memo_offset = 0;
};

// Lets frame_path() keep the current directory between events instead of
// reading it at every one: an audit hook counts the changes Python code
// makes (os.chdir, os.fchdir, and a rename or removal of a directory, which
// may be the current one or one above it). Without the hook (another audit
// hook refused it) the directory is read at every event.
void watch_current_directory();

// Appends the path to `out`; `code` is the frame's code object. Throws
// PythonError (a non-str file name, a bad line).
void frame_path(PyFrameObject* frame, PyObject* code, std::string& out, PathScratch& scratch);

// Appends the file part of `code`'s file name (relative to the current
// directory when inside it) to `out`. Throws PythonError.
void append_file_part(PyObject* code, std::string& out, PathScratch& scratch);

// Appends the qualified name to `out`; false when none can be found;
// `code` is the frame's code object. Throws PythonError for failures
// outside the fallback search.
bool frame_qualname(PyFrameObject* frame, PyObject* code, std::string& out);

// The file part of a path: `filename` relative to `directory` when it lies
// inside it, compared component by component; otherwise `filename` itself.
std::string_view relative_file_part(std::string_view filename, std::string_view directory);

}  // namespace velk
