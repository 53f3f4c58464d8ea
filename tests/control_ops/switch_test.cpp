// Switch and its port companions: the constant-predicate and run-time modes,
// execution marks, the LoopWait, commands, op records and the patched
// branch targets.
#include <gtest/gtest.h>

#include "op_builders.h"

using namespace optest;
using namespace quarlix;

// taken is the index of the port that is expected to run for the given constant predicate.
struct ConstantCase {
  bool pred;
  int taken;
};
class SwitchConstant : public testing::TestWithParam<ConstantCase> {};
INSTANTIATE_TEST_SUITE_P(Predicate, SwitchConstant, testing::Values(ConstantCase{false, 0}, ConstantCase{true, 1}));

TEST_P(SwitchConstant, SelectsOnePortAndWritesNothing) {
  const ConstantCase c = GetParam();
  {
    Session session;
    auto x = device_op("x", {2, 3});
    auto p = bool_const("p", c.pred);
    SwitchNode n = make_switch("cond/Switch", x, p);
    auto b0 = device_op("b0", {2, 3});
    auto b1 = device_op("b1", {2, 3});
    feed(b0, {n.port0});
    feed(b1, {n.port1});
    const OpList ops{x, p, n.sw, n.port0, n.port1, b0, b1};
    infer(ops);
    mark(ops);
    // A constant predicate is decided during inference. condition_branch holds the predicate
    // itself, and the Switch needs no expansion.
    EXPECT_TRUE(n.sw->extra_attr("condition_prepared").truthy());
    EXPECT_EQ(n.sw->extra_attr("condition_branch"), Value(c.pred));
    EXPECT_FALSE(n.sw->need_expand());
    EXPECT_FALSE(n.sw->content_prepared());
    EXPECT_EQ(n.sw->shape(), (Shape{2, 3}));
    EXPECT_EQ(n.port1->shape(), (Shape{2, 3}));
    // A true predicate selects port 1 and a false one selects port 0. Marking then carries
    // "no_exe" from the other port into that port's consumer.
    const OpPtr taken = c.taken ? OpPtr(n.port1) : OpPtr(n.port0);
    const OpPtr other = c.taken ? OpPtr(n.port0) : OpPtr(n.port1);
    const OpPtr other_branch = c.taken ? b0 : b1;
    EXPECT_EQ(taken->exe_info(), "exe");
    EXPECT_EQ(other->exe_info(), "no_exe");
    EXPECT_EQ(other_branch->exe_info(), "no_exe");
    // Constant mode adds no LoopWait, so expansion returns exactly the original ops.
    EXPECT_EQ(expand(ops).size(), ops.size());  // no LoopWait

    emit(ops);
    // None of the three ops ends with a command after emit and patching. This matches the empty
    // NPU stream and the 0xFFFFFFFF command addresses in their records.
    for (const OpPtr& op : {OpPtr(n.sw), OpPtr(n.port0), OpPtr(n.port1)}) {
      op->fill_vacancy_data();
      EXPECT_EQ(op->tail_cmd_offset(), -1) << op->name();
      EXPECT_EQ(op->cmd_level(), "WRITE_OP_DATA_AND_CMD");
    }
    const Output out = session.finish();
    EXPECT_TRUE(out.npu.empty());
    const auto& rec = record_of(out, n.sw);
    EXPECT_EQ(rec.op_type_id, 60);
    EXPECT_EQ(rec.input_ops_num, 2);
    EXPECT_EQ(rec.attr_size, 0u);
    EXPECT_EQ(rec.cmd_addr, 0xFFFFFFFFu);
    EXPECT_EQ(record_of(out, n.port0).op_type_id, 5010);
    EXPECT_EQ(record_of(out, n.port1).cmd_addr, 0xFFFFFFFFu);
  }
}

// When both inputs are constant, the Switch and the taken port are prepared with x's values and
// share x's address. CPU_COMMON_OFFS of 8 is the 2 floats at 4 bytes each, and no command is
// written.
TEST(Switch, ConstantDataAndPredicateArePreparedButWriteNoData) {
  Session session;
  auto x = konst("x", floats_tensor({2}, {1.5, 2.5}));
  auto p = bool_const("p", true);
  SwitchNode n = make_switch("s", x, p);
  auto b1 = device_op("b1", {2});
  feed(b1, {n.port1});
  const OpList ops{x, p, n.sw, n.port0, n.port1, b1};
  infer(ops);
  EXPECT_TRUE(n.sw->content_prepared());
  EXPECT_TRUE(n.port1->content_prepared());
  EXPECT_EQ(values(n.port1), (std::vector<double>{1.5, 2.5}));
  emit(ops);
  EXPECT_EQ(n.sw->cpu_addr(), x->cpu_addr());
  EXPECT_EQ(n.port1->_cpu_addr, x->cpu_addr());
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 8);  // the constant's data only
  EXPECT_TRUE(session.finish().npu.empty());
}

