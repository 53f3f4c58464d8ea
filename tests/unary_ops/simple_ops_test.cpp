// Neg, Reciprocal and Square: shape inference and its failures, folding,
// and the NPU or MCU command each writes, with the memory it books.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/ops/families/unary/unary_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// Picks the op class from its type name. Any other name records a non-fatal test failure and
// returns null, so a mistyped case is reported by its name.
OpPtr make_simple(const std::string& type, const std::string& name) {
  if (type == "Neg") return make_op<OpsNeg>(name, nullptr);
  if (type == "Reciprocal") return make_op<OpsReciprocal>(name, nullptr);
  if (type == "Square") return make_op<OpsSquare>(name, nullptr);
  ADD_FAILURE() << type;
  return nullptr;
}

}  // namespace

// Checks each type's name, id and starting device, and that it declares one input. It also checks
// that the output shape is copied from the input, with a size of 24 for the 6 elements of a 2 x 3
// input, 4 bytes each.
TEST(SimpleOps, ConstructionAndShape) {
  Session session;
  struct Case {
    const char* type;
    int id;
    const char* device;
  };
  // Starting devices differ by type: Neg and Reciprocal begin on the cpu, Square on the npu.
  for (const Case& c : std::vector<Case>{{"Neg", 53, "cpu"}, {"Reciprocal", 50, "cpu"}, {"Square", 51, "npu"}}) {
    SCOPED_TRACE(c.type);
    OpPtr op = make_simple(c.type, "op");
    EXPECT_EQ(op->type(), c.type);
    EXPECT_EQ(op->type_id(), c.id);
    EXPECT_EQ(op->device(), c.device);
    EXPECT_EQ(op->input_num(), 1);
    OpPtr x = data_at("x", {2, 3}, 100);
    feed(op, {x});
    ASSERT_TRUE(op->gen_shape());
    EXPECT_EQ(op->shape(), (Shape{2, 3}));
    EXPECT_EQ(op->size(), 24);

    OpPtr waiting = make_simple(c.type, "waiting");
    // An input with no shape makes gen_shape return false without an error. The op then keeps an
    // empty shape, a size of 0 and its starting device.
    feed(waiting, {unshaped_op("pending")});
    EXPECT_FALSE(waiting->gen_shape());
    EXPECT_FALSE(waiting->shape());
    EXPECT_EQ(waiting->size(), 0);
    EXPECT_EQ(waiting->device(), c.device);

    const std::string count_error = std::string("[ERROR] ") + c.type + " input_ops error!";
    OpPtr none = make_simple(c.type, "none");
    // With no input at all, the count error names the op type, just as it does for two inputs
    // further down.
    EXPECT_EQ(error_of([&] { none->gen_shape(); }), count_error);
    OpPtr zero = make_simple(c.type, "zero");
    // A 0 x 2 shape is fully known yet has no elements, and it is refused.
    feed(zero, {data_at("z", {0, 2}, 100)});
    EXPECT_EQ(error_of([&] { zero->gen_shape(); }), "[ERROR] shape num 0 is not supported");
  }
  // A Reciprocal takes a second input; a Neg or Square does not.
  OpPtr x = data_at("x", {2}, 100);
  OpPtr y = data_at("y", {5}, 100);
  OpPtr recip = make_simple("Reciprocal", "r2");
  // Inputs of shapes {2} and {5} give {2}: the output takes the first input's shape, and the
  // second shape is not compared with it.
  feed(recip, {x, y});
  ASSERT_TRUE(recip->gen_shape());
  EXPECT_EQ(recip->shape(), (Shape{2}));
  // It waits for each of its inputs, not only the first.
  for (bool first_known : {true, false}) {
    OpPtr pending = unshaped_op("pending");
    OpPtr waiting = make_simple("Reciprocal", "waiting2");
    feed(waiting, first_known ? OpList{x, pending} : OpList{pending, x});
    EXPECT_FALSE(waiting->gen_shape()) << first_known;
    EXPECT_FALSE(waiting->shape()) << first_known;
  }
  // Neg and Square take exactly one input, so passing two is a count error.
  for (const char* type : {"Neg", "Square"}) {
    OpPtr two = make_simple(type, "two");
    feed(two, {x, y});
    EXPECT_EQ(error_of([&] { two->gen_shape(); }), std::string("[ERROR] ") + type + " input_ops error!");
  }
}

