// Sum, Mean and Prod: attribute reading, shape inference with the axes
// normalised once, folding, and the chain of reduction commands.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/config/config.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/ops/families/softmax/softmax_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// Returns a map holding only keep_dims set to b.
const quarlix::AttrMap* keep(bool b) { return bool_attr("keep_dims", b); }

// An axes input with the given values and no Const behind it (a Const
// cannot hold an empty list).
OpPtr axes_op(const std::string& name, const std::vector<int64_t>& axes) {
  // The axes become a prepared op of shape [n] holding the given values.
  return prepared_op(name, Shape{static_cast<int64_t>(axes.size())}, NdArray::from_int_list(axes));
}

// Builds data → axes → reduction and infers shapes in that order, so the axes values are known by
// the time the reduction is shaped.
template <class T>
OpRef<T> reduce_of(const OpPtr& data, const std::vector<int64_t>& axes, const AttrMap* a,
                   const std::string& name = "r") {
  // A Const is used whenever there is at least one axis. Only the empty list goes through axes_op.
  OpPtr ax = axes.empty() ? axes_op(name + "_axes", axes)
                          : OpPtr(konst(name + "_axes", ints_tensor({static_cast<int64_t>(axes.size())}, axes)));
  auto r = make_op<T>(name, a);
  feed(r, {data, ax});
  infer({data, ax, r});
  return r;
}

}  // namespace

TEST(Reduce, ConstructionAndKeepDims) {
  Session session;
  struct Case {
    OpPtr op;
    const char* type;
    int32_t id;
  };
  // All three reductions are CPU ops with two inputs, data and axes, and distinct type ids.
  const std::vector<Case> cases = {
      {make_op<OpsSum>("s", keep(true)), "Sum", 42},
      {make_op<OpsMean>("m", keep(false)), "Mean", 72},
      {make_op<OpsProd>("p", keep(true)), "Prod", 82},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op->type(), c.type);
    EXPECT_EQ(c.op->type_id(), c.id);
    EXPECT_EQ(c.op->device(), "cpu");
    EXPECT_EQ(c.op->input_num(), 2);
  }
  EXPECT_EQ(op_cast<OpsReduce>(cases[0].op)->_keep_dims, std::optional<bool>(true));
  EXPECT_EQ(op_cast<OpsReduce>(cases[1].op)->_keep_dims, std::optional<bool>(false));

  // With no attribute map, the constructor prints a KeyError line and leaves _keep_dims empty. An
  // unset keep_dims then acts like false in ShapesWithNormalisedAxes.
  testing::internal::CaptureStdout();
  auto bare = make_op<OpsMean>("bare", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('keep_dims')\n");
  EXPECT_FALSE(bare->_keep_dims);
}

TEST(Reduce, ShapesWithNormalisedAxes) {
  struct Case {
    const char* label;
    std::vector<int64_t> axes;
    std::optional<bool> keep_dims;
    Shape shape;
    std::vector<int64_t> normalised;
  };
  // Normalised axes keep the given order and only map negatives. For example, {-3, 1} on rank 3
  // becomes {0, 1}, which keeps shape {1, 1, 4}, and {2, 0} stays {2, 0}.
  const std::vector<Case> cases = {
      {"[1] kept", {1}, true, {2, 1, 4}, {1}},
      {"[1] dropped", {1}, false, {2, 4}, {1}},
      {"[1] unset", {1}, std::nullopt, {2, 4}, {1}},
      {"[0,2]", {0, 2}, false, {3}, {0, 2}},
      {"[2,0] kept", {2, 0}, true, {1, 3, 1}, {2, 0}},
      {"all axes", {0, 1, 2}, false, {}, {0, 1, 2}},
      {"all axes kept", {0, 1, 2}, true, {1, 1, 1}, {0, 1, 2}},
      {"negative", {-1}, false, {2, 3}, {2}},
      {"negative and positive", {-3, 1}, true, {1, 1, 4}, {0, 1}},
      {"none", {}, false, {2, 3, 4}, {}},
  };
  Session session;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto x = device_op("x" + std::to_string(n), {2, 3, 4});
    // attrs("") gives a map without keep_dims, so the parse-error line is printed. It is captured
    // here and thrown away.
    const AttrMap* a = c.keep_dims ? keep(*c.keep_dims) : attrs("");
    testing::internal::CaptureStdout();
    auto r = reduce_of<OpsSum>(x, c.axes, a, "r" + std::to_string(n++));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r->shape(), c.shape);
    // Size is 4 bytes times the element count of the result shape.
    EXPECT_EQ(r->size(), 4 * numerics::get_shape_num(c.shape));
    EXPECT_EQ(r->_axes, c.normalised);
    EXPECT_EQ(x->shape(), (Shape{2, 3, 4}));
    // A device input cannot be folded, so only the shape is computed.
    EXPECT_FALSE(r->content_prepared());
  }
  // A scalar axes constant.
  auto x = device_op("xs", {2, 3, 4});
  // A scalar axes constant is accepted as one axis: [2, 3, 4] over axis 1 gives [2, 4].
  auto ax = konst("one", ints_tensor({}, {1}));
  auto r = make_op<OpsMean>("rs", keep(false));
  feed(r, {x, ax});
  infer({x, ax, r});
  EXPECT_EQ(r->shape(), (Shape{2, 4}));
}

