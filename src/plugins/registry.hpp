// The plugin registry: compiled plugin records keyed by the code name they
// watch.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filters/path_pattern.hpp"
#include "utils/frame_id.hpp"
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
  OwnedRef call;                                    // optional match predicate
  OwnedRef process;                                 // optional extra data
  std::optional<std::vector<std::string>> events;   // absent: every event
  OwnedRef context;                                 // dict shared by the description's records
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using PluginRegistry = std::unordered_map<std::string, std::vector<PluginProcessor>, TextHash, std::equal_to<>>;

}  // namespace velk
