// Pow: shape inference, folding, the broadcast step Pow_1 (graph surgery,
// attribute words, memory), one series command per run of equal exponents,
// and the least-squares fit of the series tables.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarlix/core/pyformat.h"
#include "op_test_util.h"
#include "quarlix/ops/families/unary/unary_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

struct Built {
  OpPtr base, exponent;
  OpRef<OpsPow> pow;
};

// A device base at CPU address 100 raised to a constant exponent.
Built pow_of(const Shape& base_shape, const Shape& exp_shape, const std::vector<double>& exps) {
  Built b;
  // The base is a data op whose CPU address is 100, so the helpers and tests below pass 100 as the
  // input base when they check the series commands' first operand.
  b.base = data_at("base", base_shape, 100);
  b.exponent = konst("exp", floats_tensor(exp_shape, exps));
  b.pow = make_op<OpsPow>("pow", nullptr);
  feed(b.pow, {b.base, b.exponent});
  // Producers go to infer ahead of the Pow, so the Pow's shape and folding see both inputs already
  // shaped.
  infer({b.base, b.exponent, b.pow});
  return b;
}

// One decoded series command of a run.
struct Run {
  // Number of elements in the run; the input and output operands must both report it.
  uint32_t length;
  // The same byte offset is added to the input base and to the output base, because a run covers
  // matching elements of both.
  int32_t offset;  // byte offset from the operands' start
  // The exponent, as a float, that the command's index field must hold.
  float index;
  int32_t rank;
  // Whether this command carries the coefficient table; in the expectations only the first command
  // for a given exponent value does.
  bool carried;
};

// Checks runs.size() consecutive commands starting at cmds[first]. Each must be a Maclaurin
// command of type 77 whose operands are in_base + offset and out_base + offset with equal lengths.
// Each command after the first must start where the one before it ends (offset plus size), and the
// earlier command's next field must point to it.
void expect_runs(const std::vector<qxfile::Command>& cmds, std::size_t first, int64_t in_base, int64_t out_base,
                 const std::vector<Run>& runs) {
  // Because this is an ASSERT, the helper returns before the loop if too few commands exist, so
  // cmds[first + i] is never read past the end.
  ASSERT_GE(cmds.size(), first + runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const qxfile::Command& c = cmds[first + i];
    EXPECT_EQ(c.name, "Maclaurin");
    EXPECT_EQ(c.aux, 0u);  // no clamp: the power is exact for every x
    EXPECT_EQ(c.type_id, 77);
    EXPECT_EQ(c.index, runs[i].index);
    EXPECT_EQ(c.rank, runs[i].rank);
    EXPECT_EQ(c.table_carried, runs[i].carried);
    EXPECT_EQ(c.operands[0].offset, in_base + runs[i].offset);
    EXPECT_EQ(c.operands[0].length, runs[i].length);
    EXPECT_EQ(c.operands[1].offset, out_base + runs[i].offset);
    EXPECT_EQ(c.operands[1].length, runs[i].length);
    if (i > 0) {
      // Back to back, each chained to the one before.
      EXPECT_EQ(c.offset, cmds[first + i - 1].offset + static_cast<int32_t>(cmds[first + i - 1].size));
      EXPECT_EQ(cmds[first + i - 1].next, c.offset);
    }
  }
}

}  // namespace

// With a scalar exponent the output takes the base's shape. The size of 24 bytes is 2 × 3 = 6
// elements at 4 bytes each.
TEST(PowOp, ConstructionAndShape) {
  Session session;
  Built b = pow_of({2, 3}, {}, {2.0});
  EXPECT_EQ(b.pow->type_id(), 77);
  EXPECT_EQ(b.pow->device(), "npu");
  EXPECT_EQ(b.pow->input_num(), 2);
  EXPECT_EQ(b.pow->shape(), (Shape{2, 3}));
  EXPECT_EQ(b.pow->size(), 24);
  EXPECT_FALSE(b.pow->need_expand());
  EXPECT_FALSE(b.pow->content_prepared());

  struct Case {
    Shape base, exp;
    bool expands;
  };
  // need_expand is true only when the base's shape differs from the broadcast output shape. {3}
  // against {2, 3} or {1, 3} gives an output of a different shape, so a step is needed. A base of
  // {2, 3} already is the output shape, so an exponent that broadcasts needs no step.
  for (const Case& c : std::vector<Case>{{{3}, {2, 3}, true}, {{3}, {1, 3}, true}, {{2, 3}, {3}, false},
                                         {{2, 3}, {1, 3}, false}}) {
    // The product of the exponent's dimensions, so that the constant tensor holds one value per
    // element; for the scalar shape {} it stays 1.
    int64_t n = 1;
    for (int64_t d : c.exp) n *= d;
    Built p = pow_of(c.base, c.exp, std::vector<double>(static_cast<std::size_t>(n), 2.0));
    EXPECT_EQ(p.pow->need_expand(), c.expands) << c.base.size() << " " << c.exp.size();
  }
}

