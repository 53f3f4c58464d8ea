// Scatter into a tensor array: the element shape, one companion per row
// chained through the flow slot, their commands and records, and failures.
#include <gtest/gtest.h>

#include "op_builders.h"

using namespace optest;
using namespace quarlix;

namespace {

// One tensor array graph: the constant size, the array and its flow companion, the scatter fed
// with indices and value, and a size reader that consumes the scatter's flow.
struct ScatterGraph {
  OpPtr size, indices, value;
  OpRef<OpsTensorArrayV3> array;
  OpRef<OpsTensorArrayV3_1> flow;
  OpRef<OpsTensorArrayScatterV3> scatter;
  OpPtr reader;  // reads the scatter's flow
  OpList ops;
};

// The array has size 5 and dynamic_size false. The scatter takes array, indices, value and flow in
// that slot order. g.ops lists the ops in program order, and expand() and in_op_order() work from
// that list.
ScatterGraph make_graph(const Shape& indices, const Shape& value) {
  ScatterGraph g;
  g.size = konst("ta/size", ints_tensor({}, {5}));
  g.array = make_op<OpsTensorArrayV3>("ta", bool_attr("dynamic_size", false));
  feed(g.array, {g.size});
  g.flow = make_op<OpsTensorArrayV3_1>("ta:1", nullptr);
  feed(g.flow, {g.array});
  g.indices = device_op("idx", indices);
  g.value = device_op("val", value);
  g.scatter = make_op<OpsTensorArrayScatterV3>("sc", nullptr);
  feed(g.scatter, {g.array, g.indices, g.value, g.flow});
  g.reader = make_op<OpsTensorArraySizeV3>("n", nullptr);
  feed(g.reader, {g.array, g.scatter});
  g.ops = {g.size, g.array, g.flow, g.indices, g.value, g.scatter, g.reader};
  return g;
}

}  // namespace

// Worked case: indices {3} and value {3, 2, 4}. The element shape is the value without its first
// dimension, {2, 4}. Three rows give three companions: sc, sc:1 and sc:2. They sit in op order
// before the scatter, which keeps the name "sc".
TEST(Scatter, OneCompanionPerRowChainedThroughTheFlow) {
  Session session;
  ScatterGraph g = make_graph({3}, {3, 2, 4});
  infer(g.ops);
  EXPECT_EQ(g.array->_element_shape, (Shape{2, 4}));
  EXPECT_EQ(g.scatter->shape(), Shape{7});
  EXPECT_EQ(g.scatter->ref_op(), g.array);
  OpList ops = in_op_order(expand(g.ops));
  ASSERT_EQ(names(ops), (std::vector<std::string>{"ta/size", "ta", "ta:1", "idx", "val", "sc", "sc:1", "sc:2", "sc",
                                                  "n"}));
  std::vector<OpRef<OpsTensorArrayScatterV3_1>> rows;
  for (int k = 0; k < 3; ++k) rows.push_back(op_cast<OpsTensorArrayScatterV3_1>(ops[5 + k]));
  for (int k = 0; k < 3; ++k) {
    ASSERT_NE(rows[k], nullptr);
    EXPECT_EQ(rows[k]->_aux, k);
    EXPECT_EQ(rows[k]->shape(), (Shape{2, 4}));
    EXPECT_EQ(rows[k]->size(), 0);
    // The flow chains through the rows. Row 0 reads ta:1, row k reads row k-1, and row 2 feeds the
    // scatter in place of the original flow. This is why the flow's only consumer becomes rows[0].
    const OpPtr flow_in = k == 0 ? OpPtr(g.flow) : OpPtr(rows[k - 1]);
    EXPECT_EQ(rows[k]->input_ops(), (OpList{g.array, g.indices, g.value, flow_in}));
    EXPECT_EQ(rows[k]->output_ops(), (OpList{k == 2 ? OpPtr(g.scatter) : OpPtr(rows[k + 1])}));
  }
  EXPECT_EQ(g.flow->output_ops(), (OpList{rows[0]}));
  EXPECT_EQ(g.scatter->input_ops(), (OpList{g.array, g.indices, g.value, rows[2]}));
  EXPECT_EQ(g.value->output_ops(), (OpList{g.scatter, rows[0], rows[1], rows[2]}));
  EXPECT_FALSE(g.scatter->need_expand());

  emit(ops);
  // The scatter owns no buffer. Its address answer comes through ref_op from the array, while its
  // own _cpu_addr field stays -1.
  EXPECT_EQ(g.scatter->cpu_addr(), g.array->cpu_addr());
  EXPECT_EQ(g.scatter->_cpu_addr, -1);
  for (const OpPtr& op : ops) op->fill_vacancy_data();
  const Output out = session.finish();
  // Only the three row companions write commands, MCU type 5009. The scatter writes none, so its
  // record shows 0xFFFFFFFF for both the output address and the command address.
  EXPECT_EQ(mcu_types(out), (std::vector<uint32_t>{5009, 5009, 5009}));
  for (int k = 0; k < 3; ++k) {
    const auto& rec = record_of(out, rows[k]);
    EXPECT_EQ(rec.op_type_id, 5009);
    EXPECT_EQ(rec.input_ops_num, 4);
    EXPECT_EQ(rec.attr, (std::vector<uint32_t>{static_cast<uint32_t>(k)}));
    EXPECT_EQ(rec.cmd_addr, static_cast<uint32_t>(rows[k]->npu_addr()));
    EXPECT_EQ(rec.shape, (std::vector<int32_t>{2, 4}));
  }
  const auto& srec = record_of(out, g.scatter);
  EXPECT_EQ(srec.op_type_id, 57);
  EXPECT_EQ(srec.output_addr, 0xFFFFFFFFu);
  EXPECT_EQ(srec.cmd_addr, 0xFFFFFFFFu);
  EXPECT_EQ(srec.attr_size, 0u);
  // Slot 3, the flow slot, of the scatter's record points at the record of the last row, matching
  // the rewired input list.
  EXPECT_EQ(srec.input_slots[3], record_of(out, rows[2]).offset);
}

