// Add, Sub, Mul and BiasAdd: shapes and device choice, folding, and the
// commands they write (decoded from the real command library's files).
#include <gmock/gmock.h>

#include "op_test_util.h"
#include "quarlix/ops/families/binary/binary_ops.h"

namespace {

using namespace optest;
using quarlix::cmdlink::CPU_COMMON_ADDR;
using quarlix::cmdlink::CPU_IN_ADDR;
using quarlix::cmdlink::CPU_OUT_ADDR;

// One row of the shape table: the op type, BiasAdd's layout, both input shapes, and the shape and
// device gen_shape must produce.
struct ShapeCase {
  std::string type;
  std::string format;  // BiasAdd's data_format ("" for none)
  Shape in0, in1;
  Shape out;
  std::string device;
};

// The device column holds the expectations row by row; for example {4, 3} with {3} stays on "npu",
// while {4, 3} with {1, 3}, where an axis of 1 must be widened, gives "cpu_npu".
TEST(ArithShape, OutputShapeAndDevice) {
  const std::vector<ShapeCase> cases = {
      {"Add", "", {2, 3}, {2, 3}, {2, 3}, "npu"},
      {"Add", "", {4, 3}, {3}, {4, 3}, "npu"},
      {"Sub", "", {3}, {4, 3}, {4, 3}, "npu"},
      {"Add", "", {4, 3}, {1, 3}, {4, 3}, "cpu_npu"},
      {"Mul", "", {2, 4, 3}, {3}, {2, 4, 3}, "cpu_npu"},
      {"Add", "", {1, 3}, {3}, {1, 3}, "npu"},
      {"Mul", "", {}, {4, 3}, {4, 3}, "cpu_npu"},
      {"Mul", "", {}, {}, {}, "npu"},
      {"BiasAdd", "NHWC", {1, 8, 8, 16}, {16}, {1, 8, 8, 16}, "cpu_npu"},
      {"BiasAdd", "NHWC", {5, 16}, {16}, {5, 16}, "npu"},
      {"BiasAdd", "NCHW", {1, 16, 8, 8}, {16}, {1, 16, 8, 8}, "cpu_npu"},
      {"BiasAdd", "NCHW", {1, 16, 1, 1}, {16}, {1, 16, 1, 1}, "npu"},
      // Inputs of one shape, ones included: nothing is repeated.
      {"Sub", "", {1, 1}, {1, 1}, {1, 1}, "npu"},
      {"Mul", "", {2, 1, 3}, {2, 1, 3}, {2, 1, 3}, "npu"},
      {"BiasAdd", "NHWC", {16}, {16}, {16}, "npu"},
      // Equal ranks, different shapes.
      {"Add", "", {2, 1}, {2, 3}, {2, 3}, "cpu_npu"},
  };
  Session s;
  for (const auto& c : cases) {
    // Names the failing row in the test log, since all rows share one loop.
    SCOPED_TRACE(c.type + " " + c.format);
    // Only BiasAdd rows carry a layout; the other ops are built with a null attribute map.
    const quarlix::AttrMap* a = c.format.empty() ? nullptr : format_attr(c.format);
    // Anything the op prints while it is built is captured and dropped, so the log stays readable.
    testing::internal::CaptureStdout();
    OpPtr op = op_of(c.type, {placed_op("a", c.in0), placed_op("b", c.in1)}, a);
    testing::internal::GetCapturedStdout();
    // ASSERT ends the test at the first row that cannot be shaped, since the next line
    // dereferences the shape.
    ASSERT_TRUE(op->gen_shape());
    EXPECT_EQ(*op->shape(), c.out);
    EXPECT_EQ(op->device(), c.device);
    // Bytes are elements times 4 in a default session: the NHWC row {1, 8, 8, 16} has 1024
    // elements and must take 4096 bytes.
    EXPECT_EQ(op->size(), quarlix::numerics::get_shape_num(c.out) * 4);
  }
}

// A session opened with the flag set counts 2 bytes per element, so six elements take 12 bytes
// rather than the 24 a default session gives.
TEST(ArithShape, SizeUsesTheDeviceElementSize) {
  Session s(/*zrk=*/true);
  OpPtr op = op_of("Add", {placed_op("a", {2, 3}), placed_op("b", {2, 3})});
  ASSERT_TRUE(op->gen_shape());
  EXPECT_EQ(op->size(), 12);
}

// Each row must make gen_shape throw exactly its message and leave the op unshaped.
TEST(ArithShape, Failures) {
  struct Case {
    std::string type, format;
    std::vector<Shape> inputs;
    std::string message;
  };
  // The size rows work out to 65536 × 8192 × 4 = 2147483648 bytes, and 1 × 8 × 65536 × 1024 × 4 is
  // the same; a three-input BiasAdd still reports the Add, Sub or Mul message.
  const std::vector<Case> cases = {
      {"Add", "", {{4, 3}, {4, 2}}, "broadcasting error"},
      {"Sub", "", {{2}, {2}, {2}}, "[ERROR] Add, Sub or Mul input_ops error!"},
      {"BiasAdd", "NHWC", {{2}, {2}, {2}}, "[ERROR] Add, Sub or Mul input_ops error!"},
      {"BiasAdd", "NCHW", {{1, 16, 8, 8}, {8}}, "[ERROR] BiasAdd input shape error"},
      {"BiasAdd", "NCHW", {{1, 16, 8, 8}, {1, 16}}, "[ERROR] BiasAdd dim must be 1"},
      {"BiasAdd", "NHWC", {{1, 8, 8, 16}, {8}}, "[ERROR] BiasAdd input shape error"},
      // Data of too low a rank for its layout.
      {"BiasAdd", "NHWC", {{}, {1}}, "[ERROR] BiasAdd input shape error"},
      {"BiasAdd", "NCHW", {{16, 8}, {16}}, "[ERROR] BiasAdd input shape error"},
      {"Add", "", {{0, 3}, {3}}, "[ERROR] shape num 0 is not supported"},
      {"Add", "", {{0, 3}, {0, 3}}, "[ERROR] shape num 0 is not supported"},
      {"Sub", "", {{2, 3}, {3, 2}}, "broadcasting error"},
      // A result too big to address names the op.
      {"Mul", "", {{65536, 1}, {8192}},
       "[ERROR] Mul op: shape [65536, 8192] takes 2147483648 bytes, beyond the 32-bit address range"},
      {"Mul", "", {{65536, 8192}, {65536, 8192}},
       "[ERROR] Mul op: shape [65536, 8192] takes 2147483648 bytes, beyond the 32-bit address range"},
      {"BiasAdd", "NCHW", {{1, 8, 65536, 1024}, {8}},
       "[ERROR] BiasAdd op: shape [1, 8, 65536, 1024] takes 2147483648 bytes, beyond the 32-bit address range"},
      // Nothing tells which axis the bias runs along.
      {"BiasAdd", "", {{2, 5}, {5}}, "[ERROR] BiasAdd op: attribute data_format missing"},
      {"BiasAdd", "NCWH", {{1, 5, 2, 2}, {5}}, "[ERROR] BiasAdd op: data format is neither NHWC nor NCHW"},
  };
  Session s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    OpList inputs;
    for (const Shape& sh : c.inputs) inputs.push_back(placed_op("in", sh));
    OpPtr op = op_of(c.type, inputs, c.format.empty() ? nullptr : format_attr(c.format));
    // The caught message is compared whole, not as a substring.
    EXPECT_EQ(error_of([&] { op->gen_shape(); }), c.message);
    // A throw leaves no shape behind.
    EXPECT_FALSE(op->shape());
  }
}

