// Plugins: descriptions from velk.plugins, compiled once into a registry
// keyed by code name, and matched against every event's frame before the
// filters run, so that frames of libraries the filters drop can still become
// frames of interest (a test's start and end, a request's).
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/filters.hpp"
#include "profiler/failure_report.hpp"
#include "profiler/records.hpp"
#include "profiler/threads.hpp"
#include "utils/gil_friendly_mutex.hpp"
#include "utils/ref.hpp"

namespace velk {


// One plugin description compiled for one of its code names.
struct PluginProcessor {
  // The identifier given at each frame's latest "call", by frame address.
  std::unordered_map<uintptr_t, FrameId> frame_ids;
  PathPattern path_fragment;
  std::string call_type;
  std::string return_type;
  std::optional<std::string> subtype;
  OwnedRef call;                                   // optional match predicate
  OwnedRef process;                                // optional extra data
  std::optional<std::vector<std::string>> events;  // absent: every event
  OwnedRef context;                                // dict shared by the description's records
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using PluginRegistry = std::unordered_map<std::string, std::vector<PluginProcessor>, TextHash, std::equal_to<>>;


// ------------------------------------------------------------ loading

// Calls velk.plugins.load_plugin_data(config) and compiles every
// description. Throws PythonError or InternalError; nothing is kept on
// failure.
PluginRegistry load_plugins(PyObject* config);


// ------------------------------------------------------------ matching

struct PluginEvent {
  PyFrameObject* frame;
  Event event;
  PyObject* arg;
  std::string_view co_filename;
  std::string_view co_name;
  const FrameNames& names;
  const ThreadValues& thread;  // the calling thread's values
};

// The plugin records watching a code name, or null.
std::vector<PluginProcessor>* plugins_for(PluginRegistry& registry, std::string_view co_name);

// Runs the plugin records registered under the frame's code name and adds
// the frames of interest they make to `records`. A failing record is
// reported and the others go on. Returns kInterrupted when a
// KeyboardInterrupt must reach the program; throws InternalError. `lock`:
// the plugins' lock, held across their Python calls. (Six parameters: a
// seventh would be passed on the stack, which costs the event's path a
// frame pointer.)
ReportOutcome run_plugins(const RecordingOptions& options, FailureReports& reports, GilFriendlyMutex& lock,
                          std::vector<PluginProcessor>& entry, const PluginEvent& event, EventRecords& records);

}  // namespace velk
