// Pack (shape, folding, the MCU command with its axis word) and Gather
// (shape, folding, and its refusals).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// Builds an attribute map from text format holding one integer "axis" entry; std::to_string writes
// a negative axis as "-1" and so on.
const AttrMap* axis_attr(int64_t axis) {
  return attrs("attr { key: \"axis\" value { i: " + std::to_string(axis) + " } }");
}

// Makes a Pack (named pk unless given a name), wires the inputs and runs shape inference on the
// inputs followed by the pack, so each call returns a shaped or folded op. Inference errors escape
// to the caller, which is how error_of sees them.
OpRef<OpsPack> pack_of(const OpList& inputs, int64_t axis, const std::string& name = "pk") {
  auto op = make_op<OpsPack>(name, axis_attr(axis));
  feed(op, inputs);
  OpList all = inputs;
  all.push_back(op);
  infer(all);
  return op;
}

// Same scheme for Gather, which takes no attributes: params are input 0 and indices input 1.
OpRef<OpsGather> gather_of(const OpPtr& params, const OpPtr& indices, const std::string& name = "g") {
  auto op = make_op<OpsGather>(name, nullptr);
  feed(op, {params, indices});
  infer({params, indices, op});
  return op;
}

}  // namespace

// Three [2, 5] inputs stack into rank 3. Negative axes count from the end of the output rank, so
// -1 lands where 2 does and -3 where 0 does. The size is 30 elements times 4 bytes = 120, and the
// stored axis word is the axis as given, not normalised.
TEST(Pack, InsertsTheNewAxis) {
  Session session;
  const std::vector<std::pair<int64_t, Shape>> cases = {
      {0, {3, 2, 5}}, {1, {2, 3, 5}}, {2, {2, 5, 3}}, {-1, {2, 5, 3}}, {-3, {3, 2, 5}}};
  for (const auto& [axis, shape] : cases) {
    SCOPED_TRACE(axis);
    auto op = pack_of({device_op("a", {2, 5}), device_op("b", {2, 5}), device_op("c", {2, 5})}, axis);
    EXPECT_EQ(op->type_id(), 34);
    EXPECT_EQ(op->input_num(), 1);
    EXPECT_EQ(op->shape(), shape);
    EXPECT_EQ(op->size(), 120);
    EXPECT_EQ(op->_priv_attr, (std::vector<int64_t>{axis}));
  }
}

// With scalar inputs the output rank is 1, so 0 and -1 name the same axis, and here the stored
// word becomes 0 even for -1.
TEST(Pack, ScalarsStackAlongAxisZeroByEitherName) {
  Session session;
  for (int64_t axis : {0, -1}) {
    SCOPED_TRACE(axis);
    auto op = pack_of({device_op("a", {}), device_op("b", {})}, axis);
    EXPECT_EQ(op->shape(), (Shape{2}));
    EXPECT_EQ(op->_priv_attr, (std::vector<int64_t>{0}));  // the axis word the device reads
  }
}

// The valid axis range follows the output rank, which is one above the input rank. [2, 5] inputs
// allow -3..2, so 3 and -4 fail. Scalar inputs allow only -1 and 0, so 1 and -2 fail.
TEST(Pack, RefusesWhatItCannotStack) {
  Session session;
  EXPECT_EQ(error_of([] { pack_of({device_op("a", {2, 5}), device_op("b", {2, 4})}, 0); }),
            "[ERROR] Pack pk: input shapes differ: [2, 5] and [2, 4]");
  EXPECT_EQ(error_of([] { pack_of({device_op("a", {2, 5})}, 3); }),
            "[ERROR] Pack pk: axis 3 is out of range for rank 3");
  EXPECT_EQ(error_of([] { pack_of({device_op("a", {2, 5})}, -4); }),
            "[ERROR] Pack pk: axis -4 is out of range for rank 3");
  for (int64_t axis : {1, -2}) {
    SCOPED_TRACE(axis);
    EXPECT_EQ(error_of([&] { pack_of({device_op("a", {}), device_op("b", {})}, axis); }),
              "[ERROR] Pack pk: axis " + std::to_string(axis) + " is out of range for rank 1");
  }
  EXPECT_EQ(error_of([] { pack_of({}, 0); }), "[ERROR] OpsPack input_ops error!");
  // A missing axis is reported at construction and fails the first shape
  // pass.
  testing::internal::CaptureStdout();
  auto no_axis = make_op<OpsPack>("no_axis", attrs(""));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('axis')\n");
  EXPECT_TRUE(no_axis->_priv_attr.empty());
  OpPtr a = device_op("a", {2});
  feed(no_axis, {a});
  EXPECT_EQ(error_of([&] { infer({a, no_axis}); }), "[ERROR] Pack no_axis has no readable axis attribute");
}

