// Whole compiles whose output shows folded values (in the op text the
// verbose listing prints, which also travels in the output as debug
// information), integers read at compile time in the 16-bit device mode,
// StridedSlice descriptions, and sizes beyond what any buffer can take.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode.h"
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

struct Container {
  nlohmann::json head;
  qxfile::OpStream ops;
};

Container read_container(const qtest::TempDir& dir) {
  const std::string file = qtest::read_file(dir.file("out.bin"));
  Container c;
  const uint32_t json_len = qtest::be32(file, 4);
  c.head = nlohmann::json::parse(file.substr(8, json_len));
  const std::size_t npu_len = c.head["npu_content_len"], cpu_len = c.head["cpu_prepared_len"],
                    ops_len = c.head["ops_content_len"];
  c.ops = qxfile::decode_ops(qtest::bytes(file, 8 + json_len + 1 + npu_len + cpu_len, ops_len));
  return c;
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
