// Split and Unpack with their port companions: shapes, the view choice, the
// MCU command and parameter words, the companions' parts, the output region,
// and companions made by graph import from a model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlix/graphwrap/graph.h"
#include "op_test_util.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// Text-format attribute map with one integer num_split.
const AttrMap* num_split(int64_t n) {
  return attrs("attr { key: \"num_split\" value { i: " + std::to_string(n) + " } }");
}

// Text-format attribute map with integer axis and num entries.
const AttrMap* unpack_attrs(int64_t axis, int64_t num) {
  return attrs("attr { key: \"axis\" value { i: " + std::to_string(axis) + " } } attr { key: \"num\" value { i: " +
               std::to_string(num) + " } }");
}

// The start address is set 7 past the address so a test can tell which field a view copied: views
// keep 47 while their addresses move with their offsets.
OpPtr data_at(const Shape& shape, int64_t addr, const std::string& name = "x") {
  OpPtr x = device_op(name, shape);
  x->_cpu_addr = addr;
  x->_cpu_start_addr = addr + 7;  // tells the field from the address
  return x;
}

// A Split of `data` and `ports` companions, all shaped.
struct SplitBuilt {
  OpRef<OpsSplit> split;
  OpList parts;
};
// The axis is a scalar constant fed first and the data second. Port 0's companion takes the
// split's own name and port p takes "name:p". Each companion is fed the split and inferred after
// it, and ports may be 0.
SplitBuilt split_of(const OpPtr& data, int64_t axis, int64_t n, int ports, const std::string& name = "split") {
  SplitBuilt b;
  OpPtr axis_op = konst(name + "_axis", ints_tensor({}, {axis}));
  b.split = make_op<OpsSplit>(name, num_split(n));
  feed(b.split, {axis_op, data});
  OpList all{data, axis_op, b.split};
  for (int p = 0; p < ports; ++p) {
    OpPtr c = b.split->yk_expand_factory()(p == 0 ? name : name + ":" + std::to_string(p), nullptr);
    feed(c, {b.split});
    b.parts.push_back(c);
    all.push_back(c);
  }
  infer(all);
  return b;
}

struct UnpackBuilt {
  OpRef<OpsUnpack> unpack;
  OpList parts;
};
// Same companion scheme as split_of, but Unpack has only the data input and reads axis and num
// from its attributes.
UnpackBuilt unpack_of(const OpPtr& data, int64_t axis, int64_t num, int ports, const std::string& name = "un") {
  UnpackBuilt b;
  b.unpack = make_op<OpsUnpack>(name, unpack_attrs(axis, num));
  feed(b.unpack, {data});
  OpList all{data, b.unpack};
  for (int p = 0; p < ports; ++p) {
    OpPtr c = b.unpack->yk_expand_factory()(p == 0 ? name : name + ":" + std::to_string(p), nullptr);
    feed(c, {b.unpack});
    b.parts.push_back(c);
    all.push_back(c);
  }
  infer(all);
  return b;
}

// The op followed by its companions, the order emit gets them in these tests.
OpList with_parts(const OpPtr& op, const OpList& parts) {
  OpList all{op};
  all.insert(all.end(), parts.begin(), parts.end());
  return all;
}

}  // namespace