TEST(PowOp, ShapeFailures) {
  Session session;
  OpPtr base = data_at("base", {2}, 100);
  OpPtr computed = data_at("computed", {2}, 100);
  auto pow = make_op<OpsPow>("pow", nullptr);
  feed(pow, {base, computed});
  // The second input is a data op rather than a constant, and gen_shape refuses it with the same
  // message it gives for a wrong input count.
  EXPECT_EQ(error_of([&] { pow->gen_shape(); }), "[ERROR] Pow input_ops error!");
  auto lone = make_op<OpsPow>("lone", nullptr);
  feed(lone, {base});
  EXPECT_EQ(error_of([&] { lone->gen_shape(); }), "[ERROR] Pow input_ops error!");
  // {2, 3} against {4} fails because the trailing dimensions 3 and 4 differ and neither is 1.
  EXPECT_EQ(error_of([&] { pow_of({2, 3}, {4}, {1, 2, 3, 4}); }), "broadcasting error");
  // Nothing is tested while a shape is unknown.
  auto waiting = make_op<OpsPow>("waiting", nullptr);
  feed(waiting, {unshaped_op("pending"), computed});
  // gen_shape returns false without throwing while an input's shape is still unknown.
  EXPECT_FALSE(waiting->gen_shape());
}

TEST(PowOp, Folding) {
  Session session;
  struct Case {
    const char* label;
    NdArray base;
    Shape base_shape;
    NdArray exp;
    Shape exp_shape;
    std::vector<double> expected;
    Shape out_shape;
    DType kind;
  };
  // The broadcast case turns {2, 1} against {3} into {2, 3}: row 1 gives 1, 1, 1 and row 2 gives
  // 2, 4, 8. Integer inputs keep Int64. 10 ** 20 is above the Int64 maximum of about 9.22e18, so
  // that result becomes Float64. The expected value is 1e20 after a round trip through float32.
  const std::vector<Case> cases = {
      {"floats", NdArray::from_list({2.0, 3.0}), {2}, NdArray::from_list({2.0}), {1}, {4.0, 9.0}, {2},
       DType::Float64},
      {"broadcast", NdArray::from_list({1.0, 2.0}), {2, 1}, NdArray::from_list({1.0, 2.0, 3.0}), {3},
       {1, 1, 1, 2, 4, 8}, {2, 3}, DType::Float64},
      {"integers", NdArray::from_int_list({2, -3}), {2}, NdArray::from_int_list({3}), {}, {8, -27}, {2},
       DType::Int64},
      {"integers beyond 64 bits", NdArray::from_int_list({10}), {1}, NdArray::from_int_list({20}), {1}, {static_cast<double>(static_cast<float>(1e20))},
       {1}, DType::Float64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpPtr base = prepared_op("base", c.base_shape, c.base);
    OpPtr exp = prepared_op("exp", c.exp_shape, c.exp);
    auto pow = make_op<OpsPow>("pow", nullptr);
    feed(pow, {base, exp});
    infer({base, exp, pow});
    ASSERT_TRUE(pow->content_prepared());
    EXPECT_EQ(pow->shape(), c.out_shape);
    EXPECT_EQ(pow->value()->dtype(), c.kind);
    EXPECT_EQ(values(pow), c.expected);
  }
  // The broadcast case still gets its step, though it writes no command.
  OpPtr base = prepared_op("b2", {2, 1}, NdArray::from_list({1.0, 2.0}));
  OpPtr exp = prepared_op("e2", {3}, NdArray::from_list({1.0, 2.0, 3.0}));
  auto pow = make_op<OpsPow>("p2", nullptr);
  feed(pow, {base, exp});
  infer({base, exp, pow});
  EXPECT_TRUE(pow->need_expand());
  // expand returns the three ops it was given plus the spliced Pow_1 step.
  EXPECT_EQ(expand({base, exp, pow}).size(), 4u);
}

// Pow a has exponents 2, 2, 3, 3, 3, giving runs of 2 and 3 elements at byte offsets 0 and 8. Pow
// b has one scalar exponent, giving one run of 4. Pow c has 2, 3, 3, 2, giving runs of 1, 2 and 1
// at offsets 0, 4 and 12.
TEST(PowOp, OneCommandPerRunOfEqualExponents) {
  Session session;
  Built a = pow_of({5}, {5}, {2, 2, 3, 3, 3});
  Built b = pow_of({4}, {}, {2});
  Built c = pow_of({2, 2}, {2, 2}, {2, 3, 3, 2});
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  const int64_t npu0 = cursor("NPU_OFFS");
  emit({a.pow, b.pow, c.pow});
  // Outputs are booked back to back: 5 × 4 = 20 bytes for a, then 4 × 4 = 16 for b and 16 for c.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common0 + 20 + 16 + 16);
  EXPECT_EQ(a.pow->cpu_addr(), common0);
  EXPECT_EQ(a.pow->_cpu_start_addr, common0);
  EXPECT_EQ(a.pow->npu_addr(), npu0);
  EXPECT_EQ(a.pow->_npu_start_addr, npu0);
  const Output out = session.finish();
  // 2 + 1 + 3 runs give six commands.
  ASSERT_EQ(out.npu.size(), 6u);
  EXPECT_EQ(out.npu[0].offset, npu0);
  // Exponents 2 and 3 each appear here for the first time, so both of a's commands carry a rank-12
  // table.
  expect_runs(out.npu, 0, 100, common0, {{2, 0, 2.0f, 12, true}, {3, 8, 3.0f, 12, true}});
  // A Pow's tail command is the last of its runs, which here is a's second command.
  EXPECT_EQ(a.pow->tail_cmd_offset(), out.npu[1].offset);
  // Held keys: a zeroed table with rank 0.
  expect_runs(out.npu, 2, 100, common0 + 20, {{4, 0, 2.0f, 0, false}});
  expect_runs(out.npu, 3, 100, common0 + 36,
              {{1, 0, 2.0f, 0, false}, {2, 4, 3.0f, 0, false}, {1, 12, 2.0f, 0, false}});
  // The NPU cursor ends just past the sixth command.
  EXPECT_EQ(cursor("NPU_OFFS"), out.npu[5].offset + static_cast<int64_t>(out.npu[5].size));
  // The table of x ** 2 on [-200, -2), [-2, 2), [2, 200): x ** 2 itself.
  EXPECT_EQ(span_f32(out.npu[0]), (std::vector<float>{-200, -2, 2, 200}));
  // The table holds 36 coefficients, 12 for each of 3 intervals. For x ** 2 only coefficient 2 of
  // each interval is 1, which puts the ones at indices 2, 14 and 26.
  std::vector<float> square(36, 0.0f);
  square[2] = square[14] = square[26] = 1.0f;
  EXPECT_EQ(out.npu[0].p_value, square);
}

TEST(PowOp, BroadcastExponentWithoutAStep) {
  Session session;
  // Exponent {3} broadcasts along the rows of the {2, 3} base, so the element exponents are 1, 2,
  // 3, 1, 2, 3. That gives six one-element runs, and only the first row's runs carry tables.
  Built b = pow_of({2, 3}, {3}, {1, 2, 3});
  ASSERT_FALSE(b.pow->need_expand());
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  emit({b.pow});
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 6u);
  expect_runs(out.npu, 0, 100, common0,
              {{1, 0, 1.0f, 12, true}, {1, 4, 2.0f, 12, true}, {1, 8, 3.0f, 12, true}, {1, 12, 1.0f, 0, false},
               {1, 16, 2.0f, 0, false}, {1, 20, 3.0f, 0, false}});
}

