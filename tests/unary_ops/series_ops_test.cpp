// The series-approximated ops Sigmoid, Tanh, Relu, Sqrt and Rsqrt: device
// choice, shape inference and its failures, folding, and the series command
// (or MCU command) the command library recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarlix/ops/catalogue/series_table.h"
#include "op_test_util.h"
#include "quarlix/ops/families/unary/unary_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// An op of `type` built the way the factory builds it.
OpPtr make_unary(const std::string& type, const std::string& name) {
  // An unknown type records a test failure and returns nullptr.
  if (type == "Sigmoid") return make_op<OpsSigmoid>(name, nullptr);
  if (type == "Tanh") return make_op<OpsTanh>(name, nullptr);
  if (type == "Relu") return make_op<OpsRelu>(name, nullptr);
  if (type == "Sqrt") return make_op<OpsSqrt>(name, nullptr);
  if (type == "Rsqrt") return make_op<OpsRsqrt>(name, nullptr);
  if (type == "Log") return make_op<OpsLog>(name, nullptr);
  ADD_FAILURE() << type;
  return nullptr;
}

// A row's bounds as the 32-bit floats the series command sends.
std::vector<float> span_of(const std::string& type) {
  // The bounds are narrowed to float so they compare directly with span_f32 of a command.
  const auto& span = series::series_row(type).span;
  return std::vector<float>(span.begin(), span.end());
}

// Each series type with the type id its op must report.
const std::vector<std::pair<std::string, int>> kSeriesTypes = {
    {"Sigmoid", 25}, {"Tanh", 26}, {"Relu", 27}, {"Rsqrt", 52}, {"Sqrt", 71}, {"Log", 68}};

}  // namespace

TEST(SeriesOps, DeviceFollowsActFuncUseNpu) {
  Session session(Mode{.zrk = false, .npu = true});
  for (const auto& [type, id] : kSeriesTypes) {
    SCOPED_TRACE(type);
    OpPtr op = make_unary(type, "a");
    EXPECT_EQ(op->type(), type);
    EXPECT_EQ(op->type_id(), id);
    EXPECT_EQ(op->input_num(), 1);
    EXPECT_EQ(op->device(), "npu");
    EXPECT_NE(dynamic_cast<OpsMaclaurinSeries*>(op.get()), nullptr);
  }
  // Read once, in the constructor: a later change leaves existing ops alone.
  OpPtr before = make_unary("Tanh", "before");
  Config::ACT_FUNC_USE_NPU = Value(false);
  EXPECT_EQ(before->device(), "npu");
  EXPECT_EQ(make_unary("Tanh", "after")->device(), "cpu");
  // Only the boolean true itself selects the NPU.
  Config::ACT_FUNC_USE_NPU = Value(int64_t{1});
  // An integer 1 is not the boolean true, so the op goes to the CPU.
  EXPECT_EQ(make_unary("Relu", "one")->device(), "cpu");
}

TEST(SeriesOps, McuWhenActFuncUseNpuIsFalse) {
  Session session(Mode{.zrk = false, .npu = false});
  for (const auto& [type, id] : kSeriesTypes) EXPECT_EQ(make_unary(type, "a")->device(), "cpu") << type;

  // On the CPU, Sigmoid still books its 6 × 4 = 24-byte output in the common region. It writes one
  // Mcu command whose aux is its type id 25.
  OpPtr x = data_at("x", {2, 3}, 100);
  OpPtr s = make_unary("Sigmoid", "s");
  feed(s, {x});
  infer({x, s});
  EXPECT_FALSE(s->need_expand());
  const int64_t common = cursor("CPU_COMMON_OFFS");
  emit({s});
  EXPECT_EQ(s->cpu_addr(), common);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common + 24);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  EXPECT_EQ(out.npu[0].aux, 25u);
}

