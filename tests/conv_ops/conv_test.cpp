// Convolution: set-up and shape, expansion into the layout converter, the
// filter layout, the padding hand-off and the commands it writes, decoded
// from the real command library; the layout converters' commands.
#include <gtest/gtest.h>

#include <sstream>

#include "op_builders.h"
#include "quarlix/ops/families/node_attrs.h"

using namespace optest;
using namespace quarlix;

namespace {

// A convolution together with its data and filter, as shaped_conv builds them.
struct Conv {
  OpPtr data, filter;
  OpRef<OpsConv2D> op;
};

// Places the data at data_addr (default 64), makes a constant filter, builds and feeds the
// convolution, and infers all three. The filter layout test shows that the filter's values follow
// their flat HWIO index.
Conv shaped_conv(const std::string& format, const std::string& padding, const Shape& data, const Shape& filter,
                 const std::vector<int64_t>& strides, int64_t data_addr = 64) {
  Conv c;
  c.data = data_at("x", data, data_addr);
  c.filter = iota_const("w", filter);
  c.op = conv("c", format, padding, strides);
  feed(c.op, {c.data, c.filter});
  infer({c.data, c.filter, c.op});
  return c;
}

}  // namespace

// For each setting, the test checks the shape, the byte size, the pads, the device, the
// padding-copy flag, the expansion and the layout flag. It also checks that the extra attributes
// mirror the fields.
TEST(Conv2D, InfersShapePadsDeviceAndExpansion) {
  Session session;
  struct Case {
    const char* label;
    std::string format, padding;
    Shape data, filter;
    std::vector<int64_t> strides;
    Shape shape;
    std::vector<int64_t> pads;  // top, bottom, left, right
    std::string device;
    bool copy, expand;
    int64_t nhwc;
  };
  // The expected SAME pads fit out = ceil(in / stride) and total = (out - 1) * stride + filter -
  // in, with the smaller half on top and left. For example, 5 with stride 2 and filter 3 gives out
  // 3 and pads 1, 1; 6 with filter 4 gives a total of 3, split 1, 2; 6 with stride 3 and filter 2
  // gives -1, so 0. VALID gives (7 - 3) / 2 + 1 = 3.
  const std::vector<Case> cases = {
      {"nhwc same stride 2", "NHWC", "SAME", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 2, 2, 1}, {1, 3, 3, 8}, {1, 1, 1, 1},
       "cpu_npu", false, true, 1},
      {"nchw same no pads", "NCHW", "SAME", {1, 3, 6, 6}, {2, 2, 3, 4}, {1, 1, 2, 2}, {1, 4, 3, 3}, {0, 0, 0, 0},
       "npu", true, false, 0},
      {"nhwc one channel odd pads", "NHWC", "SAME", {1, 6, 6, 1}, {4, 4, 1, 1}, {1, 1, 1, 1}, {1, 6, 6, 1},
       {1, 2, 1, 2}, "npu", true, false, 1},
      {"nchw same stride past filter", "NCHW", "SAME", {1, 1, 6, 6}, {2, 2, 1, 1}, {1, 1, 3, 3}, {1, 1, 2, 2},
       {0, 0, 0, 0}, "npu", true, false, 0},
      {"nchw valid", "NCHW", "VALID", {1, 1, 7, 7}, {3, 3, 1, 2}, {1, 1, 2, 2}, {1, 2, 3, 3}, {0, 0, 0, 0}, "npu",
       false, false, 0},
      {"batch passes", "NHWC", "SAME", {4, 5, 5, 3}, {3, 3, 3, 8}, {1, 2, 2, 1}, {4, 3, 3, 8}, {1, 1, 1, 1},
       "cpu_npu", false, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Conv c = shaped_conv(k.format, k.padding, k.data, k.filter, k.strides);
    EXPECT_EQ(c.op->type_id(), 35);
    EXPECT_EQ(c.op->shape(), k.shape);
    // Four bytes per value, for example 1 * 3 * 3 * 8 * 4 = 288.
    EXPECT_EQ(c.op->size(), count(k.shape) * 4);
    EXPECT_EQ((std::vector<int64_t>{c.op->_pad_top, c.op->_pad_bottom, c.op->_pad_left, c.op->_pad_right}), k.pads);
    // An NHWC result with 8 channels runs as cpu_npu and needs expansion into a converter; the
    // other cases stay on the NPU.
    EXPECT_EQ(c.op->device(), k.device);
    // The flag is set for the three NCHW SAME cases and the single-channel NHWC case. It is clear
    // for VALID and for multi-channel NHWC.
    EXPECT_EQ(c.op->_need_ds_padding_copy, k.copy);
    EXPECT_EQ(c.op->need_expand(), k.expand);
    EXPECT_EQ(c.op->_nhwc, k.nhwc);
    EXPECT_FALSE(c.op->content_prepared());
    EXPECT_EQ(c.op->extra_attr("pad_bottom").as_int(), k.pads[1]);
    EXPECT_EQ(c.op->extra_attr("need_ds_padding_copy").as_bool(), k.copy);
  }
  Conv c = shaped_conv("NHWC", "SAME", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 2, 2, 1});
  // The settings text joins format, strides and padding in this form, and the extra attribute
  // repeats it.
  EXPECT_EQ(c.op->_extra_info, "b'NHWC', strides: [1, 2, 2, 1], b'SAME'");
  EXPECT_EQ(c.op->extra_attr("data_format").as_str(), "NHWC");
  EXPECT_EQ(c.op->extra_attr("extra_info").as_str(), c.op->_extra_info);
}

