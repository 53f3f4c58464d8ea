// Max pooling: attributes, shape, device and expansion, and the commands it
// writes, with the hand-off of a convolution's padding copy.
#include <gtest/gtest.h>

#include "op_builders.h"

using namespace optest;
using namespace quarlix;

namespace {

struct Pool {
  OpPtr x;
  OpRef<OpsMaxPool> op;
};

// Builds the data input at the given address, the max pool over it, and wires them; inference runs
// over the input first, then the pool, so shape, padding, device and attribute checks all happen
// here and any refusal escapes to the caller's error_of.
Pool shaped_pool(const std::string& format, const std::string& padding, const Shape& in,
                 const std::vector<int64_t>& ksize, const std::vector<int64_t>& strides, int64_t addr = 40) {
  Pool p;
  p.x = data_at("x", in, addr);
  p.op = maxpool("p", format, padding, ksize, strides);
  feed(p.op, {p.x});
  infer({p.x, p.op});
  return p;
}

}  // namespace

TEST(MaxPool, InfersShapePadsDeviceAndExpansion) {
  Session session;
  struct Case {
    const char* label;
    std::string format, padding;
    Shape in;
    std::vector<int64_t> ksize, strides;
    Shape shape;
    std::vector<int64_t> pads;  // top, bottom, left, right
    std::string device;
    bool expand;
  };
  // SAME cases follow out = ceil(in / stride) and total pad = max(0, (out - 1) * stride + k - in),
  // with the odd row below: 5 by k2 s2 gives out 3, pad 1, so {0, 1, 0, 1}; 6 by k3 s2 gives (3 -
  // 1) * 2 + 3 - 6 = 1; 4 by k1 s2 gives (2 - 1) * 2 + 1 - 4 = -1, clamped to 0. VALID takes
  // floor((in - k) / stride) + 1, so 5 by k2 s2 gives 2 and drops the last column.
  const std::vector<Case> cases = {
      {"whole windows", "NHWC", "SAME", {1, 4, 4, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}, {0, 0, 0, 0}, "npu",
       false},
      {"partial windows", "NHWC", "SAME", {1, 5, 5, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}, {1, 3, 3, 1}, {0, 1, 0, 1},
       "cpu_npu", false},
      {"nhwc channels", "NHWC", "VALID", {1, 4, 4, 3}, {1, 2, 2, 1}, {1, 2, 2, 1}, {1, 2, 2, 3}, {0, 0, 0, 0},
       "cpu_npu", true},
      {"nchw valid truncates", "NCHW", "VALID", {1, 3, 5, 5}, {1, 1, 2, 2}, {1, 1, 2, 2}, {1, 3, 2, 2},
       {0, 0, 0, 0}, "npu", false},
      // Whole windows, but the padding is not zero: the pre-pass pads.
      {"padded whole windows", "NCHW", "SAME", {1, 8, 6, 6}, {1, 1, 3, 3}, {1, 1, 2, 2}, {1, 8, 3, 3},
       {0, 1, 0, 1}, "cpu_npu", false},
      {"stride past window", "NCHW", "SAME", {1, 1, 4, 4}, {1, 1, 1, 1}, {1, 1, 2, 2}, {1, 1, 2, 2},
       {0, 0, 0, 0}, "npu", false},
  };
  // The expected devices pair cpu_npu with a nonzero pad or a multi-channel NHWC input and npu
  // otherwise, and only the multi-channel NHWC case expects an expansion.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Pool p = shaped_pool(k.format, k.padding, k.in, k.ksize, k.strides);
    EXPECT_EQ(p.op->type_id(), 36);
    EXPECT_EQ(p.op->shape(), k.shape);
    // The booked size is four bytes per output element.
    EXPECT_EQ(p.op->size(), count(k.shape) * 4);
    EXPECT_EQ((std::vector<int64_t>{p.op->_pad_top, p.op->_pad_bottom, p.op->_pad_left, p.op->_pad_right}), k.pads);
    EXPECT_EQ(p.op->device(), k.device);
    EXPECT_EQ(p.op->need_expand(), k.expand);
    EXPECT_EQ(p.op->_nhwc, k.format == "NHWC" ? 1 : 0);
  }
  Pool p = shaped_pool("NHWC", "VALID", {1, 4, 4, 3}, {1, 2, 2, 1}, {1, 2, 2, 1});
  EXPECT_EQ(p.op->_extra_info, "b'NHWC', strides: [1, 2, 2, 1], k_size: [1, 2, 2, 1], b'VALID'");
  // The consumer is attached before expanding so that the rewiring below can be seen.
  auto consumer = device_op("consumer", {1, 2, 2, 3});
  feed(consumer, {p.op});
  // Expansion returns the new op list with a pool of the OpsMaxPool_1 kind first, same name and
  // shape, which replaces the pool as the consumer's input and as the old pool's only output, and
  // clears its need to expand.
  const std::optional<OpList> made = p.op->zv_expand_ops();
  ASSERT_TRUE(made);
  const OpPtr m1 = (*made)[0];
  EXPECT_NE(dynamic_cast<OpsMaxPool_1*>(m1.get()), nullptr);
  EXPECT_EQ(m1->type_id(), 5004);
  EXPECT_EQ(m1->name(), "p");
  EXPECT_EQ(m1->shape(), (Shape{1, 2, 2, 3}));
  EXPECT_EQ(consumer->input_ops(), (OpList{m1}));
  EXPECT_EQ(p.op->output_ops(), (OpList{m1}));
  EXPECT_FALSE(p.op->need_expand());
}

