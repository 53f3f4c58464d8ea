// The op's text, byte for byte.
#include "op_links.h"
#include "quarlix/core/ndarray.h"

using namespace optest;
using quarlix::NdArray;

namespace {
// Every dump ends in this rule of 72 '=' characters. NoneValueAndEndsWithoutLineBreak takes the
// last 73 characters, which are the line break before the rule plus the rule itself.
const std::string kRule(72, '=');
}

// Ids follow the order of gen_op_id calls, starting at 0 in each test. data gets 0 and w gets 1,
// the three fillers take 2 to 4, conv gets 5 and relu gets 6. These are the "index: 5", "data 0, w
// 1" and "relu: 6" of the expected text.
TEST(OpsCoreDump, WorkedExample) {
  auto data = op("data"), w = op("w");
  data->gen_op_id();
  w->gen_op_id();
  for (int i = 0; i < 3; ++i) op("filler")->gen_op_id();
  auto conv = op("conv1", "Conv2D"), relu = op("relu");
  conv->gen_op_id();
  relu->gen_op_id();
  feed(conv, {data, w});
  feed(relu, {conv});
  conv->_shape = quarlix::Shape{1, 16, 16, 8};
  conv->_device = "npu";
  conv->_exe_info = "exe";
  // _tail_cmd_offset is printed as self_last_npu_addr and _next_cmd_offset as next_npu_addr. Each
  // number is printed in hex with a 0x prefix, so 0x140 stays 0x140.
  conv->_tail_cmd_offset = 0x140;
  conv->_next_cmd_offset = 0x200;
  conv->_npu_start_addr = 0x100;
  conv->_npu_addr = 0x100;
  conv->_cpu_start_addr = 0;
  conv->_cpu_addr = 0;
  conv->_size = 0x800;
  EXPECT_EQ(conv->str(),
            "op_name: conv1, index: 5, type: Conv2D\n"
            "shape: [1, 16, 16, 8], device: npu, io_type: \n"
            "content_prepared: False, exe_info: exe\n"
            "input:\n"
            "\tdata 0, w 1, \n"
            "output:\n"
            "\trelu: 6  \n"
            "self_last_npu_addr: 0x140, next_npu_addr: 0x200\n"
            "npu_start_addr: 0x100, npu_addr: 0x100, \n"
            "cpu_start_addr: 0x0, cpu_addr: 0x0, size: 0x800, cpu_addr_type: 1\n" +
                kRule);
}

// Unset addresses and offsets are -1 and print as "0x-1". The size prints 0x0, an unset shape
// prints None, exe_info prints unknown and cpu_addr_type prints 1. Empty input and output lists
// still keep their tab line.
TEST(OpsCoreDump, FreshOpWithoutLinks) {
  auto a = op("a");
  a->gen_op_id();
  EXPECT_EQ(a->str(),
            "op_name: a, index: 0, type: \n"
            "shape: None, device: , io_type: \n"
            "content_prepared: False, exe_info: unknown\n"
            "input:\n"
            "\t\n"
            "output:\n"
            "\t\n"
            "self_last_npu_addr: 0x-1, next_npu_addr: 0x-1\n"
            "npu_start_addr: 0x-1, npu_addr: 0x-1, \n"
            "cpu_start_addr: 0x-1, cpu_addr: 0x-1, size: 0x0, cpu_addr_type: 1\n" +
                kRule);
}

// The optional lines: value, ref_op, attr, extra_info.
TEST(OpsCoreDump, OptionalLines) {
  // t gets id 0 and r gets id 1, which the ref_op and input lines show as "const_t 0". The value
  // and ref_op lines come between content_prepared and input, and attr and extra_info come between
  // output and the addresses.
  auto t = op("const_t", "Const");
  t->gen_op_id();
  auto r = alias("sw", "Switch_1");
  r->gen_op_id();
  r->reference_register(t);
  feed(r, {t});
  // An empty Shape prints "[]", unlike an unset shape, which prints None.
  r->_shape = quarlix::Shape{};
  r->_value = NdArray::from_list({1.0, 2.0, 3.0, 4.0});
  r->_content_prepared = true;
  // Each attribute word is printed in hex followed by ", ", so {3, 255, -1} becomes "0x3, 0xff,
  // 0x-1, ".
  r->_priv_attr = {3, 255, -1};
  r->_extra_info = "aux: 1";
  r->_io_type = "fake_out";
  r->_cpu_addr_type = 4;
  EXPECT_EQ(r->str(),
            "op_name: sw, index: 1, type: Switch_1\n"
            "shape: [], device: , io_type: fake_out\n"
            "content_prepared: True, exe_info: unknown\n"
            "value: [1.0, 2.0, 3.0, 4.0]\n"
            "ref_op: const_t 0\n"
            "input:\n"
            "\tconst_t 0, \n"
            "output:\n"
            "\t\n"
            "attr: 0x3, 0xff, 0x-1, \n"
            "extra_info: aux: 1\n"
            "self_last_npu_addr: 0x-1, next_npu_addr: 0x-1\n"
            "npu_start_addr: 0x-1, npu_addr: 0x-1, \n"
            "cpu_start_addr: 0x-1, cpu_addr: 0x-1, size: 0x0, cpu_addr_type: 4\n" +
                kRule);
}

// The value line appears for four elements and is left out for five or for none. A tuple prints in
// parentheses, with a trailing comma when it has one element. Floats print as 1e-05 and 1e+16,
// ints and bools print as such, and a float32 0.1 prints in its widened double form.
TEST(OpsCoreDump, ValueLine) {
  struct Case {
    NdArray value;
    bool tuple;
    std::string line;  // empty: no value line
  };
  const std::vector<Case> cases = {
      {NdArray::from_list({1.0, 2.0, 3.0, 4.0}), false, "value: [1.0, 2.0, 3.0, 4.0]\n"},
      {NdArray::from_list({1.0, 2.0, 3.0, 4.0, 5.0}), false, ""},
      {NdArray::from_list({}), false, ""},
      {NdArray::from_list({0.5}), true, "value: (0.5,)\n"},
      {NdArray::from_list({0.5, 2.0}), true, "value: (0.5, 2.0)\n"},
      {NdArray::from_list({2.0, 0.00001, 1e16}), false, "value: [2.0, 1e-05, 1e+16]\n"},
      {NdArray::from_int_list({2, -3}), false, "value: [2, -3]\n"},
      {NdArray::from_bools({2}, {true, false}), false, "value: [True, False]\n"},
      {NdArray::scalar(0.1f), false, "value: [0.10000000149011612]\n"},
  };
  for (const Case& c : cases) {
    auto a = op("v");
    a->gen_op_id();
    a->_value = c.value;
    a->_value_is_tuple = c.tuple;
    const std::string text = a->str();
    const std::string head = "content_prepared: False, exe_info: unknown\n";
    // The text is cut just after the content_prepared line. Without a value line, what follows
    // must start with "input:", which rfind at 0 checks.
    const auto at = text.find(head) + head.size();
    const std::string rest = text.substr(at);
    if (c.line.empty())
      EXPECT_EQ(rest.rfind("input:", 0), 0u) << c.value.flat_repr();
    else
      EXPECT_EQ(rest.substr(0, c.line.size()), c.line);
  }
}

// An op with no value at all has no "value:" anywhere, and its text stops right after the rule
// with no trailing line break.
TEST(OpsCoreDump, NoneValueAndEndsWithoutLineBreak) {
  auto a = op("a");
  a->gen_op_id();
  const std::string text = a->str();
  EXPECT_EQ(text.find("value:"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 73), "\n" + kRule);
}
