// StridedSlice: the masks as TensorFlow reads them, the slice description
// they give, the failures, folding, and the MCU parameter words.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// Mask bit i applies to slice entry i (the i-th position of begin, end and strides); every field
// defaults to 0, so no mask is set unless a case says so.
struct Masks {
  int64_t begin = 0, end = 0, ellipsis = 0, new_axis = 0, shrink = 0;
};

// Writes all five mask keys in the attribute text form, so ops built through here never take the
// missing-mask path that ReadsItsMasksAtConstruction covers.
const AttrMap* mask_attrs(const Masks& m) {
  std::ostringstream s;
  s << "attr { key: \"begin_mask\" value { i: " << m.begin << " } } "
    << "attr { key: \"end_mask\" value { i: " << m.end << " } } "
    << "attr { key: \"ellipsis_mask\" value { i: " << m.ellipsis << " } } "
    << "attr { key: \"new_axis_mask\" value { i: " << m.new_axis << " } } "
    << "attr { key: \"shrink_axis_mask\" value { i: " << m.shrink << " } }";
  return attrs(s.str());
}

// Feeds inputs in the order data, begin, end, strides and runs shape inference over them before
// the op itself. The bound inputs are named from the op name (ss_b, ss_e, ss_s by default), so
// several ops in one session get distinct inputs.
OpRef<OpsStridedSlice> strided(const OpPtr& data, const std::vector<int64_t>& begin,
                               const std::vector<int64_t>& end, const std::vector<int64_t>& strides,
                               const Masks& m = {}, const std::string& name = "ss") {
  auto op = make_op<OpsStridedSlice>(name, mask_attrs(m));
  OpPtr b = ints(name + "_b", begin), e = ints(name + "_e", end), s = ints(name + "_s", strides);
  feed(op, {data, b, e, s});
  infer({data, b, e, s, op});
  return op;
}

// Both CPU addresses start at 100; the view check in WritesTheDescriptionAsParameterWords counts
// its expected address from this base.
OpPtr device_data(const Shape& shape, const std::string& name = "x") {
  OpPtr x = device_op(name, shape);
  x->_cpu_addr = 100;
  x->_cpu_start_addr = 100;
  return x;
}

}  // namespace

