#include "encoder/object_capture.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "utils/compat.hpp"
#include "utils/errors.hpp"
#include "utils/frame_evaluation.hpp"
#include "utils/interned.hpp"
#include "utils/process_wide.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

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
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    const OwnedRef owned_error = OwnedRef::steal(error);
    const OwnedRef owned_traceback = OwnedRef::steal(traceback);
    result.outcome = GuardedText::Outcome::kRaised;
    result.error_type = owned_error ? OwnedRef::new_reference(reinterpret_cast<PyObject*>(Py_TYPE(owned_error.get())))
                                    : OwnedRef::new_reference(type);
    Py_XDECREF(type);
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
};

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

void work_out(TypeFacts& facts, PyTypeObject* type) {
  facts.form = form_of(type);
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
      if (already_named(facts.slots, name)) continue;
      // The descriptor stays alive with its class, which the type's MRO
      // holds while the facts are kept.
      facts.slots.push_back(
          {OwnedRef::new_reference(name), reinterpret_cast<PyMemberDescrObject*>(attribute)->d_member});
    }
  }
  PyObject* descriptor = _PyType_Lookup(type, attribute_names::dict.get());
  facts.dict_descriptor = descriptor != nullptr && Py_IS_TYPE(descriptor, &PyGetSetDescr_Type)
                              ? OwnedRef::new_reference(descriptor)
                              : OwnedRef();
}

constexpr size_t kTypeSlots = 256;

// A direct-mapped table by type. A type without a valid version tag (one
// being changed) is worked out afresh each time, in the scratch entry.
const TypeFacts& facts_of(PyTypeObject* type) {
  // Never destroyed: the interpreter may be gone when the process ends.
  static auto* table = new std::array<TypeFacts, kTypeSlots>();
  static auto* scratch = new TypeFacts();
  const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
  if (!tagged) {
    work_out(*scratch, type);
    return *scratch;
  }
  const auto address = reinterpret_cast<uintptr_t>(type);
  TypeFacts& facts = (*table)[((address >> 4) ^ (address >> 12)) % kTypeSlots];
  if (facts.type.get() == reinterpret_cast<PyObject*>(type) && facts.version == type->tp_version_tag) return facts;
  // Replaced whole, and what the entry held let go of once it is whole.
  TypeFacts fresh;
  fresh.type = OwnedRef::new_reference(reinterpret_cast<PyObject*>(type));
  fresh.version = type->tp_version_tag;
  work_out(fresh, type);
  std::swap(facts, fresh);
  return facts;
}

// The object's __dict__, through the builtin getter its type gives it.
OwnedRef instance_dict(PyObject* value, PyObject* descriptor) {
  if (descriptor == nullptr) return OwnedRef();
  PyGetSetDef* getset = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset;
  if (getset->get == nullptr) return OwnedRef();
  OwnedRef dict = OwnedRef::steal(getset->get(value, getset->closure));
  if (!dict) {
    PyErr_Clear();
    return OwnedRef();
  }
  return PyDict_Check(dict.get()) ? std::move(dict) : OwnedRef();
}

}  // namespace

ObjectForm object_form(PyObject* value) { return facts_of(Py_TYPE(value)).form; }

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
