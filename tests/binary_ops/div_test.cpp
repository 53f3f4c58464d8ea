// Div and RealDiv: the scalar-divisor expansion into Div_1, Div and Div_2,
// the three commands, their flags and links, and the memory they book.
#include <gmock/gmock.h>

#include "op_test_util.h"
#include "quarlix/ops/families/binary/binary_ops.h"

namespace {

using namespace optest;
using quarlix::OpsBase;
using quarlix::cmdlink::CPU_COMMON_ADDR;
using quarlix::cmdlink::CPU_OUT_ADDR;

// Index of the op in the global op sequence; the position is dereferenced, so the op must be in
// the sequence.
int64_t place(const OpPtr& op) { return static_cast<int64_t>(*OpsBase::OPS_SEQUENCE.position(op.get())); }

// In these rows a one-element divisor marks the op for expansion except with the {2, 4} dividend,
// while a two-element or equal-shape divisor does not; {3, 3} by {1, 1, 1} also takes the
// divisor's rank, giving {1, 3, 3}.
TEST(DivShape, ScalarConditionMarksTheOpForExpansion) {
  struct Case {
    std::string type;
    Shape s0, s1, out;
    bool expand;
  };
  const std::vector<Case> cases = {
      {"Div", {3, 3}, {}, {3, 3}, true},       {"Div", {3, 3}, {1, 1, 1}, {1, 3, 3}, true},
      {"Div", {2, 4}, {1}, {2, 4}, false},     {"Div", {5, 2}, {2}, {5, 2}, false},
      {"RealDiv", {17}, {1}, {17}, true},      {"RealDiv", {3, 3}, {3, 3}, {3, 3}, false},
  };
  Session s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    OpPtr op = op_of(c.type, {placed_op("a", c.s0), placed_op("b", c.s1)});
    ASSERT_TRUE(shape_and_fold(op));
    EXPECT_EQ(*op->shape(), c.out);
    EXPECT_EQ(op->need_expand(), c.expand);
  }
}

// Two constants are folded at compile time, each of 1 to 9 halved, and a folded op must not be
// expanded.
TEST(DivShape, AFoldedDivisionIsNotExpanded) {
  Session s;
  OpPtr op = op_of("Div", {const_op("a", {3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}), const_op("b", {}, {2})});
  ASSERT_TRUE(shape_and_fold(op));
  EXPECT_TRUE(op->content_prepared());
  EXPECT_FALSE(op->need_expand());
  EXPECT_EQ(values(op), (std::vector<double>{0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5}));
}

// A division in a branch that never runs keeps the plain MCU form (its
// reciprocal step would run wherever it stands), whichever of its shape and
// its run mark is settled first; one that runs is expanded.
TEST(DivShape, ADivisionThatNeverRunsIsNotExpanded) {
  Session s;
  // Both marks are tried, each with set_exe_info run before and after shaping.
  for (const std::string mark : {"no_exe", "exe"}) {
    for (const bool mark_first : {true, false}) {
      SCOPED_TRACE(mark + (mark_first ? " marked first" : " shaped first"));
      OpPtr x = placed_op("x", {3, 3});
      OpPtr d = placed_op("d", {});
      // The dividend carries the mark under test while the divisor always runs; the division must
      // take the dividend's mark.
      x->assign_exe_info(mark);
      d->assign_exe_info("exe");
      OpPtr div = op_of("Div", {x, d});
      if (mark_first) {
        ASSERT_TRUE(div->set_exe_info());
      }
      ASSERT_TRUE(shape_and_fold(div));
      if (!mark_first) {
        ASSERT_TRUE(div->set_exe_info());
      }
      EXPECT_EQ(div->exe_info(), mark);
      EXPECT_EQ(div->need_expand(), mark == "exe");
    }
  }
}

// A device op reading `inputs`.
OpPtr consumer_of(const OpList& inputs) {
  OpPtr op = placed_op("c", {1});
  feed(op, inputs);
  return op;
}

