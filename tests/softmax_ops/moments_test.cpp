// The moments fusion: which scopes are fused, how the fused op and its two
// derived ops are placed and linked in place of the scope, and the four
// commands that compute the variance.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarlix/pipeline/ops_manager.h"
#include "op_test_util.h"
#include "quarlix/config/config.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/ops/families/softmax/softmax_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// The scope's mean keeps its dimensions, so the statistics stay rank 2: [1, 1] for the default
// axes {0, 1}.
const AttrMap* keep() { return attrs("attr { key: \"keep_dims\" value { b: true } }"); }

// What a scope builder varies.
struct Variant {
  // The default {0, 1} reduces x [2, 3] to one value. {0} reduces columns only and gives
  // statistics of shape [1, 3], the per-column case that must not be fused.
  std::vector<int64_t> mean_axes{0, 1};  // axes of the mean that is subtracted
  bool shift_of_other = false;           // subtract the mean of another tensor
  bool inner_reader = false;             // an outside op reads mean_ss
  bool early_reader = false;             // a reader of the mean numbered before the variance
  std::string variance_alias = "var_id"; // name of the Identity of the variance
};

// members holds the 15 ops made by member() in creation order, so members[14] is
// normalize/variance. ops also holds the outside ops, and its order is the order infer() numbers
// and shapes them.
struct Scope {
  OpPtr x, mean_x, shift, use, twice, var_alias, early;
  OpList members;  // in suffix order
  OpList ops;      // every op, numbered in this order
};

// An old-style tf.nn.moments sub-graph over x [2, 3] under "moments/".
Scope build(const Variant& v = {}) {
  Scope s;
  const std::string p = "moments/";
  // The address 100 reappears in the command checks as the data operand of the first Mul: {1, 100,
  // 6}, the six elements of x.
  s.x = device_op("x", {2, 3});
  s.x->_cpu_addr = 100;
  OpPtr source = s.x;
  // With shift_of_other, the mean and StopGradient are computed from y, while Sub and
  // SquaredDifference still read x. The shift is then not x's own mean.
  if (v.shift_of_other) source = device_op("y", {2, 3});
  auto ax = konst(p + "mean/reduction_indices",
                  ints_tensor({static_cast<int64_t>(v.mean_axes.size())}, v.mean_axes));
  s.mean_x = make_op<OpsMean>(p + "mean", keep());
  feed(s.mean_x, {source, ax});
  s.shift = make_op<OpsIdentity>(p + "StopGradient", nullptr);
  feed(s.shift, {s.mean_x});
  // Ops are listed before the members, so the producers are numbered and shaped before anything
  // that reads them.
  s.ops = {s.x};
  if (source != s.x) s.ops.push_back(source);
  for (const OpPtr& op : OpList{ax, s.mean_x, s.shift}) s.ops.push_back(op);
  // The statistics' shape: the mean's, with its dimensions kept.
  auto reduced = [&](int64_t axis) {
    return std::find(v.mean_axes.begin(), v.mean_axes.end(), axis) != v.mean_axes.end();
  };
  // Worked example: axes {0, 1} give {1, 1}, and axes {0} give {1, 3}.
  const Shape stat{reduced(0) ? 1 : 2, reduced(1) ? 1 : 3};

  // Every member goes into both members and ops, so member order and numbering order agree.
  auto member = [&](const std::string& suffix, const Shape& shape, const OpList& inputs) {
    OpPtr op = device_op(p + suffix, shape);
    feed(op, inputs);
    s.members.push_back(op);
    s.ops.push_back(op);
    return op;
  };
  auto sub = member("sufficient_statistics/Sub", {2, 3}, {s.x, s.shift});
  auto sqd = member("sufficient_statistics/SquaredDifference", {2, 3}, {s.x, s.shift});
  auto cnt = member("sufficient_statistics/Const", {}, {});
  auto mri = member("sufficient_statistics/mean_ss/reduction_indices", {2}, {});
  auto mss = member("sufficient_statistics/mean_ss", stat, {sub, mri});
  auto vri = member("sufficient_statistics/var_ss/reduction_indices", {2}, {});
  auto vss = member("sufficient_statistics/var_ss", stat, {sqd, vri});
  auto shp = member("Shape", {1}, {mss});
  auto rsh = member("Reshape", stat, {s.shift, shp});
  // The fusion must remove this reference. FusedOpReplacesTheScope checks that
  // shift->ops_ref_self() is empty afterwards.
  rsh->reference_register(s.shift);  // a reshaping alias of the shift
  auto div = member("normalize/divisor", {}, {cnt});
  auto smean = member("normalize/shifted_mean", stat, {mss, div});
  auto mul = member("normalize/Mul", stat, {vss, div});
  auto sq = member("normalize/Square", stat, {smean});
  // early is appended to ops here, before mean and variance exist, so it is numbered ahead of the
  // variance. It is fed at the next step, once mean exists.
  if (v.early_reader) {
    s.early = device_op("early", stat);
    s.ops.push_back(s.early);
  }
  auto mean = member("normalize/mean", stat, {smean, rsh});
  if (s.early) feed(s.early, {mean});
  auto var = member("normalize/variance", stat, {mul, sq});
  // twice reads mean in both input slots. This checks that each slot is relinked, so mean's
  // outputs list twice two times.
  s.use = device_op("use", stat);
  feed(s.use, {mean, var});
  s.twice = device_op("twice", stat);
  feed(s.twice, {mean, mean});
  // The alias name is a Variant field. The case "out" passes OpsMoments::fusable but is still
  // refused by fuse_moments_scope.
  s.var_alias = make_op<OpsIdentity>(v.variance_alias, nullptr);
  feed(s.var_alias, {var});
  s.ops.push_back(s.use);
  s.ops.push_back(s.twice);
  s.ops.push_back(s.var_alias);
  // The reader takes mss, an op inside the scope, from outside it.
  if (v.inner_reader) {
    auto reader = device_op("reader", stat);
    feed(reader, {mss});
    s.ops.push_back(reader);
  }
  // Shapes are inferred over ops in the order they were listed, which is also the order they are
  // numbered.
  infer(s.ops);
  return s;
}

}  // namespace

