// Which frames are recorded: frames of the interpreter's library, installed
// packages, frozen modules, the companion package, string code, pytest match
// expressions and attrs-generated code are dropped; the configured include
// list wins over everything, the ignore list drops more.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string_view>
#include <vector>

#include "filters/name_decision.hpp"
#include "filters/path_pattern.hpp"

namespace velk {

// The decision from the file name alone.
NameDecision decide_by_name(std::string_view co_filename, const std::vector<PathPattern>& include_frames,
                            const std::vector<PathPattern>& ignore_frames);

// True when the frame is recorded, given the decision from its file name.
// Throws InternalError when a calling frame breaks the interpreter's
// guarantees.
bool keep_frame(NameDecision decision, PyFrameObject* frame);

}  // namespace velk
