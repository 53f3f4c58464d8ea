// Conditionals and a while loop with a tensor array, compiled through the
// real quarlix program; the jumps the sequencer set are read back from the
// decoded NPU commands and op records of the container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "control_walk.h"
#include "decode.h"
#include "test_helper.h"

namespace {

const std::string kBase =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nDEBUG_INFO_ENABLE: true\nPB_FILE: model.pb\n"
    "OUTPUT_FILE: out.bin\n";

// The decoded content of a compiled container.
struct Compiled : qtest::Program {
  const qxfile::Command& cmd(uint32_t offset) const {
    const qxfile::Command* c = command_at(static_cast<int32_t>(offset));
    if (!c) throw std::runtime_error("no command at " + std::to_string(offset));
    return *c;
  }
  // The type of the MCU command at `offset` (0 for another command).
  uint32_t mcu_at(uint32_t offset) const {
    const qxfile::Command& c = cmd(offset);
    return c.name == "Mcu" ? c.aux : 0;
  }
};

// Compiles `fixture` with the configuration lines `yaml` and decodes the result.
Compiled compile(const std::string& fixture, const std::string& yaml) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  Compiled c;
  static_cast<qtest::Program&>(c) = qtest::read_program(dir.file("out.bin"));
  return c;
}

// A run-time Switch as the device sees it: its command and its LoopWait's
// each loop on themselves, the LoopWait's word names the Switch's command and
// the Switch's two words the commands of its two companions, which follow it.
void expect_runtime_switch(const Compiled& c, const qxfile::OpRecord& sw) {
  SCOPED_TRACE("Switch op " + std::to_string(sw.op_id));
  EXPECT_EQ(c.mcu_at(sw.cmd_addr), 60u);
  EXPECT_EQ(c.cmd(sw.cmd_addr).next, static_cast<int32_t>(sw.cmd_addr));
  ASSERT_EQ(sw.input_ops_num, 3);
  const qxfile::OpRecord& wait = c.by_id(sw.op_id - 1);
  EXPECT_EQ(wait.op_type_id, 5011);
  EXPECT_EQ(sw.input_slots[2], wait.offset);
  EXPECT_EQ(wait.attr, (std::vector<uint32_t>{sw.cmd_addr}));
  EXPECT_EQ(c.cmd(wait.cmd_addr).next, static_cast<int32_t>(wait.cmd_addr));
  ASSERT_EQ(sw.attr.size(), 2u);
  for (int port = 0; port < 2; ++port) {
    const qxfile::OpRecord& companion = c.by_id(sw.op_id + 1 + port);
    EXPECT_EQ(companion.op_type_id, 5010);
    EXPECT_EQ(sw.attr[port], companion.cmd_addr);
    EXPECT_EQ(c.mcu_at(companion.cmd_addr), 5010u);
  }
}

}  // namespace

TEST(ControlEndToEnd, RunTimeConditionalBranchesOnTheDevice) {
  const Compiled c = compile("control_cond", "INPUT_OPS: {x: [2, 2], pred: [1]}\nOUTPUT_OPS: [cond/Merge]\n");
  // x, pred, perm, pre, LoopWait, Switch, two companions, t0, flag 0, id1,
  // flag 1, Merge.
  std::vector<int32_t> types;
  for (const auto& r : c.ops.records) types.push_back(r.op_type_id);
  ASSERT_EQ(types.size(), 13u);
  EXPECT_EQ(std::vector<int32_t>(types.begin() + 4, types.end()),
            (std::vector<int32_t>{5011, 60, 5010, 5010, 10016, 5012, 18, 5012, 61}));
  const qxfile::OpRecord& sw = *c.of_type(60).at(0);
  expect_runtime_switch(c, sw);
  const qxfile::OpRecord& pre = c.by_id(3);
  const qxfile::OpRecord& port0 = c.by_id(6);
  const qxfile::OpRecord& port1 = c.by_id(7);
  const qxfile::OpRecord& t0 = c.by_id(8);
  const qxfile::OpRecord& flag0 = c.by_id(9);
  const qxfile::OpRecord& flag1 = c.by_id(11);
  const qxfile::OpRecord& merge = c.by_id(12);
  // pre -> LoopWait; port 0 -> t0 -> flag 0 -> Merge; port 1 (through the
  // Identity, which writes nothing) -> flag 1 -> Merge; the Merge ends.
  EXPECT_EQ(c.cmd(pre.cmd_addr).next, static_cast<int32_t>(c.by_id(4).cmd_addr));
  EXPECT_EQ(c.cmd(port0.cmd_addr).next, static_cast<int32_t>(t0.cmd_addr));
  EXPECT_EQ(c.cmd(t0.cmd_addr).next, static_cast<int32_t>(flag0.cmd_addr));
  EXPECT_EQ(c.cmd(port1.cmd_addr).next, static_cast<int32_t>(flag1.cmd_addr));
  EXPECT_EQ(c.cmd(flag0.cmd_addr).next, static_cast<int32_t>(merge.cmd_addr));
  EXPECT_EQ(c.cmd(flag1.cmd_addr).next, static_cast<int32_t>(merge.cmd_addr));
  EXPECT_EQ(c.cmd(merge.cmd_addr).next, -1);
  // The Merge reads the two flags; each flag is one zero element.
  EXPECT_EQ(merge.input_slots, (std::vector<int32_t>{flag0.offset, flag1.offset}));
  EXPECT_EQ(merge.addr_type, 4u);  // the output region
  for (const auto* f : {&flag0, &flag1}) {
    EXPECT_EQ(f->shape, (std::vector<int32_t>{1}));
    EXPECT_EQ(qxfile::cpu_f32(c.cpu, f->output_addr, 1), (std::vector<float>{0.0f}));
  }
}

