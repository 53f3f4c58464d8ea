// Softmax: the head op's shape, folding and forms, the five-op chain its
// expansion builds, and the commands of every link as the command library
// recorded them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/config/config.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/ops/families/softmax/softmax_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

struct Chain {
  OpPtr x, consumer, alias;
  std::vector<OpPtr> links;  // the five ops named "sm", in program order
  OpList ops;                // every op, in program order
};

// x (a device op of `shape` at CPU address 100) -> Softmax "sm" -> a
// consumer reading it in two slots, and an Identity of it; shaped and
// expanded.
Chain build(const Shape& shape) {
  Chain c;
  c.x = device_op("x", shape);
  // The Pool command later reads x from this CPU address, with address type 1, as the operand at
  // offset 100.
  c.x->_cpu_addr = 100;
  auto sm = make_op<OpsSoftmax>("sm", nullptr);
  c.consumer = device_op("consumer", shape);
  c.alias = make_op<OpsIdentity>("sm_id", nullptr);
  feed(sm, {c.x});
  // The consumer reads the Softmax in two slots, so the tests can check that every slot, not just
  // the first, is moved onto the last link.
  feed(c.consumer, {sm, sm});
  feed(c.alias, {sm});
  c.ops = {c.x, sm, c.consumer, c.alias};
  // Shapes are inferred before expansion, because the link shapes and sizes are derived from the
  // head's shape.
  infer(c.ops);
  c.ops = in_op_order(expand(c.ops));
  // Each link keeps the head's name "sm", so this collects the five links in NPU form, or the
  // single unexpanded op in MCU form.
  for (const OpPtr& op : c.ops)
    if (op->name() == "sm") c.links.push_back(op);
  return c;
}

}  // namespace

namespace {

// zrk selects the session mode. With zrk set, elements take 2 bytes instead of 4. npu sets the
// form flag before the op is made.
void check_head(bool zrk, bool npu, const Shape& shape, int64_t size) {
  Session session(zrk);
  Config::ACT_FUNC_USE_NPU = Value(npu);
  auto x = device_op("x", shape);
  // The input's shape is cleared so that gen_shape has nothing to derive from, and the op is left
  // unshaped.
  x->_shape.reset();
  auto sm = make_op<OpsSoftmax>("sm", nullptr);
  EXPECT_EQ(sm->type_id(), 24);
  EXPECT_EQ(sm->device(), npu ? "npu" : "cpu");
  EXPECT_EQ(sm->need_expand(), npu);
  feed(sm, {x});
  EXPECT_FALSE(sm->gen_shape());  // input not shaped yet: nothing set
  EXPECT_FALSE(sm->shape());
  x->_shape = shape;
  infer({x, sm});
  EXPECT_EQ(sm->shape(), shape);
  // The size is the element count times the element bytes. {2, 3} gives 6 × 4 = 24, {5} gives 5 ×
  // 4 = 20, and with zrk set {2, 3} gives 6 × 2 = 12.
  EXPECT_EQ(sm->size(), size);
  // The input is a device op, not a constant, so no value is folded.
  EXPECT_FALSE(sm->content_prepared());
}

}  // namespace

TEST(SoftmaxHead, ShapeAndSizeNpuForm) { check_head(false, true, {2, 3}, 24); }
TEST(SoftmaxHead, ShapeAndSizeMcuFormRankOne) { check_head(false, false, {5}, 20); }
TEST(SoftmaxHead, ShapeAndSizeSixteenBitMode) { check_head(true, true, {2, 3}, 12); }

