// Whole compiles through the real quarlix program of graphs in which ops
// share memory: aliases (Identity, Reshape, ExpandDims, Squeeze) of
// Transposes that move no data and of Split/Unpack parts that are views of
// their input, at several depths. Every op record and every reading command
// must name exactly the region and offset where the producer's data lies,
// and an output must lie where the header says it does.
#include <cstdint>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "container_decode.h"
#include "decode.h"
#include "test_helper.h"

namespace {

constexpr uint32_t kCommon = 1, kIn = 3, kOut = 4;
constexpr uint32_t kNone = 0xFFFFFFFFu;

const std::string kBase =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\nACT_FUNC_USE_NPU: true\n";

// A decoded compile, with the op names the verbose listing gives each op id.
struct Program {
  nlohmann::json head;
  qxfile::OpStream ops;
  std::vector<qxfile::Command> cmds;
  std::map<std::string, int32_t> id_of;  // "name/type" -> op id

  const qxfile::OpRecord& rec(const std::string& key) const {
    auto it = id_of.find(key);
    if (it == id_of.end()) throw std::runtime_error("no op " + key + " in the listing");
    for (const auto& r : ops.records)
      if (r.op_id == it->second) return r;
    throw std::runtime_error("no op record for " + key);
  }
  const qxfile::Command& cmd_of(const std::string& key) const {
    const qxfile::OpRecord& r = rec(key);
    for (const auto& c : cmds)
      if (static_cast<uint32_t>(c.offset) == r.cmd_addr) return c;
    throw std::runtime_error("no command for " + key);
  }
};

Program compile(const std::string& fixture, const std::string& yaml) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml", "--verbose"}, dir.path());
  if (r.status != 0 || r.out.find("Compile OK.") == std::string::npos)
    throw std::runtime_error("compile failed: " + r.out + r.err);
  qtest::DecodedContainer c = qtest::decode_container(qtest::read_file(dir.file("out.bin")));
  Program p;
  p.head = std::move(c.head);
  p.cmds = std::move(c.npu);
  p.ops = std::move(c.ops);
  static const std::regex entry(R"(op_name: ([^\n]+), index: (\d+), type: ([^\n]+))");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), entry); it != std::sregex_iterator(); ++it)
    p.id_of[(*it)[1].str() + "/" + (*it)[3].str()] = std::stoi((*it)[2].str());
  return p;
}

// `op` holds no data of its own: its data is `owner`'s, `bytes` further on.
struct Lies {
  std::string op, owner;
  int64_t bytes;
};
// `op`'s data lies in region `type`.
struct Region {
  std::string op;
  uint32_t type;
};
// `consumer`'s record's first slot refers to `producer`'s record (what an
// MCU command reads), and its NPU command reads `producer` as its first
// operand.
struct Reads {
  std::string consumer, producer;
};

struct Case {
  const char* name;
  const char* fixture;
  const char* io;
  std::vector<Region> regions;
  std::vector<Lies> lies;
  std::vector<Reads> reads;
};