TEST(Conv2D, ShapeAndSizeInTheSixteenBitMode) {
  Session session(true);
  Conv c = shaped_conv("NHWC", "SAME", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 2, 2, 1});
  // 1 * 3 * 3 * 8 = 72 values of 2 bytes each.
  EXPECT_EQ(c.op->size(), 144);
}

// Each case infers the data, filter and convolution and compares the raised text. The checks cover
// channel match, rank 4 for both inputs, zero strides, the output extent and the attributes the
// convolution supports.
TEST(Conv2D, RefusesWhatItCannotShape) {
  Session session;
  struct Case {
    const char* label;
    std::string format, padding;
    Shape data, filter;
    std::vector<int64_t> strides;
    std::string extra, error;
  };
  // For the empty output, (3 - 4) / 1 + 1 = 0 values. A filter of 6 on an extent of 3 gets its own
  // message instead. A zero stride surfaces as a float division error text.
  const std::vector<Case> cases = {
      {"channels differ", "NHWC", "SAME", {1, 5, 5, 3}, {3, 3, 4, 8}, {1, 1, 1, 1}, "", "[ERROR] in channel error"},
      {"rank 3 data", "NHWC", "SAME", {5, 5, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, "", "[ERROR] input0 shape error"},
      {"rank 3 filter", "NHWC", "SAME", {1, 5, 5, 3}, {3, 3, 3}, {1, 1, 1, 1}, "", "[ERROR] input1 shape error"},
      {"zero stride same", "NHWC", "SAME", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 0, 1, 1}, "", "float division"},
      {"zero stride valid", "NHWC", "VALID", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 0, 1, 1}, "", "float division"},
      {"empty output", "NCHW", "VALID", {1, 1, 3, 3}, {4, 4, 1, 1}, {1, 1, 1, 1}, "",
       "[ERROR] shape num 0 is not supported"},
      {"negative output", "NCHW", "VALID", {1, 1, 3, 3}, {6, 6, 1, 1}, {1, 1, 1, 1}, "",
       "[ERROR] Conv2D c: the filter of 6 does not fit an input extent of 3"},
      {"dilated", "NHWC", "SAME", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, ints_attr("dilations", {1, 2, 2, 1}),
       "[ERROR] Conv2D c: dilations [1, 2, 2, 1] are not supported"},
      {"explicit padding", "NHWC", "EXPLICIT", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, "",
       "[ERROR] Conv2D c: padding b'EXPLICIT' is not supported"},
      {"lower-case format", "nhwc", "SAME", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, "",
       "[ERROR] Conv2D c: data format b'nhwc' is not supported"},
      {"short strides", "NHWC", "SAME", {1, 5, 5, 3}, {3, 3, 3, 8}, {1, 1}, "",
       "[ERROR] Conv2D c: strides [1, 1] must have 4 entries"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    auto x = data_at("x", k.data, 0);
    auto w = iota_const("w", k.filter);
    auto c = conv("c", k.format, k.padding, k.strides, k.extra);
    feed(c, {x, w});
    EXPECT_EQ(error_of([&] { infer({x, w, c}); }), k.error);
  }
  // Unit dilations are an ordinary convolution.
  auto x = data_at("x", {1, 5, 5, 3}, 0);
  auto w = iota_const("w", {3, 3, 3, 8});
  auto ok = conv("ok", "NHWC", "SAME", {1, 1, 1, 1}, ints_attr("dilations", {1, 1, 1, 1}));
  feed(ok, {x, w});
  infer({x, w, ok});
  EXPECT_EQ(ok->shape(), (Shape{1, 5, 5, 8}));
  // Three inputs with shapes.
  auto three = conv("three", "NHWC", "SAME", {1, 1, 1, 1});
  feed(three, {x, w, w});
  // A third input fails the count once every input has a shape.
  EXPECT_EQ(error_of([&] { three->gen_shape(); }), "[ERROR] input num error");
  // An input without a shape: not yet, nothing changes.
  auto later = device_op("later", {});
  later->_shape.reset();
  auto waiting = conv("waiting", "NHWC", "SAME", {1, 1, 1, 1});
  feed(waiting, {later, w, w});
  // With an input unshaped, gen_shape returns false and leaves the shape empty. This is seen
  // before the count: three inputs here still raise nothing.
  EXPECT_FALSE(waiting->gen_shape());
  EXPECT_FALSE(waiting->shape());
}

