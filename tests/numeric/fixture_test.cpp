// Small graphs for what only random graphs used to catch: each is compiled by
// the real quarlix program, and every compile is run on the device model and
// compared with the model (the numeric check of run_quarlix). A wrong view
// offset, a broadcast flag on the wrong operand, a 16-bit constant rounded
// the wrong way or a cast folded by rounding fails here.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_decode.h"
#include "test_helper.h"

namespace {

const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n";

qtest::DecodedContainer compile(const std::string& fixture, const std::string& yaml) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  if (r.status != 0) return {};
  return qtest::decode_container(qtest::read_file(dir.file("out.bin")));
}

const qxfile::Command* first_named(const qtest::DecodedContainer& c, const std::string& name) {
  for (const qxfile::Command& cmd : c.npu)
    if (cmd.name == name) return &cmd;
  return nullptr;
}

class NumericFixture : public testing::TestWithParam<bool> {
 protected:
  bool zrk() const { return GetParam(); }
  std::string mode() const { return zrk() ? "ZRK: true\n" : ""; }
  int element_bytes() const { return zrk() ? 2 : 4; }
};

// The Mul reads the slice eight elements into x, in the input region.
TEST_P(NumericFixture, SliceViewWithABeginReadByTheNpu) {
  const auto c = compile("numeric_slice_view", mode() + "INPUT_OPS: {x: [4, 8], y: [2, 8]}\nOUTPUT_OPS: [out]\n");
  const qxfile::Command* mul = first_named(c, "Mul");
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(mul->operands[0].addr_type, 3u);
  EXPECT_EQ(mul->operands[0].offset, 8 * element_bytes());
  EXPECT_EQ(mul->operands[0].length, 16u);
}

// The first operand is the one broadcast, for each of the three ops.
TEST_P(NumericFixture, FirstOperandBroadcastByTheMcu) {
  const auto c =
      compile("numeric_broadcast_first", mode() + "INPUT_OPS: {a: [1, 8], b: [4, 8]}\nOUTPUT_OPS: [add, sub, mul]\n");
  for (const char* op : {"Add", "Sub", "Mul"}) {
    const qxfile::Command* cmd = first_named(c, op);
    ASSERT_NE(cmd, nullptr) << op;
    EXPECT_EQ(cmd->operands[0].length, 32u) << op;
  }
}

TEST_P(NumericFixture, ConstantCopiedIntoAnOutput) {
  compile("numeric_const_output", mode() + "INPUT_OPS: {x: [4]}\nOUTPUT_OPS: [joined, y]\n");
}

TEST_P(NumericFixture, CastFoldTruncatesTowardZero) {
  compile("numeric_cast_fold", mode() + "INPUT_OPS: {x: [10]}\nOUTPUT_OPS: [out]\n");
}

// Control inputs that only order ops are no data: AddN adds two values, Pack
// stacks two tensors, ConcatV2 reads its axis from its last data input (an
// extra input made AddN add the control input's value and Pack stack it).
TEST_P(NumericFixture, ControlInputsThatOnlyOrderOps) {
  compile("numeric_control_inputs", mode() + "INPUT_OPS: {x: [2, 4], y: [2, 4]}\nOUTPUT_OPS: [addn, pack, concat, relu]\n");
}

// A Const's control input from a Conv2D's filter leaves the filter a
// constant of the Conv2D alone.
TEST_P(NumericFixture, ConstantWithAControlInputFromAFilter) {
  compile("numeric_control_const", mode() + "INPUT_OPS: {x: [1, 4, 4, 2]}\nOUTPUT_OPS: [y]\n");
}

// An input given at compile time holds its data in its own type: compared
// with Relu of itself (folded, so rounded to 32 bits) it is equal wherever
// it is not negative, for data that no 32-bit float holds exactly too.
TEST_P(NumericFixture, InputDataFoldedInItsType) {
  compile("numeric_input_data_fold",
          mode() + "INPUT_OPS: {x: [4], y: [4]}\nINPUT_DATA: {x: [1.707, -1.518, 0.57, 0.0]}\nOUTPUT_OPS: [out]\n");
}

// The forms below were each shown wrong by one changed line of the compiler
// that no graph of the suite noticed. Run, they fail on the device model or
// against the model's values.

// Transposes that swap two runs of axes after leading axes of more than one
// element: one matrix transpose of the buffer leaves all but the first
// leading index's data unwritten.
TEST_P(NumericFixture, TransposeAfterLeadingAxes) {
  compile("numeric_transpose_leading", mode() + "INPUT_OPS: {x: [2, 3, 4], y: [2, 3, 4, 5]}\n"
                                                "OUTPUT_OPS: [t3, t4, t4_neg]\n");
}

// Float Ranges folded as TensorFlow sums them, up and down, copied into an
// output (which compares them exactly).
TEST_P(NumericFixture, FloatRangeIsARunningSum) {
  compile("numeric_range_running_sum", mode() + "INPUT_OPS: {x: [4]}\nOUTPUT_OPS: [joined]\n");
}