// The shape is num_split followed by a part's shape, so {1, 6, 4} split 3 ways on axis 1 gives [3,
// 1, 2, 4]. In these cases a split is a view (_optimize, device npu) exactly when no axis longer
// than 1 precedes the split axis, so each part is one run. With two rows in front the parts
// interleave and the split stays on the cpu.
TEST(Split, ShapesAndTheViewChoice) {
  Session session;
  struct Case {
    const char* label;
    Shape data;
    int64_t axis, n;
    Shape shape;
    bool view;
  };
  const std::vector<Case> cases = {
      {"leading unit axis", {1, 6, 4}, 1, 3, {3, 1, 2, 4}, true},
      {"two rows", {2, 6}, 1, 2, {2, 2, 3}, false},
      {"axis 0", {6, 4}, 0, 2, {2, 3, 4}, true},
      {"axis -1 after a unit axis", {1, 6}, -1, 3, {3, 1, 2}, true},
      {"axis -1 after two rows", {2, 6}, -1, 3, {3, 2, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SplitBuilt b = split_of(device_op("x", c.data), c.axis, c.n, 1);
    EXPECT_EQ(b.split->type_id(), 33);
    EXPECT_EQ(b.split->input_num(), 2);
    EXPECT_EQ(b.split->shape(), c.shape);
    EXPECT_EQ(b.split->size(), numerics::get_shape_num(c.shape) * 4);
    EXPECT_EQ(b.split->_optimize, c.view);
    EXPECT_EQ(b.split->device(), c.view ? "npu" : "cpu");
    EXPECT_FALSE(b.split->content_prepared());
    EXPECT_EQ(b.parts[0]->shape(), Shape(c.shape.begin() + 1, c.shape.end()));
  }
}

// num_split must be positive and divide the axis length, and the axis must be below the rank.
TEST(Split, RefusesMalformedSplits) {
  Session session;
  struct Case {
    const char* label;
    Shape data;
    int64_t axis, n;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"remainder", {1, 7}, 1, 3, "[ERROR] Split split: num_split 3 does not divide the axis length 7"},
      {"more parts than elements", {1, 2}, 1, 3, "[ERROR] Split split: num_split 3 does not divide the axis length 2"},
      {"zero parts", {1, 2}, 1, 0, "[ERROR] Split split: num_split 0 must be positive"},
      {"axis out of range", {1, 2}, 2, 1, "[ERROR] Split split: axis 2 is out of range for rank 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { split_of(device_op("x", c.data), c.axis, c.n, 1); }), c.error);
  }
  // The axis input must be one prepared value, and Split needs both of its inputs.
  OpPtr x = device_op("x", {2, 6});
  auto two_axes = make_op<OpsSplit>("two_axes", num_split(2));
  OpPtr pair = ints("pair", {0, 1});
  feed(two_axes, {pair, x});
  EXPECT_EQ(error_of([&] { infer({x, pair, two_axes}); }), "[ERROR] Split input_ops[0] error!");
  auto run_time_axis = make_op<OpsSplit>("rt", num_split(2));
  OpPtr ra = device_op("ra", {});
  feed(run_time_axis, {ra, x});
  EXPECT_EQ(error_of([&] { infer({x, ra, run_time_axis}); }), "[ERROR] Split input op0 must be prepared!");
  auto lone = make_op<OpsSplit>("lone", num_split(2));
  feed(lone, {x});
  EXPECT_EQ(error_of([&] { infer({x, lone}); }), "[ERROR] Split input_ops error!");

  // A missing num_split is printed at construction and becomes an error at the first inference.
  testing::internal::CaptureStdout();
  auto unread = make_op<OpsSplit>("unread", attrs(""));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('num_split')\n");
  OpPtr axis = konst("a", ints_tensor({}, {1}));
  feed(unread, {axis, x});
  EXPECT_EQ(error_of([&] { infer({x, axis, unread}); }), "[ERROR] Split unread has no readable num_split attribute");
}

// Each mode in a process of its own: the element size is fixed per process.
class SplitView : public testing::TestWithParam<bool> {};

// Part [1, 2, 4] holds 8 elements: 32 bytes with 4-byte floats, 16 in zrk mode with 2-byte
// elements. As a view nothing is booked, and the split keeps the data's address, start address and
// input type. Companion p sits at 40 + p times the part size, and no NPU command or parameter word
// is written.
TEST_P(SplitView, HandsEachCompanionItsPartOfTheData) {
  {
    const bool zrk = GetParam();
    Session session(zrk);
    OpPtr x = data_at({1, 6, 4}, 40);
    x->_cpu_addr_type = cmdlink::CPU_IN_ADDR;
    SplitBuilt b = split_of(x, 1, 3, 3);
    const int64_t part = zrk ? 16 : 32;
    EXPECT_EQ(b.split->size(), 3 * part);
    const auto before = AddrManager::get_all_addr();
    emit(with_parts(b.split, b.parts));
    EXPECT_EQ(AddrManager::get_all_addr(), before);
    EXPECT_EQ(b.split->cpu_addr(), 40);
    EXPECT_EQ(b.split->_cpu_start_addr, 47);
    EXPECT_EQ(b.split->cpu_addr_type(), cmdlink::CPU_IN_ADDR);
    EXPECT_EQ(b.split->npu_addr(), -1);
    for (int p = 0; p < 3; ++p) {
      const OpPtr& c = b.parts[static_cast<std::size_t>(p)];
      EXPECT_EQ(c->type_id(), 5002);
      EXPECT_EQ(static_cast<OpsSplit_1&>(*c)._aux, p);
      EXPECT_EQ(c->shape(), (Shape{1, 2, 4}));
      EXPECT_EQ(c->size(), part);
      EXPECT_EQ(c->cpu_addr(), 40 + p * part);
      EXPECT_EQ(c->_cpu_start_addr, 47);
      EXPECT_EQ(c->cpu_addr_type(), cmdlink::CPU_IN_ADDR);
      EXPECT_EQ(c->npu_addr(), -1);
    }
    const Output out = session.finish();
    EXPECT_TRUE(out.npu.empty());
    EXPECT_EQ(record_of(out, b.split).attr_size, 0u);
  }
}

// Runs the view test once per element size, named after the mode.
INSTANTIATE_TEST_SUITE_P(Modes, SplitView, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Zrk16" : "Float32"; });

// Two rows before the split axis rule out a view. The split books its whole 12-float buffer (48
// bytes) in the common region, and the companions point into it at steps of 6 floats (24 bytes).
// One Mcu command with aux 33 is written, and its one parameter word equals num_split, 2, here.
TEST(Split, OtherwiseOneMcuCommandFillsTheBuffer) {
  Session session;
  SplitBuilt b = split_of(data_at({2, 6}, 40), 1, 2, 2);
  const int64_t common = cursor("CPU_COMMON_OFFS"), npu = cursor("NPU_OFFS");
  emit(with_parts(b.split, b.parts));
  EXPECT_EQ(b.split->cpu_addr(), common);
  EXPECT_EQ(b.split->npu_addr(), npu);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common + 48);
  EXPECT_EQ(b.parts[0]->cpu_addr(), common);
  EXPECT_EQ(b.parts[1]->cpu_addr(), common + 24);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  EXPECT_EQ(out.npu[0].aux, 33u);
  const qxfile::OpRecord rec = record_of(out, b.split);
  EXPECT_EQ(rec.attr, words({2}));
  EXPECT_EQ(rec.input_ops_num, 2);
  EXPECT_EQ(rec.shape, (std::vector<int32_t>{2, 2, 3}));
}

// whole takes output offset 0 for its 6 floats and moves to the cpu. viewed stays a view at 200,
// but its output-typed port-1 companion gets 2 floats at 24, making the cursor 24 + 8. A
// MatrixCopy copies 2 columns from 200 + 2 * 4 in address type 1 to 24 in type 4, and its offset
// becomes that companion's npu address. The common region stays empty.
TEST(Split, ModelOutputsGetDataOfTheirOwnInTheOutputRegion) {
  Session session;
  // A view-able Split that is itself an output writes its command instead.
  SplitBuilt whole = split_of(data_at({1, 6}, 40), 1, 3, 0, "whole");
  whole.split->set_io_type("out");
  // A port-0 companion that carries an output copies its part there.
  SplitBuilt viewed = split_of(data_at({1, 6}, 200, "y"), 1, 3, 2, "viewed");
  viewed.parts[1]->set_io_type("out");
  emit(with_parts(whole.split, {}));
  emit(with_parts(viewed.split, viewed.parts));
  EXPECT_EQ(whole.split->cpu_addr(), 0);
  EXPECT_EQ(whole.split->cpu_addr_type(), cmdlink::CPU_OUT_ADDR);
  EXPECT_EQ(whole.split->device(), "cpu");
  EXPECT_EQ(viewed.split->cpu_addr(), 200);
  EXPECT_EQ(viewed.parts[0]->cpu_addr(), 200);
  EXPECT_EQ(viewed.parts[1]->cpu_addr(), 24);
  EXPECT_EQ(viewed.parts[1]->cpu_addr_type(), cmdlink::CPU_OUT_ADDR);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 24 + 8);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 0);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].aux, 33u);
  const qxfile::Command& copy = out.npu[1];
  EXPECT_EQ(copy.name, "MatrixCopy");
  EXPECT_EQ(copy.operands[0].offset, 200 + 8);
  EXPECT_EQ(copy.operands[0].addr_type, 1u);
  EXPECT_EQ(copy.operands[0].col, 2);
  EXPECT_EQ(copy.operands[1].offset, 24);
  EXPECT_EQ(copy.operands[1].addr_type, 4u);
  EXPECT_EQ(viewed.parts[1]->npu_addr(), copy.offset);
  EXPECT_EQ(record_of(out, viewed.parts[1]).output_addr, 24u);
}

