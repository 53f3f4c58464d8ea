// The MCU model on hand-built op records: every data op type against
// results worked out by hand from TensorFlow's definition of the op, and the
// records it must refuse.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcu_bench.h"

namespace {

using qtestdev::Bench;
using Shape = std::vector<int32_t>;
using Values = std::vector<float>;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Converts a signed value to its two's-complement 32-bit word, so attribute lists can carry
// negatives; for example, -1 becomes 0xFFFFFFFF and -2 becomes 0xFFFFFFFE.
uint32_t w(int64_t x) { return static_cast<uint32_t>(x); }

// Compares element by element. A NaN expectation only asks for a NaN. A zero tolerance or an
// infinite expectation asks for exact equality, under which -0.0f equals 0.0f. Otherwise the bound
// is relative above magnitude 1 and absolute below it: with tol 1e-6, want 250 allows 2.5e-4 and
// want 0.5 allows 1e-6. A size mismatch ends only this helper call.
void expect_values(const Values& got, const Values& want, const std::string& what, float tol = 0.0f) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
    } else if (tol == 0.0f || std::isinf(want[i])) {
      EXPECT_EQ(got[i], want[i]) << what << " [" << i << "]";
    } else {
      EXPECT_NEAR(got[i], want[i], tol * std::max(1.0f, std::fabs(want[i]))) << what << " [" << i << "]";
    }
  }
}

// ---------------------------------------------------------------- two inputs

struct TwoCase {
  // One two-input op: its type id, both inputs and the expected result, each as a shape plus flat
  // row-major values.
  const char* name;
  int32_t type;
  Shape a_shape;
  Values a;
  Shape b_shape;
  Values b;
  Shape out_shape;
  Values want;
};

// The empty shape gives 1, so a scalar counts as one element.
int64_t count(const Shape& s) {
  int64_t n = 1;
  for (int32_t d : s) n *= d;
  return n;
}

TEST(McuTwoInputs, ComputeWithBroadcastBuffers) {
  const float nan = std::nanf("");
  // Worked cases: "less" compares 1 and 5 against 0, 1, 6, giving 0 0 1 / 0 0 1. "equal" counts
  // NaN as unequal to itself and -0 as equal to 0. The logical ops take any nonzero (2, 3, -1) as
  // true. Division by 0 gives infinity.
  const std::vector<TwoCase> cases = {
      {"less, both broadcast", 49, {2, 1}, {1, 5}, {1, 3}, {0, 1, 6}, {2, 3}, {0, 0, 1, 0, 0, 1}},
      {"equal, same shape", 69, {4}, {1, 2, nan, -0.0f}, {4}, {1, 3, nan, 0.0f}, {4}, {1, 0, 0, 1}},
      {"and", 78, {4}, {0, 0, 1, 2}, {4}, {0, 1, 0, 1}, {4}, {0, 0, 0, 1}},
      {"or, scalar second", 79, {3}, {0, 0, 1}, {}, {0}, {3}, {0, 0, 1}},
      {"xor", 80, {4}, {0, 0, 1, 1}, {4}, {0, 3, 0, -1}, {4}, {0, 1, 1, 0}},
      {"squared difference", 74, {2, 2}, {1, 2, 3, 4}, {2}, {0.5f, -1}, {2, 2}, {0.25f, 9, 6.25f, 25}},
      {"div by a row", 23, {2, 3}, {1, 2, 3, 4, 5, 6}, {3}, {2, 4, 0}, {2, 3}, {0.5f, 0.5f, kInf, 2, 1.25f, kInf}},
      {"realdiv of a broadcast dividend", 44, {1}, {1}, {3}, {3, -4, 0.5f}, {3}, {1.0f / 3.0f, -0.25f, 2}},
  };
  for (const TwoCase& c : cases) {
    Bench b;
    const auto& x = b.data(c.a_shape, c.a, 3, 0);
    const auto& y = b.data(c.b_shape, c.b, 3, 512);
    const int64_t n = count(c.out_shape);
    // An input needs a broadcast buffer only when its element count differs from the output's.
    // "less" has 2 and 3 against 6, so both inputs need one; "or, scalar second" broadcasts only
    // its second input (1 against 3).
    const bool bx = count(c.a_shape) != n, by = count(c.b_shape) != n;
    // Buffers from the op's start in the common region, the result in the
    // output region.
    const uint32_t buf0 = 100, buf1 = bx ? w(100 + 4 * n) : 100;
    // Attribute words: the flags, with 0x10000 set for a broadcast first input and 1 for the
    // second; then the first buffer address, or 0; then the second buffer address, or, when y is
    // not broadcast, y's own offset 512.
    const auto& op = b.op(c.type, c.out_shape, 4, 0,
                          {(bx ? 0x10000u : 0u) | (by ? 1u : 0u), bx ? buf0 : 0u, by ? buf1 : 512u});
    ASSERT_TRUE(b.run(op, {&x, &y})) << c.name;
    expect_values(b.out(op), c.want, c.name);
    // Each broadcast buffer must have been filled over its full 4*n bytes, not just used in
    // passing.
    if (bx) {
      EXPECT_TRUE(b.mem.written(1, buf0, 4 * n)) << c.name;
    }
    if (by) {
      EXPECT_TRUE(b.mem.written(1, buf1, 4 * n)) << c.name;
    }
  }
}

