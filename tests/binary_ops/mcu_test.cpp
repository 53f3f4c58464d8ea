// The MCU two-input ops and LogicalNot: shapes, folding and their one MCU
// command with its broadcast buffers and private words.
#include <gmock/gmock.h>

#include <cmath>

#include "op_test_util.h"

namespace {

using namespace optest;

// Each case gives both input shapes, the broadcast result and the device the op picks. The Equal
// cases show that the shapes matter as well as the type: equal shapes give npu, while a broadcast
// input gives cpu_npu.
TEST(McuShape, OutputShapeAndDevice) {
  struct Case {
    std::string type;
    Shape s0, s1, out;
    std::string device;
  };
  const std::vector<Case> cases = {
      {"Less", {2, 3}, {3}, {2, 3}, "cpu_npu"},
      {"Equal", {4}, {4}, {4}, "npu"},
      {"Equal", {4}, {1}, {4}, "cpu_npu"},
      {"Equal", {}, {}, {}, "npu"},
      {"LogicalAnd", {2, 1}, {1, 3}, {2, 3}, "cpu_npu"},
      {"LogicalOr", {2, 3}, {2, 3}, {2, 3}, "cpu"},
      {"LogicalXor", {3}, {1, 3}, {1, 3}, "cpu"},
      {"SquaredDifference", {2, 2}, {2, 2}, {2, 2}, "npu"},
      {"Div", {5, 2}, {2}, {5, 2}, "cpu_npu"},
      {"RealDiv", {4}, {4}, {4}, "cpu"},
  };
  Session s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    OpPtr op = op_of(c.type, {placed_op("a", c.s0), placed_op("b", c.s1)});
    ASSERT_TRUE(op->gen_shape());
    EXPECT_EQ(*op->shape(), c.out);
    EXPECT_EQ(op->device(), c.device);
    // Four bytes per element, so a scalar takes 4.
    EXPECT_EQ(op->size(), quarlix::numerics::get_shape_num(c.out) * 4);
  }
}

TEST(McuShape, Failures) {
  Session s;
  // Trailing dimensions 3 and 4 differ and neither is 1, so they cannot broadcast.
  EXPECT_EQ(error_of([&] { op_of("Less", {placed_op("a", {2, 3}), placed_op("b", {4})})->gen_shape(); }),
            "broadcasting error");
  // One input and three inputs fail the same input count check.
  EXPECT_EQ(error_of([&] { op_of("Equal", {placed_op("a", {2})})->gen_shape(); }),
            "[BUG] McuTwoInputs input_ops error!");
  EXPECT_EQ(error_of([&] {
              op_of("Div", {placed_op("a", {2}), placed_op("b", {2}), placed_op("c", {2})})->gen_shape();
            }),
            "[BUG] McuTwoInputs input_ops error!");
}

TEST(McuFold, FoldsWithBroadcasting) {
  struct Case {
    std::string type;
    Shape s0;
    // v0 and v1 hold the values for shapes s0 and s1; expected is the flattened result and dtype
    // its element type.
    NdArray v0;
    Shape s1;
    NdArray v1;
    std::vector<double> expected;
    quarlix::DType dtype;
  };
  using quarlix::DType;
  // Less broadcasts {2, 2, 6} over both rows: [1, 5, 3] gives 1, 0, 1 and [4, 0, 6] gives 0, 1, 0.
  // LogicalAnd treats any non-zero value, -1 included, as true. A float operand with an int one
  // gives Float64, while two ints stay Int64. RealDiv of ints also truncates: 9 / -4 = -2.25
  // becomes -2.
  const std::vector<Case> cases = {
      {"Less", {2, 3}, NdArray::from_list({1, 5, 3, 4, 0, 6}), {3}, NdArray::from_list({2, 2, 6}),
       {1, 0, 1, 0, 1, 0}, DType::Bool},
      {"Equal", {3}, NdArray::from_list({1, 2, 3}), {}, NdArray::from_list({2}), {0, 1, 0}, DType::Bool},
      {"LogicalAnd", {2, 1}, NdArray::from_list({0, 2}), {1, 2}, NdArray::from_list({1, -1}), {0, 0, 1, 1},
       DType::Bool},
      {"LogicalOr", {3}, NdArray::from_list({0, 0, 3}), {3}, NdArray::from_list({0, 1, 0}), {0, 1, 1}, DType::Bool},
      {"LogicalXor", {3}, NdArray::from_list({0, 1, 1}), {3}, NdArray::from_list({1, 1, 0}), {1, 0, 1},
       DType::Bool},
      {"Div", {}, NdArray::from_list({7}), {}, NdArray::from_int_list({2}), {3.5}, DType::Float64},
      // Integers divide as TensorFlow's kernel does: truncated toward zero.
      {"Div", {2}, NdArray::from_int_list({7, -7}), {2}, NdArray::from_int_list({2, 2}), {3, -3}, DType::Int64},
      {"RealDiv", {3}, NdArray::from_int_list({9, -1, 0}), {}, NdArray::from_int_list({-4}), {-2, 0, 0},
       DType::Int64},
      {"RealDiv", {2}, NdArray::from_list({1, 9}), {2}, NdArray::from_list({4, 3}), {0.25, 3}, DType::Float64},
  };
  Session s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    OpPtr op = op_of(c.type, {const_op("a", c.s0, c.v0), const_op("b", c.s1, c.v1)});
    ASSERT_TRUE(shape_and_fold(op));
    // content_prepared shows that the value was folded at compile time.
    ASSERT_TRUE(op->content_prepared());
    EXPECT_EQ(op->value()->dtype(), c.dtype);
    EXPECT_EQ(values(op), c.expected);
  }
}

