// The argument parser of the functions that take arguments: every parameter
// is required and may be given by position or by keyword.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace velk {

// Fills `out` (one slot per name, borrowed references) from a vectorcall
// argument list. Throws PythonError with the TypeError texts of the module:
// too many positional arguments, missing arguments, an unexpected keyword, or
// an argument given twice. `function` is the name part, e.g.
// "register_profiler()".
void parse_required_arguments(const char* function, std::span<const char* const> names, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

template <size_t N>
std::array<PyObject*, N> parse_arguments(const char* function, const std::array<const char*, N>& names,
                                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  parse_required_arguments(function, names, args, nargs, kwnames, out);
  return out;
}

}  // namespace velk
