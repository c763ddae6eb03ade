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
  // A plain look-up in sys.modules: PyImport_GetModule would also ask the
  // module's spec whether it is still initialising, which costs an
  // AttributeError on every call. None in sys.modules blocks the import:
  // the interpreter's import then says so.
  PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.get());
  if (loaded != nullptr && loaded != Py_None) return OwnedRef::new_reference(loaded);
  if (loaded == nullptr && PyErr_Occurred()) throw PythonError{};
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