TEST(McuFold, DivisionByZeroGivesIeeeResults) {
  Session s;
  // The one-element divisor broadcasts over all three dividends.
  OpPtr op = op_of("Div", {const_op("a", {3}, {1.0, -2.0, 0.0}), const_op("b", {1}, {0.0})});
  ASSERT_TRUE(shape_and_fold(op));
  const std::vector<double> v = values(op);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], INFINITY);
  EXPECT_EQ(v[1], -INFINITY);
  // 0/0 is NaN, which never equals itself, so it is tested with isnan.
  EXPECT_TRUE(std::isnan(v[2]));
}

TEST(McuFold, IntegerDivisionByZeroIsRefused) {
  Session s;
  OpPtr op = op_of("Div", {const_op("a", {2}, NdArray::from_int_list({1, 2})),
                           const_op("b", {2}, NdArray::from_int_list({1, 0}))},
                   nullptr, "q");
  // Shapes alone succeed; the failure comes only when the values are computed.
  ASSERT_TRUE(op->gen_shape());
  EXPECT_EQ(error_of([&] { op->prepare_content(); }), "[ERROR] Div q: integer division by zero");
  EXPECT_FALSE(op->content_prepared());
}

TEST(McuFold, Float32ResultsAreRoundedAfterEveryOp) {
  // 0.1f * 3.0f is 0.30000000447 in 64 bits, but 0.3f once held as a
  // 32-bit float, as TensorFlow holds it: Equal gives true.
  Session s;
  // Widening a float to double keeps its exact 32-bit value, so each constant holds what float32
  // would.
  auto f32 = [](float x) { return NdArray::from_list({static_cast<double>(x)}); };
  OpPtr prod = op_of("Mul", {const_op("a", {}, f32(0.1f)), const_op("b", {}, f32(3.0f))}, nullptr, "prod");
  ASSERT_TRUE(shape_and_fold(prod));
  EXPECT_EQ(values(prod), std::vector<double>{static_cast<double>(0.3f)});
  OpPtr same = op_of("Equal", {prod, const_op("c", {}, f32(0.3f))}, nullptr, "same");
  ASSERT_TRUE(shape_and_fold(same));
  EXPECT_EQ(values(same), std::vector<double>{1.0});
  // A quotient is a 32-bit float too.
  OpPtr third = op_of("RealDiv", {const_op("one", {}, f32(1.0f)), const_op("three", {}, f32(3.0f))}, nullptr, "t");
  ASSERT_TRUE(shape_and_fold(third));
  EXPECT_EQ(values(third), std::vector<double>{static_cast<double>(1.0f / 3.0f)});
  // A node that declares 64-bit floats keeps them.
  OpPtr wide = op_of("RealDiv", {const_op("one64", {}, {1.0}), const_op("three64", {}, {3.0})},
                     attrs("attr { key: \"T\" value { type: DT_DOUBLE } }"), "w");
  ASSERT_TRUE(shape_and_fold(wide));
  EXPECT_EQ(values(wide), std::vector<double>{1.0 / 3.0});
}

TEST(McuFold, SquaredDifferenceOfConstantsFolds) {
  Session s;
  // (1-3)^2 = 4 and (2-5)^2 = 9.
  OpPtr sq = op_of("SquaredDifference", {const_op("a", {2}, {1, 2}), const_op("b", {2}, {3, 5})});
  ASSERT_TRUE(shape_and_fold(sq));
  EXPECT_TRUE(sq->content_prepared());
  EXPECT_EQ(values(sq), (std::vector<double>{4, 9}));
}