// A missing data_format is printed on stdout at construction. The other attributes are kept and
// the extra attributes stay unset; the failure comes only at infer.
TEST(Conv2D, MissingAttributeIsReportedAndFailsShapeInference) {
  Session session;
  testing::internal::CaptureStdout();
  auto c = make_op<OpsConv2D>("c", attrs(str_attr("padding", "SAME") + ints_attr("strides", {1, 1, 1, 1})));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("parse error: ", 0), 0u) << printed;
  EXPECT_EQ(c->_padding, "SAME");
  EXPECT_TRUE(c->_strides);
  EXPECT_FALSE(c->_data_format);
  EXPECT_TRUE(c->extra_attr("padding").is_null());
  auto x = data_at("x", {1, 5, 5, 3}, 0);
  auto w = iota_const("w", {3, 3, 3, 8});
  feed(c, {x, w});
  EXPECT_EQ(error_of([&] { infer({x, w, c}); }), "[ERROR] Conv2D c: attribute data_format missing");
}

// Expands an NHWC multi-channel result into one converter op and checks that consumers and aliases
// are moved onto it.
TEST(Conv2D, ExpandsAnNhwcResultIntoOneConverter) {
  Session session;
  auto x = data_at("x", {1, 5, 5, 3}, 0);
  auto w = iota_const("w", {3, 3, 3, 8});
  auto c = conv("c", "NHWC", "SAME", {1, 2, 2, 1});
  feed(c, {x, w});
  auto twice = device_op("twice", {1, 3, 3, 8}, "Mul");
  feed(twice, {c, c});
  auto alias = device_op("alias", {1, 72}, "Reshape");
  // An alias of the convolution, which must move to the converter.
  alias->reference_register(c);
  infer({x, w, c});
  const std::optional<OpList> made = c->zv_expand_ops();
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 1u);
  // The converter takes c's name, type 5003 and the next op id. It runs on the CPU and holds 1 * 3
  // * 3 * 8 * 4 = 288 bytes.
  const OpPtr conv1 = (*made)[0];
  EXPECT_NE(dynamic_cast<OpsConv2D_1*>(conv1.get()), nullptr);
  EXPECT_NE(dynamic_cast<OpsNCHW2NHWC*>(conv1.get()), nullptr);
  EXPECT_EQ(conv1->name(), "c");
  EXPECT_EQ(conv1->type_id(), 5003);
  EXPECT_EQ(conv1->device(), "cpu");
  EXPECT_EQ(conv1->shape(), (Shape{1, 3, 3, 8}));
  EXPECT_EQ(conv1->size(), 288);
  EXPECT_EQ(conv1->op_id(), c->op_id() + 1);
  // After expansion, c no longer needs expanding and its only consumer is the converter. Both
  // slots of twice and the alias now point at the converter, and c keeps no aliases.
  EXPECT_FALSE(c->need_expand());
  EXPECT_EQ(c->output_ops(), (OpList{conv1}));
  EXPECT_EQ(conv1->input_ops(), (OpList{c}));
  EXPECT_EQ(twice->input_ops(), (OpList{conv1, conv1}));
  EXPECT_EQ(alias->ref_op(), conv1);
  EXPECT_TRUE(c->ops_ref_self().empty());
  // One output channel, or NCHW data: no converter.
  auto w1 = iota_const("w1", {3, 3, 3, 1});
  auto c1 = conv("c1", "NHWC", "SAME", {1, 1, 1, 1});
  feed(c1, {x, w1});
  auto xn = data_at("xn", {1, 3, 5, 5}, 0);
  auto cn = conv("cn", "NCHW", "SAME", {1, 1, 1, 1});
  feed(cn, {xn, w});
  infer({w1, c1, xn, cn});
  // c1 has one output channel and cn is NCHW, so neither gets a converter.
  EXPECT_FALSE(c1->need_expand());
  EXPECT_FALSE(cn->need_expand());
}

// filter_transfer reorders a constant HWIO filter into OIHW, given the target dims {O, I, H, W}.
// For {2, 2, 1, 2}, the HWIO flat index is (h * 2 + w) * 2 + o, so o = 0 reads 0, 2, 4, 6 and o =
// 1 reads 1, 3, 5, 7.
TEST(Conv2D, FilterLayoutIsOihw) {
  Session session;
  struct Case {
    Shape shape;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {{2, 2, 1, 2}, {0, 2, 4, 6, 1, 3, 5, 7}},
      {{3, 3, 2, 1}, {0, 2, 4, 6, 8, 10, 12, 14, 16, 1, 3, 5, 7, 9, 11, 13, 15, 17}},
      {{2, 3, 1, 1}, {0, 1, 2, 3, 4, 5}},
  };
  auto c = conv("c", "NCHW", "SAME", {1, 1, 1, 1});
  for (const Case& k : cases) {
    auto w = iota_const("w", k.shape);
    infer({w});
    EXPECT_EQ(c->filter_transfer(*w, {k.shape[3], k.shape[2], k.shape[0], k.shape[1]}), k.expected);
  }
  // A value count that disagrees with the shape's product (3 against 8) is refused.
  auto bad = prepared_op("bad", {2, 2, 1, 2}, NdArray::from_list({1, 2, 3}));
  EXPECT_EQ(error_of([&] { c->filter_transfer(*bad, {2, 1, 2, 2}); }),
            "[ERROR] Conv2D c: filter bad holds 3 values for the shape [2, 2, 1, 2]");
}

