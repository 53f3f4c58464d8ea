// Tensor arrays: the array's buffer and op record, the flow companion,
// write, read (with its value copy), size and gather, and their failures.
#include <gtest/gtest.h>

#include "op_builders.h"

using namespace optest;
using namespace quarlix;

namespace {

// Attribute map with dynamic_size set to false, and the default for make_array. ArrayFailures
// shows the array op refusing both true and a missing attribute, so every array here is built with
// this map unless a test checks one of those refusals.
const AttrMap* static_size() { return bool_attr("dynamic_size", false); }

// An array of `n` elements with its flow companion.
struct ArrayNode {
  // Constant scalar holding the element count n. It is the array op's only input, and the array
  // needs it prepared: a size computed on the device fails.
  OpPtr size;
  OpRef<OpsTensorArrayV3> array;
  // The array's second output, fed by the array alone. The first write of a chain takes it as its
  // flow input, and once emitted it points at the array's header.
  OpRef<OpsTensorArrayV3_1> flow;
};
// Builds the size, the array and the flow, and wires them in that order. Any attribute map can be
// passed, for example attrs("") for an array with no dynamic_size attribute.
ArrayNode make_array(const std::string& name, int64_t n, const AttrMap* a = static_size()) {
  ArrayNode t;
  t.size = konst(name + "/size", ints_tensor({}, {n}));
  t.array = make_op<OpsTensorArrayV3>(name, a);
  feed(t.array, {t.size});
  t.flow = make_op<OpsTensorArrayV3_1>(name + ":1", nullptr);
  feed(t.flow, {t.array});
  return t;
}

// Makes an op of type T with no attributes and feeds it the inputs in the given order. The
// input-count and handle checks below work on that order.
template <class T>
OpRef<T> op_of(const std::string& name, const OpList& inputs) {
  auto op = make_op<T>(name, nullptr);
  feed(op, inputs);
  return op;
}

}  // namespace

struct BufferCase {
  // Runs the session in its sixteen-bit mode, where the header and each element value take 2 bytes
  // instead of 4.
  bool zrk;
  Shape elem;
  int64_t n;
  // Expected byte size of the array after emit: one header value plus n elements of the element
  // shape. For example 4 + 3 * (2 * 4) * 4 = 100.
  int64_t size;
};
class TensorArrayBuffer : public testing::TestWithParam<BufferCase> {};
INSTANTIATE_TEST_SUITE_P(Layouts, TensorArrayBuffer,
                         testing::Values(BufferCase{false, {2, 4}, 3, 100},  // 4 + 3 * 8 * 4
                                         BufferCase{true, {2, 4}, 3, 50},    // 2 + 3 * 8 * 2
                                         BufferCase{false, {}, 3, 16},       // scalar elements: 4 * (1 + 3)
                                         BufferCase{false, {5}, 0, 4}));     // the header alone