TEST(ControlEndToEnd, ConstantConditionalRunsOnlyTheTakenBranch) {
  const Compiled c = compile("control_cond",
                             "INPUT_OPS: {x: [2, 2], pred: [1]}\nINPUT_DATA: {pred: [true]}\nOUTPUT_OPS: [cond/Merge]\n");
  EXPECT_TRUE(c.of_type(5011).empty());
  const qxfile::OpRecord& sw = *c.of_type(60).at(0);
  EXPECT_EQ(sw.cmd_addr, 0xFFFFFFFFu);
  EXPECT_EQ(sw.input_ops_num, 2);
  EXPECT_EQ(sw.attr_size, 0u);
  for (const auto* port : c.of_type(5010)) EXPECT_EQ(port->cmd_addr, 0xFFFFFFFFu);
  for (const qxfile::Command& cmd : c.npu) EXPECT_TRUE(cmd.name != "Mcu" || (cmd.aux != 60 && cmd.aux != 5010));
  // The op before the Switch runs straight into port 1's branch: its flag.
  const qxfile::OpRecord& pre = c.by_id(3);
  const auto flags = c.of_type(5012);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(c.cmd(pre.cmd_addr).next, static_cast<int32_t>(flags[1]->cmd_addr));
  const qxfile::OpRecord& merge = *c.of_type(61).at(0);
  EXPECT_EQ(c.cmd(flags[1]->cmd_addr).next, static_cast<int32_t>(merge.cmd_addr));
  EXPECT_EQ(c.cmd(flags[0]->cmd_addr).next, static_cast<int32_t>(merge.cmd_addr));
}

TEST(ControlEndToEnd, WhileLoopWritesATensorArrayAndGathersIt) {
  // TensorFlow cannot run this graph: the loop writes element idx only, and
  // the gather reads elements 0 to 2 of an array whose element shape is not
  // known, so some element it reads was never written (the device model stops
  // on those bytes too). Nothing to compare the outputs with.
  const qtest::WithoutNumericCheck skip("the gather reads tensor-array elements never written");
  const Compiled c = compile("control_while", "INPUT_OPS: {x: [1, 4], keep: [1]}\nOUTPUT_OPS: [out]\n");
  // Both loop variables get a run-time Switch with its LoopWait.
  const auto switches = c.of_type(60);
  ASSERT_EQ(switches.size(), 2u);
  for (const auto* sw : switches) expect_runtime_switch(c, *sw);

  // The array: header 3.0, element shape [1, 4] in its words, shape [5].
  const qxfile::OpRecord& array = *c.of_type(54).at(0);
  EXPECT_EQ(array.attr, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(array.shape, (std::vector<int32_t>{5}));
  EXPECT_EQ(qxfile::cpu_f32(c.cpu, array.output_addr, 1), (std::vector<float>{3.0f}));
  const qxfile::OpRecord& flow = *c.of_type(5008).at(0);
  EXPECT_EQ(flow.output_addr, array.output_addr);

  // The body's write stores into the array; the gather is the output.
  const qxfile::OpRecord& write = *c.of_type(55).at(0);
  EXPECT_EQ(write.input_ops_num, 4);
  EXPECT_EQ(write.output_addr, array.output_addr);
  EXPECT_EQ(c.mcu_at(write.cmd_addr), 55u);
  const qxfile::OpRecord& gather = *c.of_type(59).at(0);
  EXPECT_EQ(gather.shape, (std::vector<int32_t>{3, 1, 4}));
  EXPECT_EQ(gather.addr_type, 4u);
  EXPECT_EQ(c.cmd(gather.cmd_addr).next, -1);

  // Each Switch's port 0 leaves the loop: after the Exit comes the gather.
  // Port 1 enters the body.
  for (const auto* sw : switches) {
    EXPECT_EQ(c.cmd(c.by_id(sw->op_id + 1).cmd_addr).next, static_cast<int32_t>(gather.cmd_addr));
    EXPECT_GT(c.cmd(c.by_id(sw->op_id + 2).cmd_addr).next, static_cast<int32_t>(sw->cmd_addr));
  }

  // The back edge: the last flag (fed by the last NextIteration) jumps back
  // to the loop head, the first Merge; the Merges' back-edge inputs are
  // patched to the flags written after them.
  const auto merges = c.of_type(61);
  ASSERT_EQ(merges.size(), 2u);
  const auto flags = c.of_type(5012);
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_EQ(c.cmd(flags.back()->cmd_addr).next, static_cast<int32_t>(merges[0]->cmd_addr));
  EXPECT_LT(merges[0]->cmd_addr, flags.back()->cmd_addr);
  for (const auto* m : merges) {
    ASSERT_EQ(m->input_slots.size(), 2u);
    for (int32_t slot : m->input_slots) {
      EXPECT_NE(slot, -1);
      EXPECT_EQ(c.ops.at(slot)->op_type_id, 5012);
    }
  }
}

TEST(ControlEndToEnd, GrowingTensorArrayEndsTheCompile) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "control_ta_dynamic", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[ERROR] TensorArrayV3 dynamic size is not supported (node ta)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error! Now Exit..."), std::string::npos) << r.out;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
}