TEST(McuTwoInputs, ResultOverlapsTheFirstBuffer) {
  // Not an output: the result starts where the first broadcast buffer does.
  Bench b;
  const auto& x = b.data({2, 1}, {1, 2});
  const auto& y = b.data({1, 2}, {10, 20}, 3, 64);
  // The result and the first buffer share offset 200, and the second buffer begins at 216 = 200 +
  // 4 * 4. Every row value (1, 2) is below every column value (10, 20), so all four results are 1.
  const auto& op = b.op(49, {2, 2}, 1, 200, {0x10001u, 200, 216});  // Less
  ASSERT_TRUE(b.run(op, {&x, &y}));
  expect_values(b.out(op), {1, 1, 1, 1}, "less in place");
  // Writing the result over the first buffer must leave the second buffer holding y repeated per
  // row.
  expect_values(b.mem.read(1, 216, 4), {10, 20, 10, 20}, "second buffer");
}

TEST(McuTwoInputs, ArithmeticStepFillsOnlyTheBuffers) {
  // Add [2,1] + [1,3]: the NPU adds the two buffers afterwards.
  for (int32_t type : {20, 21, 22, 32}) {
    Bench b;
    const auto& x = b.data({2, 1}, {1, 2});
    const auto& y = b.data({1, 3}, {10, 20, 30}, 3, 64);
    const auto& op = b.op(type, {2, 3}, 1, 48, {0x10001u, 0, 24});
    ASSERT_TRUE(b.run(op, {&x, &y}));
    expect_values(b.mem.read(1, 0, 6), {1, 1, 1, 2, 2, 2}, "buffer 0");
    expect_values(b.mem.read(1, 24, 6), {10, 20, 30, 10, 20, 30}, "buffer 1");
    EXPECT_FALSE(b.mem.written(1, 48, 24)) << "the MCU step must not write the sum";
  }
  // BiasAdd NHWC [1,2,2,2] + [2]: only the bias is broadcast.
  Bench b;
  const auto& x = b.data({1, 2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7});
  const auto& bias = b.data({2}, {10, 20}, 1, 0);
  // Flags 1 alone: only the second input is broadcast, into the buffer at 64. The two bias values
  // repeat once per pixel, four pixels in all.
  const auto& op = b.op(32, {1, 2, 2, 2}, 4, 0, {1u, 0, 64});
  ASSERT_TRUE(b.run(op, {&x, &bias}));
  expect_values(b.mem.read(1, 64, 8), {10, 20, 10, 20, 10, 20, 10, 20}, "bias buffer");
}

// ---------------------------------------------------------------- one input

struct UnaryCase {
  const char* name;
  int32_t type;
  Values in;
  Values want;
  // Passed to expect_values; 0 means exact comparison.
  float tol;
};

