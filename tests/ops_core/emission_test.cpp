// The emission frame, op records, command links and record patching, against
// our real command library: what the ops book in the address map and what
// lands in the three files it writes.
#include <bit>
#include <cstring>

#include "lib_session.h"
#include "op_links.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/ndarray.h"
#include "quarlix/support/memmap.h"

using namespace optest;
using quarlix::AddrManager;
using quarlix::CompileError;
using quarlix::NdArray;
using quarlix::OpsBase;
namespace cl = quarlix::cmdlink;

namespace {

// A snapshot of the four address-map cursors. The defaulted == lets a test compare a whole
// snapshot at once, for example to show that nothing moved.
struct Cursors {
  int64_t common, in, out, npu;
  bool operator==(const Cursors&) const = default;
};

// Reads each cursor by its key. at throws if the map lacks one of the four keys.
Cursors cursors() {
  auto all = AddrManager::get_all_addr();
  return {all.at("CPU_COMMON_OFFS"), all.at("CPU_IN_OFFS"), all.at("CPU_OUT_OFFS"), all.at("NPU_OFFS")};
}

// Advances one region's cursor by n. Tests use it to start regions away from 0 so that each
// region's address can be told apart, for example CPU_OUT at 0x100 and NPU at 0x40.
void book(const std::string& key, int64_t n) { AddrManager::assign_size({{key, n}}); }

// A prepared constant of `n` floats 1.0, 2.0, ... (4 bytes each).
OpPtr constant(const std::string& name, int n) {
  auto c = op(name, "Const");
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(i + 1.0);
  c->_value = NdArray::from_list(v);
  c->_shape = quarlix::Shape{n};
  // Four bytes per float, so constant("c", 6) occupies 24 bytes and constant("c", 3) occupies 12,
  // the growth that the tests below expect.
  c->_size = 4 * n;
  c->_content_prepared = true;
  return c;
}

// An op that writes one MCU command through the standard writer.
struct McuOp : OpsBase {
  McuOp(const std::string& name, const std::string& type) : OpsBase(name, nullptr) { set_type(type); }
  // Routes address calculation to the MCU writer, so write_op_cmd emits exactly one "Mcu" command
  // whose aux is the type id of the name given to set_type.
  void _calc_common_addr(int need_append) override { _calc_mcu_addr(need_append); }
};

}  // namespace

// _get_addr picks the data cursor by io_type: in and fake_in give the CPU_IN cursor, out and
// fake_out give CPU_OUT, and any other role gives the common one. The common and NPU cursors it
// reports do not depend on the role.
TEST(OpsCoreEmission, DataCursorByRole) {
  LibSession lib;
  book("CPU_COMMON_SIZE", 0x10);
  book("CPU_IN_SIZE", 0x20);
  book("CPU_OUT_SIZE", 0x30);
  book("NPU_SIZE", 0x40);
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"in", 0x20}, {"fake_in", 0x20}, {"out", 0x30}, {"fake_out", 0x30}, {"", 0x10}, {"other", 0x10}};
  for (const auto& [role, data] : cases) {
    auto x = op("X");
    x->set_io_type(role);
    const auto addr = x->_get_addr();
    EXPECT_EQ(addr.data, data) << role;
    EXPECT_EQ(addr.common, 0x10) << role;
    EXPECT_EQ(addr.npu, 0x40) << role;
  }
}