// An input without a shape is not an error: gen_shape returns false, and the op keeps no shape, a
// size of 0 and the device "npu".
TEST(ArithShape, WaitsForInputShapes) {
  Session s;
  OpPtr pending = placed_op("p", {});
  // Clearing the optional shape makes this input look as if it were not yet shaped.
  pending->_shape.reset();
  OpPtr op = op_of("Mul", {placed_op("a", {4, 3}), pending});
  EXPECT_FALSE(op->gen_shape());
  EXPECT_FALSE(op->shape());
  EXPECT_EQ(op->size(), 0);
  EXPECT_EQ(op->device(), "npu");
}

// Building BiasAdd with no attributes prints a single "parse error: " line and leaves _data_format
// empty; the missing attribute is only thrown later, by gen_shape, as the Failures table shows.
TEST(ArithShape, BiasAddWithoutDataFormatReportsAParseError) {
  Session s;
  testing::internal::CaptureStdout();
  OpPtr op = make("BiasAdd", "b", nullptr);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, testing::StartsWith("parse error: "));
  // Counting newlines checks that exactly one line was printed.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  // The static cast reaches the field that only BiasAdd has.
  EXPECT_FALSE(quarlix::op_cast_static<quarlix::OpsBiasAdd>(op)->_data_format);
}

