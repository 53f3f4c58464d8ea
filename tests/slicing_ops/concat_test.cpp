// Concat and ConcatV2: shape checks, folding, and the matrix copies of the
// concatenation base as the command library recorded them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// A Concat (axis first) or ConcatV2 (axis last) of `data` along `axis`.
OpPtr concat(bool v2, const OpList& data, const OpPtr& axis, const std::string& name = "cat") {
  // Concat takes the axis as its first input and ConcatV2 as its last. The data, the axis and the
  // op are then inferred in that order.
  OpPtr op = v2 ? OpPtr(make_op<OpsConcatV2>(name, nullptr)) : OpPtr(make_op<OpsConcat>(name, nullptr));
  OpList inputs = data;
  if (v2)
    inputs.push_back(axis);
  else
    inputs.insert(inputs.begin(), axis);
  feed(op, inputs);
  OpList all = data;
  all.push_back(axis);
  all.push_back(op);
  infer(all);
  return op;
}

// The axis as a scalar integer constant.
OpPtr scalar_axis(const std::string& name, int64_t axis) { return konst(name, ints_tensor({}, {axis})); }

// A run-time op placed at a chosen CPU address, so the copy operands can be matched to it.
OpPtr at(const std::string& name, const Shape& shape, int64_t addr) {
  OpPtr x = device_op(name, shape);
  x->_cpu_addr = addr;
  return x;
}

}  // namespace

TEST(Concat, JoinsShapesAlongTheAxis) {
  Session session;
  struct Case {
    const char* label;
    std::vector<Shape> inputs;
    int64_t axis;
    Shape shape;
  };
  const std::vector<Case> cases = {
      {"columns", {{2, 3}, {2, 5}}, 1, {2, 8}},
      {"middle axis", {{2, 3, 4}, {2, 5, 4}}, 1, {2, 8, 4}},
      {"rows", {{2, 3}, {4, 3}}, 0, {6, 3}},
      {"last axis", {{2, 3, 4}, {2, 3, 5}}, 2, {2, 3, 9}},
      {"last axis counted from the end", {{2, 3, 4}, {2, 3, 5}}, -1, {2, 3, 9}},
      {"three inputs", {{1, 2}, {1, 3}, {1, 4}}, 1, {1, 9}},
      {"one input", {{2, 3}}, 0, {2, 3}},
  };
  // Each case runs through both op kinds. input_num reports 2 whatever the number of data inputs,
  // with one and three inputs included. An axis of -1 on rank 3 means the last axis.
  for (bool v2 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (v2 ? " (ConcatV2)" : " (Concat)"));
      OpList data;
      for (std::size_t i = 0; i < c.inputs.size(); ++i) data.push_back(device_op("d" + std::to_string(i), c.inputs[i]));
      OpPtr op = concat(v2, data, scalar_axis("axis", c.axis));
      EXPECT_EQ(op->type_id(), v2 ? 41 : 31);
      EXPECT_EQ(op->device(), "npu");
      EXPECT_EQ(op->input_num(), 2);
      EXPECT_EQ(op->shape(), c.shape);
      // The size is the joined element count times 4, so {2, 8} gives 64 bytes.
      EXPECT_EQ(op->size(), numerics::get_shape_num(c.shape) * 4);
      EXPECT_FALSE(op->content_prepared());
    }
  }
}