TEST(SoftmaxHead, Errors) {
  Session session;
  auto x = device_op("x", {2, 3});
  auto two = make_op<OpsSoftmax>("two", nullptr);
  // A Softmax fed two inputs is refused during inference.
  feed(two, {x, x});
  EXPECT_EQ(error_of([&] { infer({x, two}); }), "[ERROR] Softmax input_ops error!");
  // A rank-zero input is refused too, and the message names the op.
  auto scalar = device_op("scalar", {});
  auto sm = make_op<OpsSoftmax>("sm", nullptr);
  feed(sm, {scalar});
  EXPECT_EQ(error_of([&] { infer({scalar, sm}); }),
            "[ERROR] Softmax sm: its input must have at least one dimension");
}

namespace {

void check_fold(bool npu) {
  {
    Session session;
    Config::ACT_FUNC_USE_NPU = Value(npu);
    // Each row is taken on its own. [1, 2, 3] gives e^k / (e + e² + e³), and the all-ones row
    // gives 1/3 each.
    auto k = konst("k", floats_tensor({2, 3}, {1, 2, 3, 1, 1, 1}));
    auto sm = make_op<OpsSoftmax>("sm", nullptr);
    feed(sm, {k});
    OpList ops{k, sm};
    infer(ops);
    ASSERT_TRUE(sm->content_prepared());
    const std::vector<double> expected = {0.09003057317038046, 0.24472847105479767, 0.6652409557748219,
                                          1.0 / 3, 1.0 / 3, 1.0 / 3};
    const std::vector<double> got = values(sm);
    ASSERT_EQ(got.size(), expected.size());
    // The result is a 32-bit float tensor.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], static_cast<double>(static_cast<float>(expected[i]))) << i;
    // Large inputs do not overflow.
    auto big = konst("big", floats_tensor({2}, {1000, 1000}));
    auto sb = make_op<OpsSoftmax>("sb", nullptr);
    feed(sb, {big});
    infer({big, sb});
    EXPECT_EQ(values(sb), (std::vector<double>{0.5, 0.5}));

    // Its value is known: neither form builds its chain to compute it again,
    // and nothing writes a command for it.
    ops = in_op_order(expand(ops));
    // Only k and sm remain after expansion, so the folded head added no links.
    EXPECT_EQ(ops.size(), 2u);
    emit(ops);
    const Output out = session.finish();
    EXPECT_TRUE(of_kind(out.npu, "Maclaurin").empty());
    EXPECT_TRUE(of_kind(out.npu, "SumAll").empty());
  }
}

}  // namespace

TEST(SoftmaxHead, FoldsAConstantRowByRowNpuForm) { check_fold(true); }
TEST(SoftmaxHead, FoldsAConstantRowByRowMcuForm) { check_fold(false); }

