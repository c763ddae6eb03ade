#include "capture/naming.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "capture/filters.hpp"
#include "utils/address_table.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/frames.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/ref.hpp"

namespace velk {
namespace {

bool is_separator(char c) { return c == '/' || (kHostSeparator == '\\' && c == '\\'); }

// A path component and where it ends in the text it came from.
struct Component {
  std::string_view text;
  size_t end;
};

// Reads the components of a path one by one, without allocating: the root
// of an absolute path counts as one, empty and "." components do not.
class ComponentReader {
 public:
  explicit ComponentReader(std::string_view path) noexcept : path_(path) {}

  bool next(Component& out) noexcept {
    if (!started_) {
      started_ = true;
      if (!path_.empty() && is_separator(path_[0])) {
        out = Component{path_.substr(0, 1), 1};
        position_ = 1;
        return true;
      }
    }
    for (;;) {
      while (position_ < path_.size() && is_separator(path_[position_])) ++position_;
      if (position_ >= path_.size()) return false;
      const size_t start = position_;
      while (position_ < path_.size() && !is_separator(path_[position_])) ++position_;
      const std::string_view part = path_.substr(start, position_ - start);
      if (part == ".") continue;
      out = Component{part, position_};
      return true;
    }
  }

 private:
  std::string_view path_;
  size_t position_ = 0;
  bool started_ = false;
};

std::atomic<uint64_t> directory_changes{0};
bool directory_watched = false;
constexpr const char* kWatchCheckEvent = "velk.current_directory_watch";
bool watch_check_seen = false;

int count_directory_changes(const char* event, PyObject*, void*) {
  if (std::strcmp(event, "os.chdir") == 0 || std::strcmp(event, "os.rename") == 0 ||
      std::strcmp(event, "os.rmdir") == 0) {
    directory_changes.fetch_add(1, std::memory_order_relaxed);
  } else if (std::strcmp(event, kWatchCheckEvent) == 0) {
    watch_check_seen = true;
  }
  return 0;
}

// The current directory, read anew into `buffer`; false when it cannot be
// read (deleted, say).
bool read_current_directory(std::string& buffer) {
  if (buffer.capacity() < 256) buffer.reserve(256);
  for (;;) {
    buffer.resize(buffer.capacity());
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.data()));
      return true;
    }
    if (errno != ERANGE) return false;
    buffer.resize(buffer.size() * 2);
  }
}

// Appends the text of an object: str(), or "<unprintable ...>" when str()
// raises (the exception is written as unraisable).
void append_text_of(PyObject* object, std::string& out) {
  OwnedRef converted;
  PyObject* text = object;
  if (!PyUnicode_CheckExact(object)) {
    converted = OwnedRef::steal(PyObject_Str(object));
    text = converted.get();
  }
  if (text != nullptr && PyUnicode_Check(text)) {
    // Lone surrogates are written as backslash escapes, as for code names.
    OwnedRef escaped;
    try {
      out.append(utf8_escaped_view(text, escaped));
      return;
    } catch (const PythonError&) {
    }
  }
  PyErr_WriteUnraisable(object);
  const char* type_name = Py_TYPE(object)->tp_name;
  if (type_name == nullptr) {
    out.append("<unprintable object>");
    return;
  }
  out.append("<unprintable ").append(type_name).append(" object>");
}

std::string joined(PyObject* module_part, PyObject* name_part) {
  std::string result;
  append_text_of(module_part, result);
  result += '.';
  append_text_of(name_part, result);
  return result;
}