TEST(SeriesOps, ShapeInference) {
  Session session;
  struct Case {
    const char* label;
    Shape in;
    Shape out;
    int64_t size;
  };
  // A scalar input gives a scalar output of one 4-byte element. {2, 3} gives 6 × 4 = 24 bytes.
  for (const Case& c : std::vector<Case>{{"scalar", {}, {}, 4}, {"matrix", {2, 3}, {2, 3}, 24}}) {
    for (const auto& [type, id] : kSeriesTypes) {
      SCOPED_TRACE(std::string(c.label) + " " + type);
      OpPtr x = data_at("x", c.in, 100);
      OpPtr op = make_unary(type, "op");
      feed(op, {x});
      ASSERT_TRUE(op->gen_shape());
      EXPECT_EQ(op->shape(), c.out);
      EXPECT_EQ(op->size(), c.size);
      // The shape is the op's own copy.
      x->_shape = Shape{7};
      EXPECT_EQ(op->shape(), c.out);
    }
  }
}

TEST(SeriesOps, ShapeInferenceFailures) {
  Session session;
  for (const auto& [type, id] : kSeriesTypes) {
    SCOPED_TRACE(type);
    // An unknown input shape: nothing is tested or set, even with two inputs.
    OpPtr pending = unshaped_op("pending");
    OpPtr x = data_at("x", {2}, 100);
    OpPtr waiting = make_unary(type, "waiting");
    feed(waiting, {pending, x});
    EXPECT_FALSE(waiting->gen_shape());
    // The shape stays empty and the size 0 when gen_shape returns false.
    EXPECT_FALSE(waiting->shape());
    EXPECT_EQ(waiting->size(), 0);

    const std::string count_error = "[ERROR] " + type + " input_ops error!";
    OpPtr none = make_unary(type, "none");
    EXPECT_EQ(error_of([&] { none->gen_shape(); }), count_error);
    OpPtr two = make_unary(type, "two");
    feed(two, {x, x});
    EXPECT_EQ(error_of([&] { two->gen_shape(); }), count_error);
    OpPtr zero = make_unary(type, "zero");
    // An input with a zero-length dimension has no elements and is refused.
    feed(zero, {data_at("z", {3, 0}, 100)});
    EXPECT_EQ(error_of([&] { zero->gen_shape(); }), "[ERROR] shape num 0 is not supported");
  }
}

TEST(SeriesOps, SizeInTheSixteenBitMode) {
  Session session(Mode{.zrk = true, .npu = true});
  OpPtr x = data_at("x", {2, 3}, 100);
  OpPtr op = make_op<OpsSqrt>("s", nullptr);
  feed(op, {x});
  ASSERT_TRUE(op->gen_shape());
  // 6 elements at 2 bytes each in 16-bit mode.
  EXPECT_EQ(op->size(), 12);
}

TEST(SeriesOps, Folding) {
  Session session;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* type;
    NdArray in;
    Shape shape;
    std::vector<double> expected;
    DType kind;
  };
  // Results pass through float32, so Sigmoid(1), tanh and sqrt(2) are expected at float precision.
  // Sigmoid of an integer becomes Float64, while Relu keeps Int64. Sigmoid(-1000) comes out as 0,
  // and Rsqrt(0) as infinity.
  const std::vector<Case> cases = {
      {"Sigmoid", NdArray::from_list({0.0, 1.0, -1000.0}), {3}, {0.5, static_cast<double>(static_cast<float>(0.7310585786300049)), 0.0}, DType::Float64},
      {"Sigmoid", NdArray::from_int_list({0}), {}, {0.5}, DType::Float64},
      {"Tanh", NdArray::from_list({0.0, 1.0, 2.0, -3.0}), {2, 2},
       {0.0, static_cast<double>(static_cast<float>(std::tanh(1.0))), static_cast<double>(static_cast<float>(std::tanh(2.0))), static_cast<double>(static_cast<float>(std::tanh(-3.0)))}, DType::Float64},
      {"Relu", NdArray::from_int_list({-3, 5}), {2}, {0, 5}, DType::Int64},
      {"Relu", NdArray::from_list({-1.5, 2.0}), {1, 2}, {0.0, 2.0}, DType::Float64},
      {"Sqrt", NdArray::from_list({2.0, 4.0}), {2}, {1.4142135381698608, 2.0}, DType::Float64},
      {"Rsqrt", NdArray::from_list({2.0}), {1}, {0.7071067690849304}, DType::Float64},
      {"Rsqrt", NdArray::from_list({4.0, 0.0}), {2}, {0.5, inf}, DType::Float64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in.flat_repr());
    OpPtr k = prepared_op("k", c.shape, c.in);
    OpPtr op = make_unary(c.type, "op");
    feed(op, {k});
    infer({k, op});
    ASSERT_TRUE(op->content_prepared());
    EXPECT_EQ(op->value()->dtype(), c.kind);
    EXPECT_EQ(values(op), c.expected);
    // The folded value is flat: its shape is the element count, so Tanh on {2, 2} gives {4} and a
    // scalar gives {1}.
    EXPECT_EQ(op->value()->shape(), (Shape{static_cast<int64_t>(c.expected.size())}));
  }
  // NaN results do not fail the fold.
  OpPtr k = prepared_op("k", {1}, NdArray::from_list({-1.0}));
  OpPtr sq = make_unary("Sqrt", "sq");
  feed(sq, {k});
  infer({k, sq});
  EXPECT_TRUE(std::isnan(values(sq).at(0)));
}

