// Wall-clock timestamps.
#pragma once

namespace velk {

// Seconds since the Unix epoch as a double: whole seconds plus the remaining
// nanoseconds divided by 1e9. A clock before the epoch raises the internal
// error "System time is before unix epoch".
double timestamp_now();

// Milliseconds since the Unix epoch, for identifiers.
unsigned long long unix_millis_now();

}  // namespace velk
