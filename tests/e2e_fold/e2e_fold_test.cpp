// Whole compiles whose output shows folded values (in the op text the
// verbose listing prints, which also travels in the output as debug
// information; integers wrap to their node's type, a floating-point Range
// steps in float32), integers read at compile time in the 16-bit device mode,
// StridedSlice descriptions, sizes beyond what any buffer can take, and input
// data held in its input's type (folds follow the node's type, not the kind
// of number the data was written in).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode.h"
#include "container_decode.h"
#include "test_helper.h"

namespace {

const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n";

qtest::RunResult compile(const qtest::TempDir& dir, const std::string& fixture, const std::string& yaml) {
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
  return qtest::run_quarlix({"compile", "net.yaml", "--verbose"}, dir.path());
}

// The "value: ..." line of op `name` in the printed op texts; empty when the
// op prints none.
std::string value_line(const std::string& out, const std::string& name) {
  const std::size_t at = out.find("op_name: " + name + ", ");
  if (at == std::string::npos) return "<no op " + name + ">";
  const std::size_t end = out.find(std::string(72, '='), at);
  const std::size_t v = out.find("\nvalue: ", at);
  if (v == std::string::npos || v > end) return "";
  return out.substr(v + 1, out.find('\n', v + 1) - v - 1);
}

using Container = qtest::DecodedContainer;

Container read_container(const qtest::TempDir& dir) {
  return qtest::decode_container(qtest::read_file(dir.file("out.bin")));
}

struct ValueCase {
  const char* op;
  const char* line;
};

TEST(EndToEndFold, FoldedValuesAreTensorFlows) {
  qtest::TempDir dir;
  const auto r = compile(dir, "fold_numbers", "INPUT_OPS: {input: [2]}\nOUTPUT_OPS: [out]\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  const ValueCase cases[] = {
      {"quot", "value: [3, -3]"},                   // integer Div truncates toward zero
      {"prod", "value: [0.30000001192092896]"},     // 0.1f * 3.0f rounded to float32
      {"packed", "value: (0.30000001192092896,)"},  // read from packed bytes: a tuple
      {"same", "value: [True]"},                    // the two float32 values are equal
      {"both", "value: [4.0, -2.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_line(r.out, c.op), c.line) << c.op;
}

TEST(EndToEndFold, ZrkModeKeepsCompileTimeIntegers) {
  qtest::TempDir dir;
  const auto r = compile(dir, "fold_zrk_ints",
                         "ZRK: true\nFLOAT16: true\nFLOAT16_EXP_BITS: 5\nINPUT_OPS: {input: [4097]}\nOUTPUT_OPS: [col]\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const ValueCase cases[] = {
      {"limit", "value: [4097]"},
      {"index", "value: [2049]"},
      {"picked", "value: [2049]"},
      {"picked_f", "value: [2049.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_line(r.out, c.op), c.line) << c.op;
  const Container c = read_container(dir);
  ASSERT_EQ(c.head["ops"].size(), 2u);
  EXPECT_EQ(c.head["ops"][1]["op_name"], "col");
  EXPECT_EQ(c.head["ops"][1]["shape"], nlohmann::json::array({4097, 1}));
}

TEST(EndToEndFold, ShrunkAxisWithHugeStrideEndsRightAfterItsElement) {
  qtest::TempDir dir;
  const auto r = compile(dir, "slicing_shrink_stride", "INPUT_OPS: {input: [4, 3]}\nOUTPUT_OPS: [out]\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Container c = read_container(dir);
  const qxfile::OpRecord* rec = nullptr;
  for (const auto& x : c.ops.records)
    if (x.op_type_id == 30) rec = &x;
  ASSERT_NE(rec, nullptr);
  // data shape, taken sizes, begin, end, stride: column 1 ends at 2.
  EXPECT_EQ(rec->attr, (std::vector<uint32_t>{4, 3, 4, 1, 0, 1, 4, 2, 1, 2147483647u}));
  EXPECT_EQ(rec->shape, (std::vector<int32_t>{4}));
}

TEST(EndToEndFold, RangeNearTheInt64LimitsHasItsTrueValues) {
  qtest::TempDir dir;
  const auto r = compile(dir, "range_extremes",
                         "INPUT_OPS: {input: [4], start: [], limit: [], delta: []}\nOUTPUT_OPS: [out]\n"
                         "INPUT_DATA: {start: -9223372036854775808, limit: 9223372036854775807, "
                         "delta: 4611686018427387904}\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(value_line(r.out, "seq"),
            "value: [-9223372036854775808, -4611686018427387904, 0, 4611686018427387904]");
}

TEST(EndToEndFold, IntegerFoldsWrapToTheirNodesType) {
  qtest::TempDir dir;
  const auto r = compile(dir, "fold_int_wrap",
                         "INPUT_OPS: {input: [17], p64: [1]}\nOUTPUT_OPS: [out]\n"
                         "INPUT_DATA: {p64: [-9223372036854775808]}\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const ValueCase cases[] = {
      {"u8_add", "value: [44]"},                      // uint8 200 + 100
      {"i8_mul", "value: [-56]"},                     // int8 100 * 2
      {"u8_sub", "value: [255]"},                     // uint8 1 - 2
      {"i32_add", "value: [-2147483648]"},            // int32 2147483647 + 1
      {"i16_add", "value: [-32768]"},                 // int16 32767 + 1
      {"u16_sub", "value: [65535]"},                  // uint16 0 - 1
      {"i8_sum", "value: [-56]"},                     // int8 100 + 100
      {"i8_mean", "value: [-28]"},                    // the int8 sum -56, then / 2
      {"u8_prod", "value: [16]"},                     // uint8 16 * 17
      {"i32_neg", "value: [-2147483648]"},            // int32 -(-2147483648)
      {"u8_addn", "value: [44]"},                     // uint8 200 + 100
      {"u8_square", "value: [0]"},                    // uint8 16 * 16
      {"u8_pow", "value: [0]"},                       // uint8 2 ** 9
      {"i8_div", "value: [-128]"},                    // int8 -128 / -1
      {"i64_neg", "value: [-9223372036854775808]"},   // int64 -(-2 ** 63)
      {"i64_square", "value: [0]"},                   // int64 (-2 ** 63) ** 2
      {"i64_pow", "value: [0]"},                      // int64 2 ** 64
  };
  for (const auto& c : cases) EXPECT_EQ(value_line(r.out, c.op), c.line) << c.op;
}

TEST(EndToEndFold, FloatRangeStepsInFloat32) {
  struct RangeCase {
    const char* bounds;  // INPUT_DATA entries
    int count;
    std::string result;  // the value line, or the error
  };
  const RangeCase cases[] = {
      {"start: 0.5, limit: 2.5, delta: 1.0", 2, "value: [0.5, 1.5]"},
      {"start: 0.0, limit: 1.0, delta: 0.5", 2, "value: [0.0, 0.5]"},
      {"start: 2.0, limit: 0.5, delta: -0.5", 3, "value: [2.0, 1.5, 1.0]"},
      {"start: 0.1, limit: 0.4, delta: 0.1", 3,
       "value: [0.10000000149011612, 0.20000000298023224, 0.30000001192092896]"},
      {"start: 0.0, limit: 1.0, delta: 0.0", 1, "[ERROR] Range seq: delta is 0"},
      {"start: 1.0, limit: 0.0, delta: 0.5", 1,
       "[ERROR] Range seq: limit 0.0 lies on the wrong side of start 1.0 for delta 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounds);
    qtest::TempDir dir;
    const auto r = compile(dir, "range_float",
                           "INPUT_OPS: {input: [" + std::to_string(c.count) +
                               "], start: [], limit: [], delta: []}\nOUTPUT_OPS: [out]\nINPUT_DATA: {" + c.bounds +
                               "}\n");
    if (c.result.rfind("[ERROR]", 0) == 0) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find(c.result + "\n"), std::string::npos) << r.out << r.err;
      EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(value_line(r.out, "seq"), c.result);
  }
}

TEST(EndToEndFold, DividingTheSmallestIntegerByMinusOneIsRefused) {
  // Undefined for 32 and 64 bits (the CPU traps), in either form.
  struct DivCase {
    const char* data;
    std::string error;
  };
  const DivCase cases[] = {
      {"n32: [-2147483648], d32: [-1], n64: [1], d64: [1]",
       "[ERROR] Div q32: integer division overflows (-2147483648 / -1 does not fit int32)"},
      {"n32: [1], d32: [1], n64: [-9223372036854775808], d64: [-1]",
       "[ERROR] Div q64: integer division overflows (-9223372036854775808 / -1 does not fit int64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    qtest::TempDir dir;
    const auto r = compile(dir, "fold_int_div",
                           "INPUT_OPS: {input: [1], n32: [1], d32: [1], n64: [1], d64: [1]}\nOUTPUT_OPS: [out]\n"
                           "INPUT_DATA: {" + std::string(c.data) + "}\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  }
  // Any other quotient folds.
  qtest::TempDir dir;
  const auto r = compile(dir, "fold_int_div",
                         "INPUT_OPS: {input: [1], n32: [1], d32: [1], n64: [1], d64: [1]}\nOUTPUT_OPS: [out]\n"
                         "INPUT_DATA: {n32: [-2147483647], d32: [-1], n64: [-9223372036854775807], d64: [-1]}\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(value_line(r.out, "q32"), "value: [2147483647]");
  EXPECT_EQ(value_line(r.out, "q64"), "value: [9223372036854775807]");
}

struct Refusal {
  const char* what;
  const char* fixture;
  std::string yaml;
  std::string error;
};

TEST(EndToEndFold, RefusesWhatNoBufferOrMaskCanHold) {
  const Refusal cases[] = {
      {"65 slice entries", "slicing_many_entries", "INPUT_OPS: {input: [2, 2]}\nOUTPUT_OPS: [out]\n",
       "[ERROR] StridedSlice out: 65 slice entries are more than the 64 that the masks can describe"},
      {"input of 2^61 elements", "minimal", "INPUT_OPS: {input: [2305843009213693952]}\nOUTPUT_OPS: [out]\n",
       "[ERROR] Placeholder input: shape [2305843009213693952] takes 9223372036854775808 bytes, "
       "beyond the 32-bit address range"},
      {"constant of 2^61 elements", "huge_const", "INPUT_OPS: {input: [1]}\nOUTPUT_OPS: [out]\n",
       "[ERROR] Const big: shape [2305843009213693952] takes 9223372036854775808 bytes, "
       "beyond the 32-bit address range"},
      {"Fill of 2^61 elements", "huge_fill", "INPUT_OPS: {input: [1]}\nOUTPUT_OPS: [out]\n",
       "[ERROR] Fill filled: shape [2147483647, 1073741824] takes 9223372032559808512 bytes, "
       "beyond the 32-bit address range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qtest::TempDir dir;
    const auto r = compile(dir, c.fixture, c.yaml);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("Error! Now Exit..."), std::string::npos) << r.out;
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  }
}

}  // namespace

namespace {

// Data for every integer input of int_runtime; a case drops one entry to
// leave that input to run time.
const char* const kIntData[][2] = {
    {"n", "n: [7, -7]"}, {"d", "d: [2]"}, {"m_in", "m_in: [1, 2]"}, {"r_in", "r_in: [2, 1, -1]"}, {"r64_in", "r64_in: [-1]"}};

qtest::RunResult compile_int_runtime(const qtest::TempDir& dir, const std::string& left_out,
                                     const std::string& replaced = "") {
  std::string data;
  for (const auto& entry : kIntData) {
    if (entry[0] == left_out) continue;
    if (!data.empty()) data += ", ";
    data += !replaced.empty() && replaced.rfind(std::string(entry[0]) + ":", 0) == 0 ? replaced : entry[1];
  }
  return compile(dir, "int_runtime",
                 "INPUT_OPS: {input: [11], n: [2], d: [1], m_in: [2], r_in: [3], r64_in: [1]}\nOUTPUT_OPS: [out]\n"
                 "INPUT_DATA: {" + data + "}\n");
}

}  // namespace

TEST(EndToEndFold, IntegerDivisionMeanAndReciprocalFoldAsIntegers) {
  qtest::TempDir dir;
  const auto r = compile_int_runtime(dir, "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const ValueCase cases[] = {
      {"q", "value: [3, -3]"},                          // 7 / 2, -7 / 2 truncated
      {"m", "value: [1]"},                              // mean of 1 and 2 truncated
      {"r", "value: [0, 1, -1]"},                       // 1 / 2, 1 / 1, 1 / -1
      {"r64", "value: [-1]"},                           // int64 1 / -1
      {"sd", "value: [4, 49, -2147479015]"},            // the last wraps in int32
      {"fsd", "value: [76.9627456665039]"},             // the difference rounds to float32 first
  };
  for (const auto& c : cases) EXPECT_EQ(value_line(r.out, c.op), c.line) << c.op;
}

TEST(EndToEndFold, IntegerResultsTheDeviceCannotComputeAreRefused) {
  struct Case {
    const char* left_out;  // the input left to run time
    const char* replaced;  // or an input given other data
    std::string error;
  };
  const Case cases[] = {
      {"n", "", "[ERROR] Div q: integer division at run time is not supported"},
      {"d", "", "[ERROR] Div q: integer division at run time is not supported"},
      {"m_in", "", "[ERROR] Mean m: integer mean at run time is not supported"},
      {"r_in", "", "[ERROR] Reciprocal r: integer reciprocal at run time is not supported"},
      {"r64_in", "", "[ERROR] Reciprocal r64: integer reciprocal at run time is not supported"},
      {"", "r_in: [2, 0, 1]", "[ERROR] Reciprocal r: integer reciprocal of zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left_out) + c.replaced);
    qtest::TempDir dir;
    const auto r = compile_int_runtime(dir, c.left_out, c.replaced);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Compile OK."), std::string::npos) << r.out;
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  }
}

TEST(EndToEndFold, IntegerOutputsComputedAtRunTimeAreRefused) {
  // Each op is the output, and the only one whose input comes at run time.
  const struct {
    const char* output;
    const char* data;
    std::string error;
  } cases[] = {
      {"q", "mi: [1, 2, 3, 4], ri: [1, 2, 3, 4]", "[ERROR] Div q: integer division at run time is not supported"},
      {"m", "n: [7, 7, 7, 7], d: [2, 2, 2, 2], ri: [1, 2, 3, 4]",
       "[ERROR] Mean m: integer mean at run time is not supported"},
      {"r", "n: [7, 7, 7, 7], d: [2, 2, 2, 2], mi: [1, 2, 3, 4]",
       "[ERROR] Reciprocal r: integer reciprocal at run time is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    qtest::TempDir dir;
    qtest::copy_fixture(dir, "int_runtime_out", "model.pb");
    qtest::write_config(dir, kBase + "INPUT_OPS: {n: [4], d: [4], mi: [4], ri: [4]}\nOUTPUT_OPS: [" + c.output +
                                 "]\nINPUT_DATA: {" + c.data + "}\n");
    const auto r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Compile OK."), std::string::npos) << r.out;
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  }
}

namespace {

const char* const kModes[][2] = {
    {"NPU32", ""},
    {"ZRK", "ZRK: true\nFLOAT16: true\nFLOAT16_EXP_BITS: 5\n"},
};

}  // namespace

TEST(EndToEndFold, InputDataIsHeldInItsInputsType) {
  // Whole numbers given for float inputs are floats; floats given for
  // integer inputs are integers (truncated toward zero), as TensorFlow's
  // feed converts them. The numeric check compares every output with the
  // reference, which feeds the data the same way.
  struct Case {
    const char* fixture;
    const char* yaml;
    std::vector<ValueCase> values;
  };
  const Case cases[] = {
      {"input_data_whole_floats",
       "INPUT_OPS: {x: [2], y: [2], z: [2]}\nOUTPUT_OPS: [div_out, mean_out]\nINPUT_DATA: {x: [1, 2], y: [2, 2]}\n",
       {{"x", "value: [1.0, 2.0]"}, {"quot", "value: [0.5, 1.0]"}, {"mean", "value: [1.5]"}}},
      {"input_data_int_floats",
       "INPUT_OPS: {a: [2], b: [2], z: [2]}\nOUTPUT_OPS: [out]\nINPUT_DATA: {a: [7.0, 9.0], b: [2.0, 2.0]}\n",
       {{"a", "value: [7, 9]"}, {"quot", "value: [3, 4]"}, {"quot_f", "value: [3.0, 4.0]"}}},
  };
  for (const auto& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode[0]) + " " + c.fixture);
      qtest::TempDir dir;
      const auto r = compile(dir, c.fixture, std::string(mode[1]) + c.yaml);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      ASSERT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
      for (const auto& v : c.values) EXPECT_EQ(value_line(r.out, v.op), v.line) << v.op;
    }
  }
}

TEST(EndToEndFold, TypeDependentFoldsFollowTheNodesType) {
  // Every input is given the other kind of number than its type holds.
  // (NPU32 only: in the 16-bit mode 16777216 is beyond the device's range.)
  qtest::TempDir dir;
  const auto r = compile(
      dir, "input_data_typed_folds",
      "INPUT_OPS: {input: [21], fa: [2], fb: [1], fbig: [1], fbig2: [1], fneg: [1], ia: [2], ib: [1], im: [2], "
      "ic: [1], id: [1], irs: [], irl: [], ird: [], u8: [1]}\nOUTPUT_OPS: [out]\n"
      "INPUT_DATA: {fa: [1, 2], fb: [2], fbig: [16777217], fbig2: [16777216], fneg: [-1], "
      "ia: [7.9, -7.9], ib: [2.0], im: [1.0, 2.0], ic: [2.7], id: [2], irs: 0.0, irl: 3.5, ird: 1.0, u8: [300]}\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const ValueCase cases[] = {
      {"f_div", "value: [0.5, 1.0]"},    // float Div: real division
      {"f_realdiv", "value: [0.5, 1.0]"},
      {"f_mean", "value: [1.5]"},        // a float mean keeps its fraction
      {"f_recip", "value: [0.5]"},
      {"f_pow", "value: [0.5]"},         // a negative power of a float
      {"f_add", "value: [16777216.0]"},  // 16777217 is 16777216 in float32, and so is the sum
      {"f_back", "value: [0.0]"},
      {"f_eq", "value: [True]"},         // 16777217 and 16777216 are one float32
      {"i_div", "value: [3, -3]"},       // 7.9 and -7.9 are 7 and -7
      {"i_mean", "value: [1]"},          // an integer mean truncates
      {"i_recip", "value: [0]"},         // integer 1 / 2
      {"i_pow", "value: [4]"},           // 2 ** 2 (2.7 is 2)
      {"i_eq", "value: [True]"},
      {"i_less", "value: [False]"},
      {"i_cast", "value: [2.0]"},
      {"i_range", "value: [0, 1, 2]"},   // limit 3.5 is 3
      {"u8_add", "value: [88]"},         // 300 wraps to 44 in uint8
  };
  for (const auto& c : cases) EXPECT_EQ(value_line(r.out, c.op), c.line) << c.op;
}

TEST(EndToEndFold, InputDataAnIntegerInputCannotHoldIsRefused) {
  struct Case {
    const char* data;
    std::string error;  // empty: compiles
  };
  const Case cases[] = {
      {"a: [3000000000.0, 1.0]", "[ERROR] input op a of type DT_INT32 cannot hold its data 3000000000.0"},
      {"a: [1.0, -2147483649.0]", "[ERROR] input op a of type DT_INT32 cannot hold its data -2147483649.0"},
      {"a: [.nan, 1.0]", "[ERROR] input op a of type DT_INT32 cannot hold its data nan"},
      {"a: [1.0, -.inf]", "[ERROR] input op a of type DT_INT32 cannot hold its data -inf"},
      {"a: [2147483647.9, -2147483648.9]", ""},  // truncated, they fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    qtest::TempDir dir;
    const auto r = compile(dir, "input_data_int_floats",
                           "INPUT_OPS: {a: [2], b: [2], z: [2]}\nOUTPUT_OPS: [out]\nINPUT_DATA: {b: [1, 1], " +
                               std::string(c.data) + "}\n");
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(value_line(r.out, "quot"), "value: [2147483647, -2147483648]");
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Compile OK."), std::string::npos) << r.out;
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  }
}

TEST(EndToEndFold, Float32MatMulFoldsInFloat32Arithmetic) {
  // One float32 accumulator per element, the products taken in the order of
  // the shared axis: inf - inf is NaN, and 2^24 + 1 - 2^24 is 0 (the double
  // sums would give 0 and 1).
  const ValueCase values[] = {
      {"mm_nan", "value: [nan]"},
      {"mm_lost", "value: [0.0]"},
      {"nan_same", "value: [False]"},
  };
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode[0]);
    qtest::TempDir dir;
    const auto r =
        compile(dir, "fold_matmul_float32", std::string(mode[1]) + "INPUT_OPS: {input: [1, 1]}\nOUTPUT_OPS: [out]\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
    for (const auto& v : values) EXPECT_EQ(value_line(r.out, v.op), v.line) << v.op;
  }
}