TEST(McuFold, UnfoldedCases) {
  Session s;
  // A placed input has no value at compile time, so nothing folds.
  OpPtr less = op_of("Less", {const_op("a", {2}, {1, 2}), placed_op("b", {2})});
  ASSERT_TRUE(shape_and_fold(less));
  EXPECT_FALSE(less->content_prepared());
}

TEST(LogicalNot, ShapeAndFold) {
  Session s;
  // Zero gives 1, and any non-zero value, negative or fractional, gives 0.
  OpPtr op = op_of("LogicalNot", {const_op("a", {3}, {0.0, 2.5, -1.0})});
  ASSERT_TRUE(shape_and_fold(op));
  EXPECT_EQ(*op->shape(), Shape{3});
  EXPECT_EQ(op->device(), "cpu");
  EXPECT_EQ(values(op), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(op->value()->dtype(), quarlix::DType::Bool);
  // NaN is non-zero, so it counts as true and gives 0.
  OpPtr nan_not = op_of("LogicalNot", {const_op("n", {1}, {NAN})});
  ASSERT_TRUE(shape_and_fold(nan_not));
  EXPECT_EQ(values(nan_not), std::vector<double>{0});
  // A placed scalar has shape {} and 4 bytes, but no folded value.
  OpPtr scalar = op_of("LogicalNot", {placed_op("d", {})});
  ASSERT_TRUE(shape_and_fold(scalar));
  EXPECT_EQ(*scalar->shape(), Shape{});
  EXPECT_EQ(scalar->size(), 4);
  EXPECT_FALSE(scalar->content_prepared());
  EXPECT_EQ(scalar->device(), "cpu");
}

// ---------------------------------------------------------------- emission

TEST(McuEmit, OneMcuCommandWithBuffersAndWords) {
  // flag and buffers give the op's expected private words; common_growth and out_growth give how
  // far the common and output cursors move.
  struct Case {
    std::string type;
    uint32_t type_id;
    Shape s0, s1;
    bool output;
    int64_t flag;
    std::vector<int64_t> buffers;  // offsets from the common cursor, -1: none
    int64_t common_growth, out_growth;
  };
  // A buffer is taken for each input that broadcast must expand, such as Less's scalar or both
  // inputs of Equal. The flag sets bit 0 when input 1 is expanded and bit 16 when input 0 is, so
  // Equal gives 0x10001. Common growth is 24 bytes (6 elements of 4 bytes) per buffer, plus the
  // result unless it is an output: Equal takes 3 * 24 = 72. LogicalXor's {3} to {1, 3} keeps the
  // element count and needs no buffer.
  const std::vector<Case> cases = {
      {"LogicalAnd", 78, {2, 3}, {2, 3}, false, 0, {-1, -1}, 24, 0},
      {"Less", 49, {2, 3}, {}, false, 1, {-1, 0}, 48, 0},
      {"Equal", 69, {2, 1}, {1, 3}, false, 0x10001, {0, 24}, 72, 0},
      {"SquaredDifference", 74, {1, 3}, {2, 3}, true, 0x10000, {0, -1}, 24, 24},
      {"LogicalXor", 80, {3}, {1, 3}, false, 0, {-1, -1}, 12, 0},
      {"Div", 23, {2, 4}, {1}, false, 1, {-1, 0}, 64, 0},
      {"RealDiv", 44, {2}, {2}, false, 0, {-1, -1}, 8, 0},
  };
  Session s;
  // Non-zero starting offsets, so the addresses checked below cannot pass merely by being zero;
  // the LogicalNot test shows the first addresses become 1000 and 40.
  advance("CPU_COMMON_SIZE", 1000);
  advance("CPU_OUT_SIZE", 40);
  // NPU offset of each case's MCU command, and of the command of the op emitted just before it.
  struct Seen {
    int64_t n, prev;
  };
  std::vector<Seen> seen;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type);
    OpPtr prev = placed_op("prev", {1});
    // prev gets a command of its own right before the op's, to check how the two are linked.
    prev->_calc_mcu_addr(0);
    OpPtr op = op_of(c.type, {placed_op("a", c.s0, 100), placed_op("b", c.s1, 200)});
    ASSERT_TRUE(shape_and_fold(op));
    if (c.output) op->set_io_type("out");
    const int64_t c0 = cursor("CPU_COMMON_OFFS");
    const int64_t o0 = cursor("CPU_OUT_OFFS");
    const int64_t n0 = cursor("NPU_OFFS");
    // Odd cases ask for their command to be appended after the previous one.
    const int need_append = static_cast<int>(i % 2);
    emit(op, need_append);
    // An input that needs no buffer is passed at its own placed address, 100 or 200.
    const int64_t a0 = c.buffers[0] >= 0 ? c0 + c.buffers[0] : 100;
    const int64_t a1 = c.buffers[1] >= 0 ? c0 + c.buffers[1] : 200;
    EXPECT_EQ(op->_priv_attr, (std::vector<int64_t>{c.flag, a0, a1}));
    // The result lives in the output area when the op is an output, and in the common area
    // otherwise.
    EXPECT_EQ(op->cpu_addr(), c.output ? o0 : c0);
    EXPECT_EQ(op->npu_addr(), n0);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), c0 + c.common_growth);
    EXPECT_EQ(cursor("CPU_OUT_OFFS"), o0 + c.out_growth);
    seen.push_back({n0, prev->npu_addr()});
  }
  const Output out = s.finish();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type);
    const auto& cmd = out.at(seen[i].n);
    EXPECT_EQ(cmd.name, "Mcu");
    EXPECT_EQ(cmd.aux, c.type_id);
    EXPECT_EQ(cmd.ints, std::vector<int32_t>{0});
    // Only an appended command is linked from the previous one; otherwise prev's next stays -1.
    EXPECT_EQ(out.at(seen[i].prev).next, i % 2 ? seen[i].n : -1);
    // Only the MCU command: the next one is the following case's "prev".
    if (i + 1 < cases.size()) {
      // Each MCU command ends exactly where the next case's prev command starts, so emit wrote no
      // other command.
      EXPECT_EQ(cmd.offset + static_cast<int64_t>(cmd.size), seen[i + 1].prev);
    }
  }
  // Op records carry the private words as unsigned words; LogicalAnd, type id 78, must appear once
  // with flag 0 and both placed addresses.
  std::size_t found = 0;
  for (const auto& r : out.ops.records)
    if (r.op_type_id == 78) {
      EXPECT_EQ(r.attr, (std::vector<uint32_t>{0, 100, 200}));
      ++found;
    }
  EXPECT_EQ(found, 1u);
}

