/*
 * Computes the MD5 digest of a byte string in a single call, with no state kept between calls.
 * md5_hex feeds each whole 64-byte block of the input to fold_block, which mixes it into a
 * four-word state. It then builds one or two padded tail blocks from the leftover bytes, a 0x80
 * marker and the bit length, and folds those the same way. Finally it writes the four state words
 * as 32 hex digits, least significant byte of each word first.
 */
#include "quarlix/core/md5.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarlix {

namespace {

// Per-step shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(|sin(i + 1)| * 2^32) for the 64 steps.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotates left by n bits. n must lie in 1..31, since a shift by 32 is undefined; every kShift
// entry is between 4 and 23.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word from bytes in little-endian order, whatever the host's byte order, so the
// digest does not depend on the machine.
uint32_t load_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Folds one 64-byte block into the state. The steps are unrolled by the
// compiler: every index below is a constant once the loop is unrolled.
void fold_block(std::array<uint32_t, 4>& state, const unsigned char* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 64
  // Runs four rounds of 16 steps; each round has its own mixing function f and its own order g of
  // message words. For example, step 17 reads m[(85 + 1) & 15] = m[6], and step 50 reads m[350 &
  // 15] = m[14].
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = d ^ (b & (c ^ d));
      g = i;
    } else if (i < 32) {
      f = c ^ (d & (b ^ c));
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The new value goes into b while a, c and d each take the next register's old value, so the
    // four registers rotate through the 64 steps.
    const uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adds the block's result to the incoming state rather than replacing it; the next block starts
  // from this sum.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

std::string md5_hex(std::string_view data) {
  std::array<uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Rounds down to a multiple of 64. For a 100-byte input, whole is 64 and the remaining 36 bytes
  // go to the tail.
  const std::size_t whole = data.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) fold_block(state, bytes + at);

  // The tail: the rest, the 0x80 marker, zeros to 56 bytes past a block
  // boundary, then the length in bits (64 bits, little-endian).
  unsigned char tail[128] = {};
  const std::size_t rest = data.size() - whole;
  if (rest != 0) std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  // With 36 bytes left, the marker sits at 36 and the length at 56..63, so one block is enough.
  // With 60 bytes left, no room remains before byte 56, so the tail spans 128 bytes and the length
  // goes at 120..127.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t at = 0; at < tail_size; at += 64) fold_block(state, tail + at);

  static const char hex[] = "0123456789abcdef";
  std::string text(32, '0');
  // Writes each state word least significant byte first; this byte order is what gives the usual
  // MD5 hex text.
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned>((state[w] >> (8 * k)) & 0xFF);
      text[8 * w + 2 * k] = hex[byte >> 4];
      text[8 * w + 2 * k + 1] = hex[byte & 0x0F];
    }
  return text;
}

}  // namespace quarlix