TEST(Moments, FusedOpReplacesTheScope) {
  Session session;
  Scope s = build();
  // Saved before fusing so the test can check that the new ops are numbered directly after it and
  // that it loses its alias reference.
  const OpPtr tf_var = s.members[14];
  // An empty optional means the scope was left as it is.
  std::optional<pipeline::FusedMoments> f = pipeline::fuse_moments_scope("moments/(merged)", s.members);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->moments->name(), "moments/(merged)");
  EXPECT_EQ(f->mean->name(), "moments/(merged)_mean");
  EXPECT_EQ(f->variance->name(), "moments/(merged)_variance");
  EXPECT_EQ(f->moments->type_id(), 8002);
  EXPECT_EQ(f->mean->type_id(), 8003);
  EXPECT_EQ(f->variance->type_id(), 8004);
  for (const OpPtr& op : {f->moments, f->mean, f->variance}) EXPECT_EQ(op->device(), "npu");
  EXPECT_FALSE(f->moments->need_expand());

  // Program order: the TF variance, then the three new ops.
  EXPECT_EQ(f->moments->op_id(), tf_var->op_id() + 1);
  // The three new ops take the three numbers right after the TF variance. They stay ahead of use,
  // the first outside reader.
  EXPECT_EQ(f->mean->op_id(), tf_var->op_id() + 2);
  EXPECT_EQ(f->variance->op_id(), tf_var->op_id() + 3);
  EXPECT_LT(f->variance->op_id(), s.use->op_id());

  // Links.
  EXPECT_EQ(f->moments->input_ops(), (OpList{s.x, s.shift}));
  // Only the fused op reads x and the shift. The mean and variance hang off it, each with exactly
  // one input.
  EXPECT_EQ(f->moments->output_ops(), (OpList{f->mean, f->variance}));
  EXPECT_EQ(f->mean->input_ops(), OpList{f->moments});
  EXPECT_EQ(f->variance->input_ops(), OpList{f->moments});
  EXPECT_EQ(s.use->input_ops(), (OpList{f->mean, f->variance}));
  EXPECT_EQ(s.twice->input_ops(), (OpList{f->mean, f->mean}));
  // twice is listed twice because it reads the mean through two input slots.
  EXPECT_EQ(f->mean->output_ops(), (OpList{s.use, s.twice, s.twice}));
  EXPECT_EQ(f->variance->output_ops(), (OpList{s.use, s.var_alias}));
  EXPECT_EQ(s.var_alias->input_ops(), OpList{f->variance});
  // The Identity's reference moves from the TF variance to the fused variance, which now lists it
  // as its only referrer.
  EXPECT_EQ(s.var_alias->ref_op(), f->variance);
  EXPECT_EQ(f->variance->ops_ref_self(), OpList{s.var_alias});
  EXPECT_TRUE(tf_var->ops_ref_self().empty());
  // The producers feed the fused op, not the replaced ops.
  EXPECT_EQ(s.x->output_ops(), (OpList{s.mean_x, f->moments}));
  // Sub, SquaredDifference and Reshape no longer read the shift; only the fused op does.
  EXPECT_EQ(s.shift->output_ops(), OpList{f->moments});
  EXPECT_TRUE(s.shift->ops_ref_self().empty());

  // Shapes.
  EXPECT_EQ(f->moments->shape(), Shape{});
  // The fused op itself has an empty shape and size 0. The data sits in the derived ops: [1, 1] is
  // one element of 4 bytes.
  EXPECT_EQ(f->moments->size(), 0);
  EXPECT_EQ(f->mean->shape(), (Shape{1, 1}));
  EXPECT_EQ(f->mean->size(), 4);
  EXPECT_EQ(f->variance->size(), 4);
  EXPECT_EQ(s.var_alias->shape(), (Shape{1, 1}));
}