TEST(McuEmit, TwoByteElementsGiveSmallerBuffers) {
  // With two-byte elements, the {2, 3} result and the scalar's broadcast buffer take 12 bytes
  // each, 24 in all: half the 48 that Less takes above.
  Session s(/*zrk=*/true);
  OpPtr op = op_of("Less", {placed_op("a", {2, 3}, 100), placed_op("b", {}, 200)});
  ASSERT_TRUE(shape_and_fold(op));
  const int64_t c0 = cursor("CPU_COMMON_OFFS");
  // The address type is fixed before the common addresses are laid out.
  op->confirm_cpu_addr_type();
  op->_calc_common_addr(0);
  EXPECT_EQ(op->_priv_attr, (std::vector<int64_t>{1, 100, c0}));
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), c0 + 24);
}

TEST(LogicalNotEmit, OneMcuCommandWithoutWords) {
  Session s;
  advance("CPU_COMMON_SIZE", 1000);
  advance("CPU_OUT_SIZE", 40);
  OpPtr op = op_of("LogicalNot", {placed_op("a", {2, 3}, 100)});
  ASSERT_TRUE(shape_and_fold(op));
  const int64_t n0 = cursor("NPU_OFFS");
  emit(op, 0);
  // The first common address is the 1000 set above, and six four-byte elements move the cursor to
  // 1024.
  EXPECT_EQ(op->cpu_addr(), 1000);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 1024);
  OpPtr out_op = op_of("LogicalNot", {placed_op("a", {2, 3}, 100)});
  ASSERT_TRUE(shape_and_fold(out_op));
  out_op->set_io_type("out");
  emit(out_op, 1);
  // An output op takes the output area from 40 to 64 and leaves the common cursor where it was.
  EXPECT_EQ(out_op->cpu_addr(), 40);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 64);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 1024);
  const Output out = s.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].offset, n0);
  EXPECT_EQ(out.npu[0].aux, 81u);
  EXPECT_EQ(out.npu[0].ints, std::vector<int32_t>{0});
  EXPECT_EQ(out.npu[0].next, out.npu[1].offset);  // the second was appended
  ASSERT_EQ(out.ops.records.size(), 2u);
  // LogicalNot has no private words, unlike the two-input ops.
  EXPECT_TRUE(out.ops.records[0].attr.empty());
  EXPECT_EQ(out.ops.records[0].shape, (std::vector<int32_t>{2, 3}));
}

}  // namespace