TEST(Reduce, ShapeErrors) {
  Session session;
  struct Case {
    const char* label;
    std::vector<int64_t> axes;
    std::string error;
  };
  // -4 on rank 3 is out of range. In {2, -1}, -1 maps to 2, so the error names the later, raw
  // value -1 as repeated.
  const std::vector<Case> cases = {
      {"out of range", {3}, "[ERROR] Sum r: axis 3 is out of range for an input of rank 3"},
      {"negative out of range", {-4}, "[ERROR] Sum r: axis -4 is out of range for an input of rank 3"},
      {"repeated", {1, 1}, "[ERROR] Sum r: axis 1 is given twice"},
      {"repeated through a negative", {2, -1}, "[ERROR] Sum r: axis -1 is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto x = device_op("x", {2, 3, 4});
    EXPECT_EQ(error_of([&] { reduce_of<OpsSum>(x, c.axes, keep(false)); }), c.error);
  }
  auto x = device_op("x", {2, 3});
  auto dev_axes = device_op("axes", {1});
  auto r = make_op<OpsSum>("r2", keep(false));
  feed(r, {x, dev_axes});
  // The axes come from a device op with no value, so their values cannot be read.
  EXPECT_EQ(error_of([&] { infer({x, dev_axes, r}); }), "[ERROR] Reduce input_ops[1] error!");
  auto ax = konst("ax", ints_tensor({1}, {0}));
  auto r3 = make_op<OpsSum>("r3", keep(false));
  feed(r3, {x, ax, ax});
  // A third input is rejected by the input count check.
  EXPECT_EQ(error_of([&] { infer({x, ax, r3}); }), "[ERROR] Reduce input_ops error!");
  // Axes constant placed after its reader in the shape pass.
  auto late = konst("late", ints_tensor({1}, {0}));
  auto r4 = make_op<OpsSum>("r4", keep(false));
  feed(r4, {x, late});
  // late is shaped after r4, so its value is not there yet when r4 needs it. This gives the same
  // error as device axes.
  EXPECT_EQ(error_of([&] { infer({x, r4, late}); }), "[ERROR] Reduce input_ops[1] error!");
}

TEST(Reduce, Folding) {
  struct Case {
    const char* label;
    const char* type;
    std::string tensor;
    std::vector<int64_t> axes;
    bool keep_dims;
    std::vector<double> value;
    Shape shape;
    bool floats;
  };
  const std::string ones = ints_tensor({2, 3}, {1, 1, 1, 1, 1, 1});
  const std::string halves = floats_tensor({2, 2}, {1, 1, 2, 2});
  const std::string quads = ints_tensor({2, 2}, {1, 2, 3, 4});
  // Worked examples: the sum over axis 0 of ones [2, 3] is {2, 2, 2}. The product over axis 0 of
  // {1, 2, 3, 4}, kept, is {1×3, 2×4} with shape {1, 2}.
  const std::vector<Case> cases = {
      {"sum [0]", "Sum", ones, {0}, false, {2, 2, 2}, {3}, false},
      {"sum [1]", "Sum", ones, {1}, false, {3, 3}, {2}, false},
      {"sum [0,1]", "Sum", ones, {0, 1}, false, {6}, {}, false},
      {"sum [1] kept", "Sum", ones, {1}, true, {3, 3}, {2, 1}, false},
      {"sum [-1]", "Sum", ones, {-1}, false, {3, 3}, {2}, false},
      {"mean [0]", "Mean", halves, {0}, false, {1.5, 1.5}, {2}, true},
      {"mean [1]", "Mean", halves, {1}, false, {1.0, 2.0}, {2}, true},
      {"mean [0,1]", "Mean", halves, {0, 1}, false, {1.5}, {}, true},
      // The mean of integers is an integer, truncated toward zero, as
      // TensorFlow computes it.
      {"mean of ints", "Mean", quads, {1}, false, {1, 3}, {2}, false},
      {"mean of negative ints", "Mean", ints_tensor({2}, {-3, -4}), {0}, false, {-3}, {}, false},
      {"mean none", "Mean", quads, {}, false, {1, 2, 3, 4}, {2, 2}, false},
      {"prod [1]", "Prod", quads, {1}, false, {2, 12}, {2}, false},
      {"prod [0]", "Prod", quads, {0}, true, {3, 8}, {1, 2}, false},
      // Floats are reduced in float32, one element after another: the sum
      // of 3e38s overflows (a double sum rounded once would not), and each
      // 1 added to 1e8 is lost (a pairwise sum would keep 16 of them).
      {"mean past the float32 range", "Mean", floats_tensor({3}, {3e38, 3e38, 3e38}), {0}, false,
       {std::numeric_limits<double>::infinity()}, {}, true},
      {"sum in order", "Sum", floats_tensor({17}, {1e8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), {0},
       false, {1e8}, {}, true},
  };
  Session session;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = std::to_string(n++);
    auto k = konst("k" + id, c.tensor);
    OpPtr r;
    // reduce_of is a template over the op class, so the type text picks the instantiation.
    if (std::string(c.type) == "Sum")
      r = reduce_of<OpsSum>(k, c.axes, keep(c.keep_dims), "r" + id);
    else if (std::string(c.type) == "Mean")
      r = reduce_of<OpsMean>(k, c.axes, keep(c.keep_dims), "r" + id);
    else
      r = reduce_of<OpsProd>(k, c.axes, keep(c.keep_dims), "r" + id);
    ASSERT_TRUE(r->content_prepared());
    EXPECT_EQ(values(r), c.value);
    EXPECT_EQ(r->shape(), c.shape);
    // Folded float results are held as Float64. Integer inputs keep a non-float type.
    EXPECT_EQ(r->value()->dtype() == DType::Float64, c.floats);
  }
}

// The axes {0, 2}, {2, 0} and {-1, 0} all give the same two commands. Axis 2 (size 4, scale 0.25)
// is reduced first, from 24 elements into 6 at C. Then axis 0 (size 2, scale 0.5) reduces those
// into 3 at C+24, which is 36 bytes booked.
TEST(Reduce, MeanChainOverTwoAxes) {
  Session session;
  struct Run {
    int64_t C, P, end;
    OpPtr r;
  };
  std::vector<Run> runs;
  int n = 0;
  for (const std::vector<int64_t>& axes : {std::vector<int64_t>{0, 2}, {2, 0}, {-1, 0}}) {
    const std::string id = std::to_string(n++);
    auto x = device_op("x" + id, {2, 3, 4});
    x->_cpu_addr = 100;
    auto r = reduce_of<OpsMean>(x, axes, keep(false), "r" + id);
    Run run{cursor("CPU_COMMON_OFFS"), cursor("NPU_OFFS"), 0, r};
    emit({x, r});  // the axes constant writes no data here
    run.end = cursor("NPU_OFFS");
    EXPECT_EQ(r->cpu_addr(), run.C + 24);
    EXPECT_EQ(r->npu_addr(), run.P);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), run.C + 36);
    runs.push_back(run);
  }
  const Output out = session.finish();
  for (const Run& run : runs) {
    SCOPED_TRACE(run.r->name());
    const int64_t C = run.C;
    // Only the Mean commands emitted between this reduction's NPU start and end are taken.
    const auto means = of_kind(out.npu, "Mean", run.P, run.end);
    ASSERT_EQ(means.size(), 2u);
    EXPECT_EQ(means[0].offset, run.P);
    EXPECT_EQ(vec_of(means[0].operands[0]), (Vec{1, 100, 24}));
    EXPECT_EQ(vec_of(means[0].operands[1]), (Vec{1, C, 6}));
    EXPECT_EQ(means[0].ints, (std::vector<int32_t>{6, 4, 1}));
    EXPECT_EQ(means[0].floats, std::vector<float>{0.25f});
    EXPECT_EQ(means[0].next, means[1].offset);
    EXPECT_EQ(vec_of(means[1].operands[0]), (Vec{1, C, 6}));
    EXPECT_EQ(vec_of(means[1].operands[1]), (Vec{1, C + 24, 3}));
    EXPECT_EQ(means[1].ints, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(means[1].floats, std::vector<float>{0.5f});
    EXPECT_EQ(run.end, run.P + means[0].size + means[1].size);
  }
}

