// The device's 16-bit float elements: 1 sign bit, `e` exponent bits (bias
// 2^(e-1)-1), 15-e mantissa bits, subnormals, all-ones exponent for infinities
// and NaNs. Written from the layout alone, so that the model does not share
// the command library's codec it checks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qdevice::half {

// The pattern nearest to `x` (ties to even); beyond the largest finite value
// infinity; a NaN stays a quiet NaN.
inline uint16_t encode(double x, int e) {
  const int m = 15 - e;
  const int bias = (1 << (e - 1)) - 1;
  const uint32_t sign = std::signbit(x) ? 0x8000u : 0u;
  const uint32_t inf = ((1u << e) - 1u) << m;
  if (std::isnan(x)) return static_cast<uint16_t>(sign | inf | (1u << (m - 1)));
  const double a = std::fabs(x);
  if (std::isinf(a)) return static_cast<uint16_t>(sign | inf);
  if (a == 0.0) return static_cast<uint16_t>(sign);
  int ex = 0;
  std::frexp(a, &ex);               // a = f * 2^ex, f in [0.5, 1)
  const int emin = 1 - bias;        // exponent of the smallest normal
  const int te = std::max(ex - 1, emin);
  // a / 2^(te - m) is exact in double; rounded to an integer, ties to even.
  const double r = std::nearbyint(std::ldexp(a, m - te));
  const double bits = std::ldexp(static_cast<double>(te + bias - 1), m) + r;
  if (bits >= inf) return static_cast<uint16_t>(sign | inf);
  return static_cast<uint16_t>(sign | static_cast<uint32_t>(bits));
}

inline double decode(uint16_t h, int e) {
  const int m = 15 - e;
  const int bias = (1 << (e - 1)) - 1;
  const double sign = (h & 0x8000u) ? -1.0 : 1.0;
  const uint32_t ex = (h >> m) & ((1u << e) - 1u);
  const uint32_t man = h & ((1u << m) - 1u);
  if (ex == (1u << e) - 1u) return man ? std::copysign(NAN, sign) : sign * INFINITY;
  if (ex == 0) return sign * std::ldexp(static_cast<double>(man), 1 - bias - m);
  return sign * std::ldexp(static_cast<double>(man | (1u << m)), static_cast<int>(ex) - bias - m);
}

}  // namespace qdevice::half