TEST(MaxPool, RefusesWhatItCannotShape) {
  Session session;
  struct Case {
    const char* label;
    Shape in;
    std::vector<int64_t> ksize, strides;
    std::string padding, error;
  };
  // One larger window than input gives floor((2 - 3) / 1) + 1 = 0 rows and the general empty-shape
  // refusal; two larger gives -1 and the window-fit refusal. The 32-bit limit is checked on each
  // entry: 2147483648 is one past INT32_MAX.
  const std::vector<Case> cases = {
      {"rank 3", {4, 4, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}, "SAME", "[ERROR] MaxPool input0 shape error"},
      {"zero stride", {1, 4, 4, 1}, {1, 2, 2, 1}, {1, 0, 2, 1}, "SAME",
       "[ERROR] MaxPool p: window sizes and strides must be positive: ksize [1, 2, 2, 1], strides [1, 0, 2, 1]"},
      {"empty output", {1, 2, 2, 1}, {1, 3, 3, 1}, {1, 1, 1, 1}, "VALID", "[ERROR] shape num 0 is not supported"},
      {"huge stride", {1, 4, 4, 1}, {1, 2, 2, 1}, {1, 2, 9223372036854775807, 1}, "VALID",
       "[ERROR] MaxPool p: window sizes and strides must fit in 32 bits: ksize [1, 2, 2, 1], strides [1, 2, "
       "9223372036854775807, 1]"},
      {"huge window", {1, 4, 4, 1}, {1, 2, 2147483648, 1}, {1, 2, 2, 1}, "SAME",
       "[ERROR] MaxPool p: window sizes and strides must fit in 32 bits: ksize [1, 2, 2147483648, 1], strides [1, "
       "2, 2, 1]"},
      {"window past input", {1, 2, 2, 1}, {1, 4, 4, 1}, {1, 1, 1, 1}, "VALID",
       "[ERROR] MaxPool p: the window [1, 4, 4, 1] does not fit the input [1, 2, 2, 1]"},
      {"other padding", {1, 4, 4, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}, "EXPLICIT",
       "[ERROR] MaxPool p: padding b'EXPLICIT' is not supported"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(error_of([&] { shaped_pool("NHWC", k.padding, k.in, k.ksize, k.strides); }), k.error);
  }
  // The window and its steps move over height and width only.
  struct Axes {
    const char* format;
    std::vector<int64_t> ksize, strides;
    std::string error;
  };
  // Each row has a nonzero step or window on the batch axis or on the channel axis of its layout,
  // which is the axis that moves between NHWC and NCHW.
  const std::vector<Axes> axes = {
      {"NHWC", {1, 1, 1, 3}, {1, 1, 1, 1}, "ksize [1, 1, 1, 3]"},
      {"NHWC", {2, 2, 2, 1}, {1, 1, 1, 1}, "ksize [2, 2, 2, 1]"},
      {"NHWC", {1, 2, 2, 1}, {1, 2, 2, 3}, "strides [1, 2, 2, 3]"},
      {"NHWC", {1, 2, 2, 1}, {2, 2, 2, 1}, "strides [2, 2, 2, 1]"},
      {"NCHW", {1, 3, 1, 1}, {1, 1, 1, 1}, "ksize [1, 3, 1, 1]"},
      {"NCHW", {1, 1, 2, 2}, {1, 2, 2, 2}, "strides [1, 2, 2, 2]"},
      {"NCHW", {2, 1, 2, 2}, {1, 1, 2, 2}, "ksize [2, 1, 2, 2]"},
  };
  for (const Axes& k : axes) {
    SCOPED_TRACE(std::string(k.format) + " " + k.error);
    // Both shapes have batch 2 and 3 channels, so any ksize or stride above 1 on those axes is a
    // real step, not the size of the whole axis.
    const Shape in = std::string(k.format) == "NHWC" ? Shape{2, 4, 4, 3} : Shape{2, 3, 4, 4};
    EXPECT_EQ(error_of([&] { shaped_pool(k.format, "VALID", in, k.ksize, k.strides); }),
              "[ERROR] MaxPool p: " + k.error + " must be 1 on the batch and channel axes of data format b'" +
                  k.format + "'");
  }
  auto a = data_at("a", {1, 4, 4, 1}, 0);
  auto two = maxpool("two", "NHWC", "SAME", {1, 2, 2, 1}, {1, 2, 2, 1});
  // The same input fed twice still counts as two inputs and is refused.
  feed(two, {a, a});
  EXPECT_EQ(error_of([&] { two->gen_shape(); }), "[ERROR] MaxPool input num error");

  testing::internal::CaptureStdout();
  auto bare = make_op<OpsMaxPool>(
      "bare", attrs(str_attr("padding", "SAME") + ints_attr("ksize", {1, 2, 2, 1}) + ints_attr("strides", {1, 2, 2, 1})));
  // rfind at position 0 checks that the captured output begins with "parse error: ".
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("parse error: ", 0), 0u);
  // Attributes read before the missing one stay set; the missing data_format is only refused when
  // the shape is generated.
  EXPECT_TRUE(bare->_strides);
  EXPECT_FALSE(bare->_data_format);
  feed(bare, {a});
  EXPECT_EQ(error_of([&] { bare->gen_shape(); }), "[ERROR] MaxPool bare: attribute data_format missing");
}

