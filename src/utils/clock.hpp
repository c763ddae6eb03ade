// Wall-clock time.
#pragma once

#include <cstdint>

namespace velk {

// A reading of the wall clock (CLOCK_REALTIME, nanosecond resolution).
struct WallTime {
  int64_t seconds;
  int64_t nanoseconds;

  // Seconds since the Unix epoch as a double: whole seconds plus the
  // remaining nanoseconds divided by 1e9.
  double as_seconds() const noexcept { return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9; }
  // Milliseconds since the Unix epoch, for identifiers.
  uint64_t millis() const noexcept {
    return static_cast<uint64_t>(seconds) * 1000ULL + static_cast<uint64_t>(nanoseconds) / 1000000ULL;
  }
};

// The wall clock now. A clock before the epoch raises the internal error
// "System time is before unix epoch".
WallTime wall_time_now();

inline double timestamp_now() { return wall_time_now().as_seconds(); }

}  // namespace velk