// With a run-time predicate, neither port can be ruled out, so both are marked "exe". Expansion
// then puts a LoopWait, named after the Switch plus "LoopWait", directly before the Switch in op
// order.
TEST(Switch, RunTimePredicateWaitsBranchesAndPatchesItsTargets) {
  Session session;
  auto x = konst("x", floats_tensor({2}, {1.0, 2.0}));  // constant data, run-time predicate
  auto p = device_op("p", {1});
  SwitchNode n = make_switch("x/Switch", x, p);
  auto b0 = device_op("b0", {2});
  feed(b0, {n.port0});  // only port 0 has a consumer
  OpList ops{x, p, n.sw, n.port0, n.port1, b0};
  infer(ops);
  mark(ops);
  EXPECT_FALSE(n.sw->extra_attr("condition_prepared").truthy());
  EXPECT_FALSE(n.sw->content_prepared());
  EXPECT_EQ(n.port0->exe_info(), "exe");
  EXPECT_EQ(n.port1->exe_info(), "exe");

  ops = in_op_order(expand(ops));
  // "x/Switch" appears twice: once for the Switch and once for port 0, which has the same name as
  // its Switch.
  ASSERT_EQ(names(ops), (std::vector<std::string>{"x", "p", "x/SwitchLoopWait", "x/Switch", "x/Switch",
                                                  "x/Switch:1", "b0"}));
  auto wait = op_cast<OpsLoopWait>(ops[2]);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->op_id(), n.sw->op_id() - 1);
  // The wait joins the Switch's input list as a third entry, but input_num still counts only the
  // data and predicate inputs, which is 2.
  EXPECT_EQ(n.sw->input_ops(), (OpList{x, p, wait}));
  EXPECT_EQ(n.sw->input_num(), 2);
  EXPECT_TRUE(wait->input_ops().empty());
  EXPECT_EQ(wait->output_ops(), (OpList{n.sw}));
  EXPECT_EQ(wait->shape(), Shape{});
  EXPECT_EQ(wait->size(), 0);
  EXPECT_FALSE(wait->need_expand());

  emit(ops);
  // Before patching, the two branch targets are placeholder zeros. After fill_vacancy_data, they
  // hold the NPU addresses of port 0 and port 1 in port order.
  EXPECT_EQ(n.sw->_priv_attr, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(n.sw->_cpu_addr, x->cpu_addr());
  EXPECT_EQ(n.port1->_cpu_addr, x->cpu_addr());
  // The sequencer's links: the wait and the Switch each to themselves, the
  // wait keeping its Switch as exit.
  wait->set_next_exec_op(n.sw);
  n.sw->set_next_exec_op(n.sw);
  // Because the wait was linked to the Switch, the wait's next command is itself and its exit
  // offset is the Switch's command.
  EXPECT_EQ(wait->_next_cmd_offset, wait->npu_addr());
  EXPECT_EQ(wait->_exit_loop_offset, n.sw->npu_addr());
  for (const OpPtr& op : ops) op->fill_vacancy_data();
  EXPECT_EQ(n.sw->_priv_attr, (std::vector<int64_t>{n.port0->npu_addr(), n.port1->npu_addr()}));
  // The patch requests went to the library and are not kept: the records
  // below show the patched attributes.
  EXPECT_EQ(n.sw->rare()._vacancy_data, nullptr);
  EXPECT_EQ(wait->rare()._vacancy_data, nullptr);
  EXPECT_EQ(wait->_priv_attr, (std::vector<int64_t>{n.sw->npu_addr()}));

  const Output out = session.finish();
  // The stream order is the wait (5011), then the Switch (60), then the two ports (5010 each).
  EXPECT_EQ(mcu_types(out), (std::vector<uint32_t>{5011, 60, 5010, 5010}));
  const qxfile::Command* wc = command_at(out.npu, wait->npu_addr());
  ASSERT_NE(wc, nullptr);
  EXPECT_EQ(wc->next, wait->npu_addr());
  EXPECT_EQ(wc->ints, (std::vector<int32_t>{0}));  // flag 0
  EXPECT_EQ(command_at(out.npu, n.sw->npu_addr())->next, n.sw->npu_addr());

  const auto& srec = record_of(out, n.sw);
  // The record counts all three entries of the input list, including the wait, although input_num
  // is 2.
  EXPECT_EQ(srec.input_ops_num, 3);
  EXPECT_EQ(srec.cmd_addr, static_cast<uint32_t>(n.sw->npu_addr()));
  EXPECT_EQ(srec.shape, (std::vector<int32_t>{2}));
  EXPECT_EQ(srec.attr, (std::vector<uint32_t>{static_cast<uint32_t>(n.port0->npu_addr()),
                                              static_cast<uint32_t>(n.port1->npu_addr())}));
  const auto& wrec = record_of(out, wait);
  EXPECT_EQ(wrec.op_type_id, 5011);
  EXPECT_EQ(wrec.input_ops_num, 0);
  EXPECT_EQ(wrec.dim_num, 0);
  EXPECT_EQ(wrec.attr, (std::vector<uint32_t>{static_cast<uint32_t>(n.sw->npu_addr())}));
  EXPECT_EQ(record_of(out, n.port1).cmd_addr, static_cast<uint32_t>(n.port1->npu_addr()));
}