// padding_optimize hands out its four numbers once, then returns empty. It clears the op's copy
// flag, while the extra attribute stays true. Here the numbers fit padded height, padded width,
// top pad and left pad: 14 + 1 + 1 = 16 with pads of 1; 14 + 0 + 1 = 15 with a top pad of 0; and 8
// needs no pad at stride 2 with filter 2.
TEST(Conv2D, HandsItsPaddingCopyOverOnce) {
  Session session;
  Conv nchw = shaped_conv("NCHW", "SAME", {1, 8, 14, 14}, {3, 3, 8, 8}, {1, 1, 1, 1});
  EXPECT_EQ(nchw.op->padding_optimize(), (std::vector<int64_t>{16, 16, 1, 1}));
  EXPECT_FALSE(nchw.op->_need_ds_padding_copy);
  EXPECT_TRUE(nchw.op->extra_attr("need_ds_padding_copy").as_bool());
  EXPECT_TRUE(nchw.op->padding_optimize().empty());
  Conv nhwc = shaped_conv("NHWC", "SAME", {1, 14, 14, 1}, {2, 2, 1, 1}, {1, 1, 1, 1});
  EXPECT_EQ(nhwc.op->padding_optimize(), (std::vector<int64_t>{15, 15, 0, 0}));
  Conv even = shaped_conv("NCHW", "SAME", {1, 2, 8, 8}, {2, 2, 2, 2}, {1, 1, 2, 2});
  EXPECT_EQ(even.op->padding_optimize(), (std::vector<int64_t>{8, 8, 0, 0}));
  Conv valid = shaped_conv("NCHW", "VALID", {1, 2, 8, 8}, {2, 2, 2, 2}, {1, 1, 1, 1});
  // VALID has nothing to pad, and the multi-channel NHWC case pads on its pre-pass path instead,
  // so both return empty.
  EXPECT_TRUE(valid.op->padding_optimize().empty());
  Conv prepass = shaped_conv("NHWC", "SAME", {1, 8, 8, 2}, {3, 3, 2, 2}, {1, 1, 1, 1});
  EXPECT_TRUE(prepass.op->padding_optimize().empty());
}

namespace {
// Emits an NHWC 4x4x3 convolution whose SAME pads of 1 make a padded 1x3x6x6 input. out_role puts
// the result in the output region.
void check_prepass(bool out_role) {
  {
    Session session;
    // Moves the common and output cursors to 256 and 32, so every address below is offset from
    // them.
    advance("CPU_COMMON_SIZE", 256);
    advance("CPU_OUT_SIZE", 32);
    Conv c = shaped_conv("NHWC", "SAME", {1, 4, 4, 3}, {3, 3, 3, 2}, {1, 1, 1, 1});
    if (out_role) c.op->set_io_type("out");
    emit({c.op});
    const int64_t c0 = 256;
    // The private attribute words end with c0, the padded input's address.
    const std::vector<int64_t> words{1, 1, 1, 1, 1, c0};
    EXPECT_EQ(c.op->_priv_attr, words);
    // The padded input takes 3 * 6 * 6 * 4 = 432 bytes at c0, and the 2 * 4 * 4 * 4 = 128-byte
    // result follows it, 560 bytes in all. As a model output, the result moves to the output
    // region at 32 and the common cursor grows by 432 only.
    EXPECT_EQ(c.op->cpu_addr(), out_role ? 32 : c0 + 432);
    EXPECT_EQ(c.op->npu_addr(), 0);
    EXPECT_EQ(c.op->size(), 560);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), c0 + (out_role ? 432 : 560));
    EXPECT_EQ(cursor("CPU_OUT_OFFS"), out_role ? 32 + 128 : 32);
    const Output out = session.finish();
    // An MCU command of the convolution's type (35) comes first, at offset 0, and links to the
    // Conv2D command right after it.
    ASSERT_EQ(out.npu.size(), 2u);
    const qxfile::Command& mcu = out.npu[0];
    const qxfile::Command& cv = out.npu[1];
    EXPECT_EQ(mcu.name, "Mcu");
    EXPECT_EQ(mcu.aux, 35u);
    EXPECT_EQ(mcu.offset, 0);
    EXPECT_EQ(mcu.next, cv.offset);
    EXPECT_EQ(cv.name, "Conv2D");
    EXPECT_EQ(cv.offset, static_cast<int32_t>(mcu.size));
    EXPECT_EQ(cursor("NPU_OFFS"), static_cast<int64_t>(mcu.size + cv.size));
    EXPECT_EQ(c.op->tail_cmd_offset(), cv.offset);
    ASSERT_EQ(cv.operands.size(), 3u);
    // Operand 0 is the padded input in the common region (type 1). Operand 1 carries the filter
    // inside the command (type 2, offset -1) in OIHW order {2, 3, 3, 3}.
    EXPECT_EQ(cv.operands[0].addr_type, 1u);
    EXPECT_EQ(cv.operands[0].offset, c0);
    EXPECT_EQ(dims(cv.operands[0]), (std::vector<int32_t>{1, 3, 6, 6}));
    EXPECT_EQ(cv.operands[1].addr_type, 2u);
    EXPECT_EQ(cv.operands[1].offset, -1);
    EXPECT_EQ(dims(cv.operands[1]), (std::vector<int32_t>{2, 3, 3, 3}));
    const std::vector<float> f = cv.operands[1].f32();
    ASSERT_EQ(f.size(), 54u);
    // OIHW element (o=0, i=1, h=0, w=1) is HWIO element (0, 1, 1, 0) = 2*... index 8.
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[1 * 9 + 1], 8.0f);
    // OIHW index 27 is (o = 1, i = 0, h = 0, w = 0), which is HWIO index 1.
    EXPECT_EQ(f[27], 1.0f);
    EXPECT_EQ(cv.ints, (std::vector<int32_t>{1, 1, 1, 1}));
    // The output operand has region type 4 as a model output and 1 in the common region.
    EXPECT_EQ(cv.operands[2].addr_type, out_role ? 4u : 1u);
    EXPECT_EQ(cv.operands[2].offset, out_role ? 32 : c0 + 432);
    EXPECT_EQ(dims(cv.operands[2]), (std::vector<int32_t>{1, 2, 4, 4}));
    ASSERT_EQ(out.ops.records.size(), 1u);
    // The single record repeats the private attribute words and points at the MCU command at
    // offset 0.
    EXPECT_EQ(out.ops.records[0].attr, (std::vector<uint32_t>{1, 1, 1, 1, 1, static_cast<uint32_t>(c0)}));
    EXPECT_EQ(out.ops.records[0].cmd_addr, 0u);
  }
}
}  // namespace