TEST(Reduce, SumChainsAndEdgeForms) {
  struct Case {
    const char* label;
    Shape shape;
    std::vector<int64_t> axes;
    std::vector<std::vector<int32_t>> views;
    int64_t booked;
  };
  // Sum is emitted as Mean commands with scale 1.0, innermost axis first. booked is the sum of
  // each step's result in 4-byte elements. For example, three axes give 6 + 2 + 1 = 9 elements,
  // which is 36 bytes. With no axes there is a single copy of all 6 elements, 24 bytes.
  const std::vector<Case> cases = {
      {"one axis", {2, 3}, {1}, {{2, 3, 1}}, 8},
      {"every axis", {2, 3}, {0, 1}, {{2, 3, 1}, {1, 2, 1}}, 12},
      {"rank 1", {5}, {0}, {{1, 5, 1}}, 4},
      {"no axes: one copy", {2, 3}, {}, {{6, 1, 1}}, 24},
      {"three axes", {2, 3, 4}, {0, 1, 2}, {{6, 4, 1}, {2, 3, 1}, {1, 2, 1}}, 36},
  };
  Session session;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::vector<OpPtr> reductions;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = std::to_string(n++);
    auto x = device_op("x" + id, c.shape);
    x->_cpu_addr = 100;
    auto r = reduce_of<OpsSum>(x, c.axes, keep(true), "r" + id);
    const int64_t C = cursor("CPU_COMMON_OFFS");
    const int64_t P = cursor("NPU_OFFS");
    emit({x, r});
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C + c.booked);
    ranges.emplace_back(P, cursor("NPU_OFFS"));
    reductions.push_back(r);
  }
  const Output out = session.finish();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.label);
    const auto means = of_kind(out.npu, "Mean", ranges[k].first, ranges[k].second);
    ASSERT_EQ(means.size(), c.views.size());
    for (std::size_t i = 0; i < means.size(); ++i) {
      EXPECT_EQ(means[i].ints, c.views[i]);
      EXPECT_EQ(means[i].floats, std::vector<float>{1.0f});
      if (i > 0) { EXPECT_EQ(means[i - 1].next, means[i].offset); }
    }
    // The chain starts at x's address 100 and ends at the reduction's own CPU address.
    EXPECT_EQ(means[0].operands[0].offset, 100);
    EXPECT_EQ(vec_of(means.back().operands[1]).offset, reductions[k]->cpu_addr());
  }
}

