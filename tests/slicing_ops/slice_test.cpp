// Slice: shape inference and its checks, folding, and the slice base's
// placements (view into the data, or one MCU command with the slice
// description as parameter words) as the command library recorded them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"

using namespace optest;
using namespace quarlix;

namespace {

// Keeps the slice with the three ops fed to it, so tests can compare _data_op and reuse a slice as
// the data of another.
struct Built {
  OpPtr data, begin, size;
  OpRef<OpsSlice> s;
};

// A Slice of `data` (shaped already) by constant starts and sizes.
Built slice_of(const OpPtr& data, const std::vector<int64_t>& begin, const std::vector<int64_t>& size,
               const std::string& name = "s") {
  Built b;
  b.data = data;
  b.begin = ints(name + "_begin", begin);
  b.size = ints(name + "_size", size);
  b.s = make_op<OpsSlice>(name, nullptr);
  feed(b.s, {b.data, b.begin, b.size});
  infer({b.data, b.begin, b.size, b.s});
  return b;
}

// Sets the address and the start address to the same value, so view addresses read as 100 plus an
// element offset times 4.
OpPtr device_data(const Shape& shape, int64_t addr = 100, const std::string& name = "x") {
  OpPtr x = device_op(name, shape);
  x->_cpu_addr = addr;
  x->_cpu_start_addr = addr;
  return x;
}

}  // namespace