// The module and qualified name of a function or class, joined, read from
// the object's own fields so that no code of the program runs (a metaclass
// or an object's __getattr__ could answer otherwise); none for anything
// else, and for a function of generated code (defined in globals without
// "__name__", its module is None).
std::optional<std::string> module_and_qualname(PyObject* object) {
  PyObject* module = nullptr;
  PyObject* qualname = nullptr;
  OwnedRef wrapped;
  if (Py_IS_TYPE(object, &PyStaticMethod_Type) || Py_IS_TYPE(object, &PyClassMethod_Type)) {
    wrapped = get_attr(object, names::dunder_func.get());
    object = wrapped.get();
  }
  if (PyFunction_Check(object)) {
    auto* function = reinterpret_cast<PyFunctionObject*>(object);
    module = function->func_module;
    qualname = function->func_qualname;
  } else if (PyType_Check(object) && PyType_HasFeature(reinterpret_cast<PyTypeObject*>(object), Py_TPFLAGS_HEAPTYPE)) {
    auto* type = reinterpret_cast<PyHeapTypeObject*>(object);
    module = PyDict_GetItemWithError(type->ht_type.tp_dict, names::dunder_module.get());
    qualname = type->ht_qualname;
  }
  if (module == nullptr || qualname == nullptr || !PyUnicode_Check(module) || !PyUnicode_Check(qualname)) {
    if (PyErr_Occurred()) throw PythonError{};
    return std::nullopt;
  }
  return joined(module, qualname);
}

// A lookup by item: the object, nullopt for a KeyError; other errors throw.
std::optional<OwnedRef> find_item(PyObject* mapping, PyObject* key) {
  OwnedRef value = OwnedRef::steal(PyObject_GetItem(mapping, key));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError{};
  PyErr_Clear();
  return std::nullopt;
}

// globals["__name__"]: the dict's own look-up for a dict (what item access
// does for one), the mapping protocol for anything else.
OwnedRef global_module_name(PyObject* globals) {
  if (PyDict_CheckExact(globals)) {
    PyObject* name = PyDict_GetItemWithError(globals, names::dunder_name.get());
    if (name != nullptr) return OwnedRef::new_reference(name);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, names::dunder_name.get());
    throw PythonError{};
  }
  return check_owned(PyObject_GetItem(globals, names::dunder_name.get()));
}

// The frame's globals["__name__"]; null when the globals have no such name
// (generated code: a template compiled with globals of its own), which is
// no failure: the frame then has no qualified name.
OwnedRef module_name_in(PyObject* globals) {
  try {
    return global_module_name(globals);
  } catch (const PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw;
    PyErr_Clear();
    return OwnedRef();
  }
}

OwnedRef frame_module_name(PyFrameObject* frame) {
  OwnedRef globals = check_owned(compat::frame_globals(frame));
  return module_name_in(globals.get());
}

// The text of the frame's globals["__name__"]; false when there is none.
bool append_module_name(PyFrameObject* frame, std::string& out) {
  OwnedRef name = frame_module_name(frame);
  if (!name) return false;
  append_text_of(name.get(), out);
  return true;
}

// Steps through the caller's locals, "self", "cls" and the globals; throws
// on anything unexpected, which the caller turns into "no name".
std::optional<std::string> search_qualname(PyFrameObject* frame, PyObject* co_name) {
  OwnedRef back = OwnedRef::steal(compat::frame_back(frame));
  if (!back) return std::nullopt;

  OwnedRef back_locals = check_owned(compat::frame_locals(reinterpret_cast<PyFrameObject*>(back.get())));
  if (auto found = find_item(back_locals.get(), co_name)) return module_and_qualname(found->get());

  OwnedRef locals = check_owned(compat::frame_locals(frame));
  OwnedRef inspect = import_module(modules::inspect);
  OwnedRef getattr_static = get_attr(inspect.get(), names::getattr_static.get());

  if (auto self = find_item(locals.get(), names::self.get())) {
    OwnedRef attribute = check_owned(PyObject_CallFunctionObjArgs(getattr_static.get(), self->get(), co_name, nullptr));
    OwnedRef builtins = import_module(modules::builtins);
    OwnedRef property = get_attr(builtins.get(), names::property.get());
    const int is_property = PyObject_IsInstance(attribute.get(), property.get());
    check_status(is_property);
    if (is_property) attribute = get_attr(attribute.get(), names::fget.get());
    return module_and_qualname(attribute.get());
  }
  if (auto cls = find_item(locals.get(), names::cls.get()); cls && PyType_Check(cls->get())) {
    OwnedRef attribute = check_owned(PyObject_CallFunctionObjArgs(getattr_static.get(), cls->get(), co_name, nullptr));
    return module_and_qualname(attribute.get());
  }

  OwnedRef globals = check_owned(compat::frame_globals(frame));
  if (auto class_qualname = find_item(locals.get(), names::dunder_qualname.get())) {
    OwnedRef module = global_module_name(globals.get());
    return joined(module.get(), class_qualname->get());
  }
  OwnedRef global = check_owned(PyObject_GetItem(globals.get(), co_name));
  return module_and_qualname(global.get());
}

}  // namespace

