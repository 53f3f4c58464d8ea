// The MCU model on what the compiler really writes: small graphs compiled by
// the real quarlix program, every MCU command of the container run through
// run_mcu over a memory seeded with the prepared CPU image and the model
// inputs, and the outputs compared with TensorFlow's results worked out here.
#include <array>
#include <cmath>
#include <limits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode.h"
#include "device.h"
#include "fake_memory.h"
#include "program_check.h"
#include "test_helper.h"

namespace {

using qtestdev::FakeMemory;
using Values = std::vector<float>;

const std::string kBase =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n"
    "DEBUG_INFO_ENABLE: true\n";

// Compiles `fixture` with `yaml` and reads the container. `whole_check`:
// through run_quarlix, which also runs the whole-program check.
qcheck::Program compile(const qtest::TempDir& dir, const std::string& fixture, const std::string& yaml,
                        bool whole_check = true) {
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + yaml);
  const qtest::RunResult r = whole_check ? qtest::run_quarlix({"compile", "net.yaml"}, dir.path())
                                         : qtest::run_program(qtest::bin_dir() + "/quarlix",
                                                              {"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
  return qcheck::read_container(qtest::read_file(dir.file("out.bin")));
}

struct Ran {
  FakeMemory mem;
  std::vector<int32_t> types;  // the MCU op types run, in stream order
  std::vector<std::string> other;  // commands of other kinds met
};

// The regions of the program, with the prepared CPU image and `inputs` (by
// model input name) in place.
void seed(const qcheck::Program& p, const std::map<std::string, Values>& inputs, FakeMemory& mem) {
  mem.add_region(1, p.head.value("cpu_content_len", int64_t{0}));
  mem.add_region(3, p.head.value("cpu_in_len", int64_t{0}));
  mem.add_region(4, p.head.value("cpu_out_len", int64_t{0}));
  if (!p.cpu.empty()) mem.put_bytes(1, 0, p.cpu);
  for (const auto& io : p.head.at("ops"))
    if (io.value("io_type", -1) == 0) {
      const std::string name = io.at("op_name");
      ASSERT_TRUE(inputs.count(name)) << name;
      mem.write(3, io.at("cpu_addr").get<int64_t>(), inputs.at(name));
    }
}

// The MCU op an Mcu command starts: the record it names and its inputs.
qdevice::McuOp mcu_op(const qcheck::Program& p, const qxfile::Command& c) {
  qdevice::McuOp op;
  for (const auto& r : p.ops.records)
    if (r.cmd_addr == static_cast<uint32_t>(c.offset) && r.op_type_id == static_cast<int32_t>(c.aux)) op.rec = &r;
  // In the 16-bit mode a Transpose's first command is its firmware command,
  // right before its Mcu command: the record names that one.
  for (std::size_t i = 1; !op.rec && i < p.npu.size(); ++i)
    if (p.npu[i].offset == c.offset && p.npu[i - 1].name == "Firmware" && p.npu[i - 1].aux == c.aux)
      for (const auto& r : p.ops.records)
        if (r.cmd_addr == static_cast<uint32_t>(p.npu[i - 1].offset) && r.op_type_id == static_cast<int32_t>(c.aux))
          op.rec = &r;
  op.flag = c.ints.empty() ? 0 : c.ints[0];
  op.ops = &p.ops;
  if (op.rec)
    for (int32_t slot : op.rec->input_slots) op.inputs.push_back(p.ops.at(slot));
  return op;
}

// Runs the program's MCU commands in stream order (the program has no
// branches) over the seeded memory. Commands of other kinds are listed in
// `other` and skipped.
void run_program(const qcheck::Program& p, const std::map<std::string, Values>& inputs, Ran& ran) {
  seed(p, inputs, ran.mem);
  for (const qxfile::Command& c : p.npu) {
    if (c.name != "Mcu") {
      ran.other.push_back(c.name);
      continue;
    }
    const qdevice::McuOp op = mcu_op(p, c);
    ASSERT_NE(op.rec, nullptr) << "no op record for the MCU command at " << c.offset;
    ran.types.push_back(op.rec->op_type_id);
    bool known = false;
    ASSERT_NO_THROW(known = qdevice::run_mcu(ran.mem, op)) << "op " << op.rec->op_id << " type " << op.rec->op_type_id;
    ASSERT_TRUE(known) << "type " << op.rec->op_type_id;
  }
}

Values output(const qcheck::Program& p, Ran& ran, const std::string& name) {
  for (const auto& io : p.head.at("ops"))
    if (io.value("io_type", -1) == 1 && io.value("op_name", std::string()) == name) {
      int64_t n = 1;
      for (const auto& d : io.at("shape")) n *= d.get<int64_t>();
      return ran.mem.read(4, io.at("cpu_addr").get<int64_t>(), n);
    }
  ADD_FAILURE() << "no model output " << name;
  return {};
}

void expect_near(const Values& got, const Values& want, const std::string& what, float tol) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (tol == 0.0f)
      EXPECT_EQ(got[i], want[i]) << what << " [" << i << "]";
    else
      EXPECT_NEAR(got[i], want[i], tol * std::max(1.0f, std::fabs(want[i]))) << what << " [" << i << "]";
  }
}

