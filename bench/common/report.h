// What the benchmarks print: the middle and the largest of a series, whether a target was met, and
// an exit status that agrees with every verdict printed: any target missed or measurement failed
// ends the run with 1.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace quorvel::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

inline double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The run's verdicts so far: one tally for the whole benchmark, so that its exit status cannot
// forget a line it printed.
struct Tally {
  int checked = 0;
  int missed = 0;
  int failed = 0;
};

inline Tally& tally() {
  static Tally runTally;
  return runTally;
}

// "met" or "MISSED" for a target, the miss noted.
inline const char* verdict(bool met) {
  ++tally().checked;
  if (!met) ++tally().missed;
  return met ? "met" : "MISSED";
}

// A measurement that could not be made: prints "FAILED: " and the text as one line, and notes it.
[[gnu::format(printf, 1, 2)]] inline void failed(const char* format, ...) {
  ++tally().failed;
  std::printf("FAILED: ");
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::printf("\n");
  std::fflush(stdout);
}

// Prints the run's outcome and returns its exit status: 0 only when every target was met and
// every measurement made.
inline int finish() {
  const Tally& run = tally();
  if (run.missed == 0 && run.failed == 0) {
    std::printf(run.checked ? "Every target met.\n" : "Every measurement made (none has a target).\n");
  } else {
    std::printf("Not met: %d target%s MISSED, %d measurement%s FAILED.\n", run.missed, run.missed == 1 ? "" : "s",
                run.failed, run.failed == 1 ? "" : "s");
  }
  std::fflush(stdout);
  return run.missed == 0 && run.failed == 0 ? 0 : 1;
}

}  // namespace quorvel::bench