TEST(Conv2D, PrePassPathWritesMcuThenConvolution) { check_prepass(false); }
TEST(Conv2D, PrePassPathOfAModelOutput) { check_prepass(true); }

namespace {
// Emits an NCHW SAME convolution with its input at 1000 and pads of 1, so the two 4x4 input planes
// are copied into 6x6 planes before the convolution. e is the element size in bytes.
void check_padding_copy(bool zrk) {
  {
    Session session(zrk);
    const int64_t e = zrk ? 2 : 4;
    advance("CPU_COMMON_SIZE", 128);
    Conv c = shaped_conv("NCHW", "SAME", {1, 2, 4, 4}, {3, 3, 2, 4}, {1, 1, 1, 1}, 1000);
    emit({c.op});
    // The padded buffer holds 2 planes of 6 * 6 elements (288 bytes at 4 bytes per element). It
    // sits at 128, and the 64-element result follows it.
    const int64_t extra = 2 * 6 * 6 * e;
    EXPECT_EQ(c.op->cpu_addr(), 128 + extra);
    EXPECT_EQ(c.op->size(), extra + 64 * e);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 128 + extra + 64 * e);
    // This path leaves the private attribute words empty.
    EXPECT_TRUE(c.op->_priv_attr.empty());
    const Output out = session.finish();
    ASSERT_EQ(out.npu.size(), 3u);
    // There is one MatrixCopy per plane: plane p goes from 1000 + p * 16 * e into 128 + p * 36 *
    // e. Each copy links to the next command.
    for (int p = 0; p < 2; ++p) {
      const qxfile::Command& cp = out.npu[static_cast<std::size_t>(p)];
      EXPECT_EQ(cp.name, "MatrixCopy");
      EXPECT_EQ(cp.operands[0].offset, 1000 + p * 16 * e);
      EXPECT_EQ(cp.operands[0].row, 4);
      EXPECT_EQ(cp.operands[1].offset, 128 + p * 36 * e);
      EXPECT_EQ(cp.operands[1].row, 6);
      EXPECT_EQ(cp.operands[1].col, 6);
      EXPECT_EQ(cp.ints, (std::vector<int32_t>{1, 1}));
      EXPECT_EQ(cp.next, out.npu[static_cast<std::size_t>(p) + 1].offset);
    }
    const qxfile::Command& cv = out.npu[2];
    EXPECT_EQ(cv.name, "Conv2D");
    EXPECT_EQ(cv.operands[0].offset, 128);
    // The Conv2D reads the padded buffer as {1, 2, 6, 6}.
    EXPECT_EQ(dims(cv.operands[0]), (std::vector<int32_t>{1, 2, 6, 6}));
    EXPECT_EQ(cv.operands[2].offset, 128 + extra);
    if (zrk) {
      // 72 filter values: 4 * 2 * 3 * 3.
      ASSERT_EQ(cv.operands[1].u16().size(), 72u);
      EXPECT_EQ(cv.operands[1].u16()[1], 0x4800);  // 8.0: OIHW (0, 0, 0, 1) is HWIO (0, 1, 0, 0)
    } else {
      EXPECT_EQ(cv.operands[1].f32()[1], 8.0f);
    }
  }
}
}  // namespace