// x[i][j] = 10 * i + j, the input of the selection graph.
float x_at(int i, int j) { return static_cast<float>(10 * i + j); }

}  // namespace

TEST(McuOnCompiledPrograms, SelectionsAsTensorFlowMakesThem) {
  for (const char* mode : {"", "ZRK: true\n"}) {
    SCOPED_TRACE(*mode ? "16-bit elements" : "float32 elements");
    qtest::TempDir dir;
    const qcheck::Program p = compile(
        dir, "mcu_slicing", std::string(mode) + "INPUT_OPS: {x: [2, 6]}\nOUTPUT_OPS: [ss, pk, pk2, tr]\n");
    Values x;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 6; ++j) x.push_back(x_at(i, j));
    Ran ran{FakeMemory(p.ops.elem_bytes ? static_cast<int>(p.ops.elem_bytes) : 4, 5), {}, {}};
    run_program(p, {{"x", x}}, ran);
    for (const std::string& kind : ran.other) EXPECT_EQ(kind, "Firmware") << "only MCU commands expected";
    // x[:, 5:0:-2]
    expect_near(output(p, ran, "ss"), {x_at(0, 5), x_at(0, 3), x_at(0, 1), x_at(1, 5), x_at(1, 3), x_at(1, 1)},
                "strided slice", 0);
    // stack([x[:, 4:6], x[:, 0:2]], axis=1): [2, 2, 2]
    expect_near(output(p, ran, "pk"),
                {x_at(0, 4), x_at(0, 5), x_at(0, 0), x_at(0, 1), x_at(1, 4), x_at(1, 5), x_at(1, 0), x_at(1, 1)},
                "split packed", 0);
    // stack([x[:, 5], x[:, 0], x[:, 3]], axis=-1): [2, 3]
    expect_near(output(p, ran, "pk2"), {x_at(0, 5), x_at(0, 0), x_at(0, 3), x_at(1, 5), x_at(1, 0), x_at(1, 3)},
                "unpack packed", 0);
    // transpose(reshape(x, [2, 3, 2]), [1, 0, 2]): [3, 2, 2]
    Values tr;
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 2; ++k) tr.push_back(x_at(i, 2 * j + k));
    expect_near(output(p, ran, "tr"), tr, "transpose", 0);
  }
}

