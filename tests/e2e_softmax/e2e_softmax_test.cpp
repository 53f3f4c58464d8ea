// Whole compiles of a reduction feeding a Softmax through the real quarlix
// program, in both Softmax forms, checked on the container it writes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

const std::string kConfig =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
    "INPUT_OPS: {input: [2, 3, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n";

using Container = qtest::DecodedContainer;

// Compiles a fixture (softmax_mean by default) with `extra` configuration
// lines.
Container compile(const std::string& extra, const std::string& fixture = "softmax_mean",
                  const std::string& config = kConfig) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, config + extra, "net.yaml");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  return qtest::decode_container(qtest::read_file(dir.file("out.bin")));
}

std::vector<std::string> names(const std::vector<qxfile::Command>& cmds) {
  std::vector<std::string> n;
  for (const auto& c : cmds) n.push_back(c.name);
  return n;
}

// Runs a compiled container on the device model with one model input; the
// first output's values.
std::vector<float> run_device(const std::string& container, const std::vector<float>& input) {
  qtest::TempDir io;
  std::string bytes(input.size() * 4, '\0');
  std::memcpy(bytes.data(), input.data(), bytes.size());
  qtest::write_file(io.file("in0.bin"), bytes);
  const qtest::RunResult r =
      qtest::run_program(qtest::bin_dir() + "/../tests/bin/qxrun", {container, io.path(), io.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (r.status != 0) return {};
  const std::string out = qtest::read_file(io.file("out0.bin"));
  std::vector<float> v(out.size() / 4);
  std::memcpy(v.data(), out.data(), v.size() * 4);
  return v;
}

}  // namespace

TEST(EndToEndSoftmax, LargeAndFarNegativeLogitsGiveTheModelsProbabilities) {
  // softmax_mean: the Softmax of the means of the last axis, so each logit
  // is given four times. Row 0 reaches past where the exponential's series
  // ends (and past where a 16-bit float overflows); row 1 lies wholly below
  // it. Every value is a 16-bit float.
  const std::vector<double> logits = {20, 10.5, -30, -50, -45, -60};
  std::vector<float> input;
  for (double l : logits)
    for (int k = 0; k < 4; ++k) input.push_back(static_cast<float>(l));
  std::vector<double> want;
  for (int r = 0; r < 2; ++r) {
    const double* row = &logits[static_cast<std::size_t>(r * 3)];
    const double top = std::max({row[0], row[1], row[2]});
    double sum = 0;
    for (int j = 0; j < 3; ++j) sum += std::exp(row[j] - top);
    for (int j = 0; j < 3; ++j) want.push_back(std::exp(row[j] - top) / sum);
  }
  const struct {
    const char* mode;
    std::string yaml;
    double rel;  // the series (7e-5 of each exponential), or 16-bit rounding of each step
  } modes[] = {
      {"npu", "", 5e-4}, {"npu 16-bit", "ZRK: true\n", 4e-3}, {"mcu", "ACT_FUNC_USE_NPU: false\n", 1e-6}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    qtest::TempDir dir;
    qtest::copy_fixture(dir, "softmax_mean", "model.pb");
    qtest::write_config(dir, kConfig + m.yaml, "net.yaml");
    const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    ASSERT_NE(r.out.find("Compile OK."), std::string::npos) << r.out << r.err;
    const std::vector<float> got = run_device(dir.file("out.bin"), input);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(got[i], want[i], m.rel * want[i] + 1e-5) << "element " << i;
  }
}

TEST(EndToEndSoftmax, MeanThenSoftmaxChainOnTheNpu) {
  const Container c = compile("");
  ASSERT_EQ(c.head["ops"].size(), 2u);
  EXPECT_EQ(c.head["ops"][1]["op_name"], "out");
  EXPECT_EQ(c.head["ops"][1]["io_type"], 1);
  EXPECT_EQ(c.head["ops"][1]["shape"], nlohmann::json::array({2, 3}));
  EXPECT_EQ(c.head["cpu_out_len"], 24);

  const auto& n = c.npu;
  ASSERT_EQ(names(n), (std::vector<std::string>{"Mean", "Pool", "MatMul", "Sub", "Maclaurin", "SumAll", "SumAll",
                                                 "Mcu", "DivScalar", "DivScalar", "Mcu"}));
  // The mean over the last axis reads the model input.
  EXPECT_EQ(n[0].ints, (std::vector<int32_t>{6, 4, 1}));
  EXPECT_EQ(n[0].floats, std::vector<float>{0.25f});
  EXPECT_EQ(n[0].operands[0].addr_type, 3u);
  EXPECT_EQ(n[0].operands[0].length, 24u);
  // The row maxima of the mean are subtracted before the exponentials; the
  // quotients go to the output region.
  EXPECT_EQ(n[1].operands[0].offset, n[0].operands[1].offset);
  EXPECT_EQ(n[3].operands[0].offset, n[0].operands[1].offset);
  EXPECT_EQ(n[4].aux, 1u);
  EXPECT_EQ(n[4].operands[0].offset, n[3].operands[2].offset);
  EXPECT_EQ(n[8].operands[1].addr_type, 4u);
  EXPECT_EQ(n[9].operands[1].addr_type, 4u);
  EXPECT_EQ(n[9].operands[1].offset, n[8].operands[1].offset + 12);
  // Links: everything in line, but the hand-over points at itself and the
  // last command ends the program.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(n[i].next, n[i + 1].offset) << i;
  EXPECT_EQ(n[7].aux, 5005u);
  EXPECT_EQ(n[7].next, n[7].offset);
  EXPECT_EQ(n[8].next, n[9].offset);
  EXPECT_EQ(n[9].next, n[10].offset);
  EXPECT_EQ(n[10].aux, 5007u);
  EXPECT_EQ(n[10].next, -1);

  // The closing step's record is the output: the quotients' address, in the
  // output region.
  const qxfile::OpRecord* close = nullptr;
  for (const auto& r : c.ops.records)
    if (r.op_type_id == 5007) close = &r;
  ASSERT_TRUE(close);
  EXPECT_EQ(close->addr_type, 4u);
  EXPECT_EQ(close->output_addr, static_cast<uint32_t>(n[8].operands[1].offset));
  EXPECT_EQ(close->cmd_addr, static_cast<uint32_t>(n[10].offset));
}

TEST(EndToEndSoftmax, SoftmaxOnTheMcu) {
  const Container c = compile("ACT_FUNC_USE_NPU: false\n");
  ASSERT_EQ(names(c.npu), (std::vector<std::string>{"Mean", "Mcu"}));
  EXPECT_EQ(c.npu[1].aux, 24u);
  EXPECT_EQ(c.npu[1].ints, std::vector<int32_t>{0});
  EXPECT_EQ(c.npu[0].next, c.npu[1].offset);
  EXPECT_EQ(c.npu[1].next, -1);
  const qxfile::OpRecord* sm = nullptr;
  for (const auto& r : c.ops.records)
    if (r.op_type_id == 24) sm = &r;
  ASSERT_TRUE(sm);
  EXPECT_EQ(sm->addr_type, 4u);
  EXPECT_EQ(sm->shape, (std::vector<int32_t>{2, 3}));
}

TEST(EndToEndSoftmax, MomentsScopeIsFusedIntoFourCommands) {
  const std::string config =
      "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
      "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n";
  const Container c = compile("", "softmax_moments", config);
  int fused = 0, mean_ops = 0, var_ops = 0;
  for (const auto& r : c.ops.records) {
    fused += r.op_type_id == 8002;
    mean_ops += r.op_type_id == 8003;
    var_ops += r.op_type_id == 8004;
  }
  EXPECT_EQ(fused, 1);
  EXPECT_EQ(mean_ops, 1);
  EXPECT_EQ(var_ops, 1);
  // The mean of the input (one command per axis), the four commands of the
  // variance, the sum of mean and variance; nothing of the replaced scope.
  const auto n = names(c.npu);
  ASSERT_EQ(n, (std::vector<std::string>{"Mean", "Mean", "Mul", "Mean", "Mul", "Sub", "Add"}));
  const auto& cmds = c.npu;
  EXPECT_EQ(cmds[0].operands[0].addr_type, 3u);
  EXPECT_EQ(cmds[0].floats, std::vector<float>{1.0f / 3});
  EXPECT_EQ(cmds[1].floats, std::vector<float>{0.5f});
  const int32_t mean_at = cmds[1].operands[1].offset;
  EXPECT_EQ(cmds[2].operands[0].addr_type, 3u);  // the squares of the input
  EXPECT_EQ(cmds[2].operands[0].length, 6u);
  EXPECT_EQ(cmds[3].ints, (std::vector<int32_t>{1, 6, 1}));
  EXPECT_EQ(cmds[4].operands[0].offset, mean_at);  // the mean, squared
  // "out" adds the mean and the variance, into the output region.
  EXPECT_EQ(cmds[6].operands[0].offset, mean_at);
  EXPECT_EQ(cmds[6].operands[1].offset, cmds[5].operands[2].offset);
  EXPECT_EQ(cmds[6].operands[2].addr_type, 4u);
  for (std::size_t i = 0; i + 1 < cmds.size(); ++i) EXPECT_EQ(cmds[i].next, cmds[i + 1].offset) << i;
}

// A Softmax of an input INPUT_DATA fixes is folded while compiling, and its
// value is all the program uses: no command computes it again (its
// expansion used to, from the series table, and a Reshape of it then named
// no place: the MCU's Split read address -1). The numeric check runs the
// program on the device model.
TEST(EndToEndSoftmax, AFoldedSoftmaxIsNotComputedAgainOnTheDevice) {
  const std::string config =
      "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n"
      "INPUT_OPS: {x: [2, 3, 2, 4]}\nOUTPUT_OPS: [out]\n"
      "INPUT_DATA: {x: [-2.25, 2.25, 2, 1.75, 1.5, 1.25, 1, 0.75, 0.5, 0.25, 0, -0.25, -0.5, -0.75, -1, -1.25, -1.5, -1.75, -2, -2.25, 2.25, 2, 1.75, 1.5, 1.25, 1, 0.75, 0.5, 0.25, 0, -0.25, -0.5, -0.75, -1, -1.25, -1.5, -1.75, -2, -2.25, 2.25, 2, 1.75, 1.5, 1.25, 1, 0.75, 0.5, 0.25]}\n";
  for (const std::string& mode : {std::string(), std::string("ZRK: true\n")}) {
    SCOPED_TRACE(mode);
    const Container c = compile(mode, "softmax_folded_reshape_split", config);
    for (const auto& cmd : c.npu) EXPECT_NE(cmd.name, "Maclaurin");
  }
}