// One write at index 0 fixes the element shape. The test then checks the array's shape and byte
// size before and after emit, the header value, and the records of the array, the flow and the
// write.
TEST_P(TensorArrayBuffer, HeaderAndRecord) {
  const BufferCase& c = GetParam();
  {
    Session session(c.zrk);
    ArrayNode t = make_array("ta", c.n);
    auto value = device_op("v", c.elem);
    auto index = konst("i", ints_tensor({}, {0}));
    auto write = op_of<OpsTensorArrayWriteV3>("w", {t.array, index, value, t.flow});
    const OpList ops{t.size, t.array, t.flow, value, index, write};
    infer(ops);
    // The shape has n + 2 entries, for example {5} for three elements, and the flow repeats it.
    EXPECT_EQ(t.array->shape(), (Shape{c.n + 2}));
    EXPECT_EQ(t.flow->shape(), (Shape{c.n + 2}));
    EXPECT_EQ(t.array->_array_size, c.n);
    EXPECT_EQ(t.array->_element_shape, c.elem);
    // No bytes before emit: the buffer is sized only in the data step.
    EXPECT_EQ(t.array->size(), 0);
    emit(ops);
    EXPECT_EQ(t.array->cmd_level(), "WRITE_OP_DATA_AND_CMD");
    EXPECT_EQ(t.array->size(), c.size);
    // -1 because the array writes no command of its own; its record below carries the all-ones
    // command address.
    EXPECT_EQ(t.array->tail_cmd_offset(), -1);
    // Neither the flow nor the write places data. Both point at the array's header, so every op of
    // the chain addresses one buffer.
    EXPECT_EQ(t.flow->_cpu_addr, t.array->cpu_addr());
    EXPECT_EQ(write->_cpu_addr, t.array->cpu_addr());
    const int64_t header = t.array->cpu_addr();
    const Output out = session.finish();
    // The header holds the element count as a value of the session's element type.
    if (c.zrk)
      EXPECT_EQ(qxfile::cpu_u16(out.cpu, header, 1), (std::vector<uint16_t>{0x4200}));  // 3.0
    else
      EXPECT_EQ(qxfile::cpu_f32(out.cpu, header, 1), (std::vector<float>{static_cast<float>(c.n)}));
    const auto& rec = record_of(out, t.array);
    // The array is record type 54, with the element shape as its attribute words. The flow is 5008
    // and the write is 55, and all three have their output at the header.
    EXPECT_EQ(rec.op_type_id, 54);
    EXPECT_EQ(rec.shape, (std::vector<int32_t>{static_cast<int32_t>(c.n + 2)}));
    EXPECT_EQ(rec.attr, std::vector<uint32_t>(c.elem.begin(), c.elem.end()));
    EXPECT_EQ(rec.cmd_addr, 0xFFFFFFFFu);
    EXPECT_EQ(rec.output_addr, static_cast<uint32_t>(header));
    const auto& frec = record_of(out, t.flow);
    EXPECT_EQ(frec.op_type_id, 5008);
    EXPECT_EQ(frec.output_addr, static_cast<uint32_t>(header));
    const auto& wrec = record_of(out, write);
    EXPECT_EQ(wrec.op_type_id, 55);
    // The write record counts all four inputs: handle, index, value and flow. It is the only one
    // of the three that points at a command.
    EXPECT_EQ(wrec.input_ops_num, 4);
    EXPECT_EQ(wrec.output_addr, static_cast<uint32_t>(header));
    EXPECT_EQ(wrec.cmd_addr, static_cast<uint32_t>(write->npu_addr()));
    EXPECT_EQ(wrec.attr_size, 0u);
    // Only the write appears in the MCU command list.
    EXPECT_EQ(mcu_types(out), (std::vector<uint32_t>{55}));
  }
}

// Each case builds one array op. The loop shapes and prepares its inputs first, then the array,
// and compares the raised text with the expected one.
TEST(TensorArray, ArrayFailures) {
  struct Case {
    const char* label;
    std::function<OpPtr()> make;
    std::string error;
  };
  const Case cases[] = {
      {"two inputs",
       [] {
         ArrayNode t = make_array("ta", 3);
         // A second input after the size gives two inputs, which the count check refuses.
         feed(t.array, {konst("extra", ints_tensor({}, {1}))});
         return OpPtr(t.array);
       },
       "[ERROR] TensorArrayV3 input_ops error!"},
      {"run-time size",
       [] {
         auto a = make_op<OpsTensorArrayV3>("ta", static_size());
         // A size computed on the device has no prepared value, so the array cannot learn n.
         feed(a, {device_op("n", {})});
         return OpPtr(a);
       },
       "[ERROR] TensorArrayV3 input op0 must be prepared"},
      {"dynamic size", [] { return OpPtr(make_array("ta", 3, bool_attr("dynamic_size", true)).array); },
       "[ERROR] TensorArrayV3 dynamic size is not supported"},
      {"no dynamic_size attribute", [] { return OpPtr(make_array("ta", 3, attrs("")).array); },
       "[ERROR] TensorArrayV3 ta has no dynamic_size attribute"},
      {"negative size", [] { return OpPtr(make_array("ta", -1).array); },
       "[ERROR] TensorArrayV3 ta: size -1.0 is not a whole number of at least 0"},
  };
  Session session;  // one per process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpPtr a = c.make();
    // Inputs go before the array so the size constant is already shaped and prepared when the
    // array reads it.
    OpList ops{a->input_ops()};
    ops.push_back(a);
    // error_of yields the raised message, or an empty string when nothing is raised, as the cases
    // expecting "" show.
    EXPECT_EQ(error_of([&] {
                for (const OpPtr& op : ops) {
                  op->gen_shape();
                  op->prepare_content();
                }
              }),
              c.error);
  }
}

