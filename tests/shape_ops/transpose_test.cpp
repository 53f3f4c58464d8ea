// Transpose: shape inference and its checks, folding, and the three
// placements (alias, one NPU matrix transpose, one MCU command) as the
// command library recorded them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_test_util.h"

using namespace optest;
using namespace quarlix;

namespace {

// One built case: the source op, the permutation constant and the transpose, kept together so a
// test can inspect any of them.
struct Built {
  OpPtr x, perm;
  OpRef<OpsTranspose> t;
};

// A Transpose of a device op of `shape` at CPU address 100 by `perm`,
// shaped and given the role `io`.
Built transpose_of(const Shape& shape, const std::vector<int64_t>& perm, const std::string& io = "") {
  Built b;
  b.x = device_op("x", shape);
  // Both CPU addresses are set to 100, so an alias or a command operand can be checked against
  // that number.
  b.x->_cpu_addr = 100;
  b.x->_cpu_start_addr = 100;
  b.perm = konst("perm", ints_tensor({static_cast<int64_t>(perm.size())}, perm));
  b.t = make_op<OpsTranspose>("t", nullptr);
  feed(b.t, {b.x, b.perm});
  infer({b.x, b.perm, b.t});
  // The io role is set only after inference, and it matters only for placement.
  b.t->set_io_type(io);
  return b;
}

}  // namespace

TEST(Transpose, InfersShapeAndChecksThePermutation) {
  Session session;
  Built b = transpose_of({2, 3, 4}, {2, 0, 1});
  EXPECT_EQ(b.t->type_id(), 10016);
  EXPECT_EQ(b.t->device(), "cpu");
  // {2, 3, 4} permuted by {2, 0, 1} gives {4, 2, 3}, which is 24 elements and 96 bytes.
  EXPECT_EQ(b.t->shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(b.t->size(), 96);
  EXPECT_FALSE(b.t->content_prepared());

  struct Bad {
    const char* label;
    Shape shape;
    std::vector<int64_t> perm;
    std::string error;
  };
  // A permutation of the wrong length is reported with the "must be prepared" message. Repeated,
  // out-of-range and negative axes are reported as not being a permutation.
  const std::vector<Bad> cases = {
      {"too short", {1, 2, 3, 4}, {0, 1, 2}, "[ERROR] Transpose input op1 must be prepared!"},
      {"repeated axis", {2, 3, 4}, {0, 0, 1}, "[ERROR] Transpose t: [0, 0, 1] is not a permutation of the 3 input axes"},
      {"axis out of range", {2, 3}, {0, 2}, "[ERROR] Transpose t: [0, 2] is not a permutation of the 2 input axes"},
      {"negative axis", {2, 3}, {-1, 0}, "[ERROR] Transpose t: [-1, 0] is not a permutation of the 2 input axes"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { transpose_of(c.shape, c.perm); }), c.error);
  }
  auto x = device_op("x", {2, 3});
  auto dev_perm = device_op("dev_perm", {2});
  auto t1 = make_op<OpsTranspose>("t1", nullptr);
  feed(t1, {x, dev_perm});
  EXPECT_EQ(error_of([&] { infer({x, dev_perm, t1}); }), "[ERROR] Transpose input op1 must be prepared!");
  auto p = konst("p", ints_tensor({2}, {1, 0}));
  auto t2 = make_op<OpsTranspose>("t2", nullptr);
  feed(t2, {x, p, p});
  // A third input is refused even when the permutation itself is valid.
  EXPECT_EQ(error_of([&] { infer({x, p, t2}); }), "[ERROR] Transpose input_ops error!");
}