TEST(SoftmaxChain, ExpansionBuildsFiveLinksInProgramOrder) {
  Session session;
  Chain c = build({2, 3, 4});
  ASSERT_EQ(c.links.size(), 5u);
  const std::vector<std::string> types = {"Softmax", "Softmax_1", "Softmax_2", "Softmax_3", "Softmax_4"};
  // The head keeps type id 24 while the four new links get their own ids.
  const std::vector<int32_t> ids = {24, 5001, 5005, 5006, 5007};
  const std::vector<std::string> devices = {"npu", "npu", "cpu", "npu", "cpu"};
  // The sum and hand-over links hold one element per row. The last axis (4) is reduced, which
  // leaves 2 × 3 = 6 rows.
  const std::vector<Shape> shapes = {{2, 3, 4}, {6}, {6}, {2, 3, 4}, {2, 3, 4}};
  // The sizes are bytes at 4 per element: 24 elements give 96 and 6 give 24. The closing link has
  // size 0 because it aliases the quotients of link 3.
  const std::vector<int64_t> sizes = {96, 24, 24, 96, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(types[i]);
    const OpPtr& l = c.links[i];
    EXPECT_EQ(l->type(), types[i]);
    EXPECT_EQ(l->type_id(), ids[i]);
    EXPECT_EQ(l->device(), devices[i]);
    EXPECT_EQ(l->shape(), shapes[i]);
    EXPECT_EQ(l->size(), sizes[i]);
    EXPECT_FALSE(l->need_expand());
    // The links take consecutive op ids starting at the head's id, which is what places them in
    // program order.
    EXPECT_EQ(l->op_id(), c.links[0]->op_id() + static_cast<int64_t>(i));
    if (i > 0) {
      EXPECT_EQ(l->input_ops(), OpList{c.links[i - 1]});
      // Link 3's outputs are not checked here, because the last link's outputs are the node's
      // readers, which are checked below.
      if (i < 4) { EXPECT_EQ(c.links[i - 1]->output_ops(), OpList{l}); }
    }
  }
  // The node's readers end on the last link, in every slot.
  EXPECT_EQ(c.consumer->input_ops(), (OpList{c.links[4], c.links[4]}));
  EXPECT_EQ(c.alias->input_ops(), OpList{c.links[4]});
  EXPECT_EQ(c.links[3]->output_ops(), OpList{c.links[4]});
  // The consumer appears twice because it reads in two slots, and the alias follows it.
  EXPECT_EQ(c.links[4]->output_ops(), (OpList{c.consumer, c.consumer, c.alias}));
  // The closing step aliases the quotients; the node's aliases moved onto it.
  EXPECT_EQ(c.links[4]->ref_op(), c.links[3]);
  EXPECT_EQ(c.links[3]->ops_ref_self(), OpList{c.links[4]});
  EXPECT_EQ(c.alias->ref_op(), c.links[4]);
  EXPECT_EQ(c.links[4]->ops_ref_self(), OpList{c.alias});
  // The head keeps no aliases after they move to the last link.
  EXPECT_TRUE(c.links[0]->ops_ref_self().empty());
  EXPECT_EQ(c.alias->shape(), (Shape{2, 3, 4}));
}

