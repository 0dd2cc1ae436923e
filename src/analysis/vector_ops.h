// Small single-precision loops the compiler vectorises without -ffast-math: reductions keep eight
// running sums, so their summation order differs from a plain loop but never from call to call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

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

// Natural logarithm of a positive number in plain arithmetic, so that loops of it vectorise (libm's
// logf is a call per value): x = z · 2^k with z in [0.707, 1.414), then Cephes' polynomial for
// ln(z); within 2 units in the last place. Infinity and NaN pass through; x must not be 0, negative
// or subnormal.
inline float lnPositive(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t offset = bits - 0x3f3504f3u;  // bits of 1/√2
  const auto k = static_cast<float>(static_cast<std::int32_t>(offset) >> 23);
  const float f = std::bit_cast<float>(bits - (offset & 0xff800000u)) - 1.0f;
  const float f2 = f * f;
  float p = 7.0376836292e-2f;
  p = p * f - 1.1514610310e-1f;
  p = p * f + 1.1676998740e-1f;
  p = p * f - 1.2420140846e-1f;
  p = p * f + 1.4249322787e-1f;
  p = p * f - 1.6668057665e-1f;
  p = p * f + 2.0000714765e-1f;
  p = p * f - 2.4999993993e-1f;
  p = p * f + 3.3333331174e-1f;
  float y = p * f * f2;
  y += -2.12194440e-4f * k;  // ln 2 split in two parts for precision
  y += -0.5f * f2;
  const float result = (f + y) + 0.693359375f * k;
  return x < std::numeric_limits<float>::infinity() ? result : x;
}

// ln(1 + x) for x >= 0 to within a few units in the last place: the rounding of 1 + x is corrected
// by x / (u - 1) (Goldberg's method).
inline float lnOnePlus(float x) {
  const float u = 1.0f + x;
  return u == 1.0f ? x : lnPositive(u) * (x / (u - 1.0f));
}

}  // namespace quorvel::analysis