TEST(McuOnCompiledPrograms, ElementwiseAsTensorFlowComputesIt) {
  qtest::TempDir dir;
  const qcheck::Program p =
      compile(dir, "mcu_elementwise",
              "ACT_FUNC_USE_NPU: false\nINPUT_OPS: {a: [2, 3], v: [3]}\n"
              "OUTPUT_OPS: [not, eq, sqd, div, quarter, pow, sm, neg, relu, rt, lg]\n");
  const Values a{1, -2, 3, 0.5f, 2, -6};
  const Values v{1, 2, -3};
  Ran ran;
  run_program(p, {{"a", a}, {"v", v}}, ran);
  EXPECT_TRUE(ran.other.empty()) << ran.other.size() << " commands of other kinds";
  Values not_either, eq, sqd, div, quarter, pow, sm, neg, relu, rt, lg;
  for (int i = 0; i < 2; ++i) {
    double row_max = -1e30, row_sum = 0;
    for (int j = 0; j < 3; ++j) row_max = std::max(row_max, static_cast<double>(a[3 * i + j]));
    for (int j = 0; j < 3; ++j) row_sum += std::exp(a[3 * i + j] - row_max);
    for (int j = 0; j < 3; ++j) {
      const float x = a[static_cast<std::size_t>(3 * i + j)], y = v[static_cast<std::size_t>(j)];
      not_either.push_back(!(x < y || y == x) ? 1.0f : 0.0f);
      eq.push_back(y == x ? 1.0f : 0.0f);
      sqd.push_back((x - y) * (x - y));
      div.push_back(x / y);
      quarter.push_back(x / 4.0f);
      pow.push_back(static_cast<float>(std::pow(static_cast<double>(y), i == 0 ? 2.0 : 3.0)));
      sm.push_back(static_cast<float>(std::exp(x - row_max) / row_sum));
      neg.push_back(static_cast<float>(-std::tanh(1.0 / (1.0 + std::exp(-static_cast<double>(x))))));
      relu.push_back(x > 0 ? x : 0.0f);
    }
  }
  for (float y : v) {
    rt.push_back(std::fabs(y));
    lg.push_back(static_cast<float>(std::log(std::fabs(static_cast<double>(y)))));
  }
  expect_near(output(p, ran, "not"), not_either, "logical not of less or equal", 0);
  expect_near(output(p, ran, "eq"), eq, "equal", 0);
  expect_near(output(p, ran, "sqd"), sqd, "squared difference", 0);
  expect_near(output(p, ran, "div"), div, "realdiv", 0);
  expect_near(output(p, ran, "quarter"), quarter, "div by one element", 0);
  expect_near(output(p, ran, "pow"), pow, "pow", 1e-6f);
  expect_near(output(p, ran, "sm"), sm, "softmax", 1e-6f);
  expect_near(output(p, ran, "neg"), neg, "neg of tanh of sigmoid", 1e-6f);
  expect_near(output(p, ran, "relu"), relu, "relu", 0);
  expect_near(output(p, ran, "rt"), rt, "sqrt of square", 1e-6f);
  expect_near(output(p, ran, "lg"), lg, "log of reciprocal of rsqrt", 1e-6f);
}

TEST(McuOnCompiledPrograms, TensorArrayWithoutALoop) {
  qtest::TempDir dir;
  // Without the whole-program check: it takes the records of the scatter
  // rows (an address at the cursor, no bytes booked) and of the scatter
  // (address -1, read as the write's flow) for data places.
  const qcheck::Program p = compile(
      dir, "mcu_tensor_array", "INPUT_OPS: {x: [2, 2], y: [2]}\nOUTPUT_OPS: [neg, gather]\n", false);
  Ran ran;
  run_program(p, {{"x", {1, 2, 3, 4}}, {"y", {5, 6}}}, ran);
  EXPECT_TRUE(ran.other.empty()) << ran.other.size() << " commands of other kinds";
  // Rows of x go to elements 2 and 0; y to element 1.
  expect_near(output(p, ran, "neg"), {-1, -2}, "neg of element 2", 0);
  expect_near(output(p, ran, "gather"), {5, 6, 1, 2, 3, 4}, "elements 1, 2, 0", 0);
}

// TensorFlow's Div of integers truncates the quotient (7 / 2 = 3,
// -7 / 2 = -3); the device carries every value as a float and divides as
// floats, and no op type of it truncates or floors. So the compiler refuses
// a run-time integer division rather than write 3.5 and -3.5.
TEST(McuOnCompiledPrograms, IntegerDivisionAtRunTimeIsRefused) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "mcu_int_div", "model.pb");
  qtest::write_config(dir, kBase + "INPUT_OPS: {a: [2], b: [2]}\nOUTPUT_OPS: [q]\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[ERROR] Div q: integer division at run time is not supported\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[ERROR]"), r.out.rfind("[ERROR]")) << r.out;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
}

