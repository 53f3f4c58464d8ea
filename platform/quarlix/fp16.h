// The 16-bit float codec of the device: 1 sign bit, `e` exponent bits
// (1..8, bias 2^(e-1)-1) and 15-e mantissa bits, with subnormals, infinities
// and NaNs as in IEEE 754. e = 5 is IEEE binary16, e = 8 the bfloat16 layout.
// Encoding rounds to nearest, ties to even; overflow gives infinity; a NaN
// stays a quiet NaN with its sign and the top of its payload.
#pragma once

#include <cstdint>

namespace qxfp16 {

inline bool valid_exp_bits(int e) { return e >= 1 && e <= 8; }

inline uint16_t encode(uint32_t f, int e) {
  const int m = 15 - e;
  const int bias = (1 << (e - 1)) - 1;
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t fexp = (f >> 23) & 0xFFu;
  const uint32_t fman = f & 0x7FFFFFu;
  const uint32_t inf = ((1u << e) - 1u) << m;
  if (fexp >= static_cast<uint32_t>(128 - bias) && fexp <= static_cast<uint32_t>(127 + bias)) {
    // A normal float whose exponent the format has (most weights): move the
    // exponent to the format's bias, keeping the 23 mantissa bits, and round
    // the extra bits off to nearest, ties to even. A carry out of the
    // mantissa steps the exponent, up to infinity.
    const int shift = 23 - m;
    const uint32_t x = (f & 0x7FFFFFFFu) - (static_cast<uint32_t>(127 - bias) << 23);
    const uint32_t bits = (x + ((1u << (shift - 1)) - 1u) + ((x >> shift) & 1u)) >> shift;
    return static_cast<uint16_t>(sign | (bits >= inf ? inf : bits));
  }
  if (fexp == 0xFFu) {
    if (fman == 0) return static_cast<uint16_t>(sign | inf);
    // Quiet NaN: keep the top payload bits, set the quiet bit.
    uint32_t payload = fman >> (23 - m);
    payload |= 1u << (m - 1);
    return static_cast<uint16_t>(sign | inf | payload);
  }
  // The value is sig * 2^E with sig < 2^24.
  uint32_t sig;
  int E;
  if (fexp == 0) {
    sig = fman;
    E = -149;
  } else {
    sig = fman | 0x800000u;
    E = static_cast<int>(fexp) - 150;
  }
  if (sig == 0) return static_cast<uint16_t>(sign);
  const int bitlen = 32 - __builtin_clz(sig);
  const int n = bitlen - 1 + E;             // floor(log2(value))
  const int emin = 1 - bias;                // smallest normal exponent
  const int te = n > emin ? n : emin;       // exponent of the target quantum's binade
  const int q = te - m;                     // target quantum is 2^q
  uint64_t r;                               // value / 2^q, rounded
  const int shift = q - E;
  if (shift <= 0) {
    r = static_cast<uint64_t>(sig) << (-shift);  // exact
  } else if (shift >= 32) {
    r = 0;  // below a quarter of the smallest quantum
  } else {
    const uint32_t kept = sig >> shift;
    const uint32_t rem = sig & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    r = kept;
    if (rem > half || (rem == half && (kept & 1u))) ++r;
  }
  // Bits for te >= emin: ((te + bias - 1) << m) + r; a carry into the next
  // binade and the step from subnormal to normal come out right by themselves.
  const uint64_t bits = (static_cast<uint64_t>(te + bias - 1) << m) + r;
  if (bits >= inf) return static_cast<uint16_t>(sign | inf);
  return static_cast<uint16_t>(sign | static_cast<uint32_t>(bits));
}

inline uint32_t decode(uint16_t h, int e) {
  const int m = 15 - e;
  const int bias = (1 << (e - 1)) - 1;
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t hexp = (h >> m) & ((1u << e) - 1u);
  const uint32_t hman = h & ((1u << m) - 1u);
  // A normal pattern is a normal float32 for every width: the exponent moved
  // to float32's bias, the mantissa to the top of float32's.
  if (hexp != 0 && hexp != (1u << e) - 1u)
    return sign | ((hexp + static_cast<uint32_t>(127 - bias)) << 23) | (hman << (23 - m));
  if (hexp == (1u << e) - 1u) {
    if (hman == 0) return sign | 0x7F800000u;
    return sign | 0x7F800000u | 0x400000u | (hman << (23 - m));
  }
  if (hexp == 0 && hman == 0) return sign;
  // value = r * 2^x, exact in float32 for every width 1..8
  uint32_t r;
  int x;
  if (hexp == 0) {
    r = hman;
    x = 1 - bias - m;
  } else {
    r = hman | (1u << m);
    x = static_cast<int>(hexp) - bias - m;
  }
  // Normalise r to 24 bits and build the float32 directly.
  const int bitlen = 32 - __builtin_clz(r);
  const int exp2 = bitlen - 1 + x;  // floor(log2(value))
  if (exp2 >= -126) {
    const uint32_t man = (r << (24 - bitlen)) & 0x7FFFFFu;
    return sign | (static_cast<uint32_t>(exp2 + 127) << 23) | man;
  }
  // float32 subnormal: value / 2^-149
  return sign | (r << (x + 149));
}

}  // namespace qxfp16