// Each constant input is folded during infer, and the computed content's dtype and elements are
// compared with the table.
TEST(SimpleOps, Folding) {
  Session session;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    const char* type;
    NdArray in;
    std::vector<double> expected;
    DType kind;
  };
  // Negating the smallest int64 gives 2^63, which int64 cannot hold, so the result is Float64.
  // Likewise 4000000000 squared is 1.6e19, above the int64 maximum of about 9.2e18. Float results
  // carry float32 rounding, so 1/3 reads back as 0.3333333432674408.
  const std::vector<Case> cases = {
      {"Neg ints", "Neg", NdArray::from_int_list({3, -4}), {-3, 4}, DType::Int64},
      {"Neg floats", "Neg", NdArray::from_list({1.5, 0.0}), {-1.5, -0.0}, DType::Float64},
      {"Neg of the smallest int64", "Neg", NdArray::from_int_list({std::numeric_limits<int64_t>::min()}),
       {9223372036854775808.0}, DType::Float64},
      {"Reciprocal", "Reciprocal", NdArray::from_list({4.0, 0.5, 0.0, -0.0}), {0.25, 2.0, inf, -inf},
       DType::Float64},
      {"Reciprocal in float32", "Reciprocal", NdArray::from_list({3.0}), {0.3333333432674408}, DType::Float64},
      {"Square ints", "Square", NdArray::from_int_list({3, -4}), {9, 16}, DType::Int64},
      {"Square in double", "Square", NdArray::from_list({static_cast<double>(0.1f)}), {static_cast<double>(static_cast<float>(0.010000000298023226))},
       DType::Float64},
      {"Square beyond 64 bits", "Square", NdArray::from_int_list({4000000000}), {static_cast<double>(static_cast<float>(1.6e19))}, DType::Float64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpPtr k = prepared_op("k", {c.in.size()}, c.in);
    OpPtr op = make_simple(c.type, "op");
    feed(op, {k});
    infer({k, op});
    ASSERT_TRUE(op->content_prepared());
    EXPECT_EQ(op->value()->dtype(), c.kind);
    const std::vector<double> got = values(op);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.expected[i]) << i;
      // 0.0 and -0.0 compare equal, so the sign bit is checked on its own; it is what tells Neg of
      // 0.0 apart from 0.0 itself.
      EXPECT_EQ(std::signbit(got[i]), std::signbit(c.expected[i])) << i;
    }
  }
  // A Reciprocal folds from its first input alone.
  OpPtr k = prepared_op("k", {1}, NdArray::from_list({2.0}));
  OpPtr y = data_at("y", {1}, 100);
  OpPtr recip = make_simple("Reciprocal", "r");
  feed(recip, {k, y});
  infer({k, y, recip});
  EXPECT_EQ(values(recip), (std::vector<double>{0.5}));
  // A folded Neg of 9 elements is still marked for the NPU but writes nothing.
  OpPtr nine = prepared_op("nine", {9}, NdArray::from_int_list({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  OpPtr neg = make_simple("Neg", "neg");
  feed(neg, {nine});
  infer({nine, neg});
  EXPECT_EQ(neg->device(), "npu");
  EXPECT_TRUE(neg->content_prepared());
}

TEST(NegOp, McuBelowNineElementsNpuMultiplicationFromNine) {
  Session session;
  struct Case {
    Shape shape;
    std::string io;
    const char* device;
    int64_t common_booked, out_booked;
  };
  // Npu rows book 4 bytes an element rounded up to 64. So 9 elements (36 bytes) and 16 (64) book
  // 64, and 17 (68) book 128. Cpu rows book exactly 4 bytes an element: 32 for 8 elements, 4 for a
  // scalar. An "out" io type books in the output region instead of the common one.
  const std::vector<Case> cases = {
      {{8}, "", "cpu", 32, 0},   {{}, "", "cpu", 4, 0},     {{3, 3}, "", "npu", 64, 0},
      {{16}, "", "npu", 64, 0},  {{17}, "", "npu", 128, 0}, {{9}, "out", "npu", 0, 64},
      {{2}, "out", "cpu", 0, 8},
  };
  // A Reciprocal opens the group, so the pipeline passes need_append 1 to
  // every Neg.
  OpPtr first_x = data_at("first_x", {1}, 100);
  OpPtr first = make_simple("Reciprocal", "first");
  feed(first, {first_x});
  infer({first_x, first});
  // The Reciprocal's command comes first, so each Neg's command is matched at index i + 1 further
  // down.
  emit({first});
  std::vector<OpPtr> negs;
  std::vector<int64_t> common_at, out_at;
  for (const Case& c : cases) {
    OpPtr x = data_at("x", c.shape, 100);
    OpPtr neg = make_simple("Neg", "neg");
    feed(neg, {x});
    infer({x, neg});
    EXPECT_EQ(neg->device(), c.device);
    neg->set_io_type(c.io);
    // Cursors are read before the write, so the differences checked below are what this op alone
    // booked. The start values are where its data must land.
    const int64_t common0 = cursor("CPU_COMMON_OFFS");
    const int64_t out0 = cursor("CPU_OUT_OFFS");
    common_at.push_back(common0);
    out_at.push_back(out0);
    neg->confirm_cpu_addr_type();
    neg->analyze_cmd_level();
    // The steps are run by hand so that need_append can be passed as 1 directly.
    neg->write_op_cmd(1);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS") - common0, c.common_booked);
    EXPECT_EQ(cursor("CPU_OUT_OFFS") - out0, c.out_booked);
    // The cpu address is the start of the booked space: the output region for "out", the common
    // region otherwise.
    EXPECT_EQ(neg->cpu_addr(), c.io == "out" ? out0 : common0);
    negs.push_back(neg);
  }
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const qxfile::Command& cmd = out.npu[i + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(negs[i]->npu_addr(), cmd.offset);
    const bool chained = out.npu[i].next == cmd.offset;
    if (std::string(c.device) == "cpu") {
      EXPECT_EQ(cmd.name, "Mcu");
      // A cpu Neg becomes an Mcu command that carries Neg's type id, 53, in aux.
      EXPECT_EQ(cmd.aux, 53u);
      EXPECT_TRUE(chained);  // need_append
    } else {
      EXPECT_EQ(cmd.name, "OneMultiplier");
      EXPECT_EQ(cmd.elem_bytes, 4u);
      // The npu form multiplies by one constant, and this field holds the bit pattern of -1.0f.
      EXPECT_EQ(cmd.multiplier, std::bit_cast<uint32_t>(-1.0f));
      EXPECT_FALSE(chained);  // always opens a chain
      ASSERT_EQ(cmd.operands.size(), 2u);
      const uint32_t n = static_cast<uint32_t>(numerics::get_shape_num(c.shape));
      EXPECT_EQ(cmd.operands[0].offset, 100);
      EXPECT_EQ(cmd.operands[0].length, n);
      // Operand 0 reads n elements at the input's address 100. Operand 1 writes n elements at the
      // booked start, with addr_type 4 for the output region and 1 for the common region.
      EXPECT_EQ(cmd.operands[1].addr_type, c.io == "out" ? 4u : 1u);
      EXPECT_EQ(cmd.operands[1].offset, c.io == "out" ? out_at[i] : common_at[i]);
      EXPECT_EQ(cmd.operands[1].length, n);
    }
  }
}

TEST(NegOp, SixteenBitMode) {
  // In this mode a 9-element Neg still books 64 common bytes, but it writes 2-byte elements and
  // carries a 16-bit multiplier pattern in place of the float's bits.
  Session session(Mode{.zrk = true, .npu = true});
  OpPtr x = data_at("x", {9}, 100);
  OpPtr neg = make_simple("Neg", "neg");
  feed(neg, {x});
  infer({x, neg});
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  emit({neg});
  EXPECT_EQ(cursor("CPU_COMMON_OFFS") - common0, 64);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].elem_bytes, 2u);
  EXPECT_EQ(out.npu[0].multiplier, 0xBC00u);
}