TEST(MaxPool, AMissingAttributeLeavesItAndTheLaterOnesUnread) {
  Session session;
  const std::string attr_text[] = {str_attr("padding", "SAME"), ints_attr("ksize", {1, 2, 2, 1}),
                                   ints_attr("strides", {1, 2, 2, 1}), str_attr("data_format", "NHWC")};
  const char* const keys[] = {"padding", "ksize", "strides", "data_format"};
  // missing runs through each key and then 4, the run where every attribute is present.
  for (int missing = 0; missing <= 4; ++missing) {
    SCOPED_TRACE(missing);
    std::string text;
    for (int k = 0; k < 4; ++k)
      if (k != missing) text += attr_text[k];
    testing::internal::CaptureStdout();
    auto p = make_op<OpsMaxPool>("p", attrs(text));
    // A missing key prints one KeyError line naming it; with none missing nothing is printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              missing < 4 ? "parse error: KeyError('" + std::string(keys[missing]) + "')\n" : "");
    const bool read[] = {p->_padding.has_value(), p->_ksize.has_value(), p->_strides.has_value(),
                         p->_data_format.has_value()};
    // Parsing stops at the first missing key, so exactly the attributes before it are read.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(read[k], k < missing) << keys[k];
  }
  // Without an attribute map the first is missing.
  testing::internal::CaptureStdout();
  // A null attribute map fails on the first key, padding.
  auto none = make_op<OpsMaxPool>("none", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse error: KeyError('padding')\n");
  EXPECT_FALSE(none->_padding);
}

TEST(MaxPool, NpuPoolingReadsItsInputInPlace) {
  Session session;
  // Moves the common area's cursor to 100 first, so the pool's output address shows where booking
  // starts.
  advance("CPU_COMMON_SIZE", 100);
  Pool p = shaped_pool("NCHW", "VALID", {1, 8, 6, 6}, {1, 1, 2, 2}, {1, 1, 2, 2}, 4000);
  auto consumer = device_op("consumer", {1, 8, 3, 3});
  feed(consumer, {p.op});
  emit({p.op});
  EXPECT_EQ(p.op->cpu_addr(), 100);
  // 1 * 8 * 3 * 3 elements of 4 bytes: 288, and the cursor moves past it.
  EXPECT_EQ(p.op->size(), 288);
  // An NCHW pool needs no pre-pass, so it has no private attributes and the command reads the
  // input at its own address, 4000.
  EXPECT_TRUE(p.op->_priv_attr.empty());
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 100 + 288);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  const qxfile::Command& cmd = out.npu[0];
  EXPECT_EQ(cmd.name, "Pool");
  EXPECT_EQ(cmd.aux, 0u);  // POOL_MAX
  EXPECT_EQ(cmd.operands[0].offset, 4000);
  EXPECT_EQ(dims(cmd.operands[0]), (std::vector<int32_t>{1, 8, 6, 6}));
  EXPECT_EQ(cmd.operands[1].offset, 100);
  EXPECT_EQ(dims(cmd.operands[1]), (std::vector<int32_t>{1, 8, 3, 3}));
  // The first eight entries are the ksize and strides; the last four give the destination plane (3
  // by 3 here) and where the result starts in it (0, 0).
  EXPECT_EQ(cmd.ints, (std::vector<int32_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 0, 0}));
}

