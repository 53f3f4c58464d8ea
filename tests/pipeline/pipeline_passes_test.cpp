// The passes of a compile on real fixtures, through the real command
// library: preparation, roles, ordering, command generation and the parcel.
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "decode.h"
#include "config_test_util.h"
#include "error_text.h"
#include "graph_test_util.h"
#include "quarlix/cmdlink/records.h"
#include "quarlix/config/config.h"
#include "quarlix/grouping/group.h"
#include "quarlix/pipeline/ops_manager.h"
#include "quarlix/support/memmap.h"

namespace {

using quarlix::Config;
using quarlix::OpPtr;
using quarlix::OpsManager;

// Compiles the configured model in this process up to the parcel.
struct Compiled {
  explicit Compiled(const std::string& fixture, const std::string& io_yaml, const std::string& extra = "",
                    bool verbose = false) {
    cfgtest::load_config(dir, std::string(cfgtest::kBaseYaml) + io_yaml + extra, fixture, verbose);
    manager = std::make_unique<OpsManager>();
  }
  ~Compiled() {
    if (manager) {
      try {
        manager->close();
      } catch (...) {
      }
    }
  }
  std::string process() {
    return qtest::error_text<std::exception>([&] {
      manager->process_ops(Config::GRAPH_DEF->node(), Config::INPUT_OPS, Config::OUTPUT_OPS, Config::INPUT_DATA);
    });
  }
  OpPtr op(const std::string& name) const {
    OpPtr found;
    for (const OpPtr& o : manager->ops())
      if (o->name() == name) found = o;
    return found;
  }
  qtest::TempDir dir;
  std::unique_ptr<OpsManager> manager;
};

std::string inflate(const std::string& z) {
  std::string out(1 << 20, '\0');
  uLongf n = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()),
                       z.size()),
            Z_OK);
  out.resize(n);
  return out;
}

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(GraphPreparation, AGraphOutOfTopologicalOrderIsRefused) {
  Compiled c("e2e_unordered", "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\n");
  EXPECT_EQ(c.process(), "[BUG] generate op shape and exe info error");
}

struct RoleExpect {
  const char* op;
  const char* io_type;
  int64_t addr_type;
  const char* real_output;  // "" = none
};
struct RoleCase {
  const char* what;
  const char* fixture;
  const char* io_yaml;
  std::vector<RoleExpect> expect;
};

void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.what; }

class Roles : public testing::TestWithParam<RoleCase> {};

// Each case in a process of its own (program order and address map are
// process-wide).
TEST_P(Roles, InputsOutputsAndTheirAliases) {
  const RoleCase& k = GetParam();
  Compiled c(k.fixture, k.io_yaml);
  ASSERT_EQ(c.process(), "");
  for (const auto& e : k.expect) {
    OpPtr op = c.op(e.op);
    ASSERT_TRUE(op) << e.op;
    EXPECT_EQ(op->io_type(), e.io_type) << e.op;
    EXPECT_EQ(op->cpu_addr_type(), e.addr_type) << e.op;
    EXPECT_EQ(op->real_output_op() ? op->real_output_op()->name() : "", e.real_output) << e.op;
  }
}