// Pads of one rank each (1, 2, 4 as NHWC and as NCHW) with more before than
// after on one axis and fewer on another.
TEST_P(NumericFixture, PadBeforeAndAfterDiffer) {
  compile("numeric_pad_unequal", mode() + "INPUT_OPS: {x: [2, 3, 4, 2], z: [1, 2, 3, 4], w: [3, 4], v: [5]}\n"
                                          "OUTPUT_OPS: [nhwc, nchw_neg, rows, line]\n");
}

// Strided slices going down with masked starts and stops, with an axis
// shrunk, an axis added and an ellipsis.
TEST_P(NumericFixture, StridedSliceBackwards) {
  compile("numeric_strided_backwards", mode() + "INPUT_OPS: {x: [4, 5], y: [2, 3, 4]}\n"
                                                "OUTPUT_OPS: [rev, odd, tail, row, lifted, last, picked]\n");
}

// "SAME" max pooling whose padding is odd in height and in width: the odd
// row and column go after the data.
TEST_P(NumericFixture, MaxPoolOddSamePadding) {
  compile("numeric_maxpool_odd_same", mode() + "INPUT_OPS: {x: [1, 5, 6, 2], w: [2, 6, 5, 1], z: [1, 1, 4, 7]}\n"
                                               "OUTPUT_OPS: [nhwc, single_neg, nchw]\n");
}

// Compile-time values in their element types (numeric_typed_folds): half
// input data rounded to half precision, a half product overflowing, a
// Cast<int32> of half data, an integer mean truncated toward zero, bool
// input data as truth values and a product of two constants in its order.
const std::string kTypedInputs =
    "INPUT_OPS: {y: [3], h: [5], hw: [2], hm: [2], ints: [2, 3], bd: [3], r: [2, 3]}\n"
    "INPUT_DATA: {h: [0.1, 70000.0, 1.0e-8, 2049.0, 2051.0], hw: [2049.0, 2051.0], hm: [300.0, 0.1],\n"
    "  ints: [[-7, -7, 0], [7, 7, 0]], bd: [2, 0, -1], r: [[1.0e+20, 1.0e+20, 0.0], [3.0e+38, 3.0e+38, 3.0e+38]]}\n";

TEST_P(NumericFixture, FoldsInTheirElementTypes) {
  compile("numeric_typed_folds", mode() + kTypedInputs + "OUTPUT_OPS: [joined, small]\n");
}

// Input data for int8 and uint8 inputs: floats are truncated toward zero
// (the numeric check compares the values held), and a float whose whole
// part is past the type's range is refused, however near it lies.
TEST_P(NumericFixture, NarrowIntegerInputData) {
  const std::string inputs = "INPUT_OPS: {y: [2], a: [2], u: [2]}\nOUTPUT_OPS: [joined]\n";
  compile("numeric_narrow_int_input", mode() + inputs + "INPUT_DATA: {a: [127.9, -128.9], u: [255.9, -0.9]}\n");
  const struct {
    const char* data;
    const char* error;
  } refused[] = {
      {"{a: [128.0, 0.0], u: [0.0, 0.0]}", "[ERROR] input op a of type DT_INT8 cannot hold its data 128.0"},
      {"{a: [0.0, -129.0], u: [0.0, 0.0]}", "[ERROR] input op a of type DT_INT8 cannot hold its data -129.0"},
      {"{a: [0.0, 0.0], u: [256.0, 0.0]}", "[ERROR] input op u of type DT_UINT8 cannot hold its data 256.0"},
      {"{a: [0.0, 0.0], u: [0.0, -1.0]}", "[ERROR] input op u of type DT_UINT8 cannot hold its data -1.0"},
  };
  for (const auto& c : refused) {
    qtest::TempDir dir;
    qtest::copy_fixture(dir, "numeric_narrow_int_input", "model.pb");
    qtest::write_config(dir, kBase + mode() + inputs + "INPUT_DATA: " + c.data + "\n");
    const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.data << r.out << r.err;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.data << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NumericFixture, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Zrk" : "Float32"; });

// Relu and Tanh of values beyond the float32 range, run from their series
// tables: Relu(-inf) is 0, Tanh(+-inf) the constant of the table's outer
// interval. A table evaluated with a 0 * inf term (on the device, or in the
// check's own model of the table) gives NaN there. Float32 only: in the 16-bit
// mode every such value is beyond the element's range and is not compared.
TEST(NumericFixtureFloat32, SeriesOfInfiniteValues) {
  const auto c = compile("numeric_overflow_series", "INPUT_OPS: {x: [2, 4]}\nOUTPUT_OPS: [relu, tanh]\n");
  std::vector<int32_t> tables;
  for (const qxfile::Command& cmd : c.npu)
    if (cmd.name == "Maclaurin") tables.push_back(cmd.type_id);
  EXPECT_EQ(tables, (std::vector<int32_t>{27, 26}));  // Relu, Tanh: both from a table
}

// Float32 reductions of compile-time values computed in float32 as the
// kernels compute them: a product holding inf and 0 is NaN, a mean or sum
// past the float32 range is inf. Float32 only: in the 16-bit mode the
// values are beyond the element's range.
TEST(NumericFixtureFloat32, ReductionsOverflowInFloat32) {
  compile("numeric_typed_folds", kTypedInputs + "OUTPUT_OPS: [reduced]\n");
}

}  // namespace