// Outside the 16-bit mode both ops become chained Mcu commands with type ids 50 and 51 in aux.
// Each books exactly 6 x 4 = 24 bytes, with no rounding to 64. The Square is placed on the npu yet
// still writes an Mcu command.
TEST(ReciprocalAndSquare, OneMcuCommandOutsideTheSixteenBitMode) {
  Session session;
  OpPtr x = data_at("x", {2, 3}, 100);
  OpPtr r = make_simple("Reciprocal", "r");
  OpPtr s = make_simple("Square", "s");
  feed(r, {x});
  feed(s, {r});
  infer({x, r, s});
  s->set_io_type("out");
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  const int64_t out0 = cursor("CPU_OUT_OFFS");
  emit({r, s});
  EXPECT_EQ(cursor("CPU_COMMON_OFFS") - common0, 24);
  EXPECT_EQ(cursor("CPU_OUT_OFFS") - out0, 24);
  EXPECT_EQ(r->cpu_addr(), common0);
  EXPECT_EQ(s->cpu_addr(), out0);
  EXPECT_EQ(s->device(), "npu");
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  EXPECT_EQ(out.npu[0].aux, 50u);
  EXPECT_EQ(out.npu[1].name, "Mcu");
  EXPECT_EQ(out.npu[1].aux, 51u);
  EXPECT_EQ(out.npu[0].next, out.npu[1].offset);
  // The second record is the Square's: it has no attributes, and its output address is the start
  // of the output region.
  ASSERT_EQ(out.ops.records.size(), 2u);
  EXPECT_TRUE(out.ops.records[1].attr.empty());
  EXPECT_EQ(out.ops.records[1].output_addr, static_cast<uint32_t>(out0));
}

