// What the benchmarks print: the middle and the largest of a series, and whether a target was met.
#pragma once

#include <algorithm>
#include <vector>

namespace quorvel::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

inline double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace quorvel::bench