TEST(Conv2D, PaddingCopyPathCopiesEveryPlaneFirst) { check_padding_copy(false); }
TEST(Conv2D, PaddingCopyPathInTheSixteenBitMode) { check_padding_copy(true); }

namespace {
// The NCHW VALID input at 500 is marked as a CPU input region. The convolution reads it where it
// is, so only one command is written.
void check_in_place(bool out_role) {
  {
    Session session;
    advance("CPU_COMMON_SIZE", 64);
    advance("CPU_OUT_SIZE", 16);
    // (10 - 3) / 2 + 1 = 4 per side, giving {1, 2, 4, 4}: 32 values, or 128 bytes.
    Conv c = shaped_conv("NCHW", "VALID", {1, 4, 10, 10}, {3, 3, 4, 2}, {1, 1, 2, 2}, 500);
    c.data->_cpu_addr_type = cmdlink::CPU_IN_ADDR;
    if (out_role) c.op->set_io_type("out");
    emit({c.op});
    EXPECT_EQ(c.op->shape(), (Shape{1, 2, 4, 4}));
    EXPECT_EQ(c.op->size(), 128);
    EXPECT_EQ(c.op->cpu_addr(), out_role ? 16 : 64);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), out_role ? 64 : 64 + 128);
    EXPECT_EQ(cursor("CPU_OUT_OFFS"), out_role ? 16 + 128 : 16);
    const Output out = session.finish();
    ASSERT_EQ(out.npu.size(), 1u);
    // The operand is region type 3 at the input's own offset 500, unpadded.
    EXPECT_EQ(out.npu[0].operands[0].addr_type, 3u);
    EXPECT_EQ(out.npu[0].operands[0].offset, 500);
    EXPECT_EQ(dims(out.npu[0].operands[0]), (std::vector<int32_t>{1, 4, 10, 10}));
    EXPECT_EQ(out.npu[0].ints, (std::vector<int32_t>{1, 1, 2, 2}));
  }
}
}  // namespace

TEST(Conv2D, InPlacePathReadsTheInputAsItIs) { check_in_place(false); }
TEST(Conv2D, InPlacePathOfAModelOutput) { check_in_place(true); }

// Filter sides are tried against a 12x12 NCHW input. In these cases, sides from 2 to 11 pass,
// while a side of 1 or 12 is refused.
TEST(Conv2D, RefusesFiltersItCannotRun) {
  struct Case {
    Shape filter;  // H, W (I = 1, O = 2)
    bool ok;
  };
  const std::vector<Case> cases = {{{2, 2, 1, 2}, true},  {{2, 11, 1, 2}, true}, {{11, 11, 1, 2}, true},
                                   {{1, 1, 1, 2}, false}, {{1, 3, 1, 2}, false}, {{3, 1, 1, 2}, false},
                                   {{12, 3, 1, 2}, false}};
  Session session;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.filter[0]) + "x" + std::to_string(k.filter[1]));
    Conv c = shaped_conv("NCHW", "SAME", {1, 1, 12, 12}, k.filter, {1, 1, 1, 1});
    const auto before = AddrManager::get_all_addr();
    const std::string err = error_of([&] { emit({c.op}); });
    if (k.ok) {
      EXPECT_EQ(err, "");
    } else {
      // The message gives the filter in OIHW order, [2, 1, H, W].
      EXPECT_EQ(err, "[ERROR] Conv2D can't support filter shape: [2, 1, " + std::to_string(k.filter[0]) + ", " +
                         std::to_string(k.filter[1]) + "]");
      // A refused filter leaves every address cursor where it was.
      EXPECT_EQ(AddrManager::get_all_addr(), before);
    }
  }
}

// The filter must be a prepared constant used by this convolution alone. A filter computed on the
// device and one shared by two convolutions both fail at emit with the same message.
TEST(Conv2D, FilterMustBeAConstantOfThisConvolutionAlone) {
  Session session;
  // Computed on the device.
  auto x = data_at("x", {1, 1, 6, 6}, 0);
  auto dev_filter = device_op("wd", {1, 1, 1, 16});
  auto c = conv("c", "NCHW", "SAME", {1, 1, 1, 1});
  feed(c, {x, dev_filter});
  infer({x, c});
  EXPECT_EQ(error_of([&] { emit({c}); }), "[ERROR] Conv2D input op1 must be prepared");
  // Shared by two convolutions.
  auto w = iota_const("w", {3, 3, 1, 2});
  auto c1 = conv("c1", "NCHW", "SAME", {1, 1, 1, 1});
  auto c2 = conv("c2", "NCHW", "SAME", {1, 1, 1, 1});
  feed(c1, {x, w});
  feed(c2, {x, w});
  infer({w, c1, c2});
  EXPECT_EQ(error_of([&] { emit({c1}); }), "[ERROR] Conv2D input op1 must be prepared");
  // Neither failure wrote an NPU command.
  EXPECT_EQ(cursor("NPU_OFFS"), 0);
}