// The port is parsed from the digits after the last ':' in the name, and a name with no ':' is
// port 0. For example, "s:12" gives port 12 and extra info "aux: 12".
TEST(Switch, CompanionPortsComeFromTheirNames) {
  struct Case {
    const char* name;
    int64_t port;
    const char* info;
  };
  for (const Case c : {Case{"a/Switch", 0, "aux: 0"}, Case{"a/Switch:1", 1, "aux: 1"}, Case{"s:12", 12, "aux: 12"}}) {
    auto op = make_op<OpsSwitch_1>(c.name, nullptr);
    EXPECT_EQ(op->port(), c.port) << c.name;
    // The port is also the companion's "aux" extra attribute.
    EXPECT_EQ(op->extra_attr("aux"), Value(c.port)) << c.name;
    EXPECT_EQ(op->_extra_info, c.info);
    EXPECT_EQ(op->device(), "ignore");
    EXPECT_EQ(op->type_id(), 5010);
  }
  // A name whose port is not one to nine digits names no companion.
  for (const std::string name : {"s:", "s:1x", "s:-1", "s:1234567890", "a:b:1"})
    EXPECT_EQ(error_of([&] { make_op<OpsSwitch_1>(name, nullptr); }),
              "[BUG] companion op name " + name + " has no port number after ':'");
}

TEST(Switch, CompanionTakesItsSwitchShapeOnceKnown) {
  Session session;
  for (const char* name : {"s", "s:1"}) {
    SCOPED_TRACE(name);
    auto sw = make_op<OpsSwitch>("s", nullptr);
    auto port = make_op<OpsSwitch_1>(name, nullptr);
    feed(port, {sw});
    // Until the Switch has a shape, the companion's gen_shape answers false and leaves both ref_op
    // and _shape unset.
    EXPECT_FALSE(port->gen_shape());
    EXPECT_FALSE(port->ref_op());
    EXPECT_FALSE(port->_shape);
    feed(sw, {device_op("x", {2, 3}), device_op("p", {1})});
    ASSERT_TRUE(sw->gen_shape());
    ASSERT_TRUE(port->gen_shape());
    EXPECT_EQ(port->ref_op(), sw);
    // Its own field (what its op record shows) as well as its answer.
    EXPECT_EQ(port->_shape, (Shape{2, 3}));
    EXPECT_EQ(port->shape(), (Shape{2, 3}));
    // The companion aliases its Switch, so it owns no bytes.
    EXPECT_EQ(port->size(), 0);
  }
}

TEST(Switch, CompanionMarks) {
  Session session;
  auto x = device_op("x", {2});
  auto p = bool_const("p", true);
  SwitchNode n = make_switch("s", x, p);
  // The predicate has no shape yet: undecided, nothing changes.
  EXPECT_FALSE(n.port0->set_exe_info());
  EXPECT_EQ(n.port0->exe_info(), "unknown");
  infer({x, p, n.sw, n.port0, n.port1});
  // The Switch itself undecided: the taken port waits, the other is out.
  EXPECT_FALSE(n.port1->set_exe_info());
  EXPECT_EQ(n.port1->exe_info(), "unknown");
  // With a true predicate, port 0 is the untaken port. It can be settled to "no_exe" before the
  // Switch itself is marked.
  EXPECT_TRUE(n.port0->set_exe_info());
  EXPECT_EQ(n.port0->exe_info(), "no_exe");
  // Once the Switch is "no_exe", the taken port follows it, and so would any port.
  n.sw->assign_exe_info("no_exe");
  EXPECT_TRUE(n.port1->set_exe_info());
  EXPECT_EQ(n.port1->exe_info(), "no_exe");
}

// The Switch's gen_shape needs exactly two inputs and at least one consumer. A companion needs
// exactly one input, and when it has more, its error names "Switch" and is tagged [BUG].
TEST(Switch, InputCountAndConsumerFailures) {
  Session session;  // one per process
  struct Case {
    const char* label;
    int inputs;
    bool consumers;
    std::string error;
  };
  const Case cases[] = {
      {"one input", 1, true, "[ERROR] Switch input_ops error!"},
      {"three inputs", 3, true, "[ERROR] Switch input_ops error!"},
      {"no consumers", 2, false, "[ERROR] Switch s has no consumers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto sw = make_op<OpsSwitch>("s", nullptr);
    for (int i = 0; i < c.inputs; ++i) feed(sw, {device_op("in" + std::to_string(i), {2})});
    // A companion named "s" is port 0 of the Switch.
    if (c.consumers) feed(make_op<OpsSwitch_1>("s", nullptr), {sw});
    EXPECT_EQ(error_of([&] { sw->gen_shape(); }), c.error);
  }
  auto port = make_op<OpsSwitch_1>("t", nullptr);
  feed(port, {device_op("a", {1}), device_op("b", {1})});
  EXPECT_EQ(error_of([&] { port->gen_shape(); }), "[BUG] Switch input_ops error!");
}