TEST(SeriesOps, FoldRejectsValuesThatDoNotFillTheShape) {
  Session session;
  for (const char* type : {"Sigmoid", "Tanh", "Relu"}) {
    // {2, 2} needs 4 values but only 3 are given.
    OpPtr k = prepared_op("k", {2, 2}, NdArray::from_list({1.0, 2.0, 3.0}));
    OpPtr op = make_unary(type, "op");
    feed(op, {k});
    EXPECT_EQ(error_of([&] { infer({k, op}); }),
              std::string("[ERROR] ") + type + " op: input k holds 3 values for shape [2, 2]");
  }
}

TEST(SeriesCommand, FirstCommandOfATypeCarriesItsTable) {
  Session session;
  OpPtr x = data_at("x", {2, 3}, 100);
  OpPtr s1 = make_op<OpsSigmoid>("s1", nullptr);
  OpPtr s2 = make_op<OpsSigmoid>("s2", nullptr);
  OpPtr relu = make_op<OpsRelu>("relu", nullptr);
  OpPtr tanh_op = make_op<OpsTanh>("tanh", nullptr);
  OpPtr t2 = make_op<OpsTanh>("t2", nullptr);
  // A chain where each op reads the one before it, so each input address is the previous output.
  // Only the first op of each type (s1, relu, tanh) carries its table. Repeats keep rank 12,
  // unlike Pow's repeated exponents, which drop to rank 0.
  feed(s1, {x});
  feed(s2, {s1});
  feed(relu, {s2});
  feed(tanh_op, {relu});
  feed(t2, {tanh_op});
  const OpList ops = {s1, s2, relu, tanh_op, t2};
  infer({x, s1, s2, relu, tanh_op, t2});

  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  const int64_t npu0 = cursor("NPU_OFFS");
  emit(ops);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common0 + 5 * 24);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 5u);
  // The NPU cursor advanced by the span from the first command's start to the end of the fifth.
  EXPECT_EQ(cursor("NPU_OFFS"), npu0 + out.npu[4].offset + out.npu[4].size - out.npu[0].offset);

  struct Expect {
    OpPtr op;
    int32_t type_id;
    bool carried;
    int32_t rank;
    int64_t in_addr;
    uint32_t limit;  // Sigmoid's argument is clamped into its bounds
  };
  const std::vector<Expect> expected = {
      {s1, 25, true, 12, 100, 1},
      {s2, 25, false, 12, common0, 1},
      {relu, 27, true, 2, common0 + 24, 0},
      {tanh_op, 26, true, 12, common0 + 48, 0},
      {t2, 26, false, 12, common0 + 72, 0},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expect& e = expected[i];
    const qxfile::Command& c = out.npu[i];
    SCOPED_TRACE(e.op->name());
    EXPECT_EQ(c.name, "Maclaurin");
    EXPECT_EQ(c.aux, e.limit);  // use_limit
    EXPECT_EQ(c.type_id, e.type_id);
    EXPECT_EQ(c.index, 1.0f);
    EXPECT_EQ(c.rank, e.rank);
    EXPECT_EQ(c.table_offset, 0);
    EXPECT_EQ(c.table_carried, e.carried);
    ASSERT_EQ(c.operands.size(), 2u);
    // Address type 1 is the common region; the model-output test below expects 4 for the output
    // region.
    EXPECT_EQ(c.operands[0].addr_type, 1u);
    EXPECT_EQ(c.operands[0].offset, e.in_addr);
    // Lengths count elements: {2, 3} holds 6.
    EXPECT_EQ(c.operands[0].length, 6u);
    EXPECT_EQ(c.operands[1].addr_type, 1u);
    EXPECT_EQ(c.operands[1].offset, common0 + 24 * static_cast<int64_t>(i));
    EXPECT_EQ(c.operands[1].length, 6u);
    EXPECT_EQ(e.op->cpu_addr(), c.operands[1].offset);
    EXPECT_EQ(e.op->npu_addr(), c.offset);
    EXPECT_EQ(e.op->tail_cmd_offset(), c.offset);
    // Chained: the group's first command opens it, the others follow.
    if (i > 0) {
      EXPECT_EQ(out.npu[i - 1].next, c.offset);
    }
  }
  // The coefficients as sent: each list padded to 12, narrowed to float32.
  const std::vector<float> sig = out.npu[0].p_value;
  ASSERT_EQ(sig.size(), 36u);
  const auto sig_expected = series::series_coefficients(series::series_row("Sigmoid"));
  EXPECT_EQ(sig, std::vector<float>(sig_expected.begin(), sig_expected.end()));
  EXPECT_EQ(span_f32(out.npu[0]), span_of("Sigmoid"));

  std::vector<float> relu_p(36, 0.0f);
  // The first interval is all zero and the other two hold only the linear term, so negative
  // arguments give 0 and others give x.
  relu_p[13] = relu_p[25] = 1.0f;
  EXPECT_EQ(out.npu[2].p_value, relu_p);
  EXPECT_EQ(span_f32(out.npu[2]), span_of("Relu"));

  const auto tanh_expected = series::series_coefficients(series::series_row("Tanh"));
  EXPECT_EQ(out.npu[3].p_value, std::vector<float>(tanh_expected.begin(), tanh_expected.end()));
  EXPECT_EQ(span_f32(out.npu[3]), span_of("Tanh"));

  // Op records: no attribute words, the output address and the command.
  ASSERT_EQ(out.ops.records.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Series ops write no attribute words. Each record points at its command and its output.
    EXPECT_TRUE(out.ops.records[i].attr.empty());
    EXPECT_EQ(out.ops.records[i].cmd_addr, static_cast<uint32_t>(out.npu[i].offset));
    EXPECT_EQ(out.ops.records[i].output_addr, static_cast<uint32_t>(common0 + 24 * static_cast<int64_t>(i)));
  }
}

