/*
 * Turns the plugin descriptions returned by the companion package's load_plugin_data(config) into
 * a registry keyed by code name. load_plugins fetches that list. For each description dict it
 * builds one context dict, then compiles a separate record for every entry of its co_names.
 * Records of one description therefore share the context, but each keeps its own frame-identifier
 * map. Failures to import or call the loader become internal errors carrying the pending
 * exception, while malformed descriptions raise Python errors and the registry being filled is
 * dropped with them.
 */
#include "plugins/plugin_loader.hpp"

#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/messages.hpp"

namespace velk {
namespace {

namespace keys {
// Keys read from each description dict; co_names lists the code names a description watches.
inline InternedName co_names{"co_names"};
inline InternedName path_fragment{"path_fragment"};
inline InternedName call_type{"call_type"};
inline InternedName return_type{"return_type"};
inline InternedName subtype{"subtype"};
inline InternedName call{"call"};
inline InternedName process{"process"};
inline InternedName events{"events"};
inline InternedName build_context{"build_context"};
}  // namespace keys

// Import, attribute lookup and call failures each become an internal error built from the pending
// exception. A result that is not a list is refused even if it is another sequence, because
// load_plugins reads it with the list macros.
OwnedRef load_plugin_descriptions(PyObject* config) {
  OwnedRef module = OwnedRef::steal(PyImport_Import(modules::velk_plugins.name()));
  if (!module) raise_internal_from_pending(messages::kPluginsImportable);
  OwnedRef function = OwnedRef::steal(PyObject_GetAttr(module.get(), names::load_plugin_data.get()));
  if (!function) raise_internal_from_pending(messages::kLoadPluginDataExists);
  OwnedRef descriptions = OwnedRef::steal(PyObject_CallOneArg(function.get(), config));
  if (!descriptions) raise_internal_from_pending(messages::kLoadPluginDataCallable);
  if (!PyList_Check(descriptions.get())) raise_internal(messages::kLoadPluginDataList);
  return descriptions;
}

// A required key: the interpreter's item lookup, whose KeyError passes on.
OwnedRef required_item(PyObject* description, InternedName& key) {
  return check_owned(PyObject_GetItem(description, key.get()));
}

// An optional key: the dict's own lookup; None counts as absent where the
// caller says so. Borrowed.
PyObject* optional_item(PyObject* description, InternedName& key) {
  // PyDict_GetItemWithError sets no error for a key that is simply missing, so null with nothing
  // pending means absent; a pending error becomes an internal error.
  PyObject* value = PyDict_GetItemWithError(description, key.get());
  if (value == nullptr && PyErr_Occurred()) raise_internal_from_pending(messages::kValidDictKey);
  return value;
}

// Absent and None both give an empty reference, which the record treats as having no callable; any
// other value gets its own reference so the record keeps it alive.
OwnedRef optional_callable(PyObject* description, InternedName& key) {
  PyObject* value = optional_item(description, key);
  if (value == nullptr || value == Py_None) return OwnedRef();
  return OwnedRef::new_reference(value);
}

// Without a build_context entry, or with None, the description gets a fresh empty dict. Otherwise
// build_context(config) runs once per description, and a result failing PyDict_Check is refused.
OwnedRef build_context(PyObject* description, PyObject* config) {
  PyObject* builder = optional_item(description, keys::build_context);
  if (builder == nullptr || builder == Py_None) return check_owned(PyDict_New());
  OwnedRef context = check_owned(PyObject_CallOneArg(builder, config));
  if (!PyDict_Check(context.get())) raise_conversion_refusal(context.get(), "dict");
  return context;
}

// The three required keys are read first, so a missing one raises KeyError before any optional key
// is looked at. The path fragment is compiled here once rather than at each event.
PluginProcessor compile_record(PyObject* description, PyObject* context) {
  OwnedRef fragment = required_item(description, keys::path_fragment);
  PathPattern path_fragment = compile_path_pattern(utf8_view(fragment.get()));
  OwnedRef call_type = required_item(description, keys::call_type);
  std::string call_type_text = utf8_text(call_type.get());
  OwnedRef return_type = required_item(description, keys::return_type);
  std::string return_type_text = utf8_text(return_type.get());

  std::optional<std::string> subtype;
  // subtype is taken whenever the key is present; only a missing key leaves it unset.
  if (PyObject* value = optional_item(description, keys::subtype)) subtype = utf8_text(value);
  OwnedRef call = optional_callable(description, keys::call);
  OwnedRef process = optional_callable(description, keys::process);
  std::optional<std::vector<std::string>> events;
  // When given, events limits the record to those event names; process_frame skips any other
  // event.
  if (PyObject* value = optional_item(description, keys::events); value != nullptr && value != Py_None) {
    events = to_text_list(value, "Sequence");
  }
  return PluginProcessor{
      .frame_ids = {},
      .path_fragment = std::move(path_fragment),
      .call_type = std::move(call_type_text),
      .return_type = std::move(return_type_text),
      .subtype = std::move(subtype),
      .call = std::move(call),
      .process = std::move(process),
      .events = std::move(events),
      .context = OwnedRef::new_reference(context),
  };
}

}  // namespace

PluginRegistry load_plugins(PyObject* config) {
  OwnedRef descriptions = load_plugin_descriptions(config);
  const Py_ssize_t count = PyList_GET_SIZE(descriptions.get());
  PluginRegistry registry;
  // count is the number of descriptions, so it only sizes the reservation roughly: the registry
  // gets one entry per distinct code name.
  registry.reserve(static_cast<size_t>(count));
  // The list may change under a callable's feet; the size is read anew.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()); ++i) {
    // A new reference keeps the description alive even if a callable run during this iteration
    // removes it from the list.
    OwnedRef description = OwnedRef::new_reference(PyList_GET_ITEM(descriptions.get(), i));
    if (!PyDict_Check(description.get())) raise_conversion_refusal(description.get(), "dict");
    // co_names is read before build_context, so a description without it fails before its builder
    // runs.
    OwnedRef co_names = required_item(description.get(), keys::co_names);
    OwnedRef context = build_context(description.get(), config);
    OwnedRef iterator = check_owned(PyObject_GetIter(co_names.get()));
    // PyIter_Next returns null both at the end and on error, and the check after the loop tells
    // them apart. Each code name gets a freshly compiled record, and a name listed by several
    // descriptions collects their records in list order.
    while (OwnedRef co_name = OwnedRef::steal(PyIter_Next(iterator.get()))) {
      std::string name = utf8_text(co_name.get());
      PluginProcessor record = compile_record(description.get(), context.get());
      registry[std::move(name)].push_back(std::move(record));
    }
    if (PyErr_Occurred()) throw PythonError{};
  }
  return registry;
}

}  // namespace velk
