// The compile-time ops (Cast, Shape, Rank, Fill, Range) and the MCU value
// copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_test_util.h"

using namespace optest;
using namespace quarlix;

namespace {

// Builds an op of type T with an optional attribute map and feeds it the inputs in order. It runs
// no shape inference, which is left to the caller's infer.
template <class T>
OpRef<T> op_of(const std::string& name, const OpList& inputs, const AttrMap* a = nullptr) {
  auto op = make_op<T>(name, a);
  feed(op, inputs);
  return op;
}

const AttrMap* cast_attrs(const std::string& dst) {
  // SrcT is fixed at DT_FLOAT whatever the input really holds. Only DstT varies.
  return attrs("attr { key: \"SrcT\" value { type: DT_FLOAT } } attr { key: \"DstT\" value { type: " + dst + " } }");
}

}  // namespace

TEST(Cast, FoldsWithTensorFlowRules) {
  Session session;
  struct Case {
    const char* label;
    OpPtr input;
    std::string dst;
    DType kind;
    std::vector<double> value;
  };
  auto x = device_op("x", {2, 3});
  auto shape_of_x = op_of<OpsShape>("shape_of_x", {x});
  // Conversion to int32 truncates toward zero: 1.8 becomes 1 and -2.2 becomes -2, held as Int64.
  // The Shape of a run-time {2, 3} tensor folds to the floats {2, 3}. 0.5 cast to bool becomes 1.
  const std::vector<Case> cases = {
      {"floats to int32", konst("k1", floats_tensor({2}, {1.8, -2.2})), "DT_INT32", DType::Int64, {1, -2}},
      {"a run-time tensor's shape to float", shape_of_x, "DT_FLOAT", DType::Float64, {2.0, 3.0}},
      {"integer matrix to float", konst("k2", ints_tensor({2, 2}, {1, 0, 0, 1})), "DT_FLOAT", DType::Float64,
       {1, 0, 0, 1}},
      {"scalar to bool", konst("k3", "dtype: DT_FLOAT float_val: 0.5"), "DT_BOOL", DType::Bool, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cast = op_of<OpsCast>("cast", {c.input}, cast_attrs(c.dst));
    infer({x, c.input, cast});
    EXPECT_EQ(cast->type_id(), 47);
    EXPECT_TRUE(cast->content_prepared());
    EXPECT_EQ(cast->shape(), c.input->shape());
    // The size is the input's element count times 4, so the 2×2 matrix gives 16 bytes.
    EXPECT_EQ(cast->size(), numerics::get_shape_num(*c.input->shape()) * 4);
    ASSERT_TRUE(cast->value());
    EXPECT_EQ(cast->value()->dtype(), c.kind);
    // The folded value has rank 1 in every case, the 2×2 and scalar inputs included. The shape is
    // carried by shape() alone.
    EXPECT_EQ(cast->value()->rank(), 1);
    EXPECT_EQ(values(cast), c.value);
  }
  // No command of its own.
  auto k = konst("k", floats_tensor({1}, {1.0}));
  auto cast = op_of<OpsCast>("c", {k}, cast_attrs("DT_INT32"));
  infer({k, cast});
  // Placing a Cast books neither an NPU command nor a CPU address.
  cast->_calc_common_addr(0);
  EXPECT_EQ(cursor("NPU_OFFS"), 0);
  EXPECT_EQ(cast->cpu_addr(), -1);
}

TEST(Cast, RefusesWhatItCannotFold) {
  Session session;
  auto x = device_op("x", {2});
  auto k = konst("k", floats_tensor({2}, {1, 2}));
  // Each error arises during infer. The three cases are an input without a prepared value, two
  // inputs, and an unsupported destination type.
  EXPECT_EQ(error_of([&] { infer({x, op_of<OpsCast>("a", {x}, cast_attrs("DT_INT32"))}); }),
            "[ERROR] Cast input value must be prepared");
  EXPECT_EQ(error_of([&] { infer({x, k, op_of<OpsCast>("b", {k, x}, cast_attrs("DT_INT32"))}); }),
            "[ERROR] Cast input_ops error!");
  EXPECT_EQ(error_of([&] { infer({k, op_of<OpsCast>("c", {k}, cast_attrs("DT_STRING"))}); }),
            "[ERROR] Cast to DataType 7 is not supported");
  testing::internal::CaptureStdout();
  // With DstT absent, the parse error is printed at construction. SrcT is still read, but
  // _dst_format stays empty until infer throws.
  auto no_dst = op_of<OpsCast>("d", {k}, attrs("attr { key: \"SrcT\" value { type: DT_FLOAT } }"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('DstT')\n");
  EXPECT_EQ(no_dst->_src_format, 1);
  EXPECT_FALSE(no_dst->_dst_format);
  EXPECT_EQ(error_of([&] { infer({k, no_dst}); }), "[ERROR] Cast d has no readable destination type (DstT)");
}

TEST(ShapeAndRank, FoldFromTheInputShapeAlone) {
  Session session;
  struct Case {
    Shape input;
    std::vector<double> shape_value;
    Shape shape_shape;
    int64_t shape_size;
  };
  // Shape yields the dimensions as values, with shape [rank] and rank × 4 bytes: {2, 3, 4} gives
  // {3} and 12. Rank yields a scalar of 4 bytes.
  for (const Case& c : std::vector<Case>{{{2, 3, 4}, {2, 3, 4}, {3}, 12}, {{5}, {5}, {1}, 4}}) {
    auto x = device_op("x", c.input);  // a run-time tensor
    auto s = op_of<OpsShape>("s", {x});
    auto r = op_of<OpsRank>("r", {x});
    infer({x, s, r});
    EXPECT_EQ(s->type_id(), 28);
    EXPECT_EQ(r->type_id(), 37);
    EXPECT_TRUE(s->content_prepared());
    EXPECT_TRUE(r->content_prepared());
    EXPECT_EQ(values(s), c.shape_value);
    EXPECT_EQ(s->shape(), c.shape_shape);
    EXPECT_EQ(s->size(), c.shape_size);
    EXPECT_EQ(values(r), (std::vector<double>{static_cast<double>(c.input.size())}));
    EXPECT_EQ(r->shape(), Shape{});
    EXPECT_EQ(r->size(), 4);
    // The value is the op's own copy.
    x->_shape->push_back(9);
    EXPECT_EQ(values(s), c.shape_value);
  }
  auto scalar = device_op("scalar", {});
  auto rank0 = op_of<OpsRank>("rank0", {scalar});
  infer({scalar, rank0});
  EXPECT_EQ(values(rank0), (std::vector<double>{0}));
  // Rank of a scalar folds to 0. Shape of a scalar would hold no elements, so it is refused as a
  // zero-element shape.
  EXPECT_EQ(error_of([&] { infer({scalar, op_of<OpsShape>("shape0", {scalar})}); }),
            "[ERROR] shape num 0 is not supported");
  auto late = make_op<OpsBase>("late", nullptr);
  auto s2 = op_of<OpsShape>("s2", {scalar, late});
  // The input late has no shape yet, so gen_shape returns false instead of throwing.
  EXPECT_FALSE(s2->gen_shape());
  late->_shape = Shape{1};
  // Once every input has a shape, the two-input list is refused.
  EXPECT_EQ(error_of([&] { s2->gen_shape(); }), "[ERROR] Shape input_ops error!");
  EXPECT_EQ(error_of([&] { op_of<OpsRank>("r2", {scalar, late})->gen_shape(); }), "[ERROR] Rank input_ops error!");
}

TEST(ShapeAndRank, ZrkSizes) {
  Session session(/*zrk=*/true);
  auto x = device_op("x", {2, 3, 4});
  auto s = op_of<OpsShape>("s", {x});
  auto r = op_of<OpsRank>("r", {x});
  infer({x, s, r});
  // In ZRK the three dimensions take 3 × 2 = 6 bytes and the rank scalar takes 2.
  EXPECT_EQ(s->size(), 6);
  EXPECT_EQ(r->size(), 2);
}

TEST(Fill, MakesATensorOfOneValue) {
  Session session;
  struct Case {
    const char* label;
    std::string dims, fill;
    Shape shape;
    std::vector<double> value;
    std::string error;
  };
  // The dims input must be rank 1, and its values are truncated: {2.9, 3} gives {2, 3}. The fill
  // value must be a scalar or shape [1]; shape [2] and [1, 1] are refused. A zero or negative
  // dimension is refused.
  const std::vector<Case> cases = {
      {"2x3 of 9", ints_tensor({2}, {2, 3}), ints_tensor({}, {9}), {2, 3}, std::vector<double>(6, 9), ""},
      {"truncated dims", floats_tensor({2}, {2.9, 3}), floats_tensor({1}, {0.5}), {2, 3},
       std::vector<double>(6, 0.5), ""},
      {"fill of shape [2]", ints_tensor({2}, {2, 3}), ints_tensor({2}, {1, 2}), {}, {},
       "[ERROR] Fill input_op 1 shape error!"},
      {"fill of shape [1, 1]", ints_tensor({2}, {2, 3}), ints_tensor({1, 1}, {1}), {}, {},
       "[ERROR] Fill input_op 1 shape error!"},
      {"scalar dims", ints_tensor({}, {2}), ints_tensor({}, {1}), {}, {}, "[ERROR] Fill input_op0 shape error!"},
      {"matrix dims", ints_tensor({2, 2}, {1, 1, 1, 1}), ints_tensor({}, {1}), {}, {},
       "[ERROR] Fill input_op0 shape error!"},
      {"zero dim", ints_tensor({2}, {2, 0}), ints_tensor({}, {1}), {}, {}, "[ERROR] shape num 0 is not supported"},
      {"negative dims", ints_tensor({2}, {-2, -3}), ints_tensor({}, {1}), {}, {},
       "[ERROR] Fill f dimensions [-2, -3] hold a negative size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = konst("d", c.dims), v = konst("v", c.fill);
    auto f = op_of<OpsFill>("f", {d, v});
    EXPECT_EQ(error_of([&] { infer({d, v, f}); }), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(f->type_id(), 29);
    EXPECT_TRUE(f->content_prepared());
    EXPECT_EQ(f->shape(), c.shape);
    EXPECT_EQ(values(f), c.value);
    // 24 bytes is the six filled elements at 4 bytes each, the same for both passing cases.
    EXPECT_EQ(f->size(), 24);
  }
  auto d = konst("d", ints_tensor({1}, {2}));
  auto x = device_op("x", {});
  // A run-time fill value is refused as a type error. A Fill with only the dims input is refused
  // as an input-count error.
  EXPECT_EQ(error_of([&] { infer({d, x, op_of<OpsFill>("g", {d, x})}); }), "[ERROR] Fill input_ops type error!");
  EXPECT_EQ(error_of([&] { infer({d, op_of<OpsFill>("h", {d})}); }), "[ERROR] Fill input_ops error!");
}

TEST(Range, MakesAnIntegerSequence) {
  Session session;
  struct Case {
    std::vector<double> bounds;  // start, limit, delta
    std::vector<double> value;
    std::string error;
  };
  // Bounds are truncated to integers, as {0.5, 3.7, 1.9} shows: it gives start 0, limit 3, delta 1
  // and so {0, 1, 2}. For the same reason delta 0.5 becomes 0 and is refused. An empty range, a
  // limit on the wrong side for the delta's sign, and a billion elements are all refused.
  const std::vector<Case> cases = {
      {{3, 18, 3}, {3, 6, 9, 12, 15}, ""},
      {{0, 10, 4}, {0, 4, 8}, ""},
      {{5, 0, -2}, {5, 3, 1}, ""},
      {{10, 0, -3}, {10, 7, 4, 1}, ""},
      {{0.5, 3.7, 1.9}, {0, 1, 2}, ""},
      {{4, 4, 1}, {}, "[ERROR] shape num 0 is not supported"},
      {{4, 4, -1}, {}, "[ERROR] shape num 0 is not supported"},
      {{5, 4, 2}, {}, "[ERROR] shape num 0 is not supported"},
      {{0, 5, 0.5}, {}, "[ERROR] Range r: integer division or modulo by zero (delta is 0)"},
      {{5, 2, 1}, {}, "[ERROR] Range r: limit 2 lies on the wrong side of start 5 for delta 1"},
      {{0, 5, -1}, {}, "[ERROR] Range r: limit 5 lies on the wrong side of start 0 for delta -1"},
      {{0, 1e9, 1}, {}, "[ERROR] Range r of 1000000000 elements is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bounds));
    OpList in;
    // Each bound is a scalar float constant, passed in the order start, limit, delta.
    for (double b : c.bounds) in.push_back(konst("b", floats_tensor({}, {b})));
    auto r = op_of<OpsRange>("r", in);
    EXPECT_EQ(error_of([&] { infer({in[0], in[1], in[2], r}); }), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(r->type_id(), 38);
    EXPECT_TRUE(r->content_prepared());
    EXPECT_EQ(r->value()->dtype(), DType::Int64);
    EXPECT_EQ(values(r), c.value);
    EXPECT_EQ(r->shape(), Shape{static_cast<int64_t>(c.value.size())});
    EXPECT_EQ(r->size(), static_cast<int64_t>(4 * c.value.size()));
  }
  auto one = konst("one", ints_tensor({1}, {1}));
  // Bounds of shape [1] are refused, so Range needs true scalars.
  EXPECT_EQ(error_of([&] { infer({one, op_of<OpsRange>("v", {one, one, one})}); }),
            "[ERROR] Range input_ops shape error!");
  auto x = device_op("x", {});
  // Run-time bounds cannot be folded and are refused as a type error.
  EXPECT_EQ(error_of([&] { infer({one, x, op_of<OpsRange>("w", {x, x, x})}); }),
            "[ERROR] Range input_ops type error!");
}

TEST(ValueCopy, WritesOneMcuCommandIntoABufferOfItsOwn) {
  Session session;
  auto x = device_op("x", {2, 3});
  auto vc = op_of<OpsValueCopy>("vc", {x});
  auto out_vc = op_of<OpsValueCopy>("out_vc", {x});
  infer({x, vc, out_vc});
  EXPECT_EQ(vc->type_id(), 66);
  EXPECT_EQ(vc->shape(), (Shape{2, 3}));
  EXPECT_EQ(vc->size(), 24);
  // A run-time input leaves the copy unfolded, with its shape and 24 bytes taken from the input.
  EXPECT_FALSE(vc->content_prepared());
  out_vc->set_io_type("out");
  emit({vc, out_vc});
  // Each copy gets a buffer of its own. The ordinary one books 24 bytes in the common region at 0,
  // and the output one books 24 bytes in the output region, also at 0.
  EXPECT_EQ(vc->cpu_addr(), 0);
  EXPECT_EQ(out_vc->cpu_addr(), 0);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 24);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 24);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  // Each copy writes an Mcu command whose aux field holds the op's type id. Each op's npu_addr is
  // its command's offset.
  EXPECT_EQ(out.npu[0].aux, 66u);
  EXPECT_EQ(vc->npu_addr(), out.npu[0].offset);
  EXPECT_EQ(out_vc->npu_addr(), out.npu[1].offset);
}

TEST(ValueCopy, FoldsAConstantAndNeedsAnInput) {
  Session session;
  auto k = konst("k", ints_tensor({2}, {4, 5}));
  auto vc = op_of<OpsValueCopy>("vc", {k});
  infer({k, vc});
  EXPECT_TRUE(vc->content_prepared());
  EXPECT_EQ(values(vc), (std::vector<double>{4, 5}));
  // The folded shape belongs to the copy: growing it leaves the constant's shape {2}.
  vc->_shape->push_back(1);
  EXPECT_EQ(k->shape(), Shape{2});
  auto orphan = make_op<OpsValueCopy>("orphan", nullptr);
  EXPECT_EQ(error_of([&] { orphan->gen_shape(); }), "[ERROR] ValueCopy orphan has no input to copy");
}