// As a model output, the Pow books its 4 × 4 = 16 bytes in the output region instead of the common
// region. Its output operand then has address type 4, and x ** 3 uses the same bounds as x ** 2.
TEST(PowOp, ModelOutput) {
  {
    Session session;
    Built b = pow_of({4}, {}, {3});
    b.pow->set_io_type("out");
    const int64_t common0 = cursor("CPU_COMMON_OFFS");
    const int64_t out0 = cursor("CPU_OUT_OFFS");
    emit({b.pow});
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common0);
    EXPECT_EQ(cursor("CPU_OUT_OFFS"), out0 + 16);
    const Output out = session.finish();
    ASSERT_EQ(out.npu.size(), 1u);
    EXPECT_EQ(out.npu[0].operands[1].addr_type, 4u);
    EXPECT_EQ(span_f32(out.npu[0]), (std::vector<float>{-200, -2, 2, 200}));
  }
}

TEST(PowOp, ExponentsTheNpuCannotComputeAreRefused) {
  // Only x ** 0 to x ** 11 are polynomials of the series' rank; any other
  // exponent stops the compile with one line while the Pow is folded, before
  // any op is expanded (a base that broadcasts gets no step) or any command
  // is written.
  Session session;
  // Fractional, negative and just-above-11 exponents, each tried with a base of the output's shape
  // and with a base that broadcasts.
  for (const double e : {0.5, -0.5, -1.0, 12.0, 2.5}) {
    for (const Shape& base : {Shape{3}, Shape{1}}) {
      SCOPED_TRACE(std::to_string(e) + (base == Shape{1} ? " broadcast base" : ""));
      EXPECT_EQ(error_of([&] { pow_of(base, {3}, {2.0, 2.0, e}); }),
                "[ERROR] Pow pow: exponent " + py::float_repr(e) +
                    " cannot be computed on the NPU (only whole exponents from 0 to 11 can); set "
                    "ACT_FUNC_USE_NPU: false to compute it on the MCU");
    }
  }
  // Because the refusal comes while folding, no command of any kind is written.
  EXPECT_TRUE(session.finish().npu.empty());
}

