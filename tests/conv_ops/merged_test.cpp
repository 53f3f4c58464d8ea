// The merged convolution: how it replaces a convolution and its addition in
// the graph and the program order, and the one convolution-with-addition
// command it writes.
#include <gtest/gtest.h>

#include "op_builders.h"

using namespace optest;
using namespace quarlix;

namespace {

// Holds every op of the built graph, with the convolution c and the merged op m in their typed
// forms.
struct Graph {
  OpPtr d, f, b, a, p, q, conv_alias, add_alias;
  OpRef<OpsConv2D> c;
  OpRef<OpsConv2DAdd> m;
};

// D -> C(D, F) -> A(C, B) or A(B, C) -> P, Q; an alias of C and one of A.
Graph merged(const std::string& padding, bool addend_first, int64_t data_addr = 2000) {
  Graph g;
  // d is 1x2x4x4 NCHW data at data_addr and f a 3x3x2x4 filter of 0, 1, 2, ...; with stride 1 the
  // output keeps the 4x4 plane under SAME and shrinks to 2x2 under VALID.
  g.d = data_at("d", {1, 2, 4, 4}, data_addr);
  g.f = iota_const("f", {3, 3, 2, 4});
  g.b = konst("b", floats_tensor({4}, {10, 20, 30, 40}));
  g.c = conv("c", "NCHW", padding, {1, 1, 1, 1});
  feed(g.c, {g.d, g.f});
  infer({g.d, g.f, g.b, g.c});
  // The addition is a plain OpsBase given the type BiasAdd and, by hand, the convolution's shape
  // and size.
  g.a = make_op<OpsBase>("a", nullptr);
  g.a->set_type("BiasAdd");
  g.a->_shape = g.c->shape();
  g.a->_size = g.c->size();
  // addend_first puts the bias before the convolution among the addition's inputs, showing that
  // the merged op finds the convolution in either position.
  feed(g.a, addend_first ? OpList{g.b, g.c} : OpList{g.c, g.b});
  g.p = device_op("p", *g.c->shape());
  g.q = device_op("q", *g.c->shape());
  feed(g.p, {g.a});
  feed(g.q, {g.a});
  // Each alias registers a reference to one material op, and init must move both onto the merged
  // op.
  g.conv_alias = device_op("conv_alias", {64}, "Reshape");
  g.conv_alias->reference_register(g.c);
  g.add_alias = device_op("add_alias", {64}, "Reshape");
  g.add_alias->reference_register(g.a);
  infer({g.a, g.p, g.q});
  g.m = make_op<OpsConv2DAdd>("a(merged)", nullptr);
  // The merged op is built from [convolution, addition] and placed after the addition a.
  g.m->init(OpList{g.c, g.a}, g.a, opvocab::AFTER);
  return g;
}

}  // namespace