// Two constant [2] vectors: axis 0 lays them out as rows, giving 1 2 3 4, while axis 1 and -1 lay
// them out as columns, giving 1 3 2 4. Integer scalars fold to an Int64 vector.
TEST(Pack, FoldsConstants) {
  Session session;
  struct Case {
    const char* label;
    int64_t axis;
    std::vector<double> value;
  };
  for (const Case& c : std::vector<Case>{{"axis 0", 0, {1, 2, 3, 4}}, {"axis 1", 1, {1, 3, 2, 4}},
                                         {"axis -1", -1, {1, 3, 2, 4}}}) {
    SCOPED_TRACE(c.label);
    auto op = pack_of({konst("a", floats_tensor({2}, {1, 2})), konst("b", floats_tensor({2}, {3, 4}))}, c.axis);
    EXPECT_TRUE(op->content_prepared());
    EXPECT_EQ(op->shape(), (Shape{2, 2}));
    EXPECT_EQ(values(op), c.value);
  }
  auto scalars = pack_of({konst("s", ints_tensor({}, {7})), konst("t", ints_tensor({}, {-1}))}, 0, "scalars");
  EXPECT_EQ(scalars->shape(), (Shape{2}));
  EXPECT_EQ(scalars->value()->dtype(), DType::Int64);
  EXPECT_EQ(scalars->value()->ints(), (std::vector<int64_t>{7, -1}));
}

// One device input stops folding. Emitting puts the constant's 10 floats (40 bytes) and then the
// pack's 30 floats (120 bytes) in the common region. The output-typed pack takes offset 0 of the
// output region and moves that cursor by 20 floats, which is 80 bytes.
TEST(Pack, WithARunTimeInputWritesOneMcuCommand) {
  Session session;
  OpPtr a = device_op("a", {2, 5});
  OpPtr k = konst("k", floats_tensor({2, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto op = pack_of({a, k, a}, -1);
  auto out_op = pack_of({a, a}, 0, "out_pack");
  out_op->set_io_type("out");
  EXPECT_FALSE(op->content_prepared());
  const int64_t common = cursor("CPU_COMMON_OFFS");
  emit({k, op, out_op});
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common + 40 + 120);  // the constant's data, then the pack's
  EXPECT_EQ(out_op->cpu_addr(), 0);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 80);
  const Output out = session.finish();
  // Each unfolded pack writes one NPU command whose aux word is the type id 34.
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].aux, 34u);
  const qxfile::OpRecord rec = record_of(out, op);
  // The record counts all three inputs although input_num() reports 1, and it carries axis -1 as
  // its 32-bit two's complement word.
  EXPECT_EQ(rec.input_ops_num, 3);
  EXPECT_EQ(rec.attr, (std::vector<uint32_t>{0xFFFFFFFFu}));
  EXPECT_EQ(rec.shape, (std::vector<int32_t>{2, 5, 3}));
  EXPECT_EQ(rec.cmd_addr, static_cast<uint32_t>(op->npu_addr()));
  // Address type 4 is the output region's.
  EXPECT_EQ(record_of(out, out_op).addr_type, 4u);
}

