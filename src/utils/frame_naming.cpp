/*
 * Builds the two names velk shows for a frame: its source location as a file path relative to the
 * current directory plus ":" and the line, and its qualified name as the module's __name__ joined
 * to a qualified name. The path is made by splitting both the file name and the directory into
 * components and cutting the file name after the last matching one. The qualified name comes from
 * the code's co_qualname when the attribute exists; otherwise it is searched for through the
 * caller's locals, "self", "cls", a class body's __qualname__ and the globals. Any failure in that
 * search is cleared and gives no name.
 */
#include "utils/frame_naming.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "filters/path_pattern.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/ref.hpp"

namespace velk {
namespace {

// When the host separator is a backslash, both it and '/' split paths; elsewhere only '/' does.
bool is_separator(char c) { return c == '/' || (kHostSeparator == '\\' && c == '\\'); }

// A path component and where it ends in the text it came from.
struct Component {
  std::string_view text;
  // Offset just past the component in the original text, so the original string can be cut there
  // without rebuilding it.
  size_t end;
};

// Components of a path; the root of an absolute path counts as one, empty
// and "." components do not.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> parts;
  size_t i = 0;
  // Example: "/a//./b" gives "/" (end 1), "a" (end 2) and "b" (end 7); doubled separators and "."
  // are dropped.
  if (!path.empty() && is_separator(path[0])) {
    parts.push_back(Component{path.substr(0, 1), 1});
    i = 1;
  }
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    const size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(Component{part, i});
  }
  return parts;
}

// The current directory, or nullopt when it cannot be read (deleted, say).
std::optional<std::string> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.data()));
      return buffer;
    }
    // ERANGE means the buffer was too small: it doubles (256, 512, ...) and retries; any other
    // error gives no directory.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// The text of an object: str(), or "<unprintable ...>" when str() raises
// (the exception is written as unraisable).
std::string text_of(PyObject* object) {
  OwnedRef text = OwnedRef::steal(PyObject_Str(object));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(data, size);
  }
  // Reached when str() raised or its UTF-8 form failed; writing the exception as unraisable also
  // clears it, so callers go on with no error set.
  PyErr_WriteUnraisable(object);
  const char* type_name = Py_TYPE(object)->tp_name;
  if (type_name == nullptr) return "<unprintable object>";
  return std::string("<unprintable ") + type_name + " object>";
}

std::string joined(PyObject* module_part, PyObject* name_part) {
  std::string result = text_of(module_part);
  result += '.';
  result += text_of(name_part);
  return result;
}

// "__module__" and "__qualname__" of an object, joined.
std::string module_and_qualname(PyObject* object) {
  OwnedRef module = get_attr(object, names::dunder_module.get());
  OwnedRef qualname = get_attr(object, names::dunder_qualname.get());
  return joined(module.get(), qualname.get());
}

// A lookup by item: the object, nullopt for a KeyError; other errors throw.
std::optional<OwnedRef> find_item(PyObject* mapping, PyObject* key) {
  OwnedRef value = OwnedRef::steal(PyObject_GetItem(mapping, key));
  if (value) return value;
  // Only a KeyError means absent; any other exception, such as one raised by a mapping's
  // __getitem__, propagates as PythonError.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError{};
  PyErr_Clear();
  return std::nullopt;
}

std::string module_name_of(PyFrameObject* frame) {
  OwnedRef globals = check_owned(compat::frame_globals(frame));
  OwnedRef name = check_owned(PyObject_GetItem(globals.get(), names::dunder_name.get()));
  return text_of(name.get());
}