// Before expansion d feeds q, and q feeds consumer and alias. After it d feeds Div_1, Div_1
// replaces d as q's second input, q feeds only Div_2, and Div_2 takes over q's consumers and the
// alias's reference.
TEST(DivExpand, SplicesDiv1BeforeAndDiv2After) {
  Session s;
  for (const std::string type : {"Div", "RealDiv"}) {
    SCOPED_TRACE(type);
    OpPtr x = placed_op("x", {3, 3});
    OpPtr d = placed_op("d", {});
    OpPtr other = consumer_of({d});  // another consumer of the divisor
    OpPtr div = op_of(type, {x, d}, nullptr, "q");
    OpPtr consumer = consumer_of({div});
    // An Identity refers to the division, so the test can check that the reference moves to Div_2.
    OpPtr alias = op_of("Identity", {div}, nullptr, "alias");
    ASSERT_TRUE(shape_and_fold(div));
    ASSERT_TRUE(alias->gen_shape());
    ASSERT_TRUE(div->need_expand());

    // The result lists the new ops as Div_1, then Div_2.
    const std::optional<OpList> made = div->zv_expand_ops();
    ASSERT_TRUE(made);
    ASSERT_EQ(made->size(), 2u);
    const OpPtr div1 = (*made)[0];
    const OpPtr div2 = (*made)[1];
    EXPECT_EQ(div1->type(), "Div_1");
    EXPECT_EQ(div1->type_id(), 5015);
    EXPECT_EQ(div2->type(), "Div_2");
    EXPECT_EQ(div2->type_id(), 5016);
    EXPECT_EQ(div1->name(), "q");
    EXPECT_EQ(div2->name(), "q");
    // Expansion clears the mark, so it cannot run twice.
    EXPECT_FALSE(div->need_expand());
    // The sequence becomes Div_1, q, Div_2, each adjacent.
    EXPECT_EQ(place(div1) + 1, place(div));
    EXPECT_EQ(place(div) + 1, place(div2));

    EXPECT_EQ(div->input_ops(), (OpList{x, div1}));
    EXPECT_EQ(div1->input_ops(), OpList{d});
    // The divisor's other consumer keeps its place; Div_1 is appended after it.
    EXPECT_EQ(d->output_ops(), (OpList{other, div1}));
    EXPECT_EQ(div1->output_ops(), OpList{div});
    EXPECT_EQ(div->output_ops(), OpList{div2});
    EXPECT_EQ(div2->input_ops(), OpList{div});
    EXPECT_EQ(div2->output_ops(), (OpList{consumer, alias}));
    EXPECT_EQ(consumer->input_ops(), OpList{div2});
    EXPECT_EQ(alias->input_ops(), OpList{div2});
    EXPECT_EQ(alias->ref_op(), div2);
    EXPECT_EQ(div2->ref_op(), div);
    EXPECT_EQ(div->ops_ref_self(), OpList{div2});

    // Div_1 takes the divisor's shape and 4 bytes; Div_2 takes q's shape but books no bytes of its
    // own and holds no value.
    EXPECT_EQ(*div1->shape(), Shape{});
    EXPECT_EQ(div1->size(), 4);
    EXPECT_EQ(*div2->shape(), (Shape{3, 3}));
    EXPECT_EQ(div2->size(), 0);
    EXPECT_FALSE(div2->value());
    EXPECT_FALSE(div1->content_prepared());
    EXPECT_FALSE(div2->content_prepared());
  }
}

// With no consumers, q still feeds Div_2, which itself feeds nothing.
TEST(DivExpand, ADivisionWithoutConsumersGetsDiv2AsItsOnlyOne) {
  Session s;
  OpPtr div = op_of("Div", {placed_op("x", {10}), placed_op("d", {1})});
  ASSERT_TRUE(shape_and_fold(div));
  const OpList made = *div->zv_expand_ops();
  EXPECT_EQ(div->output_ops(), OpList{made[1]});
  EXPECT_TRUE(made[1]->output_ops().empty());
}

// Each step takes exactly one input; two give a [BUG] error, and a failed Div_2 sets no reference.
TEST(DivExpand, StepsCheckTheirInputCount) {
  Session s;
  auto div1 = quarlix::make_op<quarlix::OpsDiv_1>("q", nullptr);
  feed(div1, {placed_op("a", {}), placed_op("b", {})});
  EXPECT_EQ(error_of([&] { div1->gen_shape(); }), "[BUG] Div_1 input_ops error!");
  auto div2 = quarlix::make_op<quarlix::OpsDiv_2>("q", nullptr);
  feed(div2, {placed_op("a", {}), placed_op("b", {})});
  EXPECT_EQ(error_of([&] { div2->gen_shape(); }), "[BUG] Div_2 input_ops error!");
  EXPECT_FALSE(div2->ref_op());
}

// The three commands, emitted in program order after another op's command.
struct Chain {
  // prev has a command of its own, written before the three.
  OpPtr prev, div1, div, div2;
  int64_t c0 = 0;  // common cursor before Div_1
};