TEST(PowOp, McuWhenActFuncUseNpuIsFalse) {
  // With the NPU off, the Pow moves to the CPU but still gets its broadcast step. The step's Mcu
  // command (aux 5017) comes first, followed by the Pow's Mcu command, whose aux is its own type
  // id 77.
  Session session(Mode{.zrk = false, .npu = false});
  Built b = pow_of({3}, {2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(b.pow->device(), "cpu");
  const OpList list = expand({b.base, b.exponent, b.pow});
  ASSERT_EQ(list.size(), 4u);
  emit({list[3], b.pow});
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].aux, 5017u);
  EXPECT_EQ(out.npu[1].name, "Mcu");
  EXPECT_EQ(out.npu[1].aux, 77u);
}

TEST(PowBroadcastStep, IsSplicedInFrontOfThePow) {
  Session session;
  // The step takes over the Pow's inputs and feeds only the Pow. The Pow then reads the step's
  // output and still reads the exponent directly. The exponent feeds both the Pow and the step.
  // The step's op id comes right before the Pow's, and its shape is the broadcast output shape.
  Built b = pow_of({3}, {2, 3}, {1, 2, 3, 4, 5, 6});
  OpPtr consumer = make_op<OpsSigmoid>("consumer", nullptr);
  feed(consumer, {b.pow});
  infer({consumer});
  const OpList list = expand({b.base, b.exponent, b.pow, consumer});
  ASSERT_EQ(list.size(), 5u);
  const OpPtr step = list[3];
  EXPECT_FALSE(b.pow->need_expand());
  EXPECT_EQ(step->type(), "Pow_1");
  EXPECT_EQ(step->type_id(), 5017);
  EXPECT_EQ(step->name(), "pow");
  EXPECT_EQ(step->device(), "cpu");
  EXPECT_EQ(step->input_num(), 1);
  EXPECT_EQ(step->op_id() + 1, b.pow->op_id());
  EXPECT_EQ(step->shape(), (Shape{2, 3}));
  EXPECT_EQ(step->size(), 24);
  EXPECT_EQ(step->input_ops(), (OpList{b.base, b.exponent}));
  EXPECT_EQ(step->output_ops(), (OpList{b.pow}));
  EXPECT_EQ(b.pow->input_ops(), (OpList{step, b.exponent}));
  EXPECT_EQ(b.base->output_ops(), (OpList{step}));
  EXPECT_EQ(b.exponent->output_ops(), (OpList{b.pow, step}));
  EXPECT_EQ(b.pow->output_ops(), (OpList{consumer}));

  // The Pow reads its base from the step's output.
  b.exponent->_cpu_addr = 200;
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  emit({step, b.pow});
  EXPECT_EQ(step->cpu_addr(), common0);
  // The words are 0x10000 in the broadcast case, then the step's own output address as the base
  // the Pow reads, then the exponent's address.
  EXPECT_EQ(step->_priv_attr, (std::vector<int64_t>{0x10000, common0, b.exponent->cpu_addr()}));
  // The step books 48 bytes in the common region, so the Pow's 24-byte output starts at common0 +
  // 48.
  EXPECT_EQ(b.pow->cpu_addr(), common0 + 48);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common0 + 48 + 24);
  const Output out = session.finish();
  // One Mcu command for the step, then six runs. Exponents 1 to 6 are all distinct, so every run
  // carries a table.
  ASSERT_EQ(out.npu.size(), 7u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  EXPECT_EQ(out.npu[0].aux, 5017u);
  expect_runs(out.npu, 1, common0, common0 + 48,
              {{1, 0, 1.0f, 12, true}, {1, 4, 2.0f, 12, true}, {1, 8, 3.0f, 12, true}, {1, 12, 4.0f, 12, true},
               {1, 16, 5.0f, 12, true}, {1, 20, 6.0f, 12, true}});
  // Takes the last record of type 5017, the broadcast step.
  const qxfile::OpRecord* rec = nullptr;
  for (const auto& r : out.ops.records)
    if (r.op_type_id == 5017) rec = &r;
  ASSERT_NE(rec, nullptr);
  // The record keeps both original inputs and the attribute words narrowed to 32 bits.
  EXPECT_EQ(rec->input_ops_num, 2);
  EXPECT_EQ(rec->attr,
            (std::vector<uint32_t>{0x10000, static_cast<uint32_t>(common0),
                                   static_cast<uint32_t>(b.exponent->cpu_addr())}));
}