TEST(SoftmaxChain, CommandsOfEveryLink) {
  Session session;
  Chain c = build({2, 3, 4});
  // The cursors are read before emit, so every address below is relative to where this chain's
  // allocation starts.
  const int64_t C0 = cursor("CPU_COMMON_OFFS");
  const int64_t P0 = cursor("NPU_OFFS");
  emit(c.ops);
  const auto& L = c.links;
  // Areas: exponentials (96) with the shifted inputs (96) and the row
  // maxima (24) behind them, sums (24), hand-over (24), quotients (96).
  EXPECT_EQ(L[0]->cpu_addr(), C0);
  // The head reserves 96 + 96 + 24 = 216 bytes, so the sums start at C0 + 216.
  EXPECT_EQ(L[1]->cpu_addr(), C0 + 216);
  // The sums take 24 bytes, so the hand-over link starts at 216 + 24 = 240.
  EXPECT_EQ(L[2]->cpu_addr(), C0 + 240);
  EXPECT_EQ(L[3]->cpu_addr(), C0 + 264);
  // The closing link shares the quotients' address at 264, because it aliases link 3 and has size
  // 0.
  EXPECT_EQ(L[4]->cpu_addr(), C0 + 264);
  EXPECT_EQ(c.alias->cpu_addr(), C0 + 264);
  // The quotients end the area at 264 + 96 = 360.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C0 + 360);
  EXPECT_EQ(L[0]->npu_addr(), P0);

  // The sequencer's link of the hand-over step points at itself.
  L[2]->set_next_exec_op(L[3]);
  // The hand-over link's own Mcu command sits at its NPU address, so linking to L[3] still records
  // that address.
  EXPECT_EQ(L[2]->_next_cmd_offset, L[2]->npu_addr());
  EXPECT_NE(L[2]->str().find("next_npu_addr: 0x"), std::string::npos);
  const Output out = session.finish();

  // The row maxima, spread over the rows, subtracted: the series takes
  // x - max(row), never above 0.
  ASSERT_GE(out.npu.size(), 4u);
  const auto& pool = out.npu[0];
  const auto& spread = out.npu[1];
  const auto& shift = out.npu[2];
  EXPECT_EQ(pool.name, "Pool");
  EXPECT_EQ(pool.offset, P0);
  EXPECT_EQ(pool.aux, 0u);  // maximum
  EXPECT_EQ(pool.ints, (std::vector<int32_t>{1, 1, 1, 4, 1, 1, 1, 4, 6, 1, 0, 0}));
  // Address type 1 with offset 100 is x, the CPU address set in build.
  EXPECT_EQ(pool.operands[0].addr_type, 1u);
  EXPECT_EQ(pool.operands[0].offset, 100);
  // The maxima land at C0 + 192, after the 96 bytes of exponentials and the 96 bytes of shifted
  // inputs.
  EXPECT_EQ(pool.operands[1].offset, C0 + 192);
  EXPECT_EQ(spread.name, "MatMul");
  EXPECT_EQ(spread.operands[0].offset, C0 + 192);
  EXPECT_EQ(spread.operands[1].addr_type, 2u);
  // Address type 2 carries the values in the command itself: a row of four ones that copies each
  // row's maximum over its 4 elements into C0.
  EXPECT_EQ(spread.operands[1].f32(), std::vector<float>(4, 1.0f));
  EXPECT_EQ(spread.operands[2].offset, C0);
  EXPECT_EQ(shift.name, "Sub");
  // The Sub command subtracts, element by element, the spread maxima at C0 from x at 100, and
  // writes all 24 results to C0 + 96.
  EXPECT_EQ(vec_of(shift.operands[0]), (Vec{1, 100, 24}));
  EXPECT_EQ(vec_of(shift.operands[1]), (Vec{1, C0, 24}));
  EXPECT_EQ(vec_of(shift.operands[2]), (Vec{1, C0 + 96, 24}));
  // The first three commands are chained through next, in stream order.
  EXPECT_EQ(pool.next, spread.offset);
  EXPECT_EQ(spread.next, shift.offset);

  const auto series = of_kind(out.npu, "Maclaurin");
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(shift.next, series[0].offset);
  EXPECT_EQ(series[0].aux, 1u);  // use-limit flag of the Softmax row
  EXPECT_EQ(series[0].type_id, 24);
  EXPECT_EQ(series[0].rank, 12);
  // Only the first series of a session carries the table, as the last test shows.
  EXPECT_TRUE(series[0].table_carried);
  // The series reads the shifted inputs and overwrites the spread maxima at C0 with the
  // exponentials.
  EXPECT_EQ(vec_of(series[0].operands[0]), (Vec{1, C0 + 96, 24}));
  EXPECT_EQ(vec_of(series[0].operands[1]), (Vec{1, C0, 24}));

  const auto sums = of_kind(out.npu, "SumAll");
  ASSERT_EQ(sums.size(), 6u);
  EXPECT_EQ(series[0].next, sums[0].offset);  // the first sum is chained too
  for (int r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    // Row r reads its 4 exponentials at C0 + 16r (4 elements × 4 bytes) and writes one sum at C0 +
    // 216 + 4r. For r = 5 that is C0 + 80 and C0 + 236.
    EXPECT_EQ(vec_of(sums[r].operands[0]), (Vec{1, C0 + 16 * r, 4}));
    EXPECT_EQ(vec_of(sums[r].operands[1]), (Vec{1, C0 + 216 + 4 * r, 1}));
    EXPECT_EQ(sums[r].floats, std::vector<float>{1.0f});
    if (r > 0) { EXPECT_EQ(sums[r - 1].next, sums[r].offset); }
  }
  const auto mcus = of_kind(out.npu, "Mcu");
  ASSERT_EQ(mcus.size(), 2u);
  // The first Mcu command carries the hand-over link's type id, 5005.
  EXPECT_EQ(mcus[0].aux, 5005u);
  EXPECT_EQ(mcus[0].ints, std::vector<int32_t>{1});
  EXPECT_EQ(sums[5].next, mcus[0].offset);
  EXPECT_EQ(mcus[0].next, mcus[0].offset);  // self-linked, not chained to the division
  // This equality is why _next_cmd_offset matched the NPU address earlier.
  EXPECT_EQ(mcus[0].offset, L[2]->npu_addr());

  const auto divs = of_kind(out.npu, "DivScalar");
  ASSERT_EQ(divs.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vec_of(divs[i].operands[0]), (Vec{1, C0 + 16 * i, 4}));
    // Row i turns 4 exponentials at C0 + 16i into quotients at C0 + 264 + 16i.
    EXPECT_EQ(vec_of(divs[i].operands[1]), (Vec{1, C0 + 264 + 16 * i, 4}));
    EXPECT_EQ(divs[i].floats, std::vector<float>{1.0f});
    if (i > 0) { EXPECT_EQ(divs[i - 1].next, divs[i].offset); }
  }
  // The second Mcu command carries the closing link's type id, 5007.
  EXPECT_EQ(mcus[1].aux, 5007u);
  EXPECT_EQ(mcus[1].ints, std::vector<int32_t>{0});
  EXPECT_EQ(divs[5].next, mcus[1].offset);  // need_append 1 in a busy group

  // Op records: the row-sum record carries one sum command's size.
  const qxfile::OpRecord* sum_rec = nullptr;
  const qxfile::OpRecord* close_rec = nullptr;
  for (const auto& r : out.ops.records) {
    if (r.op_type_id == 5001) sum_rec = &r;
    if (r.op_type_id == 5007) close_rec = &r;
  }
  ASSERT_TRUE(sum_rec && close_rec);
  // The row-sum record stores the byte size of one SumAll command as its only attribute.
  EXPECT_EQ(sum_rec->attr, std::vector<uint32_t>{sums[0].size});
  EXPECT_EQ(sum_rec->shape, std::vector<int32_t>{6});
  // The closing record reports the quotients' address, because it aliases them.
  EXPECT_EQ(close_rec->output_addr, static_cast<uint32_t>(C0 + 264));
  EXPECT_EQ(close_rec->shape, (std::vector<int32_t>{2, 3, 4}));
}

