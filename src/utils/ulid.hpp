// Identifiers: a ULID is 48 bits of Unix time in milliseconds followed by 80
// random bits, written as 26 characters of Crockford's base 32.
#pragma once

#include <string>
#include <string_view>

#include "utils/clock.hpp"

namespace velk {

inline constexpr size_t kUlidLength = 26;
inline constexpr std::string_view kFrameIdPrefix = "frm_";
inline constexpr std::string_view kTraceIdPrefix = "trc_";

// Writes `prefix` and a new ULID of time `millis` to `out` (prefix.size()
// + 26 bytes).
void write_identifier(std::string_view prefix, uint64_t millis, char* out);

inline std::string new_trace_id() {
  std::string id(kTraceIdPrefix.size() + kUlidLength, '\0');
  write_identifier(kTraceIdPrefix, wall_time_now().millis(), id.data());
  return id;
}

}  // namespace velk