TEST(Moments, ScopesThatComputeSomethingElseAreNotFused) {
  struct Case {
    const char* label;
    Variant variant;
    // fusable is the verdict of OpsMoments::fusable alone. The final case shows fuse_moments_scope
    // can refuse even when that check passes.
    bool fusable;  // by the op's own checks
  };
  std::vector<Case> cases = {
      {"per-column moments", {}, false},
      {"shift is another tensor's mean", {}, false},
      {"an outside op reads an inner op", {}, false},
      {"a reader comes before the variance", {}, false},
      {"the variance's alias is a model output", {}, true},
  };
  // Each case changes exactly one field of the default Variant.
  cases[0].variant.mean_axes = {0};
  cases[1].variant.shift_of_other = true;
  cases[2].variant.inner_reader = true;
  cases[3].variant.early_reader = true;
  cases[4].variant.variance_alias = "out";
  Session session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scope s = build(c.variant);
    // Whatever fusable says, fusion is refused. The graph links stay as they were, and
    // OPS_SEQUENCE does not grow, so no op was numbered.
    EXPECT_EQ(OpsMoments::fusable(s.members), c.fusable);
    const OpList before = s.use->input_ops();
    const std::size_t numbered = OpsBase::OPS_SEQUENCE.size();
    EXPECT_FALSE(pipeline::fuse_moments_scope("moments/(merged)", s.members));
    EXPECT_EQ(s.use->input_ops(), before);
    EXPECT_EQ(OpsBase::OPS_SEQUENCE.size(), numbered);
  }
}

namespace {

// zrk is passed to the Session. E is the element size in bytes it implies: 2 with zrk, 4 without.
void check_commands(bool zrk) {
  {
    Session session(zrk);
    Scope s = build();
    auto f = pipeline::fuse_moments_scope("moments/(merged)", s.members);
    ASSERT_TRUE(f);
    // Set after fusing. The third command then reads the mean from 200, and the derived mean op
    // reports 200 as its address.
    s.mean_x->_cpu_addr = 200;
    const int64_t E = zrk ? 2 : 4;
    const int64_t C = cursor("CPU_COMMON_OFFS");
    const int64_t P = cursor("NPU_OFFS");
    emit({f->moments, f->mean, f->variance});
    // 9 elements are booked: 6 for x squared, at C, then three single values at C+6E, C+7E and
    // C+8E.
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C + 9 * E);
    EXPECT_EQ(f->moments->cpu_addr(), C);
    EXPECT_EQ(f->moments->npu_addr(), P);
    const Output out = session.finish();
    ASSERT_EQ(out.npu.size(), 4u);
    const auto& n = out.npu;
    // In the operand vectors, the first entry matches the address type (1 here, 4 in the
    // output-region test), the second is the address and the third the element count.
    EXPECT_EQ(n[0].name, "Mul");
    EXPECT_EQ(n[0].offset, P);
    EXPECT_EQ(vec_of(n[0].operands[0]), (Vec{1, 100, 6}));
    EXPECT_EQ(vec_of(n[0].operands[1]), (Vec{1, 100, 6}));
    EXPECT_EQ(vec_of(n[0].operands[2]), (Vec{1, C, 6}));
    // This Mean averages the 6 squares into C+6E. Its scale 0.16666667 is 1/6.
    EXPECT_EQ(n[1].name, "Mean");
    EXPECT_EQ(vec_of(n[1].operands[0]), (Vec{1, C, 6}));
    EXPECT_EQ(vec_of(n[1].operands[1]), (Vec{1, C + 6 * E, 1}));
    EXPECT_EQ(n[1].ints, (std::vector<int32_t>{1, 6, 1}));
    EXPECT_EQ(n[1].floats, std::vector<float>{0.16666667f});
    // This Mul reads the mean at 200 and writes at C+7E, the value that Sub then takes away.
    EXPECT_EQ(n[2].name, "Mul");
    EXPECT_EQ(vec_of(n[2].operands[0]), (Vec{1, 200, 1}));
    EXPECT_EQ(vec_of(n[2].operands[2]), (Vec{1, C + 7 * E, 1}));
    // Sub computes C+6E minus C+7E into C+8E: the mean of the squares minus the product built from
    // the mean.
    EXPECT_EQ(n[3].name, "Sub");
    EXPECT_EQ(vec_of(n[3].operands[0]), (Vec{1, C + 6 * E, 1}));
    EXPECT_EQ(vec_of(n[3].operands[1]), (Vec{1, C + 7 * E, 1}));
    EXPECT_EQ(vec_of(n[3].operands[2]), (Vec{1, C + 8 * E, 1}));
    // The four commands form a chain: each one's next field is the offset of the one after it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(n[i].next, n[i + 1].offset);
    EXPECT_EQ(cursor("NPU_OFFS"), P + n[0].size + n[1].size + n[2].size + n[3].size);

    // The derived ops' addresses: the variance is the difference, the mean
    // the shift's data.
    EXPECT_EQ(f->variance->cpu_addr(), C + 8 * E);
    EXPECT_EQ(f->variance->npu_addr(), n[3].offset);
    EXPECT_EQ(f->variance->cpu_addr_type(), 1);
    EXPECT_EQ(f->mean->cpu_addr(), 200);
    // -1: the derived mean gets no NPU area of its own.
    EXPECT_EQ(f->mean->npu_addr(), -1);
    EXPECT_EQ(s.var_alias->cpu_addr(), C + 8 * E);
    // One record per emitted op, in emit order: records[1] is the mean, records[2] is the
    // variance.
    ASSERT_EQ(out.ops.records.size(), 3u);
    EXPECT_EQ(out.ops.records[2].output_addr, static_cast<uint32_t>(C + 8 * E));
    EXPECT_EQ(out.ops.records[1].output_addr, 200u);
  }
}

}  // namespace

