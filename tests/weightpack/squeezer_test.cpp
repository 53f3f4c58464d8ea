// The compression library (c_support/libsqueezer.so), opened from its real
// place through the tool's binding: 16-bit float round trips and block
// quantisation with the three curves, and the records it refuses.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "quarlix/weightpack/func.h"

namespace {

namespace func = quarlix::weightpack::func;

// dest is filled with -123 first, so a refused call that writes nothing can be seen. The record
// holds destination, source, element count and exponent width. The library's status code is
// returned unchanged: 0 means success and negative values mean refusal.
int32_t float_round_trip(std::vector<float> src, int32_t exp_bits, std::vector<float>& dest) {
  dest.assign(src.size(), -123.0f);
  func::FloatCompressedContent c{dest.data(), src.data(), static_cast<int32_t>(src.size()), exp_bits};
  return func::float_compress(&c);
}

int32_t quant(std::vector<float> src, int32_t bits, std::string curve, std::vector<float>& dest) {
  dest.assign(src.size(), -123.0f);
  // The record takes the curve name as a NUL-terminated C string through curve.data().
  curve.push_back('\0');
  func::QuantCompressedContent c{dest.data(), src.data(), static_cast<int32_t>(src.size()), bits, curve.data()};
  return func::quant_compress(&c);
}

// load fills both function pointers. The library path is the package directory plus
// weightpack/c_support/libsqueezer.so.
TEST(WeightpackSqueezer, LoadsFromTheSubPackagesCSupportDirectory) {
  func::load();
  ASSERT_NE(func::float_compress, nullptr);
  ASSERT_NE(func::quant_compress, nullptr);
  EXPECT_EQ(func::lib_path(), qtest::package_dir() + "/weightpack/c_support/libsqueezer.so");
  EXPECT_TRUE(qtest::file_exists(func::lib_path()));
}

TEST(WeightpackSqueezer, MissingLibraryFailsWithTheLoadersMessage) {
  qtest::TempDir dir;
  try {
    func::load_library(dir.file("libsqueezer.so"));
    FAIL() << "no failure";
  } catch (const quarlix::Error& e) {
    EXPECT_NE(std::string(e.what()).find("libsqueezer.so"), std::string::npos) << e.what();
  }
  // After a failed load, float_compress is left null.
  EXPECT_EQ(func::float_compress, nullptr);
}

// The cases fit a 16-bit layout: one sign bit, exp_bits exponent bits and 15 - exp_bits mantissa
// bits. With 5 bits the largest value is 65504. With 3 bits the bias is 3, so the largest finite
// value is (2 - 2^-12) * 2^3 = 15.998046875, and 16.0 overflows to infinity.
TEST(WeightpackSqueezer, FloatCompressRoundsToTheSixteenBitFormat) {
  func::load();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int32_t exp_bits;
    float in, out;
  } cases[] = {
      {5, 1.0f, 1.0f},
      {5, 0.1f, 0.0999755859375f},
      {5, -2.5f, -2.5f},
      {5, 65504.0f, 65504.0f},
      {5, 65520.0f, inf},             // halfway to the overflow: ties to even
      {5, 1e-8f, 0.0f},               // below half the smallest subnormal
      {5, 3e-8f, 5.9604644775390625e-08f},  // rounds up to 2^-24
      {8, 1.01f, 1.0078125f},         // 7 mantissa bits
      {3, 15.998046875f, 15.998046875f},  // largest with 3 exponent bits
      {3, 16.0f, inf},
  };
  for (const Case& c : cases) {
    std::vector<float> dest;
    ASSERT_EQ(float_round_trip({c.in}, c.exp_bits, dest), 0);
    EXPECT_EQ(dest[0], c.out) << c.in << " with " << c.exp_bits << " exponent bits";
  }
  std::vector<float> dest;
  ASSERT_EQ(float_round_trip({std::nanf("")}, 5, dest), 0);
  // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(dest[0]));
}