// Two constant inputs, each with a shape and a value, and the flat values the fold must give.
struct FoldCase {
  std::string type, format;
  Shape s0;
  NdArray v0;
  Shape s1;
  NdArray v1;
  std::vector<double> expected;
};

// Worked rows: Add of {2, 1} [1, 2] and {3} [10, 20, 30] gives 11 21 31 12 22 32; NCHW BiasAdd
// puts the bias on axis 1, so 1 and 2 get 10 and 3 and 4 get 20; NHWC puts it on the last axis, so
// it alternates, 11 22 13 24.
TEST(ArithFold, FoldsWithBroadcasting) {
  const std::vector<FoldCase> cases = {
      {"Sub", "", {2}, NdArray::from_list({5, 7}), {2}, NdArray::from_list({1, 2}), {4, 5}},
      {"Mul", "", {2, 2}, NdArray::from_list({1, 2, 3, 4}), {2}, NdArray::from_list({10, 100}), {10, 200, 30, 400}},
      {"Add", "", {2, 1}, NdArray::from_list({1, 2}), {3}, NdArray::from_list({10, 20, 30}), {11, 21, 31, 12, 22, 32}},
      {"BiasAdd", "NCHW", {1, 2, 1, 2}, NdArray::from_list({1, 2, 3, 4}), {2}, NdArray::from_list({10, 20}),
       {11, 12, 23, 24}},
      {"BiasAdd", "NHWC", {1, 1, 2, 2}, NdArray::from_list({1, 2, 3, 4}), {2}, NdArray::from_list({10, 20}),
       {11, 22, 13, 24}},
      // A float result is a 32-bit float, as TensorFlow holds it.
      {"Add", "", {}, NdArray::from_list({0.1}), {}, NdArray::from_list({0.2}),
       {static_cast<double>(static_cast<float>(0.1 + 0.2))}},
  };
  Session s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.format);
    OpPtr op = op_of(c.type, {const_op("a", c.s0, c.v0), const_op("b", c.s1, c.v1)},
                     c.format.empty() ? nullptr : format_attr(c.format));
    // Both inputs are prepared constants, so the fold must produce a value and mark the op
    // prepared.
    ASSERT_TRUE(shape_and_fold(op));
    EXPECT_TRUE(op->content_prepared());
    EXPECT_EQ(values(op), c.expected);
    // The folded value is held flat: the {2, 2} Mul row must have value shape {4} and the scalar
    // Add row {1}, whatever the op's own shape.
    EXPECT_EQ(op->value()->shape(), Shape{static_cast<int64_t>(c.expected.size())});
  }
}

// Int64 inputs must fold to an Int64 value with exact products, 3 × 5 = 15 and 4 × -6 = -24.
TEST(ArithFold, IntegersStayIntegers) {
  Session s;
  OpPtr op = op_of("Mul", {const_op("a", {2}, NdArray::from_int_list({3, 4})),
                           const_op("b", {2}, NdArray::from_int_list({5, -6}))});
  ASSERT_TRUE(shape_and_fold(op));
  ASSERT_EQ(op->value()->dtype(), quarlix::DType::Int64);
  EXPECT_EQ(op->value()->ints(), (std::vector<int64_t>{15, -24}));
}