TEST(Conv2DAdd, TakesThePlaceOfTheConvolutionAndTheAddition) {
  Session session;
  for (bool addend_first : {false, true}) {
    SCOPED_TRACE(addend_first ? "addend first" : "convolution first");
    Graph g = merged("SAME", addend_first);
    EXPECT_EQ(g.m->type(), "Conv2DAdd");
    EXPECT_EQ(g.m->type_id(), 8001);
    EXPECT_EQ(g.m->device(), "npu");
    EXPECT_EQ(g.m->input_num(), 3);
    EXPECT_NE(dynamic_cast<OpsPadBase*>(g.m.get()), nullptr);
    // The merged inputs are the convolution's data and filter, then the addend, whatever order the
    // addition held them in.
    EXPECT_EQ(g.m->input_ops(), (OpList{g.d, g.f, g.b}));
    EXPECT_EQ(g.m->output_ops(), (OpList{g.p, g.q}));
    EXPECT_EQ(g.d->output_ops(), (OpList{g.m}));
    EXPECT_EQ(g.f->output_ops(), (OpList{g.m}));
    EXPECT_EQ(g.b->output_ops(), (OpList{g.m}));
    EXPECT_EQ(g.p->input_ops(), (OpList{g.m}));
    EXPECT_EQ(g.q->input_ops(), (OpList{g.m}));
    // The material ops keep their own links.
    EXPECT_EQ(g.c->output_ops(), (OpList{g.a}));
    EXPECT_EQ(g.a->output_ops(), (OpList{g.p, g.q}));
    // Placed after a, the merged op takes the next op id.
    EXPECT_EQ(g.m->op_id(), g.a->op_id() + 1);
    // Aliases of both ops now alias the merged op.
    EXPECT_EQ(g.conv_alias->ref_op(), g.m);
    EXPECT_EQ(g.add_alias->ref_op(), g.m);
    EXPECT_EQ(g.m->ops_ref_self(), (OpList{g.conv_alias, g.add_alias}));
    EXPECT_TRUE(g.c->ops_ref_self().empty());
    EXPECT_TRUE(g.a->ops_ref_self().empty());
    // The convolution's settings and the addition's shape and state.
    EXPECT_EQ(g.m->shape(), (Shape{1, 4, 4, 4}));
    // 256 bytes is 1*4*4*4 elements of 4 bytes each.
    EXPECT_EQ(g.m->size(), 256);
    EXPECT_FALSE(g.m->content_prepared());
    EXPECT_FALSE(g.m->value());
    // SAME padding of a 3x3 filter needs one row and one column on each side, so the input must
    // first be copied into a padded buffer.
    EXPECT_TRUE(g.m->_need_ds_padding_copy);
    EXPECT_EQ((std::vector<int64_t>{g.m->_pad_top, g.m->_pad_bottom, g.m->_pad_left, g.m->_pad_right}),
              (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(g.m->_padding, "SAME");
    EXPECT_EQ(g.m->_strides, (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(g.m->_data_format, "NCHW");
    EXPECT_EQ(g.m->_extra_info, "b'NCHW', strides: [1, 1, 1, 1], b'SAME'");
    EXPECT_TRUE(g.m->extra_attr("padding").is_null());
    EXPECT_FALSE(g.m->need_expand());
    EXPECT_FALSE(g.m->zv_expand_ops());
    EXPECT_TRUE(g.m->gen_shape());
  }
  // An empty material list is reported as a bug, not as an input error.
  EXPECT_EQ(error_of([] {
              auto lone = make_op<OpsConv2DAdd>("lone", nullptr);
              lone->init(OpList{}, nullptr, opvocab::AFTER);
            }),
            "[BUG] Conv2DAdd lone: material ops must be [convolution, addition]");
}

// x feeds both the convolution and the addition, so the merged op takes x twice and is listed
// twice among x's consumers; a has no consumers, so m has none either.
TEST(Conv2DAdd, ProducerOfBothMaterialOpsListsTheMergedOpTwice) {
  Session session;
  auto x = data_at("x", {1, 2, 4, 4}, 0);
  auto f = iota_const("f", {2, 2, 2, 2});
  auto c = conv("c", "NCHW", "VALID", {1, 1, 1, 1});
  feed(c, {x, f});
  infer({x, f, c});
  auto a = make_op<OpsBase>("a", nullptr);
  a->set_type("Add");
  a->_shape = c->shape();
  feed(a, {x, c});
  a->gen_op_id();
  auto m = make_op<OpsConv2DAdd>("a(merged)", nullptr);
  m->init(OpList{c, a}, a, opvocab::AFTER);
  EXPECT_EQ(m->input_ops(), (OpList{x, f, x}));
  EXPECT_EQ(x->output_ops(), (OpList{m, m}));
  EXPECT_TRUE(m->output_ops().empty());
}

namespace {
// e is the element width, 2 bytes in the 16-bit mode and 4 otherwise; the common cursor starts at
// 256 and the output cursor at 64.
void check_merged_emission(bool out_role, bool zrk) {
  Session session(zrk);
  const int64_t e = zrk ? 2 : 4;
  advance("CPU_COMMON_SIZE", 256);
  advance("CPU_OUT_SIZE", 64);
  Graph g = merged("SAME", false);
  if (out_role) g.m->set_io_type("out");
  emit({g.m});
  // The padded copy holds 2 channels of 6x6, 2*6*6*e bytes, booked at 256 ahead of the 64 output
  // elements, and the op's size counts both; for e = 4 the output lands at 544 and the common
  // cursor ends at 800.
  const int64_t extra = 2 * 6 * 6 * e, out_size = 64 * e;
  EXPECT_EQ(g.m->cpu_start_addr(), 256);
  EXPECT_EQ(g.m->cpu_addr(), out_role ? 64 : 256 + extra);
  EXPECT_EQ(g.m->npu_addr(), 0);
  EXPECT_EQ(g.m->size(), extra + out_size);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 256 + extra + (out_role ? 0 : out_size));
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 64 + (out_role ? out_size : 0));
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 3u);
  // One MatrixCopy per input channel fills the padded buffer: the second reads at 2000 + 16e,
  // writes at 256 + 36e, then chains to the Conv2D_Add command.
  EXPECT_EQ(out.npu[0].name, "MatrixCopy");
  EXPECT_EQ(out.npu[0].operands[0].offset, 2000);
  EXPECT_EQ(out.npu[1].operands[0].offset, 2000 + 16 * e);
  EXPECT_EQ(out.npu[1].operands[1].offset, 256 + 36 * e);
  const qxfile::Command& cmd = out.npu[2];
  EXPECT_EQ(cmd.name, "Conv2D_Add");
  EXPECT_EQ(out.npu[1].next, cmd.offset);
  EXPECT_EQ(cursor("NPU_OFFS"), static_cast<int64_t>(cmd.offset + cmd.size));
  ASSERT_EQ(cmd.operands.size(), 4u);
  // The convolution reads the padded buffer at 256 as 1x2x6x6; the 3x3x2x4 filter is written as
  // 4x2x3x3, and the bias as 4x1x1x0 with address type 2.
  EXPECT_EQ(cmd.operands[0].offset, 256);
  EXPECT_EQ(dims(cmd.operands[0]), (std::vector<int32_t>{1, 2, 6, 6}));
  EXPECT_EQ(dims(cmd.operands[1]), (std::vector<int32_t>{4, 2, 3, 3}));
  EXPECT_EQ(cmd.operands[2].addr_type, 2u);
  EXPECT_EQ(dims(cmd.operands[2]), (std::vector<int32_t>{4, 1, 1, 0}));
  if (zrk) {
    // In the 16-bit mode the filter carries 72 values, 3*3*2*4.
    EXPECT_EQ(cmd.operands[1].u16().size(), 72u);
    EXPECT_EQ(cmd.operands[2].u16(), (std::vector<uint16_t>{0x4900, 0x4d00, 0x4f80, 0x5100}));
  } else {
    EXPECT_EQ(cmd.operands[2].f32(), (std::vector<float>{10, 20, 30, 40}));
  }
  EXPECT_EQ(cmd.operands[3].addr_type, out_role ? 4u : 1u);
  EXPECT_EQ(cmd.operands[3].offset, out_role ? 64 : 256 + extra);
  EXPECT_EQ(dims(cmd.operands[3]), (std::vector<int32_t>{1, 4, 4, 4}));
  EXPECT_EQ(cmd.ints, (std::vector<int32_t>{1, 1, 1, 1}));
  // The last op record carries no attribute bytes.
  EXPECT_EQ(out.ops.records.back().attr_size, 0u);
}
}  // namespace

TEST(Conv2DAdd, SamePaddingCopiesThenWritesOneCommand) { check_merged_emission(false, false); }
TEST(Conv2DAdd, SamePaddingAsAModelOutput) { check_merged_emission(true, false); }
TEST(Conv2DAdd, SamePaddingInTheSixteenBitMode) { check_merged_emission(false, true); }

// With VALID padding there is no copy: the single command reads d where it lies, at 512, and the
// 1x4x2x2 output, 16 elements of 4 bytes, is booked at 256.
TEST(Conv2DAdd, ValidPaddingReadsTheInputInPlace) {
  Session session;
  advance("CPU_COMMON_SIZE", 256);
  Graph g = merged("VALID", false, 512);
  EXPECT_EQ(g.m->shape(), (Shape{1, 4, 2, 2}));
  emit({g.m});
  EXPECT_EQ(g.m->cpu_addr(), 256);
  EXPECT_EQ(g.m->size(), 64);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 256 + 64);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].name, "Conv2D_Add");
  EXPECT_EQ(out.npu[0].operands[0].offset, 512);
  EXPECT_EQ(dims(out.npu[0].operands[0]), (std::vector<int32_t>{1, 2, 4, 4}));
}