TEST(PowBroadcastStep, AttributeWordsAndMemory) {
  Session session;
  struct Case {
    const char* label;
    Shape base;
    Shape exp;
    std::string io;
    bool broadcast;
    int64_t common_booked, out_booked;
  };
  // Without broadcasting ({3} against {1, 3}), the first word is 0 and the second is the base's
  // own address 100. The step then books only its size, 3 × 4 = 12. When the step is a model
  // output, 24 bytes go to the common region and 24 to the output region, and its address is in
  // the output region.
  const std::vector<Case> cases = {
      {"broadcast", {3}, {2, 3}, "", true, 48, 0},
      {"no broadcast", {3}, {1, 3}, "", false, 12, 0},
      {"broadcast, output", {3}, {2, 3}, "out", true, 24, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Built b = pow_of(c.base, c.exp, std::vector<double>(static_cast<std::size_t>(c.exp[0] * c.exp[1]), 2.0));
    const OpList list = expand({b.base, b.exponent, b.pow});
    ASSERT_EQ(list.size(), 4u);
    const OpPtr step = list[3];
    step->set_io_type(c.io);
    const int64_t common0 = cursor("CPU_COMMON_OFFS");
    const int64_t out0 = cursor("CPU_OUT_OFFS");
    b.exponent->_cpu_addr = 200;
    emit({step});
    EXPECT_EQ(cursor("CPU_COMMON_OFFS") - common0, c.common_booked);
    EXPECT_EQ(cursor("CPU_OUT_OFFS") - out0, c.out_booked);
    EXPECT_EQ(step->cpu_addr(), c.io == "out" ? out0 : common0);
    EXPECT_EQ(step->_priv_attr,
              (std::vector<int64_t>{c.broadcast ? 0x10000 : 0, c.broadcast ? common0 : 100, 200}));
  }
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 3u);
  for (const auto& c : out.npu) {
    EXPECT_EQ(c.name, "Mcu");
    EXPECT_EQ(c.aux, 5017u);
  }
}

TEST(PowBroadcastStep, SixteenBitMode) {
  Session session(Mode{.zrk = true, .npu = true});
  Built b = pow_of({3}, {2, 3}, {2, 2, 2, 2, 2, 2});
  const OpList list = expand({b.base, b.exponent, b.pow});
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  emit({list[3]});
  // In 16-bit mode, 6 elements take 2 bytes each. The step books 24 bytes, twice its size, just as
  // it books 48 for a size of 24 in the 32-bit broadcast case.
  EXPECT_EQ(list[3]->size(), 12);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS") - common0, 24);
}

TEST(PowBroadcastStep, InsertNeedsTwoInputsAndOneConsumer) {
  Session session;
  OpPtr a = data_at("a", {3}, 100);
  OpPtr e = data_at("e", {3}, 100);
  OpPtr p = data_at("p", {3}, 100);
  for (const auto& [ins, outs] : std::vector<std::pair<OpList, OpList>>{
           {{a}, {p}}, {{a, e, e}, {p}}, {{a, e}, {p, p}}, {{a, e}, {}}}) {
    auto step = make_op<OpsPow_1>("step", nullptr);
    EXPECT_EQ(error_of([&] { step->insert(ins, outs); }), "[BUG] Pow insert op error!");
  }
}

