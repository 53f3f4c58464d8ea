// The manager's steps: selecting and reading weights, the float16 and quant
// modes (tiling checked with a recording stand-in for the library function,
// values with the real library), and writing the checkpoint.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "quarlix/weightpack/build.h"
#include "quarlix/weightpack/func.h"

namespace {

namespace func = quarlix::weightpack::func;
using quarlix::weightpack::CompressManagment;
using quarlix::weightpack::CompressedConfig;
using quarlix::weightpack::OP;
using quarlix::weightpack::RebuildError;

// Records every QuantCompress / FloatCompress call; the destination gets
// 1000 * (call number) + index, so a test can tell where each value went.
struct Call {
  // One recorded library call: the element count, the bit setting (compress bits or exponent
  // bits), the compress type (empty for float calls) and a copy of the source values.
  int32_t num = 0, bits = 0;
  std::string type;
  std::vector<float> source;
};
std::vector<Call> g_calls;
int32_t g_result = 0;

int32_t recording_quant(func::QuantCompressedContent* c) {
  g_calls.push_back({c->num, c->compress_bits, c->compress_type, {c->source_addr, c->source_addr + c->num}});
  // The call number is read after the push, so the first call writes 1000, 1001, ... and the
  // second writes 2000, 2001, ...
  for (int32_t i = 0; i < c->num; ++i) c->dest_addr[i] = 1000.0f * static_cast<float>(g_calls.size()) + i;
  return g_result;
}
int32_t recording_float(func::FloatCompressedContent* c) {
  g_calls.push_back({c->num, c->exp_bits, "", {c->source_addr, c->source_addr + c->num}});
  for (int32_t i = 0; i < c->num; ++i) c->dest_addr[i] = 1000.0f * static_cast<float>(g_calls.size()) + i;
  return g_result;
}
// Reports success without writing the destination, which exposes whatever the manager put there
// beforehand.
int32_t untouched_quant(func::QuantCompressedContent*) { return 0; }

// The output name equals the op name.
OP make_op(std::string name, std::vector<int64_t> shape, std::vector<float> data) {
  OP op;
  op.name = std::move(name);
  op.output_name = op.name;
  op.shape = std::move(shape);
  op.data = std::move(data);
  return op;
}

std::vector<float> iota(int n, float from = 1.0f) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(from + static_cast<float>(i));
  return v;
}

// Returns the what() text of a std::exception thrown by f, or a fixed marker when nothing is
// thrown. Other exception types pass through.
template <class F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(WeightpackFunc, GetShapeNum) {
  // An empty shape is a scalar with one element, and any zero dimension makes the count 0.
  EXPECT_EQ(func::get_shape_num({}), 1);
  EXPECT_EQ(func::get_shape_num({7}), 7);
  EXPECT_EQ(func::get_shape_num({2, 3, 4}), 24);
  EXPECT_EQ(func::get_shape_num({0, 5}), 0);
}

TEST(WeightpackFunc, AdaptToUnitShapeAndPadding) {
  qtest::TempDir dir;
  CompressedConfig config(wptest::write_settings(dir, {{"npu_unit", "[2, 4]"}}));
  CompressManagment m(config);
  struct Case {
    std::vector<int64_t> in, out;
  } cases[] = {{{3, 5}, {4, 8}}, {{4, 8}, {4, 8}}, {{1, 1}, {2, 4}}, {{0, 3}, {0, 4}}, {{2, 0}, {2, 0}}};
  // Each dimension rounds up to a multiple of the unit [2, 4]: 3 x 5 becomes 4 x 8 and 1 x 1
  // becomes 2 x 4, while a zero dimension stays 0.
  for (const Case& c : cases) EXPECT_EQ(m._adapt_to_unit_shape(c.in), c.out);

  std::vector<std::vector<float>> rows = {{1, 2}, {3, 4}};
  // _padding grows the rows in place to 3 x 4 with zeros and returns the same object.
  auto& same = CompressManagment::_padding(rows, {3, 4});
  EXPECT_EQ(&same, &rows);
  EXPECT_EQ(rows, (std::vector<std::vector<float>>{{1, 2, 0, 0}, {3, 4, 0, 0}, {0, 0, 0, 0}}));
}