// bits gives 2^(bits-1) - 1 levels on each side of zero. With 2 bits there is one level at the
// largest magnitude, 4, so 2.1 rounds to 4 and 0.5 to 0. An all-zero input with 8 bits stays all
// zeros, so a largest magnitude of zero is handled.
TEST(WeightpackSqueezer, QuantCompressLevelsPerCurve) {
  func::load();
  struct Case {
    const char* curve;
    int32_t bits;
    std::vector<float> in, out;
  } cases[] = {
      // 3 levels a side, step max/3 = 1; 1.5 ties to the even level 2
      {"LINEAR", 3, {3, -1, 0.9f, 1.5f, 0, -2.4f}, {3, -1, 1, 2, 0, -2}},
      {"LINEAR", 2, {0.5f, -4, 2.1f}, {0, -4, 4}},
      // levels at 1 - sqrt(1 - k/3) of the largest magnitude
      {"TRIANGLE", 3, {1, 0.25f, -0.5f}, {1, 0.18350342f, -0.42264973f}},
      {"LINEAR", 8, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<float> dest;
    ASSERT_EQ(quant(c.in, c.bits, c.curve, dest), 0) << c.curve;
    ASSERT_EQ(dest.size(), c.out.size());
    for (std::size_t i = 0; i < dest.size(); ++i) EXPECT_NEAR(dest[i], c.out[i], 1e-6) << c.curve << " " << i;
  }
}

TEST(WeightpackSqueezer, GaussianCurveKeepsSignZeroAndLargestAndUsesFewLevels) {
  func::load();
  std::vector<float> src;
  // The 101 inputs run from -18.5 to 18.5 and are odd-symmetric. They are denser near zero, and i
  // = 0 sits at index 50.
  for (int i = -50; i <= 50; ++i) src.push_back(0.37f * static_cast<float>(i) * std::fabs(static_cast<float>(i)) / 50.0f);
  std::vector<float> dest;
  ASSERT_EQ(quant(src, 3, "GAUSSIAN", dest), 0);
  std::set<float> levels(dest.begin(), dest.end());
  // With 3 bits there are three levels on each side plus zero, so at most 7.
  EXPECT_LE(levels.size(), 7u);
  for (std::size_t i = 0; i < src.size(); ++i) {
    EXPECT_EQ(dest[i], -dest[src.size() - 1 - i]) << i;  // odd symmetry
    if (i > 0) {
      EXPECT_LE(dest[i - 1], dest[i]) << i;  // order kept
    }
  }
  EXPECT_EQ(dest[50], 0.0f);
  EXPECT_FLOAT_EQ(dest.back(), src.back());
}

// The codes seen are -2 for an out-of-range width, -3 for an unknown curve name, -4 for a
// non-finite input, and -1 for a negative count or a null buffer with a nonzero count. The
// destination must still hold -123 after each refusal.
TEST(WeightpackSqueezer, RefusedRecordsLeaveTheDestinationUntouched) {
  func::load();
  std::vector<float> dest;
  EXPECT_EQ(float_round_trip({1, 2}, 0, dest), -2);
  EXPECT_EQ(dest, std::vector<float>({-123, -123}));
  EXPECT_EQ(float_round_trip({1}, 9, dest), -2);
  EXPECT_EQ(quant({1, 2}, 1, "LINEAR", dest), -2);
  EXPECT_EQ(quant({1, 2}, 17, "LINEAR", dest), -2);
  // Curve names match exactly and are case-sensitive, so "linear", "LINEARX" and "" are all
  // refused.
  EXPECT_EQ(quant({1, 2}, 8, "linear", dest), -3);
  EXPECT_EQ(quant({1, 2}, 8, "LINEARX", dest), -3);
  EXPECT_EQ(quant({1, 2}, 8, "", dest), -3);
  EXPECT_EQ(quant({1, std::numeric_limits<float>::infinity()}, 8, "LINEAR", dest), -4);
  EXPECT_EQ(dest, std::vector<float>({-123, -123}));

  float one = 1.0f;
  func::FloatCompressedContent negative{&one, &one, -1, 5};
  EXPECT_EQ(func::float_compress(&negative), -1);
  func::FloatCompressedContent null_buffer{nullptr, &one, 1, 5};
  EXPECT_EQ(func::float_compress(&null_buffer), -1);
  func::FloatCompressedContent empty{nullptr, nullptr, 0, 5};
  // A count of zero succeeds even with null buffers.
  EXPECT_EQ(func::float_compress(&empty), 0);
  func::QuantCompressedContent no_curve{&one, &one, 1, 8, nullptr};
  // A null curve pointer gets the same code as an unknown name.
  EXPECT_EQ(func::quant_compress(&no_curve), -3);
}

}  // namespace
