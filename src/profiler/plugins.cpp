/*
 * Turns the plugin descriptions returned by velk.plugins.load_plugin_data into a registry of
 * compiled records keyed by code name, and runs those records on events whose code name has an
 * entry. Each record first checks its path fragment and optional call predicate, then its events
 * filter. It then builds a dict of frame-of-interest fields, merges in what its process callable
 * returns, and serializes the dict into the event records. A record remembers frame identifiers by
 * frame address from a call to its return. run_plugins holds the plugins' lock over every record;
 * a record that fails is reported, and the others still run.
 */
#include "profiler/plugins.hpp"

#include <algorithm>
#include <mutex>

#include "common/messages.hpp"
#include "common/names.hpp"
#include "encoder/serializer.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/identifiers.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {

// ------------------------------------------------------------ loading
namespace {

namespace keys {
inline InternedName co_names{"co_names"};
inline InternedName path_fragment{"path_fragment"};
inline InternedName call_type{"call_type"};
inline InternedName return_type{"return_type"};
inline InternedName subtype{"subtype"};
inline InternedName trace_source{"trace_source"};
inline InternedName call{"call"};
inline InternedName process{"process"};
inline InternedName events{"events"};
inline InternedName build_context{"build_context"};
}  // namespace keys

// Each step that fails turns its pending Python error into an internal error with its own message.
// The result must be a list or a list subclass; its items are checked one by one in load_plugins.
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
  // A NULL without an error set means the key is absent. A NULL with an error set means the lookup
  // itself raised, and that is raised as an internal error.
  PyObject* value = PyDict_GetItemWithError(description, key.get());
  if (value == nullptr && PyErr_Occurred()) raise_internal_from_pending(messages::kValidDictKey);
  return value;
}

OwnedRef optional_callable(PyObject* description, InternedName& key) {
  PyObject* value = optional_item(description, key);
  // Absent and None both give an empty reference, so matches_frame and process_frame skip the
  // step. Callability is not checked here; a value that cannot be called fails at its first event
  // and is reported then.
  if (value == nullptr || value == Py_None) return OwnedRef();
  return OwnedRef::new_reference(value);
}

// Called once per description, so the one dict it makes is shared by every record built from that
// description's co_names; each record takes its own reference. With no builder, the context is a
// fresh empty dict.
OwnedRef build_context(PyObject* description, PyObject* config) {
  PyObject* builder = optional_item(description, keys::build_context);
  if (builder == nullptr || builder == Py_None) return check_owned(PyDict_New());
  OwnedRef context = check_owned(PyObject_CallOneArg(builder, config));
  if (!PyDict_Check(context.get())) raise_conversion_refusal(context.get(), "dict");
  return context;
}

// Runs once per code name, so the keys are read again and the path fragment is compiled again for
// each name. A missing required key leaves its KeyError pending.
PluginProcessor compile_record(PyObject* description, PyObject* context) {
  OwnedRef fragment = required_item(description, keys::path_fragment);
  PathPattern path_fragment = compile_path_pattern(utf8_view(fragment.get()));
  OwnedRef call_type = required_item(description, keys::call_type);
  std::string call_type_text = utf8_text(call_type.get());
  OwnedRef return_type = required_item(description, keys::return_type);
  std::string return_type_text = utf8_text(return_type.get());

  std::optional<std::string> subtype;
  if (PyObject* value = optional_item(description, keys::subtype)) subtype = utf8_text(value);
  OwnedRef call = optional_callable(description, keys::call);
  OwnedRef process = optional_callable(description, keys::process);
  std::optional<std::vector<std::string>> events;
  // A None events value counts as absent, which means the record sees every event.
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

// Each name in a description's co_names gets its own record, appended under that name. A name
// listed by two descriptions therefore runs both records, in list order, and a name repeated
// within one description runs twice.
PluginRegistry load_plugins(PyObject* config) {
  OwnedRef descriptions = load_plugin_descriptions(config);
  const Py_ssize_t count = PyList_GET_SIZE(descriptions.get());
  PluginRegistry registry;
  registry.reserve(static_cast<size_t>(count));
  // The list may change under a callable's feet; the size is read anew.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()); ++i) {
    // The new reference keeps the description alive even if a builder called below removes it from
    // the list.
    OwnedRef description = OwnedRef::new_reference(PyList_GET_ITEM(descriptions.get(), i));
    if (!PyDict_Check(description.get())) raise_conversion_refusal(description.get(), "dict");
    OwnedRef co_names = required_item(description.get(), keys::co_names);
    OwnedRef context = build_context(description.get(), config);
    OwnedRef iterator = check_owned(PyObject_GetIter(co_names.get()));
    // PyIter_Next returns NULL both at the end and on an error; the check after the loop tells the
    // two apart.
    while (OwnedRef co_name = OwnedRef::steal(PyIter_Next(iterator.get()))) {
      std::string name = utf8_text(co_name.get());
      PluginProcessor record = compile_record(description.get(), context.get());
      registry[std::move(name)].push_back(std::move(record));
    }
    if (PyErr_Occurred()) throw PythonError{};
  }
  return registry;
}