TEST(McuOnCompiledPrograms, PaddedPlanesFeedTheNpuAndConvertersReadItsPlanes) {
  qtest::TempDir dir;
  const qcheck::Program p =
      compile(dir, "mcu_conv_pool", "INPUT_OPS: {x: [1, 3, 3, 2]}\nOUTPUT_OPS: [conv, pool]\n");
  Values x;
  for (int k = 0; k < 18; ++k) x.push_back(static_cast<float>(k + 1));  // NHWC, (h * 3 + w) * 2 + c
  FakeMemory mem;
  seed(p, {{"x", x}}, mem);
  std::vector<int32_t> seen;
  for (std::size_t i = 0; i < p.npu.size(); ++i) {
    if (p.npu[i].name != "Mcu") continue;
    const qdevice::McuOp op = mcu_op(p, p.npu[i]);
    ASSERT_NE(op.rec, nullptr);
    const qxfile::OpRecord& rec = *op.rec;
    seen.push_back(rec.op_type_id);
    if (rec.op_type_id == 35 || rec.op_type_id == 36) {
      SCOPED_TRACE(rec.op_type_id);
      ASSERT_TRUE(qdevice::run_mcu(mem, op));
      // SAME over 3 with a window of 2: one row and one column of padding
      // after the data, for the stride-1 convolution and the stride-2
      // pooling alike.
      ASSERT_EQ(rec.attr.size(), 6u);
      EXPECT_EQ(std::vector<uint32_t>(rec.attr.begin(), rec.attr.begin() + 5), (std::vector<uint32_t>{1, 0, 1, 0, 1}));
      const float fill = rec.op_type_id == 35 ? 0.0f : -std::numeric_limits<float>::infinity();
      Values planes;
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 4; ++y)
          for (int xx = 0; xx < 4; ++xx) planes.push_back(y < 3 && xx < 3 ? x[static_cast<std::size_t>((y * 3 + xx) * 2 + c)] : fill);
      expect_near(mem.read(1, rec.attr[5], 32), planes, "padded planes", 0);
      // The NPU command right after it reads those planes.
      ASSERT_LT(i + 1, p.npu.size());
      const qxfile::Command& next = p.npu[i + 1];
      EXPECT_EQ(next.name, rec.op_type_id == 35 ? "Conv2D" : "Pool");
      ASSERT_FALSE(next.operands.empty());
      EXPECT_EQ(next.operands[0].addr_type, 1u);
      EXPECT_EQ(static_cast<uint32_t>(next.operands[0].offset), rec.attr[5]);
      EXPECT_EQ(next.operands[0].dims, (std::array<int32_t, 4>{1, 2, 4, 4}));
    } else if (rec.op_type_id == 5003 || rec.op_type_id == 5004) {
      SCOPED_TRACE(rec.op_type_id);
      // What the NPU leaves: planes [N, C, H, W], here 0, 1, 2, ...
      const qxfile::OpRecord& in = *op.inputs.at(0);
      ASSERT_EQ(in.shape.size(), 4u);
      const int h = in.shape[1], w = in.shape[2], ch = in.shape[3];
      Values nchw;
      for (int k = 0; k < h * w * ch; ++k) nchw.push_back(static_cast<float>(k));
      mem.write(in.addr_type, in.output_addr, nchw);
      ASSERT_TRUE(qdevice::run_mcu(mem, op));
      Values nhwc;
      for (int y = 0; y < h; ++y)
        for (int xx = 0; xx < w; ++xx)
          for (int c = 0; c < ch; ++c) nhwc.push_back(static_cast<float>((c * h + y) * w + xx));
      int64_t n = 1;
      for (int32_t d : rec.shape) n *= d;
      expect_near(mem.read(rec.addr_type, rec.output_addr, n), nhwc, "converted to NHWC", 0);
    }
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{35, 5003, 36, 5004}));
}