// The worked example: 3 x 5 matrix A..O (1..15), tiles 2 x 4, blocks of 3.
TEST(WeightpackFunc, QuantCutsBlocksOfTilesAndPutsThemBack) {
  qtest::TempDir dir;
  CompressedConfig config(wptest::write_settings(
      dir, {{"mode", "quant"}, {"mode_bits", "6"}, {"quant_block_size", "3"}, {"compress_type", "TRIANGLE"}}));
  CompressManagment m(config);
  func::quant_compress = recording_quant;
  OP op = make_op("w", {3, 5}, iota(15));
  // Trace: 3 x 5 pads to 4 x 8, giving four 2 x 4 tiles. Tiles are taken left to right along each
  // tile row, and each tile is read row by row. Blocks of 3 give one call of 24 values (tiles 1-3)
  // and one call of 8 (tile 4, which holds only 15).
  m._quant_func(op);

  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].num, 24);
  EXPECT_EQ(g_calls[0].source, (std::vector<float>{1, 2, 3, 4, 6, 7, 8, 9, 5, 0, 0, 0, 10, 0, 0, 0,
                                                   11, 12, 13, 14, 0, 0, 0, 0}));
  EXPECT_EQ(g_calls[1].num, 8);
  EXPECT_EQ(g_calls[1].source, (std::vector<float>{15, 0, 0, 0, 0, 0, 0, 0}));
  for (const Call& c : g_calls) {
    EXPECT_EQ(c.bits, 6);
    EXPECT_EQ(c.type, "TRIANGLE");
  }
  // Each original value is read back from its own tile slot, and the padding is dropped. For
  // example, 5 is the first value of tile 2, which is slot 8 of the first call, hence 1008. 15 is
  // the first value of the second call, hence 2000.
  EXPECT_EQ(op.output_data, (std::vector<float>{1000, 1001, 1002, 1003, 1008, 1004, 1005, 1006, 1007, 1012,
                                                1016, 1017, 1018, 1019, 2000}));
  EXPECT_EQ(op.data, iota(15));
  EXPECT_EQ(m.quant_block_size(), 3);
}

// Tile counts T per case: 3 x 5 on [2, 4] pads to 4 x 8, giving 4 tiles; 4 x 8 also gives 4; 6 x 2
// on [2, 2] gives 3; 1 x 1 on [4, 4] gives one. A block of -1 resolves to T. A larger block keeps
// its own value but still makes one call. No columns means no tile and a block size of 0.
TEST(WeightpackFunc, QuantBlockCounts) {
  struct Case {
    std::string block;
    std::vector<int64_t> shape, unit_nums;  // unit_nums: expected num per call
    std::string npu_unit;
    int64_t block_in_force;
  } cases[] = {
      {"-1", {3, 5}, {32}, "[2, 4]", 4},          // all tiles in one call
      {"4", {3, 5}, {32}, "[2, 4]", 4},           // block == T
      {"9", {3, 5}, {32}, "[2, 4]", 9},           // block > T
      {"2", {4, 8}, {16, 16}, "[2, 4]", 2},       // T a multiple of B, no padding
      {"3", {6, 2}, {12}, "[2, 2]", 3},           // T == B: one full block
      {"2", {6, 2}, {8, 4}, "[2, 2]", 2},         // 3 tiles, blocks of 2 and 1
      {"1", {1, 1}, {16}, "[4, 4]", 1},           // value and 15 zeros
      {"-1", {3, 0}, {}, "[2, 4]", 0},            // no columns: no tile, no call
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    CompressedConfig config(wptest::write_settings(
        dir, {{"mode", "quant"}, {"quant_block_size", c.block}, {"npu_unit", c.npu_unit}}));
    CompressManagment m(config);
    g_calls.clear();
    func::quant_compress = recording_quant;
    OP op = make_op("w", c.shape, iota(static_cast<int>(func::get_shape_num(c.shape))));
    m._quant_func(op);
    std::vector<int64_t> nums;
    for (const Call& call : g_calls) nums.push_back(call.num);
    EXPECT_EQ(nums, c.unit_nums) << c.block << " " << c.npu_unit;
    EXPECT_EQ(m.quant_block_size(), c.block_in_force) << c.block;
    // Whatever the tiling, the output holds exactly the original element count.
    EXPECT_EQ(static_cast<int64_t>(op.output_data.size()), func::get_shape_num(c.shape));
  }
}

