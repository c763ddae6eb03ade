#include "encoder/object_capture.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "encoder/type_names.hpp"
#include "utils/address_table.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/frame_evaluation.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/process_wide.hpp"

namespace velk {
namespace {

namespace attribute_names {
InternedName repr{"__repr__"};
InternedName str{"__str__"};
InternedName dict{"__dict__"};
}  // namespace attribute_names

// object.__repr__ and object.__str__ as the type dict holds them.
PyObject* base_object_slot(InternedName& name) { return _PyType_Lookup(&PyBaseObject_Type, name.get()); }

// Whether the method `found` (a type's __repr__ or __str__) may run: code
// written in C, or a function of the standard library.
bool runs_no_program_code(PyObject* found) {
  if (PyFunction_Check(found)) {
    PyObject* filename = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(found))->co_filename;
    if (!PyUnicode_Check(filename)) return false;
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(filename, &length);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    return is_standard_library_file(text, static_cast<size_t>(length));
  }
  return Py_IS_TYPE(found, &PyWrapperDescr_Type) || Py_IS_TYPE(found, &PyMethodDescr_Type) || PyCFunction_Check(found);
}

// Runs `call(value)` under a guard; see GuardedText.
template <typename Call>
GuardedText guarded(PyObject* value, Call&& call) {
  GuardedText result;
  OwnedRef text;
  bool refused = false;
  {
    std::optional<ProgramCodeGuard> guard;
    try {
      guard.emplace();
    } catch (const PythonError&) {
      // No guard, no call (its first making failed: near the recursion
      // limit, say); the next value tries again.
      PyErr_Clear();
      return result;
    }
    text = OwnedRef::steal(call(value));
    refused = guard->refused();
  }
  if (refused) {
    // What the call made (or the error it ends with) came from a refusal.
    PyErr_Clear();
    result.outcome = GuardedText::Outcome::kRefused;
    return result;
  }
  if (!text) {
    // A signal handler of the program's may have raised while the call ran:
    // the program's interrupt goes on.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw PythonError{};
    const SavedError failure;
    result.outcome = GuardedText::Outcome::kRaised;
    result.error_type = OwnedRef::new_reference(failure ? reinterpret_cast<PyObject*>(Py_TYPE(failure.exception()))
                                                        : PyExc_SystemError);
    return result;
  }
  if (!PyUnicode_Check(text.get())) {
    // str() of an exception whose __str__ returns something else (repr()
    // refuses such results itself).
    result.outcome = GuardedText::Outcome::kRaised;
    result.error_type = OwnedRef::new_reference(PyExc_TypeError);
    return result;
  }
  result.outcome = GuardedText::Outcome::kText;
  result.text = std::move(text);
  return result;
}

PyObject* base_exception_str(PyObject* exception) {
  return reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_str(exception);
}

// What capturing an object needs from its type, worked out once per type
// and kept while the type does not change: how it is recorded, its slots
// (the member descriptors of its classes, the most derived first, each name
// once) and the getter of its builtin __dict__ (null when its classes
// define __dict__ otherwise, a property say, or not at all).
struct TypeFacts {
  OwnedRef type;  // keeps the address naming the same type
  unsigned int version = 0;
  ObjectForm form = ObjectForm::kStructure;
  struct Slot {
    OwnedRef name;
    PyMemberDef* member;
  };
  std::vector<Slot> slots;
  OwnedRef dict_descriptor;  // a getset descriptor
  // A standard library class recorded structurally although its repr runs
  // no program code (see velk.serialize.STRUCTURAL_CLASSES).
  StructuralClass structural = StructuralClass::kNone;
  // A named tuple's field names (a tuple of str), else null.
  OwnedRef fields;
  // The qualified names of the heap types of the MRO, held, as the facts
  // were worked out with them: `structural` follows the classes' names, and
  // 3.13 sets a __qualname__ without giving the type a new version tag.
  std::vector<OwnedRef> qualnames;
};

template <typename Visit>
void for_each_heap_qualname(PyTypeObject* type, Visit&& visit) {
  PyObject* mro = type->tp_mro;
  const Py_ssize_t classes = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < classes; ++i) {
    PyObject* klass = PyTuple_GET_ITEM(mro, i);
    if (PyType_Check(klass) && PyType_HasFeature(reinterpret_cast<PyTypeObject*>(klass), Py_TPFLAGS_HEAPTYPE)) {
      if (!visit(reinterpret_cast<PyHeapTypeObject*>(klass)->ht_qualname)) return;
    }
  }
}