// With one input only placed on the device, shaping succeeds but folding must leave no value and
// the op unprepared.
TEST(ArithFold, OneConstantInputLeavesTheOpUnprepared) {
  Session s;
  OpPtr op = op_of("Add", {const_op("a", {2}, {1, 2}), placed_op("b", {2})});
  ASSERT_TRUE(shape_and_fold(op));
  EXPECT_FALSE(op->content_prepared());
  EXPECT_FALSE(op->value());
}

// The constant claims shape {3} but holds two values: shaping reads only the shape and passes, and
// the mismatch surfaces when the content is folded.
TEST(ArithFold, AValueThatDoesNotMatchItsShapeFails) {
  Session s;
  OpPtr op = op_of("Add", {const_op("a", {3}, {1, 2}), const_op("b", {3}, {1, 2, 3})});
  ASSERT_TRUE(op->gen_shape());
  EXPECT_THAT(error_of([&] { op->prepare_content(); }), testing::HasSubstr("does not match its shape"));
}

// ---------------------------------------------------------------- emission

constexpr int64_t C = 1000;  // common cursor at emission
constexpr int64_t N = 64;    // NPU cursor at emission

void place_cursors() {
  advance("CPU_COMMON_SIZE", C);
  advance("NPU_SIZE", N);
}

// Equal shapes need no pre-pass: one Add over 6 elements, its output first in the common region at
// C, and the common cursor moves by 6 × 4 = 24 bytes.
TEST(ArithEmit, EqualShapesWriteOneCommand) {
  Session s;
  place_cursors();
  OpPtr op = op_of("Add", {placed_op("a", {2, 3}, 100), placed_op("b", {2, 3}, 200)});
  ASSERT_TRUE(shape_and_fold(op));
  // need_append 0: the command is not linked from any earlier one.
  emit(op, 0);
  EXPECT_EQ(op->cpu_addr(), C);
  EXPECT_EQ(op->npu_addr(), N);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), C + 24);
  const Output out = s.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  const auto& cmd = out.npu[0];
  EXPECT_EQ(cmd.name, "Add");
  EXPECT_EQ(cmd.offset, N);
  // Operands are input 0, input 1 and the output, in that order.
  ASSERT_EQ(cmd.operands.size(), 3u);
  EXPECT_EQ(cmd.operands[0].offset, 100);
  EXPECT_EQ(cmd.operands[1].offset, 200);
  EXPECT_EQ(cmd.operands[2].offset, C);
  for (const auto& o : cmd.operands) {
    EXPECT_EQ(o.length, 6u);
    EXPECT_EQ(o.addr_type, CPU_COMMON_ADDR);
  }
  // The NPU cursor moves by exactly the size of the single command written.
  EXPECT_EQ(cursor("NPU_OFFS"), N + static_cast<int64_t>(cmd.size));
  ASSERT_EQ(out.ops.records.size(), 1u);
  // Equal shapes leave the record without attribute words, unlike the pre-pass cases below.
  EXPECT_TRUE(out.ops.records[0].attr.empty());
}

