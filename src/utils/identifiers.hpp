// Time and identifiers: readings of the wall clock, ULIDs (48 bits of Unix
// time in milliseconds followed by 80 random bits, written as 26 characters
// of Crockford's base 32), and the cryptographically strong random source
// behind them: a ChaCha20 keystream per thread, keyed from the operating
// system and keyed again in a forked child.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// A reading of the wall clock (CLOCK_REALTIME, nanosecond resolution).
struct WallTime {
  int64_t seconds;
  int64_t nanoseconds;

  // Seconds since the Unix epoch as a double: whole seconds plus the
  // remaining nanoseconds divided by 1e9.
  double as_seconds() const noexcept { return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9; }
  // Milliseconds since the Unix epoch.
  uint64_t millis() const noexcept {
    return static_cast<uint64_t>(seconds) * 1000ULL + static_cast<uint64_t>(nanoseconds) / 1000000ULL;
  }
};

// The wall clock now. A clock before the epoch raises the internal error
// "System time is before unix epoch".
WallTime wall_time_now();

inline double timestamp_now() { return wall_time_now().as_seconds(); }

inline constexpr size_t kUlidLength = 26;

// Writes a new ULID of time `millis` to `out` (26 bytes).
void write_ulid(uint64_t millis, char* out);

// Bumped in the child of every fork(): a value that differs from the one
// seen before means the process is a forked child.
uint64_t current_fork_generation() noexcept;

// Fills `out` with `size` random bytes from the calling thread's generator.
void secure_random_bytes(uint8_t* out, size_t size);

}  // namespace velk
