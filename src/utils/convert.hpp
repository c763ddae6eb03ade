// Conversions of Python values into native values, with the refusals the
// callers see.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ref.hpp"

namespace velk {

// The UTF-8 text of a str, borrowed from the interpreter's cache; throws
// PythonError when the str cannot be encoded. Refuses a non-str with the
// conversion refusal for 'str'.
std::string_view utf8_view(PyObject* text);

// As utf8_view, but a str holding lone surrogates is encoded with backslash
// escapes instead of failing; `escaped_owner` then owns the bytes.
std::string_view utf8_escaped_view(PyObject* text, OwnedRef& escaped_owner);

// As utf8_view, copied.
inline std::string utf8_text(PyObject* text) { return std::string(utf8_view(text)); }

// True or False, or an object whose type name is "numpy.bool_" (by its
// truth slot). Anything else gives nullopt with no error set.
std::optional<bool> exact_bool(PyObject* value);

// An int, or an object with __index__, as an unsigned 64-bit integer.
// Throws PythonError (TypeError or OverflowError) otherwise.
uint64_t to_u64(PyObject* value);

// A sequence of str (a str itself is refused) as UTF-8 texts, in order.
// `sequence_kind` names the expected kind in the conversion refusal.
std::vector<std::string> to_text_list(PyObject* value, const char* sequence_kind);

// A new str from UTF-8 text; throws PythonError.
PyObject* new_str(std::string_view text);

}  // namespace velk
