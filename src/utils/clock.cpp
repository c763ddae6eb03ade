#include "utils/clock.hpp"

#include <time.h>

#include "utils/errors.hpp"
#include "utils/messages.hpp"

namespace velk {

WallTime wall_time_now() {
  struct timespec now;
  // CLOCK_REALTIME has nanosecond resolution on Linux.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) raise_internal(messages::kClockBeforeEpoch);
  return WallTime{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

}  // namespace velk