// The shape is num followed by the data shape without the axis, and companions have type 5014. The
// views here are the axis-0 cases and the single-part case; axis 1 of {1, 3, 4} takes the command
// path despite the unit axis in front. Names un0, un1, ... keep the six unpacks apart.
TEST(Unpack, ShapesViewsAndParameterWords) {
  Session session;
  struct Case {
    const char* label;
    Shape data;
    int64_t axis, num;
    Shape shape;
    bool view;
  };
  const std::vector<Case> cases = {
      {"axis 0", {3, 4}, 0, 3, {3, 4}, true},
      {"axis 1", {2, 3}, 1, 3, {3, 2}, false},
      {"axis -1", {2, 3}, -1, 3, {3, 2}, false},
      {"contiguous parts behind a unit axis", {1, 3, 4}, 1, 3, {3, 1, 4}, false},
      {"one part", {2, 1, 4}, 1, 1, {1, 2, 4}, true},
      {"scalars", {4}, 0, 4, {4}, true},
  };
  std::vector<UnpackBuilt> built;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UnpackBuilt b = unpack_of(data_at(c.data, 40), c.axis, c.num, 2, "un" + std::to_string(built.size()));
    EXPECT_EQ(b.unpack->type_id(), 75);
    EXPECT_EQ(b.unpack->shape(), c.shape);
    EXPECT_EQ(b.unpack->size(), numerics::get_shape_num(c.shape) * 4);
    EXPECT_EQ(b.unpack->_optimize, c.view);
    EXPECT_EQ(b.unpack->device(), c.view ? "npu" : "cpu");
    EXPECT_EQ(b.parts[1]->shape(), Shape(c.shape.begin() + 1, c.shape.end()));
    EXPECT_EQ(b.parts[1]->type_id(), 5014);
    built.push_back(b);
  }
  OpList all;
  for (const UnpackBuilt& b : built) {
    OpList group = with_parts(b.unpack, b.parts);
    all.insert(all.end(), group.begin(), group.end());
  }
  // All unpacks are emitted together. Views keep address 40 and write no parameters, while the
  // others write one command with words axis and num. Either way, companion 1 reads one part size
  // past the base and gets no npu address.
  emit(all);
  const Output out = session.finish();
  std::size_t mcu = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const UnpackBuilt& b = built[i];
    const int64_t base = b.unpack->cpu_addr();
    if (cases[i].view) {
      EXPECT_EQ(base, 40);
      EXPECT_EQ(b.unpack->npu_addr(), -1);
      EXPECT_EQ(record_of(out, b.unpack).attr_size, 0u);
    } else {
      ++mcu;
      EXPECT_NE(b.unpack->npu_addr(), -1);
      EXPECT_EQ(record_of(out, b.unpack).attr, words({cases[i].axis, cases[i].num}));
    }
    EXPECT_EQ(b.parts[0]->cpu_addr(), base);
    EXPECT_EQ(b.parts[1]->cpu_addr(), base + b.parts[1]->size());
    EXPECT_EQ(b.parts[1]->npu_addr(), -1);
  }
  // One command per non-view case, three here. Axis -1 is written as 0xFFFFFFFF, not normalised.
  EXPECT_EQ(out.npu.size(), mcu);
  for (const qxfile::Command& c : out.npu) EXPECT_EQ(c.aux, 75u);
  EXPECT_EQ(record_of(out, built[2].unpack).attr, (std::vector<uint32_t>{0xFFFFFFFFu, 3}));
}

