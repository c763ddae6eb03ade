// The two events the profiler records.
#pragma once

#include <string_view>

namespace velk {

enum class Event { kCall, kReturn };

inline constexpr std::string_view event_name(Event event) noexcept {
  return event == Event::kCall ? std::string_view("call") : std::string_view("return");
}

}  // namespace velk