TEST(Transpose, FoldsAConstant) {
  Session session;
  auto k = konst("k", floats_tensor({2, 3}, {1, 2, 3, 4, 5, 6}));
  auto p = konst("p", ints_tensor({2}, {1, 0}));
  auto t = make_op<OpsTranspose>("t", nullptr);
  feed(t, {k, p});
  infer({k, p, t});
  EXPECT_TRUE(t->content_prepared());
  EXPECT_EQ(t->shape(), (Shape{3, 2}));
  // Folding a 2×3 matrix with {1, 0} reads the source column by column, giving {1, 4, 2, 5, 3, 6}.
  EXPECT_EQ(values(t), (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(Transpose, AliasesOnlyAPermutationThatMovesNoData) {
  Session session;
  struct Case {
    const char* label;
    Shape shape;
    std::vector<int64_t> perm;
  };
  // Moving only size-1 axes, or nothing at all, moves no data. The transpose then shares x's
  // address 100 with address type 1, writes no command, sets no ref_op and leaves the address
  // manager unchanged.
  for (const Case& c : std::vector<Case>{{"identity", {2, 3}, {0, 1}},
                                         {"unit axis moves", {2, 1, 3}, {0, 2, 1}},
                                         {"leading unit axes swap", {1, 1, 5}, {1, 0, 2}}}) {
    SCOPED_TRACE(c.label);
    Built b = transpose_of(c.shape, c.perm);
    const auto before = AddrManager::get_all_addr();
    emit({b.t});
    EXPECT_EQ(b.t->cpu_addr(), 100);
    EXPECT_EQ(b.t->cpu_addr_type(), 1);
    EXPECT_EQ(b.t->npu_addr(), -1);
    EXPECT_EQ(b.t->tail_cmd_offset(), -1);
    EXPECT_FALSE(b.t->ref_op());
    EXPECT_EQ(AddrManager::get_all_addr(), before);
  }
  EXPECT_TRUE(session.finish().npu.empty());
}

TEST(Transpose, SwapsTwoRunsOfAxesWithOneMatrixCommand) {
  Session session;
  struct Case {
    const char* label;
    Shape shape;
    std::vector<int64_t> perm;
    std::string io;
    int32_t row, col;
    uint32_t dst_type;
  };
  // The permutation is read as two runs of axes swapped whole. The source row is the product of
  // the first run and the column the product of the second: {1, 4, 2, 3} with {0, 2, 3, 1} gives
  // rows 4 and columns 2 × 3 = 6. The destination address type is 4 for an output and 1 otherwise.
  const std::vector<Case> cases = {
      {"2-D", {2, 3}, {1, 0}, "", 2, 3, 1},
      {"2-D output", {2, 3}, {1, 0}, "out", 2, 3, 4},
      {"NCHW to NHWC", {1, 4, 2, 3}, {0, 2, 3, 1}, "", 4, 6, 1},
      {"NHWC to NCHW", {1, 2, 3, 4}, {0, 3, 1, 2}, "", 6, 4, 1},
  };
  std::vector<Built> built;
  for (const Case& c : cases) built.push_back(transpose_of(c.shape, c.perm, c.io));
  std::vector<int64_t> common_before, out_before, npu_before;
  // Cursors are recorded before each emit, because every placement advances them.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    common_before.push_back(cursor("CPU_COMMON_OFFS"));
    out_before.push_back(cursor("CPU_OUT_OFFS"));
    npu_before.push_back(cursor("NPU_OFFS"));
    emit({built[i].t});
  }
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const qxfile::Command& cmd = out.npu[i];
    EXPECT_EQ(cmd.name, "Transpose");
    EXPECT_EQ(cmd.offset, npu_before[i]);
    ASSERT_EQ(cmd.operands.size(), 2u);
    const qxfile::Operand &src = cmd.operands[0], &dst = cmd.operands[1];
    EXPECT_EQ(src.addr_type, 1u);
    EXPECT_EQ(src.offset, 100);
    EXPECT_EQ(src.row, c.row);
    EXPECT_EQ(src.col, c.col);
    EXPECT_EQ(dst.addr_type, c.dst_type);
    EXPECT_EQ(dst.row, c.col);
    EXPECT_EQ(dst.col, c.row);
    const OpsTranspose& t = *built[i].t;
    // The destination sits at the region cursor from before the emit: the output region for "out",
    // the common region otherwise.
    const int64_t own = c.io == "out" ? out_before[i] : common_before[i];
    EXPECT_EQ(dst.offset, own);
    EXPECT_EQ(t.cpu_addr(), own);
    EXPECT_EQ(t.npu_addr(), npu_before[i]);
    EXPECT_EQ(t._tail_cmd_offset, npu_before[i]);
  }
  // The output books its bytes in the output region only.
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 24);
  // The three non-output cases book 6 floats (24 bytes) and twice 24 floats (96 bytes each).
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), 24 + 96 + 96);
}

TEST(Transpose, FallsBackToOneMcuCommand) {
  Session session;
  struct Case {
    const char* label;
    Shape shape;
    std::vector<int64_t> perm;
    std::string io;
  };
  // The fallback covers permutations that are not a single swap of two runs, identity transposes
  // that have an output role, and a shape the matrix command refuses. Each of these writes one Mcu
  // command.
  const std::vector<Case> cases = {
      {"two descents", {2, 3, 4}, {2, 1, 0}, ""},
      {"runs not swapped whole", {2, 3, 4}, {1, 0, 2}, "out"},
      {"identity output", {2, 3}, {0, 1}, "out"},
      {"only unit axes move, output", {1, 4, 1, 1}, {0, 2, 3, 1}, "fake_out"},
      {"refused by the library (too large)", {128, 256}, {1, 0}, ""},
      // Only unit axes after the data move, or nothing moves at all: no two
      // runs to swap.
      {"unit axes swapped after the data", {2, 3, 1, 1}, {0, 1, 3, 2}, ""},
      {"identity of unit axes, output", {1, 1, 1}, {0, 1, 2}, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Built b = transpose_of(c.shape, c.perm, c.io);
    const int64_t npu = cursor("NPU_OFFS");
    const int64_t common = cursor("CPU_COMMON_OFFS");
    emit({b.t});
    EXPECT_EQ(b.t->npu_addr(), npu);
    EXPECT_GT(cursor("NPU_OFFS"), npu);
    const bool out_role = c.io == "out" || c.io == "fake_out";
    // The out and fake_out roles book no common bytes. Every other role books the transpose's full
    // size.
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common + (out_role ? 0 : b.t->size()));
  }
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), cases.size());
  for (const qxfile::Command& cmd : out.npu) {
    EXPECT_EQ(cmd.name, "Mcu");
    EXPECT_EQ(cmd.aux, 10016u);
  }
}

TEST(Transpose, ZrkAliasStillCarriesItsFirmwareCommand) {
  Session session(/*zrk=*/true);
  Built b = transpose_of({2, 3}, {0, 1});
  emit({b.t});
  EXPECT_EQ(b.t->cpu_addr(), 100);
  // The alias keeps x's address 100 and takes 6 × 2 = 12 bytes in ZRK. One Firmware command is
  // still written.
  EXPECT_EQ(b.t->size(), 12);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].name, "Firmware");
}
