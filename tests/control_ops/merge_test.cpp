// Merge and its branch flags: shape and execution mark, the flags' names,
// places and graph links, their data and commands in both number modes.
#include <gtest/gtest.h>

#include "op_builders.h"

using namespace optest;
using namespace quarlix;

TEST(Merge, ExecutionMarks) {
  struct Case {
    const char* a;
    const char* b;
    const char* mark;
  };
  const Case cases[] = {
      {"unknown", "no_exe", "unknown"}, {"unknown", "exe", "exe"},   {"exe", "unknown", "exe"},
      {"no_exe", "no_exe", "no_exe"},   {"no_exe", "exe", "exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "," + c.b);
    auto a = device_op("a", {1});
    auto b = device_op("b", {1});
    a->assign_exe_info(c.a);
    b->assign_exe_info(c.b);
    auto m = make_op<OpsMerge>("m", nullptr);
    feed(m, {a, b});
    EXPECT_EQ(m->set_exe_info(), std::string(c.mark) != "unknown");
    EXPECT_EQ(m->exe_info(), c.mark);
  }
  auto lonely = make_op<OpsMerge>("lonely", nullptr);
  EXPECT_TRUE(lonely->set_exe_info());
  EXPECT_EQ(lonely->exe_info(), "no_exe");
}

TEST(Merge, ShapeOfTheFirstExecutedInput) {
  Session session;
  auto a = device_op("a", {3});
  auto b = device_op("b", {2, 2});
  auto m = make_op<OpsMerge>("m", nullptr);
  feed(m, {a, b});
  a->assign_exe_info("no_exe");
  EXPECT_FALSE(m->gen_shape());  // no input runs yet
  EXPECT_EQ(m->input_num(), 2);
  b->assign_exe_info("exe");
  EXPECT_TRUE(m->gen_shape());
  EXPECT_EQ(m->shape(), (Shape{2, 2}));
  EXPECT_EQ(m->size(), 16);
  EXPECT_EQ(m->exe_info(), "exe");
}

TEST(Merge, InputsThatMayBothRunHaveOneShape) {
  // The Merge copies its own shape's bytes from whichever input ran: it
  // waits until every input is marked, and inputs that may both run must
  // agree.
  Session session;
  auto a = device_op("a", {1, 4});
  auto b = device_op("b", {1, 1});
  auto m = make_op<OpsMerge>("m", nullptr);
  feed(m, {a, b});
  a->assign_exe_info("exe");
  EXPECT_FALSE(m->gen_shape());  // b may still run
  b->assign_exe_info("exe");
  EXPECT_EQ(error_of([&] { m->gen_shape(); }),
            "[ERROR] Merge m joins inputs of different shapes that may both run: a [1, 4] and b [1, 1]");
  b->assign_exe_info("no_exe");
  EXPECT_TRUE(m->gen_shape());
  EXPECT_EQ(m->shape(), (Shape{1, 4}));
}

TEST(Merge, FlagsFollowTheirInputsInProgramOrder) {
  Session session;
  auto p0 = device_op("p0", {2});
  auto x = device_op("x", {2});
  auto p1 = device_op("p1", {2});
  auto y = device_op("y", {2});
  auto p2 = device_op("p2", {2});
  auto m = make_op<OpsMerge>("cond/Merge", nullptr);
  feed(m, {p0, p1, p2});
  // An alias of an input keeps reading that input's data.
  auto alias = make_op<OpsIdentity>("alias", nullptr);
  feed(alias, {p1});
  OpList ops{p0, x, p1, y, p2, alias, m};
  for (const OpPtr& op : ops) op->assign_exe_info("exe");
  infer(ops);
  ops = in_op_order(expand(ops));
  EXPECT_EQ(names(ops), (std::vector<std::string>{"p0", "cond/MergeCond", "x", "p1", "cond/MergeCond:1", "y", "p2",
                                                  "cond/MergeCond:2", "alias", "cond/Merge"}));
  const OpPtr f0 = ops[1], f1 = ops[4];
  EXPECT_EQ(f0->input_ops(), (OpList{p0}));
  EXPECT_EQ(f0->output_ops(), (OpList{m}));
  EXPECT_EQ(p1->output_ops(), (OpList{f1, alias}));
  EXPECT_EQ(m->input_ops(), (OpList{f0, f1, ops[7]}));
  EXPECT_EQ(m->input_num(), 3);
  EXPECT_FALSE(m->need_expand());
  EXPECT_EQ(alias->ref_op(), p1);
  EXPECT_EQ(p1->ops_ref_self(), (OpList{alias}));
  EXPECT_EQ(f1->shape(), Shape{1});
}

TEST(Merge, OneProducerInBothSlotsGetsAFlagInEach) {
  Session session;
  auto p = device_op("p", {2});
  auto other = device_op("other", {2});
  auto m = make_op<OpsMerge>("m", nullptr);
  feed(m, {p, p});
  feed(other, {p});
  OpList ops{p, other, m};
  for (const OpPtr& op : ops) op->assign_exe_info("exe");
  infer(ops);
  ops = in_op_order(expand(ops));
  EXPECT_EQ(names(ops), (std::vector<std::string>{"p", "mCond", "mCond:1", "other", "m"}));
  const OpPtr f0 = ops[1], f1 = ops[2];
  EXPECT_EQ(m->input_ops(), (OpList{f0, f1}));
  EXPECT_EQ(f0->input_ops(), (OpList{p}));
  EXPECT_EQ(f1->input_ops(), (OpList{p}));
  EXPECT_EQ(f0->output_ops(), (OpList{m}));
  EXPECT_EQ(f1->output_ops(), (OpList{m}));
  EXPECT_EQ(p->output_ops(), (OpList{f0, f1, other}));
}

TEST(Merge, LoopHeadTakesTheEntryShape) {
  Session session;
  auto x = device_op("x", {4});
  auto enter = make_op<OpsEnter>("while/Enter", nullptr);
  feed(enter, {x});
  auto m = make_op<OpsMerge>("while/Merge", nullptr);
  auto body = device_op("while/body", {4});
  auto next = make_op<OpsNextIteration>("while/NextIteration", nullptr);
  feed(m, {enter});
  feed(body, {m});
  feed(next, {body});
  feed(m, {next});
  OpList ops{x, enter, m, body, next};
  infer({x, enter});
  // The back edge has no shape yet: the entry decides.
  EXPECT_TRUE(m->gen_shape());
  EXPECT_EQ(m->shape(), Shape{4});
  EXPECT_EQ(m->exe_info(), "unknown");
  infer({m, body, next});
  ops = in_op_order(expand(ops));
  EXPECT_EQ(names(ops), (std::vector<std::string>{"x", "while/Enter", "while/MergeCond", "while/Merge", "while/body",
                                                  "while/NextIteration", "while/MergeCond:1"}));
}

// Conditionals on run-time predicates expanded in one pass, as the pipeline
// does it: every LoopWait lands right before its Switch and every flag right
// after its branch result, for one conditional and for enough of them that
// the places of the new ops are settled all at once when first asked for.
TEST(Merge, ConditionalsExpandedInOnePassKeepTheirPlaces) {
  Session session;
  for (const int count : {1, 4, 150}) {
    SCOPED_TRACE(std::to_string(count) + " conditionals");
    OpList ops;
    std::vector<std::string> expected;
    std::vector<OpPtr> merges, results;
    for (int i = 0; i < count; ++i) {
      const std::string c = "c" + std::to_string(i);
      auto x = device_op(c + "x", {2});
      auto p = device_op(c + "p", {1});
      SwitchNode n = make_switch(c + "/Switch", x, p);
      auto a = device_op(c + "a", {2});
      auto b = device_op(c + "b", {2});
      feed(a, {n.port0});
      feed(b, {n.port1});
      auto m = make_op<OpsMerge>(c + "/Merge", nullptr);
      feed(m, {a, b});
      for (const OpPtr& op : {x, p, a, b}) op->assign_exe_info("exe");
      ops.insert(ops.end(), {x, p, n.sw, n.port0, n.port1, a, b, m});
      expected.insert(expected.end(), {c + "x", c + "p", c + "/SwitchLoopWait", c + "/Switch", c + "/Switch",
                                       c + "/Switch:1", c + "a", c + "/MergeCond", c + "b", c + "/MergeCond:1",
                                       c + "/Merge"});
      merges.push_back(m);
      results.insert(results.end(), {a, b});
    }
    infer(ops);
    mark(ops);
    ops = in_op_order(expand(ops));
    ASSERT_EQ(names(ops), expected);
    // (Each round adds to the one program order of the process.)
    const int64_t first = ops[0]->op_id();
    for (std::size_t i = 0; i < ops.size(); ++i) ASSERT_EQ(ops[i]->op_id(), first + static_cast<int64_t>(i)) << i;
    for (std::size_t i = 0; i < merges.size(); ++i) {
      const OpList& flags = merges[i]->input_ops();
      ASSERT_EQ(flags.size(), 2u);
      EXPECT_EQ(flags[0]->op_id(), results[2 * i]->op_id() + 1);
      EXPECT_EQ(flags[1]->op_id(), results[2 * i + 1]->op_id() + 1);
    }
  }
}

struct FlagCase {
  bool zrk;
  int64_t flag_bytes;
};
class MergeFlags : public testing::TestWithParam<FlagCase> {};
INSTANTIATE_TEST_SUITE_P(Modes, MergeFlags, testing::Values(FlagCase{false, 4}, FlagCase{true, 2}));

TEST_P(MergeFlags, DataAndCommands) {
  const FlagCase c = GetParam();
  {
    Session session(c.zrk);
    auto a = device_op("a", {2, 3});
    auto b = device_op("b", {2, 3});
    a->assign_exe_info("exe");
    b->assign_exe_info("exe");
    auto m = make_op<OpsMerge>("m", nullptr);
    feed(m, {a, b});
    OpList ops{a, b, m};
    infer(ops);
    mark(ops);
    ops = in_op_order(expand(ops));
    emit(ops);
    const OpPtr f0 = ops[1], f1 = ops[3];
    EXPECT_EQ(f0->cmd_level(), "WRITE_OP_DATA_AND_CMD");
    EXPECT_EQ(m->cmd_level(), "WRITE_OP_CMD");
    EXPECT_EQ(f0->size(), c.flag_bytes);
    EXPECT_EQ(f0->cpu_addr(), 0);
    EXPECT_EQ(f1->cpu_addr(), c.flag_bytes);
    EXPECT_EQ(m->cpu_addr(), 2 * c.flag_bytes);  // the Merge's own buffer follows the flags' data
    EXPECT_EQ(m->size(), 6 * c.flag_bytes);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 8 * c.flag_bytes);
    const Output out = session.finish();
    // In ZRK mode a firmware command per op type is not written for these.
    EXPECT_EQ(mcu_types(out), (std::vector<uint32_t>{5012, 5012, 61}));
    if (c.zrk)
      EXPECT_EQ(qxfile::cpu_u16(out.cpu, f1->cpu_addr(), 1), (std::vector<uint16_t>{0}));
    else
      EXPECT_EQ(qxfile::cpu_f32(out.cpu, f1->cpu_addr(), 1), (std::vector<float>{0.0f}));
    EXPECT_EQ(out.cpu.size(), static_cast<std::size_t>(2 * c.flag_bytes));
    const auto& frec = record_of(out, f1);
    EXPECT_EQ(frec.op_type_id, 5012);
    EXPECT_EQ(frec.shape, (std::vector<int32_t>{1}));
    EXPECT_EQ(frec.attr_size, 0u);
    const auto& mrec = record_of(out, m);
    EXPECT_EQ(mrec.op_type_id, 61);
    EXPECT_EQ(mrec.input_ops_num, 2);
    EXPECT_EQ(mrec.output_addr, static_cast<uint32_t>(m->cpu_addr()));
  }
}

TEST(Merge, FlagWithTwoInputsFails) {
  auto f = make_op<OpsMerge_1>("mCond", nullptr);
  feed(f, {device_op("a", {1}), device_op("b", {1})});
  EXPECT_EQ(error_of([&] { f->gen_shape(); }), "[BUG] Merge_1 input_ops error!");
}

// A tensor-array read owns no data: a Merge taking one gets it through a
// copy. A flag whose input is still the read itself would have the Merge
// read address -1; it is refused, naming the Merge.
TEST(Merge, AFlagOfAnUncopiedTensorArrayReadIsRefused) {
  Session session;
  auto read = make_op<OpsTensorArrayReadV3>("ta/read", nullptr);
  auto m = make_op<OpsMerge>("cond/Merge", nullptr);
  auto f = make_op<OpsMerge_1>("cond/MergeCond", nullptr);
  feed(f, {read});
  f->_output_ops = {m};
  EXPECT_EQ(error_of([&] { f->_calc_common_addr(0); }),
            "[ERROR] Merge cond/Merge: its input ta/read has no data of its own to take");
}