// A rank-1 input against a rank-2 one is written as one command per row: for 4 rows of 3, the
// matrix side and the output step 3 × 4 = 12 bytes per command, the vector side stays put, and the
// output takes 12 × 4 = 48 common bytes.
TEST(ArithEmit, VectorAgainstMatrixRepeatsTheCommandPerRow) {
  struct Case {
    std::string type;
    Shape s0, s1;
    // True when input 0 is the matrix, so its operand is the one that steps.
    bool input0_walks;
  };
  const std::vector<Case> cases = {{"Add", {4, 3}, {3}, true}, {"Sub", {3}, {4, 3}, false}};
  Session s;
  place_cursors();
  std::vector<int64_t> starts, commons;
  std::vector<OpPtr> ops;
  for (const Case& c : cases) {
    // Each case gets its own earlier command, so need_append has something to link from.
    OpPtr prev = placed_op("prev", {1});
    prev->_calc_mcu_addr(0);  // a command before the op's first
    OpPtr op = op_of(c.type, {placed_op("a", c.s0, 100), placed_op("b", c.s1, 200)});
    ASSERT_TRUE(shape_and_fold(op));
    ASSERT_EQ(op->device(), "npu");
    // Cursors read before emission locate the op's commands and output afterwards.
    starts.push_back(cursor("NPU_OFFS"));
    commons.push_back(cursor("CPU_COMMON_OFFS"));
    emit(op, 1);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), commons.back() + 12 * 4);
    ops.push_back(op);
  }
  const Output out = s.finish();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type);
    int64_t at = starts[i];
    for (int k = 0; k < 4; ++k) {
      // Commands are looked up by NPU offset; each row's command starts where the previous one
      // ends.
      const auto& cmd = out.at(at);
      EXPECT_EQ(cmd.name, c.type);
      EXPECT_EQ(cmd.operands[0].offset, 100 + (c.input0_walks ? 12 * k : 0));
      EXPECT_EQ(cmd.operands[1].offset, 200 + (c.input0_walks ? 0 : 12 * k));
      EXPECT_EQ(cmd.operands[2].offset, commons[i] + 12 * k);
      for (const auto& o : cmd.operands) EXPECT_EQ(o.length, 3u);
      if (k < 3) {
        EXPECT_EQ(cmd.next, static_cast<int32_t>(at + cmd.size));  // later commands appended
      } else {
        // The last row's command is the op's tail, where a following op would link.
        EXPECT_EQ(ops[i]->tail_cmd_offset(), at);
      }
      at += cmd.size;
    }
    // The op's NPU address is that of its first row command.
    EXPECT_EQ(ops[i]->npu_addr(), starts[i]);
  }
  // need_append 1: the command before the op links to its first command.
  const auto& prev_cmd = *std::find_if(out.npu.begin(), out.npu.end(),
                                       [&](const qxfile::Command& c) { return c.offset + c.size == starts[0]; });
  EXPECT_EQ(prev_cmd.next, starts[0]);
}

// need_append 0 only stops the link into the op's first command: prev's command keeps next -1,
// while the two row commands of {2, 3} with {3} still chain.
TEST(ArithEmit, FirstCommandTakesNeedAppend) {
  Session s;
  OpPtr prev = placed_op("prev", {1});
  prev->_calc_mcu_addr(0);
  OpPtr op = op_of("Add", {placed_op("a", {2, 3}, 100), placed_op("b", {3}, 200)});
  ASSERT_TRUE(shape_and_fold(op));
  emit(op, 0);
  const Output out = s.finish();
  // prev's command, then one per row.
  ASSERT_EQ(out.npu.size(), 3u);
  EXPECT_EQ(out.npu[0].next, -1);               // not appended
  EXPECT_EQ(out.npu[1].next, out.npu[2].offset);  // the second is
}

