// Whole compiles of graphs with binary elementwise ops: the commands and
// records in the container the real program writes, and a refused fusion.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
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

qtest::RunResult compile(const qtest::TempDir& dir, const std::string& fixture, const std::string& yaml) {
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
  return qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
}

Container read_container(const qtest::TempDir& dir) {
  return qtest::decode_container(qtest::read_file(dir.file("out.bin")));
}

TEST(EndToEndBinary, RowAdditionThenScalarDivision) {
  qtest::TempDir dir;
  const auto r = compile(dir, "binary_div", "INPUT_OPS: {input: [3, 3]}\nOUTPUT_OPS: [out]\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos);
  const Container c = read_container(dir);

  ASSERT_EQ(c.head["ops"].size(), 2u);
  EXPECT_EQ(c.head["ops"][1]["op_name"], "out");
  EXPECT_EQ(c.head["ops"][1]["shape"], nlohmann::json::array({3, 3}));
  EXPECT_EQ(c.head["cpu_out_len"], 64);  // the quotient's booking, whole 64-byte lines

  // Three row additions, then Div_1, the multiplication and Div_2.
  ASSERT_EQ(c.npu.size(), 6u);
  for (int k = 0; k < 3; ++k) {
    const auto& add = c.npu[static_cast<std::size_t>(k)];
    EXPECT_EQ(add.name, "Add");
    EXPECT_EQ(add.operands[0].addr_type, 3u);  // the model input, row k
    EXPECT_EQ(add.operands[0].offset, 12 * k);
    EXPECT_EQ(add.operands[0].length, 3u);
    EXPECT_EQ(add.operands[1].offset, c.npu[0].operands[1].offset);  // the constant row, every time
    EXPECT_EQ(add.next, c.npu[static_cast<std::size_t>(k + 1)].offset);
  }
  const auto& div1 = c.npu[3];
  const auto& mul = c.npu[4];
  const auto& div2 = c.npu[5];
  EXPECT_EQ(div1.name, "Mcu");
  EXPECT_EQ(div1.aux, 5015u);
  EXPECT_EQ(div1.ints, std::vector<int32_t>{1});
  EXPECT_EQ(div1.next, div1.offset);  // linked to itself
  EXPECT_EQ(mul.name, "OneMultiplier");
  EXPECT_EQ(mul.multiplier, 0u);
  EXPECT_EQ(mul.operands[0].offset, c.npu[0].operands[2].offset);  // the sum
  EXPECT_EQ(mul.operands[1].addr_type, 4u);                          // straight into the output
  EXPECT_EQ(mul.operands[1].length, 9u);
  EXPECT_EQ(mul.next, div2.offset);
  EXPECT_EQ(div2.aux, 5016u);
  EXPECT_EQ(div2.next, -1);

  // The output's record is Div_2's: the quotient's address and shape.
  const qxfile::OpRecord* out_rec = nullptr;
  for (const auto& rec : c.ops.records)
    if (rec.op_type_id == 5016) out_rec = &rec;
  ASSERT_NE(out_rec, nullptr);
  EXPECT_EQ(out_rec->addr_type, 4u);
  EXPECT_EQ(out_rec->output_addr, static_cast<uint32_t>(mul.operands[1].offset));
  EXPECT_EQ(out_rec->shape, (std::vector<int32_t>{3, 3}));
}

TEST(EndToEndBinary, NchwBiasAddIsFusedIntoTheConvolution) {
  qtest::TempDir dir;
  const auto r = compile(dir, "binary_conv_bias", "INPUT_OPS: {input: [1, 3, 4, 4]}\nOUTPUT_OPS: [\"logits(merged)\"]\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Container c = read_container(dir);
  ASSERT_EQ(c.head["ops"].size(), 2u);
  EXPECT_EQ(c.head["ops"][1]["op_name"], "logits(merged)");
  EXPECT_EQ(c.head["ops"][1]["shape"], nlohmann::json::array({1, 2, 3, 3}));
  std::size_t fused = 0;
  for (const auto& cmd : c.npu) {
    EXPECT_NE(cmd.name, "Add");
    if (cmd.name == "Conv2D_Add") ++fused;
  }
  EXPECT_EQ(fused, 1u);
  for (const auto& rec : c.ops.records) {
    EXPECT_NE(rec.op_type_id, 32);  // no BiasAdd record
    EXPECT_NE(rec.op_type_id, 35);  // nor a Conv2D one
  }
}

// The records of one op type, in program order.
std::vector<const qxfile::OpRecord*> records_of(const Container& c, int32_t type_id) {
  std::vector<const qxfile::OpRecord*> out;
  for (const auto& rec : c.ops.records)
    if (rec.op_type_id == type_id) out.push_back(&rec);
  return out;
}

constexpr int32_t kConv2D = 35, kAdd = 20, kConv2DAdd = 8001;

// An Add that stays on its own reads the convolution's result.
void expect_reads_a_convolution(const Container& c, const qxfile::OpRecord& add) {
  ASSERT_EQ(add.input_slots.size(), 2u);
  const qxfile::OpRecord* conv = c.ops.at(add.input_slots[0]);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->op_type_id, kConv2D);
}

TEST(EndToEndBinary, OnlyAPerChannelAdditionIsFusedIntoTheConvolution) {
  // fusion_conv_add: [2, 2, 2, 2] results plus constants along the width
  // (w, v), per batch item (n) and per channel (c [1, 2, 1, 1], c3 [2, 1, 1]).
  qtest::TempDir dir;
  const auto r = compile(dir, "fusion_conv_add",
                         "INPUT_OPS: {x: [2, 1, 3, 3]}\nOUTPUT_OPS: [out_w, out_n, out_c, out_c3, out_v]\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Container c = read_container(dir);

  // The per-channel constants go into the convolution command, one value
  // per output channel; the others stay Adds after a plain convolution.
  std::vector<std::vector<float>> addends;
  for (const auto& cmd : c.npu)
    if (cmd.name == "Conv2D_Add") {
      ASSERT_EQ(cmd.operands.size(), 4u);
      addends.push_back(cmd.operands[2].f32());
    }
  EXPECT_EQ(addends, (std::vector<std::vector<float>>{{3, 4}, {5, 6}}));
  EXPECT_EQ(records_of(c, kConv2DAdd).size(), 2u);
  EXPECT_EQ(records_of(c, kConv2D).size(), 3u);
  const auto adds = records_of(c, kAdd);
  ASSERT_EQ(adds.size(), 3u);
  for (const auto* add : adds) {
    expect_reads_a_convolution(c, *add);
    EXPECT_EQ(add->shape, (std::vector<int32_t>{2, 2, 2, 2}));
  }
}

TEST(EndToEndBinary, AConvolutionThatIsAnOutputStaysAndTheAddRunsAlone) {
  qtest::TempDir dir;
  const auto r = compile(dir, "fusion_conv_add", "INPUT_OPS: {x: [2, 1, 3, 3]}\nOUTPUT_OPS: [conv_c3, out_c3]\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Container c = read_container(dir);
  std::vector<std::string> outputs;
  for (const auto& op : c.head["ops"])
    if (op["op_name"] != "x") outputs.push_back(op["op_name"]);
  EXPECT_EQ(outputs, (std::vector<std::string>{"conv_c3", "out_c3"}));

  // conv_c3 writes its result into the output region; add_c3 reads it there.
  const auto adds = records_of(c, kAdd);
  ASSERT_EQ(adds.size(), 4u);  // add_w, add_n, add_c3 and add_v
  const qxfile::OpRecord* conv_c3 = nullptr;
  for (const auto* rec : records_of(c, kConv2D))
    if (rec->addr_type == 4u) conv_c3 = rec;
  ASSERT_NE(conv_c3, nullptr);
  int readers = 0;
  for (const auto* add : adds) {
    expect_reads_a_convolution(c, *add);
    readers += add->input_slots[0] == conv_c3->offset;
  }
  EXPECT_EQ(readers, 1);
  EXPECT_EQ(records_of(c, kConv2DAdd).size(), 1u);  // add_c only
}

// A division by one element runs as Div_1 (the reciprocal, handed to the
// command right after it), the multiplication and Div_2. Div_1 runs with
// its division, in its branch, whether the divisor comes from outside the
// branch (a constant nothing ties to it) or from its pivot. A division in a
// branch that a predicate known while compiling leaves out never runs, and
// neither may its reciprocal step: that step would hand over into the
// division and run on from there in place of the branch taken. Every
// compile is run on the device model and compared with the reference by
// run_quarlix; ControlWalk.ADivisionsReciprocalStepRunsInItsBranchOnly walks
// both predicate values.
TEST(EndToEndBinary, AScalarDivisionInABranchCompilesRight) {
  const struct {
    std::string fixture, data;
  } cases[] = {
      {"binary_div_branch", ""},
      {"binary_div_branch", "INPUT_DATA: {p: [false]}\n"},  // a predicate known while compiling
      {"binary_div_branch", "INPUT_DATA: {p: [true]}\n"},   // the division's branch left out
      {"binary_div_branch_pivot", ""},
      {"binary_div_branch_pivot", "INPUT_DATA: {p: [false]}\n"},
      {"binary_div_branch_pivot", "INPUT_DATA: {p: [true]}\n"},
      // the division left out is read by nothing
      {"binary_div_untaken", ""},
      {"binary_div_untaken", "INPUT_DATA: {p: [false]}\n"},
      {"binary_div_untaken", "INPUT_DATA: {p: [true]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture + " " + c.data);
    qtest::TempDir dir;
    const auto r = compile(dir, c.fixture, "INPUT_OPS: {x: [2, 6, 8], p: []}\nOUTPUT_OPS: [c/M]\n" + c.data);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  }
}

// A BiasAdd the compiler can't write is refused with one [ERROR] line naming
// it, never an internal [BUG] line.
TEST(EndToEndBinary, ABiasAddThatCannotCompileIsRefusedNamingIt) {
  const std::string unfused =
      "[ERROR] BiasAdd out: an NCHW bias addition runs only fused into the convolution before it, and it cannot be "
      "fused: ";
  const struct {
    std::string fixture, inputs, output, error;
  } cases[] = {
      {"binary_bias_alone", "{input: [1, 2, 2, 2]}", "out", unfused + "its input is not a convolution"},
      {"binary_bias_input", "{input: [1, 2, 2, 2], bias_in: [2]}", "input_bias",
       "[ERROR] BiasAdd input_bias: an NCHW bias addition runs only fused into the convolution before it, and it "
       "cannot be fused: the bias bias_in is not known at compile time"},
      {"binary_bias_no_format", "{input: [1, 2, 2, 2]}", "out", "[ERROR] BiasAdd out: attribute data_format missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    qtest::TempDir dir;
    const auto r = compile(dir, c.fixture, "INPUT_OPS: " + c.inputs + "\nOUTPUT_OPS: [" + c.output + "]\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.error + "\nError! Now Exit..."), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("[BUG]"), std::string::npos) << r.out;
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  }
}

}  // namespace