// Builds q over x at 100 and a scalar divisor at 200, expands it and emits the steps in program
// order, Div_1 with need_append 0 and the others with 1. A non-empty role goes to Div_2 while q
// becomes "fake_out"; link chains next-exec pointers, ending at nullptr.
Chain expand_and_emit(const Shape& dividend, const std::string& role, bool link) {
  Chain ch;
  ch.prev = placed_op("prev", {1});
  ch.prev->_calc_mcu_addr(0);
  OpPtr div = op_of("Div", {placed_op("x", dividend, 100), placed_op("d", {}, 200)}, nullptr, "q");
  EXPECT_TRUE(shape_and_fold(div));
  const OpList made = *div->zv_expand_ops();
  ch.div1 = made[0];
  ch.div = div;
  ch.div2 = made[1];
  if (!role.empty()) {
    ch.div2->set_io_type(role);
    ch.div->set_io_type("fake_out");
  }
  // Read after expansion and before any emission, so it is Div_1's address.
  ch.c0 = cursor("CPU_COMMON_OFFS");
  emit(ch.div1, 0);
  emit(ch.div, 1);
  emit(ch.div2, 1);
  if (link) {
    ch.prev->set_next_exec_op(ch.div1);
    ch.div1->set_next_exec_op(ch.div);
    ch.div->set_next_exec_op(ch.div2);
    ch.div2->set_next_exec_op(nullptr);
  }
  return ch;
}

// Div_1's one element takes 4 bytes at c0; q's 9 elements are 36 bytes at c0 + 4 but book 64, so
// the cursor ends at c0 + 68, and Div_2 shares q's address.
TEST(DivEmit, ThreeCommandsWithTheirFlags) {
  Session s;
  advance("CPU_COMMON_SIZE", 1000);
  const Chain ch = expand_and_emit({3, 3}, "", /*link=*/false);
  EXPECT_EQ(ch.div1->cpu_addr(), ch.c0);
  EXPECT_EQ(ch.div->device(), "cpu_npu");
  EXPECT_EQ(ch.div->cpu_addr(), ch.c0 + 4);
  EXPECT_EQ(ch.div->size(), 36);
  EXPECT_EQ(ch.div2->cpu_addr(), ch.div->cpu_addr());
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), ch.c0 + 4 + 64);
  EXPECT_TRUE(ch.div->_priv_attr.empty());
  const Output out = s.finish();
  ASSERT_EQ(out.npu.size(), 4u);
  const auto& prev = out.npu[0];
  const auto& c1 = out.npu[1];
  const auto& mul = out.npu[2];
  const auto& c2 = out.npu[3];
  // Commands in order: prev's, Div_1's Mcu, the multiplication, Div_2's Mcu.
  EXPECT_EQ(c1.offset, ch.div1->npu_addr());
  EXPECT_EQ(prev.next, c1.offset);  // Div_1 always appends
  EXPECT_EQ(c1.name, "Mcu");
  // The Mcu commands carry the step's type id, 5015 or 5016.
  EXPECT_EQ(c1.aux, 5015u);
  EXPECT_EQ(c1.ints, std::vector<int32_t>{1});
  EXPECT_EQ(c1.next, -1);  // the multiplication does not append
  EXPECT_EQ(mul.name, "OneMultiplier");
  EXPECT_EQ(mul.offset, ch.div->npu_addr());
  EXPECT_EQ(mul.multiplier, 0u);
  EXPECT_EQ(mul.elem_bytes, 4u);
  ASSERT_EQ(mul.operands.size(), 2u);
  // The multiplication reads the dividend at 100 and writes q's own output; the divisor is not one
  // of its operands.
  EXPECT_EQ(mul.operands[0].offset, 100);
  EXPECT_EQ(mul.operands[0].length, 9u);
  EXPECT_EQ(mul.operands[1].offset, ch.c0 + 4);
  EXPECT_EQ(mul.operands[1].addr_type, CPU_COMMON_ADDR);
  EXPECT_EQ(mul.operands[1].length, 9u);
  EXPECT_EQ(mul.next, c2.offset);  // Div_2 took need_append 1
  EXPECT_EQ(c2.aux, 5016u);
  EXPECT_EQ(c2.ints, std::vector<int32_t>{0});
  // Records: Div_1 names the divisor, Div_2 the Div, and neither has words.
  ASSERT_EQ(out.ops.records.size(), 3u);
  EXPECT_TRUE(out.ops.records[0].attr.empty());
  EXPECT_TRUE(out.ops.records[1].attr.empty());
  // Div_2's record names q's address as its output.
  EXPECT_EQ(out.ops.records[2].output_addr, static_cast<uint32_t>(ch.c0 + 4));
}

