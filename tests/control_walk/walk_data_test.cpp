// The walk's data check on programs written by hand, each a few ops whose
// commands run one after another: an op reads the data of its inputs through
// aliases and views, and must find there what the op that wrote it left; a
// control input is no data.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control_walk.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace {

constexpr int32_t kPlainOp = 7;  // any op type of the device's own
constexpr int32_t kMergeFlag = 5012;
constexpr int32_t kNone = -1;

struct HandOp {
  int32_t id;
  const char* name;
  const char* type;
  uint32_t addr;     // its data: common region, from this byte
  int32_t elements;  // of 4 bytes
  std::vector<int32_t> inputs;
  int32_t ref = kNone;  // its alias target
  bool runs = true;     // one command, after those of the ops before it
  int32_t type_id = kPlainOp;
};

qtest::Program hand_program(const std::vector<HandOp>& ops) {
  qtest::Program p;
  int32_t at = 0;
  for (const HandOp& op : ops) {
    qxfile::OpRecord r;
    r.op_id = op.id;
    r.op_type_id = op.type_id;
    r.output_addr = op.addr;
    r.addr_type = 1;
    r.shape = {op.elements};
    r.cmd_addr = 0xFFFFFFFFu;
    if (op.runs) {
      r.cmd_addr = static_cast<uint32_t>(at);
      qxfile::Command c;
      c.offset = at;
      c.name = "Mcu";
      c.aux = static_cast<uint32_t>(op.type_id);
      c.next = -1;
      if (!p.npu.empty()) p.npu.back().next = at;
      p.npu.push_back(c);
      at += 16;
    }
    p.ops.records.push_back(r);
    p.names[op.id] = op.name;
    p.types[op.id] = op.type;
    p.inputs[op.id] = op.inputs;
    if (op.ref != kNone) p.refs[op.id] = op.ref;
    p.prepared[op.id] = std::string(op.type) == "Const";
  }
  p.ops.elem_bytes = 4;
  p.entry = 0;
  return p;
}

enum : int32_t { kA = 1, kB, kV, kR, kSw, kPort, kId, kK, kFlag, kM };

// `a` writes bytes [0, 16); `b` writes `b_addr` on (2 elements) after it;
// then `r` reads `v`, which names (some of) a's data.
struct ReadCase {
  const char* what;
  uint32_t b_addr;
  std::vector<HandOp> v;  // v and what stands between it and a
  std::string error;
};

TEST(ControlWalkData, AnOpReadsWhatItsInputsWriterLeftThroughAliasesAndViews) {
  const std::string stale = "op r reads run 1 of op b in the data of its input v, where TensorFlow's op reads ";
  const std::vector<ReadCase> cases = {
      {"an alias of a, a's data written again", 8, {{kV, "v", "Reshape", 0, 4, {kA}, kA, false}}, stale + "run 1 of op a"},
      {"an alias of a, other data written", 16, {{kV, "v", "Reshape", 0, 4, {kA}, kA, false}}, ""},
      {"a view of a's second half, which is written again in part",
       4,
       {{kV, "v", "Slice", 8, 2, {kA}, kA, false}},
       stale + "run 1 of op a"},
      {"a view of a's second half, the first half written", 0, {{kV, "v", "Slice", 8, 2, {kA}, kA, false}}, ""},
      {"a Transpose that moves no data", 12, {{kV, "v", "Transpose", 0, 4, {kA}, kNone, false}}, stale + "run 1 of op a"},
      {"an Identity of a Switch's port",
       4,
       {{kSw, "sw", "Switch", 0, 4, {kA}, kA, false, 60},
        {kPort, "sw:1", "Switch_1", 0, 4, {kSw}, kSw, false, 5010},
        {kV, "v", "Identity", 0, 4, {kPort}, kPort, false}},
       stale + "run 1 of op a"},
      {"a constant", 8, {{kV, "v", "Const", 8, 2, {}, kNone, false}}, stale + "the value it had before the program ran"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HandOp> ops = {{kA, "a", "Neg", 0, 4, {}}, {kB, "b", "Relu", c.b_addr, 2, {}}};
    ops.insert(ops.end(), c.v.begin(), c.v.end());
    ops.push_back({kR, "r", "Square", 32, 4, {kV}});
    const qtest::Walk w = qtest::walk(hand_program(ops), qtest::always(true));
    EXPECT_EQ(w.error, c.error);
  }
}

// A Merge takes the value its input had when the input's flag ran: a view
// of another op's data, part of which is written after the flag ran, is not
// that value.
TEST(ControlWalkData, AMergeTakesWhatAViewHeldWhenItsFlagRan) {
  for (const uint32_t b_addr : {4u, 16u}) {
    SCOPED_TRACE("b writes from byte " + std::to_string(b_addr));
    const std::vector<HandOp> ops = {
        {kA, "a", "Neg", 0, 4, {}},
        {kV, "v", "NextIteration", 8, 2, {kA}, kA, false},
        {kFlag, "mCond", "Merge_1", 40, 1, {kV}, kNone, true, kMergeFlag},
        {kB, "b", "Relu", b_addr, 2, {}},
        {kM, "m", "Merge", 48, 2, {kFlag}, kNone, true, 61},
    };
    const qtest::Walk w = qtest::walk(hand_program(ops), qtest::always(true));
    EXPECT_EQ(w.error, b_addr == 4u ? "Merge m reads run 1 of op b where TensorFlow's Merge takes run 1 of op a (from op v)"
                                    : "");
  }
}

// `r` reads `a` and has `c` as a control input; c's data is written again
// (by b) before r runs. A control input is no data: once the graph's "^c"
// marks it, the walk reads only a. Its data inputs are still checked.
TEST(ControlWalkData, AControlInputIsNoData) {
  struct Case {
    std::vector<std::string> graph_inputs;  // r's inputs in the graph; none: the graph is not given
    std::vector<int32_t> inputs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {kA, kK}, "op r reads run 1 of op b in the data of its input c, where TensorFlow's op reads run 1 of op c"},
      {{"a", "^c"}, {kA, kK}, ""},
      {{"c", "^a"}, {kK, kA}, "op r reads run 1 of op b in the data of its input c, where TensorFlow's op reads run 1 of op c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.graph_inputs));
    qtest::Program p = hand_program({{kK, "c", "Neg", 16, 4, {}},
                                     {kA, "a", "Neg", 0, 4, {}},
                                     {kB, "b", "Relu", 16, 4, {}},
                                     {kR, "r", "Square", 32, 4, c.inputs}});
    if (!c.graph_inputs.empty()) {
      tensorflow::GraphDef g;
      for (const char* name : {"a", "c"}) g.add_node()->set_name(name);
      tensorflow::NodeDef& r = *g.add_node();
      r.set_name("r");
      for (const std::string& in : c.graph_inputs) r.add_input(in);
      qtest::mark_control_inputs(p, g);
    }
    EXPECT_EQ(qtest::walk(p, qtest::always(true)).error, c.error);
  }
}

}  // namespace
