// AddN: shape, folding and the chain of additions it writes.
#include <gmock/gmock.h>

#include "op_test_util.h"

namespace {

using namespace optest;
using quarlix::cmdlink::CPU_COMMON_ADDR;
using quarlix::cmdlink::CPU_OUT_ADDR;

// Three equal {2, 3} constants of {1, 2, 3, 1, 1, 1} fold to three times that, {3, 6, 9, 3, 3, 3}.
// The size of 24 is 6 elements at 4 bytes each, as the scalar case below (size 4) also shows.
TEST(AddN, FoldsThreeConstants) {
  Session s;
  OpList in;
  for (int k = 0; k < 3; ++k) in.push_back(const_op("c", {2, 3}, {1, 2, 3, 1, 1, 1}));
  OpPtr op = op_of("AddN", in);
  ASSERT_TRUE(shape_and_fold(op));
  EXPECT_EQ(*op->shape(), (Shape{2, 3}));
  EXPECT_EQ(op->size(), 24);
  EXPECT_EQ(op->input_num(), 2);
  EXPECT_TRUE(op->content_prepared());
  EXPECT_EQ(values(op), (std::vector<double>{3, 6, 9, 3, 3, 3}));
}

TEST(AddN, ShapeChecks) {
  Session s;
  // A single input is refused just as no input is.
  EXPECT_EQ(error_of([&] { op_of("AddN", {placed_op("a", {2})})->gen_shape(); }), "[ERROR] AddN input_ops error!");
  EXPECT_EQ(error_of([&] { op_of("AddN", {})->gen_shape(); }), "[ERROR] AddN input_ops error!");
  // Every command reads the output's element count from each input.
  EXPECT_THAT(error_of([&] { op_of("AddN", {placed_op("a", {2, 3}), placed_op("b", {3})})->gen_shape(); }),
              testing::StartsWith("[ERROR] AddN input_ops error!"));
  // Scalar inputs still give a one-element output of 4 bytes.
  OpPtr scalar = op_of("AddN", {placed_op("a", {}), placed_op("b", {})});
  ASSERT_TRUE(scalar->gen_shape());
  EXPECT_EQ(scalar->size(), 4);
  OpPtr pending = placed_op("p", {});
  // Clearing the shape makes this input look not yet shaped, so gen_shape returns false and the
  // AddN stays unshaped rather than failing.
  pending->_shape.reset();
  OpPtr waiting = op_of("AddN", {placed_op("a", {2}), pending});
  EXPECT_FALSE(waiting->gen_shape());
  EXPECT_FALSE(waiting->shape());
}

// A single placed input is enough to keep the sum from being folded, even beside a constant.
TEST(AddN, OneComputedInputIsNotFolded) {
  Session s;
  OpPtr op = op_of("AddN", {const_op("c", {2}, {1, 2}), placed_op("d", {2})});
  ASSERT_TRUE(shape_and_fold(op));
  EXPECT_FALSE(op->content_prepared());
}

TEST(AddN, WritesAChainOfAdditionsIntoItsOutput) {
  struct Case {
    int inputs;
    int need_append;
    bool output;
  };
  // Each case is the number of inputs, need_append, and whether the output is a program output.
  const std::vector<Case> cases = {{2, 0, false}, {3, 0, false}, {3, 1, false}, {3, 0, true}};
  Session s;
  advance("CPU_COMMON_SIZE", 1000);
  struct Seen {
    int64_t n, prev, addr;
  };
  std::vector<Seen> seen;
  for (const Case& c : cases) {
    // The placed op "prev" stands before the AddN, and its command's next field is checked at the
    // end.
    OpPtr prev = placed_op("prev", {1});
    prev->_calc_mcu_addr(0);
    OpList in;
    // The inputs sit at common offsets 100, 200, 300, and so on.
    for (int k = 0; k < c.inputs; ++k) in.push_back(placed_op("in", {2, 3}, 100 * (k + 1)));
    OpPtr op = op_of("AddN", in);
    ASSERT_TRUE(shape_and_fold(op));
    if (c.output) op->set_io_type("out");
    const int64_t n0 = cursor("NPU_OFFS");
    const int64_t c0 = cursor("CPU_COMMON_OFFS");
    const int64_t o0 = cursor("CPU_OUT_OFFS");
    emit(op, c.need_append);
    EXPECT_EQ(op->npu_addr(), n0);
    EXPECT_EQ(op->cpu_addr(), c.output ? o0 : c0);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), c0 + (c.output ? 0 : 24));
    EXPECT_EQ(cursor("CPU_OUT_OFFS"), o0 + (c.output ? 24 : 0));
    seen.push_back({n0, prev->npu_addr(), op->cpu_addr()});
  }
  const Output out = s.finish();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const uint32_t out_type = c.output ? CPU_OUT_ADDR : CPU_COMMON_ADDR;
    // prev links to the AddN's first command only when need_append is set; otherwise its next
    // stays -1.
    EXPECT_EQ(out.at(seen[i].prev).next, c.need_append ? seen[i].n : -1);
    int64_t at = seen[i].n;
    for (int k = 1; k < c.inputs; ++k) {
      const auto& cmd = out.at(at);
      EXPECT_EQ(cmd.name, "Add");
      // With 3 inputs, the first Add sums 100 and 200 into the output. The second sums the output
      // and 300 back into it.
      EXPECT_EQ(cmd.operands[0].offset, k == 1 ? 100 : seen[i].addr);
      EXPECT_EQ(cmd.operands[0].addr_type, k == 1 ? CPU_COMMON_ADDR : out_type);
      EXPECT_EQ(cmd.operands[1].offset, 100 * (k + 1));
      EXPECT_EQ(cmd.operands[2].offset, seen[i].addr);
      EXPECT_EQ(cmd.operands[2].addr_type, out_type);
      // A length of 6 is the element count of {2, 3}.
      for (const auto& o : cmd.operands) EXPECT_EQ(o.length, 6u);
      if (k + 1 < c.inputs) {
        EXPECT_EQ(cmd.next, static_cast<int32_t>(at + cmd.size));
      }
      at += cmd.size;
    }
  }
}

}  // namespace