TEST(SoftmaxChain, SixteenBitModeHalvesTheStrides) {
  Session session(true);
  // {2, 3} gives 2 rows of 3 elements at 2 bytes each.
  Chain c = build({2, 3});
  const int64_t C0 = cursor("CPU_COMMON_OFFS");
  emit(c.ops);
  const Output out = session.finish();
  const auto sums = of_kind(out.npu, "SumAll");
  const auto divs = of_kind(out.npu, "DivScalar");
  ASSERT_EQ(sums.size(), 2u);
  ASSERT_EQ(divs.size(), 2u);
  // Row 1 starts 3 × 2 = 6 bytes into the exponentials.
  EXPECT_EQ(vec_of(sums[1].operands[0]), (Vec{1, C0 + 6, 3}));
  // The head's area: exponentials (12), shifted inputs (12), maxima (4).
  EXPECT_EQ(vec_of(sums[1].operands[1]), (Vec{1, C0 + 28 + 2, 1}));
  // The quotients follow the head (28), the sums (4) and the hand-over (4). Row 1 adds another 6
  // bytes.
  EXPECT_EQ(vec_of(divs[1].operands[1]), (Vec{1, C0 + 28 + 4 + 4 + 6, 3}));
  EXPECT_EQ(divs[1].floats, std::vector<float>{1.0f});
  // The total is 28 + 4 + 4 + 12 = 48 bytes, half of the float32 figures.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C0 + 28 + 4 + 4 + 12);
}