TEST(McuUnary, ElementwiseFunctions) {
  const float nan = std::nanf("");
  // Edge cases traced: the neg of 0 is -0, the reciprocal and rsqrt of 0 give infinity, sqrt(-1)
  // and log(-1) give NaN, and log(0) gives -infinity. Sigmoid of 100 saturates to 1, relu passes
  // NaN through, and logical not maps only 0 to 1.
  const std::vector<UnaryCase> cases = {
      {"neg", 53, {1, -2.5f, 0}, {-1, 2.5f, -0.0f}, 0},
      {"reciprocal", 50, {4, -0.5f, 0}, {0.25f, -2, kInf}, 0},
      {"square", 51, {3, -1.5f, 7}, {9, 2.25f, 49}, 0},
      {"sqrt", 71, {9, 2, -1}, {3, std::sqrt(2.0f), nan}, 0},
      {"rsqrt", 52, {4, 0.25f, 0}, {0.5f, 2, kInf}, 0},
      {"log", 68, {1, std::exp(2.0f), 0, -1}, {0, 2, -kInf, nan}, 1e-6f},
      {"sigmoid", 25, {0, 2, -2, 100}, {0.5f, 0.880797078f, 0.119202922f, 1}, 1e-6f},
      {"tanh", 26, {0, 1, -20}, {0, 0.761594156f, -1}, 1e-6f},
      {"relu", 27, {-1, 0, 2.5f, nan}, {0, 0, 2.5f, nan}, 0},
      {"logical not", 81, {0, 1, -3, 0.5f}, {1, 0, 0, 0}, 0},
      {"reciprocal of a divisor handed on", 5015, {8}, {0.125f}, 0},
  };
  for (const UnaryCase& c : cases) {
    Bench b;
    // Each case is a rank-1 tensor with one element per input value.
    const Shape s{static_cast<int32_t>(c.in.size())};
    const auto& x = b.data(s, c.in);
    const auto& op = b.op(c.type, s, 1, 0);
    ASSERT_TRUE(b.run(op, {&x})) << c.name;
    expect_values(b.out(op), c.want, c.name, c.tol);
  }
}

TEST(McuUnary, SoftmaxRunsAlongTheLastAxis) {
  Bench b;
  const auto& x = b.data({2, 3}, {1, 2, 3, 1000, 1000, 1000});
  const auto& op = b.op(24, {2, 3}, 4, 0);
  // First row: e^-2 + e^-1 + 1 ≈ 1.5032, so the largest entry is 1 / 1.5032 ≈ 0.6652. The equal
  // row gives 1/3 each, which exp(1000) would reach only if the row maximum is subtracted first.
  ASSERT_TRUE(b.run(op, {&x}));
  // exp(k - 3) / (e^-2 + e^-1 + 1); a large row must not overflow.
  expect_values(b.out(op), {0.090030573f, 0.244728471f, 0.665240956f, 1.0f / 3, 1.0f / 3, 1.0f / 3}, "softmax",
                1e-6f);
}

TEST(McuUnary, StepsOfExpandedOps) {
  Bench b;
  // Softmax_2 hands the row sums on: its own data is a copy of them.
  const auto& sums = b.data({2}, {6, 0.5f}, 1, 0);
  // The step's own output at 64 must end up equal to the two sums it is given.
  const auto& hand = b.op(5005, {2}, 1, 64);
  ASSERT_TRUE(b.run(hand, {&sums}, 1));
  expect_values(b.out(hand), {6, 0.5f}, "row sums");
  // Log_1, Div_2 and Softmax_4 leave the data they stand on as it is.
  const auto& log = b.data({3}, {1, 2, 3}, 1, 128);
  // The op sits at the same offset (128) as the data it reads, so it runs in place.
  const auto& update = b.op(5013, {3}, 1, 128);
  ASSERT_TRUE(b.run(update, {&log}));
  expect_values(b.out(update), {1, 2, 3}, "log update");
  for (int32_t type : {5016, 5007}) {
    // Each step reuses offset 128 and must leave the three values as they are.
    const auto& step = b.op(type, {3}, 1, 128);
    EXPECT_TRUE(b.run(step, {&log}));
    expect_values(b.out(step), {1, 2, 3}, "in place");
  }
  // An in-place step over data never written stops the device.
  const auto& nothing = b.op(5013, {2}, 1, 512);
  // The op was never run, so its own data is unwritten when it is given as its own input.
  EXPECT_THROW(b.run(nothing, {&nothing}), qdevice::DeviceError);
}