TEST(Concat, RefusesInputsThatDoNotFit) {
  Session session;
  struct Case {
    const char* label;
    bool v2;
    std::vector<Shape> inputs;
    std::vector<int64_t> axis;  // the axis op's value (shape [n])
    std::string error;
  };
  // Every dimension other than the axis must match, and so must the ranks. The axis must lie in
  // [-rank, rank), so 2 and -3 are refused on rank 2. An axis value of shape [2] is refused, and
  // the error names its input position.
  const std::vector<Case> cases = {
      {"dims before the axis differ", false, {{2, 3}, {3, 3}}, {1}, "[ERROR] ConcatBase input op shape error!"},
      {"dims after the axis differ", true, {{2, 3, 4}, {2, 5, 6}}, {1}, "[ERROR] ConcatBase input op shape error!"},
      {"ranks differ on the last axis", false, {{2, 3}, {2, 3, 1}}, {1}, "[ERROR] ConcatBase input op shape error!"},
      {"axis out of range", true, {{2, 3}, {2, 3}}, {2}, "[ERROR] ConcatBase cat: axis 2 is out of range for rank 2"},
      {"negative axis out of range", false, {{2, 3}, {2, 3}}, {-3},
       "[ERROR] ConcatBase cat: axis -3 is out of range for rank 2"},
      {"two axis values", false, {{2, 3}, {2, 3}}, {0, 1}, "[ERROR] Concat input_ops[0] error!"},
      {"two axis values (V2)", true, {{2, 3}, {2, 3}}, {0, 1}, "[ERROR] ConcatV2 input_ops[-1] error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpList data;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) data.push_back(device_op("d" + std::to_string(i), c.inputs[i]));
    EXPECT_EQ(error_of([&] { concat(c.v2, data, ints("axis", c.axis)); }), c.error);
  }
  for (bool v2 : {false, true}) {
    OpPtr x = device_op("x", {2, 3});
    OpPtr lone = v2 ? OpPtr(make_op<OpsConcatV2>("lone", nullptr)) : OpPtr(make_op<OpsConcat>("lone", nullptr));
    // A lone input with no axis is refused. A run-time axis cannot be read and is refused as
    // unprepared.
    feed(lone, {x});
    EXPECT_EQ(error_of([&] { infer({x, lone}); }),
              v2 ? "[ERROR] ConcatV2 input_ops error!" : "[ERROR] Concat input_ops error!");
    OpPtr run_time_axis = device_op("ra", {});
    EXPECT_EQ(error_of([&] { concat(v2, {x, x}, run_time_axis); }),
              v2 ? "[ERROR] ConcatV2 input op[-1] must be prepared!" : "[ERROR] Concat input op0 must be prepared!");
  }
}

TEST(Concat, FoldsConstants) {
  Session session;
  struct Case {
    const char* label;
    int64_t axis;
    bool second_is_column;
    std::vector<double> value;
    Shape shape;
  };
  // Along rows, a 2×2 followed by a 1×2 appends {5, 6}. Along columns, a 2×1 puts 5 after row one
  // and 6 after row two, giving {1, 2, 5, 3, 4, 6}. An axis of -2 is rank 2's axis 0.
  const std::vector<Case> cases = {
      {"rows", 0, false, {1, 2, 3, 4, 5, 6}, {3, 2}},
      {"rows, axis -2", -2, false, {1, 2, 3, 4, 5, 6}, {3, 2}},
      {"columns", 1, true, {1, 2, 5, 3, 4, 6}, {2, 3}},
  };
  for (bool v2 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      OpPtr a = konst("a", floats_tensor({2, 2}, {1, 2, 3, 4}));
      OpPtr b = konst("b", floats_tensor(c.second_is_column ? Shape{2, 1} : Shape{1, 2}, {5, 6}));
      OpPtr op = concat(v2, {a, b}, scalar_axis("axis", c.axis));
      EXPECT_TRUE(op->content_prepared());
      EXPECT_EQ(values(op), c.value);
      EXPECT_EQ(op->shape(), c.shape);
    }
  }
  // Integers stay integers; one float input makes the result float.
  OpPtr i1 = ints("i1", {1, 2}), i2 = ints("i2", {3});
  OpPtr joined = concat(true, {i1, i2}, scalar_axis("axis", 0), "ints");
  EXPECT_EQ(joined->value()->dtype(), DType::Int64);
  OpPtr f = konst("f", floats_tensor({1}, {0.5}));
  OpPtr mixed = concat(true, {i1, f}, scalar_axis("axis", 0), "mixed");
  EXPECT_EQ(mixed->value()->dtype(), DType::Float64);
  EXPECT_EQ(values(mixed), (std::vector<double>{1, 2, 0.5}));
}

