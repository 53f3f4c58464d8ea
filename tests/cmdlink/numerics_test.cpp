// Device number conversion in both modes.
#include <bit>
#include <cfloat>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_util.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/support/numerics.h"

namespace quarlix::numerics {
namespace {

// Tests the conversions between host values and the device's number form in both element modes:
// float32_to_floattype, floattype_to_float32, device_scalar, floats_of_patterns and the
// device_array_of builders. Without configuration (32-bit mode) sequences are flattened and values
// pass through unrounded. The 16-bit fixture loads the library with ZRK set and swaps
// zvnet_float_32_to_16 for counting_32_to_16, which counts calls, checks the exponent argument and
// forwards to the saved library routine. Expected 16-bit patterns always come from that library
// routine, and the array tests require identical bytes from every way of building the same array.
Value seq(std::initializer_list<Value> v) { return Value::seq(v); }

TEST(DeviceNumbers32, SequencesAreFlattenedAndNothingIsRounded) {
  // No configuration: the 32-bit mode.
  EXPECT_EQ(float32_to_floattype(Value(2.5)), Value(2.5));
  // The empty nested sequence adds nothing, so the result is {1, 2, 3}.
  const Value nested = seq({1, seq({2, seq({3})}), seq({})});
  const Value flat = float32_to_floattype(nested);
  EXPECT_EQ(flat, seq({1, 2, 3}));
  EXPECT_TRUE(flat.as_seq()[0].is_int());  // leaves keep their kind
  EXPECT_EQ(float32_to_floattype(seq({})), seq({}));

  // 0.000001 has no exact float32 value, yet the 32-bit mode returns it unrounded.
  Value original = seq({0.000001, 2});
  Value copy = float32_to_floattype(original);
  copy.as_seq()[0] = Value(9);
  EXPECT_EQ(original, seq({0.000001, 2}));  // the argument is not changed
  EXPECT_EQ(float32_to_floattype(std::vector<double>{0.000001}), std::vector<double>{0.000001});

  // In 32-bit mode the reverse conversion returns any value as it is: null, text, a sequence or an
  // int.
  for (const Value& v : {Value(), Value("text"), seq({1, 2}), Value(7)})
    EXPECT_EQ(floattype_to_float32(v), v);
  EXPECT_EQ(floattype_to_float32(std::vector<double>{0.5, 3}), (std::vector<double>{0.5, 3}));
  // In 32-bit mode the scalar stays a plain host number; compare 0xBC00 in the 16-bit mode.
  EXPECT_EQ(device_scalar(-1.0), -1.0);
}

int g_calls = 0;
int g_last_count = -1;
// The library routine saved by the fixture, so the wrapper can forward to it and tests can call it
// directly as the reference.
int32_t (*g_real_32_to_16)(uint32_t*, uint16_t*, int32_t, int32_t) = nullptr;
int32_t counting_32_to_16(uint32_t* in, uint16_t* out, int32_t n, int32_t e) {
  ++g_calls;
  g_last_count = n;
  // Every call into the library must pass cmdlink::EXP_BITS as the exponent width.
  EXPECT_EQ(e, cmdlink::EXP_BITS);
  return g_real_32_to_16(in, out, n, e);
}

class DeviceNumbers16 : public testing::Test {
 protected:
  void SetUp() override {
    cfgtest::load_config(dir_, cfgtest::yaml_of(cfgtest::valid_settings("NPU16"), {{"ZRK", "true"}}));
    cmdlink::load();
    // Saved before the swap; once replaced, the library pointer would only lead back to the
    // wrapper.
    g_real_32_to_16 = cmdlink::zvnet_float_32_to_16;
    cmdlink::zvnet_float_32_to_16 = counting_32_to_16;
  }
  qtest::TempDir dir_;
};

TEST_F(DeviceNumbers16, ValuesBecomeTheLibrarysPatterns) {
  EXPECT_EQ(float32_to_floattype(seq({1.0, -2.0})), seq({0x3C00, 0xC000}));
  // A whole sequence is converted in a single library call.
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(float32_to_floattype(seq({3})), seq({0x4200}));          // an int converts like 3.0
  EXPECT_EQ(float32_to_floattype(seq({true})), seq({0x3C00}));       // a bool as 0/1
  EXPECT_EQ(float32_to_floattype(seq({seq({1}), seq({2})})), seq({0x3C00, 0x4000}));  // flattened
  // Both the value far beyond range and 65520 give the same pattern 0x7C00.
  EXPECT_EQ(float32_to_floattype(seq({1e39, 65520.0})), seq({0x7C00, 0x7C00}));
  EXPECT_EQ(float32_to_floattype(Value(2.5)), Value(0x4100));          // a lone number
  // A vector of doubles comes back as a vector holding the patterns as numbers.
  EXPECT_EQ(float32_to_floattype(std::vector<double>{0.5}), std::vector<double>{0x3800});

  EXPECT_EQ(float32_to_floattype(seq({})), seq({}));

  g_calls = 0;
  EXPECT_THROW(float32_to_floattype(seq({1.0, "x"})), TypeError);
  // The mixed sequence is checked first, so the library is never called.
  EXPECT_EQ(g_calls, 0);  // refused before the library is entered

  EXPECT_EQ(device_scalar(-1.0), 0xBC00);
  EXPECT_EQ(device_scalar(0.0), 0);
}

TEST_F(DeviceNumbers16, PatternsComeBackAsTheValuesTheFormatHolds) {
  EXPECT_EQ(floattype_to_float32(seq({})), seq({}));
  const Value back = floattype_to_float32(float32_to_floattype(seq({0.1, 1.0 / 3, 70000, -2})));
  // A round trip gives the nearest value the 16-bit format holds, not the input: 0.1 comes back as
  // 0.0999755859375, and 70000 as INFINITY.
  EXPECT_EQ(back, seq({0.0999755859375, 0.333251953125, INFINITY, -2.0}));
  // 0x10000 + 0x3C00 is taken modulo 2^16 and so reads the same as 0x3C00.
  EXPECT_EQ(floattype_to_float32(std::vector<double>{0x3C00, 0x10000 + 0x3C00}),
            (std::vector<double>{1.0, 1.0}));  // patterns modulo 2^16
  EXPECT_THROW(floattype_to_float32(seq({1.5})), TypeError);
  // Patterns must be integers and come as a sequence or vector; a fraction or a lone number throws
  // a TypeError.
  EXPECT_THROW(floattype_to_float32(Value(0x3C00)), TypeError);
}

TEST_F(DeviceNumbers16, PatternsComeBackFromTheirFloatsButForUnmarkedNaNs) {
  const std::vector<uint16_t> patterns = {0x3C00, 0x8000, 0x0001, 0x7BFF, 0xFC00, 0x7E01};
  const std::vector<double> floats = floats_of_patterns(patterns);
  ASSERT_EQ(floats.size(), patterns.size());
  // The last pattern gives a NaN, which never compares equal, so it is left out here and checked
  // with isnan.
  EXPECT_EQ(std::vector<double>(floats.begin(), floats.end() - 1),
            (std::vector<double>{1.0, -0.0, std::ldexp(1.0, -24), 65504.0, -INFINITY}));
  // -0.0 compares equal to 0.0, so only signbit proves the sign survived.
  EXPECT_TRUE(std::signbit(floats[1]));
  EXPECT_TRUE(std::isnan(floats[5]));
  EXPECT_TRUE(patterns_round_trip(patterns));
  EXPECT_TRUE(patterns_round_trip({}));
  // A NaN without the quiet bit comes back as the quiet one.
  EXPECT_FALSE(patterns_round_trip({0x3C00, 0x7C01}));
}

// The bytes a device array holds.
std::vector<unsigned char> bytes_of(cmdlink::DeviceArray array) {
  // UInt16 elements take 2 bytes each; any other element type is counted as 4.
  const std::size_t n = array.size() * (array.type() == ElementType::UInt16 ? 2 : 4);
  const auto* p = static_cast<const unsigned char*>(array.data());
  // An empty array may have no data pointer, which gives an empty byte list.
  return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>{};
}

// Host values on the 16-bit grid and off it, at and beyond the ends of both
// formats.
const std::vector<double> kHostValues = {0.0,         -0.0,      1.0,     -2.0,    0.1,    1.0 / 3,  65504.0,
                                         65520.0,     70000.0,   1e-8,    std::ldexp(1.0, -24), 1e39,  -1e39,
                                         3.4028235e38, 3.5e38,   INFINITY, -INFINITY, NAN,   -0.000061};

// Rounds each host value to float32 to feed device_array_of_floats.
std::vector<float> rounded(const std::vector<double>& values) {
  std::vector<float> out;
  for (double v : values) out.push_back(round_to_float32(v));
  return out;
}

TEST_F(DeviceNumbers16, ArraysMadeStraightHoldTheLibrarysPatterns) {
  // Every pattern's float (on the grid), then values off it, then both.
  std::vector<uint16_t> all(1 << 16);
  // All 65536 patterns, so grid holds the float of every value the 16-bit format can hold.
  for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<uint16_t>(p);
  const std::vector<double> grid = floats_of_patterns(all);
  std::vector<double> mixed = grid;
  mixed.insert(mixed.end(), kHostValues.begin(), kHostValues.end());
  // Four inputs: exact grid values, awkward host values, both together, and an empty list.
  for (const std::vector<double>& values : {grid, kHostValues, mixed, std::vector<double>{}}) {
    std::vector<uint32_t> bits;
    // The library routine takes raw float32 bits, so each value is rounded with to_float32 and
    // reinterpreted with bit_cast.
    for (double v : values) bits.push_back(std::bit_cast<uint32_t>(cmdlink::to_float32(v)));
    std::vector<uint16_t> expected(values.size(), 0);
    g_real_32_to_16(bits.data(), expected.data(), static_cast<int32_t>(bits.size()), cmdlink::EXP_BITS);
    const std::vector<unsigned char> want = bytes_of(cmdlink::DeviceArray::of_patterns(expected));
    // Building from host values, from rounded floats, and converting with float32_to_floattype
    // must each match the library's output exactly.
    EXPECT_EQ(bytes_of(device_array_of_host(values)), want) << values.size();
    EXPECT_EQ(bytes_of(device_array_of_floats(rounded(values))), want) << values.size();
    EXPECT_EQ(float32_to_floattype(values), std::vector<double>(expected.begin(), expected.end()));
    // The floats of the patterns, as the library gives them.
    if (values.size() == grid.size()) {
      std::vector<uint32_t> floats(all.size(), 0);
      cmdlink::zvnet_float_16_to_32(all.data(), floats.data(), static_cast<int32_t>(all.size()), cmdlink::EXP_BITS);
      for (std::size_t p = 0; p < all.size(); ++p)
        ASSERT_EQ(std::bit_cast<uint32_t>(static_cast<float>(grid[p])), floats[p]) << p;
    }
  }
}

TEST_F(DeviceNumbers16, DeviceValuesMustBeIntegerPatterns) {
  // -1 becomes 0xFFFF, 0x10000 + 5 becomes 5 and -0.0 becomes 0; the large integer 9.0e15 is still
  // accepted and maps to 0x8000.
  const std::vector<double> patterns = {0, 0x3C00, 0xFFFF, -1, 0x10000 + 5, -0.0, 9.0e15};
  // Integers are taken modulo 2^16 (negative ones too).
  EXPECT_EQ(bytes_of(device_array_of(patterns)),
            bytes_of(cmdlink::DeviceArray::of_patterns({0, 0x3C00, 0xFFFF, 0xFFFF, 5, 0, 0x8000})));
  // Fractions, 1e16, NaN and infinity cannot be taken as patterns.
  for (double bad : {1.5, -0.5, 65535.5, 1e16, double{NAN}, double{INFINITY}})
    EXPECT_THROW(device_array_of({0x3C00, bad}), TypeError) << bad;
}

TEST(DeviceNumbers32, ArraysMadeStraightHoldTheRoundedValues) {
  qtest::TempDir dir;
  cfgtest::load_config(dir, cfgtest::yaml_of(cfgtest::valid_settings()));
  cmdlink::load();
  // In 32-bit mode the plain constructor is the reference, and the three builders must give the
  // same bytes.
  const std::vector<unsigned char> want = bytes_of(cmdlink::DeviceArray(kHostValues));
  EXPECT_EQ(bytes_of(device_array_of(kHostValues)), want);
  EXPECT_EQ(bytes_of(device_array_of_host(kHostValues)), want);
  EXPECT_EQ(bytes_of(device_array_of_floats(rounded(kHostValues))), want);
  // Beyond FLT_MAX: the largest float up to half an ulp above it, then an infinity.
  EXPECT_EQ(round_to_float32(3.4028235e38 * (1 + 1e-9)), FLT_MAX);
  EXPECT_EQ(round_to_float32(-1e39), -INFINITY);
}

}  // namespace
}  // namespace quarlix::numerics