std::string_view relative_file_part(std::string_view filename, std::string_view directory) {
  ComponentReader base(directory);
  ComponentReader file(filename);
  Component base_part;
  Component file_part;
  size_t matched_end = 0;
  bool any = false;
  while (base.next(base_part)) {
    if (!file.next(file_part) || file_part.text != base_part.text) return filename;
    matched_end = file_part.end;
    any = true;
  }
  if (!any) return filename;
  while (matched_end < filename.size() && is_separator(filename[matched_end])) ++matched_end;
  return filename.substr(matched_end);
}

// The current directory into scratch.directory, read again only when it
// may have changed; false when it cannot be read.
bool current_directory(PathScratch& scratch) {
  const uint64_t changes = directory_changes.load(std::memory_order_relaxed);
  if (!directory_watched || !scratch.directory_known || scratch.directory_changes != changes) {
    scratch.directory_readable = read_current_directory(scratch.directory);
    scratch.directory_known = true;
    scratch.directory_changes = changes;
  }
  return scratch.directory_readable;
}

void watch_current_directory() {
  if (directory_watched) return;
  // Another audit hook may refuse new hooks without saying so: the hook is
  // trusted once it has seen an event of its own.
  if (PySys_AddAuditHook(count_directory_changes, nullptr) < 0) {
    PyErr_Clear();
    return;
  }
  if (PySys_Audit(kWatchCheckEvent, nullptr) < 0) PyErr_Clear();
  directory_watched = watch_check_seen;
}

// The file part of `filename` for the current directory.
std::string_view file_part(std::string_view filename, PathScratch& scratch) {
  if (!current_directory(scratch)) return filename;
  if (scratch.directory != scratch.memo_directory || filename != scratch.memo_filename) {
    const std::string_view part = relative_file_part(filename, scratch.directory);
    scratch.memo_directory = scratch.directory;
    scratch.memo_filename = filename;
    scratch.memo_offset = static_cast<size_t>(part.data() - filename.data());
  }
  return filename.substr(scratch.memo_offset);
}

// The file part of a file name that is not valid UTF-8: one made from
// undecodable bytes (os.fsdecode gives lone surrogates), under a directory
// whose name holds them, say. It is compared with the current directory as
// the file system's bytes, and written with backslash escapes.
static void append_undecodable_file_part(PyObject* filename, std::string& out, PathScratch& scratch) {
  OwnedRef escaped;
  const std::string_view written = utf8_escaped_view(filename, escaped);
  OwnedRef bytes = OwnedRef::steal(PyUnicode_EncodeFSDefault(filename));
  if (!bytes || !current_directory(scratch)) {
    PyErr_Clear();
    out.append(written);
    return;
  }
  const std::string_view fs_name(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  const std::string_view part = relative_file_part(fs_name, scratch.directory);
  if (part.size() == fs_name.size()) {
    out.append(written);
    return;
  }
  OwnedRef text = OwnedRef::steal(PyUnicode_DecodeFSDefaultAndSize(part.data(), static_cast<Py_ssize_t>(part.size())));
  if (!text) {
    PyErr_Clear();
    out.append(written);
    return;
  }
  OwnedRef escaped_part;
  out.append(utf8_escaped_view(text.get(), escaped_part));
}

namespace {

// What naming keeps per code object, in process-wide address tables: each
// slot keeps its code object (and what else it compares by address) alive.

// A code object's file part, for the current directory as it was after
// `changes` changes of it.
struct FilePartSlot {
  OwnedRef code;
  uint64_t changes = 0;
  std::string part;
};

// A code object's qualified name, for the module name it was made with;
// and the globals that name was last read from, as they were then (not
// kept alive: a dict's version tag is unique among all dicts and all their
// states, so a dict made later at the same address has another).
struct QualnameSlot {
  OwnedRef code;
  OwnedRef module_name;
  std::string qualname;
  PyObject* globals = nullptr;
  uint64_t globals_version = 0;
};

constexpr size_t kNamingSlots = 1024;

}  // namespace

void frame_path(PyFrameObject* frame, PyObject* code, std::string& out, PathScratch& scratch) {
  const int line = frames::line_number(frame);
  if (line < 0) {
    // The frame has no line (f_lineno is None).
    PyErr_SetString(PyExc_TypeError, "'NoneType' object cannot be interpreted as an integer");
    throw PythonError{};
  }
  // The file part is kept per code object while the current directory is
  // known not to have changed (watched by the audit hook).
  const uint64_t changes = directory_changes.load(std::memory_order_relaxed);
  FilePartSlot& slot = process_slot<FilePartSlot, kNamingSlots>(code);
  if (directory_watched && slot.code.get() == code && slot.changes == changes) {
    out.append(slot.part);
  } else {
    const size_t start = out.size();
    append_file_part(code, out, scratch);
    if (directory_watched) {
      // What the slot held is let go of once the slot is whole again.
      FilePartSlot previous{OwnedRef::new_reference(code), changes, out.substr(start)};
      std::swap(previous, slot);
    }
  }
  out += ':';
  char digits[16];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, line);
  out.append(digits, end);
}