// With the next-exec chain set, Div_1's next-command offset points at its own command, and Div_2,
// whose next op is nullptr, ends the chain with -1.
TEST(DivEmit, SequencingLinksDiv1ToItself) {
  Session s;
  const Chain ch = expand_and_emit({4, 4}, "", /*link=*/true);
  EXPECT_EQ(ch.div1->_next_cmd_offset, ch.div1->npu_addr());
  const Output out = s.finish();
  EXPECT_EQ(out.at(ch.prev->npu_addr()).next, ch.div1->npu_addr());
  EXPECT_EQ(out.at(ch.div1->npu_addr()).next, ch.div1->npu_addr());
  EXPECT_EQ(out.at(ch.div->npu_addr()).next, ch.div2->npu_addr());
  EXPECT_EQ(out.at(ch.div2->npu_addr()).next, -1);
}

// A Div_1 that never wrote a command keeps -1 for both offsets when linked.
TEST(DivEmit, Div1WithoutACommandIsNotLinked) {
  Session s;
  auto div1 = quarlix::make_op<quarlix::OpsDiv_1>("q", nullptr);
  div1->set_next_exec_op(nullptr);
  EXPECT_EQ(div1->_next_cmd_offset, -1);
  EXPECT_EQ(div1->tail_cmd_offset(), -1);
}

// Booked bytes round up to multiples of 64: 36 to 64, 64 to 64, 68 to 128.
TEST(DivEmit, OutputBookingIsRoundedToWholeLines) {
  struct Case {
    int64_t elements, size, booked;
  };
  Session s;
  for (const Case& c : {Case{9, 36, 64}, Case{16, 64, 64}, Case{17, 68, 128}}) {
    SCOPED_TRACE(c.elements);
    OpPtr div = op_of("Div", {placed_op("x", {c.elements}), placed_op("d", {1})});
    ASSERT_TRUE(shape_and_fold(div));
    // Div_1 is emitted first and the cursor read after it, so only q's booking is measured.
    emit(div->zv_expand_ops()->front(), 0);
    const int64_t c0 = cursor("CPU_COMMON_OFFS");
    emit(div, 1);
    EXPECT_EQ(div->size(), c.size);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), c0 + c.booked);
  }
}

// With Div_2 "out" and q "fake_out", q's output goes to the output region at 40 and books 64
// there, while the common region grows only by Div_1's 4 bytes.
TEST(DivEmit, AnOutputDivisionWritesIntoTheOutputRegion) {
  Session s;
  advance("CPU_OUT_SIZE", 40);
  const Chain ch = expand_and_emit({3, 3}, "out", /*link=*/false);
  EXPECT_EQ(ch.div->cpu_addr(), 40);
  EXPECT_EQ(ch.div2->cpu_addr(), 40);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 40 + 64);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), ch.c0 + 4);  // Div_1's one element only
  const Output out = s.finish();
  const auto& mul = out.at(ch.div->npu_addr());
  EXPECT_EQ(mul.operands[1].addr_type, CPU_OUT_ADDR);
  EXPECT_EQ(mul.operands[1].offset, 40);
  EXPECT_EQ(out.ops.records.back().output_addr, 40u);
  EXPECT_EQ(out.ops.records.back().addr_type, CPU_OUT_ADDR);
}

// With the flag set, elements are 2 bytes: 9 elements take 18 bytes yet still book 64. q's
// addresses are set through confirm_cpu_addr_type and _calc_common_addr, and its multiplication
// carries elem_bytes 2.
TEST(DivEmit, SixteenBitModeCarriesAZeroPattern) {
  Session s(/*zrk=*/true);
  OpPtr div = op_of("Div", {placed_op("x", {3, 3}, 100), placed_op("d", {}, 200)});
  ASSERT_TRUE(shape_and_fold(div));
  emit(div->zv_expand_ops()->front(), 0);
  const int64_t c0 = cursor("CPU_COMMON_OFFS");
  div->confirm_cpu_addr_type();
  div->_calc_common_addr(1);
  EXPECT_EQ(div->size(), 18);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), c0 + 64);
  const Output out = s.finish();
  ASSERT_EQ(out.npu.size(), 2u);  // Div_1's, then the multiplication
  EXPECT_EQ(out.at(div->npu_addr()).elem_bytes, 2u);
  EXPECT_EQ(out.at(div->npu_addr()).multiplier, 0u);
}

}  // namespace