namespace {
// Emits the convolution and its converter for an NHWC 8x8x3 input with 16 output channels.
// out_role moves the converter's result into the output region.
void check_converter(bool out_role) {
  {
    Session session;
    advance("CPU_COMMON_SIZE", 40);
    advance("CPU_OUT_SIZE", 8);
    auto x = data_at("x", {1, 8, 8, 3}, 0);
    auto w = iota_const("w", {3, 3, 3, 16});
    auto c = conv("c", "NHWC", "SAME", {1, 1, 1, 1});
    feed(c, {x, w});
    infer({x, w, c});
    const OpPtr conv1 = (*c->zv_expand_ops())[0];
    if (out_role) conv1->set_io_type("out");
    emit({x, c, conv1});
    // 8 * 8 * 16 * 4 = 4096 bytes.
    EXPECT_EQ(conv1->size(), 4096);
    const int64_t conv_end = c->cpu_start_addr() + c->size();
    // In the common region, the converter's data starts right after the convolution's buffer.
    EXPECT_EQ(conv1->cpu_addr(), out_role ? 8 : conv_end);
    EXPECT_EQ(cursor("CPU_OUT_OFFS"), out_role ? 8 + 4096 : 8);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), out_role ? conv_end : conv_end + 4096);
    const Output out = session.finish();
    // The MCU and Conv2D commands of the convolution come first, then the converter's MCU command
    // of type 5003, linked from the Conv2D.
    ASSERT_EQ(out.npu.size(), 3u);
    EXPECT_EQ(out.npu[2].name, "Mcu");
    EXPECT_EQ(out.npu[2].aux, 5003u);
    EXPECT_EQ(out.npu[1].next, out.npu[2].offset);
    // The converter's record is the last one. It has one input, the NHWC shape and no attributes,
    // and region type 4 as a model output.
    const qxfile::OpRecord& rec = out.ops.records.back();
    EXPECT_EQ(rec.op_type_id, 5003);
    EXPECT_EQ(rec.input_ops_num, 1);
    EXPECT_EQ(rec.shape, (std::vector<int32_t>{1, 8, 8, 16}));
    EXPECT_EQ(rec.attr_size, 0u);
    EXPECT_EQ(rec.addr_type, out_role ? 4u : 1u);
  }
}
}  // namespace

TEST(LayoutConverter, WritesOneMcuCommandInTheCommonRegion) { check_converter(false); }
TEST(LayoutConverter, WritesOneMcuCommandInTheOutputRegion) { check_converter(true); }

// The converter of type 5004 refuses two inputs at gen_shape.
TEST(LayoutConverter, NeedsExactlyOneInput) {
  Session session;
  auto a = data_at("a", {1, 2, 2, 2}, 0);
  auto b = data_at("b", {1, 2, 2, 2}, 0);
  auto m = make_op<OpsMaxPool_1>("m", nullptr);
  EXPECT_EQ(m->type_id(), 5004);
  feed(m, {a, b});
  EXPECT_EQ(error_of([&] { m->gen_shape(); }), "[ERROR] Conv2D_1 input_ops error!");
}

// _padding_copy writes one MatrixCopy per plane, chaining them from the given command offset, and
// returns the bytes it wrote. A zero in either of the geometry's first two entries gives no plane.
TEST(PadBase, CopiesOnePlaneAtATimeIntoLargerPlanes) {
  Session session;
  auto op = make_op<OpsPad>("p", nullptr);
  // Pads of 1 on every side turn the 3x3 planes into 5x5 planes.
  op->_pad_top = op->_pad_bottom = op->_pad_left = op->_pad_right = 1;
  const OpsPadBase::AddrDict addr = {
      {"INPUT_ADDR_TYPE", 1}, {"INPUT_ADDR", 0}, {"OUTPUT_ADDR_TYPE", 1}, {"OUTPUT_ADDR", 1000}};
  // No plane: nothing written, the tail cell untouched.
  EXPECT_EQ(op->_padding_copy(addr, 200, {0, 2, 3, 3}, 0), 0);
  EXPECT_EQ(op->_padding_copy(addr, 200, {1, 0, 3, 3}, 0), 0);
  EXPECT_EQ(op->tail_cmd_offset(), -1);
  // Writes two planes from offset 200. Source planes are 3 * 3 * 4 = 36 bytes apart and
  // destination planes 5 * 5 * 4 = 100 bytes apart.
  const int64_t bytes = op->_padding_copy(addr, 200, {1, 2, 3, 3}, 0);
  // A missing address key or a geometry of fewer than 4 entries raises an error and adds no
  // command, so two commands remain.
  EXPECT_EQ(error_of([&] { op->_padding_copy({{"INPUT_ADDR", 0}}, 400, {1, 1, 3, 3}, 1); }),
            "[BUG] padding copy address map lacks INPUT_ADDR_TYPE");
  EXPECT_EQ(error_of([&] { op->_padding_copy(addr, 400, {1, 1, 3}, 1); }),
            "[BUG] padding copy of p: geometry [1, 1, 3] has fewer than 4 entries");
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(bytes, static_cast<int64_t>(out.npu[0].size + out.npu[1].size));
  EXPECT_EQ(out.npu[0].offset, 200);
  EXPECT_EQ(out.npu[1].offset, 200 + static_cast<int32_t>(out.npu[0].size));
  EXPECT_EQ(out.npu[0].next, out.npu[1].offset);
  // The tail cell now holds the last plane's command.
  EXPECT_EQ(op->tail_cmd_offset(), out.npu[1].offset);
  const std::vector<std::pair<int32_t, int32_t>> offsets = {{0, 1000}, {36, 1100}};
  for (std::size_t k = 0; k < 2; ++k) {
    const qxfile::Command& c = out.npu[k];
    EXPECT_EQ(c.operands[0].offset, offsets[k].first);
    EXPECT_EQ(c.operands[0].row, 3);
    EXPECT_EQ(c.operands[0].col, 3);
    EXPECT_EQ(c.operands[1].offset, offsets[k].second);
    EXPECT_EQ(c.operands[1].row, 5);
    EXPECT_EQ(c.operands[1].col, 5);
    EXPECT_EQ(c.ints, (std::vector<int32_t>{1, 1}));
  }
}