TEST(SeriesCommand, ModelOutputGoesToTheOutputRegion) {
  Session session;
  OpPtr x = data_at("x", {}, 100);
  OpPtr r = make_op<OpsTanh>("r", nullptr);
  feed(r, {x});
  infer({x, r});
  r->set_io_type("out");
  const int64_t common0 = cursor("CPU_COMMON_OFFS");
  const int64_t out0 = cursor("CPU_OUT_OFFS");
  emit({r});
  // A model output books its 4 bytes in the output region only. _cpu_start_addr still records the
  // common cursor as it was when the op was emitted.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common0);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), out0 + 4);
  EXPECT_EQ(r->cpu_addr(), out0);
  EXPECT_EQ(r->_cpu_start_addr, common0);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].operands[1].addr_type, 4u);
  EXPECT_EQ(out.npu[0].operands[1].offset, out0);
  EXPECT_EQ(out.npu[0].operands[1].length, 1u);
  EXPECT_EQ(out.npu[0].rank, 12);
}

TEST(SeriesCommand, RowsTooCoarseForTheirFunctionAreRefused) {
  // Sqrt, Rsqrt and Log cannot be followed by a polynomial of their rank
  // over their ranges: the compile stops with one line naming the op while
  // the op is folded (before any op is expanded), and no command is written.
  // The series command itself refuses them too.
  const std::pair<std::string, std::string> cases[] = {
      {"Sqrt", "[ERROR] Sqrt a: the NPU's series for Sqrt is off by up to 314.0% of the value over [1e-05, 1000.0]"},
      {"Rsqrt",
       "[ERROR] Rsqrt a: the NPU's series for Rsqrt is off by up to 95.0% of the value over [1e-05, 100000.0]"},
      {"Log", "[ERROR] Log a: the NPU's series for Log is off by up to 3.71 over [4.5399929762484854e-05, "
              "403.4287934927351]"},
  };
  Session session;
  OpPtr x = data_at("x", {3}, 100);
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(type);
    OpPtr op = make_unary(type, "a");
    feed(op, {x});
    for (const OpPtr& o : {x, op})
      if (!OpsBase::OPS_SEQUENCE.position(o.get())) o->gen_op_id();
    ASSERT_TRUE(op->gen_shape());
    const std::string refused = text + "; set ACT_FUNC_USE_NPU: false to compute it on the MCU";
    EXPECT_EQ(error_of([&] { op->prepare_content(); }), refused);
    EXPECT_EQ(error_of([&] { emit({op}); }), refused);
  }
  EXPECT_TRUE(session.finish().npu.empty());
}

