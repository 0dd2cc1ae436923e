// Small single-precision loops the compiler vectorises without -ffast-math: reductions keep eight
// running sums, so their summation order differs from a plain loop but never from call to call.
#pragma once

#include <cstddef>

namespace quorvel::analysis {

inline float sumOf(const float* x, std::size_t count) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    for (int k = 0; k < 8; ++k) lanes[k] += x[i + static_cast<std::size_t>(k)];
  }
  float total = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < count; ++i) total += x[i];
  return total;
}

inline float dotOf(const float* a, const float* b, std::size_t count) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    for (int k = 0; k < 8; ++k) lanes[k] += a[i + static_cast<std::size_t>(k)] * b[i + static_cast<std::size_t>(k)];
  }
  float total = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < count; ++i) total += a[i] * b[i];
  return total;
}

}  // namespace quorvel::analysis