TEST(MaxPool, NhwcPoolingRunsThePrePassFirst) {
  Session session;
  advance("CPU_COMMON_SIZE", 100);
  Pool p = shaped_pool("NHWC", "VALID", {1, 4, 4, 3}, {1, 2, 2, 1}, {1, 2, 2, 1});
  emit({p.op});
  // The last entry, 100, is the address of the pre-pass copy, which the pool command reads at 213.
  EXPECT_EQ(p.op->_priv_attr, (std::vector<int64_t>{1, 0, 0, 0, 0, 100}));
  // The copy comes first: 48 elements of 4 bytes, so the pool's output starts at 100 + 192, and
  // the booked size covers the copy's 48 and the output's 12 elements.
  EXPECT_EQ(p.op->cpu_addr(), 100 + 48 * 4);
  EXPECT_EQ(p.op->size(), 60 * 4);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  EXPECT_EQ(out.npu[0].aux, 36u);
  EXPECT_EQ(out.npu[0].ints, (std::vector<int32_t>{0}));
  // The pre-pass command's next points at the pool command, so they run in that order.
  EXPECT_EQ(out.npu[0].next, out.npu[1].offset);
  const qxfile::Command& cmd = out.npu[1];
  EXPECT_EQ(cmd.operands[0].addr_type, 1u);
  EXPECT_EQ(cmd.operands[0].offset, 100);
  // The pool reads the copy in NCHW order, [1, 3, 4, 4] from the NHWC [1, 4, 4, 3].
  EXPECT_EQ(dims(cmd.operands[0]), (std::vector<int32_t>{1, 3, 4, 4}));
  EXPECT_EQ(dims(cmd.operands[1]), (std::vector<int32_t>{1, 3, 2, 2}));
  EXPECT_EQ(cmd.ints, (std::vector<int32_t>{1, 1, 2, 2, 1, 1, 2, 2, 2, 2, 0, 0}));
  // The op record carries the same private attributes, as 32-bit values.
  EXPECT_EQ(out.ops.records[0].attr, (std::vector<uint32_t>{1, 0, 0, 0, 0, 100}));
}

TEST(MaxPool, SamePrePassPadsTheCopy) {
  Session session;
  Pool p = shaped_pool("NHWC", "SAME", {1, 5, 5, 1}, {1, 2, 2, 1}, {1, 2, 2, 1});
  emit({p.op});
  // The bottom and right pads of 1 make the copy 6 by 6, 36 elements, plus the 3 by 3 output.
  EXPECT_EQ(p.op->size(), (36 + 9) * 4);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(dims(out.npu[1].operands[0]), (std::vector<int32_t>{1, 1, 6, 6}));
  EXPECT_EQ(dims(out.npu[1].operands[1]), (std::vector<int32_t>{1, 1, 3, 3}));
}