TEST(WeightpackFunc, QuantWithARealLibraryScalesEachBlockOnItsOwn) {
  func::load();
  qtest::TempDir dir;
  // Two tiles of 2 x 2 with 3 levels a side: the left tile's largest value
  // is 3 (step 1), the right one's 6 (step 2).
  CompressedConfig config(wptest::write_settings(
      dir, {{"mode", "quant"}, {"mode_bits", "3"}, {"npu_unit", "[2, 2]"}, {"quant_block_size", "1"}}));
  CompressManagment m(config);
  OP op = make_op("w", {2, 4}, {3, 1.2f, 6, 2.9f, -0.4f, 2.6f, -5, 1.1f});
  m._quant_func(op);
  // The right tile has a step of 2. 2.9 / 2 = 1.45 rounds to 1, giving 2. -5 / 2 = -2.5 gives -4,
  // so a half goes to the even level. -0.4 keeps its sign as -0.0.
  EXPECT_EQ(op.output_data, (std::vector<float>{3, 1, 6, 2, -0.0f, 3, -4, 2}));

  // The same matrix in one block: one step of 2 for all.
  CompressedConfig whole(wptest::write_settings(
      dir, {{"mode", "quant"}, {"mode_bits", "3"}, {"npu_unit", "[2, 2]"}, {"quant_block_size", "-1"}}));
  CompressManagment m2(whole);
  OP op2 = make_op("w", {2, 4}, {3, 1.2f, 6, 2.9f, -0.4f, 2.6f, -5, 1.1f});
  m2._quant_func(op2);
  // With one step of 2 for all: 3 / 2 = 1.5 rounds to 2, giving 4, and 2.6 / 2 = 1.3 gives 2. In
  // the per-tile run the left tile alone kept these as 3 and 3.
  EXPECT_EQ(op2.output_data, (std::vector<float>{4, 2, 6, 2, -0.0f, 2, -4, 2}));
}

TEST(WeightpackFunc, QuantFailuresComeBeforeAnyLibraryCall) {
  struct Case {
    std::vector<wptest::Setting> settings;
    std::vector<int64_t> shape;
    int data_count;
    std::string message;
  } cases[] = {
      {{}, {15}, 15, "[ERROR] w shape length must be 2!!"},
      {{}, {3, 5, 1}, 15, "[ERROR] w shape length must be 2!!"},
      {{}, {3, 5}, 14, "[ERROR] w holds 14 values"},
      {{{"quant_block_size", "0"}}, {3, 5}, 15, "quant_block_size must be -1 or a positive"},
      {{{"quant_block_size", "-2"}}, {3, 5}, 15, "quant_block_size must be -1 or a positive"},
      {{{"mode_bits", "5000000000"}}, {3, 5}, 15, "mode_bits 5000000000 is out of the 32-bit range"},
      {{{"npu_unit", "[0, 4]"}}, {3, 5}, 15, "npu_unit must be a list of two positive integers"},
  };
  // Every case must fail inside _quant_func with no recorded call and an empty output. The cases
  // are a rank other than 2, a value count that differs from the shape, a block of 0 or below -1,
  // bits past the 32-bit range, and a zero unit.
  for (const Case& c : cases) {
    qtest::TempDir dir;
    std::vector<wptest::Setting> s = c.settings;
    s.emplace_back("mode", "quant");
    CompressedConfig config(wptest::write_settings(dir, s));
    CompressManagment m(config);
    g_calls.clear();
    func::quant_compress = recording_quant;
    OP op = make_op("w", c.shape, iota(c.data_count));
    EXPECT_NE(failure_of([&] { m._quant_func(op); }).find(c.message), std::string::npos)
        << failure_of([&] { m._quant_func(op); });
    EXPECT_TRUE(g_calls.empty()) << c.message;
    EXPECT_TRUE(op.output_data.empty());
  }
}