// Each case gives the output shape, then the full description. That is the data shape with new
// axes inserted, begin, end and step per data axis after ellipses and masks are expanded, and the
// shape before shrunk axes are dropped.
TEST(StridedSlice, MasksGiveTheSliceDescription) {
  Session session;
  struct Case {
    const char* label;
    Shape data;
    std::vector<int64_t> b, e, s;
    Masks m;
    Shape shape;
    std::vector<int64_t> data_shape, begin, end, step, no_shrink;
  };
  // Worked case "begin/end masks and a shrunk axis": begin_mask 5 sets bits 0 and 2, so axes 0 and
  // 2 begin at 0, and end_mask 5 runs them to 2 and 4. shrink 2 (bit 1) keeps only index 1 of axis
  // 1, so its end is 2. That gives a no-shrink shape {2,1,4} and an output {2,4}. For "step 2
  // rounds up", 0 to 5 by 2 visits 0, 2 and 4, so 3 elements.
  const std::vector<Case> cases = {
      {"trailing axes whole", {2, 3, 4}, {0, 1}, {2, 3}, {1, 1}, {}, {2, 2, 4},
       {2, 3, 4}, {0, 1, 0}, {2, 3, 4}, {1, 1, 1}, {2, 2, 4}},
      {"begin/end masks and a shrunk axis", {2, 3, 4}, {0, 1, 0}, {0, 2, 0}, {1, 1, 1}, {5, 5, 0, 0, 2}, {2, 4},
       {2, 3, 4}, {0, 1, 0}, {2, 2, 4}, {1, 1, 1}, {2, 1, 4}},
      {"last element, shrunk", {5}, {-1}, {0}, {1}, {0, 0, 0, 0, 1}, {},
       {5}, {4}, {5}, {1}, {1}},
      {"whole axis reversed", {5}, {0}, {0}, {-1}, {1, 1, 0, 0, 0}, {5},
       {5}, {4}, {-1}, {-1}, {5}},
      {"step 2 rounds up", {6}, {0}, {5}, {2}, {}, {3},
       {6}, {0}, {5}, {2}, {3}},
      {"stop below the first element", {5}, {4}, {-9}, {-1}, {}, {5},
       {5}, {4}, {-1}, {-1}, {5}},
      {"ellipsis of one axis", {4, 6}, {1, 2}, {3, 4}, {1, 3}, {0, 0, 2, 0, 0}, {2, 6},
       {4, 6}, {1, 0}, {3, 6}, {1, 1}, {2, 6}},
      {"ellipsis of two axes, then an index", {2, 3, 4}, {0, 0}, {0, 1}, {1, 1}, {0, 0, 1, 0, 2}, {2, 3},
       {2, 3, 4}, {0, 0, 0}, {2, 3, 1}, {1, 1, 1}, {2, 3, 1}},
      {"leading ellipsis before a range", {2, 3, 4}, {0, 1}, {0, 3}, {1, 1}, {0, 0, 1, 0, 0}, {2, 3, 2},
       {2, 3, 4}, {0, 0, 1}, {2, 3, 3}, {1, 1, 1}, {2, 3, 2}},
      {"new axis in front", {4, 5}, {0, 0}, {1, 5}, {1, 1}, {0, 0, 0, 1, 0}, {1, 4, 5},
       {1, 4, 5}, {0, 0, 0}, {1, 4, 5}, {1, 1, 1}, {1, 4, 5}},
      {"new axis ignores its bounds", {4, 5}, {0, 0}, {0, 0}, {1, 1}, {2, 2, 0, 1, 0}, {1, 4, 5},
       {1, 4, 5}, {0, 0, 0}, {1, 4, 5}, {1, 1, 1}, {1, 4, 5}},
      {"new axis after an index", {4, 5}, {2, 0}, {3, 0}, {1, 1}, {0, 0, 0, 2, 1}, {1, 5},
       {4, 1, 5}, {2, 0, 0}, {3, 1, 5}, {1, 1, 1}, {1, 1, 5}},
      {"indexes truncate toward zero", {5}, {-2}, {5}, {1}, {}, {2},
       {5}, {3}, {5}, {1}, {2}},
      // A shrunk axis stops right after its one element, whatever its stride.
      {"shrunk axis, stride 3", {5}, {1}, {2}, {3}, {0, 0, 0, 0, 1}, {},
       {5}, {1}, {2}, {3}, {1}},
      {"shrunk axis, largest 32-bit stride", {4, 3}, {0, 1}, {4, 2}, {1, 2147483647}, {0, 0, 0, 0, 2}, {4},
       {4, 3}, {0, 1}, {4, 2}, {1, 2147483647}, {4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto op = strided(device_data(c.data), c.b, c.e, c.s, c.m);
    // The same type id appears as the aux word of each NPU record in
    // WritesTheDescriptionAsParameterWords.
    EXPECT_EQ(op->type_id(), 30);
    EXPECT_EQ(op->shape(), c.shape);
    EXPECT_EQ(op->_data_shape, c.data_shape);
    EXPECT_EQ(op->_begin, c.begin);
    EXPECT_EQ(op->_end, c.end);
    EXPECT_EQ(op->_step, c.step);
    EXPECT_EQ(op->_no_shrink_shape, c.no_shrink);
    // Four bytes per output element; for example an output of {2,4} is 8 elements and 32 bytes.
    EXPECT_EQ(op->size(), numerics::get_shape_num(c.shape) * 4);
  }
  // Float bounds are truncated toward zero: 2.7 -> 2, -2.7 -> -2.
  OpPtr x = device_data({5});
  auto op = make_op<OpsStridedSlice>("f", mask_attrs({}));
  OpPtr b = konst("fb", floats_tensor({1}, {2.7})), e = konst("fe", floats_tensor({1}, {-2.7}));
  OpPtr s = ints("fs", {1});
  feed(op, {x, b, e, s});
  infer({x, b, e, s, op});
  EXPECT_EQ(op->_begin, (std::vector<int64_t>{2}));
  EXPECT_EQ(op->_end, (std::vector<int64_t>{3}));
}

TEST(StridedSlice, RefusesWhatItCannotSlice) {
  Session session;
  struct Case {
    const char* label;
    Shape data;
    std::vector<int64_t> b, e, s;
    Masks m;
    std::string error;
  };
  // "mask bit 62 past 62 entries": with 62 entries the valid positions are 0 to 61, so bit 62
  // names no entry. "65 entries": the masks are 64-bit, so only entries 0 to 63 can have a bit.
  const std::vector<Case> cases = {
      {"empty range", {5}, {3}, {1}, {1}, {}, "[ERROR] StridedSlice output shape can't be [0]"},
      {"start past the end", {5}, {7}, {9}, {1}, {}, "[ERROR] StridedSlice output shape can't be [0]"},
      {"shrink with a negative stride", {5}, {1}, {2}, {-1}, {0, 0, 0, 0, 1},
       "[StridedSlice] Only stride 1 allowed on non-range indexing"},
      {"shrink index out of range", {5}, {5}, {6}, {1}, {0, 0, 0, 0, 1},
       "[ERROR] StridedSlice ss: slice index 5 of dimension 0 out of bounds"},
      {"zero stride", {5}, {0}, {5}, {0}, {}, "[ERROR] StridedSlice ss: the stride at position 0 is 0"},
      {"more entries than dimensions", {5}, {0, 0}, {1, 1}, {1, 1}, {},
       "[ERROR] StridedSlice ss: the slice has 2 indexed dimensions, the data only 1"},
      {"mask past the entries", {2, 3}, {0}, {1}, {1}, {0, 0, 0, 0, 2},
       "[ERROR] StridedSlice ss: a mask names a position past the 1 slice entries"},
      {"two ellipses", {2, 3}, {0, 0}, {1, 1}, {1, 1}, {0, 0, 3, 0, 0},
       "[ERROR] StridedSlice ss: more than one ellipsis in the slice"},
      {"mask bit 62 past 62 entries", {2, 3}, std::vector<int64_t>(62, 0), std::vector<int64_t>(62, 1),
       std::vector<int64_t>(62, 1), {0, 0, 0, int64_t{1} << 62, 0},
       "[ERROR] StridedSlice ss: a mask names a position past the 62 slice entries"},
      // 63 new axes and two data axes: entry 64 has no bit in the masks.
      {"65 entries", {2, 2}, std::vector<int64_t>(65, 0), std::vector<int64_t>(65, 2), std::vector<int64_t>(65, 1),
       {0, 0, 0, INT64_MAX, 0},
       "[ERROR] StridedSlice ss: 65 slice entries are more than the 64 that the masks can describe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case must fail during construction or inference with exactly this message.
    EXPECT_EQ(error_of([&] { strided(device_data(c.data), c.b, c.e, c.s, c.m); }), c.error);
  }
  OpPtr x = device_data({5});
  // The message lists the three lengths in the order begin, end, strides.
  EXPECT_EQ(error_of([&] { strided(x, {0, 0}, {1}, {1, 1}); }),
            "[ERROR] StridedSlice ss: begin, end and strides differ in length (2, 1, 2)");
  // A begin that comes from a device op has no value at inference time, so the slice bounds cannot
  // be resolved. The end and strides constants are reached through input_ops() because they were
  // created inline in the feed call.
  auto run_time_bound = make_op<OpsStridedSlice>("rt", mask_attrs({}));
  OpPtr rb = device_op("rb", {1});
  feed(run_time_bound, {x, rb, ints("re", {1}), ints("rs", {1})});
  EXPECT_EQ(error_of([&] { infer({x, rb, run_time_bound->input_ops()[2], run_time_bound->input_ops()[3],
                                  run_time_bound}); }),
            "[ERROR] StridedSlice input op1 - op3 must be prepared!");
  // Only data, begin and end are fed, so the fourth input (strides) is absent.
  auto three = make_op<OpsStridedSlice>("three", mask_attrs({}));
  feed(three, {x, ints("tb", {0}), ints("te", {1})});
  EXPECT_EQ(error_of([&] { infer({x, three->input_ops()[1], three->input_ops()[2], three}); }),
            "[ERROR] StridedSlice input_ops error!");
}

TEST(StridedSlice, ReadsItsMasksAtConstruction) {
  Session session;
  // Both masks set at once is refused by the constructor itself, before any inputs exist, and so
  // is a negative mask value.
  EXPECT_EQ(error_of([] { make_op<OpsStridedSlice>("both", mask_attrs({0, 0, 1, 1, 0})); }),
            "[ERROR] ellipsis_mask and new_axis_mask can not be set at the same time");
  EXPECT_EQ(error_of([] { make_op<OpsStridedSlice>("neg", mask_attrs({-1, 0, 0, 0, 0})); }),
            "[ERROR] StridedSlice neg: begin_mask -1 is negative");

  // A missing mask is reported at construction and fails only when used.
  testing::internal::CaptureStdout();
  // shrink_axis_mask is left out. Construction prints the parse error and leaves that field empty
  // rather than throwing.
  auto op = make_op<OpsStridedSlice>(
      "noshrink", attrs("attr { key: \"begin_mask\" value { i: 0 } } attr { key: \"end_mask\" value { i: 0 } } "
                        "attr { key: \"ellipsis_mask\" value { i: 0 } } "
                        "attr { key: \"new_axis_mask\" value { i: 0 } }"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('shrink_axis_mask')\n");
  EXPECT_FALSE(op->_shrink_axis_mask);
  OpPtr x = device_data({5});
  OpPtr b = ints("b", {0}), e = ints("e", {1}), s = ints("s", {1});
  feed(op, {x, b, e, s});
  // The empty field only fails once shape inference needs it, and the message names the op.
  EXPECT_EQ(error_of([&] { infer({x, b, e, s, op}); }),
            "[ERROR] StridedSlice noshrink has no readable shrink_axis_mask attribute");

  // Without any mask the first failed read skips the others; the first
  // shape pass then fails on the first mask it needs.
  testing::internal::CaptureStdout();
  // With no attributes at all, reading stops at begin_mask, which is the only key reported.
  // end_mask is then left empty too, even though its absence was never printed.
  auto none = make_op<OpsStridedSlice>("none", attrs(""));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('begin_mask')\n");
  EXPECT_FALSE(none->_end_mask);
  feed(none, {x, b, e, s});
  EXPECT_EQ(error_of([&] { infer({none}); }), "[ERROR] StridedSlice none has no readable begin_mask attribute");
}

// Each mask read by its key wherever it stands among the node's other
// attributes; a missing one is named, the masks before it are read and it
// and those after it are not.
TEST(StridedSlice, AMissingMaskStopsTheReadingAtItsPlace) {
  Session session;
  const char* const keys[] = {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"};
  // The values have distinct bits, and new_axis_mask is 0 so that ellipsis_mask 4 never trips the
  // rule against setting both.
  const int64_t values[] = {1, 2, 4, 0, 8};
  // missing == 5 is the control run in which every key is present.
  for (int missing = 0; missing <= 5; ++missing) {
    SCOPED_TRACE(missing);
    // Listed backwards, among attributes of other names and kinds.
    std::ostringstream text;
    text << "attr { key: \"T\" value { type: DT_FLOAT } } ";
    // Writing the keys in reverse order, with DT-typed attributes named T and Index between them,
    // shows that the masks are read by key and not by position.
    for (int k = 4; k >= 0; --k) {
      if (k == missing) continue;
      text << "attr { key: \"" << keys[k] << "\" value { i: " << values[k] << " } } ";
      if (k == 2) text << "attr { key: \"Index\" value { type: DT_INT32 } } ";
    }
    testing::internal::CaptureStdout();
    auto op = make_op<OpsStridedSlice>("m", attrs(text.str()));
    // When nothing is missing, no parse error is printed at all.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              missing < 5 ? "parse error: KeyError('" + std::string(keys[missing]) + "')\n" : "");
    // The pointers follow the order of keys[], so index k pairs each field with its key and value.
    const std::optional<int64_t>* read[] = {&op->_begin_mask, &op->_end_mask, &op->_ellipsis_mask,
                                            &op->_new_axis_mask, &op->_shrink_axis_mask};
    for (int k = 0; k < 5; ++k) {
      if (k < missing)
        EXPECT_EQ(*read[k], std::optional<int64_t>(values[k])) << keys[k];
      else
        EXPECT_FALSE(*read[k]) << keys[k];
    }
  }
}

// iota_const fills the data with 0, 1, 2 and so on in row-major order. For example, "a shrunk row"
// with begin -1 on {3,2} selects row 2, which holds 4 and 5. The ellipsis case picks index 1 of
// the last axis of {2,3,2}, which gives the odd values 1 to 11.
TEST(StridedSlice, FoldsConstants) {
  Session session;
  struct Case {
    const char* label;
    Shape data;
    std::vector<int64_t> b, e, s;
    Masks m;
    std::vector<double> value;
  };
  const std::vector<Case> cases = {
      {"reversed", {5}, {0}, {0}, {-1}, {1, 1, 0, 0, 0}, {4, 3, 2, 1, 0}},
      {"every other", {6}, {1}, {6}, {2}, {}, {1, 3, 5}},
      {"last axis index through an ellipsis", {2, 3, 2}, {0, 1}, {0, 2}, {1, 1}, {0, 0, 1, 0, 2},
       {1, 3, 5, 7, 9, 11}},
      {"a shrunk row", {3, 2}, {-1}, {0}, {1}, {0, 0, 0, 0, 1}, {4, 5}},
      {"last axis reversed", {2, 3}, {0, 0}, {0, 0}, {1, -1}, {3, 3, 0, 0, 0}, {2, 1, 0, 5, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto op = strided(iota_const("k", c.data), c.b, c.e, c.s, c.m);
    // A constant input lets the slice be computed during inference, so the op holds its values
    // before any emit.
    EXPECT_TRUE(op->content_prepared());
    EXPECT_EQ(values(op), c.value);
  }
}

TEST(StridedSlice, WritesTheDescriptionAsParameterWords) {
  Session session;
  // masked and reversed need an NPU kernel; row is a contiguous range of whole rows.
  auto masked = strided(device_data({2, 3, 4}), {0, 1, 0}, {0, 2, 0}, {1, 1, 1}, {5, 5, 0, 0, 2}, "m");
  auto reversed = strided(device_data({5}, "y"), {0}, {0}, {-1}, {1, 1, 0, 0, 0}, "r");
  auto row = strided(device_data({3, 4}, "z"), {1}, {2}, {1}, {}, "row");
  emit({masked, reversed, row});
  // Row 1 of a {3,4} buffer starts 4 elements of 4 bytes, that is 16 bytes, past the base of 100.
  // There is no NPU address, so row emits no NPU record, which is why only two records are
  // expected.
  EXPECT_EQ(row->cpu_addr(), 100 + 4 * 4);  // one row: a view
  EXPECT_EQ(row->npu_addr(), -1);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].aux, 30u);
  EXPECT_EQ(out.npu[1].aux, 30u);
  // The words are the data shape {2,3,4}, the no-shrink shape {2,1,4}, begin {0,1,0}, end {2,2,4}
  // and step {1,1,1}, in that order.
  EXPECT_EQ(record_of(out, masked).attr, words({2, 3, 4, 2, 1, 4, 0, 1, 0, 2, 2, 4, 1, 1, 1}));
  EXPECT_EQ(record_of(out, masked).shape, (std::vector<int32_t>{2, 4}));
  // The reversed slice has data shape 5, no-shrink shape 5, begin 4, and end and step -1, which
  // are written as 32-bit two's-complement words. Five words make the 20-byte attr_size.
  EXPECT_EQ(record_of(out, reversed).attr,
            (std::vector<uint32_t>{5, 5, 4, 0xFFFFFFFFu, 0xFFFFFFFFu}));
  EXPECT_EQ(record_of(out, reversed).attr_size, 20u);
}
