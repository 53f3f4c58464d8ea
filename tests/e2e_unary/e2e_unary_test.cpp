// Whole compiles of graphs of unary ops through the real quarlix program:
// the commands in the container, on the NPU and on the MCU.
#include <algorithm>
#include <bit>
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

const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n";

using Container = qtest::DecodedContainer;

// Compiles `fixture` with `yaml` and decodes the container it wrote.
Container compile(const std::string& fixture, const std::string& yaml) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  Container c;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  if (r.status != 0) return c;
  return qtest::decode_container(qtest::read_file(dir.file("out.bin")));
}

// "Maclaurin/25", "Mcu/5013", "OneMultiplier" ...
std::vector<std::string> kinds(const std::vector<qxfile::Command>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) {
    if (c.name == "Maclaurin")
      out.push_back("Maclaurin/" + std::to_string(c.type_id));
    else if (c.name == "Mcu")
      out.push_back("Mcu/" + std::to_string(c.aux));
    else
      out.push_back(c.name);
  }
  return out;
}

const std::string kChainIo = "INPUT_OPS: {input: [3, 3]}\nOUTPUT_OPS: [out]\n";

}  // namespace

TEST(EndToEndUnary, SeriesChainOnTheNpu) {
  const Container c = compile("unary_series_chain", kChainIo);
  ASSERT_FALSE(c.npu.empty());
  EXPECT_EQ(kinds(c.npu), (std::vector<std::string>{"Maclaurin/25", "Maclaurin/26", "Maclaurin/77", "Maclaurin/77",
                                                    "Maclaurin/77", "Maclaurin/77", "Maclaurin/77", "Maclaurin/77",
                                                    "OneMultiplier"}));
  // The sigmoid reads the model input; the power reads the tanh's data.
  EXPECT_EQ(c.npu[0].operands[0].addr_type, 3u);
  EXPECT_EQ(c.npu[0].operands[0].length, 9u);
  const int32_t tanh_data = c.npu[1].operands[1].offset;
  // Runs of the exponent row [2, 2, 3] repeated over three rows.
  const std::vector<std::pair<uint32_t, float>> runs = {{2, 2.0f}, {1, 3.0f}, {2, 2.0f},
                                                        {1, 3.0f}, {2, 2.0f}, {1, 3.0f}};
  int32_t at = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const qxfile::Command& cmd = c.npu[2 + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(cmd.index, runs[i].second);
    EXPECT_EQ(cmd.operands[0].length, runs[i].first);
    EXPECT_EQ(cmd.operands[0].offset, tanh_data + at);
    EXPECT_EQ(cmd.table_carried, i < 2);
    EXPECT_EQ(cmd.rank, i < 2 ? 12 : 0);
    at += static_cast<int32_t>(runs[i].first) * 4;
  }
  // The negation writes the model output.
  EXPECT_EQ(c.npu[8].operands[1].addr_type, 4u);
  EXPECT_EQ(c.npu[8].operands[1].length, 9u);
  ASSERT_EQ(c.head["ops"].size(), 2u);
  EXPECT_EQ(c.head["ops"][1]["op_name"], "out");
  EXPECT_EQ(c.head["ops"][1]["shape"], nlohmann::json::array({3, 3}));
  EXPECT_EQ(c.head["cpu_out_len"], 64);  // 36 bytes, rounded up to 64
}

TEST(EndToEndUnary, SeriesTheNpuCannotComputeAreRefused) {
  // Log (and Sqrt, Rsqrt, powers other than x ** 0 to x ** 11) would come
  // out wrong from the NPU's series: the compile stops with one line naming
  // the op and writes nothing. On the MCU (SeriesChainOnTheMcu) it compiles.
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "unary_chain", "model.pb");
  qtest::write_config(dir, kBase + kChainIo);
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[ERROR] Log log: the NPU's series for Log is off by up to 3.71 over "
                       "[4.5399929762484854e-05, 403.4287934927351]; set ACT_FUNC_USE_NPU: false to compute it "
                       "on the MCU\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find("[ERROR]"), r.out.rfind("[ERROR]")) << r.out;
  EXPECT_EQ(r.out.find("Compile OK."), std::string::npos) << r.out;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
}

