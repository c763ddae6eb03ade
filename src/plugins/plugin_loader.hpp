// Loading the plugin descriptions of the companion package into a registry.
#pragma once

#include <Python.h>

#include "plugins/registry.hpp"

namespace velk {

// Calls velk.plugins.load_plugin_data(config) and compiles every
// description. Throws PythonError or InternalError; nothing is kept on
// failure.
PluginRegistry load_plugins(PyObject* config);

}  // namespace velk
