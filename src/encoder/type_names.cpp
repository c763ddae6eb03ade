#include "encoder/type_names.hpp"

#include <string_view>

#include "utils/address_table.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/interned.hpp"

namespace velk {
namespace {

constexpr std::string_view kBuiltins = "builtins";

OwnedRef object_text() {
  static InternedName text{"object"};
  return OwnedRef::new_reference(text.get());
}

// What `type.__qualname__` gives: a heap type's own qualified name, the
// part of a static type's tp_name after its last dot.
OwnedRef qualname_of(PyTypeObject* type) {
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
    return PyUnicode_Check(qualname) ? OwnedRef::new_reference(qualname) : OwnedRef();
  }
  const std::string_view name(type->tp_name);
  const size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  OwnedRef text = OwnedRef::steal(PyUnicode_DecodeUTF8(last.data(), static_cast<Py_ssize_t>(last.size()), "replace"));
  if (!text) throw PythonError{};
  return text;
}

// What `type.__module__` gives: a heap type's "__module__" entry (when it is
// a str; none otherwise), the part of a static type's tp_name before its
// last dot, or "builtins".
OwnedRef module_of(PyTypeObject* type) {
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    static InternedName module_key{"__module__"};
    OwnedRef dict = OwnedRef::steal(compat::type_dict(type));
    if (!dict || !PyDict_Check(dict.get())) return OwnedRef();
    PyObject* module = PyDict_GetItemWithError(dict.get(), module_key.get());
    if (module == nullptr) {
      PyErr_Clear();
      return OwnedRef();
    }
    return PyUnicode_Check(module) ? OwnedRef::new_reference(module) : OwnedRef();
  }
  const std::string_view name(type->tp_name);
  const size_t dot = name.rfind('.');
  const std::string_view module = dot == std::string_view::npos ? kBuiltins : name.substr(0, dot);
  OwnedRef text =
      OwnedRef::steal(PyUnicode_DecodeUTF8(module.data(), static_cast<Py_ssize_t>(module.size()), "replace"));
  if (!text) throw PythonError{};
  return text;
}

OwnedRef compute_type_name(PyTypeObject* type) {
  OwnedRef qualname = qualname_of(type);
  if (!qualname) return object_text();
  // A str subclass is read as the str it holds.
  OwnedRef exact_qualname = check_owned(PyUnicode_FromObject(qualname.get()));
  OwnedRef module = module_of(type);
  if (!module || PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) return exact_qualname;
  OwnedRef exact_module = check_owned(PyUnicode_FromObject(module.get()));
  return check_owned(PyUnicode_FromFormat("%U.%U", exact_module.get(), exact_qualname.get()));
}

// A direct-mapped table of names by type. Each slot keeps its type alive,
// so that an address in it always names the same type, the version tag the
// name was read at (a heap type's tag changes whenever an attribute in its
// dict, its __module__ among them, is set) and the heap type's qualified
// name it was read from, held: 3.13 sets __qualname__ without a new tag. A
// type without a valid tag is named afresh each time.
struct NameSlot {
  OwnedRef type;
  unsigned int version = 0;
  OwnedRef qualname;
  OwnedRef name;
};

constexpr size_t kSlots = 512;

}  // namespace

OwnedRef type_name(PyTypeObject* type) {
  const bool fixed = !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
  if (!fixed && !compat::type_version_is_valid(type)) return compute_type_name(type);
  NameSlot& slot = process_slot<NameSlot, kSlots>(type);
  const unsigned int version = fixed ? 0 : type->tp_version_tag;
  PyObject* qualname = fixed ? nullptr : reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
  if (slot.type.get() == reinterpret_cast<PyObject*>(type) && slot.version == version &&
      slot.qualname.get() == qualname) {
    return OwnedRef::new_reference(slot.name.get());
  }
  OwnedRef name = compute_type_name(type);
  // What the slot held is let go of after the slot is whole again.
  NameSlot previous{OwnedRef::new_reference(reinterpret_cast<PyObject*>(type)), version,
                    OwnedRef::new_reference(qualname), OwnedRef::new_reference(name.get())};
  std::swap(previous, slot);
  return name;
}

std::string type_name_text(PyTypeObject* type) {
  try {
    OwnedRef name = type_name(type);
    OwnedRef escaped;
    return std::string(utf8_escaped_view(name.get(), escaped));
  } catch (const PythonError&) {
    PyErr_Clear();
    return std::string();
  }
}

}  // namespace velk
