#include "squeezer.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "quarlix/fp16.h"

#define SQUEEZER_API __attribute__((visibility("default")))

namespace {

bool buffers_ok(const float* dest, const float* src, int32_t num) {
  if (num < 0) return false;
  return num == 0 || (dest != nullptr && src != nullptr);
}

enum class Curve { Linear, Triangle, Gaussian };

// Matches the name against the curves we know, reading no further than one
// byte past the longest of them.
bool parse_curve(const char* name, Curve& curve) {
  if (name == nullptr) return false;
  struct Known {
    const char* text;
    Curve curve;
  };
  static const Known kKnown[] = {
      {"LINEAR", Curve::Linear}, {"TRIANGLE", Curve::Triangle}, {"GAUSSIAN", Curve::Gaussian}};
  for (const Known& k : kKnown) {
    const std::size_t n = std::strlen(k.text);
    std::size_t i = 0;
    while (i < n && name[i] == k.text[i]) ++i;
    if (i == n && name[n] == '\0') {
      curve = k.curve;
      return true;
    }
  }
  return false;
}

// The compander of a curve maps t = |x| / max in [0, 1] onto [0, 1]; the
// levels are uniform in the companded domain, so the curve sets where the
// levels crowd: LINEAR evenly, TRIANGLE towards zero (the triangular
// distribution's CDF), GAUSSIAN as a normal distribution with the block's
// RMS as its deviation. The curve is a template argument, so that the
// quantising loop has no choice to make per value.
template <Curve kCurve>
struct Compander {
  double sigma_ratio = 1.0;  // max / (rms * sqrt 2), GAUSSIAN only

  double forward(double t) const {
    if constexpr (kCurve == Curve::Linear) return t;
    if constexpr (kCurve == Curve::Triangle) return t * (2.0 - t);
    if constexpr (kCurve == Curve::Gaussian) return std::erf(t * sigma_ratio) / std::erf(sigma_ratio);
  }
  double inverse(double u) const {
    if constexpr (kCurve == Curve::Linear) return u;
    if constexpr (kCurve == Curve::Triangle) return 1.0 - std::sqrt(1.0 - u);
    if constexpr (kCurve == Curve::Gaussian) {
      double lo = 0.0, hi = 1.0;  // forward() rises on [0, 1]
      for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (lo + hi);
        (forward(mid) < u ? lo : hi) = mid;
      }
      return 0.5 * (lo + hi);
    }
  }
};

// std::nearbyint for 0 <= v < 2^52: adding 2^52 rounds v to a whole number
// in the current rounding mode (ties to even by default) and the
// subtraction is exact. A library call per value otherwise.
inline double nearby_whole(double v) {
  constexpr double kTwo52 = 4503599627370496.0;
  return (v + kTwo52) - kTwo52;
}

// Quantises c->num values (all finite, the largest magnitude max > 0).
template <Curve kCurve>
void quantise(const QuantCompressedContent* c, double max, double sum_sq) {
  Compander<kCurve> comp;
  if constexpr (kCurve == Curve::Gaussian) comp.sigma_ratio = max / (std::sqrt(sum_sq / c->num) * std::sqrt(2.0));
  const double levels = std::ldexp(1.0, c->compress_bits - 1) - 1.0;
  for (int32_t i = 0; i < c->num; ++i) {
    const double x = c->source_addr[i];
    const double u = comp.forward(std::fabs(x) / max);
    const double k = nearby_whole(u * levels);  // u * levels lies in [0, 32767]
    const double y = k == 0.0 ? 0.0 : k == levels ? max : comp.inverse(k / levels) * max;
    c->dest_addr[i] = static_cast<float>(std::copysign(y, x));
  }
}

}  // namespace

extern "C" {

SQUEEZER_API int32_t FloatCompress(FloatCompressedContent* c) {
  if (c == nullptr || !buffers_ok(c->dest_addr, c->source_addr, c->num)) return SQUEEZER_BAD_RECORD;
  if (!qxfp16::valid_exp_bits(c->exp_bits)) return SQUEEZER_BAD_BITS;
  for (int32_t i = 0; i < c->num; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &c->source_addr[i], sizeof bits);
    bits = qxfp16::decode(qxfp16::encode(bits, c->exp_bits), c->exp_bits);
    std::memcpy(&c->dest_addr[i], &bits, sizeof bits);
  }
  return SQUEEZER_OK;
}

// Symmetric quantisation of the whole run with one scale: the largest
// magnitude of the run maps to the outermost level, 2^(bits-1) - 1 levels on
// each side of zero, rounded to the nearest level (ties to even).
SQUEEZER_API int32_t QuantCompress(QuantCompressedContent* c) {
  if (c == nullptr || !buffers_ok(c->dest_addr, c->source_addr, c->num)) return SQUEEZER_BAD_RECORD;
  if (c->compress_bits < 2 || c->compress_bits > 16) return SQUEEZER_BAD_BITS;
  Curve curve;
  if (!parse_curve(c->compress_type, curve)) return SQUEEZER_BAD_CURVE;
  double max = 0.0, sum_sq = 0.0;
  for (int32_t i = 0; i < c->num; ++i) {
    const double x = c->source_addr[i];
    if (!std::isfinite(x)) return SQUEEZER_NOT_FINITE;
    const double magnitude = std::fabs(x);
    if (magnitude > max) max = magnitude;
    sum_sq += x * x;
  }
  if (max == 0.0) {
    for (int32_t i = 0; i < c->num; ++i) c->dest_addr[i] = 0.0f;
    return SQUEEZER_OK;
  }
  switch (curve) {
    case Curve::Linear:
      quantise<Curve::Linear>(c, max, sum_sq);
      break;
    case Curve::Triangle:
      quantise<Curve::Triangle>(c, max, sum_sq);
      break;
    case Curve::Gaussian:
      quantise<Curve::Gaussian>(c, max, sum_sq);
      break;
  }
  return SQUEEZER_OK;
}

}  // extern "C"
