// The name velk records for a type, "module.QualName" (the module left out
// for builtins), read from the type object's own fields, as the builtin
// `type.__qualname__` and `type.__module__` would give them, but without
// asking the type: a metaclass that defines those names as properties is
// never run. Names are kept per type and read again when the type changes
// (its version tag moves whenever one of its attributes is set).
#pragma once

#include <Python.h>

#include <string>

#include "utils/ref.hpp"

namespace velk {

// The name as a str; "object" when the type holds no usable name. Throws
// PythonError when memory runs out.
OwnedRef type_name(PyTypeObject* type);

// As type_name, as UTF-8 text (lone surrogates escaped); empty when memory
// runs out (the error is cleared).
std::string type_name_text(PyTypeObject* type);

}  // namespace velk