// Equal ranks with axes of 1 take a pre-pass Mcu command that widens the short inputs into 24-byte
// common buffers, then one Mul over all 6 elements; the flag marks the widened inputs, 1 for input
// 1, 0x10000 for input 0, both bits for both.
TEST(ArithEmit, BroadcastPrePassThenOneCommand) {
  struct Case {
    Shape s0, s1;
    int64_t flag;
    std::vector<int64_t> buffers;  // buffer offsets from the common cursor (-1: none)
    int64_t output;                // offset from the common cursor
    int64_t common_size;
  };
  // Worked: in the middle row both inputs are widened, at the cursor and 24 bytes on; the output
  // follows at 48, and the common cursor moves 72.
  const std::vector<Case> cases = {
      {{2, 3}, {1, 3}, 1, {-1, 0}, 24, 48},
      {{2, 1}, {1, 3}, 0x10001, {0, 24}, 48, 72},
      {{1, 3}, {2, 3}, 0x10000, {0, -1}, 24, 48},
  };
  Session s;
  place_cursors();
  // Cursors and read addresses of each case, kept to check the decoded commands.
  struct Seen {
    int64_t c, n, a0, a1;
  };
  std::vector<Seen> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const int64_t c0 = cursor("CPU_COMMON_OFFS");
    const int64_t n0 = cursor("NPU_OFFS");
    OpPtr op = op_of("Mul", {placed_op("a", c.s0, 100), placed_op("b", c.s1, 200)});
    ASSERT_TRUE(shape_and_fold(op));
    ASSERT_EQ(op->device(), "cpu_npu");
    emit(op, 0);
    // An input without a buffer is read at its own address, 100 or 200.
    const int64_t a0 = c.buffers[0] >= 0 ? c0 + c.buffers[0] : 100;
    const int64_t a1 = c.buffers[1] >= 0 ? c0 + c.buffers[1] : 200;
    // The private attributes hold the flag, then the two addresses the Mul reads.
    EXPECT_EQ(op->_priv_attr, (std::vector<int64_t>{c.flag, a0, a1}));
    EXPECT_EQ(op->cpu_addr(), c0 + c.output);
    EXPECT_EQ(op->npu_addr(), n0);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), c0 + c.common_size);
    seen.push_back({c0, n0, a0, a1});
  }
  const Output out = s.finish();
  ASSERT_EQ(out.ops.records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.flag);
    // The pre-pass sits at the op's NPU address and the Mul directly after it.
    const auto& mcu = out.at(seen[i].n);
    const auto& mul = out.at(seen[i].n + mcu.size);
    EXPECT_EQ(mcu.name, "Mcu");
    EXPECT_EQ(mcu.aux, 22u);
    EXPECT_EQ(mcu.ints, std::vector<int32_t>{0});
    EXPECT_EQ(mcu.next, mul.offset);  // the compute command is appended
    EXPECT_EQ(mul.name, "Mul");
    EXPECT_EQ(mul.operands[0].offset, seen[i].a0);
    EXPECT_EQ(mul.operands[1].offset, seen[i].a1);
    EXPECT_EQ(mul.operands[2].offset, seen[i].c + c.output);
    for (const auto& o : mul.operands) EXPECT_EQ(o.length, 6u);
    // The record's attribute words repeat the private attributes as 32-bit values.
    EXPECT_EQ(out.ops.records[i].attr,
              (std::vector<uint32_t>{static_cast<uint32_t>(c.flag), static_cast<uint32_t>(seen[i].a0),
                                     static_cast<uint32_t>(seen[i].a1)}));
  }
  // The NPU cursor ends right after the last command written.
  EXPECT_EQ(cursor("NPU_OFFS"), static_cast<int64_t>(out.npu.back().offset + out.npu.back().size));
}

// A model input that must be widened is copied by the pre-pass into a buffer at C, and the Add
// reads it there; the second op needs no widening. Three commands result: the first op's Mcu and
// Add, then op2's one Add.
TEST(ArithEmit, ABroadcastModelInputIsReadFromItsBuffer) {
  Session s;
  place_cursors();
  OpPtr op = op_of("Add", {placed_op("a", {2, 3}, 100), placed_op("x", {1, 3}, 8, CPU_IN_ADDR)});
  ASSERT_TRUE(shape_and_fold(op));
  emit(op, 0);
  OpPtr op2 = op_of("Add", {placed_op("a", {2, 3}, 100), placed_op("x", {2, 3}, 8, CPU_IN_ADDR)});
  ASSERT_TRUE(shape_and_fold(op2));
  emit(op2, 0);
  const Output out = s.finish();
  ASSERT_EQ(out.npu.size(), 3u);
  const auto& add = out.npu[1];
  EXPECT_EQ(add.operands[0].addr_type, CPU_COMMON_ADDR);
  EXPECT_EQ(add.operands[0].offset, 100);
  EXPECT_EQ(add.operands[1].addr_type, CPU_COMMON_ADDR);
  EXPECT_EQ(add.operands[1].offset, C);
  // Without a buffer a model input is read from its own region.
  EXPECT_EQ(out.npu[2].operands[1].addr_type, CPU_IN_ADDR);
  EXPECT_EQ(out.npu[2].operands[1].offset, 8);
}

