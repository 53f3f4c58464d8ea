// Constants: decoding (32-bit and ZRK mode), the parse-error reports, shape
// and size, and the data step that places a constant in device memory.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/cmdlink/cmdlink.h"

using namespace optest;
using quarlix::DType;
using quarlix::OpsConst;

namespace {

// One decoding case: the tensor text given to konst, and the shape, element kind, flattened values
// and byte size the op must report after gen_shape and prepare_content. A scalar counts as one
// element, so its size is 4.
struct Decoded {
  const char* label;
  std::string tensor;
  Shape shape;
  DType kind;
  std::vector<double> value;
  int64_t size;  // bytes with 4-byte elements
};

}  // namespace

TEST(Const, DecodesShapeValueAndSize) {
  Session session;
  // A single listed value fills the whole shape, so {2, 3} of 0.0 gives six zeros and 6 × 4 = 24
  // bytes. A short list is padded with its last value, so {1, 2} in shape {4} gives {1, 2, 2, 2}.
  // Integer text decodes as Int64 and float text as Float64. Packed bools still book 4 bytes each,
  // so three of them give 12.
  const std::vector<Decoded> cases = {
      {"scalar", "dtype: DT_FLOAT float_val: 2.5", {}, DType::Float64, {2.5}, 4},
      {"one value for all", floats_tensor({2, 3}, {0.0}), {2, 3}, DType::Float64, {0, 0, 0, 0, 0, 0}, 24},
      {"every value listed", ints_tensor({3}, {1, 2, 3}), {3}, DType::Int64, {1, 2, 3}, 12},
      {"padded with the last", ints_tensor({4}, {1, 2}), {4}, DType::Int64, {1, 2, 2, 2}, 16},
      {"packed floats", "dtype: DT_FLOAT " + dims_text({2}) + "tensor_content: \"\\000\\000\\300\\077\\000\\000\\000\\300\"",
       {2}, DType::Float64, {1.5, -2.0}, 8},
      {"packed bools", "dtype: DT_BOOL " + dims_text({3}) + "tensor_content: \"\\000\\002\\001\"", {3}, DType::Bool,
       {0, 1, 1}, 12},
  };
  for (const Decoded& c : cases) {
    SCOPED_TRACE(c.label);
    // The label goes into the op name, so each case's constant has a name of its own within the
    // one session.
    auto k = konst(std::string("k_") + c.label, c.tensor);
    EXPECT_EQ(k->type_id(), 17);
    EXPECT_EQ(k->device(), "ignore");
    // The test keeps the order gen_shape, then prepare_content, then reads the shape, size and
    // value.
    EXPECT_TRUE(k->gen_shape());
    k->prepare_content();
    EXPECT_TRUE(k->content_prepared());
    EXPECT_EQ(k->shape(), c.shape);
    EXPECT_EQ(k->size(), c.size);
    ASSERT_TRUE(k->value());
    EXPECT_EQ(k->value()->dtype(), c.kind);
    EXPECT_EQ(values(k), c.value);
    EXPECT_EQ(k->hard_value(), c.value);  // the same elements without ZRK
  }
}