TEST(Scatter, ElementShapeAndRowChecks) {
  struct Case {
    const char* label;
    std::optional<Shape> fixed;  // element shape set before
    Shape indices, value;
    std::string error;
    std::size_t rows;
  };
  const Case cases[] = {
      {"matches a fixed shape", Shape{2, 4}, {5}, {5, 2, 4}, "", 5},
      {"differs from a fixed shape", Shape{2, 4}, {5}, {5, 4, 2},
       "[ERROR] TensorArrayScatterV3 error: write op with different shape", 0},
      {"row count mismatch", std::nullopt, {2}, {3, 4}, "[ERROR] TensorArrayScatterV3 input shape is not match", 0},
      {"one row", std::nullopt, {1}, {1, 4}, "", 1},
      {"scalar rows leave the shape open", Shape{}, {4}, {4}, "", 4},
      {"a scalar value", std::nullopt, {4}, {},
       "[ERROR] TensorArrayScatterV3 sc: its value input val has no first dimension", 0},
  };
  Session session;  // one per process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScatterGraph g = make_graph(c.indices, c.value);
    // _element_shape is set before inference to imitate an earlier write; nullopt means unset.
    // With a fixed Shape{} and value {4}, the rows are scalars and four companions are still made.
    g.array->_element_shape = c.fixed;
    EXPECT_EQ(error_of([&] { infer(g.ops); }), c.error);
    // Failing cases stop before expansion because inference threw.
    if (!c.error.empty()) continue;
    const OpList ops = in_op_order(expand(g.ops));
    // One companion is added per row. For example, indices {5} gives the 7 base ops plus 5.
    EXPECT_EQ(ops.size(), g.ops.size() + c.rows);
    // After expansion the scatter's flow input is the last row. With one row, that is the
    // companion named "sc". With five rows, it is "sc:4".
    EXPECT_EQ(g.scatter->input_ops()[3]->name(), c.rows == 1 ? "sc" : "sc:" + std::to_string(c.rows - 1));
    EXPECT_NE(g.scatter->input_ops()[3], g.flow);
  }
}