TEST(SeriesCommand, BoundsTravelAsSixteenBitPatternsInTheSixteenBitMode) {
  Session session(Mode{.zrk = true, .npu = true});
  OpPtr x = data_at("x", {4}, 100);
  OpPtr s = make_op<OpsSigmoid>("s", nullptr);
  feed(s, {x});
  infer({x, s});
  emit({s});
  // A fresh session's common cursor ends at 8: 4 elements at 2 bytes each.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 8);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  // -7580, -6, 6 and 7580, each exact as a 16-bit element.
  EXPECT_EQ(span_u16(out.npu[0]), (std::vector<uint16_t>{0xEF67, 0xC600, 0x4600, 0x6F67}));
  const auto expected = series::series_coefficients(series::series_row("Sigmoid"));
  // The coefficients are still sent as float32 in 16-bit mode.
  EXPECT_EQ(out.npu[0].p_value, std::vector<float>(expected.begin(), expected.end()));
}

namespace {

// A series op of any type, the way the softmax head uses the base.
class SeriesOfType : public OpsMaclaurinSeries {
 public:
  // Any type string can be set here, including rows such as Softmax that have no op class here.
  // gen_shape copies the input's shape and always books 4 bytes per element.
  SeriesOfType(const std::string& name, const std::string& type) : OpsMaclaurinSeries(name, nullptr) {
    _input_num = 1;
    _device = "npu";
    set_type(type);
  }
  bool gen_shape() override {
    _shape = _input_ops.at(0)->shape();
    _size = 4 * numerics::get_shape_num(_shape);
    return true;
  }
};

}  // namespace

// The limit flag goes with the rows whose outer intervals hold only within
// their bounds: the Softmax exponential and Sigmoid (whose outer polynomials
// grow without bound past +-7580) have the device clamp the argument into
// [b0, b3]; Tanh's outer intervals are constants and Relu is exact, so
// their arguments go as they are.
TEST(SeriesCommand, LimitFlagForTheRowsThatClampTheirArgument) {
  struct Case {
    const char* type;
    int32_t type_id;
    uint32_t limit;
    std::vector<float> span;
  };
  // Each row's type id, limit flag and bounds as the command carries them.
  const Case cases[] = {
      {"Softmax", 24, 1, {-10000, -12, -4, 4}},
      {"Sigmoid", 25, 1, {-7580, -6, 6, 7580}},
      {"Tanh", 26, 0, {-10000, -3, 3, 10000}},
      {"Relu", 27, 0, {-65500, 0, 0, 65500}},
  };
  Session session;
  OpPtr x = data_at("x", {3}, 100);
  OpList ops = {x};
  for (const Case& c : cases) {
    ops.push_back(make_op<SeriesOfType>(std::string("op_") + c.type, c.type));
    feed(ops.back(), {x});
  }
  // x goes through infer with the others but is left out of emit.
  infer(ops);
  emit(OpList(ops.begin() + 1, ops.end()));
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].type);
    EXPECT_EQ(out.npu[i].aux, cases[i].limit);
    EXPECT_EQ(out.npu[i].type_id, cases[i].type_id);
    EXPECT_EQ(span_f32(out.npu[i]), cases[i].span);
  }
}

TEST(SeriesCommand, ATypeWithoutARowFails) {
  Session session;
  OpPtr x = data_at("x", {3}, 100);
  auto op = make_op<SeriesOfType>("op", "Neg");
  feed(op, {x});
  // infer succeeds because the overridden gen_shape never looks up a row. The missing row only
  // surfaces when the command is emitted.
  infer({x, op});
  EXPECT_EQ(error_of([&] { emit({op}); }), "[BUG] no series coefficients for type Neg");
}