// Each bad tensor prints exactly one "parse error:" line while the op is built, and leaves the op
// with no value. The op keeps whatever shape could be read. gen_shape then either throws the
// listed message or succeeds, and in the second case content preparation still goes through.
TEST(Const, ReportsUndecodableTensorsAndCarriesOn) {
  Session session;
  struct Bad {
    const char* label;
    const quarlix::AttrMap* attrs;
    std::string line;
    // std::nullopt when nothing could be read, as when the value attribute is absent.
    std::optional<Shape> shape_after_parse;
    std::string gen_shape_error;  // "" when gen_shape succeeds (shape [] then)
  };
  auto tensor_attr = [](const std::string& t) {
    return attrs("attr { key: \"value\" value { tensor { " + t + " } } }");
  };
  const std::vector<Bad> cases = {
      {"no value attribute", nullptr, "parse error: KeyError('value')\n", std::nullopt, ""},
      {"int64", tensor_attr("dtype: DT_INT64 " + dims_text({1}) + "int64_val: 3"),
       "parse error: ValueError('dtype is not supportted')\n", Shape{1}, ""},
      {"ragged packed", tensor_attr("dtype: DT_FLOAT " + dims_text({2}) + "tensor_content: \"123456\""),
       "parse error: ValueError('[ERROR] tensor content of 6 bytes is not a whole number of 4-byte elements')\n",
       Shape{2}, ""},
      {"empty tensor", tensor_attr("dtype: DT_FLOAT " + dims_text({0})),
       "parse error: AssertionError('[ERROR] shape num 0 is not supported')\n", Shape{0},
       "[ERROR] shape num 0 is not supported"},
      {"negative dimension", tensor_attr(floats_tensor({-1, 3}, {1.0})),
       "parse error: ValueError('[ERROR] tensor shape [-1, 3] has a negative dimension')\n", Shape{-1, 3},
       "[ERROR] Const bad shape [-1, 3] has a negative dimension"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    // The capture wraps only make_op, so the parse report is checked as printed during
    // construction and not later.
    testing::internal::CaptureStdout();
    auto k = quarlix::make_op<OpsConst>("bad", c.attrs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(k->_shape, c.shape_after_parse);
    EXPECT_FALSE(k->value());
    EXPECT_EQ(error_of([&] { k->gen_shape(); }), c.gen_shape_error);
    if (c.gen_shape_error.empty()) {
      k->prepare_content();
      EXPECT_TRUE(k->content_prepared());
      // When no shape was read, the op ends with the scalar shape [].
      EXPECT_EQ(k->shape(), c.shape_after_parse.value_or(Shape{}));
    }
  }
}

// In ZRK mode hard_value holds 16-bit patterns, and values() gives the float each pattern decodes
// to. That is why 0.1 comes back as 0.0999755859375: the rounding is visible. Sizes count 2 bytes
// per element, so a one-element constant is 2 bytes.
TEST(Const, ZrkModeHoldsPatternsAndTheirFloats) {
  Session session(/*zrk=*/true);
  auto three = konst("three", ints_tensor({1}, {3}));
  auto tenth = konst("tenth", "dtype: DT_FLOAT float_val: 0.1");
  auto flags = konst("flags", "dtype: DT_BOOL " + dims_text({2}) + "bool_val: [true, false]");
  // gen_shape runs before any hard_value read, and the patterns are checked only after it.
  for (const auto& k : {three, tenth, flags}) k->gen_shape();
  EXPECT_EQ(three->hard_value(), (std::vector<double>{0x4200}));
  EXPECT_EQ(values(three), (std::vector<double>{3.0}));
  EXPECT_EQ(tenth->hard_value(), (std::vector<double>{0x2E66}));
  EXPECT_EQ(values(tenth), (std::vector<double>{0.0999755859375}));
  EXPECT_EQ(flags->hard_value(), (std::vector<double>{0x3C00, 0}));
  EXPECT_EQ(values(flags), (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(three->size(), 2);
  EXPECT_EQ(tenth->size(), 2);
}

// A float constant's device value is made again from its 16-bit floats when
// an op reads it, so its data is held once; where the library's conversion
// would not give the patterns back (a NaN it marks its own way), the
// patterns themselves are kept and read.
TEST(Const, ZrkFloatsKeepTheirPatternsOnlyWhereTheFloatsWouldNotGiveThemBack) {
  Session session(/*zrk=*/true);
  auto plain = konst("plain", "dtype: DT_FLOAT " + dims_text({3}) + "float_val: [0.1, -2.0, inf]");
  plain->gen_shape();
  // Plain floats store no patterns of their own. hard_value() rebuilds them from the 16-bit
  // floats, inf included.
  EXPECT_TRUE(plain->rare()._hard_value.empty());
  EXPECT_EQ(plain->hard_value(), (std::vector<double>{0x2E66, 0xC000, 0x7C00}));

  // Static storage lets the capture-free lambda below reach the real converter. A lambda with
  // captures could not be assigned to a plain function pointer.
  static int32_t (*real)(uint32_t*, uint16_t*, int32_t, int32_t) = nullptr;
  real = quarlix::cmdlink::zvnet_float_32_to_16;
  // Marks the quiet NaN without its quiet bit: the float that pattern
  // stands for converts to another pattern.
  quarlix::cmdlink::zvnet_float_32_to_16 = [](uint32_t* in, uint16_t* out, int32_t n, int32_t e) {
    // The real conversion runs first. Its output is then rewritten in place, so only the marked
    // NaN pattern differs from the library's result.
    const int32_t result = real(in, out, n, e);
    for (int32_t i = 0; i < n; ++i)
      if (out[i] == 0x7E00) out[i] = 0x7C01;
    return result;
  };
  auto marked = konst("marked", "dtype: DT_FLOAT " + dims_text({2}) + "float_val: [nan, 1.0]");
  auto ordinary = konst("ordinary", "dtype: DT_FLOAT " + dims_text({2}) + "float_val: [0.5, 1.0]");
  for (const auto& k : {marked, ordinary}) k->gen_shape();
  // marked reports the hooked converter's pattern for the NaN. 1.0 keeps its ordinary pattern.
  EXPECT_EQ(marked->hard_value(), (std::vector<double>{0x7C01, 0x3C00}));
  // ordinary goes through the same hook but yields no differing pattern, so it still stores
  // nothing.
  EXPECT_TRUE(ordinary->rare()._hard_value.empty());
  EXPECT_EQ(ordinary->hard_value(), (std::vector<double>{0x3800, 0x3C00}));
  // The library converter is put back for later tests. The EXPECT checks above do not return
  // early, so this line is reached even when one of them fails.
  quarlix::cmdlink::zvnet_float_32_to_16 = real;
}

// The "value: ..." line of the op's text.
static std::string value_line(quarlix::OpsBase& op) {
  // An op id is generated before str() is called.
  op.gen_op_id();
  const std::string text = op.str();
  const std::size_t at = text.find("\nvalue: ");
  if (at == std::string::npos) return "";
  // The result runs from just past the newline up to the next newline. If no newline follows, find
  // returns npos and substr takes the rest of the text.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(Const, ZrkModeConvertsOnlyTheDevicesCopyOfIntegers) {
  // Shapes, indices and sizes are read from the value: 4097 and 2049 have
  // no exact 16-bit float, yet the compiler must see them as they are.
  Session session(/*zrk=*/true);
  auto big = konst("big", ints_tensor({2}, {4097, 2049}));
  auto flags = konst("flags", "dtype: DT_BOOL " + dims_text({2}) + "bool_val: [true, false]");
  for (const auto& k : {big, flags}) k->gen_shape();
  ASSERT_TRUE(big->value());
  EXPECT_EQ(big->value()->dtype(), DType::Int64);
  EXPECT_EQ(big->value()->ints(), (std::vector<int64_t>{4097, 2049}));
  // value() keeps the exact Int64 elements that shapes and indices are read from. Only the device
  // copy is converted.
  EXPECT_EQ(big->hard_value(), (std::vector<double>{0x6C00, 0x6800}));  // 4096.0 and 2048.0 on the device
  ASSERT_TRUE(flags->value());
  EXPECT_EQ(flags->value()->dtype(), DType::Bool);
  EXPECT_EQ(values(flags), (std::vector<double>{1.0, 0.0}));
  // The float data comes back from the 16-bit patterns: a tuple; the
  // integers keep the list they were read as.
  auto half = konst("half", "dtype: DT_FLOAT float_val: 0.5");
  half->gen_shape();
  EXPECT_EQ(value_line(*half), "value: (0.5,)");
  EXPECT_EQ(value_line(*big), "value: [4097, 2049]");
}

// Packed tensor_content prints as a tuple and listed *_val entries print as a list, for floats and
// int32 alike.
TEST(Const, ValueFromPackedBytesIsATuple) {
  struct Case {
    std::string tensor;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"dtype: DT_FLOAT tensor_shape { } tensor_content: \"\\000\\000\\000?\"", "value: (0.5,)"},
      {"dtype: DT_FLOAT float_val: 0.5", "value: [0.5]"},
      {"dtype: DT_INT32 tensor_shape { dim { size: 2 } } tensor_content: \"\\001\\000\\000\\000\\002\\000\\000\\000\"",
       "value: (1, 2)"},
      {"dtype: DT_INT32 int_val: 7", "value: [7]"},
  };
  Session session;
  for (const auto& c : cases) {
    auto k = konst("k", c.tensor);
    k->gen_shape();
    EXPECT_EQ(value_line(*k), c.line) << c.tensor;
  }
}

TEST(Const, DataStepWritesOnlyWhatAConsumerReadsFromMemory) {
  Session session;
  auto data = konst("data", floats_tensor({2}, {1.5, -2.0}));
  auto weights = konst("weights", floats_tensor({2, 2}, {1.0, 2.0, 3.0, 4.0}));
  auto add = device_op("add", {2}, "Add");
  auto x = device_op("x", {1, 2}, "Relu");
  auto matmul = device_op("mm", {1, 2}, "MatMul");
  // add reads data twice. matmul reads the run-time x and the weights constant.
  feed(add, {data, data});
  feed(matmul, {x, weights});
  const OpList ops{data, weights, x, add, matmul};
  infer(ops);
  emit(ops);
  const Output out = session.finish();

  // The constant gets the WRITE_OP_DATA level, and its two floats are written at CPU offset 0.
  EXPECT_EQ(data->cmd_level(), "WRITE_OP_DATA");
  EXPECT_EQ(data->cpu_addr(), 0);
  EXPECT_EQ(qxfile::cpu_f32(out.cpu, 0, 2), (std::vector<float>{1.5f, -2.0f}));
  // The weights travel inside the matrix product's own command.
  EXPECT_EQ(weights->cpu_addr(), -1);
  // 8 bytes is data's two 4-byte floats alone. The weights book no CPU bytes, as their address of
  // -1 shows.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 8);
  // Placing constants writes no NPU command.
  EXPECT_TRUE(out.npu.empty());
  // There is one record for each of the five ops. The constant's record carries its type id, its
  // shape {2} and output address 0.
  ASSERT_EQ(out.ops.records.size(), 5u);
  EXPECT_EQ(out.ops.records[0].op_type_id, 17);
  EXPECT_EQ(out.ops.records[0].shape, (std::vector<int32_t>{2}));
  EXPECT_EQ(out.ops.records[0].output_addr, 0u);
}

TEST(Const, ZrkDataStepWritesPatterns) {
  Session session(/*zrk=*/true);
  auto data = konst("data", floats_tensor({2}, {1.0, -2.0}));
  auto add = device_op("add", {2}, "Add");
  feed(add, {data});
  infer({data, add});
  emit({data, add});
  const Output out = session.finish();
  EXPECT_EQ(qxfile::cpu_u16(out.cpu, data->cpu_addr(), 2), (std::vector<uint16_t>{0x3C00, 0xC000}));
  // Two 16-bit patterns take 4 bytes, not the 8 that two floats take outside ZRK.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 4);
}

TEST(Const, CommandHookOnlyPlacesData) {
  Session session;
  auto data = konst("data", floats_tensor({1}, {7.0}));
  auto add = device_op("add", {1}, "Add");
  feed(add, {data});
  infer({data, add});
  // Calling the placement hook directly gives data CPU address 0. No command is written:
  // tail_cmd_offset stays -1 and the NPU cursor stays at 0.
  data->_calc_common_addr(0);
  const int64_t first = data->cpu_addr();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(data->tail_cmd_offset(), -1);
  EXPECT_EQ(cursor("NPU_OFFS"), 0);
}