using namespace quarlix::cmdlink;
INSTANTIATE_TEST_SUITE_P(
    Cases, Roles,
    testing::Values(
        RoleCase{"PlainOutput", "e2e_shapes", "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\n",
                 {{"input", "in", CPU_IN_ADDR, ""},
                  {"id", "fake_in", CPU_IN_ADDR, ""},
                  {"r", "fake_in", CPU_IN_ADDR, ""},
                  {"out", "out", CPU_OUT_ADDR, ""},
                  {"perm", "", CPU_COMMON_ADDR, ""},
                  {"halves", "", CPU_COMMON_ADDR, ""}}},
        // An output that aliases a computed op: the op owning the data and
        // the output's own aliases carry the output's data.
        RoleCase{"OutputAliasesAComputedOp", "e2e_alias_out", "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out2]\n",
                 {{"input", "in", CPU_IN_ADDR, ""},
                  {"in_id", "fake_in", CPU_IN_ADDR, ""},
                  {"t", "fake_out", CPU_OUT_ADDR, "out2"},
                  {"out2", "out", CPU_OUT_ADDR, ""},
                  {"out2_id", "fake_out", CPU_OUT_ADDR, "out2"}}},
        // Two outputs of one alias family: both stay "out"; the shared op
        // carries the later one.
        RoleCase{"TwoOutputsOneFamily", "e2e_alias_out",
                 "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out2, out2_id]\n",
                 {{"t", "fake_out", CPU_OUT_ADDR, "out2_id"},
                  {"out2", "out", CPU_OUT_ADDR, ""},
                  {"out2_id", "out", CPU_OUT_ADDR, ""}}}),
    [](const auto& info) { return std::string(info.param.what); });

struct InputOutputCase {
  const char* what;
  const char* output;
  const char* error;
};
void PrintTo(const InputOutputCase& c, std::ostream* os) { *os << c.what; }

class InputAsOutput : public testing::TestWithParam<InputOutputCase> {};

TEST_P(InputAsOutput, IsRefusedInsteadOfLosingTheInterface) {
  const InputOutputCase& k = GetParam();
  Compiled c("e2e_alias_out", std::string("INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [") + k.output + "]\n");
  EXPECT_EQ(c.process(), k.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputAsOutput,
    testing::Values(InputOutputCase{"AliasOfInput", "in_id",
                                    "[ERROR] config OUTPUT_OPS error, output op in_id only aliases the model "
                                    "input input, which is not supported"},
                    InputOutputCase{"InputItself", "input",
                                    "[ERROR] config OUTPUT_OPS error, output op input is a model input, which "
                                    "is not supported"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(PassOrder, OpsAreSortedAndGroupedAndTheOutputCheckSeesTheFinalList) {
  Compiled c("e2e_shapes", "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\n");
  ASSERT_EQ(c.process(), "");
  const auto& ops = c.manager->ops();
  ASSERT_EQ(ops.size(), 13u);
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i]->op_id(), static_cast<int64_t>(i));
  const auto& groups = c.manager->partitioner().groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->ops(), ops);

  testing::internal::CaptureStdout();
  c.manager->statistics();
  const std::string stats = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stats,
            "Placeholder = 1\nIdentity = 1\nConst = 5\nReshape = 1\nRange = 1\nTranspose = 1\n"
            "Shape = 1\nRank = 1\nFill = 1\n");
}

TEST(PassOrder, AMissingOutputIsReportedAfterThePasses) {
  Compiled c("e2e_shapes", "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [nowhere, out]\n");
  testing::internal::CaptureStdout();
  const std::string err = c.process();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] config OUTPUT_OPS error, output ops nowhere in config file are not in pb file.\n");
  EXPECT_EQ(err, "Some output_ops are mismatch!");
  EXPECT_EQ(c.manager->ops().size(), 13u);  // sorted before the check
}

// The configuration holds the only reference to the model, which goes
// during the compile: the ops that read their node's attributes after their
// construction (a MatMul's transposition, a TensorArrayV3's dynamic size, a
// fold in the type the node declares) and the expansions (convolution,
// pooling and Softmax steps) compile as with the model kept. (Under the
// sanitizers a read of the model after it went fails the test.)
struct LetGoCase {
  const char* fixture;
  const char* config;
  std::vector<std::string> types;                            // op types the compile made
  std::vector<std::pair<std::string, std::string>> values;  // op, folded value as its text shows it
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.fixture; }

class ModelLetGo : public testing::TestWithParam<LetGoCase> {};

