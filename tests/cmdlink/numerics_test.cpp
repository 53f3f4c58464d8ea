// Device number conversion in both modes.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "cmdlink_test_util.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/support/numerics.h"

namespace quarlix::numerics {
namespace {

Value seq(std::initializer_list<Value> v) { return Value::seq(v); }

TEST(DeviceNumbers32, SequencesAreFlattenedAndNothingIsRounded) {
  // No configuration: the 32-bit mode.
  EXPECT_EQ(float32_to_floattype(Value(2.5)), Value(2.5));
  const Value nested = seq({1, seq({2, seq({3})}), seq({})});
  const Value flat = float32_to_floattype(nested);
  EXPECT_EQ(flat, seq({1, 2, 3}));
  EXPECT_TRUE(flat.as_seq()[0].is_int());  // leaves keep their kind
  EXPECT_EQ(float32_to_floattype(seq({})), seq({}));

  Value original = seq({0.000001, 2});
  Value copy = float32_to_floattype(original);
  copy.as_seq()[0] = Value(9);
  EXPECT_EQ(original, seq({0.000001, 2}));  // the argument is not changed
  EXPECT_EQ(float32_to_floattype(std::vector<double>{0.000001}), std::vector<double>{0.000001});

  for (const Value& v : {Value(), Value("text"), seq({1, 2}), Value(7)})
    EXPECT_EQ(floattype_to_float32(v), v);
  EXPECT_EQ(floattype_to_float32(std::vector<double>{0.5, 3}), (std::vector<double>{0.5, 3}));
  EXPECT_EQ(device_scalar(-1.0), -1.0);
}

int g_calls = 0;
int g_last_count = -1;
int32_t (*g_real_32_to_16)(uint32_t*, uint16_t*, int32_t, int32_t) = nullptr;
int32_t counting_32_to_16(uint32_t* in, uint16_t* out, int32_t n, int32_t e) {
  ++g_calls;
  g_last_count = n;
  EXPECT_EQ(e, cmdlink::EXP_BITS);
  return g_real_32_to_16(in, out, n, e);
}

class DeviceNumbers16 : public testing::Test {
 protected:
  void SetUp() override {
    cmdtest::load_config(dir_, {{"ZRK", "true"}});
    cmdlink::load();
    g_real_32_to_16 = cmdlink::zvnet_float_32_to_16;
    cmdlink::zvnet_float_32_to_16 = counting_32_to_16;
  }
  qtest::TempDir dir_;
};

TEST_F(DeviceNumbers16, ValuesBecomeTheLibrarysPatterns) {
  EXPECT_EQ(float32_to_floattype(seq({1.0, -2.0})), seq({0x3C00, 0xC000}));
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(float32_to_floattype(seq({3})), seq({0x4200}));          // an int converts like 3.0
  EXPECT_EQ(float32_to_floattype(seq({true})), seq({0x3C00}));       // a bool as 0/1
  EXPECT_EQ(float32_to_floattype(seq({seq({1}), seq({2})})), seq({0x3C00, 0x4000}));  // flattened
  EXPECT_EQ(float32_to_floattype(seq({1e39, 65520.0})), seq({0x7C00, 0x7C00}));
  EXPECT_EQ(float32_to_floattype(Value(2.5)), Value(0x4100));          // a lone number
  EXPECT_EQ(float32_to_floattype(std::vector<double>{0.5}), std::vector<double>{0x3800});

  g_calls = 0;
  EXPECT_EQ(float32_to_floattype(seq({})), seq({}));
  EXPECT_EQ(g_calls, 1);  // called for nothing too
  EXPECT_EQ(g_last_count, 0);

  g_calls = 0;
  EXPECT_THROW(float32_to_floattype(seq({1.0, "x"})), TypeError);
  EXPECT_EQ(g_calls, 0);  // refused before the library is entered

  EXPECT_EQ(device_scalar(-1.0), 0xBC00);
  EXPECT_EQ(device_scalar(0.0), 0);
}

TEST_F(DeviceNumbers16, PatternsComeBackAsTheValuesTheFormatHolds) {
  EXPECT_EQ(floattype_to_float32(seq({})), seq({}));
  const Value back = floattype_to_float32(float32_to_floattype(seq({0.1, 1.0 / 3, 70000, -2})));
  EXPECT_EQ(back, seq({0.0999755859375, 0.333251953125, INFINITY, -2.0}));
  EXPECT_EQ(floattype_to_float32(std::vector<double>{0x3C00, 0x10000 + 0x3C00}),
            (std::vector<double>{1.0, 1.0}));  // patterns modulo 2^16
  EXPECT_THROW(floattype_to_float32(seq({1.5})), TypeError);
  EXPECT_THROW(floattype_to_float32(Value(0x3C00)), TypeError);
}

TEST_F(DeviceNumbers16, PatternsComeBackFromTheirFloatsButForUnmarkedNaNs) {
  const std::vector<uint16_t> patterns = {0x3C00, 0x8000, 0x0001, 0x7BFF, 0xFC00, 0x7E01};
  const std::vector<double> floats = floats_of_patterns(patterns);
  ASSERT_EQ(floats.size(), patterns.size());
  EXPECT_EQ(std::vector<double>(floats.begin(), floats.end() - 1),
            (std::vector<double>{1.0, -0.0, std::ldexp(1.0, -24), 65504.0, -INFINITY}));
  EXPECT_TRUE(std::signbit(floats[1]));
  EXPECT_TRUE(std::isnan(floats[5]));
  EXPECT_TRUE(patterns_round_trip(patterns));
  EXPECT_TRUE(patterns_round_trip({}));
  // A NaN without the quiet bit comes back as the quiet one.
  EXPECT_FALSE(patterns_round_trip({0x3C00, 0x7C01}));
}

}  // namespace
}  // namespace quarlix::numerics