// _set_addr(cpu, common, npu) books each size in the region its role selects. A plain op must pass
// cpu equal to common, otherwise it throws the [BUG] message. fake_in may pass only an NPU size,
// out books cpu in CPU_OUT, fake_out books cpu in CPU_OUT and common in common, and in books cpu
// in CPU_IN.
TEST(OpsCoreEmission, BookingBySizeAndRole) {
  struct Case {
    std::string role;
    int64_t cpu, common, npu;
    Cursors delta;  // expected growth
    bool fails;
  };
  const std::vector<Case> cases = {
      {"", 40, 40, 12, {40, 0, 0, 12}, false},
      {"", 40, 0, 12, {}, true},
      {"fake_in", 40, 0, 12, {}, true},
      {"fake_in", 0, 0, 12, {0, 0, 0, 12}, false},
      {"out", 40, 0, 12, {0, 0, 40, 12}, false},
      {"fake_out", 40, 8, 0, {8, 0, 40, 0}, false},
      {"in", 40, 0, 0, {0, 40, 0, 0}, false},
  };
  // One session serves every case, so the cursors accumulate. That is why each case checks growth
  // against its own before snapshot and not absolute values.
  LibSession lib;
  for (const Case& c : cases) {
    auto x = op("X");
    x->set_io_type(c.role);
    const Cursors before = cursors();
    if (c.fails) {
      try {
        x->_set_addr(c.cpu, c.common, c.npu);
        ADD_FAILURE() << "no failure for role '" << c.role << "'";
      } catch (const CompileError& e) {
        EXPECT_STREQ(e.what(), "[BUG] set_addr cpu_size and cpu_common_size are not equal");
      }
      // A refused booking must move no cursor at all, even though the NPU size was valid.
      EXPECT_EQ(cursors(), before);
      continue;
    }
    x->_set_addr(c.cpu, c.common, c.npu);
    const Cursors after = cursors();
    EXPECT_EQ(after.common - before.common, c.delta.common) << c.role;
    EXPECT_EQ(after.in - before.in, c.delta.in) << c.role;
    EXPECT_EQ(after.out - before.out, c.delta.out) << c.role;
    EXPECT_EQ(after.npu - before.npu, c.delta.npu) << c.role;
  }
}

// With CPU_OUT at 0x100, NPU at 0x40 and common at 0x8, an output op gets cpu_addr 0x100 and the
// out cursor grows by _size (64). Its cpu_start_addr takes the common cursor 0x8 without growing
// it. Its single command starts, and so ends, at 0x40.
TEST(OpsCoreEmission, McuCommandOfAnOutput) {
  LibSession lib;
  book("CPU_OUT_SIZE", 0x100);
  book("NPU_SIZE", 0x40);
  book("CPU_COMMON_SIZE", 0x8);
  auto relu = quarlix::make_op<McuOp>("relu", "Relu");
  relu->gen_op_id();
  relu->set_io_type("out");
  // The record below shows addr_type 4 for this out op, against 1 for the plain op in
  // OpRecordFields.
  relu->confirm_cpu_addr_type();
  relu->_size = 64;
  relu->_shape = quarlix::Shape{16};
  relu->write_op_cmd(1);
  const Cursors after = cursors();
  EXPECT_EQ(relu->cpu_addr(), 0x100);
  EXPECT_EQ(relu->cpu_start_addr(), 0x8);
  EXPECT_EQ(relu->npu_addr(), 0x40);
  EXPECT_EQ(relu->tail_cmd_offset(), 0x40);
  EXPECT_EQ(after.out, 0x100 + 64);
  EXPECT_EQ(after.common, 0x8);
  EXPECT_GT(after.npu, 0x40);
  relu->write_op_info();
  lib.flush();
  ASSERT_EQ(lib.npu_cmds.size(), 1u);
  const auto& cmd = lib.npu_cmds[0];
  EXPECT_EQ(cmd.name, "Mcu");
  EXPECT_EQ(cmd.offset, 0x40);
  EXPECT_EQ(cmd.aux, 27u);  // the type id of "Relu"
  // The NPU cursor grew by exactly the command's size, so the command is all that was booked
  // there.
  EXPECT_EQ(static_cast<int64_t>(cmd.size), after.npu - 0x40);
  ASSERT_EQ(lib.op_stream.records.size(), 1u);
  const auto& rec = lib.op_stream.records[0];
  EXPECT_EQ(rec.addr_type, 4u);
  EXPECT_EQ(rec.output_addr, 0x100u);
  EXPECT_EQ(rec.cmd_addr, 0x40u);
}

// Shape writes no command: its addresses stay -1 and every cursor stays at 0.
TEST(OpsCoreEmission, ClassWithoutCommandsWritesNothing) {
  LibSession lib;
  auto x = op("x", "Shape");
  x->write_op_cmd(0);
  EXPECT_EQ(x->tail_cmd_offset(), -1);
  EXPECT_EQ(x->npu_addr(), -1);
  EXPECT_EQ(cursors(), (Cursors{0, 0, 0, 0}));
}