// A Softmax of an input given as data folds while compiling, and an Enter
// passes its value into a while loop whose head Merge (an MCU op) reads the
// Enter's record. Its expansion used to compute it again on the device, and
// the Enter, which had judged itself prepared before the expansion took its
// Softmax's place, named no place (address -1): the device stopped on the
// Merge. Now the Softmax is not computed again, and the Enter names its
// folded data. The first model is the shrunk random one (seed 1003 graph
// 634: the conditional beside the loop plays no part), the second the loop
// alone. The numeric check runs every compile on the device model.
TEST(ControlEndToEnd, ALoopEnteringTheDeviceResultOfAFoldedSoftmaxReadsItsPlace) {
  struct Case {
    const char* fixture;
    std::string yaml;
    const char* enter;
  };
  const std::string beside = "INPUT_OPS: {placeholder_1: [4]}\nOUTPUT_OPS: [cond_9/Merge]\n"
                             "INPUT_DATA: {placeholder_1: [1.192, -0.912, 1.841, -1.229]}\n";
  const std::string alone = "INPUT_OPS: {x: [4]}\nOUTPUT_OPS: [out]\nINPUT_DATA: {x: [1.0, 2.0, 0.5, -1.0]}\n";
  const std::vector<Case> cases = {
      {"control_merge_port_beside_loop", beside, "while_21/enter_25"},
      {"control_merge_port_beside_loop", beside + "ZRK: true\n", "while_21/enter_25"},
      {"control_enter_folded_softmax", alone, "w/Enter"},
      {"control_enter_folded_softmax", alone + "ZRK: true\n", "w/Enter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + "\n" + c.yaml);
    const Compiled p = compile(c.fixture, c.yaml);
    const qxfile::OpRecord* enter = nullptr;
    const qxfile::OpRecord* softmax = nullptr;  // the folded Softmax, whose data the prepared image holds
    for (const qxfile::OpRecord& r : p.ops.records) {
      if (p.name_of(r.op_id) == c.enter) enter = &r;
      if (r.op_type_id == 24) softmax = &r;
      EXPECT_NE(r.op_type_id, 5006) << "a step of the Softmax's expansion";
    }
    ASSERT_NE(enter, nullptr);
    ASSERT_NE(softmax, nullptr);
    EXPECT_EQ(enter->addr_type, softmax->addr_type);
    EXPECT_EQ(enter->output_addr, softmax->output_addr);
  }
}

// The same through a Switch: the Switch and its ports were judged by the
// mark they made before the Softmax's expansion (which no longer computes a
// folded Softmax), so the Identity read by the Merge got no place (-1) and
// the device stopped. The compile's numeric check runs the program for both
// predicate values.
const std::string kFoldedSoftmaxInputs =
    "INPUT_OPS: {placeholder_1: [5, 8, 4], placeholder_2: [2], placeholder_3: [1, 5]}\n"
    "INPUT_DATA: {placeholder_3: [0.647, -0.419, -1.363, -1.281, -1.834]}\n";

TEST(ControlEndToEnd, AConditionalOnTheDeviceResultOfAFoldedSoftmaxReadsItsPlace) {
  const std::string yaml = kFoldedSoftmaxInputs + "OUTPUT_OPS: [cond_9/Merge]\n";
  for (const std::string& mode : {std::string(), std::string("ZRK: true\n")}) {
    SCOPED_TRACE(mode);
    const Compiled p = compile("control_switch_folded_softmax", yaml + mode);
    EXPECT_FALSE(p.of_type(61).empty()) << "the Merge runs on the MCU";
  }
}

TEST(ControlEndToEnd, AMergeReadingOneInputInBothSlotsHasAFlagInEach) {
  const Compiled c = compile("merge_same_input", "INPUT_OPS: {input: [2, 2]}\nOUTPUT_OPS: [m]\n");
  const auto flags = c.of_type(5012);
  const auto merges = c.of_type(61);
  const auto negs = c.of_type(53);
  ASSERT_EQ(flags.size(), 2u);
  ASSERT_EQ(merges.size(), 1u);
  ASSERT_EQ(negs.size(), 1u);
  EXPECT_EQ(merges[0]->input_slots, (std::vector<int32_t>{flags[0]->offset, flags[1]->offset}));
  for (const qxfile::OpRecord* flag : flags) {
    EXPECT_EQ(flag->input_slots, std::vector<int32_t>{negs[0]->offset});
    EXPECT_EQ(c.mcu_at(flag->cmd_addr), 5012u);
  }
  EXPECT_NE(flags[0]->output_addr, flags[1]->output_addr);
}

// A Pad of that Merge as the model output: one matrix copy places the
// Merge's row inside the output's 3 x 5 destination, whose margins keep the
// zeros the output region starts with. The program check used to call the
// output partly unwritten; the device model and the numeric check agree it
// is the padded value.
TEST(ControlEndToEnd, APadOfAMergeIntoTheModelOutputLeavesItsMarginsToTheRegionsZeros) {
  const std::string yaml = kFoldedSoftmaxInputs + "OUTPUT_OPS: [pad_26]\n";
  for (const std::string& mode : {std::string(), std::string("ZRK: true\n")}) {
    SCOPED_TRACE(mode);
    const Compiled p = compile("control_switch_folded_softmax", yaml + mode);
    ASSERT_FALSE(p.npu.empty());
    const qxfile::Command& copy = p.npu.back();
    EXPECT_EQ(copy.name, "MatrixCopy");
    ASSERT_EQ(copy.operands.size(), 2u);
    EXPECT_EQ(copy.operands[1].addr_type, 4u);
    EXPECT_EQ(copy.operands[1].row * copy.operands[1].col, 15);
    EXPECT_EQ(copy.operands[0].row * copy.operands[0].col, 5);
  }
}

// A conditional nested in the branch of one whose predicate the configuration
// fixes: with that branch never taken, no input of the inner conditional's
// Merge ever runs. Each compile runs on the device model against the
// reference, and its program is walked for both values of q: the inner
// conditional runs exactly when the outer one takes its branch.
TEST(ControlEndToEnd, ANestedConditionalInABranchNeverTakenNeverRuns) {
  struct Case {
    std::string data;  // INPUT_DATA
    bool inner_runs;
  };
  const std::vector<Case> cases = {
      {"{p: [true]}", false},
      {"{p: [true], q: [false]}", false},
      {"{p: [false]}", true},
      {"{p: [false], q: [true]}", true},
  };
  for (const Case& c : cases) {
    for (const std::string& mode : {std::string(), std::string("ZRK: true\n")}) {
      const Compiled p = compile("control_cond_nested_untaken",
                                 "INPUT_OPS: {x: [2, 2], p: [1], q: [1]}\nOUTPUT_OPS: [out]\nINPUT_DATA: " + c.data +
                                     "\n" + mode);
      for (bool q : {false, true}) {
        SCOPED_TRACE(c.data + " " + mode + (q ? "q true" : "q false"));
        const qtest::Walk w = qtest::walk(p, [q](const std::string& pred, int) {
          EXPECT_EQ(pred, "q");
          return q;
        });
        EXPECT_EQ(w.error, "");
        const std::vector<std::string> ran = w.nodes();
        EXPECT_EQ(std::count(ran.begin(), ran.end(), "c/d/Merge"), c.inner_runs ? 1 : 0);
        EXPECT_EQ(std::count(ran.begin(), ran.end(), "out"), 1);
      }
    }
  }
}
