/*
 * Reads the system's monotonic and real-time clocks as fractional seconds: 2 s and 500000000 ns
 * give 2.5.
 */
#include "platform/clock.h"

#include <ctime>

namespace quorvel::platform {

namespace {
double secondsOf(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double uptime() { return secondsOf(CLOCK_MONOTONIC); }
double unixTime() { return secondsOf(CLOCK_REALTIME); }

}  // namespace quorvel::platform