TEST(Concat, WritesOneMatrixCopyPerDataInput) {
  Session session;
  struct Case {
    const char* label;
    std::vector<Shape> inputs;
    int64_t axis;
    int32_t height, width;
    std::vector<std::pair<int32_t, int32_t>> blocks;  // rows, cols of each source
    std::vector<int32_t> col_offsets;
    std::string io;
  };
  // The shape is split at the axis. The height is the product of the dimensions before the axis,
  // and each width is the product from the axis on. For example, {2, 3, 4} and {2, 5, 4} on axis 1
  // give height 2, blocks 2×12 and 2×20, and a total width of 32. Each block's column offset is
  // the sum of the widths before it.
  const std::vector<Case> cases = {
      {"columns", {{2, 3}, {2, 5}}, 1, 2, 8, {{2, 3}, {2, 5}}, {0, 3}, ""},
      {"middle axis", {{2, 3, 4}, {2, 5, 4}}, 1, 2, 32, {{2, 12}, {2, 20}}, {0, 12}, ""},
      {"rows", {{2, 3}, {4, 3}}, 0, 1, 18, {{1, 6}, {1, 12}}, {0, 6}, ""},
      {"last axis", {{2, 3, 4}, {2, 3, 5}}, 2, 6, 9, {{6, 4}, {6, 5}}, {0, 4}, "out"},
      {"three inputs", {{1, 2}, {1, 3}, {1, 4}}, 1, 1, 9, {{1, 2}, {1, 3}, {1, 4}}, {0, 2, 5}, ""},
  };
  std::vector<OpPtr> ops;
  std::vector<int64_t> npu_before, data_before;
  // Each data input gets a distinct address, 100 apart from the last.
  int64_t addr = 1000;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    OpList data;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      data.push_back(at("d" + std::to_string(k) + std::to_string(i), c.inputs[i], addr));
      addr += 100;
    }
    // Odd cases use ConcatV2 and even ones Concat, which moves where the data inputs sit among the
    // op's inputs.
    OpPtr op = concat(k % 2 == 1, data, scalar_axis("axis" + std::to_string(k), c.axis), "cat" + std::to_string(k));
    op->set_io_type(c.io);
    ops.push_back(op);
  }
  const int64_t common_start = cursor("CPU_COMMON_OFFS");
  const int64_t npu_start = cursor("NPU_OFFS");
  int64_t common = common_start;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // The output case sits at 0 in the output region. The others are expected at the running
    // common cursor, since they are booked in order.
    data_before.push_back(cases[k].io == "out" ? 0 : common);
    if (cases[k].io != "out") common += ops[k]->size();
  }
  // One group: the first copy starts it, every later one is appended.
  emit(ops);
  const Output out = session.finish();
  // at_cmd walks the commands of all cases in the order they were written.
  std::size_t at_cmd = 0;
  int64_t common_booked = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.label);
    const OpPtr& op = ops[k];
    npu_before.push_back(op->npu_addr());
    if (k == 0) {
      EXPECT_EQ(op->npu_addr(), npu_start);
    }
    EXPECT_EQ(op->cpu_addr(), data_before[k]);
    EXPECT_EQ(op->cpu_addr_type(), c.io == "out" ? 4 : 1);
    int64_t bytes = 0;
    for (std::size_t i = 0; i < c.blocks.size(); ++i, ++at_cmd) {
      ASSERT_LT(at_cmd, out.npu.size());
      const qxfile::Command& cmd = out.npu[at_cmd];
      EXPECT_EQ(cmd.name, "MatrixCopy");
      ASSERT_EQ(cmd.operands.size(), 2u);
      EXPECT_EQ(cmd.operands[0].row, c.blocks[i].first);
      EXPECT_EQ(cmd.operands[0].col, c.blocks[i].second);
      // ConcatV2's data starts at input 0, while Concat's starts at input 1 because the axis comes
      // first.
      EXPECT_EQ(cmd.operands[0].offset, op->input_ops()[k % 2 == 1 ? i : i + 1]->cpu_addr());
      EXPECT_EQ(cmd.operands[1].row, c.height);
      EXPECT_EQ(cmd.operands[1].col, c.width);
      EXPECT_EQ(cmd.operands[1].offset, data_before[k]);
      EXPECT_EQ(cmd.operands[1].addr_type, c.io == "out" ? 4u : 1u);
      // The two ints are the destination row offset, 0, and the block's column offset.
      EXPECT_EQ(cmd.ints, (std::vector<int32_t>{0, c.col_offsets[i]}));
      if (i + 1 == c.blocks.size()) {
        EXPECT_EQ(op->tail_cmd_offset(), cmd.offset);
      }
      bytes += cmd.size;
    }
    // An op's copies are contiguous. Its npu_addr plus their sizes lands on the next op's
    // npu_addr, or on the final NPU cursor for the last op.
    EXPECT_EQ(npu_before[k] + bytes, k + 1 < cases.size() ? ops[k + 1]->npu_addr() : cursor("NPU_OFFS"));
    if (c.io != "out") common_booked += op->size();
    const qxfile::OpRecord rec = record_of(out, op);
    // The input count includes the axis input as well as the data inputs.
    EXPECT_EQ(rec.input_ops_num, static_cast<int32_t>(c.inputs.size() + 1));
    EXPECT_EQ(rec.attr_size, 0u);
  }
  EXPECT_EQ(at_cmd, out.npu.size());
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common_start + common_booked);
  // The only output, the "last axis" case of shape {2, 3, 9}, books 54 floats.
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 54 * 4);
  // Every copy after the group's first command is chained to the one before.
  EXPECT_EQ(out.npu.back().next, -1);
  // Each command's next field holds the offset of the command after it, and the last command ends
  // the chain with -1.
  for (std::size_t i = 0; i + 1 < out.npu.size(); ++i) EXPECT_EQ(out.npu[i].next, out.npu[i + 1].offset);
}