// In the 16-bit mode each Square writes its own npu Square command and books 6 x 2 = 12 bytes. The
// first reads the input at 100 and writes the common region; the second reads from there and
// writes the output region.
TEST(ReciprocalAndSquare, SquareOnTheNpuInTheSixteenBitMode) {
  Session session(Mode{.zrk = true, .npu = true});
  OpPtr x = data_at("x", {2, 3}, 100);
  OpPtr s = make_simple("Square", "s");
  OpPtr s_out = make_simple("Square", "s_out");
  feed(s, {x});
  feed(s_out, {s});
  infer({x, s, s_out});
  s_out->set_io_type("out");
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  const int64_t out0 = cursor("CPU_OUT_OFFS");
  emit({s, s_out});
  EXPECT_EQ(cursor("CPU_COMMON_OFFS") - common0, 12);
  EXPECT_EQ(cursor("CPU_OUT_OFFS") - out0, 12);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  struct Expect {
    uint32_t in_type;
    int64_t in_addr;
    uint32_t out_type;
    int64_t out_addr;
  };
  const Expect expected[] = {{1, 100, 1, common0}, {1, common0, 4, out0}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const qxfile::Command& c = out.npu[i];
    EXPECT_EQ(c.name, "Square");
    EXPECT_EQ(c.operands[0].addr_type, expected[i].in_type);
    EXPECT_EQ(c.operands[0].offset, expected[i].in_addr);
    EXPECT_EQ(c.operands[0].length, 6u);
    EXPECT_EQ(c.operands[1].addr_type, expected[i].out_type);
    EXPECT_EQ(c.operands[1].offset, expected[i].out_addr);
    EXPECT_EQ(c.operands[1].length, 6u);
  }
  EXPECT_EQ(out.npu[0].next, out.npu[1].offset);
  EXPECT_EQ(s->npu_addr(), out.npu[0].offset);
  EXPECT_EQ(s->tail_cmd_offset(), out.npu[0].offset);
}
