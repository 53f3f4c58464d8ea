/*
 * Tests Value's truth, equality across kinds, JSON output and checked accessors; each test builds
 * its values directly and checks one behaviour.
 */
#include "quarlix/core/value.h"

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"

using quarlix::Mapping;
using quarlix::Value;

// Null, false, zero of either number kind and an empty string, sequence or mapping are false;
// anything else is true.
TEST(Value, TruthFollowsPython) {
  struct Case {
    Value v;
    bool truth;
  } cases[] = {
      {Value(), false},          {Value(false), false},     {Value(true), true},
      {Value(0), false},         {Value(7), true},          {Value(0.0), false},
      {Value(-0.5), true},       {Value(""), false},        {Value("x"), true},
      {Value::seq({}), false},   {Value::seq({0}), true},   {Value::map(), false},
      {Value(Mapping{{"a", 1}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truth) << c.v.to_json();
}

TEST(Value, EqualityTreatsBoolAsNumberButKeepsKindsApart) {
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value("1"));
  // Null and 0 are both false yet not equal.
  EXPECT_NE(Value(), Value(0));
  EXPECT_EQ(Value::seq({1, "a"}), Value::seq({1.0, "a"}));
  EXPECT_TRUE(Value(true).is_bool());
  // True compares equal to 1 but keeps its own kind.
  EXPECT_FALSE(Value(true).is_int());
  EXPECT_FALSE(Value(1).is_bool());
}

TEST(Value, JsonKeepsTypesAndOrder) {
  Mapping m;
  m.set("z", 1);
  m.set("a", Value::seq({true, nullptr, 2.5, 3.0, "q\"x"}));
  m.set("z", 2);  // replacing keeps the first position
  // The float 3.0 prints as 3.0, not 3, so its kind survives the round trip.
  EXPECT_EQ(Value(m).to_json(), R"({"z": 2, "a": [true, null, 2.5, 3.0, "q\"x"]})");
}

TEST(Value, CheckedAccessorsRefuseOtherKinds) {
  EXPECT_THROW(Value("1").as_int(), quarlix::TypeError);
  // As_int refuses a bool even though true equals 1.
  EXPECT_THROW(Value(true).as_int(), quarlix::TypeError);
  EXPECT_EQ(Value(3).as_float(), 3.0);
  EXPECT_THROW(Mapping().at("VERBOSE"), quarlix::KeyError);
}
