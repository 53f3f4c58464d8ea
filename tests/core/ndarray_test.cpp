/*
 * Tests the NdArray type, a small n-dimensional array of int64, float64 or bool values, against
 * numpy and Python results. It covers construction and reshape, broadcasting, arithmetic with kind
 * promotion, Python floor division beside C truncation, comparisons, unary functions, transpose,
 * strided slices, joins and splits, gather, reductions, matrix products, casts and narrowing to
 * device bytes. Arrays built from 32-bit floats are checked to read as float64 everywhere. Each
 * expectation compares one string from text(), so a failure shows kind, shape and values together,
 * and refusals are compared through error_of as CompileError texts.
 */
#include "quarlix/core/ndarray.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "error_text.h"

using quarlix::CompileError;
using quarlix::DType;
using quarlix::NdArray;
namespace nd = quarlix::nd;
using Shape = NdArray::Shape;
using Ints = std::vector<int64_t>;
using Floats = std::vector<double>;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

NdArray F(Shape s, Floats v) { return NdArray(std::move(s), std::move(v)); }
NdArray I(Shape s, Ints v) { return NdArray(std::move(s), std::move(v)); }
NdArray B(Shape s, std::vector<bool> v) { return NdArray::from_bools(std::move(s), v); }

// Shape, kind and the flat values as Python prints them, in one text, so a
// failing case shows everything at once.
std::string text(const NdArray& a) {
  // The text has the dtype name, the dimensions joined by commas without spaces, then flat_repr: a
  // 2x3 int array reads "int64 [2,3] [0, 1, ...]" and a scalar shows its empty shape as "[]".
  std::string s = quarlix::dtype_name(a.dtype());
  s += " [";
  for (std::size_t k = 0; k < a.shape().size(); ++k)
    s += (k ? "," : "") + std::to_string(a.shape()[k]);
  return s + "] " + a.flat_repr();
}

// Runs `fn` and returns the CompileError text ("" when nothing was thrown).
template <class F>
std::string error_of(F&& step) { return qtest::error_text<CompileError>(std::forward<F>(step)); }

}  // namespace

TEST(NdArray, ConstructionReshapeAndScalars) {
  // A default array is float64 with shape [0] and no values.
  EXPECT_EQ(text(NdArray()), "float64 [0] []");
  EXPECT_EQ(text(NdArray::scalar(2.5)), "float64 [] [2.5]");
  EXPECT_EQ(text(NdArray::scalar_int(-3)), "int64 [] [-3]");
  EXPECT_EQ(text(NdArray::scalar_bool(true)), "bool [] [True]");
  // full repeats the scalar over the shape and takes the scalar's kind, int64 here.
  EXPECT_EQ(text(NdArray::full({2, 2}, NdArray::scalar_int(7))), "int64 [2,2] [7, 7, 7, 7]");
  // The number of values must equal the product of the dimensions: 3 values for [2, 2] is refused.
  EXPECT_EQ(error_of([] { F({2, 2}, {1, 2, 3}); }), "[ERROR] 3 values do not fill shape [2, 2]");
  EXPECT_NE(error_of([] { F({-1}, {}); }), "");

  const NdArray a = I({2, 3}, {0, 1, 2, 3, 4, 5});
  // The -1 dimension is inferred from the size: 6 / 3 = 2.
  EXPECT_EQ(text(a.reshape({3, -1})), "int64 [3,2] [0, 1, 2, 3, 4, 5]");
  EXPECT_EQ(text(a.reshape({-1})), "int64 [6] [0, 1, 2, 3, 4, 5]");
  // A scalar holds one element, so it reshapes to [1, 1].
  EXPECT_EQ(text(NdArray::scalar(1.0).reshape({1, 1})), "float64 [1,1] [1.0]");
  EXPECT_EQ(text(a.flatten()), "int64 [6] [0, 1, 2, 3, 4, 5]");
  EXPECT_EQ(error_of([&] {
              a.reshape({4, 2});
            }),
            "[ERROR] cannot reshape array of size 6 into shape [4, 2]");
  // With 4 known, no whole -1 makes 6 (6 / 4 is not whole), so the message is the plain size
  // mismatch with the -1 kept in the shape text.
  EXPECT_EQ(error_of([&] {
              a.reshape({4, -1});
            }),
            "[ERROR] cannot reshape array of size 6 into shape [4, -1]");
  EXPECT_EQ(error_of([&] {
              a.reshape({-1, -1});
            }),
            "[ERROR] can only specify one unknown dimension");
  // The known dimensions are counted as they come: a count beyond 64 bits
  // names the dimensions so far.
  EXPECT_EQ(error_of([&] { a.reshape({INT64_MAX, 2, -1}); }),
            "[ERROR] shape [9223372036854775807, 2] is too large");
  // The 0 is counted first, so the running product stays 0 and never overflows; 0 is not 6, so
  // this is the size mismatch rather than "too large".
  EXPECT_EQ(error_of([&] { a.reshape({0, INT64_MAX, 2}); }),
            "[ERROR] cannot reshape array of size 6 into shape [0, 9223372036854775807, 2]");
  // Only -1 marks the unknown dimension; any other negative value is refused.
  EXPECT_EQ(error_of([&] { a.reshape({2, -3}); }), "[ERROR] negative dimension in shape [2, -3]");
  // a holds int64, so asking for its doubles throws instead of converting.
  EXPECT_THROW(a.floats(), CompileError);  // typed access to the wrong kind
}