// A constant read through `n` Identities, each the weights of a MatMul; the
// extra reader: "alias" (an Add reads the last Identity), "constant" (an Add
// reads the constant itself), "output" (the last Identity carries an
// output) or "" (none).
namespace {
// Builds one 6-float constant with n Identities aliasing it, each Identity the second input of its
// own MatMul. The x and y ops are plain extra readers, and a new op is created for each.
OpPtr many_weight_aliases(int n, const std::string& extra) {
  auto c = constant("c", 6);
  OpPtr last;
  for (int i = 0; i < n; ++i) {
    last = alias("id" + std::to_string(i), "Identity");
    feed(last, {c});
    last->reference_register(c);
    feed(op("mm" + std::to_string(i), "MatMul"), {op("x" + std::to_string(i)), last});
  }
  if (extra == "alias") feed(op("add", "Add"), {last, op("y")});
  if (extra == "constant") feed(op("add", "Add"), {op("y"), c});
  // fake_out on the last alias makes one leaf carry an output.
  if (extra == "output") last->set_io_type("fake_out");
  return c;
}
}  // namespace

// Which prepared values are written as data: a value every device-side
// reader takes as embedded weights is not; anything else is.
TEST(OpsCoreEmission, PreparedValueWeightRule) {
  struct Case {
    std::string what;
    std::function<OpPtr()> build;  // returns the constant
    bool written;
  };
  const std::vector<Case> cases = {
      {"only a MatMul's weights",
       [] {
         auto c = constant("c", 6);
         // The second MatMul input is the weights. The case with the constant as the first input,
         // and the one with it in both inputs, are written.
         feed(op("mm", "MatMul"), {op("x"), c});
         return c;
       },
       false},
      {"MatMul's weights and an Add",
       [] {
         auto c = constant("c", 6);
         feed(op("mm", "MatMul"), {op("x"), c});
         feed(op("add", "Add"), {op("y"), c});
         return c;
       },
       true},
      {"a MatMul's data input",
       [] {
         auto c = constant("c", 6);
         feed(op("mm", "MatMul"), {c, op("w")});
         return c;
       },
       true},
      {"both inputs of one MatMul",
       [] {
         auto c = constant("c", 6);
         feed(op("mm", "MatMul"), {c, c});
         return c;
       },
       true},
      {"through an Identity into a Conv2D's weights",
       [] {
         auto c = constant("c", 6);
         auto id = alias("id", "Identity");
         feed(id, {c});
         id->reference_register(c);
         feed(op("conv", "Conv2D"), {op("x"), id});
         return c;
       },
       false},
      {"two Identities, each a MatMul's weights",
       [] {
         auto c = constant("c", 6);
         for (int i = 0; i < 2; ++i) {
           auto id = alias("id", "Identity");
           feed(id, {c});
           id->reference_register(c);
           feed(op("mm", "MatMul"), {op("x"), id});
         }
         return c;
       },
       false},
      {"through an Identity as weights and directly by an Add",
       [] {
         auto c = constant("c", 6);
         auto id = alias("id", "Identity");
         feed(id, {c});
         id->reference_register(c);
         feed(op("mm", "MatMul"), {op("x"), id});
         feed(op("add", "Add"), {op("y"), c});
         return c;
       },
       true},
      {"a chain of two Identities, the inner one read by an Add",
       [] {
         auto c = constant("c", 6);
         auto id1 = alias("id1", "Identity");
         feed(id1, {c});
         id1->reference_register(c);
         auto id2 = alias("id2", "Identity");
         feed(id2, {id1});
         id2->reference_register(id1);
         feed(op("mm", "MatMul"), {op("x"), id2});
         // The Add reads the inner Identity, and that read through the alias chain forces the
         // write even though the outer alias is only weights.
         feed(op("add", "Add"), {id1, op("y")});
         return c;
       },
       true},
      {"a merged convolution's addend",
       [] {
         auto c = constant("c", 6);
         // For Conv2DAdd the third input counts as embedded and the second does not, as the two
         // cases below show.
         feed(op("ca", "Conv2DAdd"), {op("x"), op("w"), c});
         return c;
       },
       false},
      {"a merged convolution's filter",
       [] {
         auto c = constant("c", 6);
         feed(op("ca", "Conv2DAdd"), {op("x"), c, op("b")});
         return c;
       },
       true},
      {"one leaf alias carries an output, the other is a MatMul's weights",
       [] {
         auto c = constant("c", 6);
         auto id1 = alias("id1", "Identity");
         feed(id1, {c});
         id1->reference_register(c);
         feed(op("mm", "MatMul"), {op("x"), id1});
         auto id2 = alias("id2", "Identity");
         feed(id2, {c});
         id2->reference_register(c);
         id2->set_io_type("fake_out");
         return c;
       },
       true},
      {"nothing reads it",
       [] { return constant("c", 6); },
       false},
      // A constant entered by many loops has a long alias list, each alias
      // also one of its consumers: the list is searched another way then.
      {"twenty Identities, each a MatMul's weights",
       [] { return many_weight_aliases(20, ""); },
       false},
      {"twenty Identities as weights, the last also read by an Add",
       [] { return many_weight_aliases(20, "alias"); },
       true},
      {"twenty Identities as weights, the constant also read directly by an Add",
       [] { return many_weight_aliases(20, "constant"); },
       true},
      {"twenty Identities as weights, one an output",
       [] { return many_weight_aliases(20, "output"); },
       true},
  };
  for (const Case& c : cases) {
    // A new session per case starts the cursors fresh, and before records them after any earlier
    // setup.
    LibSession lib;
    const Cursors before = cursors();
    OpPtr k = c.build();
    // The id is given before write_op_data, as every other test here does before writing.
    k->gen_op_id();
    k->write_op_data();
    const Cursors after = cursors();
    if (c.written) {
      EXPECT_EQ(k->cpu_addr(), before.common) << c.what;
      EXPECT_EQ(k->cpu_start_addr(), before.common) << c.what;
      EXPECT_EQ(after.common, before.common + 24) << c.what;
      EXPECT_EQ(k->hard_value(), (std::vector<double>{1, 2, 3, 4, 5, 6})) << c.what;
    } else {
      EXPECT_EQ(k->cpu_addr(), -1) << c.what;
      EXPECT_EQ(k->cpu_start_addr(), -1) << c.what;
      EXPECT_EQ(after, before) << c.what;
    }
    lib.flush();
    if (c.written) {
      // cpu_f32 reads six floats at the booked offset from the flushed CPU image.
      EXPECT_EQ(qxfile::cpu_f32(lib.cpu_image, before.common, 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    }
  }
}

TEST(OpsCoreEmission, PreparedValueGoesToTheCursorOfTheCommonRegion) {
  LibSession lib;
  // Booking 0x100 first shows that the constant lands at the common cursor, 0x100, not at 0, and
  // that the cursor grows by 12 bytes for 3 floats.
  book("CPU_COMMON_SIZE", 0x100);
  auto c = constant("c", 3);
  feed(op("add", "Add"), {c, op("y")});
  c->write_op_data();
  EXPECT_EQ(c->cpu_addr(), 0x100);
  EXPECT_EQ(cursors().common, 0x100 + 12);
  lib.flush();
  EXPECT_EQ(qxfile::cpu_f32(lib.cpu_image, 0x100, 3), (std::vector<float>{1, 2, 3}));
}

// A value held as 32-bit floats is written as the same bytes its widened
// (double) form gives: the held bits themselves, but for a NaN, which the
// widening quiets.
TEST(OpsCoreEmission, Float32ValueWritesTheBytesOfItsWidenedForm) {
  // Each case writes the same values twice as consecutive constants: once held as float32 and once
  // converted to doubles. The two byte runs must match, and kept_as_held says whether they also
  // equal the raw bits.
  struct Case {
    const char* what;
    std::vector<uint32_t> bits;
    bool kept_as_held;  // the written bytes are the held bits
  };
  const std::vector<Case> cases = {
      {"ordinary numbers", {0x3fc00000u, 0xc0100000u, 0x3dcccccdu}, true},
      {"signed zeros", {0x00000000u, 0x80000000u}, true},
      {"infinities, extremes and subnormals",
       {0x7f800000u, 0xff800000u, 0x7f7fffffu, 0xff7fffffu, 0x00000001u, 0x807fffffu},
       true},
      {"quiet NaNs among numbers", {0x3f800000u, 0x7fc00001u, 0xffc00000u}, true},
      {"signaling NaNs", {0x7f800001u, 0xffa00000u, 0x40000000u}, false},
      {"no element", {}, true},
  };
  for (const Case& c : cases) {
    LibSession lib;
    std::vector<float> held;
    for (uint32_t b : c.bits) held.push_back(std::bit_cast<float>(b));
    const auto n = static_cast<int64_t>(held.size());
    const NdArray f32 = NdArray::from_float32(quarlix::Shape{n}, held);
    const NdArray widened = NdArray::from_list(f32.to_doubles());
    std::vector<int64_t> at;
    // The names c0 and c1 come from at.size(). Both constants are read by an Add so that each is
    // written as data.
    for (const NdArray* value : {&f32, &widened}) {
      auto k = op(std::string("c") + std::to_string(at.size()), "Const");
      k->_value = *value;
      k->_shape = quarlix::Shape{n};
      k->_size = 4 * n;
      k->_content_prepared = true;
      feed(op("add", "Add"), {k, op("y")});
      k->write_op_data();
      at.push_back(k->cpu_addr());
    }
    // The second constant must land directly after the first, 4 * n bytes on.
    EXPECT_EQ(at[1], at[0] + 4 * n) << c.what;
    lib.flush();
    // The image must reach the end of the second value before either run is sliced out of it.
    ASSERT_GE(lib.cpu_image.size(), static_cast<std::size_t>(at[1] + 4 * n)) << c.what;
    const std::vector<uint8_t> from_held(lib.cpu_image.begin() + at[0], lib.cpu_image.begin() + at[0] + 4 * n);
    const std::vector<uint8_t> from_widened(lib.cpu_image.begin() + at[1], lib.cpu_image.begin() + at[1] + 4 * n);
    EXPECT_EQ(from_held, from_widened) << c.what;
    std::vector<uint8_t> bits_bytes(4 * c.bits.size());
    // The raw bits laid out as bytes in host order. memcpy is skipped for the empty case, where
    // data() may be null.
    if (!c.bits.empty()) std::memcpy(bits_bytes.data(), c.bits.data(), bits_bytes.size());
    EXPECT_EQ(from_held == bits_bytes, c.kept_as_held) << c.what;
  }
}

// The prepared image holds the common region only: a compile-time value that
// is a model output cannot be placed there and fails instead of vanishing.
TEST(OpsCoreEmission, PreparedOutputValueFails) {
  // The constant is itself fake_out and its Identity is an out. write_op_data must throw an
  // [ERROR] and book nothing.
  LibSession lib;
  auto c = constant("c", 3);
  auto id = alias("id", "Identity");
  feed(id, {c});
  id->reference_register(c);
  id->set_io_type("out");
  c->set_io_type("fake_out");
  c->confirm_cpu_addr_type();
  try {
    c->write_op_data();
    FAIL() << "no failure";
  } catch (const CompileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[ERROR] ", 0), 0u) << e.what();
  }
  EXPECT_EQ(cursors(), (Cursors{0, 0, 0, 0}));
}

// p0 to p7 get ids 0 to 7 and x gets 8. Records are written p3, p7, x, s, so records[2] is x.
TEST(OpsCoreEmission, OpRecordFields) {
  LibSession lib;
  // Inputs with program-order ids 3 and 7.
  std::vector<OpPtr> seq;
  for (int i = 0; i < 8; ++i) {
    seq.push_back(op("p" + std::to_string(i), "Const"));
    seq.back()->gen_op_id();
    seq.back()->_shape = quarlix::Shape{};
  }
  auto x = op("x", "Add");
  x->gen_op_id();
  feed(x, {seq[3], seq[7]});
  x->_shape = quarlix::Shape{1, 4};
  x->_priv_attr = {5, 0, -1};
  seq[3]->write_op_info();
  seq[7]->write_op_info();
  x->write_op_info();
  auto scalar = op("s", "Const");
  scalar->gen_op_id();
  scalar->_shape = quarlix::Shape{};
  scalar->write_op_info();
  lib.flush();
  ASSERT_EQ(lib.op_stream.records.size(), 4u);
  const auto& r = lib.op_stream.records[2];
  EXPECT_EQ(r.op_id, 8);
  // 20 is the type id of "Add" in the library's records.
  EXPECT_EQ(r.op_type_id, 20);
  EXPECT_EQ(r.input_ops_num, 2);
  // No data or command address was booked, so -1 is stored as 0xFFFFFFFF. The same holds for
  // cmd_addr and for the -1 attribute word.
  EXPECT_EQ(r.output_addr, 0xFFFFFFFFu);
  EXPECT_EQ(r.dim_num, 2);
  EXPECT_EQ(r.shape, (std::vector<int32_t>{1, 4}));
  // attr_size counts bytes: three 32-bit words give 12.
  EXPECT_EQ(r.attr_size, 12u);
  EXPECT_EQ(r.attr, (std::vector<uint32_t>{5, 0, 0xFFFFFFFFu}));
  EXPECT_EQ(r.cmd_addr, 0xFFFFFFFFu);
  EXPECT_EQ(r.addr_type, 1u);
  // Inputs already written are referred to by their record offsets.
  EXPECT_EQ(r.input_slots, (std::vector<int32_t>{lib.op_stream.records[0].offset, lib.op_stream.records[1].offset}));
  // The op keeps its own record offset in vacancy_info. Patching and input slots refer to that
  // offset.
  EXPECT_EQ(x->vacancy_info().op_offset, r.offset);
  const auto& s = lib.op_stream.records[3];
  EXPECT_EQ(s.input_ops_num, 0);
  EXPECT_EQ(s.dim_num, 0);
  EXPECT_EQ(s.attr_size, 0u);
  EXPECT_TRUE(s.attr.empty());
}

// write_op_info needs a shape, and an op without one throws.
TEST(OpsCoreEmission, RecordWithoutShapeFails) {
  LibSession lib;
  auto x = op("x", "Add");
  x->gen_op_id();
  EXPECT_THROW(x->write_op_info(), CompileError);
}

// A record written before its input's record has that slot open; patching
// fills it with the input's record offset. Commands get linked to the next
// executed op's first command.
TEST(OpsCoreEmission, PatchingAndLinks) {
  // a is written before b and later after it, so b's slot 0 is filled at write time and slot 1 is
  // left open until patching.
  LibSession lib;
  auto a = quarlix::make_op<McuOp>("a", "Relu");
  auto b = quarlix::make_op<McuOp>("b", "Neg");
  auto later = quarlix::make_op<McuOp>("later", "Tanh");
  for (auto& o : {OpPtr(a), OpPtr(b), OpPtr(later)}) {
    o->gen_op_id();
    o->_shape = quarlix::Shape{4};
    o->_size = 16;
  }
  feed(b, {a, later});
  // Two declared inputs put the open slot 1 within reach of the patch, unlike
  // OpenSlotBeyondTheDeclaredInputsFails.
  b->_input_num = 2;
  a->write_op_cmd(0);
  a->write_op_info();
  b->write_op_cmd(1);
  b->write_op_info();
  EXPECT_FALSE(b->vacancy_info().slot_open(0));
  EXPECT_TRUE(b->vacancy_info().slot_open(1));
  later->write_op_cmd(1);
  later->write_op_info();

  // set_next_exec_op stores the next op's npu_addr as _next_cmd_offset, and a null next op gives
  // -1. The flushed commands below carry those links.
  a->set_next_exec_op(b);
  b->set_next_exec_op(later);
  later->set_next_exec_op(nullptr);
  for (auto& o : {OpPtr(a), OpPtr(b), OpPtr(later)}) o->fill_vacancy_data();
  EXPECT_EQ(a->_next_cmd_offset, b->npu_addr());
  EXPECT_EQ(later->_next_cmd_offset, -1);
  // The patch request went to the library and is not kept: the record
  // below shows what it patched.
  EXPECT_EQ(b->rare()._vacancy_data, nullptr);
  lib.flush();

  ASSERT_EQ(lib.npu_cmds.size(), 3u);
  EXPECT_EQ(lib.npu_cmds[0].next, b->npu_addr());
  EXPECT_EQ(lib.npu_cmds[1].next, later->npu_addr());
  EXPECT_EQ(lib.npu_cmds[2].next, -1);
  const auto* rec = lib.op_stream.at(static_cast<int32_t>(b->vacancy_info().op_offset));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->input_slots,
            (std::vector<int32_t>{a->vacancy_info().op_offset, later->vacancy_info().op_offset}));
}

// x wrote no command, so its link stays -1 even though y has an address of 0x40.
TEST(OpsCoreEmission, LinkWithoutCommandIsSkipped) {
  LibSession lib;
  auto x = op("x"), y = op("y");
  y->_npu_addr = 0x40;
  x->set_next_exec_op(y);
  EXPECT_EQ(x->_next_cmd_offset, -1);
  x->fill_vacancy_data();  // nothing open: no request, no patch record built
  EXPECT_EQ(x->rare()._vacancy_data, nullptr);
  lib.flush();
}

// A slot the library left open but the op's patch does not reach fails
// rather than leaving a dangling reference in the record.
TEST(OpsCoreEmission, OpenSlotBeyondTheDeclaredInputsFails) {
  // later is written after x, so slot 0 stays open. With _input_num 0 no declared input covers it,
  // and patching must throw an [ERROR] naming x and slot 0.
  LibSession lib;
  auto x = op("x", "Switch"), later = op("later", "Const");
  x->gen_op_id();
  later->gen_op_id();
  x->_shape = quarlix::Shape{1};
  later->_shape = quarlix::Shape{1};
  feed(x, {later});
  x->_input_num = 0;
  x->write_op_info();
  later->write_op_info();
  ASSERT_TRUE(x->vacancy_info().slot_open(0));
  try {
    x->fill_vacancy_data();
    FAIL() << "no failure";
  } catch (const CompileError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("[ERROR] ", 0), 0u) << text;
    EXPECT_NE(text.find("x"), std::string::npos) << text;
    EXPECT_NE(text.find("slot 0"), std::string::npos) << text;
  }
}