// num must equal the length of the unpacked axis (2 against 3 fails), and the axis must be below
// the rank.
TEST(Unpack, RefusesMalformedUnpacks) {
  Session session;
  EXPECT_EQ(error_of([] { unpack_of(device_op("x", {3, 4}), 0, 2, 1); }), "[ERROR] Unpack attr error");
  EXPECT_EQ(error_of([] { unpack_of(device_op("x", {3, 4}), 2, 3, 1); }),
            "[ERROR] Unpack un: axis 2 is out of range for rank 2");
  testing::internal::CaptureStdout();
  auto no_axis = make_op<OpsUnpack>("no_axis", attrs("attr { key: \"num\" value { i: 3 } }"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('axis')\n");
  EXPECT_FALSE(no_axis->_num);  // the failed axis read skips num
  OpPtr x = device_op("x", {3, 4});
  feed(no_axis, {x});
  EXPECT_EQ(error_of([&] { infer({x, no_axis}); }), "[ERROR] Unpack no_axis has no readable axis attribute");
  // Unpack accepts exactly one input.
  auto two = make_op<OpsUnpack>("two", unpack_attrs(0, 3));
  feed(two, {x, x});
  EXPECT_EQ(error_of([&] { infer({x, two}); }), "[ERROR] Unpack input_ops error!");
  // A companion reads its port from the digits after the colon of its name and refuses a
  // non-numeric tail at construction. A companion fed two inputs is reported with the [BUG]
  // prefix.
  EXPECT_EQ(static_cast<OpsUnpack_1&>(*make_op<OpsUnpack_1>("u:12", nullptr))._aux, 12);
  EXPECT_EQ(error_of([] { make_op<OpsUnpack_1>("u:x", nullptr); }),
            "[ERROR] companion op name u:x does not end in a port number");
  auto orphan = make_op<OpsUnpack_1>("orphan", nullptr);
  feed(orphan, {x, x});
  EXPECT_EQ(error_of([&] { infer({x, orphan}); }), "[BUG] Unpack_1 input_ops error!");
}

// No colon means port 0, a slash in the scope is ignored and leading zeros drop out. An empty
// tail, a trailing letter, a sign, a ten-digit number or a second colon are refused.
TEST(Split, CompanionsReadTheirPortFromTheirName) {
  Session session;
  struct Case {
    std::string name;
    int64_t port;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"s", 0},       {"scope/s", 0}, {"s:0", 0},     {"s:7", 7},           {"s:007", 7}, {"s:123456789", 123456789},
      {"s:", -1},     {"s:1x", -1},   {"s:-1", -1},   {"s:1234567890", -1}, {"a:b:1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.port < 0) {
      EXPECT_EQ(error_of([&] { make_op<OpsSplit_1>(c.name, nullptr); }),
                "[ERROR] companion op name " + c.name + " does not end in a port number");
    } else {
      EXPECT_EQ(static_cast<OpsSplit_1&>(*make_op<OpsSplit_1>(c.name, nullptr))._aux, c.port);
    }
  }
}

// Though axis 0 would allow a view, an output-typed unpack books its [3, 4] buffer (48 bytes) at
// output offset 0 and writes one command.
TEST(Unpack, AnOutputUnpackWritesItsBufferIntoTheOutputRegion) {
  Session session;
  UnpackBuilt b = unpack_of(data_at({3, 4}, 40), 0, 3, 0);
  b.unpack->set_io_type("out");
  emit({b.unpack});
  EXPECT_EQ(b.unpack->cpu_addr(), 0);
  EXPECT_EQ(b.unpack->cpu_addr_type(), cmdlink::CPU_OUT_ADDR);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 48);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 0);
  EXPECT_EQ(session.finish().npu.size(), 1u);
}