TEST(EndToEndUnary, PowerTheNpuCannotComputeRefusedBeforeItsBroadcastStep) {
  // The base broadcasts, so the Pow would get an MCU step in front of it:
  // the exponent 0.5 stops the compile first, with the line a Pow without
  // a step gives. On the MCU the same graph compiles.
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "unary_pow_broadcast_root", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {input: [3]}\nOUTPUT_OPS: [out]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[ERROR] Pow out: exponent 0.5 cannot be computed on the NPU (only whole exponents from 0 to "
                       "11 can); set ACT_FUNC_USE_NPU: false to compute it on the MCU\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find("[ERROR]"), r.out.rfind("[ERROR]")) << r.out;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  const Container c =
      compile("unary_pow_broadcast_root", "INPUT_OPS: {input: [3]}\nOUTPUT_OPS: [out]\nACT_FUNC_USE_NPU: false\n");
  EXPECT_EQ(kinds(c.npu), (std::vector<std::string>{"Mcu/5017", "Mcu/77"}));
}

TEST(EndToEndUnary, SeriesChainOnTheMcu) {
  const Container c = compile("unary_chain", kChainIo + "ACT_FUNC_USE_NPU: false\n");
  EXPECT_EQ(kinds(c.npu), (std::vector<std::string>{"Mcu/25", "Mcu/68", "Mcu/77", "OneMultiplier"}));
}

TEST(EndToEndUnary, PowBroadcastsItsBaseFirst) {
  const Container c = compile("unary_pow_broadcast", "INPUT_OPS: {input: [3]}\nOUTPUT_OPS: [out]\n");
  EXPECT_EQ(kinds(c.npu), (std::vector<std::string>{"Mcu/5017", "Maclaurin/77", "Maclaurin/77"}));
  ASSERT_EQ(c.npu.size(), 3u);
  // The power reads the broadcast base and writes the model output.
  EXPECT_EQ(c.npu[1].index, 2.0f);
  EXPECT_EQ(c.npu[2].index, 3.0f);
  EXPECT_EQ(c.npu[1].operands[0].addr_type, 1u);
  EXPECT_EQ(c.npu[1].operands[1].addr_type, 4u);
  EXPECT_EQ(c.npu[2].operands[1].addr_type, 4u);
  EXPECT_EQ(c.npu[2].operands[1].offset, c.npu[1].operands[1].offset + 12);
  ASSERT_EQ(c.head["ops"].size(), 2u);
  EXPECT_EQ(c.head["ops"][1]["op_name"], "out");
  EXPECT_EQ(c.head["ops"][1]["shape"], nlohmann::json::array({2, 3}));
  EXPECT_EQ(c.head["cpu_out_len"], 24);
  bool found = false;
  for (const auto& rec : c.ops.records)
    if (rec.op_type_id == 5017) {
      found = true;
      ASSERT_EQ(rec.attr.size(), 3u);
      EXPECT_EQ(rec.attr[0], 0x10000u);
      EXPECT_EQ(rec.attr[1], static_cast<uint32_t>(c.npu[1].operands[0].offset));
      EXPECT_EQ(rec.input_ops_num, 2);
    }
  EXPECT_TRUE(found);
}

TEST(EndToEndUnary, SeriesOnConstantDataFoldedOrComputedByTheDevice) {
  // The Sigmoid of an input INPUT_DATA fixes is folded exactly; the Sigmoid
  // in a loop body over that value and the one after a Pad of a constant
  // are computed by the device, from the table on the NPU, exactly on the
  // MCU. The numeric check (run on every compile) must tell which is which:
  // the output mixes both.
  const std::string io = "INPUT_OPS: {input: [3], fixed: [3]}\nINPUT_DATA: {fixed: [0.459, -1.5, 2.25]}\n"
                         "OUTPUT_OPS: [out]\n";
  const struct {
    const char* settings;
    const char* series_command;
  } cases[] = {{"", "Maclaurin/25"}, {"ZRK: true\n", "Maclaurin/25"}, {"ACT_FUNC_USE_NPU: false\n", "Mcu/25"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const Container got = compile("unary_series_constant_inputs", io + c.settings);
    const std::vector<std::string> k = kinds(got.npu);
    EXPECT_EQ(std::count(k.begin(), k.end(), c.series_command), 2) << ::testing::PrintToString(k);
  }
}

TEST(EndToEndUnary, SigmoidOfArgumentsPastTheTableBounds) {
  // sigmoid(5000 * x) next to sigmoid of +inf, -inf, NaN and 7581: the
  // numeric check's inputs put 5000 * x past +-7580 on both sides, where the
  // Sigmoid row's outer polynomials no longer hold. Its command has the
  // device clamp the argument into [-7580, 7580] (bounds exact in both
  // element formats), so every result stays within the row's stated
  // accuracy, checked on the device model in both modes.
  const std::string io = "INPUT_OPS: {x: [2, 4]}\nOUTPUT_OPS: [y]\n";
  for (const char* settings : {"", "ZRK: true\n"}) {
    SCOPED_TRACE(settings);
    const Container got = compile("unary_sigmoid_far", io + settings);
    int sigmoids = 0;
    for (const qxfile::Command& cmd : got.npu) {
      if (cmd.name != "Maclaurin" || cmd.type_id != 25) continue;
      ++sigmoids;
      EXPECT_EQ(cmd.aux, 1u);  // the limit flag
      ASSERT_TRUE(cmd.table_carried);
      std::vector<double> span;
      for (std::size_t i = 0; i < 4; ++i) {
        if (cmd.elem_bytes == 2) {
          uint16_t h;
          std::memcpy(&h, &cmd.span[2 * i], 2);
          span.push_back(static_cast<double>(std::bit_cast<_Float16>(h)));
        } else {
          float f;
          std::memcpy(&f, &cmd.span[4 * i], 4);
          span.push_back(f);
        }
      }
      EXPECT_EQ(cmd.elem_bytes, *settings ? 2u : 4u);
      EXPECT_EQ(span, (std::vector<double>{-7580, -6, 6, 7580}));
    }
    EXPECT_EQ(sigmoids, 1);
  }
}