// end is begin plus size on each axis, where size -1 means up to the end of the axis. For example,
// begin {1, 0, 0} with size {1, -1, -1} on [3, 2, 3] gives sizes 2 and 3 and end {2, 2, 3}. Steps
// are all 1, and a device data input keeps the slice unfolded on the cpu.
TEST(Slice, InfersTheDescriptionFromStartsAndSizes) {
  Session session;
  struct Case {
    const char* label;
    Shape data;
    std::vector<int64_t> begin, size;
    Shape shape;
    std::vector<int64_t> end;
  };
  const std::vector<Case> cases = {
      {"one row", {3, 2, 3}, {1, 0, 0}, {1, 1, 3}, {1, 1, 3}, {2, 1, 3}},
      {"rest of the axes", {3, 2, 3}, {1, 0, 0}, {1, -1, -1}, {1, 2, 3}, {2, 2, 3}},
      {"two rows", {3, 2, 3}, {1, 0, 0}, {2, 1, 3}, {2, 1, 3}, {3, 1, 3}},
      {"-1 from the middle", {5}, {2}, {-1}, {3}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Built b = slice_of(device_data(c.data), c.begin, c.size);
    EXPECT_EQ(b.s->type_id(), 46);
    EXPECT_EQ(b.s->device(), "cpu");
    EXPECT_EQ(b.s->shape(), c.shape);
    EXPECT_EQ(b.s->_no_shrink_shape, c.shape);
    EXPECT_EQ(b.s->_begin, c.begin);
    EXPECT_EQ(b.s->_end, c.end);
    EXPECT_EQ(b.s->_step, std::vector<int64_t>(c.begin.size(), 1));
    EXPECT_EQ(b.s->_data_shape, c.data);
    EXPECT_EQ(b.s->_data_op, b.data);
    EXPECT_EQ(b.s->size(), numerics::get_shape_num(c.shape) * 4);
    EXPECT_FALSE(b.s->content_prepared());
  }
}

// Both zero-size cases fail on the element count: size 0 directly, and size -1 from begin 3 on an
// axis of length 3, which leaves 3 - 3 = 0. The fit check rejects a negative begin, begin 2 plus
// size 2 against length 3, and a size below -1.
TEST(Slice, RefusesMalformedInputs) {
  Session session;
  struct Case {
    const char* label;
    Shape data;
    std::vector<int64_t> begin, size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rank differs", {3, 2}, {0, 0, 0}, {1, 1, 1}, "[ERROR] Slice input op0 shape error!"},
      {"size 0", {3, 2}, {0, 0}, {0, 2}, "[ERROR] shape num 0 is not supported"},
      {"-1 at the end of the axis", {3, 2}, {3, 0}, {-1, 2}, "[ERROR] shape num 0 is not supported"},
      {"negative start", {3, 2}, {-1, 0}, {1, 2},
       "[ERROR] Slice s: begin [-1, 0] and size [1, 2] do not fit the input shape [3, 2]"},
      {"past the end", {3, 2}, {2, 0}, {2, 2},
       "[ERROR] Slice s: begin [2, 0] and size [2, 2] do not fit the input shape [3, 2]"},
      {"size below -1", {3, 2}, {0, 0}, {-2, 2},
       "[ERROR] Slice s: begin [0, 0] and size [-2, 2] do not fit the input shape [3, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { slice_of(device_data(c.data), c.begin, c.size); }), c.error);
  }

  // begin and size must be prepared constants, and a slice needs all three inputs.
  OpPtr x = device_data({3, 2});
  OpPtr run_time_begin = device_op("rb", {2});
  auto s1 = make_op<OpsSlice>("s1", nullptr);
  feed(s1, {x, run_time_begin, ints("sz", {1, 1})});
  EXPECT_EQ(error_of([&] { infer({x, run_time_begin, s1->input_ops()[2], s1}); }),
            "[ERROR] Slice input op1, op2 must be prepared!");
  auto s2 = make_op<OpsSlice>("s2", nullptr);
  feed(s2, {x, ints("b2", {0, 0})});
  EXPECT_EQ(error_of([&] { infer({x, s2->input_ops()[1], s2}); }), "[ERROR] Slice input_ops error!");
}

// Rows 1 and 2 of the [3, 2, 3] iota, first entry of axis 1, all of axis 2: flat offsets 6..8 and
// 12..14. On [2, 2], begin {0, 1} with size {-1, 1} takes column 1, values 1 and 3.
TEST(Slice, FoldsAConstantDataInput) {
  Session session;
  Built b = slice_of(iota_const("k", {3, 2, 3}), {1, 0, 0}, {2, 1, 3});
  EXPECT_TRUE(b.s->content_prepared());
  EXPECT_EQ(values(b.s), (std::vector<double>{6, 7, 8, 12, 13, 14}));
  Built all = slice_of(iota_const("k2", {2, 2}), {0, 1}, {-1, 1}, "s2");
  EXPECT_EQ(values(all.s), (std::vector<double>{1, 3}));
}

// Slices whose elements form one contiguous run of the data become views. a and b start at element
// 1 * 6 = 6 (address 124), and c starts at 2 * 6 + 1 * 3 + 2 = 17 (address 168). d takes two
// axis-0 rows but only the first axis-1 row of each, so its elements are not contiguous and it
// needs a command.
TEST(Slice, ContiguousBlocksBecomeViewsOthersWriteOneMcuCommand) {
  Session session;
  OpPtr x = device_data({3, 2, 3});
  Built one_row = slice_of(x, {1, 0, 0}, {1, 1, 3}, "a");
  Built two_rows = slice_of(x, {1, 0, 0}, {1, 2, 3}, "b");
  Built one_elem = slice_of(x, {2, 1, 2}, {1, 1, 1}, "c");
  Built strided = slice_of(x, {1, 0, 0}, {2, 1, 3}, "d");
  const auto before = AddrManager::get_all_addr();
  emit({one_row.s, two_rows.s, one_elem.s});
  EXPECT_EQ(AddrManager::get_all_addr(), before);  // views book nothing
  EXPECT_EQ(one_row.s->cpu_addr(), 100 + 6 * 4);
  EXPECT_EQ(two_rows.s->cpu_addr(), 100 + 6 * 4);
  EXPECT_EQ(one_elem.s->cpu_addr(), 100 + 17 * 4);
  for (const Built* b : {&one_row, &two_rows, &one_elem}) {
    EXPECT_EQ(b->s->npu_addr(), -1);
    // A view's start address is its own address, not the data's, and it has no npu address, tail
    // command or parameter words.
    EXPECT_EQ(b->s->_cpu_start_addr, b->s->cpu_addr());
    EXPECT_EQ(b->s->cpu_addr_type(), 1);
    EXPECT_EQ(b->s->tail_cmd_offset(), -1);
    EXPECT_TRUE(b->s->_priv_attr.empty());
  }

  const int64_t npu = cursor("NPU_OFFS"), common = cursor("CPU_COMMON_OFFS");
  // The strided slice books 6 floats (24 bytes) in the common region and its command at the
  // current npu cursor.
  emit({strided.s});
  EXPECT_EQ(strided.s->npu_addr(), npu);
  EXPECT_EQ(strided.s->cpu_addr(), common);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common + 24);

  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 1u);
  EXPECT_EQ(out.npu[0].name, "Mcu");
  EXPECT_EQ(out.npu[0].aux, 46u);
  EXPECT_EQ(out.npu[0].ints, (std::vector<int32_t>{0}));
  const qxfile::OpRecord rec = record_of(out, strided.s);
  // The 15 parameter words (60 bytes) are three words each of the data shape, output shape, begin,
  // end and step.
  EXPECT_EQ(rec.attr_size, 60u);
  EXPECT_EQ(rec.attr, words({3, 2, 3, 2, 1, 3, 1, 0, 0, 3, 1, 3, 1, 1, 1}));
  EXPECT_EQ(rec.shape, (std::vector<int32_t>{2, 1, 3}));
  EXPECT_EQ(rec.input_ops_num, 3);
  // A view still gets a record, with no parameters, 0xFFFFFFFF as command address and its view
  // address 124 as output.
  const qxfile::OpRecord view_rec = record_of(out, one_row.s);
  EXPECT_EQ(view_rec.attr_size, 0u);
  EXPECT_EQ(view_rec.cmd_addr, 0xFFFFFFFFu);
  EXPECT_EQ(view_rec.output_addr, 124u);
}