TEST(PowFitting, TablesOfWholeAndFractionalExponents) {
  Session session;
  auto pow = make_op<OpsPow>("pow", nullptr);
  // x ** 0.5: bounds 0, 1, 20, 1000.
  const OpsPow::SeriesTable half = pow->_gen_maclaurin_para(0.5);
  EXPECT_EQ(half.rank, 12);
  EXPECT_EQ(half.span, (std::vector<double>{0, 1, 20, 1000}));
  const std::vector<double> interval2 = {2.16494012,     0.135809273,     -0.00104825117, 7.36237143e-06,
                                         -3.56908352e-08, 1.17594656e-10, -2.64664267e-13, 4.06081492e-16,
                                         -4.1716065e-19, 2.7419245e-22,   -1.04155388e-25, 1.73820609e-29};
  for (std::size_t j = 0; j < 12; ++j)
    EXPECT_NEAR(half.p_value[24 + j], interval2[j], std::fabs(interval2[j]) * 1e-5) << j;
  EXPECT_NEAR(half.p_value[12], 0.370644122, 1e-6);
  EXPECT_NEAR(half.p_value[13], 0.815046251, 1e-6);
  EXPECT_NEAR(half.p_value[14], -0.242255285, 1e-6);

  // x ** -0.5: the first bound moves off 0.
  const OpsPow::SeriesTable neg_half = pow->_gen_maclaurin_para(-0.5);
  // The first bound is compared after narrowing to float32.
  EXPECT_EQ(static_cast<float>(neg_half.span[0]), 9.99999997e-07f);
  EXPECT_NEAR(neg_half.p_value[12], 1.80192757, 1e-5);
  // Moving the bound off 0 keeps every fitted coefficient for the negative exponent finite.
  for (float c : neg_half.p_value) EXPECT_TRUE(std::isfinite(c));

  // Whole exponents from 0 to 11 are the power itself, exactly: a fitted
  // x ** 8 had noise in its high coefficients that, times 200 ** 11, came out
  // far larger than the power.
  for (int e = 0; e <= 11; ++e) {
    SCOPED_TRACE(e);
    const OpsPow::SeriesTable t = pow->_gen_maclaurin_para(e);
    EXPECT_EQ(t.span, (std::vector<double>{-200, -2, 2, 200}));
    std::array<float, 36> exact{};
    // Coefficient e of each 12-wide interval is 1.
    for (int i = 0; i < 3; ++i) exact[static_cast<std::size_t>(12 * i + e)] = 1.0f;
    EXPECT_EQ(t.p_value, exact);
  }
}

TEST(PowFitting, ExponentsTheNpuCannotApproximate) {
  Session session;
  auto pow = make_op<OpsPow>("pow", nullptr);
  const double inf = std::numeric_limits<double>::infinity();
  // Exponents above 11, negative whole numbers below -1, infinity and NaN are refused. The check
  // only asks that the message start with the given prefix, since rfind at position 0 returns 0
  // only for a prefix.
  for (double e : {19.0, -4.0, 200.0, inf, std::nan("")}) {
    const std::string err = error_of([&] { pow->_gen_maclaurin_para(e); });
    EXPECT_EQ(err.rfind("[ERROR] Pow pow: exponent ", 0), 0u) << e << ": " << err;
  }
  // The fitter accepts -1, even though OpsPow refuses it at fold time.
  EXPECT_EQ(error_of([&] { pow->_gen_maclaurin_para(-1.0); }), "");
}

TEST(PowFitting, BoundsAsSixteenBitPatterns) {
  Session session(Mode{.zrk = true, .npu = true});
  auto pow = make_op<OpsPow>("pow", nullptr);
  // In 16-bit mode the bounds come back as 16-bit bit patterns held in doubles, not as values.
  EXPECT_EQ(pow->_gen_maclaurin_para(2).span, (std::vector<double>{0xDA40, 0xC000, 0x4000, 0x5A40}));
  EXPECT_EQ(pow->_gen_maclaurin_para(0.5).span, (std::vector<double>{0x0000, 0x3C00, 0x4D00, 0x63D0}));
}