// infer passes without any write, but the data step needs the element shape to size the buffer, so
// emit fails.
TEST(TensorArray, ElementShapeUnknownAtTheDataStepFails) {
  Session session;
  ArrayNode t = make_array("ta", 2);
  infer({t.size, t.array, t.flow});
  EXPECT_EQ(error_of([&] { emit({t.size, t.array, t.flow}); }),
            "[ERROR] TensorArrayV3 ta: the element shape of tensor array ta is not known (no write or scatter "
            "fixes it before)");
}

// Each case chains writes through their flow inputs, then checks the error from infer and the
// element shape left on the array.
TEST(TensorArray, WritesFixThenCheckTheElementShape) {
  struct Case {
    const char* label;
    std::vector<Shape> writes;
    std::string error;
    Shape elem;
  };
  const std::string differ = "[ERROR] TensorArray write error: write op with different shape";
  // In these cases the first non-scalar write fixes the element shape, and later writes must match
  // it exactly. Scalar writes before it leave the shape open, while a scalar after it fails. A
  // failure leaves the fixed shape in place.
  const Case cases[] = {
      {"same shape twice", {{2, 4}, {2, 4}}, "", {2, 4}},
      {"swapped dims", {{2, 4}, {4, 2}}, differ, {2, 4}},
      {"extra dim", {{2, 4}, {2, 4, 1}}, differ, {2, 4}},
      {"scalars then a vector", {{}, {}, {3}}, "", {3}},
      {"vector then a scalar", {{3}, {}}, differ, {3}},
  };
  Session session;  // one per process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArrayNode t = make_array("ta", 3);
    OpList ops{t.size, t.array, t.flow};
    OpPtr flow = t.flow;
    for (std::size_t k = 0; k < c.writes.size(); ++k) {
      auto v = device_op("v" + std::to_string(k), c.writes[k]);
      auto i = konst("i" + std::to_string(k), ints_tensor({}, {0}));
      auto w = op_of<OpsTensorArrayWriteV3>("w" + std::to_string(k), {t.array, i, v, flow});
      ops.insert(ops.end(), {v, i, w});
      // The next write takes this one as its flow.
      flow = w;
    }
    EXPECT_EQ(error_of([&] { infer(ops); }), c.error);
    EXPECT_EQ(t.array->_element_shape, c.elem);
  }
}

// The write reaches the array through an Enter. The read, size and gather take the write as their
// flow, so they see the element shape it fixes.
TEST(TensorArray, WriteThroughAnEnterAndReadSizeGather) {
  Session session;
  ArrayNode t = make_array("ta", 3);
  auto handle = op_of<OpsEnter>("while/Enter", {t.array});  // the handle inside a loop
  auto v = device_op("v", {2, 4});
  auto i = konst("i", ints_tensor({}, {1}));
  auto w = op_of<OpsTensorArrayWriteV3>("while/w", {handle, i, v, t.flow});
  EXPECT_FALSE(w->content_prepared());
  auto r = op_of<OpsTensorArrayReadV3>("r", {t.array, i, w});
  auto mcu_user = device_op("mcu_user", {2, 4});
  // With the read's only consumer on the MCU, the read needs no value copy.
  mcu_user->_device = "cpu";
  feed(mcu_user, {r});
  auto sz = op_of<OpsTensorArraySizeV3>("size", {t.array, w});
  auto idx = konst("idx", ints_tensor({3}, {0, 1, 2}));
  auto g = op_of<OpsTensorArrayGatherV3>("g", {t.array, idx, w});
  OpList ops{t.size, t.array, t.flow, handle, v, i, w, r, mcu_user, sz, idx, g};
  infer(ops);
  EXPECT_EQ(w->shape(), Shape{5});
  // The write aliases its handle input, the Enter, and tensor_array_of follows that link back to
  // the array op.
  EXPECT_EQ(w->ref_op(), handle);
  EXPECT_EQ(tensor_array_of(*w, *w).name(), "ta");
  EXPECT_EQ(r->shape(), (Shape{2, 4}));
  EXPECT_EQ(r->ref_op(), nullptr);
  EXPECT_EQ(r->size(), 0);
  // The size op folds to a prepared scalar holding n = 3, which takes 4 bytes.
  EXPECT_EQ(sz->shape(), Shape{});
  EXPECT_EQ(sz->size(), 4);
  EXPECT_TRUE(sz->content_prepared());
  EXPECT_EQ(values(sz), std::vector<double>{3});
  // The gather shape is the index count in front of the element shape: 3 * 2 * 4 = 24 values, or
  // 96 bytes.
  EXPECT_EQ(g->shape(), (Shape{3, 2, 4}));
  EXPECT_EQ(g->size(), 96);
  ops = in_op_order(expand(ops));
  EXPECT_EQ(ops.size(), 12u);  // the read's only consumer is on the MCU: no copy
  emit(ops);
  // The read gets no CPU address; its record below shows the all-ones output address.
  EXPECT_EQ(r->_cpu_addr, -1);
  EXPECT_EQ(r->cpu_addr(), -1);
  EXPECT_EQ(w->_cpu_addr, t.array->cpu_addr());
  // 4 header bytes + 3 * 8 * 4 value bytes = 100.
  EXPECT_EQ(t.array->size(), 100);
  // The data phase placed the constants and the array; the gather's buffer
  // follows them. The size op is folded and nothing reads it: no data.
  EXPECT_EQ(sz->cmd_level(), "WRITE_OP_INFO");
  // The index constant holds 3 values of 4 bytes, so the gather starts 12 bytes after it.
  EXPECT_EQ(g->cpu_addr(), idx->cpu_addr() + 12);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), g->cpu_addr() + 96);
  const Output out = session.finish();
  // These are the MCU commands of the write (55), the read (56) and the gather (59). The folded
  // size op (58) has none.
  EXPECT_EQ(mcu_types(out), (std::vector<uint32_t>{55, 56, 59}));
  const auto& rrec = record_of(out, r);
  EXPECT_EQ(rrec.op_type_id, 56);
  EXPECT_EQ(rrec.input_ops_num, 3);
  EXPECT_EQ(rrec.output_addr, 0xFFFFFFFFu);
  EXPECT_EQ(rrec.shape, (std::vector<int32_t>{2, 4}));
  const auto& srec = record_of(out, sz);
  EXPECT_EQ(srec.op_type_id, 58);
  EXPECT_EQ(srec.dim_num, 0);
  EXPECT_EQ(srec.cmd_addr, 0xFFFFFFFFu);
  const auto& grec = record_of(out, g);
  EXPECT_EQ(grec.shape, (std::vector<int32_t>{3, 2, 4}));
  EXPECT_EQ(grec.output_addr, static_cast<uint32_t>(g->cpu_addr()));
  EXPECT_EQ(srec.output_addr, 0xFFFFFFFFu);
}

