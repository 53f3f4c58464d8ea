// Model inputs: configured shape and data, the ZRK conversion, the checks
// on what the configuration gives, and where the input buffers go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_test_util.h"

using namespace optest;
using quarlix::DType;
using quarlix::OpsPlaceholder;
using quarlix::Value;

namespace {

// Short form for building nested list values in the case tables.
Value seq(std::initializer_list<Value> items) { return Value::seq(items); }

}  // namespace

TEST(Placeholder, TakesShapeAndOptionalData) {
  Session session;
  struct Case {
    const char* label;
    Value shape, data;
    bool prepared;
    DType kind;
    std::vector<double> value;
    int64_t size;
  };
  // Size is the element count times 4 bytes, e.g. {1, 4} gives 16 and an empty shape gives one
  // element, 4; content is prepared, and the op marked constant, only when data is given.
  const std::vector<Case> cases = {
      {"no data", seq({1, 4}), Value(), false, DType::Float64, {}, 16},
      {"scalar data", seq({1}), 2.5, true, DType::Float64, {2.5}, 4},
      {"nested integers stay integers", seq({2, 2}), seq({seq({1, 2}), seq({3, 4})}), true, DType::Int64,
       {1, 2, 3, 4}, 16},
      {"one float makes all floats", seq({1, 2}), seq({seq({1, 2.5})}), true, DType::Float64, {1.0, 2.5}, 8},
      {"booleans", seq({2}), seq({true, false}), true, DType::Bool, {1, 0}, 8},
      {"scalar shape", seq({}), 7, true, DType::Int64, {7}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = quarlix::make_op<OpsPlaceholder>("in", nullptr);
    EXPECT_EQ(in->type_id(), 16);
    EXPECT_EQ(in->device(), "cpu");
    EXPECT_TRUE(in->gen_shape(c.shape, c.data));
    in->prepare_content();
    EXPECT_EQ(in->content_prepared(), c.prepared);
    EXPECT_EQ(in->_const, c.prepared);
    EXPECT_EQ(in->size(), c.size);
    if (c.prepared) {
      ASSERT_TRUE(in->value());
      EXPECT_EQ(in->value()->dtype(), c.kind);
    }
    EXPECT_EQ(values(in), c.value);
    EXPECT_TRUE(in->rare()._hard_value.empty());  // filled on first read only
  }
}

TEST(Placeholder, RefusesWhatTheConfigurationCannotMean) {
  Session session;
  struct Case {
    const char* label;
    Value shape, data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zero dimension", seq({2, 0}), Value(), "[ERROR] shape num 0 is not supported"},
      {"negative dimension", seq({-1, 4}), Value(), "[ERROR] input op in shape [-1, 4] has a negative dimension"},
      {"shape not a list", Value("1,4"), Value(), "[ERROR] input op in shape must be a list of integers"},
      {"missing shape", Value(), Value(), "[ERROR] input op in shape must be a list of integers"},
      {"float dimension", seq({2.5}), Value(), "[ERROR] input op in shape must be a list of integers"},
      {"more data than shape", seq({2}), seq({1, 2, 3}),
       "[ERROR] input op in data holds 3 elements where its shape [2] has 2"},
      {"empty data", seq({1}), seq({}), "[ERROR] input op in data holds 0 elements where its shape [1] has 1"},
      {"ragged data", seq({4}), seq({seq({1, 2}), seq({3})}), "[ERROR] input op in data is not a rectangular array"},
      {"text data", seq({1}), Value("x"), "[ERROR] input op in data must be a number or nested lists of numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = quarlix::make_op<OpsPlaceholder>("in", nullptr);
    // Every case fails in gen_shape itself, before any content is prepared.
    EXPECT_EQ(error_of([&] { in->gen_shape(c.shape, c.data); }), c.error);
  }
}

TEST(Placeholder, ZrkDataIsConvertedAtOnceButNeverRounded) {
  // With the zrk session flag, data is converted into _hard_value as soon as gen_shape runs.
  Session session(/*zrk=*/true);
  auto a = quarlix::make_op<OpsPlaceholder>("a", nullptr);
  a->gen_shape(seq({2}), seq({2.5, 0.1}));
  EXPECT_EQ(a->rare()._hard_value, (std::vector<double>{0x4100, 0x2E66}));
  // Reading values still returns the original numbers, not the converted ones.
  EXPECT_EQ(values(a), (std::vector<double>{2.5, 0.1}));
  // Two elements take 4 bytes, i.e. 2 bytes each under this mode.
  EXPECT_EQ(a->size(), 4);
  auto big = quarlix::make_op<OpsPlaceholder>("big", nullptr);
  // A value too large for the conversion fails in gen_shape.
  EXPECT_EQ(error_of([&] { big->gen_shape(seq({1}), seq({1e39})); }),
            "[ERROR] float too large to pack with f format");
}

TEST(Placeholder, InputWithDataTakesTheLowerInputAddress) {
  Session session;
  auto a = quarlix::make_op<OpsPlaceholder>("a", nullptr);  // no data
  auto b = quarlix::make_op<OpsPlaceholder>("b", nullptr);  // data
  a->gen_op_id();
  b->gen_op_id();
  a->gen_shape(seq({2, 2}), Value());
  // a gets 2*2*4 = 16 bytes, b gets 3*4 = 12 bytes.
  b->gen_shape(seq({3}), seq({1, 2, 3}));
  for (const auto& in : {a, b}) {
    in->prepare_content();
    in->set_io_type("in");
  }
  emit({a, b});
  const Output out = session.finish();
  EXPECT_EQ(a->cmd_level(), "WRITE_OP_CMD");
  EXPECT_EQ(b->cmd_level(), "WRITE_OP_DATA");
  // b, which has data, is placed first at 0 although a got its id first; a follows at 12, and the
  // input region ends at 12 + 16 = 28.
  EXPECT_EQ(b->cpu_addr(), 0);
  EXPECT_EQ(a->cpu_addr(), 12);
  EXPECT_EQ(cursor("CPU_IN_OFFS"), 28);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 0);
  EXPECT_EQ(cursor("NPU_OFFS"), 0);
  // Inputs book nothing in the common or NPU regions, and there is one op record for each input.
  EXPECT_TRUE(out.npu.empty());
  ASSERT_EQ(out.ops.records.size(), 2u);
  for (const qxfile::OpRecord& r : out.ops.records) {
    EXPECT_EQ(r.op_type_id, 16);
    EXPECT_EQ(r.addr_type, 3u);
    EXPECT_EQ(r.cmd_addr, 0xFFFFFFFFu);
  }
}

TEST(Placeholder, OutputInputLiesInTheOutputRegion) {
  Session session;
  auto a = quarlix::make_op<OpsPlaceholder>("a", nullptr);
  a->gen_op_id();
  a->gen_shape(seq({5}), Value());
  a->prepare_content();
  // The "out" io type sends the buffer to the output region: 5 elements of 4 bytes give 20 there
  // and nothing in the input region.
  a->set_io_type("out");
  emit({a});
  EXPECT_EQ(a->cpu_addr(), 0);
  EXPECT_EQ(a->cpu_addr_type(), 4);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 20);
  EXPECT_EQ(cursor("CPU_IN_OFFS"), 0);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 0);
}