TEST(McuUnary, PowerAndItsBroadcastStep) {
  Bench b;
  // Pow_1: base [3] broadcast to [2,3] into the buffer that is its data.
  const auto& base = b.data({3}, {2, 3, -2});
  const auto& exponent = b.data({2, 1}, {2, 0.5f}, 1, 0);
  // The buffer word (64) equals the op's own offset, so the broadcast base is written as the op's
  // output: [2, 3, -2] twice.
  const auto& step = b.op(5017, {2, 3}, 1, 64, {0x10000u, 64, 0}, {});
  ASSERT_TRUE(b.run(step, {&base, &exponent}));
  expect_values(b.out(step), {2, 3, -2, 2, 3, -2}, "broadcast base");
  // Pow on the MCU: exponent [2,1] broadcast against the base.
  const auto& pow = b.op(77, {2, 3}, 4, 0);
  ASSERT_TRUE(b.run(pow, {&step, &exponent}));
  // Row 0 squares the base (4, 9, 4). Row 1 takes square roots, and (-2)^0.5 gives NaN.
  expect_values(b.out(pow), {4, 9, 4, std::sqrt(2.0f), std::sqrt(3.0f), std::nanf("")}, "pow", 1e-7f);
}

// ---------------------------------------------------------------- selections

struct SliceCase {
  const char* name;
  int32_t type;
  Shape in_shape;
  Shape out_shape;
  // data shape, counts, begin, end, step (as the compiler lists them)
  std::vector<int64_t> words;
  Values want;
};

// Word layout for a rank-2 case such as "step 2 from the end": shape {2,5}, counts {2,2}, begin
// {0,4}, end {2,0}, step {1,-2} take columns 4 and 2 of both rows. The shrink case lists rank 3:
// shape {3,1,2}, counts {1,1,2}, begin {1,0,0}, end {2,1,2}, step all 1, which selects flat
// elements 2 and 3.
TEST(McuSlicing, SliceAndStridedSlice) {
  // The input holds 0, 1, 2, ... so every result lists the indexes taken.
  const std::vector<SliceCase> cases = {
      {"slice a row", 46, {2, 6}, {1, 6}, {2, 6, 1, 6, 1, 0, 2, 6, 1, 1}, {6, 7, 8, 9, 10, 11}},
      {"slice a block", 46, {3, 4}, {2, 2}, {3, 4, 2, 2, 1, 1, 3, 3, 1, 1}, {5, 6, 9, 10}},
      {"reverse", 30, {5}, {5}, {5, 5, 4, -1, -1}, {4, 3, 2, 1, 0}},
      {"step 2 from the end", 30, {2, 5}, {2, 2}, {2, 5, 2, 2, 0, 4, 2, 0, 1, -2}, {4, 2, 9, 7}},
      {"shrink and new axis", 30, {3, 2}, {1, 2}, {3, 1, 2, 1, 1, 2, 1, 0, 0, 2, 1, 2, 1, 1, 1}, {2, 3}},
  };
  for (const SliceCase& c : cases) {
    Bench b;
    Values in(static_cast<std::size_t>(count(c.in_shape)));
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    const auto& x = b.data(c.in_shape, in);
    std::vector<uint32_t> attr;
    for (int64_t v : c.words) attr.push_back(w(v));
    const auto& op = b.op(c.type, c.out_shape, 4, 0, attr);
    // Only the data slot holds a record, so the slice comes from the attribute words alone.
    ASSERT_TRUE(b.run(op, {&x, nullptr, nullptr, nullptr})) << c.name;
    expect_values(b.out(op), c.want, c.name);
  }
}