bool named_as_worked_out(const TypeFacts& facts, PyTypeObject* type) {
  size_t index = 0;
  bool same = true;
  for_each_heap_qualname(type, [&](PyObject* qualname) {
    same = index < facts.qualnames.size() && facts.qualnames[index].get() == qualname;
    ++index;
    return same;
  });
  return same && index == facts.qualnames.size();
}

bool already_named(const std::vector<TypeFacts::Slot>& slots, PyObject* name) {
  for (const TypeFacts::Slot& slot : slots) {
    if (PyUnicode_Compare(slot.name.get(), name) == 0) return true;
  }
  return false;
}

ObjectForm form_of(PyTypeObject* type) {
  if (PyType_IsSubtype(type, &PyType_Type)) return ObjectForm::kType;
  PyObject* found = _PyType_Lookup(type, attribute_names::repr.get());
  if (found == nullptr || found == base_object_slot(attribute_names::repr)) return ObjectForm::kStructure;
  return runs_no_program_code(found) ? ObjectForm::kRepr : ObjectForm::kStructure;
}

// The names of the standard library classes recorded structurally, read
// once from velk.serialize.
const std::vector<std::string>& structural_class_names() {
  static std::vector<std::string>* names = nullptr;
  if (names == nullptr) {
    static ModuleName serialize{"velk.serialize"};
    OwnedRef module = import_module(serialize);
    OwnedRef listed = check_owned(PyObject_GetAttrString(module.get(), "STRUCTURAL_CLASSES"));
    OwnedRef iterator = check_owned(PyObject_GetIter(listed.get()));
    auto found = std::make_unique<std::vector<std::string>>();
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) found->push_back(utf8_text(item.get()));
    if (PyErr_Occurred()) throw PythonError{};
    names = found.release();
  }
  return *names;
}

StructuralClass structural_class_of(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  const Py_ssize_t classes = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < classes; ++i) {
    PyObject* klass = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(klass)) continue;
    const std::string name = type_name_text(reinterpret_cast<PyTypeObject*>(klass));
    for (const std::string& listed : structural_class_names()) {
      if (name != listed) continue;
      if (name == "os._Environ") return StructuralClass::kEnviron;
      if (name == "mappingproxy") return StructuralClass::kMappingProxy;
      return StructuralClass::kAttributes;
    }
  }
  return StructuralClass::kNone;
}

// A named tuple's class says `_fields`: a tuple of str.
OwnedRef fields_of(PyTypeObject* type) {
  if (type == &PyTuple_Type || !PyType_IsSubtype(type, &PyTuple_Type)) return OwnedRef();
  static InternedName fields_name{"_fields"};
  PyObject* fields = _PyType_Lookup(type, fields_name.get());
  if (fields == nullptr || !PyTuple_CheckExact(fields)) return OwnedRef();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(fields, i))) return OwnedRef();
  }
  return OwnedRef::new_reference(fields);
}