struct CopyCase {
  const char* label;
  std::vector<std::string> consumer_devices;  // "alias": an Identity
  // Whether expansion must put a value copy between the read and its consumers.
  bool copy;
};
class ReadCopy : public testing::TestWithParam<CopyCase> {};
// A copy is expected unless every consumer is on the MCU. No consumers, a cpu_npu consumer, one
// NPU consumer and an Identity alias each need one.
INSTANTIATE_TEST_SUITE_P(Consumers, ReadCopy,
                         testing::Values(CopyCase{"all on the MCU", {"cpu", "cpu"}, false},
                                         CopyCase{"one on the NPU", {"npu", "cpu"}, true},
                                         CopyCase{"cpu_npu", {"cpu_npu"}, true}, CopyCase{"no consumers", {}, true},
                                         CopyCase{"an alias", {"alias"}, true}));

TEST_P(ReadCopy, WhenItsDataIsNeeded) {
  const CopyCase& c = GetParam();
  {
    SCOPED_TRACE(c.label);
    Session session;
    ArrayNode t = make_array("ta", 2);
    auto v = device_op("v", {2, 4});
    auto i = konst("i", ints_tensor({}, {0}));
    auto w = op_of<OpsTensorArrayWriteV3>("w", {t.array, i, v, t.flow});
    auto r = op_of<OpsTensorArrayReadV3>("r", {t.array, i, w});
    OpList ops{t.size, t.array, t.flow, v, i, w, r};
    OpList consumers;
    for (std::size_t k = 0; k < c.consumer_devices.size(); ++k) {
      OpPtr op;
      if (c.consumer_devices[k] == "alias") {
        op = op_of<OpsIdentity>("c" + std::to_string(k), {r});
      } else {
        op = device_op("c" + std::to_string(k), {2, 4});
        op->_device = c.consumer_devices[k];
        feed(op, {r});
      }
      consumers.push_back(op);
      ops.push_back(op);
    }
    infer(ops);
    ops = in_op_order(expand(ops));
    // Without a copy, the consumers are still fed straight from the read.
    if (!c.copy) {
      EXPECT_EQ(r->output_ops(), consumers);
      return;
    }
    // The seven ops listed before the consumers keep their places, so the copy sits right after
    // the read, at position 7.
    auto copy = op_cast<OpsValueCopy>(ops.at(7));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name(), "r(value_copy)");
    EXPECT_EQ(r->output_ops(), (OpList{copy}));
    EXPECT_EQ(copy->output_ops(), consumers);
    for (const OpPtr& op : consumers) EXPECT_EQ(op->input_ops(), (OpList{copy}));
    EXPECT_EQ(copy->shape(), (Shape{2, 4}));
    // 2 * 4 values of 4 bytes each.
    EXPECT_EQ(copy->size(), 32);
    emit(ops);
    // Consumers that alias their input, here the Identity, share the copy's address.
    for (const OpPtr& op : consumers)
      if (op->ref_op()) {
        EXPECT_EQ(op->cpu_addr(), copy->cpu_addr());
      }
  }
}