// Model outputs, fake_out included, and slices of a TensorArrayReadV3 are not views here. The out
// slice takes output offset 0 for its 6 floats, the fake_out slice follows at 24 and adds 12
// bytes, and the read slice books 24 common bytes. All three write a command.
TEST(Slice, NoViewForModelOutputsOrRunTimeTensorArrayReads) {
  Session session;
  OpPtr x = device_data({3, 2, 3});
  OpPtr ta_read = device_data({3, 2, 3}, 200, "read");
  ta_read->set_type("TensorArrayReadV3");
  Built out_slice = slice_of(x, {1, 0, 0}, {1, 2, 3}, "o");
  out_slice.s->set_io_type("out");
  Built fake_out_slice = slice_of(x, {1, 0, 0}, {1, 1, 3}, "f");
  fake_out_slice.s->set_io_type("fake_out");
  Built read_slice = slice_of(ta_read, {1, 0, 0}, {1, 2, 3}, "r");
  const int64_t common = cursor("CPU_COMMON_OFFS");
  emit({out_slice.s, fake_out_slice.s, read_slice.s});
  EXPECT_EQ(out_slice.s->cpu_addr(), 0);
  EXPECT_EQ(out_slice.s->cpu_addr_type(), 4);
  EXPECT_EQ(fake_out_slice.s->cpu_addr(), 24);
  EXPECT_EQ(cursor("CPU_OUT_OFFS"), 24 + 12);
  EXPECT_EQ(read_slice.s->cpu_addr(), common);
  EXPECT_EQ(cursor("CPU_COMMON_OFFS"), common + 24);
  const Output out = session.finish();
  ASSERT_EQ(out.npu.size(), 3u);
  for (const qxfile::Command& c : out.npu) EXPECT_EQ(c.aux, 46u);
}

// inner begins 6 elements into outer, which begins 6 elements into x, so inner sits 12 * 4 = 48
// bytes past 40. The input address type of x carries through both views.
TEST(Slice, AViewOfAViewAddsItsOffsetAndKeepsTheAddressType) {
  Session session;
  OpPtr x = device_data({3, 2, 3}, 40);
  x->_cpu_addr_type = cmdlink::CPU_IN_ADDR;
  Built outer = slice_of(x, {1, 0, 0}, {2, 2, 3}, "outer");
  Built inner = slice_of(outer.s, {1, 0, 0}, {1, 2, 3}, "inner");
  emit({outer.s, inner.s});
  EXPECT_EQ(outer.s->cpu_addr(), 40 + 6 * 4);
  EXPECT_EQ(inner.s->cpu_addr(), 40 + 12 * 4);
  EXPECT_EQ(inner.s->cpu_addr_type(), cmdlink::CPU_IN_ADDR);
}