TEST(NdArray, BroadcastShapes) {
  struct Case {
    // Shapes align from the right and a size-1 axis stretches: [4, 1, 3] against [2, 1] reads as
    // [1, 2, 1] and gives [4, 2, 3]; [1] against [0] gives [0].
    Shape a, b, out;
  } cases[] = {
      {{2, 3}, {3}, {2, 3}}, {{4, 1, 3}, {2, 1}, {4, 2, 3}}, {{}, {2}, {2}},
      {{1}, {0}, {0}},       {{2, 1}, {1, 3}, {2, 3}},       {{5, 4}, {5, 4}, {5, 4}},
  };
  for (const auto& c : cases) {
    // Broadcasting is checked in both argument orders, since the result must not depend on it.
    EXPECT_EQ(NdArray::broadcast_shape(c.a, c.b), c.out);
    EXPECT_EQ(NdArray::broadcast_shape(c.b, c.a), c.out);
  }
  // Each pair has an aligned axis where neither size is 1: 3 against 2, 3 against 4, 0 against 3.
  for (const auto& [a, b] :
       std::vector<std::pair<Shape, Shape>>{{{2, 3}, {2}}, {{3}, {4}}, {{2, 0}, {2, 3}}})
    EXPECT_EQ(error_of([&] { NdArray::broadcast_shape(a, b); }), "broadcasting error");
  EXPECT_EQ(error_of([] { nd::add(F({2, 3}, Floats(6)), F({2}, {1, 2})); }), "broadcasting error");
  // broadcast_to repeats the row for each new leading index.
  EXPECT_EQ(text(F({3}, {1, 2, 3}).broadcast_to({2, 3})),
            "float64 [2,3] [1.0, 2.0, 3.0, 1.0, 2.0, 3.0]");
  EXPECT_EQ(text(I({2, 1}, {1, 2}).broadcast_to({2, 2})), "int64 [2,2] [1, 1, 2, 2]");
  // broadcast_to only grows axes; 3 cannot shrink to 1.
  EXPECT_EQ(error_of([] { F({3}, {1, 2, 3}).broadcast_to({1}); }), "broadcasting error");
}

