// TensorFlow's Cast rules, one row per (source kind, destination) pair.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/tfcompat/cast.h"
#include "quarlix/tfcompat/tensor.h"

namespace tf = quarlix::tfcompat;
namespace dt = quarlix::tfcompat::dt;
using quarlix::DType;
using quarlix::NdArray;

namespace {

// NaN and infinity inputs for the range and rounding rows.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

NdArray floats(std::vector<double> v) { return NdArray::from_list(std::move(v)); }
NdArray ints(std::vector<int64_t> v) { return NdArray::from_int_list(std::move(v)); }
// Builds a one-dimensional bool array whose length is the vector's size.
NdArray bools(std::vector<bool> v) {
  const auto n = static_cast<int64_t>(v.size());
  return NdArray::from_bools({n}, v);
}

// dst is a TensorFlow DataType number from dt, and kind is the NdArray type the result is held in:
// Int64 for integer destinations, Float64 for floating ones, Bool for bool.
struct Row {
  const char* label;
  NdArray in;
  int dst;
  DType kind;
  std::vector<double> out;  // expected, as doubles (nan compares as nan)
};

}  // namespace

TEST(TfCast, FollowsTensorFlowForEveryDestination) {
  // 2^40: (2^40 + 5) keeps only its low 32 bits as an int32, giving 5.
  const int64_t big = int64_t{1} << 40;
  // Worked rows: float to int32 truncates toward zero (-1.8 → -1), and NaN or out-of-range values
  // all become INT32's minimum. int16 goes through int32 first, so 100000 − 131072 = -31072. int8
  // wraps 200 → -56 and -129 → 127; uint8 wraps 300 → 44. uint16 takes 65537.7 to 65537 and then
  // 1. 16777217 is 2^24 + 1, which float32 cannot hold, so it becomes 16777216. NaN is nonzero, so
  // it casts to true.
  const std::vector<Row> rows = {
      {"float->int32 truncates", floats({1.8, 2.2, -1.8, -0.5}), dt::INT32, DType::Int64, {1, 2, -1, 0}},
      {"float->int32 nan and range", floats({kNan, 1e10, -1e10, kInf}), dt::INT32, DType::Int64,
       {-2147483648.0, -2147483648.0, -2147483648.0, -2147483648.0}},
      {"float->int32 edges", floats({2147483647.9, -2147483648.9}), dt::INT32, DType::Int64,
       {2147483647.0, -2147483648.0}},
      {"int->int32 wraps", ints({big + 5, -1, 2147483648}), dt::INT32, DType::Int64, {5, -1, -2147483648.0}},
      {"bool->int32", bools({true, false}), dt::INT32, DType::Int64, {1, 0}},
      {"float->int64", floats({-2.9, kNan, 1e300}), dt::INT64, DType::Int64,
       {-2, -9223372036854775808.0, -9223372036854775808.0}},
      {"int->int64 unchanged", ints({big}), dt::INT64, DType::Int64, {static_cast<double>(big)}},
      {"float->float rounds to float32", floats({0.1, 1e39, -1e39}), dt::FLOAT, DType::Float64,
       {static_cast<double>(0.1f), kInf, -kInf}},
      {"int->float rounds once", ints({16777217, 3}), dt::FLOAT, DType::Float64, {16777216.0, 3.0}},
      {"bool->float", bools({true, false}), dt::FLOAT, DType::Float64, {1.0, 0.0}},
      {"float->double unchanged", floats({0.1}), dt::DOUBLE, DType::Float64, {0.1}},
      {"int->double", ints({-7}), dt::DOUBLE, DType::Float64, {-7.0}},
      {"float->half", floats({0.1, 65519.0, 65520.0, 1e-8, 3e-8, -2.0}), dt::HALF, DType::Float64,
       {0.0999755859375, 65504.0, kInf, 0.0, 5.9604644775390625e-08, -2.0}},
      {"float->int16 wraps after int32", floats({100000.0, -1.5}), dt::INT16, DType::Int64, {-31072, -1}},
      {"int->int8 wraps", ints({200, -129}), dt::INT8, DType::Int64, {-56, 127}},
      {"int->uint8 wraps", ints({300, -1}), dt::UINT8, DType::Int64, {44, 255}},
      {"float->uint16", floats({65537.7, -1.0}), dt::UINT16, DType::Int64, {1, 65535}},
      {"float->bool is x != 0", floats({0.0, -0.0, 0.5, kNan}), dt::BOOL, DType::Bool, {0, 0, 1, 1}},
      {"int->bool", ints({0, -3}), dt::BOOL, DType::Bool, {0, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Type and shape are checked before the values.
    NdArray got = tf::tf_cast(r.in, r.dst);
    EXPECT_EQ(got.dtype(), r.kind);
    EXPECT_EQ(got.shape(), r.in.shape());
    std::vector<double> v = got.to_doubles();
    ASSERT_EQ(v.size(), r.out.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // NaN never equals itself, so expected NaNs are matched with isnan.
      if (std::isnan(r.out[i]))
        EXPECT_TRUE(std::isnan(v[i])) << i;
      else
        EXPECT_EQ(v[i], r.out[i]) << i;
    }
  }
}

// Half precision from a number written (input data): rounded once, to
// nearest with ties to even; the Cast rounds to float32 first.
TEST(TfCast, NearestHalfRoundsOnceTiesToEven) {
  // At 2048 halves are spaced 2 apart: 2049 is a tie and goes to the even 2048, while 2051 goes to
  // 2052. 65504 is the largest half, and 65520 rounds up to infinity. 3e-8 rounds to the smallest
  // subnormal 2^-24, while 1e-8 is under half of it and becomes 0.
  const struct {
    double x, half;
  } rows[] = {
      {2049.0, 2048.0},          {2051.0, 2052.0},     {-2051.0, -2052.0},    {2049.0000001, 2050.0},
      {0.1, 0.0999755859375},    {65519.99, 65504.0},  {65520.0, kInf},       {70000.0, kInf},
      {1e-8, 0.0},               {3e-8, 5.9604644775390625e-08},              {-0.0, -0.0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.x);
    EXPECT_EQ(tf::nearest_half(r.x), r.half);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked separately.
    EXPECT_EQ(std::signbit(tf::nearest_half(r.x)), std::signbit(r.half));
  }
  EXPECT_TRUE(std::isnan(tf::nearest_half(kNan)));
  // (2049.0000001 is 2049 as a float32: a tie, to the even 2048)
  EXPECT_EQ(tf::tf_cast(floats({2049.0000001}), dt::HALF).floats(), (std::vector<double>{2048.0}));
}

TEST(TfCast, KeepsTheShape) {
  // A 2×2 integer array must come back as floats with the same 2×2 shape.
  NdArray in(NdArray::Shape{2, 2}, std::vector<int64_t>{1, 0, 0, 1});
  NdArray got = tf::tf_cast(in, dt::FLOAT);
  EXPECT_EQ(got.shape(), (NdArray::Shape{2, 2}));
  EXPECT_EQ(got.floats(), (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
}

TEST(TfCast, RefusesTypesItCannotProduce) {
  // The numbered ids 20, 101 and 0 are refused like the named types, and the message carries the
  // number as given.
  for (int t : {dt::STRING, dt::COMPLEX64, dt::BFLOAT16, dt::UINT32, dt::UINT64, 20, 101, 0}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(tf::cast_supported(t));
    try {
      tf::tf_cast(floats({1.0}), t);
      ADD_FAILURE() << "cast";
    } catch (const quarlix::CompileError& e) {
      EXPECT_EQ(std::string(e.what()), "[ERROR] Cast to DataType " + std::to_string(t) + " is not supported");
    }
  }
  EXPECT_TRUE(tf::cast_supported(dt::INT32));
}
