// Imports of modules from the native code.
//
// A module that sys.modules holds and that has finished initialising is
// taken from there: the interpreter's import would return the same object,
// only slower. A module that another thread is still importing (its
// `__spec__._initializing` is true), or that is not loaded yet, goes through
// the interpreter's import, which waits for that import to finish: a
// half-initialised module would lack the attributes its code has not set yet.
#pragma once

#include <Python.h>

#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/ref.hpp"

namespace velk {

class ModuleName {
 public:
  constexpr explicit ModuleName(const char* text) noexcept : name_(text) {}

  // Borrowed interned name of the module.
  PyObject* name() { return name_.get(); }

  // New reference to the module; throws PythonError when the import fails.
  OwnedRef import() {
    // A plain look-up in sys.modules: PyImport_GetModule asks the module's
    // spec whether it is initialising on every call, which costs an
    // AttributeError each time for modules without a spec.
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), name_.get());
    if (found != nullptr && found == ready_) return OwnedRef::new_reference(found);
    if (found == nullptr && PyErr_Occurred()) throw PythonError{};
    // A reference of our own: asking whether the module is initialising
    // runs Python code, which may take it out of sys.modules.
    OwnedRef loaded = OwnedRef::new_reference(found);
    // None in sys.modules blocks the import: the interpreter's import says so.
    if (loaded && loaded.get() != Py_None && !is_initializing(loaded.get())) {
      remember_ready(loaded.get());
      return loaded;
    }
    return check_owned(PyImport_Import(name_.get()));
  }

 private:
  // True while the module's own code is still running (the import system
  // sets `__spec__._initializing` around it). A module without a spec (a
  // test double, say) counts as initialised; an error reading the flag sends
  // the import down the interpreter's path, which decides.
  static bool is_initializing(PyObject* module) {
    static InternedName spec_name{"__spec__"};
    static InternedName initializing_name{"_initializing"};
    OwnedRef spec = OwnedRef::steal(PyObject_GetAttr(module, spec_name.get()));
    if (!spec || spec.get() == Py_None) {
      PyErr_Clear();
      return false;
    }
    OwnedRef flag = OwnedRef::steal(PyObject_GetAttr(spec.get(), initializing_name.get()));
    if (!flag) {
      const bool absent = PyErr_ExceptionMatches(PyExc_AttributeError);
      PyErr_Clear();
      return !absent;
    }
    const int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) {
      PyErr_Clear();
      return true;
    }
    return truth != 0;
  }

  // Keeps the module that was last seen ready, so that the next import of
  // the same object is one dictionary look-up and one comparison.
  void remember_ready(PyObject* module) {
    PyObject* previous = ready_;
    Py_INCREF(module);
    ready_ = module;
    Py_XDECREF(previous);
  }

  InternedName name_;
  PyObject* ready_ = nullptr;  // strong; kept for the life of the process
};

// New reference to the module; throws PythonError when the import fails.
inline OwnedRef import_module(ModuleName& module) { return module.import(); }

namespace modules {
inline ModuleName threading{"threading"};
inline ModuleName logging{"logging"};
inline ModuleName inspect{"inspect"};
inline ModuleName builtins{"builtins"};
inline ModuleName sys{"sys"};
inline ModuleName collections_abc{"collections.abc"};
}  // namespace modules

inline OwnedRef get_attr(PyObject* object, PyObject* name) { return check_owned(PyObject_GetAttr(object, name)); }

// An attribute of a module: read from the module's dict when it is there
// (what the attribute look-up finds first for a plain module), else through
// the attribute look-up (a module's __getattr__, an object that is not a
// module).
inline OwnedRef module_attribute(PyObject* module, PyObject* name) {
  if (PyModule_CheckExact(module)) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (found != nullptr) return OwnedRef::new_reference(found);
    if (PyErr_Occurred()) throw PythonError{};
  }
  return get_attr(module, name);
}

}  // namespace velk
