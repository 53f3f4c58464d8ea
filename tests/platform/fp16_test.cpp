// The library's 16-bit float conversions, checked against independent
// oracles: the compiler's _Float16 (IEEE binary16, exponent width 5) and
// bfloat16 rounding of the top 16 bits (width 8).
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "cmdlib.h"

namespace {

qtest::CmdLib& lib() {
  static qtest::CmdLib l;
  return l;
}

std::vector<uint16_t> encode(std::vector<uint32_t> in, int e) {
  std::vector<uint16_t> out(in.size(), 0);
  EXPECT_EQ(lib().f32_to_16(in.data(), out.data(), static_cast<int32_t>(in.size()), e), 0);
  return out;
}

std::vector<uint32_t> decode(std::vector<uint16_t> in, int e) {
  std::vector<uint32_t> out(in.size(), 0);
  EXPECT_EQ(lib().f16_to_32(in.data(), out.data(), static_cast<int32_t>(in.size()), e), 0);
  return out;
}

bool is_nan32(uint32_t b) { return (b & 0x7F800000u) == 0x7F800000u && (b & 0x7FFFFFu); }

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Fp16Codec, Width5DecodesEveryPatternLikeFloat16) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  const auto got = decode(all, 5);
  for (uint32_t i = 0; i < 65536; ++i) {
    const float want = static_cast<float>(std::bit_cast<_Float16>(static_cast<uint16_t>(i)));
    if (std::isnan(want)) {
      ASSERT_TRUE(is_nan32(got[i])) << std::hex << i;
      ASSERT_EQ(got[i] >> 31, bits(want) >> 31) << std::hex << i;
    } else {
      ASSERT_EQ(got[i], bits(want)) << std::hex << i;
    }
  }
  // Every non-NaN pattern encodes back to itself.
  const auto back = encode(got, 5);
  for (uint32_t i = 0; i < 65536; ++i)
    if (!is_nan32(got[i])) {
      ASSERT_EQ(back[i], i) << std::hex << i;
    }
}

TEST(Fp16Codec, Width5EncodesLikeFloat16) {
  std::vector<uint32_t> in;
  // A sweep over the whole float32 range...
  for (uint64_t b = 0; b < (1ull << 32); b += 4093) in.push_back(static_cast<uint32_t>(b));
  // ...and every tie between neighbouring binary16 values, with its two
  // float32 neighbours, where rounding to nearest even is decided.
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const float lo = static_cast<float>(std::bit_cast<_Float16>(static_cast<uint16_t>(h)));
    const float hi = static_cast<float>(std::bit_cast<_Float16>(static_cast<uint16_t>(h + 1)));
    const uint32_t mid = bits((lo + hi) / 2);  // exact in float32
    for (uint32_t m : {mid - 1, mid, mid + 1}) {
      in.push_back(m);
      in.push_back(m | 0x80000000u);
    }
  }
  const auto got = encode(in, 5);
  for (size_t i = 0; i < in.size(); ++i) {
    const float f = std::bit_cast<float>(in[i]);
    const uint16_t want = std::bit_cast<uint16_t>(static_cast<_Float16>(f));
    if (std::isnan(f)) {
      ASSERT_EQ(got[i] & 0x7C00, 0x7C00) << std::hex << in[i];
      ASSERT_NE(got[i] & 0x3FF, 0) << std::hex << in[i];
      ASSERT_EQ(got[i] >> 15, in[i] >> 31) << std::hex << in[i];
    } else {
      ASSERT_EQ(got[i], want) << std::hex << in[i];
    }
  }
}

TEST(Fp16Codec, Width8RoundsLikeBfloat16) {
  std::vector<uint32_t> in;
  for (uint64_t b = 0; b < (1ull << 32); b += 8191) in.push_back(static_cast<uint32_t>(b));
  for (uint32_t t : {0x3F808000u, 0x3F818000u, 0x7F7FFFFFu, 0x00008000u, 0x00018000u})
    in.push_back(t);
  const auto got = encode(in, 8);
  for (size_t i = 0; i < in.size(); ++i) {
    if (is_nan32(in[i])) continue;
    const uint32_t b = in[i];
    const uint16_t want = static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
    ASSERT_EQ(got[i], want) << std::hex << b;
  }
}

struct Spot {
  int exp_bits;
  float value;
  uint16_t pattern;
  float decoded;  // what the pattern stands for
};

TEST(Fp16Codec, SpotValuesOfOtherWidths) {
  const float inf = INFINITY;
  const Spot spots[] = {
      {1, 1.0f, 0x2000, 1.0f},
      {1, 0.5f, 0x1000, 0.5f},
      {1, -1.0f, 0xA000, -1.0f},
      {1, 2.0f - 0x1p-13f, 0x3FFF, 2.0f - 0x1p-13f},  // the largest width-1 value
      {1, 2.0f, 0x4000, inf},                          // beyond it: infinity
      {4, 1.0f, 0x3800, 1.0f},
      {4, 255.9375f, 0x77FF, 255.9375f},  // the largest width-4 value
      {4, 256.0f, 0x7800, inf},
      {4, 0x1p-17f, 0x0001, 0x1p-17f},  // smallest subnormal
      {4, 0x1p-18f, 0x0000, 0.0f},      // tie: to even (0)
      {4, 0x3p-18f, 0x0002, 0x1p-16f},  // tie: to even (2)
      {6, 1.0f, 0x3E00, 1.0f},
      {6, -2.0f, 0xC000, -2.0f},
      {8, 1.0f, 0x3F80, 1.0f},
      {8, -2.0f, 0xC000, -2.0f},
      {8, 0x1.0p-133f, 0x0001, 0x1.0p-133f},
      {5, 65504.0f, 0x7BFF, 65504.0f},
      {5, 65520.0f, 0x7C00, inf},
      {5, -0.0f, 0x8000, -0.0f},
  };
  for (const Spot& s : spots) {
    SCOPED_TRACE(testing::Message() << "width " << s.exp_bits << " value " << s.value);
    EXPECT_EQ(encode({bits(s.value)}, s.exp_bits)[0], s.pattern);
    EXPECT_EQ(decode({s.pattern}, s.exp_bits)[0], bits(s.decoded));
  }
  // The width-1 format has no normal numbers: exponent field 1 is inf/NaN.
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(decode({0x4001}, 1)[0])));
}

TEST(Fp16Codec, RefusesWidthsOutside1To8) {
  for (int e : {0, 9, -5}) {
    std::vector<uint32_t> in = {bits(1.0f), bits(2.0f)};
    std::vector<uint16_t> out = {7, 7};
    EXPECT_EQ(lib().f32_to_16(in.data(), out.data(), 2, e), -1);
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 0}));
    std::vector<uint16_t> in16 = {0x3C00};
    std::vector<uint32_t> out32 = {7};
    EXPECT_EQ(lib().f16_to_32(in16.data(), out32.data(), 1, e), -1);
    EXPECT_EQ(out32[0], 0u);
  }
  // A count of zero converts nothing and is fine.
  EXPECT_EQ(lib().f32_to_16(nullptr, nullptr, 0, 5), 0);
}

}  // namespace