TEST(McuOnCompiledPrograms, BroadcastStepsFillWhatTheNpuReads) {
  qtest::TempDir dir;
  // Without the whole-program check: it takes the work space of an output
  // op's MCU step for one buffer of the output's size, where the Add books
  // two.
  const qcheck::Program p =
      compile(dir, "mcu_broadcast_steps",
              "INPUT_OPS: {a: [2, 1], b: [1, 3], m: [2, 3], v: [3]}\nOUTPUT_OPS: [add, mul, pow]\n", false);
  FakeMemory mem;
  seed(p, {{"a", {1, 2}}, {"b", {10, 20, 30}}, {"m", {1, 2, 3, 4, 5, 6}}, {"v", {7, 8, 9}}}, mem);
  // What each NPU command after an MCU step reads, by the op type of the step.
  const std::map<int32_t, std::vector<Values>> want = {
      {20, {{1, 1, 1, 2, 2, 2}, {10, 20, 30, 10, 20, 30}}},  // add: both broadcast
      {22, {{1, 2, 3, 4, 5, 6}, {1, 1, 1, 2, 2, 2}}},        // mul: the second only
      {5017, {{7, 8, 9, 7, 8, 9}}},                          // pow: the base
  };
  std::vector<int32_t> seen;
  for (std::size_t i = 0; i < p.npu.size(); ++i) {
    if (p.npu[i].name != "Mcu") continue;
    const qdevice::McuOp op = mcu_op(p, p.npu[i]);
    ASSERT_NE(op.rec, nullptr);
    const int32_t type = op.rec->op_type_id;
    seen.push_back(type);
    SCOPED_TRACE(type);
    ASSERT_TRUE(qdevice::run_mcu(mem, op));
    ASSERT_TRUE(want.count(type));
    // The commands that follow up to the next MCU command read the values
    // the step prepared, operand by operand, run after run.
    std::vector<Values> read(want.at(type).size());
    for (std::size_t j = i + 1; j < p.npu.size() && p.npu[j].name != "Mcu"; ++j)
      for (std::size_t k = 0; k < read.size(); ++k) {
        const qxfile::Operand& o = p.npu[j].operands.at(k);
        const Values v = mem.read(o.addr_type, o.offset, o.length);
        read[k].insert(read[k].end(), v.begin(), v.end());
      }
    for (std::size_t k = 0; k < read.size(); ++k) expect_near(read[k], want.at(type)[k], "operand " + std::to_string(k), 0);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{20, 22, 5017}));
}

TEST(McuOnCompiledPrograms, HandOverStepsStandBeforeTheCommandsTheyFeed) {
  qtest::TempDir dir;
  const qcheck::Program p =
      compile(dir, "mcu_hand_over", "INPUT_OPS: {a: [3, 3], c: [1]}\nOUTPUT_OPS: [div, sm]\n");
  FakeMemory mem;
  seed(p, {{"a", {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"c", {8}}}, mem);
  std::vector<int32_t> seen;
  for (std::size_t i = 0; i < p.npu.size(); ++i) {
    if (p.npu[i].name != "Mcu") continue;
    const qdevice::McuOp op = mcu_op(p, p.npu[i]);
    ASSERT_NE(op.rec, nullptr);
    const int32_t type = op.rec->op_type_id;
    seen.push_back(type);
    SCOPED_TRACE(type);
    if (type == 5015) {
      // Div_1: 1/divisor, flagged, right before the multiplication it feeds.
      EXPECT_EQ(op.flag, 1);
      ASSERT_TRUE(qdevice::run_mcu(mem, op));
      expect_near(mem.read(op.rec->addr_type, op.rec->output_addr, 1), {0.125f}, "reciprocal", 0);
      ASSERT_LT(i + 1, p.npu.size());
      EXPECT_EQ(p.npu[i + 1].name, "OneMultiplier");
      EXPECT_EQ(p.npu[i + 1].operands.at(0).length, 9u);
    } else if (type == 5005) {
      // Softmax_2: a copy of the three row sums, flagged, right before the
      // three row divisions it feeds.
      EXPECT_EQ(op.flag, 1);
      const qxfile::OpRecord& sums = *op.inputs.at(0);
      mem.write(sums.addr_type, sums.output_addr, {6, 15, 24});  // what the SumAll commands leave
      ASSERT_TRUE(qdevice::run_mcu(mem, op));
      expect_near(mem.read(op.rec->addr_type, op.rec->output_addr, 3), {6, 15, 24}, "row sums", 0);
      for (std::size_t k = 1; k <= 3; ++k) {
        ASSERT_LT(i + k, p.npu.size());
        EXPECT_EQ(p.npu[i + k].name, "DivScalar");
      }
    } else {
      // Div_2 and Softmax_4 move no data.
      EXPECT_TRUE(type == 5016 || type == 5007);
      EXPECT_TRUE(qdevice::run_mcu(mem, op));
    }
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{5015, 5016, 5005, 5007}));
}
