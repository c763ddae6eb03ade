// The fixed texts of the module: internal-error messages and the texts that
// callers see. Tests mirror this table.
#pragma once

namespace velk::messages {

// Registration and the profiler type.
inline constexpr const char kNotCallable[] = "profiler object is not callable";
inline constexpr const char kNoConstructor[] = "No constructor defined";
inline constexpr const char kTypeCreationFailed[] = "failed to create type object for VelkProfiler";
inline constexpr const char kSubInterpreters[] =
    "velk._velk does not support sub-interpreters: it can be imported in one interpreter only";

// Construction.
inline constexpr const char kFiltersLookup[] = "config.get(\"filters\" should not raise.";
// Each of these texts names one configuration key, so a failed lookup says which key raised; keep
// each text unique to its key, since tests compare these texts.
inline constexpr const char kBusyTimeoutLookup[] = "config.get(\"sqlite_busy_timeout\" should not raise.";
inline constexpr const char kThreadingLookup[] = "config.get(\"threading\" should not raise.";
inline constexpr const char kLightweightReprLookup[] = "config.get(\"lightweight_repr\" should not raise.";
inline constexpr const char kPartSizeLookup[] = "config.get(\"part_size\" should not raise.";
inline constexpr const char kMemoryCeilingLookup[] = "config.get(\"memory_ceiling\" should not raise.";
inline constexpr const char kValueOptionsLookup[] = "config.get(\"value_options\" should not raise.";
inline constexpr const char kMaxRecordsLookup[] = "config.get(\"max_records\" should not raise.";
inline constexpr const char kMaxTraceBytesLookup[] = "config.get(\"max_trace_bytes\" should not raise.";
inline constexpr const char kKeepLastLookup[] = "config.get(\"keep_last\" should not raise.";
inline constexpr const char kShareValuesLookup[] = "config.get(\"share_values\" should not raise.";
inline constexpr const char kKeepOutsideTestsLookup[] = "config.get(\"keep_outside_tests\" should not raise.";

// Plugin loading.
inline constexpr const char kPluginsImportable[] = "velk.plugins should always be importable";
// The plugin loader's checks follow one order: the module imports, then the function exists, is
// callable, and returns a list. There is one text per step, so a failure names the step that
// broke.
inline constexpr const char kLoadPluginDataExists[] = "load_plugin_data should exist";
inline constexpr const char kLoadPluginDataCallable[] = "load_plugin_data should be callable";
inline constexpr const char kLoadPluginDataList[] = "load_plugin_data should return a list";
inline constexpr const char kValidDictKey[] = "a string is always a valid dict key";

// Plugin matching.
inline constexpr const char kTypeLookupRaised[] = "data[\"type\"] should not raise.";
// Kept apart from kTypeLookupRaised: one text is for a lookup that raised, the other for a "type"
// key that is absent.
inline constexpr const char kTypeMissing[] = "data[\"type\"] should not be missing.";

// The event pipeline: what the interpreter guarantees for a frame.
inline constexpr const char kNotAFrame[] = "Python gives us a PyFrame";
// These texts are separate from the filters' texts below (kFrameHasCodeObject and the others),
// even where they describe the same guarantee. Keep both sets apart, since callers and tests
// compare them as exact strings.
inline constexpr const char kFrameHasCode[] = "A frame always has an `f_code`";
inline constexpr const char kCodeHasFilename[] = "`f_code` always has `co_filename`";
inline constexpr const char kCodeHasName[] = "`f_code` always has `co_name`";
inline constexpr const char kFilenameIsString[] = "`co_filename` is always a string";
inline constexpr const char kNameIsString[] = "`co_name` is always a string";
inline constexpr const char kBuiltinsLookup[] = "locals.get(\"__builtins__\") should not raise.";
inline constexpr const char kCurrentDirectoryInvalid[] = "Current directory is invalid";

// The attrs caller check of the filters.
inline constexpr const char kFrameHasBack[] = "A frame has an `f_back` attribute.";
// Used by caller_filename in the filters when compat::frame_code gives no code object for a
// calling frame; the attrs caller check then stops with an internal error.
inline constexpr const char kFrameHasCodeObject[] = "A frame has a code object.";
// Used by caller_filename when the caller's code object yields a null file name.
inline constexpr const char kCodeObjectHasFilename[] = "A code object has a filename.";
// Used in two places: by caller_filename for a file name that is not a str, and by
// ends_with_attrs_suffix when PyUnicode_Tailmatch returns a negative result, through
// raise_internal_from_pending.
inline constexpr const char kFilenameIsAString[] = "A filename is a string.";

// The warning logged for a failure inside the hook: where it happened and
// how often, never a recorded value.
inline constexpr const char kHookFailureWarning[] =
    "An unexpected exception occurred in velk's native profiler code; the event was skipped."
    "\n    co_filename: %s\n    co_name: %s\n    line: %s\n    event: %s\n    occurrences: %s\n";

}  // namespace velk::messages
