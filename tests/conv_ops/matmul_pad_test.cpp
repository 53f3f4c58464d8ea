// Matrix product and explicit padding: shape, folding, checks and the
// commands they write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "op_builders.h"

using namespace optest;
using namespace quarlix;

TEST(MatMul, InfersShapeAndFoldsConstants) {
  Session session;
  auto a = konst("a", floats_tensor({2, 2}, {1, 2, 3, 4}));
  auto b = konst("b", floats_tensor({2, 2}, {5, 6, 7, 8}));
  auto m = make_op<OpsMatMul>("m", nullptr);
  feed(m, {a, b});
  infer({a, b, m});
  EXPECT_EQ(m->type_id(), 19);
  EXPECT_EQ(m->shape(), (Shape{2, 2}));
  EXPECT_TRUE(m->content_prepared());
  EXPECT_EQ(values(m), (std::vector<double>{19, 22, 43, 50}));

  // With x on the device nothing folds: 4x3 times 3x5 gives 4x5, and the size counts bytes, 20
  // elements of 4 bytes each.
  auto x = data_at("x", {4, 3}, 0);
  auto w = iota_const("w", {3, 5});
  auto d = make_op<OpsMatMul>("d", nullptr);
  feed(d, {x, w});
  infer({x, w, d});
  EXPECT_EQ(d->shape(), (Shape{4, 5}));
  EXPECT_EQ(d->size(), 80);
  EXPECT_FALSE(d->content_prepared());
}

