/*
 * Runs the plugin records watching a code name for one profile event and turns each match into a
 * serialized frame-of-interest record. run_record checks the path fragment and the optional call
 * predicate, then builds a dict with frame id, timestamp, thread, call site and type. It merges in
 * what the optional process callable returns and serializes the dict into the event's records.
 * run_plugins does this under the plugins mutex, so the records' frame-id maps and shared contexts
 * are touched by one thread at a time. A record that raises is reported and the rest still run,
 * unless the report says the program was interrupted.
 */
#include "plugins/plugin_matching.hpp"

#include <mutex>

#include "profiler/buffers.hpp"
#include "profiler/call_site.hpp"
#include "utils/clock.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/messages.hpp"
#include "encoder/serializer.hpp"

namespace velk {
namespace {

namespace keys {
inline InternedName frame_id{"frame_id"};
inline InternedName timestamp{"timestamp"};
inline InternedName thread{"thread"};
inline InternedName thread_native_id{"thread_native_id"};
inline InternedName user_code_call_site{"user_code_call_site"};
inline InternedName call_frame_id{"call_frame_id"};
inline InternedName line_number{"line_number"};
inline InternedName type{"type"};
inline InternedName subtype{"subtype"};
}  // namespace keys

// An empty value means a constructor call failed with its Python error pending, so it is rethrown
// as PythonError; a failed insert becomes an internal error instead.
void set_item(PyObject* dict, InternedName& key, OwnedRef value) {
  if (!value) throw PythonError{};
  if (PyDict_SetItem(dict, key.get(), value.get()) < 0) raise_internal_from_pending(messages::kValidDictKey);
}

OwnedRef text_object(std::string_view text) { return OwnedRef::steal(new_str(text)); }

// Interned event names given to plugin callables; any event other than a call is presented as
// return.
InternedName call_event{"call"};
InternedName return_event{"return"};

// Plugin callables are called as callable(frame, event, arg, context) through vectorcall, with the
// description's shared dict as context.
OwnedRef call_plugin_callable(PyObject* callable, const PluginEvent& event, PyObject* context) {
  PyObject* event_text = event.event == Event::kCall ? call_event.get() : return_event.get();
  PyObject* args[] = {reinterpret_cast<PyObject*>(event.frame), event_text, event.arg, context};
  return check_owned(PyObject_Vectorcall(callable, args, 4, nullptr));
}

// A record matches when the file name fits its path fragment and, if it has a call predicate, that
// predicate's result is accepted by exact_bool and true; any other result is refused rather than
// read as truthy.
bool matches_frame(const PluginProcessor& record, const PluginEvent& event) {
  if (!record.path_fragment.matches(event.co_filename)) return false;
  if (!record.call) return true;
  OwnedRef result = call_plugin_callable(record.call.get(), event, record.context.get());
  std::optional<bool> match = exact_bool(result.get());
  if (!match) raise_conversion_refusal(result.get(), "bool");
  return *match;
}

// Dicts pass at once; anything else is checked against collections.abc.Mapping. If the import or
// the isinstance check raises, the error is written as unraisable and the result counts as no
// mapping, so the caller raises its own refusal.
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

// No call site gives None; otherwise a dict of the caller's frame id and line.
OwnedRef call_site_object(const std::optional<CallSite>& site) {
  if (!site) return OwnedRef::new_reference(Py_None);
  OwnedRef dict = check_owned(PyDict_New());
  set_item(dict.get(), keys::call_frame_id, text_object(site->call_frame_id.view()));
  set_item(dict.get(), keys::line_number, OwnedRef::steal(PyLong_FromLong(site->line_number)));
  return dict;
}

// The frame-of-interest dict, or an empty reference when the record's
// events filter leaves this event out.
OwnedRef process_frame(PluginProcessor& record, const PluginEvent& event, const ThreadValues& thread_values) {
  const std::vector<CallFrame>& call_frames = thread_values.call_frames;
  const std::string_view name = event_name(event.event);
  if (record.events && std::find(record.events->begin(), record.events->end(), name) == record.events->end()) {
    return OwnedRef();
  }
  OwnedRef data = check_owned(PyDict_New());

  // The frame's address keys the identifier map. A call mints an id and stores it, and a later
  // event at that address reuses it. An event with no recorded call, such as one in a frame
  // entered before the record saw it, gets a one-off id. A later frame reusing the address gets a
  // new id at its own call.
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
  set_item(data.get(), keys::frame_id, text_object(frame_id.view()));
  set_item(data.get(), keys::timestamp, OwnedRef::steal(PyFloat_FromDouble(timestamp_now())));

  ThreadInfo thread = read_thread_info();
  // After a fork, the stored native id replaces the one threading reports, but only when threading
  // reports one.
  if (thread_values.native_id_after_fork && thread.native_id) thread.native_id = thread_values.native_id_after_fork;
  set_item(data.get(), keys::thread, text_object(thread.name));
  set_item(data.get(), keys::thread_native_id,
           thread.native_id ? OwnedRef::steal(PyLong_FromUnsignedLongLong(*thread.native_id))
                            : OwnedRef::new_reference(Py_None));

  // The event's own frame id is passed so that a newest call-frame entry that is this frame is
  // skipped.
  set_item(data.get(), keys::user_code_call_site, call_site_object(find_call_site(call_frames, &frame_id)));
  // type and subtype are set before the process merge, so a process result can replace them.
  set_item(data.get(), keys::type, text_object(event.event == Event::kCall ? record.call_type : record.return_type));
  if (record.subtype) set_item(data.get(), keys::subtype, text_object(*record.subtype));

  if (record.process) {
    OwnedRef extra = call_plugin_callable(record.process.get(), event, record.context.get());
    if (!is_mapping(extra.get())) raise_conversion_refusal(extra.get(), "Mapping");
    // PyDict_Update lets the process mapping override any key built above, including type.
    check_status(PyDict_Update(data.get(), extra.get()));
  }
  return data;
}

// The frame of interest's type, checked after the merge.
std::string_view frame_of_interest_type(PyObject* data) {
  // Because the merge can replace type with any value, it is read again here and must still yield
  // text.
  PyObject* type = PyDict_GetItemWithError(data, keys::type.get());
  if (type == nullptr) {
    if (PyErr_Occurred()) raise_internal_from_pending(messages::kTypeLookupRaised);
    raise_internal(messages::kTypeMissing);
  }
  return utf8_view(type);
}

// Runs one record; a Python error is left pending for the caller to report.
void run_record(ProfilerState& state, PluginProcessor& record, const PluginEvent& event,
                const ThreadValues& thread, EventRecords& records) {
  if (!matches_frame(record, event)) return;
  OwnedRef data = process_frame(record, event, thread);
  if (!data) return;
  // type_owner holds its own reference to the type value, so the view taken below stays valid
  // through serialization and commit even if code run meanwhile changes the dict.
  OwnedRef type_owner = OwnedRef::new_reference(PyDict_GetItemWithError(data.get(), keys::type.get()));
  const std::string_view type = frame_of_interest_type(data.get());
  const ValueSerializer serializer(state.lightweight_repr, state.encoder_options);
  // The buffer end is marked before writing. If the serializer throws, the bytes after the mark
  // are abandoned, so the buffer never holds half a record; only a complete write is committed
  // with its type.
  const size_t start = records.mark();
  msgpack::BufferWriter writer{msgpack::BufferSink(records.buffer())};
  undo_on_failure([&] { serializer.write(data.get(), writer); }, [&] { records.abandon(start); });
  records.commit(start, type);
}

}  // namespace

std::vector<PluginProcessor>* plugins_for(PluginRegistry& registry, std::string_view co_name) {
  // An empty registry skips hashing; the transparent hash lets a string_view be looked up without
  // building a std::string.
  if (registry.empty()) return nullptr;
  auto entry = registry.find(co_name);
  return entry == registry.end() ? nullptr : &entry->second;
}

ReportOutcome run_plugins(ProfilerState& state, std::vector<PluginProcessor>& entry, const PluginEvent& event,
                          EventRecords& records) {
  ThreadValues& thread = state.threads.current();
  // The lock covers every record of this code name for the whole pass, so one thread's records and
  // their frame-id maps are never updated concurrently.
  std::lock_guard lock(state.plugins_mutex);
  for (PluginProcessor& record : entry) {
    try {
      run_record(state, record, event, thread, records);
    } catch (const PythonError&) {
      // A PythonError from one record goes to report_hook_failure; unless that reports an
      // interruption, the loop moves on to the next record.
      if (report_hook_failure(state, event.frame, event.event, event.names) == ReportOutcome::kInterrupted) {
        return ReportOutcome::kInterrupted;
      }
    }
  }
  return ReportOutcome::kReported;
}

}  // namespace velk
