// Whole compiles through the real quarlix program: an NHWC image through
// Pad, Conv2D, MaxPool, Reshape and MatMul, a convolution the device cannot
// run, and the addend of a merged convolution in every shape it may have.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "container_decode.h"
#include "decode.h"
#include "test_helper.h"

namespace {

using qtest::be32;
using qtest::bytes;

const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n";

}  // namespace

TEST(EndToEndConv, ImageChainCompilesToAContainer) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "conv_chain", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {input: [1, 6, 6, 2]}\nOUTPUT_OPS: [out]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;

  const std::string file = qtest::read_file(dir.file("out.bin"));
  const qtest::DecodedContainer decoded = qtest::decode_container(file);
  const auto& head = decoded.head;
  EXPECT_EQ(head["cpu_in_len"], 6 * 6 * 2 * 4);
  EXPECT_EQ(head["cpu_out_len"], 3 * 4);

  // Pad: one plane copy; Conv2D: pre-pass and convolution, then its
  // converter; MaxPool: pre-pass and pooling, then its converter; the
  // reshape is an alias; MatMul: one product. One chain, in that order.
  const auto& cmds = decoded.npu;
  std::vector<std::string> names;
  for (const auto& c : cmds) names.push_back(c.name == "Mcu" ? "Mcu" + std::to_string(c.aux) : c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"MatrixCopy", "Mcu35", "Conv2D", "Mcu5003", "Mcu36", "Pool", "Mcu5004",
                                             "MatMul"}));
  for (std::size_t i = 0; i + 1 < cmds.size(); ++i) EXPECT_EQ(cmds[i].next, cmds[i + 1].offset) << i;
  ASSERT_EQ(cmds.size(), 8u);
  EXPECT_EQ(cmds[0].operands[0].addr_type, 3u);  // the model input
  EXPECT_EQ(cmds[0].operands[0].row, 6);
  EXPECT_EQ(cmds[0].operands[0].col, 12);
  EXPECT_EQ(cmds[0].operands[1].row, 8);
  EXPECT_EQ(cmds[0].operands[1].col, 16);
  EXPECT_EQ(cmds[2].operands[0].dims, (std::array<int32_t, 4>{1, 2, 8, 8}));
  EXPECT_EQ(cmds[2].operands[1].f32(), std::vector<float>(72, 0.5f));
  EXPECT_EQ(cmds[2].operands[2].dims, (std::array<int32_t, 4>{1, 4, 6, 6}));
  EXPECT_EQ(cmds[5].operands[1].dims, (std::array<int32_t, 4>{1, 4, 3, 3}));
  const auto& mm = cmds[7];
  EXPECT_EQ(mm.operands[1].f32(), std::vector<float>(108, 0.25f));
  EXPECT_EQ(mm.operands[2].addr_type, 4u);  // the model output

  // The records of the convolution and pooling carry the pre-pass words.
  const auto& ops = decoded.ops;
  int prepass_records = 0;
  for (const auto& rec : ops.records)
    if (rec.op_type_id == 35 || rec.op_type_id == 36) {
      ++prepass_records;
      ASSERT_EQ(rec.attr.size(), 6u);
      EXPECT_EQ(rec.attr[0], 1u);
    }
  EXPECT_EQ(prepass_records, 2);
}

TEST(EndToEndConv, FilterTheDeviceCannotRunFailsTheCompile) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "conv_filter1x1", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {input: [1, 2, 4, 4]}\nOUTPUT_OPS: [out]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[ERROR] Conv2D can't support filter shape: [4, 2, 1, 1] (node out)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error! Now Exit..."), std::string::npos) << r.out;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
}