// Gather takes rows along axis 0 of params. The output shape is the indices shape followed by the
// params shape after its first axis, so indices [2, 0] on [3, 2] give rows 5 6 and 1 2, 4 floats
// or 16 bytes.
TEST(Gather, ShapesAndFolds) {
  Session session;
  auto g = gather_of(konst("p", floats_tensor({3, 2}, {1, 2, 3, 4, 5, 6})), ints("i", {2, 0}));
  EXPECT_EQ(g->type_id(), 40);
  EXPECT_EQ(g->shape(), (Shape{2, 2}));
  EXPECT_EQ(g->size(), 16);
  EXPECT_EQ(values(g), (std::vector<double>{5, 6, 1, 2}));

  // Row 9 of a [10, 4, 4] iota starts at 9 * 16 = 144, and the second index, 0, makes element 16
  // start at 0.
  auto deep = gather_of(iota_const("p3", {10, 4, 4}), konst("i2", ints_tensor({2, 2}, {9, 0, 1, 1})), "deep");
  EXPECT_EQ(deep->shape(), (Shape{2, 2, 4, 4}));
  EXPECT_EQ(values(deep)[0], 144);
  EXPECT_EQ(values(deep)[16], 0);

  // A scalar index drops the gathered axis: index 3 of [4, 3] is the row 9 10 11, and of [4] it is
  // the single value 3, with shape [] and 4 bytes.
  OpPtr params = iota_const("p2", {4, 3});
  OpPtr scalar_index = konst("si", ints_tensor({}, {3}));
  auto row = gather_of(params, scalar_index, "row");
  EXPECT_EQ(row->shape(), (Shape{3}));
  EXPECT_EQ(values(row), (std::vector<double>{9, 10, 11}));
  auto elem = gather_of(iota_const("p1", {4}), scalar_index, "elem");
  EXPECT_EQ(elem->shape(), Shape{});
  EXPECT_EQ(elem->size(), 4);
  EXPECT_EQ(values(elem), (std::vector<double>{3}));
  auto ints_kept = gather_of(ints("pi", {5, 6, 7}), ints("ii", {1}), "ints_kept");
  EXPECT_EQ(ints_kept->value()->dtype(), DType::Int64);
  // The inputs keep their own shapes.
  EXPECT_EQ(params->shape(), (Shape{4, 3}));
  EXPECT_EQ(scalar_index->shape(), Shape{});
}

// Gather only folds. Params must be prepared and have rank at least 1. Each index must lie in [0,
// length of axis 0), with no wrap for -1. An empty index list gives zero elements, and exactly two
// inputs are accepted.
TEST(Gather, RefusesWhatItCannotFold) {
  Session session;
  EXPECT_EQ(error_of([] { gather_of(device_op("p", {3, 2}), ints("i", {0})); }),
            "[ERROR] Gather input value must be prepared");
  EXPECT_EQ(error_of([] { gather_of(iota_const("p", {3, 2}), ints("i", {3})); }),
            "[ERROR] Gather g: gather index 3 is out of range [0, 3)");
  EXPECT_EQ(error_of([] { gather_of(iota_const("p", {3, 2}), ints("i", {-1})); }),
            "[ERROR] Gather g: gather index -1 is out of range [0, 3)");
  EXPECT_EQ(error_of([] { gather_of(konst("p", floats_tensor({}, {1})), ints("i", {0})); }),
            "[ERROR] Gather g: params must have at least one dimension");
  EXPECT_EQ(error_of([] { gather_of(iota_const("p", {3, 2}), prepared_op("i", {0}, NdArray::from_int_list({}))); }),
            "[ERROR] shape num 0 is not supported");
  OpPtr p = iota_const("p3", {3});
  auto three = make_op<OpsGather>("three", nullptr);
  feed(three, {p, ints("a", {0}), ints("b", {0})});
  EXPECT_EQ(error_of([&] { infer({p, three->input_ops()[1], three->input_ops()[2], three}); }),
            "[ERROR] Gather input_ops error!");
}
