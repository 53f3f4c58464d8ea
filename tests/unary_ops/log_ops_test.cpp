// Log and its in-place update step Log_1: the ways a Log compiles (folded,
// on the MCU, refused on the NPU before anything is expanded), and the
// expansion the NPU's Log would make (its graph surgery and alias takeover,
// the step's MCU command and the output roles), kept for a usable row though
// no Log reaches it today.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/ops/families/unary/unary_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// What the Log's series command says instead of writing a wrong program.
const std::string kRefused =
    "[ERROR] Log log: the NPU's series for Log is off by up to 3.71 over [4.5399929762484854e-05, "
    "403.4287934927351]; set ACT_FUNC_USE_NPU: false to compute it on the MCU";

struct Built {
  OpPtr x, log, consumer;
};

// The ops numbered and shaped, not folded.
void shape_only(const OpList& ops) {
  for (const OpPtr& op : ops) {
    if (!OpsBase::OPS_SEQUENCE.position(op.get())) op->gen_op_id();
    EXPECT_TRUE(op->gen_shape()) << op->name();
  }
}

// x (device, `shape`) -> Log -> consumer (a Sigmoid), shaped (and folded,
// which a run-time input leaves alone) as the pipeline does it. On the NPU
// the folding refuses the Log; `shaped_only` skips it, to build the form the
// expansion would take.
Built log_chain(const Shape& shape, bool shaped_only = false) {
  Built b;
  b.x = data_at("x", shape, 100);
  b.log = make_op<OpsLog>("log", nullptr);
  b.consumer = make_op<OpsSigmoid>("consumer", nullptr);
  feed(b.log, {b.x});
  feed(b.consumer, {b.log});
  if (!shaped_only) {
    infer({b.x, b.log, b.consumer});
    return b;
  }
  shape_only({b.x, b.log, b.consumer});
  return b;
}

}  // namespace

// On the NPU a Log with a run-time input stops the compile while it is
// folded: no update step is made, no command written.
void expect_refused_before_expansion(const Mode& mode) {
  Session session(mode);
  OpPtr x = data_at("x", {2, 3}, 100);
  OpPtr log = make_op<OpsLog>("log", nullptr);
  feed(log, {x});
  EXPECT_EQ(error_of([&] { infer({x, log}); }), kRefused);
  EXPECT_TRUE(session.finish().npu.empty());
}

TEST(LogOp, RefusedOnTheNpuBeforeAnyExpansion) { expect_refused_before_expansion(Mode{.zrk = false, .npu = true}); }

TEST(LogOp, RefusedOnTheNpuInTheSixteenBitMode) { expect_refused_before_expansion(Mode{.zrk = true, .npu = true}); }

TEST(LogOp, ShapeAndFailures) {
  Session session;
  Built b = log_chain({}, true);
  EXPECT_EQ(b.log->shape(), Shape{});
  EXPECT_EQ(b.log->size(), 4);
  OpPtr x = data_at("x2", {2}, 100);
  OpPtr two = make_op<OpsLog>("two", nullptr);
  feed(two, {x, x});
  EXPECT_EQ(error_of([&] { two->gen_shape(); }), "[ERROR] Log input_ops error!");
  OpPtr waiting = make_op<OpsLog>("waiting", nullptr);
  feed(waiting, {unshaped_op("pending")});
  EXPECT_FALSE(waiting->gen_shape());
  EXPECT_FALSE(waiting->shape());
}

TEST(LogOp, FoldsInFloat32WithoutAnUpdateStep) {
  Session session;
  const double inf = std::numeric_limits<double>::infinity();
  OpPtr k = prepared_op("k", {4}, NdArray::from_list({1.0, 0.0, -1.0, 2.0}));
  OpPtr log = make_op<OpsLog>("log", nullptr);
  feed(log, {k});
  EXPECT_TRUE(log->need_expand());
  infer({k, log});
  ASSERT_TRUE(log->content_prepared());
  EXPECT_FALSE(log->need_expand());
  const std::vector<double> v = values(log);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[1], -inf);
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_EQ(v[3], static_cast<double>(std::log(2.0f)));
  EXPECT_EQ(expand({k, log}).size(), 2u);
}

