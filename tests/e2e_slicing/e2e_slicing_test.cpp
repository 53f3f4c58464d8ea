// Whole compiles through the real quarlix program: a model input split,
// joined in swapped order, reshaped by a shape folded from Shape,
// StridedSlice and Pack, and cut by a Slice that is the output; and a Gather
// of a run-time value, which fails the compile.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode.h"
#include "container_decode.h"
#include "test_helper.h"

namespace {

using qtest::be32;
using qtest::bytes;

const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n";

// Compiles a fixture in `dir` with the settings of kBase and `yaml`.
qtest::RunResult compile(const qtest::TempDir& dir, const std::string& fixture, const std::string& yaml) {
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
  return qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
}

}  // namespace

TEST(EndToEndSlicing, SplitConcatAndSliceCompile) {
  qtest::TempDir dir;
  const qtest::RunResult r =
      compile(dir, "slicing_e2e", "INPUT_OPS: {input: [2, 6]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;

  const std::string file = qtest::read_file(dir.file("out.bin"));
  const qtest::DecodedContainer decoded = qtest::decode_container(file);
  const auto& head = decoded.head;
  ASSERT_EQ(head["ops"].size(), 2u);
  EXPECT_EQ(head["ops"][0]["op_name"], "input");
  EXPECT_EQ(head["ops"][1]["op_name"], "out");
  EXPECT_EQ(head["ops"][1]["shape"], nlohmann::json::array({1, 6}));
  EXPECT_EQ(head["cpu_in_len"], 48);
  EXPECT_EQ(head["cpu_out_len"], 24);

  const auto& cmds = decoded.npu;
  const auto& ops = decoded.ops;

  // Program order: input, split_axis, sp, its companions sp and sp:1,
  // cat_axis, cat, shp, b0, e0, s0, rows, minus1, pk, rs, sb, ss, out.
  ASSERT_EQ(ops.records.size(), 18u);
  const auto& split = ops.records[2];
  const auto& part1 = ops.records[4];
  const auto& cat = ops.records[6];
  const auto& out = ops.records[17];
  EXPECT_EQ(split.op_type_id, 33);
  EXPECT_EQ(split.shape, (std::vector<int32_t>{2, 2, 3}));
  EXPECT_EQ(split.attr, (std::vector<uint32_t>{2}));
  EXPECT_EQ(ops.records[3].op_type_id, 5002);
  EXPECT_EQ(part1.output_addr, split.output_addr + 24);
  EXPECT_EQ(cat.op_type_id, 41);
  EXPECT_EQ(ops.records[11].op_type_id, 30);
  EXPECT_EQ(ops.records[11].cmd_addr, 0xFFFFFFFFu);  // folded
  EXPECT_EQ(ops.records[13].op_type_id, 34);
  EXPECT_EQ(out.op_type_id, 46);
  EXPECT_EQ(out.shape, (std::vector<int32_t>{1, 6}));
  EXPECT_EQ(out.addr_type, 4u);
  EXPECT_EQ(out.output_addr, 0u);
  EXPECT_EQ(out.attr, (std::vector<uint32_t>{2, 6, 1, 6, 1, 0, 2, 6, 1, 1}));

  // The Split's MCU command, the two copies of the join (second half
  // first), and the Slice's MCU command, chained in that order.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].name, "Mcu");
  EXPECT_EQ(cmds[0].aux, 33u);
  EXPECT_EQ(static_cast<uint32_t>(cmds[0].offset), split.cmd_addr);
  for (int i : {1, 2}) {
    EXPECT_EQ(cmds[static_cast<std::size_t>(i)].name, "MatrixCopy");
    ASSERT_EQ(cmds[static_cast<std::size_t>(i)].operands.size(), 2u);
    EXPECT_EQ(cmds[static_cast<std::size_t>(i)].operands[1].offset, static_cast<int32_t>(cat.output_addr));
  }
  EXPECT_EQ(cmds[1].operands[0].offset, static_cast<int32_t>(split.output_addr + 24));
  EXPECT_EQ(cmds[2].operands[0].offset, static_cast<int32_t>(split.output_addr));
  EXPECT_EQ(cmds[1].ints, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(cmds[2].ints, (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(cmds[3].name, "Mcu");
  EXPECT_EQ(cmds[3].aux, 46u);
  for (std::size_t i = 0; i + 1 < cmds.size(); ++i) EXPECT_EQ(cmds[i].next, cmds[i + 1].offset);
}

TEST(EndToEndSlicing, UnpackPackAndGatherCompileInZrkMode) {
  qtest::TempDir dir;
  const qtest::RunResult r =
      compile(dir, "slicing_unpack", "INPUT_OPS: {input: [3, 4]}\nOUTPUT_OPS: [cat]\nOUTPUT_FILE: out.bin\n"
                                     "ZRK: true\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string file = qtest::read_file(dir.file("out.bin"));
  const qtest::DecodedContainer decoded = qtest::decode_container(file);
  const auto& head = decoded.head;
  EXPECT_EQ(head["cpu_in_len"], 24);
  EXPECT_EQ(head["cpu_out_len"], 24);
  const auto& ops = decoded.ops;
  std::vector<qxfile::Command> cmds;
  for (const qxfile::Command& c : decoded.npu)
    if (c.name != "Firmware") cmds.push_back(c);

  // Program order: input, un, its companions un, un:1 and un:2, pk,
  // params, idx, g, cat_axis, cat.
  ASSERT_EQ(ops.records.size(), 11u);
  const auto &input = ops.records[0], &un = ops.records[1], &row2 = ops.records[4], &pk = ops.records[5];
  const auto &g = ops.records[8], &cat = ops.records[10];
  // The Unpack is a view of the input; its third row lies 2 rows of 4
  // two-byte elements further on.
  EXPECT_EQ(un.op_type_id, 75);
  EXPECT_EQ(un.cmd_addr, 0xFFFFFFFFu);
  EXPECT_EQ(un.output_addr, input.output_addr);
  EXPECT_EQ(un.addr_type, 3u);
  EXPECT_EQ(row2.op_type_id, 5014);
  EXPECT_EQ(row2.output_addr, input.output_addr + 16);
  EXPECT_EQ(row2.addr_type, 3u);
  EXPECT_EQ(pk.op_type_id, 34);
  EXPECT_EQ(pk.shape, (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(pk.attr, (std::vector<uint32_t>{1}));
  EXPECT_EQ(g.op_type_id, 40);
  EXPECT_EQ(g.cmd_addr, 0xFFFFFFFFu);
  EXPECT_EQ(g.shape, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(cat.shape, (std::vector<int32_t>{6, 2}));
  EXPECT_EQ(cat.addr_type, 4u);

  // The gathered rows [5, 6, 1, 2] are prepared data, as 16-bit floats.
  EXPECT_EQ(qxfile::cpu_u16(decoded.cpu, g.output_addr, 4),
            (std::vector<uint16_t>{0x4500, 0x4600, 0x3C00, 0x4000}));

  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].name, "Mcu");
  EXPECT_EQ(cmds[0].aux, 34u);
  EXPECT_EQ(cmds[1].name, "MatrixCopy");
  EXPECT_EQ(cmds[1].operands[0].offset, static_cast<int32_t>(pk.output_addr));
  EXPECT_EQ(cmds[1].operands[0].col, 8);
  EXPECT_EQ(cmds[2].name, "MatrixCopy");
  EXPECT_EQ(cmds[2].operands[0].offset, static_cast<int32_t>(g.output_addr));
  EXPECT_EQ(cmds[2].operands[0].col, 4);
  EXPECT_EQ(cmds[2].ints, (std::vector<int32_t>{0, 8}));
  EXPECT_EQ(cmds[2].operands[1].addr_type, 4u);
}

TEST(EndToEndSlicing, GatherOfARunTimeValueFailsTheCompile) {
  qtest::TempDir dir;
  const qtest::RunResult r =
      compile(dir, "slicing_gather_input", "INPUT_OPS: {input: [3, 2]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[ERROR] Gather input value must be prepared (node out)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error! Now Exit..."), std::string::npos) << r.out;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
}

TEST(EndToEndSlicing, ScalarsPackedAlongAxisMinusOneCompile) {
  qtest::TempDir dir;
  const qtest::RunResult r =
      compile(dir, "slicing_pack_scalar", "INPUT_OPS: {x: []}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("[BUG]"), std::string::npos) << r.out;

  const std::string file = qtest::read_file(dir.file("out.bin"));
  const qxfile::OpStream ops = qtest::decode_container(file).ops;
  const qxfile::OpRecord* pk = nullptr;
  for (const auto& rec : ops.records)
    if (rec.op_type_id == 34) pk = &rec;
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->shape, (std::vector<int32_t>{2}));
  EXPECT_EQ(pk->attr, (std::vector<uint32_t>{0}));  // stacked along axis 0
  EXPECT_EQ(pk->addr_type, 4u);                     // written into the output region
}