// Each case builds a size-2 array and optionally writes a 4-value vector at index 0. It then adds
// a read or a gather whose indices have the given shape.
TEST(TensorArray, ReadAndGatherFailures) {
  struct Case {
    const char* label;
    bool write_first;
    Shape indices;
    bool gather;
    std::string error;
  };
  // Without a write, the element shape is unknown. Scalar indices give a gather no leading
  // dimension. A zero-length index vector gives an empty result shape, which is refused.
  const Case cases[] = {
      {"read of an unknown element shape", false, {}, false,
       "[ERROR] TensorArrayReadV3 r: the element shape of tensor array ta is not known (no write or scatter fixes it "
       "before)"},
      {"gather with scalar indices", true, {}, true,
       "[ERROR] TensorArrayGatherV3 r: its indices input idx has no dimension (shape [])"},
      {"gather of no indices", true, {0}, true, "[ERROR] shape num 0 is not supported"},
  };
  Session session;  // one per process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArrayNode t = make_array("ta", 2);
    OpList ops{t.size, t.array, t.flow};
    OpPtr flow = t.flow;
    if (c.write_first) {
      auto v = device_op("v", {4});
      auto i = konst("i", ints_tensor({}, {0}));
      flow = op_of<OpsTensorArrayWriteV3>("w", {t.array, i, v, t.flow});
      ops.insert(ops.end(), {v, i, flow});
    }
    auto idx = device_op("idx", c.indices);
    ops.push_back(idx);
    if (c.gather)
      ops.push_back(op_of<OpsTensorArrayGatherV3>("r", {t.array, idx, flow}));
    else
      ops.push_back(op_of<OpsTensorArrayReadV3>("r", {t.array, idx, flow}));
    EXPECT_EQ(error_of([&] { infer(ops); }), c.error);
  }
}

// Each op is checked with gen_shape alone. Set against the working cases elsewhere, the refused
// counts show that a write needs 4 inputs, a read 3, a size 2 and a gather 3, and that the handle
// must be a tensor array.
TEST(TensorArray, InputCountsAndHandles) {
  Session session;
  ArrayNode t = make_array("ta", 2);
  auto x = device_op("x", {1});
  infer({t.size, t.array, t.flow, x});
  struct Case {
    OpPtr op;
    std::string error;
  };
  const Case cases[] = {
      {op_of<OpsTensorArrayWriteV3>("w", {t.array, x, x}), "[ERROR] TensorArrayWriteV3 input_ops error!"},
      {op_of<OpsTensorArrayReadV3>("r", {t.array, x, x, x}), "[ERROR] TensorArrayReadV3 input_ops error!"},
      {op_of<OpsTensorArraySizeV3>("s", {t.array}), "[ERROR] TensorArraySizeV3 input_ops error!"},
      {op_of<OpsTensorArrayGatherV3>("g", {t.array, x}), "[ERROR] TensorArrayGatherV3 input_ops error!"},
      {op_of<OpsTensorArrayReadV3>("r2", {x, x, x}), "[ERROR] TensorArrayReadV3 r2: its handle input x is not a tensor array"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { c.op->gen_shape(); }), c.error) << c.op->name();
  // Waits, unchanged, while an input has no shape.
  auto late = make_op<OpsEnter>("late", nullptr);
  // The Enter has no shape, so the read waits: gen_shape returns false and raises no error.
  auto r = op_of<OpsTensorArrayReadV3>("r3", {late, x, x});
  EXPECT_FALSE(r->gen_shape());
  EXPECT_EQ(r->shape(), std::nullopt);
}