namespace {

struct PoolConv {
  Pool pool;
  OpRef<OpsConv2D> conv;
};

// NCHW pool [1, 2, 6, 6] -> [1, 2, 3, 3] feeding a SAME 3x3 convolution.
PoolConv pool_into_conv() {
  // The convolution takes the pool's output and weights in that order; its 3 by 3 SAME window pads
  // each 3 by 3 plane by one on every side, to 5 by 5.
  PoolConv g;
  g.pool = shaped_pool("NCHW", "VALID", {1, 2, 6, 6}, {1, 1, 2, 2}, {1, 1, 2, 2});
  auto w = iota_const("w", {3, 3, 2, 2});
  g.conv = conv("c", "NCHW", "SAME", {1, 1, 1, 1});
  feed(g.conv, {g.pool.op, w});
  infer({w, g.conv});
  return g;
}

}  // namespace

TEST(MaxPool, WritesStraightIntoTheConvolutionsPaddedInput) {
  Session session;
  advance("CPU_COMMON_SIZE", 100);
  PoolConv g = pool_into_conv();
  emit({g.pool.op, g.conv});
  // With the pool writing into the padded planes, the convolution needs no padding copy of its
  // own.
  EXPECT_FALSE(g.conv->_need_ds_padding_copy);
  // The pool books the whole padded planes; the convolution's output follows.
  EXPECT_EQ(g.pool.op->size(), 2 * 5 * 5 * 4);
  // Two 5 by 5 planes of 4 bytes is 200; the convolution's 2 * 3 * 3 outputs of 4 bytes add 72.
  EXPECT_EQ(g.conv->cpu_addr(), 100 + 200);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 100 + 200 + 72);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].name, "Pool");
  // The pool writes into a 5 by 5 plane, starting at row 1, column 1, inside the one-element
  // border.
  EXPECT_EQ(std::vector<int32_t>(out.npu[0].ints.begin() + 8, out.npu[0].ints.end()),
            (std::vector<int32_t>{5, 5, 1, 1}));
  EXPECT_EQ(out.npu[1].name, "Conv2D");
  EXPECT_EQ(out.npu[1].operands[0].offset, 100);
  // The convolution reads the padded planes at the pool's address, 100, and runs right after the
  // pool.
  EXPECT_EQ(dims(out.npu[1].operands[0]), (std::vector<int32_t>{1, 2, 5, 5}));
  EXPECT_EQ(out.npu[0].next, out.npu[1].offset);
}

TEST(MaxPool, KeepsItsPlainLayoutForASharedOrOutputResult) {
  Session session;
  PoolConv shared = pool_into_conv();
  auto other = device_op("other", {1, 2, 3, 3});
  // A second consumer of the pool, or a pool that is a graph output, must keep its result
  // unpadded.
  feed(other, {shared.pool.op});
  PoolConv output = pool_into_conv();
  output.pool.op->set_io_type("out");
  emit({shared.pool.op, shared.conv, output.pool.op, output.conv});
  for (const PoolConv* g : {&shared, &output}) {
    EXPECT_TRUE(g->conv->_need_ds_padding_copy);
    // 1 * 2 * 3 * 3 elements of 4 bytes, the plain output without the border.
    EXPECT_EQ(g->pool.op->size(), 72);
  }
  const Output out = session.finish();
  // Per graph: the pool, two plane copies, the convolution.
  ASSERT_EQ(out.npu.size(), 8u);
  for (std::size_t first : {0u, 4u}) {
    EXPECT_EQ(out.npu[first].name, "Pool");
    EXPECT_EQ(std::vector<int32_t>(out.npu[first].ints.begin() + 8, out.npu[first].ints.end()),
              (std::vector<int32_t>{3, 3, 0, 0}));
    // The two plane copies, one per channel, build the padded input the convolution needs.
    EXPECT_EQ(out.npu[first + 1].name, "MatrixCopy");
    EXPECT_EQ(out.npu[first + 3].name, "Conv2D");
  }
}