TEST(WeightpackFunc, LibraryFailuresAndUntouchedDestinations) {
  qtest::TempDir dir;
  CompressedConfig config(wptest::write_settings(dir, {{"mode", "quant"}}));
  CompressManagment m(config);
  func::quant_compress = untouched_quant;
  OP op = make_op("w", {2, 3}, iota(6));
  m._quant_func(op);
  // The destination starts as zeros, and that is what lands in output_data when the library writes
  // nothing.
  EXPECT_EQ(op.output_data, std::vector<float>(6, 0.0f));

  func::quant_compress = recording_quant;
  g_result = -3;
  OP failing = make_op("w", {2, 3}, iota(6));
  // A nonzero result throws with the op name and the result code, and no partial output is stored.
  // The float path reports failures the same way.
  EXPECT_EQ(failure_of([&] { m._quant_func(failing); }), "[ERROR] QuantCompress failed for w with result -3");
  EXPECT_TRUE(failing.output_data.empty());
  func::float_compress = recording_float;
  EXPECT_EQ(failure_of([&] { m._float_func(failing); }), "[ERROR] FloatCompress failed for w with result -3");
  EXPECT_TRUE(failing.output_data.empty());
  g_result = 0;
}

// Float mode makes one call per tensor over a flat run sized to the shape's element count, with
// the exponent bits taken from mode_bits.
TEST(WeightpackFunc, FloatModeOneCallPerTensor) {
  qtest::TempDir dir;
  CompressedConfig config(wptest::write_settings(dir, {{"mode_bits", "4"}}));
  CompressManagment m(config);
  func::float_compress = recording_float;
  struct Case {
    std::vector<int64_t> shape;
    std::vector<float> data, source;
  } cases[] = {
      {{}, {2.5f}, {2.5f}},                    // scalar: one value
      {{2, 0}, {}, {}},                        // no elements: still one call
      {{2, 2}, {1, 2}, {1, 2, 0, 0}},          // missing values read as 0.0
      {{1, 2, 3}, iota(6), iota(6)},           // any rank, one flat run
  };
  for (const Case& c : cases) {
    g_calls.clear();
    OP op = make_op("w", c.shape, c.data);
    op.output_data = {9, 9, 9};  // replaced, not appended to
    m._float_func(op);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].source, c.source);
    EXPECT_EQ(g_calls[0].bits, 4);
    EXPECT_EQ(op.output_data.size(), c.source.size());
  }
  g_calls.clear();
  OP too_many = make_op("w", {2}, iota(3));
  // More values than elements is refused before any call, unlike too few, which are padded with
  // 0.0.
  EXPECT_EQ(failure_of([&] { m._float_func(too_many); }),
            "[ERROR] w holds 3 values, more than its shape's 2 elements");
  EXPECT_TRUE(g_calls.empty());
}

TEST(WeightpackFunc, GetOpDataFollowsTheModelsOrder) {
  qtest::TempDir dir;
  CompressedConfig config(wptest::write_settings(
      dir, {{"expected_ops_name", "{fill: f, scale: s, Dense/Bias: x, nothing: y, dense/bias: b, "
                                  "dense/kernel: k, empty: e}"}}));
  CompressManagment m(config);
  testing::internal::CaptureStdout();
  // Ops are read in the model's node order, not in the order of the settings map. Names the model
  // does not yield, such as nothing, and Dense/Bias, which differs from dense/bias only in case,
  // are skipped with no message and no record.
  m.get_op_data();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Get op: dense/kernel\nGet op: dense/bias\nGet op: scale\nGet op: fill\nGet op: empty\n");
  const auto& ops = m.expected_ops();
  ASSERT_EQ(ops.size(), 5u);
  struct Want {
    std::string name, output;
    std::vector<int64_t> shape;
    std::vector<float> data;
  } want[] = {
      {"dense/kernel", "k", {3, 5}, {3, -3, 1.2f, 0, 2, -1.6f, 0.4f, 3, -2.9f, 0.2f, 1, 2, -1, 0.6f, -0.4f}},
      {"dense/bias", "b", {3}, {1, 2, 3}},
      {"scale", "s", {}, {0.1f}},
      {"fill", "f", {2, 2}, {1.5f, 7.5f, 7.5f, 7.5f}},
      {"empty", "e", {0, 4}, {}},
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].name, want[i].name);
    EXPECT_EQ(ops[i].output_name, want[i].output);
    EXPECT_EQ(ops[i].shape, want[i].shape);
    // Each record keeps the settings' value as its output name and leaves output_data empty until
    // compression.
    EXPECT_EQ(ops[i].data, want[i].data) << want[i].name;
    EXPECT_TRUE(ops[i].output_data.empty());
  }
}