TEST(Moments, CommandsComputeTheVariance) { check_commands(false); }
TEST(Moments, CommandsComputeTheVarianceSixteenBit) { check_commands(true); }

// The mean has no inputs and the variance has two. Both raise the [BUG] error from gen_shape
// because each needs exactly one input.
TEST(Moments, DerivedOpsNeedExactlyOneInput) {
  Session session;
  auto a = device_op("a", {1});
  auto mean = make_op<OpsMomentsMean>("m", nullptr);
  auto var = make_op<OpsMomentsVariance>("v", nullptr);
  EXPECT_EQ(error_of([&] { mean->gen_shape(); }), "[BUG] MomentsMean input_ops error!");
  feed(var, {a, a});
  EXPECT_EQ(error_of([&] { var->gen_shape(); }), "[BUG] MomentsVariance input_ops error!");
}

// Marking the fused op as an output moves all 9 scratch elements from the common area to the
// output area. The Session has no zrk here, so 9 × 4 = 36 bytes. The variance sits at O+32 with
// address type 4. The mean keeps type 1 at 200.
TEST(Moments, FusedOpAsModelOutputKeepsItsAreaInTheOutputRegion) {
  Session session;
  Scope s = build();
  auto f = pipeline::fuse_moments_scope("moments/(merged)", s.members);
  ASSERT_TRUE(f);
  s.mean_x->_cpu_addr = 200;
  f->moments->set_io_type("out");
  const int64_t C = cursor("CPU_COMMON_OFFS");
  const int64_t O = cursor("CPU_OUT_OFFS");
  emit({f->moments, f->mean, f->variance});
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), O + 36);
  EXPECT_EQ(f->moments->cpu_addr(), O);
  EXPECT_EQ(f->variance->cpu_addr(), O + 32);
  EXPECT_EQ(f->variance->cpu_addr_type(), 4);
  EXPECT_EQ(f->mean->cpu_addr_type(), 1);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 4u);
  EXPECT_EQ(vec_of(out.npu[0].operands[2]), (Vec{4, O, 6}));
  EXPECT_EQ(vec_of(out.npu[3].operands[2]), (Vec{4, O + 32, 1}));
}

// Each fused name in turn is set as the only configured output. The scope passes fusable but is
// not fused.
TEST(Moments, NotFusedWhenAFusedNameIsAConfiguredOutput) {
  Session session;
  for (const char* output : {"moments/(merged)", "moments/(merged)_mean", "moments/(merged)_variance"}) {
    SCOPED_TRACE(output);
    Config::OUTPUT_OPS = Value::seq({Value(std::string(output))});
    Scope s = build();
    EXPECT_TRUE(OpsMoments::fusable(s.members));
    EXPECT_FALSE(pipeline::fuse_moments_scope("moments/(merged)", s.members));
  }
}