TEST(MatMul, RefusesWhatItCannotCompute) {
  Session session;
  struct Case {
    const char* label;
    Shape a, b;
    std::string attr, error;
  };
  // Each case fails at inference with the message shown, so the inner dimensions, rank 2 on both
  // sides, and transposes left unset or false are all checked there.
  const std::vector<Case> cases = {
      {"inner dims differ", {2, 3}, {4, 5}, "", "[ERROR] MatMul input_ops shape error!"},
      {"rank 1", {3}, {3, 5}, "", "[ERROR] MatMul input_ops shape error!"},
      {"rank 3", {2, 2, 3}, {3, 5}, "", "[ERROR] MatMul input_ops shape error!"},
      {"transpose_b", {2, 3}, {5, 3}, "attr { key: \"transpose_b\" value { b: true } }",
       "[ERROR] MatMul m: transpose_a/transpose_b is not supported"},
      {"transpose_a", {3, 2}, {3, 5}, "attr { key: \"transpose_a\" value { b: true } }",
       "[ERROR] MatMul m: transpose_a/transpose_b is not supported"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    auto x = data_at("x", k.a, 0);
    auto w = iota_const("w", k.b);
    // An empty attribute text builds the op with no attributes at all.
    auto m = make_op<OpsMatMul>("m", k.attr.empty() ? nullptr : attrs(k.attr));
    feed(m, {x, w});
    EXPECT_EQ(error_of([&] { infer({x, w, m}); }), k.error);
  }
  auto x = data_at("x", {2, 3}, 0);
  auto w = iota_const("w", {3, 5});
  // gen_shape itself refuses three inputs, before any inference step.
  auto three = make_op<OpsMatMul>("three", nullptr);
  feed(three, {x, w, w});
  EXPECT_EQ(error_of([&] { three->gen_shape(); }), "[ERROR] MatMul input num of MatMul must be 2, but it's 3");
  // Untransposed attributes are fine.
  auto plain = make_op<OpsMatMul>("plain", attrs("attr { key: \"transpose_a\" value { b: false } }"));
  feed(plain, {x, w});
  infer({plain});
  EXPECT_EQ(plain->shape(), (Shape{2, 5}));
  // A weight computed on the device fails only when the command is written.
  auto y = data_at("y", {3, 5}, 0);
  auto dev = make_op<OpsMatMul>("dev", nullptr);
  feed(dev, {x, y});
  infer({dev});
  EXPECT_EQ(error_of([&] { emit({dev}); }), "[ERROR] MatMul weight should be prepared!");
  EXPECT_EQ(cursor("NPU_OFFS"), 0);
}

namespace {
// Builds x (4x3 at 600) times a constant w (3x5) and checks the addresses and the command; e is
// the element width, 2 bytes in the 16-bit mode and 4 otherwise.
void check_matmul(bool out_role, bool zrk) {
  Session session(zrk);
  const int64_t e = zrk ? 2 : 4;
  // The common cursor starts at 48 and the output cursor at 16, so an address of 0 would show a
  // skipped booking.
  advance("CPU_COMMON_SIZE", 48);
  advance("CPU_OUT_SIZE", 16);
  auto x = data_at("x", {4, 3}, 600);
  x->_cpu_addr_type = cmdlink::CPU_IN_ADDR;
  auto w = iota_const("w", {3, 5});
  auto m = make_op<OpsMatMul>("m", nullptr);
  feed(m, {x, w});
  infer({x, w, m});
  if (out_role) m->set_io_type("out");
  emit({w, m});
  // As a model output the result sits at the output cursor, 16, and otherwise at the common
  // cursor, 48; for e = 4 the common cursor then ends at 48 + 80 = 128.
  EXPECT_EQ(m->cpu_addr(), out_role ? 16 : 48);
  EXPECT_EQ(m->npu_addr(), 0);
  // A model output books its size in both regions.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 48 + 20 * e);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 16 + (out_role ? 20 * e : 0));
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  const qxfile::Command& cmd = out.npu[0];
  EXPECT_EQ(cmd.name, "MatMul");
  // The command is the only NPU booking, so the cursor ends exactly at its size.
  EXPECT_EQ(cursor("NPU_OFFS"), static_cast<int64_t>(cmd.size));
  // The input operand keeps the address type set on x, its offset 600 and its 4x3 shape.
  EXPECT_EQ(cmd.operands[0].addr_type, 3u);
  EXPECT_EQ(cmd.operands[0].offset, 600);
  EXPECT_EQ(cmd.operands[0].row, 4);
  EXPECT_EQ(cmd.operands[0].col, 3);
  // The weight operand has offset -1 because its values are written inside the command.
  EXPECT_EQ(cmd.operands[1].addr_type, 2u);
  EXPECT_EQ(cmd.operands[1].offset, -1);
  EXPECT_EQ(cmd.operands[1].row, 3);
  EXPECT_EQ(cmd.operands[1].col, 5);
  if (zrk) {
    EXPECT_EQ(cmd.operands[1].u16()[2], 0x4000);  // 2.0
  } else {
    EXPECT_EQ(cmd.operands[1].f32(), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  }
  // The output operand's address type follows the io role: 4 for a model output, 1 otherwise.
  EXPECT_EQ(cmd.operands[2].addr_type, out_role ? 4u : 1u);
  EXPECT_EQ(cmd.operands[2].row, 4);
  EXPECT_EQ(cmd.operands[2].col, 5);
  // The weights travel only in the command.
  EXPECT_EQ(w->cpu_addr(), -1);
}
}  // namespace

// Constant weights read from packed bytes are carried bit for bit in the
// 32-bit mode, whatever numbers the bits are.
TEST(MatMul, CarriesPackedWeightBitsAsHeld) {
  // Six 32-bit words per case fill a 2x3 weight, and each case writes one MatMul into the shared
  // session.
  const std::vector<std::pair<const char*, std::vector<uint32_t>>> cases = {
      {"ordinary numbers", {0x3f800000u, 0xbf000000u, 0x40490fdbu, 0x3dcccccdu, 0x00000000u, 0x42c80000u}},
      {"signed zeros and subnormals", {0x80000000u, 0x00000000u, 0x00000001u, 0x807fffffu, 0x00400000u, 0x80000001u}},
      {"infinities and NaNs", {0x7f800000u, 0xff800000u, 0x7fc00000u, 0x7f800001u, 0xffa00000u, 0x7f7fffffu}},
  };
  // (One library session per process: every case writes its product in it.)
  Session session(false);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string content;
    for (uint32_t b : cases[i].second)
      for (int k = 0; k < 4; ++k) {
        char esc[8];
        // Each byte of a word, lowest first, becomes a backslash and three octal digits, so byte
        // 0x80 is written as \200.
        std::snprintf(esc, sizeof esc, "\\%03o", (b >> (8 * k)) & 0xffu);
        content += esc;
      }
    const std::string n = std::to_string(i);
    // Names carry the case index so that the three products stay distinct ops in the one session.
    auto w = konst("w" + n, "dtype: DT_FLOAT " + dims_text({2, 3}) + "tensor_content: \"" + content + "\"");
    auto x = data_at("x" + n, {1, 2}, 0);
    auto m = make_op<OpsMatMul>("m" + n, nullptr);
    feed(m, {x, w});
    infer({x, w, m});
    emit({w, m});
  }
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [what, bits] = cases[i];
    // The expected bytes are the words as held in memory, so the check passes only if the weight
    // operand carries them unchanged.
    std::vector<uint8_t> expected(4 * bits.size());
    std::memcpy(expected.data(), bits.data(), expected.size());
    EXPECT_EQ(out.npu[i].operands[1].data, expected) << what;
  }
}