// Of 34 inputs only the last, slot 33, is written after x, so it is the one open slot. Patching
// must fail and name it.
TEST(OpsCoreEmission, ForwardReferenceBeyondSlot32Fails) {
  LibSession lib;
  auto x = op("x", "AddN");
  x->gen_op_id();
  x->_shape = quarlix::Shape{1};
  OpList inputs;
  for (int i = 0; i < 34; ++i) {
    auto in = op("in" + std::to_string(i), "Const");
    in->gen_op_id();
    in->_shape = quarlix::Shape{1};
    inputs.push_back(in);
  }
  feed(x, inputs);
  x->_input_num = 34;
  for (int i = 0; i < 33; ++i) inputs[static_cast<std::size_t>(i)]->write_op_info();
  x->write_op_info();
  inputs[33]->write_op_info();
  try {
    x->fill_vacancy_data();
    FAIL() << "no failure";
  } catch (const CompileError& e) {
    EXPECT_NE(std::string(e.what()).find("slot 33"), std::string::npos) << e.what();
  }
}

// In the 16-bit mode a Transpose's commands are preceded by its private
// firmware command, which is the op's first command (npu_addr, where every
// link to the op goes) and leads on to its own first command.
TEST(OpsCoreEmission, ZrkTransposeGetsItsFirmwareCommandFirst) {
  // The session in 16-bit mode adds a "Firmware" command before the Transpose's Mcu. Relu gets no
  // such command, so three commands are written for the two ops.
  LibSession lib(/*zrk=*/true);
  auto t = quarlix::make_op<McuOp>("t", "Transpose");
  auto r = quarlix::make_op<McuOp>("r", "Relu");
  t->_size = 8;
  r->_size = 8;
  t->write_op_cmd(1);
  r->write_op_cmd(1);
  lib.flush();
  ASSERT_EQ(lib.npu_cmds.size(), 3u);
  EXPECT_EQ(lib.npu_cmds[0].name, "Firmware");
  EXPECT_EQ(lib.npu_cmds[0].aux, 10016u);
  EXPECT_EQ(lib.npu_cmds[1].name, "Mcu");
  EXPECT_EQ(t->npu_addr(), lib.npu_cmds[0].offset);
  EXPECT_EQ(lib.npu_cmds[0].next, lib.npu_cmds[1].offset);
  EXPECT_EQ(lib.npu_cmds[2].name, "Mcu");
  EXPECT_EQ(r->npu_addr(), lib.npu_cmds[2].offset);
  // The NPU cursor ends exactly where the last command ends.
  EXPECT_EQ(cursors().npu, static_cast<int64_t>(lib.npu_cmds[2].offset + lib.npu_cmds[2].size));
}