TEST(WeightpackFunc, GetOpDataRefusesWhatIsNotAWholeFloatConstant) {
  qtest::TempDir dir;
  const std::string not_graph = dir.file("not_graph.pb");
  qtest::write_file(not_graph, "this is not a GraphDef\xff\xff");
  struct Case {
    std::string node, graph_file, printed, message;
  } cases[] = {
      {"count", "", "Get op: count\n", "[ERROR] count is not a DT_FLOAT constant"},
      {"input", "", "Get op: input\n", "[ERROR] input is not a DT_FLOAT constant"},
      {"broken", "", "Get op: broken\n",
       "[ERROR] broken: tensor_content of 10 bytes is not a whole number of 32-bit floats"},
      {"short", "", "Get op: short\n", "[ERROR] short holds 2 values but its shape [3] has 3 elements"},
      {"pair", dir.file("absent.pb"), "", "[ERROR] cannot open graph_file " + dir.file("absent.pb")},
      {"pair", not_graph, "", "[ERROR] " + not_graph + " is not a binary GraphDef"},
  };
  // Node problems print the "Get op" line before failing, so those checks come after the node is
  // found. A graph file that is missing or not a binary GraphDef fails before anything is printed.
  for (const Case& c : cases) {
    std::vector<wptest::Setting> s = {{"expected_ops_name", "{" + c.node + ": v}"}};
    if (!c.graph_file.empty()) s.emplace_back("graph_file", c.graph_file);
    CompressedConfig config(wptest::write_settings(dir, s));
    CompressManagment m(config);
    testing::internal::CaptureStdout();
    const std::string failure = failure_of([&] { m.get_op_data(); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // Only the start of the message is compared, so any text after it may vary.
    EXPECT_EQ(failure.substr(0, c.message.size()), c.message) << failure;
  }
}

TEST(WeightpackFunc, UnknownModeFailsBeforeAnyRecordIsTouched) {
  // Mode names must match exactly: case variants fail like an unknown name, with the same text
  // both printed and thrown.
  for (const char* mode : {"Float16", "QUANT", "int8"}) {
    qtest::TempDir dir;
    CompressedConfig config(wptest::write_settings(dir, {{"mode", mode}, {"expected_ops_name", "{}"}}));
    CompressManagment m(config);
    testing::internal::CaptureStdout();
    const std::string failure = failure_of([&] { m.compress_op_data(); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("[ERROR] no such mode: ") + mode + "\n");
    EXPECT_EQ(failure, std::string("[ERROR] no such mode: ") + mode);
  }
}

TEST(WeightpackFunc, ManagerNeedsQuantBlockSizeInEveryMode) {
  qtest::TempDir dir;
  // Even the default float16 mode needs quant_block_size; leaving it out makes the constructor
  // throw.
  CompressedConfig config(wptest::write_settings(dir, {}, {"quant_block_size"}));
  EXPECT_NE(failure_of([&] { CompressManagment m(config); }).find("missing setting quant_block_size"),
            std::string::npos);
}

// "pair" holds [1, 2]: the bytes TensorFlow's saver writes for it.
TEST(WeightpackFunc, CheckpointBytesForFloatAndHalf) {
  struct Case {
    std::string type;
    // Only the exact name float16 writes 2-byte values; "Float16" writes the same bytes and entry
    // as float32.
    std::string data_hex, entry_hex;
  } cases[] = {
      {"float32", "00 00 80 3f 00 00 00 40", "08 01 12 04 12 02 08 02 28 08 35 59 3c e5 35"},
      {"Float16", "00 00 80 3f 00 00 00 40", "08 01 12 04 12 02 08 02 28 08 35 59 3c e5 35"},
      {"float16", "00 3c 00 40", "08 13 12 04 12 02 08 02 28 04 35 c2 67 f7 36"},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    const std::string settings =
        wptest::write_settings(dir, {{"expected_ops_name", "{pair: w}"}, {"output_data_type", c.type}});
    testing::internal::CaptureStdout();
    quarlix::weightpack::build::run(settings);
    const std::string prefix = dir.file("out/model.ckpt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get op: pair\nModel saved in file: " + prefix + "\n");
    EXPECT_EQ(wptest::hex(qtest::read_file(prefix + ".data-00000-of-00001")), c.data_hex) << c.type;
    quarlix::tfcompat::CheckpointReader reader(prefix);
    ASSERT_EQ(reader.entries().size(), 1u);
    EXPECT_EQ(wptest::hex(reader.entry("w").SerializeAsString()), c.entry_hex) << c.type;
    // The checkpoint state file names the prefix as both the current path and the only listed
    // path.
    EXPECT_EQ(qtest::read_file(dir.file("out/checkpoint")),
              "model_checkpoint_path: \"" + prefix + "\"\nall_model_checkpoint_paths: \"" + prefix + "\"\n");
  }
}

TEST(WeightpackFunc, RunWritesCompressedValuesUnderTheirNewNames) {
  qtest::TempDir dir;
  const std::string settings = wptest::write_settings(
      dir, {{"expected_ops_name", "{scale: net/scale, fill: net/fill, dense/bias: net/bias}"},
            {"output_data_type", "float16"}, {"mode_bits", "3"}});
  testing::internal::CaptureStdout();
  quarlix::weightpack::build::run(settings);
  testing::internal::GetCapturedStdout();
  quarlix::tfcompat::CheckpointReader reader(dir.file("out/model.ckpt"));
  ASSERT_EQ(reader.entries().size(), 3u);
  // Renamed entries keep their source shapes: scale is a scalar with an empty shape, and fill
  // stays 2 x 2.
  EXPECT_EQ(reader.entry("net/scale").dtype(), tensorflow::DT_HALF);
  EXPECT_EQ(reader.shape("net/scale"), std::vector<int64_t>{});
  EXPECT_EQ(reader.shape("net/fill"), (std::vector<int64_t>{2, 2}));
  // 3 exponent bits, 12 mantissa bits: 0.1 -> 0.0999755859375 (stored as
  // binary16 0x2e66); 7.5 and 1.5 exact.
  EXPECT_EQ(wptest::hex(reader.read("net/scale")), "66 2e");
  EXPECT_EQ(wptest::hex(reader.read("net/fill")), "00 3e 80 47 80 47 80 47");
  EXPECT_EQ(wptest::hex(reader.read("net/bias")), "00 3c 00 40 00 42");
}

TEST(WeightpackFunc, CheckpointRefusalsWriteNothing) {
  struct Case {
    std::vector<wptest::Setting> settings;
    std::string message;
  } cases[] = {
      {{{"expected_ops_name", "{nothing: w}"}}, "No variables to save"},
      {{{"expected_ops_name", "{pair: w, scale: w}"}}, "[ERROR] duplicate output name: w"},
      {{{"expected_ops_name", "{pair: \"w:0\"}"}}, "[ERROR] 'w:0' is not a valid variable name (for pair)"},
      {{{"expected_ops_name", "{pair: _w}"}}, "[ERROR] '_w' is not a valid variable name (for pair)"},
  };
  // Each refusal comes before any writing. No matched op leaves nothing to save, two ops mapped to
  // one name clash, and names with ':' or a leading '_' are rejected. The out directory is never
  // created.
  for (const Case& c : cases) {
    qtest::TempDir dir;
    const std::string settings = wptest::write_settings(dir, c.settings);
    testing::internal::CaptureStdout();
    const std::string failure = failure_of([&] { quarlix::weightpack::build::run(settings); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, c.message);
    EXPECT_FALSE(qtest::file_exists(dir.file("out")));
  }
}

TEST(WeightpackFunc, QuantRunThroughTheRealLibrary) {
  qtest::TempDir dir;
  const std::string settings = wptest::write_settings(
      dir, {{"expected_ops_name", "{dense/kernel: kernel}"}, {"mode", "quant"}, {"mode_bits", "3"}});
  testing::internal::CaptureStdout();
  quarlix::weightpack::build::run(settings);
  testing::internal::GetCapturedStdout();
  quarlix::tfcompat::CheckpointReader reader(dir.file("out/model.ckpt"));
  EXPECT_EQ(reader.shape("kernel"), (std::vector<int64_t>{3, 5}));
  // Largest magnitude 3, three levels a side: a step of 1.
  const std::vector<float> got = wptest::floats_of(reader.read("kernel"));
  // The defaults give one block over the whole kernel. The rounding shows as 1.2 -> 1, -1.6 -> -2,
  // -2.9 -> -3 and 0.6 -> 1.
  const std::vector<float> want = {3, -3, 1, 0, 2, -2, 0, 3, -3, 0, 1, 2, -1, 1, 0};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

}  // namespace
