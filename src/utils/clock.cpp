#include "utils/clock.hpp"

#include <time.h>

#include "utils/errors.hpp"
#include "utils/messages.hpp"

namespace velk {

static struct timespec wall_clock() {
  struct timespec now;
  // CLOCK_REALTIME has nanosecond resolution on Linux.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) raise_internal(messages::kClockBeforeEpoch);
  return now;
}

double timestamp_now() {
  const struct timespec now = wall_clock();
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

unsigned long long unix_millis_now() {
  const struct timespec now = wall_clock();
  return static_cast<unsigned long long>(now.tv_sec) * 1000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000000ULL;
}

}  // namespace velk
