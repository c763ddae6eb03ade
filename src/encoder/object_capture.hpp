// How an object that MessagePack has no form for is recorded without
// running the program's code: by its repr() when that repr is written in C
// or comes from the standard library (run under a guard that refuses the
// program's own Python code, which such a repr may call, for a container's
// items say), otherwise structurally, from what the interpreter holds: the
// object's type and its attributes, read straight from its slots and its
// __dict__. No __repr__, __str__, property, descriptor, __getattr__,
// __len__, __iter__, __eq__ or __hash__ of the program runs.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "utils/ref.hpp"

namespace velk {

enum class ObjectForm {
  kType,       // a class: the builtin type repr, "<class 'module.Name'>"
  kRepr,       // its repr(), under the guard
  kStructure,  // its type and attributes
};

// Standard library classes recorded structurally although their repr runs
// no program code (it would show every value inside, the sensitive ones
// too): by their attributes, or os.environ and a mappingproxy by the items
// of the dict they hold.
enum class StructuralClass { kNone, kAttributes, kEnviron, kMappingProxy };

// Decided from the object's type alone; runs no code.
ObjectForm object_form(PyObject* value);

// A named tuple's field names (a tuple of str, as many as the tuple's
// items), null for any other tuple.
OwnedRef named_tuple_fields(PyObject* tuple);

// The items of os.environ (decoded as os decodes them) or of a mappingproxy
// of a dict: appends (key, value) pairs to `held`, at most `limit`; returns
// how many there are in all, or nothing for another object.
std::optional<size_t> read_mapping(PyObject* value, size_t limit, std::vector<OwnedRef>& held);

// The text of a guarded repr() or str(): the text, or why there is none.
struct GuardedText {
  enum class Outcome { kText, kRefused, kRaised } outcome = Outcome::kRefused;
  OwnedRef text;        // kText: a str
  OwnedRef error_type;  // kRaised: the type of what the call raised
};

// repr(value) with the program's code refused. A KeyboardInterrupt (a
// signal that arrived meanwhile) is thrown as PythonError, never swallowed.
GuardedText guarded_repr(PyObject* value);

// str(exception), as velk records an exception's message: the exception's
// own __str__ when it is written in C or comes from the standard library,
// else BaseException's (the text of its arguments); guarded the same way.
GuardedText exception_text(PyObject* exception);

// The attributes of an object: its slots (the member descriptors of its
// classes, the most derived first, each name once; unset ones left out),
// then the items of its __dict__ when its classes give it the builtin one.
// Appends (name, value) pairs to `held`, at most `limit` of them; returns
// how many there are in all.
size_t read_attributes(PyObject* value, size_t limit, std::vector<OwnedRef>& held);

}  // namespace velk