TEST(OpsCoreEmission, NoFirmwareCommandWithoutZrk) {
  LibSession lib;
  auto t = quarlix::make_op<McuOp>("t", "Transpose");
  t->_size = 8;
  t->write_op_cmd(0);
  lib.flush();
  ASSERT_EQ(lib.npu_cmds.size(), 1u);
  EXPECT_EQ(lib.npu_cmds[0].name, "Mcu");
  // Without the 16-bit mode only the Mcu is written, at NPU offset 0 since nothing was booked.
  EXPECT_EQ(t->npu_addr(), 0);
}

// The MCU command of an alias reserves no CPU memory: its CPU addresses are
// its target's, or -1 without one.
TEST(OpsCoreEmission, AliasMcuCommand) {
  LibSession lib;
  book("CPU_COMMON_SIZE", 0x10);
  book("NPU_SIZE", 0x20);
  // An alias kind of op (OpsRefBase) writing one MCU command through the same writer as McuOp.
  struct AliasMcu : quarlix::OpsRefBase {
    AliasMcu(const std::string& name, const std::string& type) : OpsRefBase(name, nullptr) { set_type(type); }
    void _calc_common_addr(int need_append) override { _calc_mcu_addr(need_append); }
  };
  auto unlinked = quarlix::make_op<AliasMcu>("read", "TensorArrayReadV3");
  unlinked->_size = 64;
  unlinked->write_op_cmd(0);
  // With no target, its CPU addresses stay -1. Its command still goes to the NPU cursor at 0x20,
  // and the common cursor stays at 0x10.
  EXPECT_EQ(unlinked->_cpu_addr, -1);
  EXPECT_EQ(unlinked->_cpu_start_addr, -1);
  EXPECT_EQ(unlinked->npu_addr(), 0x20);
  Cursors after = cursors();
  EXPECT_EQ(after.common, 0x10);
  EXPECT_GT(after.npu, 0x20);

  auto target = op("target");
  target->_cpu_addr = 0x300;
  target->_cpu_start_addr = 0x200;
  auto linked = quarlix::make_op<AliasMcu>("sw", "Switch");
  linked->reference_register(target);
  linked->_size = 64;
  linked->write_op_cmd(1);
  // Linked, it copies the target's CPU addresses, and its command follows right after the first at
  // the old NPU cursor.
  EXPECT_EQ(linked->_cpu_addr, 0x300);
  EXPECT_EQ(linked->_cpu_start_addr, 0x200);
  EXPECT_EQ(linked->npu_addr(), after.npu);
  EXPECT_EQ(cursors().common, 0x10);
  lib.flush();
  ASSERT_EQ(lib.npu_cmds.size(), 2u);
  // 56 and 60 are the library's type ids for "TensorArrayReadV3" and "Switch".
  EXPECT_EQ(lib.npu_cmds[0].aux, 56u);
  EXPECT_EQ(lib.npu_cmds[1].aux, 60u);
}