// Each window op's settings text is its own, also when convolutions and
// poolings of other settings take turns (the text is made once for a run of
// ops that share their settings).
TEST(Conv2D, SettingsTextsFollowEachOp) {
  // x is shared by all the ops. Each op is inferred before the next one is built, and the texts
  // are checked only after the last, so a text carried over from another op would show here.
  Session session;
  const OpPtr x = data_at("x", {1, 1, 8, 8}, 64);
  struct Case {
    bool pool;
    std::string padding;
    std::vector<int64_t> strides, ksize;
    std::string text;
  };
  const std::vector<Case> cases = {
      {false, "SAME", {1, 1, 2, 2}, {}, "b'NCHW', strides: [1, 1, 2, 2], b'SAME'"},
      {true, "VALID", {1, 1, 2, 2}, {1, 1, 2, 2}, "b'NCHW', strides: [1, 1, 2, 2], k_size: [1, 1, 2, 2], b'VALID'"},
      {false, "SAME", {1, 1, 2, 2}, {}, "b'NCHW', strides: [1, 1, 2, 2], b'SAME'"},
      {false, "VALID", {1, 1, 2, 2}, {}, "b'NCHW', strides: [1, 1, 2, 2], b'VALID'"},
      {true, "VALID", {1, 1, 2, 2}, {1, 1, 4, 4}, "b'NCHW', strides: [1, 1, 2, 2], k_size: [1, 1, 4, 4], b'VALID'"},
      {false, "VALID", {1, 1, 1, 1}, {}, "b'NCHW', strides: [1, 1, 1, 1], b'VALID'"},
      {true, "SAME", {1, 1, 2, 2}, {1, 1, 4, 4}, "b'NCHW', strides: [1, 1, 2, 2], k_size: [1, 1, 4, 4], b'SAME'"},
      {true, "SAME", {1, 1, 1, 1}, {1, 1, 4, 4}, "b'NCHW', strides: [1, 1, 1, 1], k_size: [1, 1, 4, 4], b'SAME'"},
  };
  std::vector<OpPtr> made;
  for (const Case& k : cases) {
    if (k.pool) {
      const OpPtr op = maxpool("p", "NCHW", k.padding, k.ksize, k.strides);
      feed(op, {x});
      infer({x, op});
      made.push_back(op);
    } else {
      const OpPtr op = conv("c", "NCHW", k.padding, k.strides);
      const OpPtr w = iota_const("w", {2, 2, 1, 1});
      feed(op, {x, w});
      infer({x, w, op});
      made.push_back(op);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(made[i]->_extra_info), cases[i].text);
  }
}

// The settings are read as op texts: each reads back as its bytes and is the
// one kept text of them, whether a usual setting or not.
TEST(SettingTexts, ReadBackAsTheirBytes) {
  using namespace std::string_literals;
  // Covers the usual settings, an empty string, near misses and texts with an embedded NUL. Each
  // must read back byte for byte and equal an OpText made from the same bytes.
  for (const std::string& bytes : {"SAME"s, "VALID"s, "NHWC"s, "NCHW"s, "EXPLICIT"s, ""s, "SAM"s, "SAMEE"s,
                                   "nhwc"s, "VALI"s, "NHWC\0"s, "SAME\0X"s}) {
    SCOPED_TRACE(bytes);
    const OpText t = nodeattrs::setting_text(bytes);
    EXPECT_EQ(t.str(), bytes);
    EXPECT_EQ(t, OpText(bytes));
  }
}
