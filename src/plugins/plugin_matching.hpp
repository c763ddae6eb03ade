// The plugin pass: frames that a plugin recognises become frames of interest.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string_view>

#include "profiler/event.hpp"
#include "profiler/event_records.hpp"
#include "profiler/failure_report.hpp"
#include "profiler/state.hpp"

namespace velk {

struct PluginEvent {
  PyFrameObject* frame;
  Event event;
  PyObject* arg;
  std::string_view co_filename;
  std::string_view co_name;
  const FrameNames& names;
};

// The plugin records watching a code name, or null.
std::vector<PluginProcessor>* plugins_for(PluginRegistry& registry, std::string_view co_name);

// Runs the plugin records registered under the frame's code name and adds
// the frames of interest they make to `records`. A failing record is
// reported and the others go on. Returns kInterrupted when a
// KeyboardInterrupt must reach the program; throws InternalError.
ReportOutcome run_plugins(ProfilerState& state, std::vector<PluginProcessor>& entry, const PluginEvent& event,
                          EventRecords& records);

}  // namespace velk
