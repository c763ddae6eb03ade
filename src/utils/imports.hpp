// Imports of companion and standard modules. A module already in sys.modules
// is taken from there (the interpreter's import would return the same
// object); any other goes through the interpreter's import.
#pragma once

#include <Python.h>

#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/ref.hpp"

namespace velk {

// New reference to the module; throws PythonError when the import fails.
inline OwnedRef import_module(InternedName& name) {
  PyObject* loaded = PyImport_GetModule(name.get());
  // None in sys.modules blocks the import: the interpreter's import says so.
  if (loaded != nullptr && loaded != Py_None) return OwnedRef::steal(loaded);
  Py_XDECREF(loaded);
  if (PyErr_Occurred()) throw PythonError{};
  return check_owned(PyImport_Import(name.get()));
}

namespace modules {
inline InternedName threading{"threading"};
inline InternedName logging{"logging"};
inline InternedName inspect{"inspect"};
inline InternedName builtins{"builtins"};
inline InternedName sys{"sys"};
inline InternedName collections_abc{"collections.abc"};
inline InternedName velk_plugins{"velk.plugins"};
inline InternedName velk_serialize{"velk.serialize"};
inline InternedName velk_version{"velk.version"};
inline InternedName velk_git{"velk.git"};
inline InternedName velk_db{"velk.db"};
}  // namespace modules

inline OwnedRef get_attr(PyObject* object, PyObject* name) { return check_owned(PyObject_GetAttr(object, name)); }

}  // namespace velk