TEST(LogOp, ExpansionIntoTheUpdateStep) {
  Session session;
  Built b = log_chain({2, 3}, true);
  // An alias of the Log's data, registered before the expansion.
  OpPtr shape = konst("shape", ints_tensor({1}, {6}));
  auto alias = make_op<OpsReshape>("alias", nullptr);
  feed(alias, {b.log, shape});
  infer({shape, alias});
  ASSERT_EQ(alias->ref_op(), b.log);

  ASSERT_TRUE(b.log->need_expand());
  const OpList list = expand({b.x, b.log, b.consumer, shape, alias});
  ASSERT_EQ(list.size(), 6u);
  const OpPtr step = list[2];
  EXPECT_FALSE(b.log->need_expand());
  EXPECT_EQ(step->type(), "Log_1");
  EXPECT_EQ(step->type_id(), 5013);
  EXPECT_EQ(step->device(), "cpu");
  EXPECT_EQ(step->name(), "log");
  EXPECT_NE(dynamic_cast<OpsLogUpdate*>(step.get()), nullptr);
  EXPECT_EQ(step->shape(), (Shape{2, 3}));
  EXPECT_EQ(step->size(), 24);
  EXPECT_FALSE(step->value());
  // Right after the Log in the program order.
  EXPECT_EQ(step->op_id(), b.log->op_id() + 1);
  EXPECT_EQ(b.consumer->op_id(), step->op_id() + 1);
  // The Log feeds only the step; the step feeds the Log's former consumers.
  EXPECT_EQ(b.log->output_ops(), (OpList{step}));
  EXPECT_EQ(step->input_ops(), (OpList{b.log}));
  EXPECT_EQ(step->output_ops(), (OpList{b.consumer, alias}));
  EXPECT_EQ(b.consumer->input_ops(), (OpList{step}));
  EXPECT_EQ(alias->input_ops()[0], step);
  // Aliases move to the step; the step aliases the Log.
  EXPECT_EQ(alias->ref_op(), step);
  EXPECT_EQ(step->ref_op(), b.log);
  EXPECT_EQ(b.log->ops_ref_self(), (OpList{step}));

  // The Log's own command refuses the row as well (3.7 off near e^-10),
  // writing nothing; the step alone writes one MCU command that updates the
  // Log's data in place.
  EXPECT_EQ(error_of([&] { emit({b.log}); }), kRefused);
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  emit({step});
  EXPECT_EQ(step->cpu_addr(), b.log->cpu_addr());
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common0 + 24);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  EXPECT_EQ(out.npu[0].aux, 5013u);
}

TEST(LogOp, WithoutConsumersTheStepIsTheOnlyConsumer) {
  Session session;
  OpPtr x = data_at("x", {2}, 100);
  OpPtr log = make_op<OpsLog>("log", nullptr);
  feed(log, {x});
  shape_only({x, log});
  const OpList list = expand({x, log});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(log->output_ops(), (OpList{list[2]}));
  EXPECT_TRUE(list[2]->output_ops().empty());
}

TEST(LogOp, AsAModelOutputTheStepCarriesTheRoleAndIsRefusedToo) {
  Session session;
  Built b = log_chain({2, 3}, true);
  const OpList list = expand({b.x, b.log});
  const OpPtr step = list[2];
  step->set_io_type("out");
  b.log->set_io_type("fake_out");
  EXPECT_EQ(step->io_type(), "out");
  EXPECT_EQ(error_of([&] { emit({b.log, step}); }), kRefused);
}

TEST(LogOp, SeriesCommandAloneInTheSixteenBitMode) {
  Session session(Mode{.zrk = true, .npu = true});
  Built b = log_chain({2, 3}, true);
  EXPECT_EQ(b.log->device(), "npu");
  EXPECT_FALSE(b.log->need_expand());
  EXPECT_EQ(expand({b.x, b.log, b.consumer}).size(), 3u);
  EXPECT_EQ(error_of([&] { emit({b.log}); }), kRefused);
}

TEST(LogOp, OneMcuCommandWhenActFuncUseNpuIsFalse) {
  Session session(Mode{.zrk = false, .npu = false});
  Built b = log_chain({2, 3});
  EXPECT_EQ(b.log->device(), "cpu");
  EXPECT_FALSE(b.log->need_expand());
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  emit({b.log});
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common0 + 24);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  EXPECT_EQ(out.npu[0].aux, 68u);
}
