// The whole-program check that every end-to-end compile goes through
// (test_helper's run_quarlix): each kind of wrong address it must catch,
// planted in a sound program, and compiles that once wrote such programs.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_check.h"
#include "test_helper.h"

namespace {

const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n";

// A sound program with its op listing: a model input split on the CPU,
// the parts (views of the split's data) joined, reshaped and cut
// (slicing_e2e).
qcheck::Program sound_program() {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "slicing_e2e", "model.pb");
  qtest::write_config(dir, kBase + "DEBUG_INFO_ENABLE: true\nINPUT_OPS: {input: [2, 6]}\nOUTPUT_OPS: [out]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return qcheck::read_container(qtest::read_file(dir.file("out.bin")));
}

qcheck::ListedOp& listed(qcheck::Program& p, const std::string& name) {
  for (auto& op : p.listed)
    if (op.name == name) return op;
  throw std::runtime_error("no op " + name);
}

qxfile::OpRecord& record_of(qcheck::Program& p, const std::string& name) {
  const int64_t index = listed(p, name).index;
  for (auto& rec : p.ops.records)
    if (rec.op_id == index) return rec;
  throw std::runtime_error("no record of " + name);
}

struct Planted {
  const char* what;
  std::function<void(qcheck::Program&)> plant;
  std::string fault;  // a piece of the fault text expected
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.what; }

class PlantedFault : public testing::TestWithParam<Planted> {};

TEST(ProgramCheck, SoundProgramPasses) {
  const qcheck::Program p = sound_program();
  EXPECT_FALSE(p.listed.empty());
  EXPECT_EQ(qcheck::check_program(p), std::vector<std::string>{});
}

TEST_P(PlantedFault, IsReportedWithTheOp) {
  qcheck::Program p = sound_program();
  GetParam().plant(p);
  const std::vector<std::string> faults = qcheck::check_program(p);
  bool found = false;
  std::string all;
  for (const auto& f : faults) {
    found = found || f.find(GetParam().fault) != std::string::npos;
    all += f + "\n";
  }
  EXPECT_TRUE(found) << "expected \"" << GetParam().fault << "\" among:\n" << all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedFault,
    testing::Values(
        Planted{"AliasInAnotherRegion",
                [](qcheck::Program& p) { listed(p, "rs").addr_type = 3; },
                "op rs (Reshape) names input [80, 128), but the data of its target cat lies at common [80, 128)"},
        Planted{"ViewPastItsParent",
                [](qcheck::Program& p) { listed(p, "sp:1").cpu_addr += 48; },
                "op sp:1 (Split_1) names common [104, 128), outside the data of sp at common [32, 80)"},
        Planted{"RecordInAnotherRegion",
                [](qcheck::Program& p) { record_of(p, "out").addr_type = 1; },
                "op out (Slice): its record says common"},
        Planted{"SlotNamingAnotherRecord",
                [](qcheck::Program& p) {
                  auto& rec = record_of(p, "out");
                  rec.input_slots.at(0) = p.ops.records.at(0).offset;
                },
                "op out (Slice): input slot 0 names the record of op 0"},
        Planted{"OperandPastTheInput",
                [](qcheck::Program& p) {
                  auto& src = p.npu.at(1).operands.at(0);
                  src.addr_type = 3;
                  src.offset = 40;
                },
                "op cat (ConcatV2): MatrixCopy at 20: its source input [40, 64) runs outside the region of 48 bytes"},
        Planted{"OperandOnAnotherInput",
                [](qcheck::Program& p) { p.npu.at(1).operands.at(0).offset = 0; },
                "op cat (ConcatV2): MatrixCopy at 20: its source common [0, 24) holds data of op split_axis (Const)"},
        Planted{"ReadBeforeWritten",
                [](qcheck::Program& p) { std::swap(p.npu.front(), p.npu.back()); },
                "is read before it is written"},
        Planted{"OutputNeverWritten",
                [](qcheck::Program& p) { p.npu.pop_back(); },
                "model output out: output [0, 24) is not all written by the program"}),
    [](const auto& info) { return std::string(info.param.what); });

// Aliases (Reshape, Identity) of ops that live inside other data: a
// Transpose that moves no data, a part of a Split. Each must read exactly
// its target's memory; the program check that run_quarlix makes after the
// compile reports every alias naming another region.
TEST(ProgramCheckCatches, AliasesOfViewsReadTheirTargetsMemory) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "check_alias_views", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {input: [2, 1, 3], rows: [2, 6]}\nOUTPUT_OPS: [out_t, out_s, out_r]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
}

struct PortCase {
  const char* what;
  const char* fixture;
  const char* producer;
  const char* port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.what; }

class PortPastTheOutputs : public testing::TestWithParam<PortCase> {};

// A consumer naming a port its producer does not have is refused with one
// error line that names the producer and the port; no program is written.
TEST_P(PortPastTheOutputs, IsRefused) {
  const PortCase& c = GetParam();
  qtest::TempDir dir;
  qtest::copy_fixture(dir, c.fixture, "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {input: [2, 6]}\nOUTPUT_OPS: [out]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::size_t at = r.out.find("[ERROR]");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find(c.producer), std::string::npos) << line;
  EXPECT_NE(line.find(c.port), std::string::npos) << line;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
}

INSTANTIATE_TEST_SUITE_P(Cases, PortPastTheOutputs,
                         testing::Values(PortCase{"SplitPart3Of2", "check_port_split", "sp", "3"},
                                         PortCase{"UnpackPart4Of2", "check_port_unpack", "up", "4"},
                                         PortCase{"Port1OfASingleOutput", "check_port_single", "sq", "1"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