TEST_P(ModelLetGo, WhileTheOpsThatReadTheirNodesCompileUnchanged) {
  const LetGoCase& c = GetParam();
  Compiled compiled(c.fixture, c.config);
  ASSERT_EQ(Config::GRAPH_DEF.use_count(), 1);
  ASSERT_EQ(compiled.process(), "");
  EXPECT_EQ(Config::GRAPH_DEF, nullptr);
  std::map<std::string, int> made;
  for (const OpPtr& op : compiled.manager->ops()) ++made[op->type()];
  for (const std::string& type : c.types) EXPECT_GT(made[type], 0) << type;
  for (const auto& [name, value] : c.values) {
    const OpPtr op = compiled.op(name);
    ASSERT_TRUE(op) << name;
    EXPECT_NE(op->str().find("value: " + value + "\n"), std::string::npos) << name << ": " << op->str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelLetGo,
    testing::Values(
        LetGoCase{"mcu_conv_pool", "INPUT_OPS: {x: [1, 3, 3, 2]}\nOUTPUT_OPS: [conv, pool]\n",
                  {"Conv2D_1", "MaxPool_1"}, {}},
        LetGoCase{"softmax_mean", "INPUT_OPS: {input: [2, 3, 4]}\nOUTPUT_OPS: [out]\nACT_FUNC_USE_NPU: true\n",
                  {"Softmax_1", "Softmax_2", "Softmax_3", "Softmax_4"}, {}},
        LetGoCase{"mcu_tensor_array", "INPUT_OPS: {x: [2, 2], y: [2]}\nOUTPUT_OPS: [neg, gather]\n",
                  {"TensorArrayV3"}, {}},
        LetGoCase{"conv_chain", "INPUT_OPS: {input: [1, 6, 6, 2]}\nOUTPUT_OPS: [out]\n", {"MatMul", "Pad"}, {}},
        LetGoCase{"fold_int_wrap",
                  "INPUT_OPS: {input: [17], p64: [1]}\nOUTPUT_OPS: [out]\n"
                  "INPUT_DATA: {p64: [-9223372036854775808]}\n",
                  {},
                  {{"u8_add", "[44]"}, {"i32_add", "[-2147483648]"}, {"i8_mean", "[-28]"}, {"u8_pow", "[0]"}}}),
    [](const auto& info) { return std::string(info.param.fixture); });

// The first configured output that no op bears is the one reported,
// wherever it stands in the list; an entry that is not a name bears none.
struct MissingOutputCase {
  const char* what;
  const char* outputs;
  const char* missing;  // empty: the compile goes on
};

void PrintTo(const MissingOutputCase& c, std::ostream* os) { *os << c.what; }

class MissingOutput : public testing::TestWithParam<MissingOutputCase> {};

TEST_P(MissingOutput, TheFirstOneIsReported) {
  const MissingOutputCase& c = GetParam();
  Compiled compiled("e2e_shapes", std::string("INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: ") + c.outputs + "\n");
  testing::internal::CaptureStdout();
  const std::string err = compiled.process();
  const std::string out = testing::internal::GetCapturedStdout();
  if (*c.missing == 0) {
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(compiled.op("out")->io_type(), "out");
  } else {
    EXPECT_EQ(out, std::string("[ERROR] config OUTPUT_OPS error, output ops ") + c.missing +
                       " in config file are not in pb file.\n");
    EXPECT_EQ(err, "Some output_ops are mismatch!");
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, MissingOutput,
                         testing::Values(MissingOutputCase{"AllFound", "[out]", ""},
                                         MissingOutputCase{"LastMissing", "[out, nowhere]", "nowhere"},
                                         MissingOutputCase{"TwoMissing", "[nowhere, gone, out]", "nowhere"},
                                         MissingOutputCase{"NotAName", "[out, 7, gone]", "7"},
                                         MissingOutputCase{"NamedTwice", "[out, out]", ""}),
                         [](const auto& info) { return std::string(info.param.what); });

class CommandGeneration : public testing::TestWithParam<bool> {};

TEST_P(CommandGeneration, WritesGroupsThenLinksAndPatches) {
  const bool zrk = GetParam();
  Compiled c("e2e_shapes", "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\n",
             zrk ? "ZRK: true\nFLOAT16: true\nFLOAT16_EXP_BITS: 5\n" : "", /*verbose=*/true);
  testing::internal::CaptureStdout();
  ASSERT_EQ(c.process(), "");
  const std::string printed = testing::internal::GetCapturedStdout();
  quarlix::Parcel p = c.manager->pack_into_parcel();

  // With VERBOSE the listing is printed once, between its banners.
  const std::string listing = quarlix::groups_listing(c.manager->partitioner().groups());
  EXPECT_EQ(printed, "---------GROUPS---------\n" + listing.substr(0, listing.rfind("total groups")) +
                         "total groups: 1\n------------------------\n");
  EXPECT_EQ(inflate(p.external_info()), listing);

  // The head describes the files and the address map.
  EXPECT_EQ(p.head.npu_content_len, static_cast<int64_t>(p.head.npu_content.size()));
  EXPECT_EQ(p.head.ops_content_len, static_cast<int64_t>(p.head.ops_content.size()));
  const auto offs = quarlix::AddrManager::get_all_addr();
  EXPECT_EQ(p.head.cpu_content_len, offs.at("CPU_COMMON_OFFS"));
  EXPECT_EQ(p.head.cpu_in_len, 6 * (zrk ? 2 : 4));
  EXPECT_EQ(p.head.cpu_out_len, 6 * (zrk ? 2 : 4));
  EXPECT_EQ(p.head.npu_content_len, offs.at("NPU_OFFS"));
  EXPECT_EQ(p.ops, c.manager->ops());

  const auto cmds = qxfile::decode_npu(bytes(p.head.npu_content));
  const OpPtr out = c.op("out");
  EXPECT_EQ(c.manager->partitioner().groups()[0]->npu_offs(), 0);
  std::vector<std::string> names;
  for (const auto& cmd : cmds) names.push_back(cmd.name);
  if (zrk) {
    // The public firmware command opens the group and leads into the
    // Transpose's private firmware command, which carries its op type id, is
    // the op's first command and leads on to its transpose.
    ASSERT_EQ(names, (std::vector<std::string>{"Firmware", "Firmware", "Transpose"}));
    EXPECT_EQ(cmds[0].offset, 0);
    EXPECT_EQ(cmds[0].aux, 0u);
    EXPECT_EQ(cmds[0].next, cmds[1].offset);
    EXPECT_EQ(cmds[1].aux, static_cast<uint32_t>(out->type_id()));
    EXPECT_EQ(cmds[1].offset, out->npu_addr());
    EXPECT_EQ(cmds[1].next, cmds[2].offset);
  } else {
    ASSERT_EQ(names, (std::vector<std::string>{"Transpose"}));
    EXPECT_EQ(cmds.back().offset, out->npu_addr());
  }
  EXPECT_EQ(cmds.back().next, -1);  // nothing runs after the output

  // One record per op, in group order, each with its inputs resolved.
  const auto records = qxfile::decode_ops(bytes(p.head.ops_content));
  ASSERT_EQ(records.records.size(), c.manager->ops().size());
  for (std::size_t i = 0; i < records.records.size(); ++i) {
    const auto& r = records.records[i];
    const OpPtr& op = c.manager->ops()[i];
    EXPECT_EQ(r.op_id, static_cast<int32_t>(i));
    EXPECT_EQ(r.op_type_id, op->type_id()) << op->name();
    EXPECT_EQ(r.input_ops_num, static_cast<int32_t>(op->input_ops().size())) << op->name();
    for (int32_t slot : r.input_slots) EXPECT_GE(slot, 0) << op->name();
    EXPECT_EQ(static_cast<int64_t>(r.addr_type), op->cpu_addr_type()) << op->name();
  }
  const auto& out_rec = records.records[static_cast<std::size_t>(out->op_id())];
  EXPECT_EQ(static_cast<int64_t>(out_rec.cmd_addr), out->npu_addr());
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandGeneration, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Zrk16" : "Float32"; });

}  // namespace
