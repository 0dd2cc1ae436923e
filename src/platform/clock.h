#pragma once

namespace quorvel::platform {

// Seconds since boot on the monotonic clock; for intervals.
double uptime();
// Seconds since 1970 on the wall clock, with fractions.
double unixTime();

}  // namespace quorvel::platform
