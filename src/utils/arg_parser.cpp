/*
 * Fills one output slot per parameter name from a vectorcall argument list. Positional arguments
 * come first and take slots in order. Each keyword is then matched to its slot by name. Errors are
 * raised as a TypeError in this order: too many positional arguments, an unknown keyword, a value
 * given twice, then every missing name listed together.
 */
#include "utils/arg_parser.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "utils/errors.hpp"

namespace velk {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
static std::string join_names(const std::vector<const char*>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    joined += '\'';
    joined += names[i];
    joined += '\'';
  }
  return joined;
}

void parse_required_arguments(const char* function, std::span<const char* const> names, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  const auto count = static_cast<Py_ssize_t>(names.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", function, count, nargs,
                 nargs == 1 ? "was" : "were");
    throw PythonError{};
  }
  // Slots past the positional ones start null, so the keyword pass can spot an argument given
  // twice and the last pass can spot missing ones.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;

  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const char* keyword_text = PyUnicode_AsUTF8(keyword);
    if (keyword_text == nullptr) throw PythonError{};
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (std::strcmp(names[i], keyword_text) == 0) slot = i;
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", function, keyword);
      throw PythonError{};
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", function, names[slot]);
      throw PythonError{};
    }
    // Keyword values follow the positional ones in a vectorcall array, so keyword k sits at
    // args[nargs + k].
    out[slot] = args[nargs + k];
  }

  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    // For example, with 'a' and 'b' both missing the message reads "missing 2 required positional
    // arguments: 'a' and 'b'".
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", function, missing.size(),
                 missing.size() == 1 ? "" : "s", join_names(missing).c_str());
    throw PythonError{};
  }
}

}  // namespace velk