void work_out(TypeFacts& facts, PyTypeObject* type) {
  facts.qualnames.clear();
  for_each_heap_qualname(type, [&](PyObject* qualname) {
    facts.qualnames.push_back(OwnedRef::new_reference(qualname));
    return true;
  });
  facts.structural = structural_class_of(type);
  facts.form = facts.structural != StructuralClass::kNone && !PyType_IsSubtype(type, &PyType_Type)
                   ? ObjectForm::kStructure
                   : form_of(type);
  facts.fields = fields_of(type);
  facts.slots.clear();
  PyObject* mro = type->tp_mro;
  const Py_ssize_t classes = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < classes; ++i) {
    PyObject* klass = PyTuple_GET_ITEM(mro, i);
    if (klass == reinterpret_cast<PyObject*>(&PyBaseObject_Type) || !PyType_Check(klass)) continue;
    OwnedRef dict = OwnedRef::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(klass)));
    if (!dict || !PyDict_Check(dict.get())) continue;
    Py_ssize_t position = 0;
    PyObject *name, *attribute;
    while (PyDict_Next(dict.get(), &position, &name, &attribute)) {
      if (!Py_IS_TYPE(attribute, &PyMemberDescr_Type) || !PyUnicode_CheckExact(name)) continue;
      // A C class's __dict__ may be a member (types.SimpleNamespace's): its
      // items are the attributes, read below.
      if (PyUnicode_CompareWithASCIIString(name, "__dict__") == 0) continue;
      if (already_named(facts.slots, name)) continue;
      // The descriptor stays alive with its class, which the type's MRO
      // holds while the facts are kept.
      facts.slots.push_back(
          {OwnedRef::new_reference(name), reinterpret_cast<PyMemberDescrObject*>(attribute)->d_member});
    }
  }
  PyObject* descriptor = _PyType_Lookup(type, attribute_names::dict.get());
  const bool builtin = descriptor != nullptr &&
                       (Py_IS_TYPE(descriptor, &PyGetSetDescr_Type) || Py_IS_TYPE(descriptor, &PyMemberDescr_Type));
  facts.dict_descriptor = builtin ? OwnedRef::new_reference(descriptor) : OwnedRef();
}

constexpr size_t kTypeSlots = 256;

// A direct-mapped table by type. A type without a valid version tag (one
// being changed) is worked out afresh each time, in the scratch entry.
const TypeFacts& facts_of(PyTypeObject* type) {
  // Never destroyed: the interpreter may be gone when the process ends.
  static auto* scratch = new TypeFacts();
  const bool tagged = compat::type_version_is_valid(type);
  if (!tagged) {
    work_out(*scratch, type);
    return *scratch;
  }
  TypeFacts& facts = process_slot<TypeFacts, kTypeSlots>(type);
  if (facts.type.get() == reinterpret_cast<PyObject*>(type) && facts.version == type->tp_version_tag &&
      named_as_worked_out(facts, type)) {
    return facts;
  }
  // Replaced whole, and what the entry held let go of once it is whole.
  TypeFacts fresh;
  fresh.type = OwnedRef::new_reference(reinterpret_cast<PyObject*>(type));
  fresh.version = type->tp_version_tag;
  work_out(fresh, type);
  std::swap(facts, fresh);
  return facts;
}

// The object's __dict__, through the builtin getter (or member) its type
// gives it.
OwnedRef instance_dict(PyObject* value, PyObject* descriptor) {
  if (descriptor == nullptr) return OwnedRef();
  OwnedRef dict;
  if (Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
    dict = OwnedRef::steal(PyMember_GetOne(reinterpret_cast<const char*>(value),
                                           reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member));
  } else {
    PyGetSetDef* getset = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset;
    if (getset->get == nullptr) return OwnedRef();
    dict = OwnedRef::steal(getset->get(value, getset->closure));
  }
  if (!dict) {
    PyErr_Clear();
    return OwnedRef();
  }
  return PyDict_Check(dict.get()) ? std::move(dict) : OwnedRef();
}

}  // namespace

ObjectForm object_form(PyObject* value) { return facts_of(Py_TYPE(value)).form; }

OwnedRef named_tuple_fields(PyObject* tuple) {
  const TypeFacts& facts = facts_of(Py_TYPE(tuple));
  if (!facts.fields || PyTuple_GET_SIZE(facts.fields.get()) != PyTuple_GET_SIZE(tuple)) return OwnedRef();
  return OwnedRef::new_reference(facts.fields.get());
}