TEST(Conv2DAdd, RefusesFiltersItCannotRun) {
  Session session;
  auto x = data_at("x", {1, 2, 4, 4}, 0);
  auto f = iota_const("f", {1, 1, 2, 4});
  auto c = conv("c", "NCHW", "SAME", {1, 1, 1, 1});
  feed(c, {x, f});
  auto b = konst("b", floats_tensor({4}, {1, 2, 3, 4}));
  infer({x, f, b, c});
  auto a = make_op<OpsBase>("a", nullptr);
  a->set_type("BiasAdd");
  a->_shape = c->shape();
  feed(a, {c, b});
  a->gen_op_id();
  auto m = make_op<OpsConv2DAdd>("a(merged)", nullptr);
  m->init(OpList{c, a}, a, opvocab::AFTER);
  // A 1x1 filter is refused only when the command is written, and it is reported in
  // output-channels-first order as [4, 2, 1, 1].
  EXPECT_EQ(error_of([&] { emit({m}); }), "[ERROR] Conv2DAdd can't support filter shape: [4, 2, 1, 1]");
  // With a second consumer the filter counts as not prepared, and this check runs before the
  // filter-shape check; neither failure books NPU bytes.
  f->_output_ops.push_back(x);  // a second consumer
  EXPECT_EQ(error_of([&] { emit({m}); }), "[ERROR] Conv2DAdd input1 must be prepared");
  EXPECT_EQ(cursor("NPU_OFFS"), 0);
}