TEST(NdArray, ArithmeticBroadcastsAndPromotesKinds) {
  using Fn = NdArray (*)(const NdArray&, const NdArray&);
  struct Case {
    Fn fn;
    NdArray a, b;
    std::string out;
  } cases[] = {
      {nd::add, I({2, 3}, {1, 2, 3, 4, 5, 6}), I({3}, {10, 20, 30}),
       "int64 [2,3] [11, 22, 33, 14, 25, 36]"},
      {nd::multiply, I({2, 1}, {1, 2}), F({1, 3}, {1, 10, 100}),
       "float64 [2,3] [1.0, 10.0, 100.0, 2.0, 20.0, 200.0]"},
      {nd::subtract, NdArray::scalar(1.0), I({2}, {3, -4}), "float64 [2] [-2.0, 5.0]"},
      {nd::add, B({3}, {true, true, false}), B({3}, {true, false, false}),
       "bool [3] [True, True, False]"},
      {nd::multiply, B({3}, {true, true, false}), B({3}, {true, false, false}),
       "bool [3] [True, False, False]"},
      {nd::add, B({2}, {true, false}), I({2}, {5, 5}), "int64 [2] [6, 5]"},
      {nd::subtract, I({1}, {INT64_MIN}), I({1}, {1}), "int64 [1] [9223372036854775807]"},  // wraps
      {nd::divide, I({}, {7}), I({}, {2}), "float64 [] [3.5]"},
      {nd::divide, F({3}, {1.0, -2.0, 0.0}), F({1}, {0.0}), "float64 [3] [inf, -inf, nan]"},
      {nd::maximum, F({3}, {1, kNan, 3}), F({3}, {2, 0, kNan}), "float64 [3] [2.0, nan, nan]"},
      {nd::minimum, I({3}, {1, 5, -3}), I({}, {0}), "int64 [3] [0, 0, -3]"},
      {nd::power, I({3}, {2, 3, 0}), I({3}, {10, 2, 0}), "int64 [3] [1024, 9, 1]"},
      {nd::power, F({2}, {2.0, 4.0}), I({}, {-1}), "float64 [2] [0.5, 0.25]"},
      {nd::power, B({2}, {true, false}), B({2}, {false, true}), "int64 [2] [1, 0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.fn(c.a, c.b)), c.out);

  // Subtracting bools and raising an integer to a negative integer power are refused; a float base
  // with exponent -1 is allowed above.
  EXPECT_EQ(error_of([] { nd::subtract(B({1}, {true}), B({1}, {true})); }),
            "[ERROR] boolean subtract is not supported");
  EXPECT_EQ(error_of([] { nd::power(I({1}, {2}), I({1}, {-1})); }),
            "[ERROR] Integers to negative integer powers are not allowed.");
}

TEST(NdArray, FloorDivisionAndModFollowPython) {
  // Python: 7//2, -7//2, 7//-2, -7//-2; the remainders take the divisor's sign.
  const NdArray x = I({4}, {7, -7, 7, -7}), y = I({4}, {2, 2, -2, -2});
  // -7 // 2 is floor(-3.5) = -4, and the remainder -7 - (-4 * 2) = 1 takes the divisor's sign.
  EXPECT_EQ(text(nd::floor_divide(x, y)), "int64 [4] [3, -4, -4, 3]");
  EXPECT_EQ(text(nd::mod(x, y)), "int64 [4] [1, 1, -1, -1]");
  // Integer division by zero gives 0 instead of throwing, and INT64_MIN // -1 wraps back to
  // INT64_MIN; both remainders are 0.
  EXPECT_EQ(text(nd::floor_divide(I({2}, {5, INT64_MIN}), I({2}, {0, -1}))),
            "int64 [2] [0, -9223372036854775808]");
  EXPECT_EQ(text(nd::mod(I({2}, {5, INT64_MIN}), I({2}, {0, -1}))), "int64 [2] [0, 0]");
  const NdArray fx = F({5}, {-7.0, 7.5, -7.5, 0.0, 7.0}), fy = F({5}, {2.0, 2.0, 2.0, -2.0, -0.5});
  // 0.0 // -2.0 gives -0.0 and 7.0 // -0.5 gives -14.0; the float remainders take the divisor's
  // sign, down to -0.0 for an exact division by a negative divisor.
  EXPECT_EQ(text(nd::floor_divide(fx, fy)), "float64 [5] [-4.0, 3.0, -4.0, -0.0, -14.0]");
  EXPECT_EQ(text(nd::mod(fx, fy)), "float64 [5] [1.0, 1.5, 0.5, -0.0, -0.0]");
  // 1.0 // 0.0 is inf and 0.0 // 0.0 is nan, with no error for floats.
  EXPECT_EQ(text(nd::floor_divide(F({2}, {1.0, 0.0}), F({}, {0.0}))), "float64 [2] [inf, nan]");
  // Bool operands promote to int64, so true // false gives 0 like the integer division by zero
  // above.
  EXPECT_EQ(text(nd::floor_divide(B({2}, {true, true}), B({2}, {true, false}))),
            "int64 [2] [1, 0]");
}

TEST(NdArray, TruncatingDivisionFollowsC) {
  // TensorFlow's integer Div: the quotient truncated toward zero.
  const NdArray x = I({4}, {7, -7, 7, -7}), y = I({4}, {2, 2, -2, -2});
  // Truncation rounds toward zero, so -7 / 2 is -3 where floor division gave -4.
  EXPECT_EQ(text(nd::truncate_divide(x, y)), "int64 [4] [3, -3, -3, 3]");
  EXPECT_EQ(text(nd::truncate_divide(I({2}, {9, -9}), I({}, {4}))), "int64 [2] [2, -2]");
  EXPECT_EQ(text(nd::truncate_divide(B({2}, {true, false}), B({}, {true}))), "int64 [2] [1, 0]");
  // With a float operand the result is plain division, not truncated.
  EXPECT_EQ(text(nd::truncate_divide(F({2}, {7.0, -1.0}), I({}, {2}))), "float64 [2] [3.5, -0.5]");
  // Unlike floor_divide, a zero divisor and INT64_MIN / -1 are refused here.
  EXPECT_EQ(error_of([] { nd::truncate_divide(I({2}, {1, 2}), I({2}, {1, 0})); }),
            "[ERROR] integer division by zero");
  EXPECT_EQ(error_of([] { nd::truncate_divide(I({1}, {INT64_MIN}), I({1}, {-1})); }),
            "[ERROR] integer division overflows");
}

TEST(NdArray, ComparisonsAndLogicGiveBools) {
  using Fn = NdArray (*)(const NdArray&, const NdArray&);
  // b = [1, 3] broadcasts along each row of a; nan compares false except under not_equal.
  const NdArray a = F({2, 2}, {1.0, 2.0, kNan, -1.0});
  const NdArray b = I({2}, {1, 3});
  struct Case {
    Fn fn;
    const char* out;
  } cases[] = {
      {nd::less, "bool [2,2] [False, True, False, True]"},
      {nd::less_equal, "bool [2,2] [True, True, False, True]"},
      {nd::greater, "bool [2,2] [False, False, False, False]"},
      {nd::greater_equal, "bool [2,2] [True, False, False, False]"},
      {nd::equal, "bool [2,2] [True, False, False, False]"},
      {nd::not_equal, "bool [2,2] [False, True, True, True]"},
      {nd::logical_and, "bool [2,2] [True, True, True, True]"},
      {nd::logical_or, "bool [2,2] [True, True, True, True]"},
      {nd::logical_xor, "bool [2,2] [False, False, False, False]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.fn(a, b)), c.out);
  EXPECT_EQ(text(nd::logical_xor(F({3}, {0.0, 2.5, 0.0}), B({3}, {true, true, false}))),
            "bool [3] [True, False, False]");
  // nan counts as true, so its logical_not is False.
  EXPECT_EQ(text(nd::logical_not(F({4}, {0.0, 2.5, -1.0, kNan}))),
            "bool [4] [True, False, False, False]");
  // Integers compare exactly, not through doubles.
  EXPECT_EQ(text(nd::equal(I({}, {9007199254740993}), I({}, {9007199254740992}))),
            "bool [] [False]");
}

TEST(NdArray, UnaryFunctions) {
  using Fn = NdArray (*)(const NdArray&);
  struct Case {
    Fn fn;
    NdArray a;
    std::string out;
  } cases[] = {
      {nd::negative, I({2}, {3, INT64_MIN}), "int64 [2] [-3, -9223372036854775808]"},
      {nd::negative, F({2}, {0.0, 1.5}), "float64 [2] [-0.0, -1.5]"},
      {nd::abs, I({2}, {-3, 4}), "int64 [2] [3, 4]"},
      {nd::abs, F({2}, {-0.0, -2.5}), "float64 [2] [0.0, 2.5]"},
      {nd::square, I({2}, {3, -4}), "int64 [2] [9, 16]"},
      {nd::square, F({1}, {0.10000000149011612}), "float64 [1] [0.010000000298023226]"},
      {nd::square, B({2}, {true, false}), "bool [2] [True, False]"},
      {nd::relu, I({3}, {-2, 0, 5}), "int64 [3] [0, 0, 5]"},
      {nd::relu, F({3}, {-2.5, kNan, 1.5}), "float64 [3] [0.0, nan, 1.5]"},
      {nd::sqrt, I({3}, {4, -1, 2}), "float64 [3] [2.0, nan, 1.4142135623730951]"},
      {nd::rsqrt, F({3}, {0.0, 2.0, 4.0}), "float64 [3] [inf, 0.7071067811865475, 0.5]"},
      {nd::reciprocal, F({4}, {4.0, 0.5, 0.0, -0.0}), "float64 [4] [0.25, 2.0, inf, -inf]"},
      {nd::exp, F({2}, {0.0, -kInf}), "float64 [2] [1.0, 0.0]"},
      {nd::log, F({3}, {1.0, 10.0, 0.0}), "float64 [3] [0.0, 2.302585092994046, -inf]"},
      {nd::tanh, F({1}, {0.5}), "float64 [1] [0.46211715726000974]"},
      {nd::sigmoid, F({3}, {0.0, 1.0, -1000.0}), "float64 [3] [0.5, 0.7310585786300049, 0.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.fn(c.a)), c.out);
  // Negating a bool is refused, matching boolean subtract.
  EXPECT_EQ(error_of([] { nd::negative(B({1}, {true})); }),
            "[ERROR] boolean negative is not supported");
  // float32 computations: round the operand, compute, round the result.
  EXPECT_EQ(text(nd::reciprocal(F({1}, {3.0}).round_float32()).round_float32()),
            "float64 [1] [0.3333333432674408]");
}

TEST(NdArray, Transpose) {
  const NdArray a = I({2, 3}, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(text(a.transpose({1, 0})), "int64 [3,2] [0, 3, 1, 4, 2, 5]");
  // With no permutation the axes are reversed.
  EXPECT_EQ(text(a.transpose()), "int64 [3,2] [0, 3, 1, 4, 2, 5]");
  const NdArray c = I({2, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // Output axis i is input axis perm[i], so out[i][j][k] = c[j][k][i]: the first row [0, 3, 6, 9]
  // is every c[..][..][0].
  EXPECT_EQ(text(c.transpose({2, 0, 1})), "int64 [3,2,2] [0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11]");
  EXPECT_EQ(text(c.transpose({0, 1, 2})), text(c));
  EXPECT_EQ(text(NdArray::scalar(1.0).transpose()), "float64 [] [1.0]");
  // A permutation of the wrong length, with a repeated axis, with an axis past the rank or with a
  // negative axis is refused.
  for (const Ints& bad : {Ints{0}, Ints{0, 0}, Ints{0, 2}, Ints{-1, 0}})
    EXPECT_NE(error_of([&] { a.transpose(bad); }), "") << bad.size();
}

TEST(NdArray, StridedSlicesClampLikePython) {
  const NdArray a = I({10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  using S = NdArray::Slice;
  const auto none = std::nullopt;
  struct Case {
    S s;
    const char* out;  // Python's list(range(10))[s]
  } cases[] = {
      {S{none, none, -1}, "[9, 8, 7, 6, 5, 4, 3, 2, 1, 0]"},
      {S{-3, none, 1}, "[7, 8, 9]"},
      {S{8, 2, -2}, "[8, 6, 4]"},
      {S{-100, 100, 3}, "[0, 3, 6, 9]"},
      {S{100, -100, -3}, "[9, 6, 3, 0]"},
      {S{5, 5, 1}, "[]"},
      {S{2, none, -1}, "[2, 1, 0]"},
      {S{none, -11, -1}, "[9, 8, 7, 6, 5, 4, 3, 2, 1, 0]"},
      {S{-1, -11, -4}, "[9, 5, 1]"},
      {S{INT64_MAX, INT64_MIN, INT64_MIN}, "[9]"},
  };
  for (const auto& c : cases) EXPECT_EQ(a.slice({c.s}).flat_repr(), c.out) << c.out;
  // An empty slice keeps its axis with length 0 instead of dropping it.
  EXPECT_EQ(a.slice({S{5, 5, 1}}).shape(), Shape{0});

  // Both axes of a matrix reversed, the columns by two: m[::-1, ::-2].
  const NdArray m = I({3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // Rows run 2, 1, 0 and columns 3, 1, so the values are 11, 9, 7, 5, 3, 1.
  EXPECT_EQ(text(m.slice({S{none, none, -1}, S{none, none, -2}})),
            "int64 [3,2] [11, 9, 7, 5, 3, 1]");
  // Fewer slices than axes leave the later axes whole.
  EXPECT_EQ(text(m.slice({S{1, 3, 1}})), "int64 [2,4] [4, 5, 6, 7, 8, 9, 10, 11]");
  // Rows 0 and 2, column 1: the values 1 and 9.
  EXPECT_EQ(text(m.slice({S{0, 3, 2}, S{1, 2, 1}})), "int64 [2,1] [1, 9]");
  EXPECT_EQ(error_of([&] { m.slice({S{0, 1, 0}}); }), "[ERROR] slice step cannot be zero");
  // Two slices for a one-axis array are refused.
  EXPECT_NE(error_of([&] { a.slice({S{}, S{}}); }), "");
}

TEST(NdArray, ConcatenateStackSplitUnstack) {
  const NdArray a = I({2, 1}, {1, 2});
  const NdArray b = F({2, 2}, {3, 4, 5, 6});
  // An int part joined with a float part gives float64; each row is a's value followed by b's row.
  EXPECT_EQ(text(NdArray::concatenate({a, b}, 1)), "float64 [2,3] [1.0, 3.0, 4.0, 2.0, 5.0, 6.0]");
  // Axis -2 of a 2-D array is axis 0, so the rows are stacked.
  EXPECT_EQ(text(NdArray::concatenate({a, a}, -2)), "int64 [4,1] [1, 2, 1, 2]");
  // Joining on axis 0 needs equal widths, and 1 is not 2.
  EXPECT_EQ(error_of([&] {
              NdArray::concatenate({a, b}, 0);
            }),
            "[ERROR] concatenate shape mismatch: [2, 1] and [2, 2]");
  // Axis 2 is past the rank of a 2-D part, and an empty list has no shape to give.
  EXPECT_NE(error_of([&] { NdArray::concatenate({a}, 2); }), "");
  EXPECT_NE(error_of([] { NdArray::concatenate({}, 0); }), "");

  const NdArray x = I({2}, {1, 2}), y = I({2}, {3, 4});
  EXPECT_EQ(text(NdArray::stack({x, y}, 0)), "int64 [2,2] [1, 2, 3, 4]");
  // stack adds a new axis; at -1 it becomes the last axis, so the pairs interleave as 1, 3, 2, 4.
  EXPECT_EQ(text(NdArray::stack({x, y}, -1)), "int64 [2,2] [1, 3, 2, 4]");
  // A bool scalar stacked with an int scalar promotes to int64.
  EXPECT_EQ(text(NdArray::stack({NdArray::scalar_bool(true), NdArray::scalar_int(2)}, 0)),
            "int64 [2] [1, 2]");
  EXPECT_NE(error_of([&] { NdArray::stack({x, I({3}, {1, 2, 3})}, 0); }), "");

  const NdArray m = I({2, 4}, {0, 1, 2, 3, 4, 5, 6, 7});
  // Four columns split into 2 gives two parts of 2 columns each.
  const auto halves = m.split(2, 1);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(text(halves[0]), "int64 [2,2] [0, 1, 4, 5]");
  EXPECT_EQ(text(halves[1]), "int64 [2,2] [2, 3, 6, 7]");
  // split needs the axis length divisible by the count: 4 into 3 is not.
  EXPECT_EQ(error_of([&] { m.split(3, 1); }),
            "[ERROR] array split does not result in an equal division: 4 into 3");
  // split_sizes cuts at the given lengths along the last axis; the sizes must sum to the axis
  // length, so {1, 2} against 4 is refused.
  const auto parts = m.split_sizes({1, 3}, -1);
  EXPECT_EQ(text(parts[1]), "int64 [2,3] [1, 2, 3, 5, 6, 7]");
  EXPECT_NE(error_of([&] { m.split_sizes({1, 2}, 1); }), "");

  // unstack removes the axis and returns one array per index along it.
  const auto cols = m.unstack(1);
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(text(cols[3]), "int64 [2] [3, 7]");
  EXPECT_EQ(text(m.unstack(0)[1]), "int64 [4] [4, 5, 6, 7]");
}

TEST(NdArray, Gather) {
  const NdArray p = I({3, 2}, {0, 1, 10, 11, 20, 21});
  // The result shape is the axes before the gather axis, then the index shape, then the axes
  // after: for axis 1 with 2x2 indices, [3] + [2, 2] gives [3, 2, 2].
  EXPECT_EQ(text(p.gather(I({2}, {2, 0}), 0)), "int64 [2,2] [20, 21, 0, 1]");
  EXPECT_EQ(text(p.gather(I({2, 2}, {1, 0, 0, 1}), 1)),
            "int64 [3,2,2] [1, 0, 0, 1, 11, 10, 10, 11, 21, 20, 20, 21]");
  // A scalar index removes the axis, and -2 names axis 0 of a 2-D array.
  EXPECT_EQ(text(p.gather(NdArray::scalar_int(1), -2)), "int64 [2] [10, 11]");
  // Floats holding whole numbers are accepted as indices; 0.5 is refused below.
  EXPECT_EQ(text(p.gather(F({1}, {2.0}), 0)), "int64 [1,2] [20, 21]");  // whole-number floats
  EXPECT_EQ(error_of([&] { p.gather(I({1}, {3}), 0); }),
            "[ERROR] gather index 3 is out of range [0, 3)");
  // A negative index is refused instead of counting from the end, as is axis 2 on a 2-D array.
  EXPECT_NE(error_of([&] { p.gather(I({1}, {-1}), 0); }), "");
  EXPECT_NE(error_of([&] { p.gather(F({1}, {0.5}), 0); }), "");
  EXPECT_NE(error_of([&] { p.gather(I({1}, {0}), 2); }), "");
}

TEST(NdArray, Reductions) {
  const NdArray ones = I({2, 3}, {1, 1, 1, 1, 1, 1});
  const NdArray m = I({2, 2}, {1, 1, 2, 2});
  struct Case {
    NdArray got;
    const char* out;
  } cases[] = {
      {nd::sum(ones, {0}), "int64 [3] [2, 2, 2]"},
      {nd::sum(ones, {1}), "int64 [2] [3, 3]"},
      {nd::sum(ones, {0, 1}), "int64 [] [6]"},
      {nd::sum(ones, {1}, true), "int64 [2,1] [3, 3]"},
      {nd::sum(ones, {-1, 0}, true), "int64 [1,1] [6]"},
      {nd::mean(m, {0}), "float64 [2] [1.5, 1.5]"},
      {nd::mean(m, {1}), "float64 [2] [1.0, 2.0]"},
      {nd::mean(m, {0, 1}), "float64 [] [1.5]"},
      {nd::mean(m, {}), "float64 [2,2] [1.0, 1.0, 2.0, 2.0]"},
      {nd::sum(B({3}, {true, true, false}), {}), "int64 [3] [1, 1, 0]"},
      {nd::sum(B({3}, {true, true, false}), {0}), "int64 [] [2]"},
      {nd::prod(I({2, 2}, {1, 2, 3, 4}), {0}), "int64 [2] [3, 8]"},
      {nd::prod(F({3}, {0.5, 4.0, -1.0}), {0}), "float64 [] [-2.0]"},
      {nd::max(F({2, 2}, {1, kNan, 3, 4}), {0}), "float64 [2] [3.0, nan]"},
      {nd::min(I({2, 3}, {5, 1, 9, 2, 8, 0}), {1}, true), "int64 [2,1] [1, 0]"},
      {nd::sum(F({0}, {}), {0}), "float64 [] [0.0]"},
      {nd::sum_all(I({2, 2}, {1, 2, 3, 4})), "int64 [] [10]"},
      // A 3-D reduction over the middle axis keeps the order of the others.
      {nd::sum(I({2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), {1}),
       "int64 [2,2] [6, 9, 24, 27]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.got), c.out);

  // A contiguous run is added pairwise (ten 0.1s give 1.0); a strided one
  // in order (0.9999999999999999), as numpy does.
  EXPECT_EQ(nd::sum(F({10}, Floats(10, 0.1)), {0}).flat_repr(), "[1.0]");
  EXPECT_EQ(nd::sum(F({10, 1}, Floats(10, 0.1)), {0}).flat_repr(), "[0.9999999999999999]");

  // -1 normalises to 1, which is already listed, so the repeat is refused; axis 2 is past the
  // rank.
  EXPECT_EQ(error_of([&] { nd::sum(ones, {1, -1}); }), "[ERROR] reduction axis -1 is repeated");
  EXPECT_NE(error_of([&] { nd::sum(ones, {2}); }), "");
  // max has no starting value, so an empty reduction is refused where sum returned 0.0.
  EXPECT_EQ(error_of([] { nd::max(F({0}, {}), {0}); }),
            "[ERROR] zero-size array to reduction operation maximum which has no identity");
}

TEST(NdArray, MatMul) {
  const NdArray a = I({2, 3}, {1, 2, 3, 4, 5, 6});
  const NdArray b = F({3, 1}, {1, 0.5, -1});
  // An int matrix times a float one gives float64: 1*1 + 2*0.5 + 3*(-1) = -1 and 4*1 + 5*0.5 +
  // 6*(-1) = 0.5.
  EXPECT_EQ(text(nd::matmul(a, b)), "float64 [2,1] [-1.0, 0.5]");
  // Two int matrices stay int64: 1 + 4 + 9 = 14 and 16 + 25 + 36 = 77.
  EXPECT_EQ(text(nd::matmul(a, a.transpose())), "int64 [2,2] [14, 32, 32, 77]");
  // Inner sizes 3 and 2 do not match, and a one-axis operand is refused.
  EXPECT_NE(error_of([&] { nd::matmul(a, a); }), "");
  EXPECT_NE(error_of([&] { nd::matmul(a, I({3}, {1, 2, 3})); }), "");
}

// One float32 accumulator per result element, taking the products in the
// order of the shared axis, every product and sum rounded: where the double
// product (in the comment) differs, the float32 kernel's is the one given.
TEST(NdArray, MatMulInFloat32Arithmetic) {
  // Integer operands come back as float64 too, and an inner axis of length 0 leaves every element
  // at 0.0.
  const struct {
    NdArray a, b;
    const char* want;
  } cases[] = {
      {F({1, 2}, {1e20, -1e20}), F({2, 1}, {1e20, 1e20}), "float64 [1,1] [nan]"},     // 0: inf - inf
      {F({1, 3}, {1e8, 1, -1e8}), F({3, 1}, {1, 1, 1}), "float64 [1,1] [0.0]"},       // 1: 1e8 + 1 is 1e8
      {F({1, 3}, {1e8, -1e8, 1}), F({3, 1}, {1, 1, 1}), "float64 [1,1] [1.0]"},       // 1 (in this order too)
      {F({1, 3}, {3e38, 3e38, -3e38}), F({3, 1}, {1, 1, 1}), "float64 [1,1] [inf]"},  // 3e38
      {F({1, 1}, {0.1}), F({1, 1}, {3}), "float64 [1,1] [0.30000001192092896]"},      // 0.3f, rounded from 0.1
      {I({2, 3}, {1, 2, 3, 4, 5, 6}), I({3, 2}, {1, 4, 2, 5, 3, 6}), "float64 [2,2] [14.0, 32.0, 32.0, 77.0]"},
      {F({2, 0}, {}), F({0, 2}, {}), "float64 [2,2] [0.0, 0.0, 0.0, 0.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(nd::matmul_float32(c.a, c.b)), c.want) << text(c.a);

  // 32-bit operands are read as they are held.
  const NdArray held = NdArray::from_float32({2, 2}, {1.0f, 2.0f, 3.0f, 4.0f});
  // 1*1 + 2*3 = 7 and 1*2 + 2*4 = 10; float32_data staying non-null shows the operand was not
  // widened by being read.
  EXPECT_EQ(text(nd::matmul_float32(held, held)), "float64 [2,2] [7.0, 10.0, 15.0, 22.0]");
  EXPECT_NE(held.float32_data(), nullptr);
  EXPECT_EQ(error_of([&] { nd::matmul_float32(held, F({3, 1}, {1, 2, 3})); }),
            "[ERROR] matmul shape mismatch: [2, 2] and [3, 1]");
  EXPECT_EQ(error_of([&] { nd::matmul_float32(held, F({2}, {1, 2})); }),
            "[ERROR] matmul needs two matrices, got shapes [2, 2] and [2]");
}

TEST(NdArray, CastsBetweenKinds) {
  const NdArray f = F({5}, {2.9, -2.9, kNan, 1e19, -0.0});
  // Float to int truncates toward zero, and nan and 1e19, which is past the int64 range, both come
  // out as INT64_MIN.
  EXPECT_EQ(text(f.astype(DType::Int64)),
            "int64 [5] [2, -2, -9223372036854775808, -9223372036854775808, 0]");
  // Every nonzero value and nan is true; only -0.0 is false.
  EXPECT_EQ(text(f.astype(DType::Bool)), "bool [5] [True, True, True, True, False]");
  EXPECT_EQ(text(I({3}, {0, -5, 1}).astype(DType::Bool)), "bool [3] [False, True, True]");
  EXPECT_EQ(text(B({2}, {true, false}).astype(DType::Float64)), "float64 [2] [1.0, 0.0]");
  // 2^53 + 1 has no double, so it rounds to 2^53.
  EXPECT_EQ(text(I({1}, {9007199254740993}).astype(DType::Float64)),
            "float64 [1] [9007199254740992.0]");
  // 1e40 is beyond float32 range and rounds to inf.
  EXPECT_EQ(text(F({2}, {0.1, 1e40}).round_float32()), "float64 [2] [0.10000000149011612, inf]");
  // to_ints gives the same values as the int64 cast, INT64_MIN included.
  EXPECT_EQ(f.to_ints(), (Ints{2, -2, INT64_MIN, INT64_MIN, 0}));
  EXPECT_EQ(B({2}, {true, false}).to_doubles(), (Floats{1.0, 0.0}));
  // Data of the kind asked for comes back as it is.
  EXPECT_EQ(I({3}, {INT64_MIN, 0, INT64_MAX}).to_ints(), (Ints{INT64_MIN, 0, INT64_MAX}));
  EXPECT_EQ(F({2}, {-0.5, 1e300}).to_doubles(), (Floats{-0.5, 1e300}));
}

TEST(NdArray, NarrowingToDeviceData) {
  const double just_above_max =
      340282356779733623858607532500980858880.0;  // rounds down to FLT_MAX
  // Each double rounds to the nearest float: 1e39 overflows to plus or minus inf, and
  // just_above_max rounds down to FLT_MAX.
  const std::vector<float> f = F({5}, {0.1, 1e39, -1e39, just_above_max, 1e-46}).to_float32();
  EXPECT_EQ(std::bit_cast<uint32_t>(f[0]), 0x3DCCCCCDu);
  EXPECT_EQ(f[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(f[2], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f[3], FLT_MAX);
  EXPECT_EQ(std::bit_cast<uint32_t>(f[4]), 0u);  // below half the smallest subnormal
  // 1.5e-45 lies above half the smallest subnormal, so it keeps that subnormal's bit pattern, 1.
  EXPECT_EQ(std::bit_cast<uint32_t>(F({1}, {1.5e-45}).to_float32()[0]), 1u);  // subnormals kept
  // With fail_on_overflow, a finite value that would become inf is refused, but a value already
  // infinite passes.
  EXPECT_EQ(error_of([] { F({1}, {1e39}).to_float32(true); }),
            "[ERROR] float too large to pack with f format");
  EXPECT_EQ(F({1}, {kInf}).to_float32(true)[0], std::numeric_limits<float>::infinity());

  // Bytes are little-endian IEEE floats: 1.0 is 0x3F800000 and -2.0 is 0xC0000000.
  EXPECT_EQ(I({2}, {1, -2}).float32_bytes(),
            (std::vector<uint8_t>{0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}));
  // int32_bytes writes little-endian two's complement, and floats are truncated toward zero first,
  // so -2.9 becomes -2.
  EXPECT_EQ(I({2}, {-1, 2}).int32_bytes(),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}));
  EXPECT_EQ(F({2}, {2.9, -2.9}).int32_bytes(),
            (std::vector<uint8_t>{2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  // 2^31 is one past INT32_MAX and is refused, as is nan; INT32_MIN itself fits.
  EXPECT_EQ(error_of([] { I({1}, {2147483648}).int32_bytes(); }),
            "[ERROR] value 2147483648 does not fit a 32-bit integer");
  EXPECT_NE(error_of([] { F({1}, {kNan}).int32_bytes(); }), "");
  EXPECT_EQ(I({1}, {INT32_MIN}).int32_bytes(), (std::vector<uint8_t>{0, 0, 0, 0x80}));
  // bool_bytes writes 1 for every nonzero value and for nan.
  EXPECT_EQ(F({3}, {0.0, -3.0, kNan}).bool_bytes(), (std::vector<uint8_t>{0, 1, 1}));
}

// An array made from 32-bit floats reads as the float64 array of the same
// values to every reader; the readers that need no doubles leave it in its
// 4-byte form, the others widen it in place without changing a value.
TEST(NdArray, Float32DataReadsAsFloat64) {
  // A NaN with its own bit pattern, so the round trip below shows that the exact bits survive, not
  // just nan-ness.
  const float payload_nan = std::bit_cast<float>(0x7FC00001u);
  const std::vector<float> raw{0.1f, -2.5f, 3e38f, -0.0f, std::numeric_limits<float>::infinity(), payload_nan};
  const Floats wide{static_cast<double>(0.1f), -2.5, static_cast<double>(3e38f), -0.0, kInf,
                    static_cast<double>(payload_nan)};
  const NdArray f32 = NdArray::from_float32({2, 3}, raw);
  const NdArray f64 = F({2, 3}, wide);

  // Readers that keep the 4-byte form.
  EXPECT_EQ(f32.dtype(), DType::Float64);
  EXPECT_EQ(f32.size(), 6);
  EXPECT_EQ(text(f32.reshape({3, 2}).flatten()), text(f64.flatten()));
  // reshape and flatten keep the 4-byte form.
  EXPECT_NE(f32.reshape({3, 2}).float32_data(), nullptr);
  EXPECT_NE(f32.flatten().float32_data(), nullptr);
  EXPECT_EQ(f32.at_double(2), wide[2]);
  // Index 5 holds the nan, which is true; index 3 holds -0.0, which is false.
  EXPECT_TRUE(f32.at_truth(5));
  EXPECT_FALSE(f32.at_truth(3));
  EXPECT_EQ(f32.to_ints(), f64.to_ints());  // nan and out-of-range values too
  // Reading back gives the original bits, -0.0 and the nan included, and inf and 3e38f do not trip
  // the overflow check.
  const std::vector<float> back = f32.to_float32(/*fail_on_overflow=*/true);
  ASSERT_EQ(back.size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(raw[i])) << i;
  // Six elements of 4 bytes each.
  EXPECT_EQ(f32.float32_bytes().size(), 24u);
  EXPECT_FALSE(f32 == f64);  // nan never equals, in either form
  const NdArray no_nan32 = NdArray::from_float32({2}, {0.1f, -0.0f});
  // Equality holds in both directions across the two forms, with -0.0 equal to 0.0; a different
  // shape is unequal even with equal values.
  const NdArray no_nan64 = F({2}, {static_cast<double>(0.1f), 0.0});  // -0.0 == 0.0
  EXPECT_TRUE(no_nan32 == no_nan64 && no_nan64 == no_nan32);
  EXPECT_TRUE(no_nan32 == NdArray::from_float32({2}, {0.1f, 0.0f}));
  EXPECT_FALSE(no_nan32 == NdArray::from_float32({1, 2}, {0.1f, 0.0f}));
  EXPECT_EQ(text(no_nan32.round_float32()), "float64 [2] [0.10000000149011612, -0.0]");
  // None of the reads above widened the array.
  EXPECT_NE(f32.float32_data(), nullptr);

  // Readers that compute widen it, and answer as for the doubles.
  struct Case {
    const char* label;
    NdArray (*fn)(const NdArray&);
  };
  const Case cases[] = {
      {"add", [](const NdArray& a) { return nd::add(a, NdArray::scalar(1.0)); }},
      {"add int", [](const NdArray& a) { return nd::add(NdArray::scalar_int(1), a); }},
      {"relu", [](const NdArray& a) { return nd::relu(a); }},
      {"sum", [](const NdArray& a) { return nd::sum(a, {1}); }},
      {"transpose", [](const NdArray& a) { return a.transpose(); }},
      {"slice", [](const NdArray& a) { return a.slice({{1, std::nullopt, 1}}); }},
      {"concatenate", [](const NdArray& a) { return NdArray::concatenate({a, a}, 0); }},
      {"astype int", [](const NdArray& a) { return a.astype(DType::Int64); }},
      {"astype bool", [](const NdArray& a) { return a.astype(DType::Bool); }},
      {"gather", [](const NdArray& a) { return a.gather(NdArray::from_int_list({1, 0}), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case takes a fresh array because a computing reader widens the one it reads; the second
    // check shows the widened array still prints the same values.
    const NdArray mine = NdArray::from_float32({2, 3}, raw);
    EXPECT_EQ(text(c.fn(mine)), text(c.fn(f64)));
    EXPECT_EQ(text(mine), text(f64));
  }
  const NdArray widened = NdArray::from_float32({2, 3}, raw);
  // floats() widens in place, after which float32_data is null.
  ASSERT_EQ(widened.floats().size(), wide.size());
  EXPECT_EQ(widened.float32_data(), nullptr);
  // Widening is bit-exact, the nan and -0.0 included.
  for (std::size_t i = 0; i < wide.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint64_t>(widened.floats()[i]), std::bit_cast<uint64_t>(wide[i])) << i;
  // Narrowing the widened array again gives back the original float bits.
  const std::vector<float> again = widened.to_float32();
  for (std::size_t i = 0; i < raw.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(again[i]), std::bit_cast<uint32_t>(raw[i])) << i;
  EXPECT_EQ(error_of([] { NdArray::from_float32({2, 2}, {1.0f}); }), "[ERROR] 1 values do not fill shape [2, 2]");
}