// r is an output, so both its intermediate result (2 elements at O) and its final value (at O+8)
// go into the output area, 12 bytes. before is not an output, so only its single result uses the
// common area (C+4).
TEST(Reduce, OutputRegionAndAppendFlag) {
  Session session;
  auto x = device_op("x", {2, 3});
  x->_cpu_addr = 8;
  auto r = reduce_of<OpsMean>(x, {0, 1}, keep(false));
  r->set_io_type("out");
  // A command earlier in the group: the chain's first command is appended.
  auto before = make_op<OpsMean>("before", keep(false));
  auto x2 = device_op("x2", {4});
  x2->_cpu_addr = 0;
  auto ax2 = konst("ax2", ints_tensor({1}, {0}));
  feed(before, {x2, ax2});
  infer({x2, ax2, before});
  const int64_t C = cursor("CPU_COMMON_OFFS");
  const int64_t O = cursor("CPU_OUT_OFFS");
  emit({x2, before, x, r});
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C + 4);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), O + 12);
  EXPECT_EQ(r->cpu_addr(), O + 8);
  const Output out = session.finish();
  const auto means = of_kind(out.npu, "Mean");
  ASSERT_EQ(means.size(), 3u);
  // means[0] is before's command. r's first command follows it in the chain.
  EXPECT_EQ(means[0].next, means[1].offset);
  EXPECT_EQ(vec_of(means[1].operands[0]), (Vec{1, 8, 6}));
  EXPECT_EQ(vec_of(means[1].operands[1]), (Vec{4, O, 2}));
  EXPECT_EQ(vec_of(means[2].operands[0]), (Vec{4, O, 2}));
  EXPECT_EQ(vec_of(means[2].operands[1]), (Vec{4, O + 8, 1}));
  // The first step reduces axis 1 of size 3, hence the scale 1/3.
  EXPECT_EQ(means[1].floats, std::vector<float>{1.0f / 3});
}

// A Prod over a constant folds and emits without error. Over a device input, emitting throws, so
// Prod has no command form.
TEST(Reduce, ProdWorksByFoldingOnly) {
  Session session;
  auto k = konst("k", ints_tensor({2, 2}, {1, 2, 3, 4}));
  auto folded = reduce_of<OpsProd>(k, {1}, keep(false), "folded");
  emit({k, folded});
  auto x = device_op("x", {2, 2});
  auto p = reduce_of<OpsProd>(x, {1}, keep(false), "p");
  EXPECT_EQ(error_of([&] { emit({x, p}); }), "[ERROR] Prod input value must be preared");
}