TEST(MatMul, WritesOneProductCarryingTheWeights) { check_matmul(false, false); }
TEST(MatMul, ModelOutputBooksBothRegions) { check_matmul(true, false); }
TEST(MatMul, WeightsInTheSixteenBitMode) { check_matmul(false, true); }

namespace {

struct Padded {
  OpPtr x, p;
  OpRef<OpsPad> op;
};

// Builds a device input at addr, a constant paddings tensor of shape pshape and a Pad fed both,
// then infers all three; any error surfaces from this call.
Padded pad_of(const Shape& in, const Shape& pshape, const std::vector<double>& amounts, int64_t addr = 0) {
  Padded g;
  g.x = data_at("x", in, addr);
  g.p = konst("paddings", floats_tensor(pshape, amounts));
  g.op = make_op<OpsPad>("pad", nullptr);
  feed(g.op, {g.x, g.p});
  infer({g.x, g.p, g.op});
  return g;
}

}  // namespace

TEST(Pad, InfersShapeAndPads) {
  Session session;
  struct Case {
    const char* label;
    Shape in;
    std::vector<double> amounts;
    Shape shape;
    std::vector<int64_t> pads;  // top, bottom, left, right
  };
  // In NHWC the left and right pads count single elements of a row, so 2 columns of 3 channels
  // become 6; rank-1 pads go to left and right only.
  const std::vector<Case> cases = {
      {"rank 2", {2, 3}, {1, 1, 2, 2}, {4, 7}, {1, 1, 2, 2}},
      {"rank 1", {5}, {2, 3}, {10}, {0, 0, 2, 3}},
      {"nhwc", {1, 4, 4, 3}, {0, 0, 1, 1, 2, 2, 0, 0}, {1, 6, 8, 3}, {1, 1, 6, 6}},
      {"nchw", {2, 3, 4, 4}, {0, 0, 0, 0, 1, 1, 1, 1}, {2, 3, 6, 6}, {1, 1, 1, 1}},
      {"only height", {1, 2, 3, 3}, {0, 0, 0, 0, 1, 2, 0, 0}, {1, 2, 6, 3}, {1, 2, 0, 0}},
      {"nothing", {1, 2, 3, 3}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 3}, {0, 0, 0, 0}},
      {"float amounts", {2, 3}, {1.0, 1.0, 2.0, 2.0}, {4, 7}, {1, 1, 2, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // The paddings are passed as one row of two amounts per input dimension.
    Padded g = pad_of(k.in, {static_cast<int64_t>(k.in.size()), 2}, k.amounts);
    EXPECT_EQ(g.op->type_id(), 67);
    EXPECT_EQ(g.op->device(), "cpu");
    EXPECT_EQ(g.op->shape(), k.shape);
    // Size is 4 bytes per element in this session, e.g. 1*6*8*3*4 = 576 for the NHWC case.
    EXPECT_EQ(g.op->size(), count(k.shape) * 4);
    EXPECT_EQ((std::vector<int64_t>{g.op->_pad_top, g.op->_pad_bottom, g.op->_pad_left, g.op->_pad_right}), k.pads);
    EXPECT_FALSE(g.op->content_prepared());
  }
}

TEST(Pad, RefusesWhatItCannotPad) {
  Session session;
  struct Case {
    const char* label;
    Shape in, pshape;
    std::vector<double> amounts;
    std::string error;
  };
  // For 4D input only the height and width pairs may be nonzero; paddings of the wrong shape get
  // the same message as paddings computed on the device.
  const std::vector<Case> cases = {
      {"batch padded", {1, 2, 3, 3}, {4, 2}, {1, 0, 0, 0, 1, 1, 0, 0}, "[ERROR] Pad 4D only support NCHW and NHWC"},
      {"channels and width", {1, 2, 3, 3}, {4, 2}, {0, 0, 1, 0, 0, 0, 0, 1}, "[ERROR] Pad 4D only support NCHW and NHWC"},
      {"rank 3", {2, 3, 4}, {3, 2}, {0, 0, 1, 1, 1, 1},
       "[ERROR] Pad input_ops[1].shape[0] is 3, but only supports 1D, 2D, 4D"},
      {"rank mismatch", {2, 3}, {4, 2}, {0, 0, 0, 0, 1, 1, 1, 1}, "[ERROR] Pad input_ops[1] error!"},
      {"three columns", {2, 3}, {2, 3}, {0, 0, 0, 1, 1, 1}, "[ERROR] Pad input op1 must be prepared!"},
      {"flat", {2, 3}, {4}, {0, 0, 1, 1}, "[ERROR] Pad input op1 must be prepared!"},
      {"negative", {2, 3}, {2, 2}, {0, 0, -1, 1}, "[ERROR] Pad pad: paddings must not be negative"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(error_of([&] { pad_of(k.in, k.pshape, k.amounts); }), k.error);
  }
  // Device paddings fail gen_shape as unprepared, but a third input fails the input count first,
  // even though its op1 is also unprepared.
  auto x = data_at("x", {2, 3}, 0);
  auto dev = device_op("dev", {2, 2});
  auto pad = make_op<OpsPad>("pad", nullptr);
  feed(pad, {x, dev});
  EXPECT_EQ(error_of([&] { pad->gen_shape(); }), "[ERROR] Pad input op1 must be prepared!");
  auto three = make_op<OpsPad>("three", nullptr);
  feed(three, {x, dev, dev});
  EXPECT_EQ(error_of([&] { three->gen_shape(); }), "[ERROR] Pad input_ops error!");
}

// An NCHW input writes one MatrixCopy per plane, batch times channels = 2*3 = 6, chained through
// next.
TEST(Pad, CopiesEveryPlaneIntoTheLargerOutput) {
  Session session;
  advance("CPU_COMMON_SIZE", 100);
  // The input at 3000 is 2x3x4x4 with each side padded by 1, so each output plane is 6x6.
  Padded g = pad_of({2, 3, 4, 4}, {4, 2}, {0, 0, 0, 0, 1, 1, 1, 1}, 3000);
  emit({g.op});
  EXPECT_EQ(g.op->cpu_addr(), 100);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 100 + 2 * 3 * 36 * 4);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    const qxfile::Command& cmd = out.npu[static_cast<std::size_t>(k)];
    EXPECT_EQ(cmd.name, "MatrixCopy");
    // Plane k reads at 3000 + 64k (16 elements of 4 bytes) and writes at 100 + 144k (36 elements
    // of 4 bytes).
    EXPECT_EQ(cmd.operands[0].offset, 3000 + 16 * 4 * k);
    EXPECT_EQ(cmd.operands[1].offset, 100 + 36 * 4 * k);
    EXPECT_EQ(cmd.operands[1].row, 6);
    EXPECT_EQ(cmd.ints, (std::vector<int32_t>{1, 1}));
    if (k < 5) {
      EXPECT_EQ(cmd.next, out.npu[static_cast<std::size_t>(k) + 1].offset);
    }
  }
  // The op's tail command is the last copy, and the NPU cursor ends right after it.
  EXPECT_EQ(g.op->tail_cmd_offset(), out.npu[5].offset);
  EXPECT_EQ(cursor("NPU_OFFS"), static_cast<int64_t>(out.npu[5].offset + out.npu[5].size));
}

// An NHWC plane is a whole batch item, so one copy moves 4 rows of 4*3 = 12 elements into 6 rows
// of 8*3 = 24.
TEST(Pad, NhwcPlanesCountWholeChannelVectors) {
  Session session;
  Padded g = pad_of({1, 4, 4, 3}, {4, 2}, {0, 0, 1, 1, 2, 2, 0, 0});
  g.op->set_io_type("out");
  emit({g.op});
  // As a model output the Pad books only the output region, 1*6*8*3*4 = 576 bytes, and leaves the
  // common cursor at 0.
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 0);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 1 * 6 * 8 * 3 * 4);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  const qxfile::Command& cmd = out.npu[0];
  EXPECT_EQ(cmd.operands[0].row, 4);
  EXPECT_EQ(cmd.operands[0].col, 12);
  EXPECT_EQ(cmd.operands[1].addr_type, 4u);
  EXPECT_EQ(cmd.operands[1].row, 6);
  EXPECT_EQ(cmd.operands[1].col, 24);
  EXPECT_EQ(cmd.ints, (std::vector<int32_t>{1, 6}));
}