TEST(McuSlicing, SplitUnpackPackTranspose) {
  Bench b;
  const auto& x = b.data({2, 6}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // Split along the last axis (given as -1) in 3: [3, 2, 2].
  const auto& axis = b.data({}, {-1}, 1, 0);
  // The axis is a scalar record and the piece count (3) an attribute. The pieces are stored one
  // after another: columns 0-1, then 2-3, then 4-5 of both rows.
  const auto& split = b.op(33, {3, 2, 2}, 1, 64, {3});
  ASSERT_TRUE(b.run(split, {&axis, &x}));
  expect_values(b.out(split), {0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11}, "split");
  // Split along axis 0 in 2.
  const auto& axis0 = b.data({}, {0}, 1, 4);
  const auto& rows = b.op(33, {2, 1, 6}, 1, 128, {2});
  ASSERT_TRUE(b.run(rows, {&axis0, &x}));
  // Splitting rows of a row-major [2,6] leaves the flat order unchanged.
  expect_values(b.out(rows), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "split rows");
  // Unpack along axis -1 (num 6): column k first.
  const auto& cols = b.op(75, {6, 2}, 1, 256, {w(-1), 6});
  ASSERT_TRUE(b.run(cols, {&x}));
  expect_values(b.out(cols), {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}, "unpack");
  // Pack three [2] vectors along axis 1 and along axis -2 (= 0).
  const auto& p0 = b.data({2}, {1, 2}, 3, 100);
  const auto& p1 = b.data({2}, {3, 4}, 3, 200);
  const auto& p2 = b.data({2}, {5, 6}, 3, 300);
  // Along axis 1 the vectors become columns, interleaving their values; axis -2 on a rank-2 result
  // is axis 0, which simply concatenates.
  const auto& as_cols = b.op(34, {2, 3}, 1, 512, {1});
  ASSERT_TRUE(b.run(as_cols, {&p0, &p1, &p2}));
  expect_values(b.out(as_cols), {1, 3, 5, 2, 4, 6}, "pack columns");
  const auto& as_rows = b.op(34, {3, 2}, 1, 600, {w(-2)});
  ASSERT_TRUE(b.run(as_rows, {&p0, &p1, &p2}));
  expect_values(b.out(as_rows), {1, 2, 3, 4, 5, 6}, "pack rows");
  // Pack of scalars.
  const auto& s0 = b.data({}, {7}, 3, 400);
  const auto& s1 = b.data({}, {8}, 3, 404);
  const auto& pair = b.op(34, {2}, 1, 700, {0});
  ASSERT_TRUE(b.run(pair, {&s0, &s1}));
  expect_values(b.out(pair), {7, 8}, "pack scalars");
  // Transpose [2,3,2] by [2,0,1] into [2,2,3].
  const auto& t = b.data({2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 3, 800);
  const auto& perm = b.data({3}, {2, 0, 1}, 1, 800);
  // The result element [i][j][k] is t[j][k][i]: [0][0][1] reads t[0][1][0] = 2, and [1][0][0]
  // reads t[0][0][1] = 1.
  const auto& tr = b.op(10016, {2, 2, 3}, 4, 0);
  ASSERT_TRUE(b.run(tr, {&t, &perm}));
  expect_values(b.out(tr), {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}, "transpose");
}

// ---------------------------------------------------------------- convolution layout

TEST(McuLayout, PaddedPlanesAndConverters) {
  // NHWC [1,2,2,2] with pads top 1, bottom 0, left 0, right 1 -> planes
  // [1,2,3,3].
  const Values nhwc{1, 10, 2, 20, 3, 30, 4, 40};
  struct Case {
    int32_t type;
    float fill;
  };
  // Types 35 and 8001 pad with 0, and type 36 pads with -infinity.
  for (const Case& c : {Case{35, 0.0f}, Case{8001, 0.0f}, Case{36, -kInf}}) {
    Bench b;
    const auto& x = b.data({1, 2, 2, 2}, nhwc);
    // Words in the order the comment above gives: layout 1, top 1, bottom 0, left 0, right 1, then
    // the buffer offset 16. Channel 0 (1, 2, 3, 4) becomes a 3x3 plane with a filled first row and
    // last column; channel 1 follows it.
    const auto& conv = b.op(c.type, {1, 2, 2, 1}, 1, 200, {1, 1, 0, 0, 1, 16});
    ASSERT_TRUE(b.run(conv, {&x, nullptr}));
    const float f = c.fill;
    expect_values(b.mem.read(1, 16, 18), {f, f, f, 1, 2, f, 3, 4, f, f, f, f, 10, 20, f, 30, 40, f}, "planes");
    EXPECT_FALSE(b.mem.written(1, 200, 4)) << "the step before the NPU command writes only its buffer";
  }
  // NCHW data: padded, not reordered.
  Bench b;
  const auto& x = b.data({1, 1, 1, 2}, {5, 6});
  // Layout 0, bottom 1, left 1, buffer 0: the 1x2 row {5, 6} becomes a 2x3 plane with a filled
  // left column and bottom row.
  const auto& pool = b.op(36, {1, 1, 1, 1}, 1, 200, {0, 0, 1, 1, 0, 0});
  ASSERT_TRUE(b.run(pool, {&x}));
  expect_values(b.mem.read(1, 0, 6), {-kInf, 5, 6, -kInf, -kInf, -kInf}, "nchw planes");
  // The converter after a convolution: planes [1,2,2,3] under shape
  // [1,2,3,2].
  for (int32_t type : {5003, 5004}) {
    Bench c;
    const auto& planes = c.data({1, 2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    const auto& conv = c.op(type, {1, 2, 3, 2}, 4, 0);
    ASSERT_TRUE(c.run(conv, {&planes}));
    // Two 2x3 planes (0..5 and 6..11) are interleaved per pixel, so each channel-0 value is
    // followed by its channel-1 value.
    expect_values(c.out(conv), {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}, "to nhwc");
  }
}

// ---------------------------------------------------------------- tensor arrays

TEST(McuTensorArray, WriteReadGatherScatter) {
  Bench b;
  // An array of 3 elements of [2] at offset 64 of the common region.
  b.mem.write(1, 64, {3});
  const auto& array = b.op(54, {5}, 1, 64, {2});
  const auto& enter = b.op(62, {5}, 1, 64);  // an alias handle
  const auto& idx2 = b.data({}, {2}, 3, 0);
  const auto& val = b.data({2}, {7, 8}, 3, 16);
  // The address list names the array, index and value records by offset, with -1 in the fourth
  // slot matching the null fourth input.
  const auto& write = b.op(55, {5}, 1, 64, {}, {array.offset, idx2.offset, val.offset, -1});
  ASSERT_TRUE(b.run(write, {&enter, &idx2, &val, nullptr}));
  expect_values(b.mem.read(1, 64 + 4 * (1 + 4), 2), {7, 8}, "element 2");
  // Scatter rows 0 and 1 of [[1,2],[3,4]] into elements 1 and 0.
  const auto& indices = b.data({2}, {1, 0}, 3, 32);
  const auto& rows = b.data({2, 2}, {1, 2, 3, 4}, 3, 48);
  for (uint32_t row : {0u, 1u}) {
    // One run per row, selected by the attribute: row 0 goes to element 1 and row 1 to element 0.
    // Element 2 keeps {7, 8} and the header keeps 3.
    const auto& sc = b.op(5009, {2}, 1, 0xFFFFFFFF, {row});
    ASSERT_TRUE(b.run(sc, {&array, &indices, &rows, nullptr}));
  }
  expect_values(b.mem.read(1, 64, 7), {3, 3, 4, 1, 2, 7, 8}, "array after scatter");
  // A read is resolved where it is consumed: a ValueCopy of element 0.
  const auto& idx0 = b.data({}, {0}, 3, 80);
  // The read's own offset is 0xFFFFFFFF; its value is found when a later op names read.offset.
  const auto& read = b.op(56, {2}, 1, 0xFFFFFFFF, {}, {enter.offset, idx0.offset, -1});
  ASSERT_TRUE(b.run(read, {&enter, &idx0, nullptr}));
  const auto& copy = b.op(66, {2}, 4, 0, {}, {read.offset});
  ASSERT_TRUE(b.run(copy, {&read}));
  expect_values(b.out(copy), {3, 4}, "value copy of a read");
  // ... and by a two-input op through its address word -1.
  const auto& one = b.data({2}, {3, 5}, 3, 96);
  // The first address word 0xFFFFFFFF stands for the read, which yields element 0 = {3, 4};
  // compared with {3, 5}, that gives {1, 0}.
  const auto& eq = b.op(69, {2}, 4, 64, {0, 0xFFFFFFFF, 96});
  ASSERT_TRUE(b.run(eq, {&read, &one}));
  expect_values(b.out(eq), {1, 0}, "equal of a read");
  // Gather elements 2, 0, 2.
  const auto& gi = b.data({3}, {2, 0, 2}, 3, 112);
  const auto& gather = b.op(59, {3, 2}, 1, 512);
  ASSERT_TRUE(b.run(gather, {&array, &gi, nullptr}));
  expect_values(b.out(gather), {7, 8, 3, 4, 7, 8}, "gather");
}

TEST(McuTensorArray, ElementsOutsideTheArrayStopTheDevice) {
  Bench b;
  b.mem.write(1, 0, {2});
  // Two elements of one float each at offset 0. Index 2 is past the end, -1 is negative and 0.5 is
  // not whole, so each write must throw.
  const auto& array = b.op(54, {4}, 1, 0, {1});
  const auto& val = b.data({1}, {9}, 3, 0);
  for (float index : {2.0f, -1.0f, 0.5f}) {
    const auto& idx = b.data({}, {index}, 3, 16);
    const auto& write = b.op(55, {4}, 1, 0);
    EXPECT_THROW(b.run(write, {&array, &idx, &val, nullptr}), qdevice::DeviceError) << index;
  }
  // A read of an element never written.
  const auto& idx1 = b.data({}, {1}, 3, 32);
  // Element 1 has no write before this read.
  const auto& read = b.op(56, {1}, 1, 0xFFFFFFFF, {}, {array.offset, idx1.offset, -1});
  EXPECT_THROW(b.run(read, {&array, &idx1, nullptr}), qdevice::DeviceError);
}

// ---------------------------------------------------------------- 16-bit elements

TEST(McuSixteenBit, CopiesStayExactAndResultsAreRounded) {
  for (int exp_bits : {5, 8}) {
    // The same checks run once for each of the two exponent widths.
    Bench b(2, exp_bits);
    const auto& x = b.data({4}, {1, -3, 250, 7});
    const auto& perm = b.data({1}, {0}, 1, 0);
    const auto& tr = b.op(10016, {4}, 1, 64);
    ASSERT_TRUE(b.run(tr, {&x, &perm}));
    // Small whole values such as 250 fit in the 16-bit format at both widths, so a plain copy must
    // return them unchanged.
    expect_values(b.out(tr), {1, -3, 250, 7}, "copy");
    const auto& three = b.data({}, {3}, 3, 64);
    // Flag 1 broadcasts the scalar divisor into the buffer at 128.
    const auto& div = b.op(44, {4}, 4, 0, {1, 0, 128});
    ASSERT_TRUE(b.run(div, {&x, &three}));
    const Values got = b.out(div);
    for (std::size_t i = 0; i < 4; ++i) {
      const float exact = Values{1, -3, 250, 7}[i] / 3.0f;
      // Each quotient must equal the float quotient rounded to the stored format, as given by
      // mem.stored.
      EXPECT_EQ(got[i], b.mem.stored(exact)) << exp_bits << " [" << i << "]";
    }
  }
}

// ---------------------------------------------------------------- refused records

TEST(McuRefused, RecordsTheFirmwareCannotRun) {
  struct Case {
    const char* name;
    int32_t type;
    Shape out;
    std::vector<uint32_t> attr;
  };
  // Traced reasons: the slice with four words is one short of five rank-1 lists; count 2 conflicts
  // with begin 0 and end 3; begin 2 and end 4 run past a length of 3; unpack num 2 differs from
  // axis length 3; pack axis 3 exceeds the rank-2 output; and 3 elements do not split into 2.
  const std::vector<Case> cases = {
      {"two-input op with two words", 49, {3}, {0, 0}},
      {"unknown broadcast flag", 49, {3}, {0x100, 0, 16}},
      {"address word that is not the input's", 49, {3}, {0, 4, 16}},
      {"shapes that need a broadcast the flags do not ask for", 49, {2, 3}, {0, 0, 16}},
      {"slice words not in five lists", 46, {1}, {3, 1, 0, 1}},
      {"slice stop that disagrees with the count", 46, {2}, {3, 2, 0, 3, 1}},
      {"slice past the data", 30, {2}, {3, 2, 2, 4, 1}},
      {"pre-pass layout word 2", 35, {1, 1, 1, 3}, {2, 0, 0, 0, 0, 64}},
      {"pre-pass with negative padding", 35, {1, 1, 1, 3}, {1, w(-1), 0, 0, 0, 64}},
      {"unpack num that is not the axis length", 75, {2, 1}, {0, 2}},
      {"pack axis beyond the rank", 34, {3, 1}, {3}},
      {"split that does not divide", 33, {2, 1}, {2}},
  };
  for (const Case& c : cases) {
    Bench b;
    const auto& x = b.data({1, 1, 1, 3}, {1, 2, 3});
    const auto& y = b.data({3}, {1, 2, 3}, 3, 16);
    const auto& zero = b.data({}, {0}, 1, 0);  // a split axis
    const auto& op = b.op(c.type, c.out, 1, 64, c.attr);
    // Each op gets the input slots it reads, so the refusal comes from its attribute words or
    // shapes.
    std::vector<const qxfile::OpRecord*> inputs{&x, &y};
    if (c.type == 33) inputs = {&zero, &y};
    if (c.type == 30 || c.type == 46 || c.type == 75 || c.type == 34) inputs = {&y};
    if (c.type == 35) inputs = {&x, nullptr};
    EXPECT_THROW(b.run(op, inputs), qdevice::DeviceError) << c.name;
  }
}

TEST(McuRefused, OperandsOutsideRegionsAndMissingInputs) {
  Bench b;
  const auto& x = b.data({3}, {1, 2, 3});
  // Output past the end of its region; input never written; slot without a
  // record; a permutation that is not one.
  const auto& far = b.op(53, {3}, 4, 4090);
  EXPECT_THROW(b.run(far, {&x}), qdevice::DeviceError);
  const auto& ghost = b.op(16, {3}, 3, 2000);
  const auto& neg = b.op(53, {3}, 1, 0);
  // ghost was never run, so its data at 2000 is unwritten.
  EXPECT_THROW(b.run(neg, {&ghost}), qdevice::DeviceError);
  EXPECT_THROW(b.run(neg, {nullptr}), qdevice::DeviceError);
  // For a rank-1 tensor, {1} is not a permutation of {0}.
  const auto& perm = b.data({1}, {1}, 1, 64);
  const auto& tr = b.op(10016, {3}, 1, 128);
  EXPECT_THROW(b.run(tr, {&x, &perm}), qdevice::DeviceError);
}

TEST(McuRefused, TypesWithoutAContractHere) {
  // Routing (Switch, Merge, their companions, LoopWait), ops that never run
  // on the MCU, and unknown ids.
  for (int32_t type : {60, 61, 5010, 5011, 5012, 16, 17, 18, 19, 41, 12345}) {
    Bench b;
    const auto& x = b.data({1}, {1});
    const auto& op = b.op(type, {1}, 1, 0);
    // These ids return false rather than throwing, and must write nothing at offset 0 of region 1.
    EXPECT_FALSE(b.run(op, {&x})) << type;
    EXPECT_FALSE(b.mem.written(1, 0, 4)) << type;
  }
}

}  // namespace