TEST(SoftmaxChain, AsModelOutputTheQuotientsGoToTheOutputRegion) {
  Session session;
  Chain c = build({4, 1});  // four rows of one element
  // Marking the closing link as an output, and its aliased quotients link as fake_out, sends the
  // quotients to the output region.
  c.links[4]->set_io_type("out");
  c.links[3]->set_io_type("fake_out");
  const int64_t C0 = cursor("CPU_COMMON_OFFS");
  const int64_t O0 = cursor("CPU_OUT_OFFS");
  emit(c.ops);
  const Output out = session.finish();
  const auto sums = of_kind(out.npu, "SumAll");
  const auto divs = of_kind(out.npu, "DivScalar");
  ASSERT_EQ(sums.size(), 4u);
  ASSERT_EQ(divs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The sums stay in address type 1. Only the quotients move.
    EXPECT_EQ(vec_of(sums[i].operands[1]).addr_type, 1u);
    // Each one-element quotient lands at O0 + 4i with address type 4.
    EXPECT_EQ(vec_of(divs[i].operands[1]), (Vec{4, O0 + 4 * i, 1}));
  }
  // The output region grows by 4 quotients × 4 bytes = 16.
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), O0 + 16);
  // Exponentials with shifted inputs and maxima, sums, hand-over.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C0 + 48 + 16 + 16);
  EXPECT_EQ(c.links[4]->cpu_addr(), O0);
  EXPECT_EQ(c.links[4]->cpu_addr_type(), 4);
}

TEST(SoftmaxChain, McuFormIsOneCommandWithoutExpansion) {
  Session session;
  // With the flag cleared, the head is neither sent to the NPU nor expanded.
  Config::ACT_FUNC_USE_NPU = Value(false);
  Chain c = build({2, 3});
  ASSERT_EQ(c.links.size(), 1u);
  // With no expansion, the consumer reads the head op directly in both slots.
  EXPECT_EQ(c.consumer->input_ops(), (OpList{c.links[0], c.links[0]}));
  const int64_t C0 = cursor("CPU_COMMON_OFFS");
  emit(c.ops);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  // A single Mcu command carries the Softmax type id, 24.
  EXPECT_EQ(out.npu[0].aux, 24u);
  EXPECT_EQ(out.npu[0].ints, std::vector<int32_t>{0});
  EXPECT_EQ(c.links[0]->cpu_addr(), C0);
  // Only the 6 × 4 = 24 output bytes are reserved, with no scratch areas.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C0 + 24);
}

TEST(SoftmaxChain, HandOverLinkNeedsAWrittenCommand) {
  Session session;
  Chain c = build({3});
  // No command written yet: nothing to link.
  c.links[2]->set_next_exec_op(nullptr);
  // emit has not run, so no Mcu command exists and the offset stays at -1.
  EXPECT_EQ(c.links[2]->_next_cmd_offset, -1);
  // A rank-one input is a single row, so the sum and hand-over links have shape {1}.
  EXPECT_EQ(c.links[1]->shape(), Shape{1});
  EXPECT_EQ(c.links[2]->shape(), Shape{1});
}

TEST(SoftmaxChain, SecondSoftmaxReusesTheSeriesTable) {
  Session session;
  Chain first = build({2, 3});
  // Both chains are built in one session, so the second series can use the table the first one
  // carried.
  Chain second = build({4});
  OpList all = first.ops;
  all.insert(all.end(), second.ops.begin(), second.ops.end());
  emit(all);
  const Output out = session.finish();
  const auto series = of_kind(out.npu, "Maclaurin");
  ASSERT_EQ(series.size(), 2u);
  for (const auto& s : series) {
    EXPECT_EQ(s.type_id, 24);
    EXPECT_EQ(s.index, 1.0f);
    EXPECT_EQ(s.aux, 1u);
  }
  EXPECT_TRUE(series[0].table_carried);
  EXPECT_FALSE(series[1].table_carried);
  // The first chain has 2 rows and the second 1, which gives three SumAll commands.
  EXPECT_EQ(of_kind(out.npu, "SumAll").size(), 3u);
}