std::optional<size_t> read_mapping(PyObject* value, size_t limit, std::vector<OwnedRef>& held) {
  const TypeFacts& facts = facts_of(Py_TYPE(value));
  OwnedRef mapping;
  bool decode = false;
  if (facts.structural == StructuralClass::kEnviron) {
    // os.environ keeps its items in the dict `_data`, encoded as the file
    // system encodes them (bytes on POSIX): decoded as os decodes them.
    static InternedName data_name{"_data"};
    const OwnedRef descriptor = OwnedRef::new_reference(facts.dict_descriptor.get());
    OwnedRef dict = instance_dict(value, descriptor.get());
    if (!dict) return std::nullopt;
    PyObject* data = PyDict_GetItemWithError(dict.get(), data_name.get());
    if (data == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    mapping = OwnedRef::new_reference(data);
    decode = true;
  } else if (facts.structural == StructuralClass::kMappingProxy) {
    mapping = OwnedRef::new_reference(compat::mapping_proxy_target(value));
  }
  if (!mapping || !PyDict_Check(mapping.get())) return std::nullopt;
  const auto decoded = [&](PyObject* item) {
    if (decode && PyBytes_Check(item)) {
      return check_owned(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item)));
    }
    return OwnedRef::new_reference(item);
  };
  Py_ssize_t position = 0;
  PyObject *key, *item;
  size_t taken = 0;
  // The items are held before anything else runs (decoding runs no Python
  // code, but allocates).
  std::vector<std::pair<PyObject*, PyObject*>> items;
  while (taken < limit && PyDict_Next(mapping.get(), &position, &key, &item)) {
    items.emplace_back(key, item);
    ++taken;
  }
  std::vector<OwnedRef> keep;
  for (const auto& [k, v] : items) {
    keep.push_back(OwnedRef::new_reference(k));
    keep.push_back(OwnedRef::new_reference(v));
  }
  for (size_t i = 0; i < keep.size(); i += 2) {
    held.push_back(decoded(keep[i].get()));
    held.push_back(decoded(keep[i + 1].get()));
  }
  return static_cast<size_t>(PyDict_GET_SIZE(mapping.get()));
}

GuardedText guarded_repr(PyObject* value) {
  return guarded(value, [](PyObject* object) { return PyObject_Repr(object); });
}

GuardedText exception_text(PyObject* exception) {
  PyObject* found = _PyType_Lookup(Py_TYPE(exception), attribute_names::str.get());
  const bool own = found != nullptr && found != base_object_slot(attribute_names::str) && runs_no_program_code(found);
  if (own) return guarded(exception, [](PyObject* object) { return PyObject_Str(object); });
  return guarded(exception, base_exception_str);
}

size_t read_attributes(PyObject* value, size_t limit, std::vector<OwnedRef>& held) {
  // Copied: reading a slot runs no code, but the facts may be replaced
  // when another type comes to the table's entry, and the dict's getter
  // keeps its descriptor alive by a reference of its own.
  const TypeFacts& facts = facts_of(Py_TYPE(value));
  const OwnedRef descriptor = OwnedRef::new_reference(facts.dict_descriptor.get());
  size_t total = 0;
  for (const TypeFacts::Slot& slot : facts.slots) {
    OwnedRef item = OwnedRef::steal(PyMember_GetOne(reinterpret_cast<const char*>(value), slot.member));
    if (!item) {
      // An unset slot has no value to show.
      PyErr_Clear();
      continue;
    }
    if (total++ < limit) {
      held.push_back(OwnedRef::new_reference(slot.name.get()));
      held.push_back(std::move(item));
    }
  }
  if (OwnedRef dict = instance_dict(value, descriptor.get())) {
    Py_ssize_t position = 0;
    PyObject *name, *item;
    while (PyDict_Next(dict.get(), &position, &name, &item)) {
      if (total++ < limit) {
        held.push_back(OwnedRef::new_reference(name));
        held.push_back(OwnedRef::new_reference(item));
      }
    }
  }
  return total;
}

}  // namespace velk