// ------------------------------------------------------------ matching
namespace {

namespace record_keys {
inline InternedName frame_id{"frame_id"};
inline InternedName timestamp{"timestamp"};
inline InternedName thread{"thread"};
inline InternedName thread_native_id{"thread_native_id"};
inline InternedName user_code_call_site{"user_code_call_site"};
inline InternedName call_frame_id{"call_frame_id"};
inline InternedName line_number{"line_number"};
inline InternedName type{"type"};
inline InternedName subtype{"subtype"};
inline InternedName trace_source{"trace_source"};
}  // namespace record_keys

// `value` is a freshly made object; when it is empty, its constructor has failed with an error
// pending. The dict takes its own reference, and `value`'s reference is dropped on return.
void set_item(PyObject* dict, InternedName& key, OwnedRef value) {
  if (!value) throw PythonError{};
  if (PyDict_SetItem(dict, key.get(), value.get()) < 0) raise_internal_from_pending(messages::kValidDictKey);
}

OwnedRef text_object(std::string_view text) { return OwnedRef::steal(new_str(text)); }

InternedName call_event{"call"};
InternedName return_event{"return"};

// The callable gets four positional arguments: the frame, "call" or "return", the event's arg, and
// the description's context dict.
OwnedRef call_plugin_callable(PyObject* callable, const PluginEvent& event, PyObject* context) {
  PyObject* event_text = event.event == Event::kCall ? call_event.get() : return_event.get();
  PyObject* args[] = {reinterpret_cast<PyObject*>(event.frame), event_text, event.arg, context};
  return check_owned(PyObject_Vectorcall(callable, args, 4, nullptr));
}

// The path test comes first, so frames from files that do not match never call into Python. A
// predicate result that exact_bool does not accept is refused rather than judged by its truth
// value.
bool matches_frame(const PluginProcessor& record, const PluginEvent& event) {
  if (!record.path_fragment.matches(event.co_filename)) return false;
  if (!record.call) return true;
  OwnedRef result = call_plugin_callable(record.call.get(), event, record.context.get());
  std::optional<bool> match = exact_bool(result.get());
  if (!match) raise_conversion_refusal(result.get(), "bool");
  return *match;
}

// A failure to import or check collections.abc.Mapping is written as unraisable and counts as "not
// a mapping". The caller then refuses the result instead of passing that error on.
bool is_mapping(PyObject* result) {
  if (PyDict_Check(result)) return true;
  try {
    OwnedRef abc = import_module(modules::collections_abc);
    OwnedRef mapping = get_attr(abc.get(), names::Mapping.get());
    const int found = PyObject_IsInstance(result, mapping.get());
    check_status(found);
    return found != 0;
  } catch (const PythonError&) {
    PyErr_WriteUnraisable(result);
    return false;
  }
}

OwnedRef call_site_object(const std::optional<CallSite>& site) {
  if (!site) return OwnedRef::new_reference(Py_None);
  OwnedRef dict = check_owned(PyDict_New());
  set_item(dict.get(), record_keys::call_frame_id, text_object(site->call_frame_id.view()));
  set_item(dict.get(), record_keys::line_number, OwnedRef::steal(PyLong_FromLong(site->line_number)));
  return dict;
}

// The frame-of-interest dict, or an empty reference when the record's
// events filter leaves this event out.
OwnedRef process_frame(PluginProcessor& record, const PluginEvent& event) {
  const ThreadValues& thread_values = event.thread;
  const std::vector<CallFrame>& call_frames = thread_values.call_frames;
  const std::string_view name = event_name(event.event);
  if (record.events && std::find(record.events->begin(), record.events->end(), name) == record.events->end()) {
    return OwnedRef();
  }
  OwnedRef data = check_owned(PyDict_New());

  // On a call, a new identifier is stored under the frame's address. On a return, the stored one
  // is reused, or a fresh one is made when this record saw no call. Entries stay after the return;
  // the next frame at the same address overwrites its entry at that frame's call.
  const auto address = reinterpret_cast<uintptr_t>(event.frame);
  FrameId frame_id;
  if (event.event == Event::kCall) {
    frame_id = FrameId::make();
    record.frame_ids[address] = frame_id;
  } else if (auto found = record.frame_ids.find(address); found != record.frame_ids.end()) {
    frame_id = found->second;
  } else {
    frame_id = FrameId::make();
  }
  set_item(data.get(), record_keys::frame_id, text_object(frame_id.view()));
  set_item(data.get(), record_keys::timestamp, OwnedRef::steal(PyFloat_FromDouble(timestamp_now())));

  ThreadInfo thread = read_thread_info();
  // The native id recorded after a fork replaces the one just read, but only when one was read.
  if (thread_values.native_id_after_fork && thread.native_id) thread.native_id = thread_values.native_id_after_fork;
  set_item(data.get(), record_keys::thread, text_object(thread.name));
  set_item(data.get(), record_keys::thread_native_id,
           thread.native_id ? OwnedRef::steal(PyLong_FromUnsignedLongLong(*thread.native_id))
                            : OwnedRef::new_reference(Py_None));

  set_item(data.get(), record_keys::user_code_call_site, call_site_object(find_call_site(call_frames, &frame_id)));
  set_item(data.get(), record_keys::type,
           text_object(event.event == Event::kCall ? record.call_type : record.return_type));
  if (record.subtype) set_item(data.get(), record_keys::subtype, text_object(*record.subtype));

  // The mapping is merged last, so its keys override the built ones. For example, a process result
  // of {"type": "x"} makes run_record commit the record as type "x".
  if (record.process) {
    OwnedRef extra = call_plugin_callable(record.process.get(), event, record.context.get());
    if (!is_mapping(extra.get())) raise_conversion_refusal(extra.get(), "Mapping");
    check_status(PyDict_Update(data.get(), extra.get()));
  }
  return data;
}

// The frame of interest's type, checked after the merge.
std::string_view frame_of_interest_type(PyObject* data) {
  PyObject* type = PyDict_GetItemWithError(data, record_keys::type.get());
  if (type == nullptr) {
    if (PyErr_Occurred()) raise_internal_from_pending(messages::kTypeLookupRaised);
    raise_internal(messages::kTypeMissing);
  }
  return utf8_view(type);
}

// The source a "start_test" frame of interest names for its trace (its
// "trace_source" text, cut to kMaxTraceSourceBytes on a character boundary),
// or none.
std::optional<std::string> trace_source(PyObject* data) {
  constexpr size_t kMaxTraceSourceBytes = 4096;
  PyObject* source = PyDict_GetItemWithError(data, record_keys::trace_source.get());
  if (source == nullptr) {
    if (PyErr_Occurred()) throw PythonError{};
    return std::nullopt;
  }
  if (!PyUnicode_Check(source)) return std::nullopt;
  OwnedRef escaped;
  std::string text(utf8_escaped_view(source, escaped));
  // For example, if a 2-byte character fills bytes 4095 and 4096, then text[4096] is a
  // continuation byte (10xxxxxx). `end` steps back to 4095, the lead byte, and the resize drops
  // both bytes of that character.
  if (text.size() > kMaxTraceSourceBytes) {
    size_t end = kMaxTraceSourceBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  return text;
}

// Runs one record; a Python error is left pending for the caller to report.
void run_record(const RecordingOptions& options, PluginProcessor& record, const PluginEvent& event,
                EventRecords& records) {
  if (!matches_frame(record, event)) return;
  OwnedRef data = process_frame(record, event);
  if (!data) return;
  // Holds the type str alive while `type` views its UTF-8, since serialization below may run
  // Python code that changes the dict.
  OwnedRef type_owner = OwnedRef::new_reference(PyDict_GetItemWithError(data.get(), record_keys::type.get()));
  const std::string_view type = frame_of_interest_type(data.get());
  std::optional<std::string> source = type == kStartTestType ? trace_source(data.get()) : std::nullopt;
  const ValueSerializer serializer(options.lightweight_repr, options.encoder_options);
  // The record is written from `start` onward. If serialization fails, the buffer is cut back to
  // `start`, so no partial record stays and the error then reaches run_plugins.
  const size_t start = records.mark();
  msgpack::BufferWriter writer{msgpack::BufferSink(records.buffer())};
  undo_on_failure([&] { serializer.write(data.get(), writer); }, [&] { records.abandon(start); });
  records.commit(start, type, std::move(source));
}

}  // namespace

std::vector<PluginProcessor>* plugins_for(PluginRegistry& registry, std::string_view co_name) {
  // An empty registry answers at once, without hashing the code name.
  if (registry.empty()) return nullptr;
  auto entry = registry.find(co_name);
  return entry == registry.end() ? nullptr : &entry->second;
}

ReportOutcome run_plugins(const RecordingOptions& options, FailureReports& reports, GilFriendlyMutex& lock,
                          std::vector<PluginProcessor>& entry, const PluginEvent& event, EventRecords& records) {
  // The lock is held across all of the entry's records. A PythonError is reported per record;
  // kInterrupted stops the remaining records. An InternalError is not caught here and passes to
  // the caller.
  std::lock_guard held(lock);
  for (PluginProcessor& record : entry) {
    try {
      run_record(options, record, event, records);
    } catch (const PythonError&) {
      if (report_hook_failure(reports, event.frame, event.event, event.names) == ReportOutcome::kInterrupted) {
        return ReportOutcome::kInterrupted;
      }
    }
  }
  return ReportOutcome::kReported;
}

}  // namespace velk