// Import adds one companion per port after each Split and Unpack (3 and 2 here), port 0 under the
// bare name and the rest as name:p. Inputs "sp:2" and "un:1" bind to the matching companions, and
// a bare "un" binds to port 0's companion rather than the Unpack itself.
TEST(Split, GraphImportMakesTheCompanionsFromTheModel) {
  Session session;
  tensorflow::GraphDef g;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
    node { name: "x" op: "Placeholder" }
    node { name: "axis" op: "Const" attr { key: "value" value { tensor { dtype: DT_INT32 int_val: 1 } } } }
    node { name: "sp" op: "Split" input: "axis" input: "x" attr { key: "num_split" value { i: 3 } } }
    node { name: "un" op: "Unpack" input: "x" attr { key: "axis" value { i: 0 } } attr { key: "num" value { i: 2 } } }
    node { name: "a" op: "Identity" input: "sp:2" }
    node { name: "b" op: "Identity" input: "un:1" }
    node { name: "c" op: "Identity" input: "un" }
  )", &g));
  static tensorflow::GraphDef keep;
  keep = g;
  YKOpsGraph graph(keep.node());
  std::vector<std::string> names;
  for (const OpPtr& op : graph.ops()) names.push_back(op->name() + "/" + op->type());
  EXPECT_EQ(names, (std::vector<std::string>{"x/Placeholder", "axis/Const", "sp/Split", "sp/Split_1",
                                             "sp:1/Split_1", "sp:2/Split_1", "un/Unpack", "un/Unpack_1",
                                             "un:1/Unpack_1", "a/Identity", "b/Identity", "c/Identity"}));
  const OpList& ops = graph.ops();
  EXPECT_EQ(ops[9]->input_ops(), (OpList{ops[5]}));
  EXPECT_EQ(ops[10]->input_ops(), (OpList{ops[8]}));
  EXPECT_EQ(ops[11]->input_ops(), (OpList{ops[7]}));
  EXPECT_EQ(static_cast<OpsSplit_1&>(*ops[5])._aux, 2);
}