// Steps through the caller's locals, "self", "cls" and the globals; throws
// on anything unexpected, which the caller turns into "no name".
std::optional<std::string> search_qualname(PyFrameObject* frame, PyObject* co_name) {
  OwnedRef back = compat::frame_back(frame);
  if (!back) return std::nullopt;

  OwnedRef back_locals = check_owned(compat::frame_locals(reinterpret_cast<PyFrameObject*>(back.get())));
  // A caller's local bound to the function's name gives that object's own __module__ and
  // __qualname__.
  if (auto found = find_item(back_locals.get(), co_name)) return module_and_qualname(found->get());

  OwnedRef locals = check_owned(compat::frame_locals(frame));
  OwnedRef inspect = import_module(modules::inspect);
  OwnedRef getattr_static = get_attr(inspect.get(), names::getattr_static.get());

  // getattr_static looks the name up without running descriptors or __getattr__; a property is
  // replaced by its getter so the getter function's names are used.
  if (auto self = find_item(locals.get(), names::self.get())) {
    OwnedRef attribute = check_owned(PyObject_CallFunctionObjArgs(getattr_static.get(), self->get(), co_name, nullptr));
    OwnedRef builtins = import_module(modules::builtins);
    OwnedRef property = get_attr(builtins.get(), names::property.get());
    const int is_property = PyObject_IsInstance(attribute.get(), property.get());
    check_status(is_property);
    if (is_property) attribute = get_attr(attribute.get(), names::fget.get());
    return module_and_qualname(attribute.get());
  }
  // "cls" counts only when it holds a type.
  if (auto cls = find_item(locals.get(), names::cls.get()); cls && PyType_Check(cls->get())) {
    OwnedRef attribute = check_owned(PyObject_CallFunctionObjArgs(getattr_static.get(), cls->get(), co_name, nullptr));
    return module_and_qualname(attribute.get());
  }

  OwnedRef globals = check_owned(compat::frame_globals(frame));
  // A __qualname__ among the locals means the frame runs a class body: that qualname is joined to
  // the module's __name__.
  if (auto class_qualname = find_item(locals.get(), names::dunder_qualname.get())) {
    OwnedRef module = check_owned(PyObject_GetItem(globals.get(), names::dunder_name.get()));
    return joined(module.get(), class_qualname->get());
  }
  // Last resort: a global of the function's name; a KeyError here ends the search with no name.
  OwnedRef global = check_owned(PyObject_GetItem(globals.get(), co_name));
  return module_and_qualname(global.get());
}

}  // namespace

std::string_view relative_file_part(std::string_view filename, std::string_view directory) {
  const std::vector<Component> base = components(directory);
  const std::vector<Component> file = components(filename);
  // Example: directory "/home/u" and "/home//u/x.py" give "x.py"; an empty directory, a shorter
  // file name or any differing component returns the file name unchanged.
  if (base.empty() || file.size() < base.size()) return filename;
  for (size_t i = 0; i < base.size(); ++i) {
    if (file[i].text != base[i].text) return filename;
  }
  // A directory of "/" ends at 1, so "/a/b.py" becomes "a/b.py".
  size_t rest = file[base.size() - 1].end;
  while (rest < filename.size() && is_separator(filename[rest])) ++rest;
  return filename.substr(rest);
}

std::string frame_path(PyFrameObject* frame) {
  OwnedRef code = compat::frame_code(frame);
  std::string_view filename = utf8_view(compat::code_filename(code.get()));
  const int line = PyFrame_GetLineNumber(frame);
  if (line < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative line number to unsigned int");
    throw PythonError{};
  }

  std::string path;
  std::optional<std::string> directory = current_directory();
  // With an unreadable current directory the file name is used whole.
  path.append(directory ? relative_file_part(filename, *directory) : filename);
  path += ':';
  char digits[16];
  // An int has at most 11 characters, so 16 bytes always hold it.
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, line);
  path.append(digits, end);
  return path;
}

std::optional<std::string> frame_qualname(PyFrameObject* frame) {
  OwnedRef code = compat::frame_code(frame);
  // co_qualname exists only on code objects that have it; its absence shows as AttributeError and
  // leads to the search below.
  OwnedRef qualname = OwnedRef::steal(PyObject_GetAttr(code.get(), names::co_qualname.get()));
  if (qualname) {
    OwnedRef globals = check_owned(compat::frame_globals(frame));
    OwnedRef module = check_owned(PyObject_GetItem(globals.get(), names::dunder_name.get()));
    return joined(module.get(), qualname.get());
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
  PyErr_Clear();

  PyObject* co_name = compat::code_name(code.get());
  std::string_view name = utf8_view(co_name);
  // Module-level code gets its module's __name__ plus ".<module>", e.g. "pkg.mod.<module>".
  if (name == "<module>") return module_name_of(frame) + ".<module>";

  try {
    return search_qualname(frame, co_name);
  } catch (const PythonError&) {
    // Any failure inside the search is cleared and means no name.
    PyErr_Clear();
    return std::nullopt;
  }
}

}  // namespace velk