TEST(EndToEndConv, PoolWritesIntoTheMergedConvolutionsPaddedInput) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "conv_pool_bias", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {input: [1, 2, 6, 6]}\nOUTPUT_OPS: [\"out(merged)\"]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string file = qtest::read_file(dir.file("out.bin"));
  const qtest::DecodedContainer decoded = qtest::decode_container(file);
  const auto& head = decoded.head;
  EXPECT_EQ(head["cpu_out_len"], 4 * 3 * 3 * 4);
  const auto& cmds = decoded.npu;
  ASSERT_EQ(cmds.size(), 2u);
  const auto& pool = cmds[0];
  const auto& conv = cmds[1];
  EXPECT_EQ(pool.name, "Pool");
  EXPECT_EQ(pool.next, conv.offset);
  // The pooled 3 x 3 blocks land inside 5 x 5 planes at (1, 1).
  EXPECT_EQ(std::vector<int32_t>(pool.ints.begin() + 8, pool.ints.end()), (std::vector<int32_t>{5, 5, 1, 1}));
  EXPECT_EQ(conv.name, "Conv2D_Add");
  EXPECT_EQ(conv.operands[0].addr_type, pool.operands[1].addr_type);
  EXPECT_EQ(conv.operands[0].offset, pool.operands[1].offset);
  EXPECT_EQ(conv.operands[0].dims, (std::array<int32_t, 4>{1, 2, 5, 5}));
  EXPECT_EQ(conv.operands[2].dims, (std::array<int32_t, 4>{4, 1, 1, 0}));
  EXPECT_EQ(conv.operands[2].f32(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(conv.operands[3].addr_type, 4u);
  EXPECT_EQ(conv.operands[3].dims, (std::array<int32_t, 4>{1, 4, 3, 3}));
}

// The pooled planes go straight into the convolution's padded planes only
// when both take the data in one format; an NCHW convolution of an NHWC
// pooling sees other planes and pads them itself (run_quarlix also runs the
// program and compares its output).
TEST(EndToEndConv, APoolingOfAnotherFormatKeepsItsOwnPlanes) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "conv_pool_formats", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {x: [2, 1, 3, 1]}\nOUTPUT_OPS: [conv]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const auto cmds = qtest::decode_container(qtest::read_file(dir.file("out.bin"))).npu;
  const auto pool = std::find_if(cmds.begin(), cmds.end(), [](const qxfile::Command& c) { return c.name == "Pool"; });
  ASSERT_NE(pool, cmds.end());
  // Plain 1 x 3 planes, no frame of the convolution's.
  EXPECT_EQ(std::vector<int32_t>(pool->ints.begin() + 8, pool->ints.end()), (std::vector<int32_t>{1, 3, 0, 0}));
}

TEST(EndToEndConv, MergedAddendIsOneValuePerChannelWhateverItsShape) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "fusion_addend_shapes", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {x: [1, 1, 3, 3]}\nOUTPUT_OPS: [out_a, out_b, out_c, out_d]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const qtest::DecodedContainer c = qtest::decode_container(qtest::read_file(dir.file("out.bin")));
  struct AddendCase {
    const char* graph_shape;
    std::vector<float> values;
    std::array<int32_t, 4> dims;
  };
  const AddendCase cases[] = {
      {"[1, C, 1, 1]", {1, 2}, {2, 1, 1, 0}},
      {"[C, 1, 1]", {3, 4}, {2, 1, 1, 0}},
      {"NCHW BiasAdd [C]", {5, 6}, {2, 1, 1, 0}},
      {"scalar, one channel", {7}, {1, 1, 1, 0}},
  };
  std::vector<const qxfile::Command*> merged;
  for (const qxfile::Command& cmd : c.npu)
    if (cmd.name == "Conv2D_Add") merged.push_back(&cmd);
  ASSERT_EQ(merged.size(), std::size(cases));
  for (const AddendCase& a : cases) {
    SCOPED_TRACE(a.graph_shape);
    const qxfile::Command* cmd = nullptr;
    for (const qxfile::Command* m : merged)
      if (m->operands.size() == 4 && m->operands[2].f32() == a.values) cmd = m;
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->operands[2].dims, a.dims);
  }
}

TEST(EndToEndConv, ImageChainInTheSixteenBitMode) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "conv_chain", "model.pb");
  qtest::write_config(dir, kBase + "ZRK: true\nINPUT_OPS: {input: [1, 6, 6, 2]}\nOUTPUT_OPS: [out]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string file = qtest::read_file(dir.file("out.bin"));
  const qtest::DecodedContainer decoded = qtest::decode_container(file);
  EXPECT_EQ(decoded.head["cpu_in_len"], 6 * 6 * 2 * 2);
  const auto& cmds = decoded.npu;
  // The group opens with its firmware command in this mode.
  ASSERT_EQ(cmds.size(), 9u);
  EXPECT_EQ(cmds[0].name, "Firmware");
  EXPECT_EQ(cmds[3].name, "Conv2D");
  EXPECT_EQ(cmds[3].operands[1].u16(), std::vector<uint16_t>(72, 0x3800));  // 0.5
  EXPECT_EQ(cmds[8].name, "MatMul");
  EXPECT_EQ(cmds[8].operands[1].u16(), std::vector<uint16_t>(108, 0x3400));  // 0.25
}