// An op marked "out" places its output at the output cursor: the pre-pass case still buffers 24
// common bytes and writes 24 output bytes, while the row-wise case books nothing common and 48
// output bytes.
TEST(ArithEmit, AnOutputOpWritesIntoTheOutputRegion) {
  struct Case {
    Shape s0, s1;
    int64_t common_growth, out_growth;
  };
  Session s;
  place_cursors();
  // The output cursor starts at 40, away from 0.
  advance("CPU_OUT_SIZE", 40);
  std::vector<int64_t> outs;
  for (const Case& c : {Case{{2, 3}, {1, 3}, 24, 24}, Case{{4, 3}, {3}, 0, 48}}) {
    const int64_t c0 = cursor("CPU_COMMON_OFFS");
    const int64_t o0 = cursor("CPU_OUT_OFFS");
    OpPtr op = op_of("Sub", {placed_op("a", c.s0, 100), placed_op("b", c.s1, 200)});
    ASSERT_TRUE(shape_and_fold(op));
    // The role is set before emission, so address choice sees it.
    op->set_io_type("out");
    emit(op, 0);
    EXPECT_EQ(op->cpu_addr(), o0);
    EXPECT_EQ(cursor("CPU_COMMON_OFFS"), c0 + c.common_growth);
    EXPECT_EQ(cursor("CPU_OUT_OFFS"), o0 + c.out_growth);
    outs.push_back(o0);
  }
  const Output out = s.finish();
  // The pre-pass case's compute command, then the first of four row commands.
  EXPECT_EQ(out.npu[1].operands[2].addr_type, CPU_OUT_ADDR);
  EXPECT_EQ(out.npu[1].operands[2].offset, outs[0]);
  EXPECT_EQ(out.npu[2].operands[2].addr_type, CPU_OUT_ADDR);
  EXPECT_EQ(out.npu[2].operands[2].offset, outs[1]);
}

// An NHWC BiasAdd of rank 4 takes the pre-pass path like Mul, but its Mcu command carries aux 32
// instead of 22, and the compute command is an Add.
TEST(ArithEmit, NhwcBiasAddWritesAnAdditionWithItsOwnMcuType) {
  Session s;
  place_cursors();
  OpPtr op = op_of("BiasAdd", {placed_op("a", {1, 2, 2, 3}, 100), placed_op("b", {3}, 200)}, format_attr("NHWC"));
  ASSERT_TRUE(shape_and_fold(op));
  ASSERT_EQ(op->device(), "cpu_npu");
  emit(op, 0);
  const Output out = s.finish();
  ASSERT_EQ(out.npu.size(), 2u);
  EXPECT_EQ(out.npu[0].aux, 32u);
  EXPECT_EQ(out.npu[1].name, "Add");
}

// An NCHW BiasAdd that reaches emission throws from write_op_cmd and writes nothing: the NPU
// cursor must not move.
TEST(ArithEmit, BiasAddOfAnotherLayoutFails) {
  Session s;
  OpPtr op = op_of("BiasAdd", {placed_op("a", {1, 3, 2, 3}), placed_op("b", {3})}, format_attr("NCHW"));
  ASSERT_TRUE(shape_and_fold(op));
  const int64_t before = cursor("NPU_OFFS");
  const std::string err = error_of([&] { op->write_op_cmd(0); });
  EXPECT_THAT(err, testing::HasSubstr("runs only fused into the convolution"));
  EXPECT_EQ(cursor("NPU_OFFS"), before);
}

}  // namespace