void append_file_part(PyObject* code, std::string& out, PathScratch& scratch) {
  OwnedRef escaped;
  PyObject* filename_object = compat::code_filename(code);
  std::string_view filename = utf8_escaped_view(filename_object, escaped);
  if (escaped) [[unlikely]] {
    append_undecodable_file_part(filename_object, out, scratch);
  } else {
    out.append(file_part(filename, scratch));
  }
}

bool frame_qualname(PyFrameObject* frame, PyObject* code, std::string& out) {
  if (PyObject* qualname = compat::code_qualname(code)) {
    // Kept per code object for the module name object it was made with (a
    // str's text never changes); a code object run with other globals is
    // named again. The name is not looked up again while the globals it was
    // read from are unchanged.
    QualnameSlot& slot = process_slot<QualnameSlot, kNamingSlots>(code);
    const OwnedRef globals = check_owned(compat::frame_globals(frame));
    const bool versioned = compat::kDictVersions && PyDict_CheckExact(globals.get());
    if (versioned && slot.code.get() == code && slot.globals == globals.get() &&
        slot.globals_version == compat::dict_version(globals.get())) {
      out.append(slot.qualname);
      return true;
    }
    OwnedRef module_name = module_name_in(globals.get());
    if (!module_name) return false;
    // The globals as they were read, after the look-up (a dict of the exact
    // type); none when their changes cannot be told.
    PyObject* const read_globals = versioned ? globals.get() : nullptr;
    const uint64_t read_version = versioned ? compat::dict_version(globals.get()) : 0;
    if (slot.code.get() == code && slot.module_name.get() == module_name.get()) {
      slot.globals = read_globals;
      slot.globals_version = read_version;
      out.append(slot.qualname);
      return true;
    }
    const size_t start = out.size();
    append_text_of(module_name.get(), out);
    out += '.';
    append_text_of(qualname, out);
    // Only texts that are str themselves: str() of anything else may say
    // something else next time.
    if (PyUnicode_CheckExact(module_name.get()) && PyUnicode_CheckExact(qualname)) {
      QualnameSlot previous{OwnedRef::new_reference(code), std::move(module_name), out.substr(start), read_globals,
                            read_version};
      std::swap(previous, slot);
    }
    return true;
  }

  PyObject* co_name = compat::code_name(code);
  if (!PyUnicode_Check(co_name)) raise_conversion_refusal(co_name, "str");
  if (PyUnicode_CompareWithASCIIString(co_name, "<module>") == 0) {
    if (!append_module_name(frame, out)) return false;
    out += ".<module>";
    return true;
  }

  try {
    std::optional<std::string> found = search_qualname(frame, co_name);
    if (!found) return false;
    out += *found;
    return true;
  } catch (const PythonError&) {
    PyErr_Clear();
    return false;
  }
}

}  // namespace velk