void check(const Program& p, const Case& c) {
  for (const Region& r : c.regions) EXPECT_EQ(p.rec(r.op).addr_type, r.type) << r.op;
  for (const Lies& l : c.lies) {
    const qxfile::OpRecord &op = p.rec(l.op), &owner = p.rec(l.owner);
    ASSERT_NE(owner.output_addr, kNone) << l.owner;
    EXPECT_EQ(op.addr_type, owner.addr_type) << l.op << " in " << l.owner;
    EXPECT_EQ(op.output_addr, owner.output_addr + l.bytes) << l.op << " in " << l.owner;
    EXPECT_EQ(op.cmd_addr, kNone) << l.op << " writes nothing";
  }
  for (const Reads& r : c.reads) {
    const qxfile::OpRecord &consumer = p.rec(r.consumer), &producer = p.rec(r.producer);
    ASSERT_FALSE(consumer.input_slots.empty()) << r.consumer;
    EXPECT_EQ(consumer.input_slots[0], producer.offset) << r.consumer;
    const qxfile::Command& cmd = p.cmd_of(r.consumer);
    if (cmd.name == "Mcu") continue;
    ASSERT_FALSE(cmd.operands.empty()) << r.consumer;
    EXPECT_EQ(cmd.operands[0].addr_type, producer.addr_type) << r.consumer << " reads " << r.producer;
    EXPECT_EQ(static_cast<uint32_t>(cmd.operands[0].offset), producer.output_addr)
        << r.consumer << " reads " << r.producer;
  }
  // Every output lies in the output region, where the header says it does,
  // and no record points past the end of the input or output region.
  for (const auto& entry : p.head["ops"]) {
    const qxfile::OpRecord& r = p.ops.records.at(entry["op_id"].get<std::size_t>());
    if (entry["io_type"] == 1) {
      EXPECT_EQ(r.addr_type, kOut) << entry["op_name"];
    }
    EXPECT_EQ(r.output_addr, entry["cpu_addr"].get<uint32_t>()) << entry["op_name"];
  }
  for (const auto& r : p.ops.records) {
    if (r.output_addr == kNone || (r.addr_type != kIn && r.addr_type != kOut)) continue;
    int64_t bytes = 4;
    for (int32_t d : r.shape) bytes *= d;
    const int64_t len = r.addr_type == kIn ? p.head["cpu_in_len"].get<int64_t>() : p.head["cpu_out_len"].get<int64_t>();
    EXPECT_LE(r.output_addr + bytes, len) << "op id " << r.op_id;
  }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AliasPlacement : public ::testing::TestWithParam<Case> {};

TEST_P(AliasPlacement, EveryRecordAndCommandNamesWhereTheDataLies) {
  const Case& c = GetParam();
  check(compile(c.fixture, c.io), c);
}

const Case kCases[] = {
    {"TransposeAliases",
     "alias_transpose_chain",
     "INPUT_OPS: {input: [2, 1, 3]}\nOUTPUT_OPS: [n1, a, n2, rs3]\n",
     {{"input/Placeholder", kIn}, {"a/Add", kOut}, {"t3/Transpose", kOut}, {"rs3/Reshape", kOut}},
     {{"t1/Transpose", "input/Placeholder", 0},
      {"rs1/Reshape", "input/Placeholder", 0},
      {"t2/Transpose", "a/Add", 0},
      {"rs2/Reshape", "a/Add", 0},
      {"ed2/ExpandDims", "a/Add", 0},
      {"id2/Identity", "a/Add", 0},
      {"sq2/Squeeze", "a/Add", 0},
      {"rs3/Reshape", "t3/Transpose", 0}},
     {{"n1/Neg", "rs1/Reshape"}, {"n2/Relu", "sq2/Squeeze"}}},
    {"TransposeAliasesOfACommonResult",
     "alias_transpose_chain",
     "INPUT_OPS: {input: [2, 1, 3]}\nOUTPUT_OPS: [n1, n2, rs3]\n",
     {{"a/Add", kCommon}},
     {{"rs1/Reshape", "input/Placeholder", 0}, {"sq2/Squeeze", "a/Add", 0}, {"rs3/Reshape", "t3/Transpose", 0}},
     {{"n1/Neg", "rs1/Reshape"}, {"n2/Relu", "sq2/Squeeze"}}},
    {"SplitAndUnpackViews",
     "alias_split_views",
     "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [n1, ed1, n0, np, a, n2]\n",
     {{"input/Placeholder", kIn}, {"a/Add", kOut}, {"un:1/Unpack_1", kOut}, {"ed1/ExpandDims", kOut}},
     {{"sp/Split", "input/Placeholder", 0},
      {"sp:1/Split_1", "input/Placeholder", 12},
      {"id1/Identity", "input/Placeholder", 12},
      {"rs1/Reshape", "input/Placeholder", 12},
      {"ed1/ExpandDims", "un:1/Unpack_1", 0},
      {"ed0/ExpandDims", "input/Placeholder", 0},
      {"id0/Identity", "input/Placeholder", 0},
      {"rs0/Reshape", "input/Placeholder", 0},
      {"idp/Identity", "input/Placeholder", 0},
      {"tp/Transpose", "input/Placeholder", 0},
      {"rsp/Reshape", "input/Placeholder", 0},
      {"up:2/Unpack_1", "input/Placeholder", 8},
      {"edp/ExpandDims", "input/Placeholder", 8},
      {"sp2:1/Split_1", "a/Add", 12},
      {"id2/Identity", "a/Add", 12}},
     {{"n1/Neg", "rs1/Reshape"}, {"n0/Neg", "rs0/Reshape"}, {"np/Relu", "edp/ExpandDims"}, {"n2/Relu", "id2/Identity"}}},
};

INSTANTIATE_TEST_SUITE_P(Graphs, AliasPlacement, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A Transpose that moves only unit axes, and is no alias (it feeds an op, or
// it is an output), copies its input with the MCU transpose command.
TEST(TransposeOfUnitAxes, CompilesToOneMcuCommandEach) {
  const Program p = compile("alias_transpose_unit_axes", "INPUT_OPS: {input: [2, 3, 1, 1], unit: [1, 1]}\n"
                                                         "OUTPUT_OPS: [n, ti]\n");
  for (const char* key : {"t/Transpose", "ti/Transpose"}) {
    SCOPED_TRACE(key);
    const qxfile::Command& cmd = p.cmd_of(key);
    EXPECT_EQ(cmd.name, "Mcu");
    EXPECT_EQ(cmd.aux, 10016u);
  }
  EXPECT_EQ(p.rec("ti/Transpose").addr_type, kOut);
  EXPECT_EQ(p.rec("n/Neg").input_slots[0], p.rec("t/Transpose").offset);
}

}  // namespace