TEST(OpsCoreEmission, ModelInputAliasOwnsNoData) {
  LibSession lib;
  auto x = quarlix::make_op<McuOp>("x", "Relu");
  // A fake_in op owns no data of its own: write_op_cmd throws and books nothing.
  x->set_io_type("fake_in");
  x->_size = 16;
  EXPECT_THROW(x->write_op_cmd(0), CompileError);
  EXPECT_EQ(cursors(), (Cursors{0, 0, 0, 0}));
}

// Only a flag of exactly 1 below the declared input count asks for a patch;
// with nothing open and no attribute patch no request is made (no library
// is loaded here, so a request would fail).
TEST(OpsCoreEmission, NoPatchRequestWithoutOpenSlots) {
  // No LibSession is opened. The flags 2 and -1 are not 1, so no slot is open and
  // fill_vacancy_data must not reach the library.
  auto x = op("x");
  feed(x, {op("a"), op("b")});
  x->_input_num = 2;
  quarlix::cmdlink::VacancyInfo info{};
  info.op_input_ops_index[0] = 2;
  info.op_input_ops_index[1] = -1;
  x->_vacancy_info.assign(info);
  x->fill_vacancy_data();
  EXPECT_EQ(x->rare()._vacancy_data, nullptr);
}

// An attribute patch goes to the library even when no input slot is open.
TEST(OpsCoreEmission, AttributePatchWithNeedFill) {
  LibSession lib;
  auto x = op("x", "LoopWait");
  x->gen_op_id();
  x->_shape = quarlix::Shape{1};
  x->_priv_attr = {0};
  x->write_op_info();
  // The patch targets the attribute offset that write_op_info recorded, with one new word of 4
  // bytes.
  x->vacancy_data().op_attr_offset = x->vacancy_info().op_attr_offset;
  x->vacancy_data().op_attr[0] = 0x1234;
  x->vacancy_data().op_attr_size = 4;
  // The true argument sends the request with no input slot open. The flushed record's only
  // attribute word becomes 0x1234.
  x->fill_vacancy_data(true);
  lib.flush();
  ASSERT_EQ(lib.op_stream.records.size(), 1u);
  EXPECT_EQ(lib.op_stream.records[0].attr, (std::vector<uint32_t>{0x1234}));
}
