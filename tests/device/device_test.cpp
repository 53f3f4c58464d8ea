// The device model end to end: small graphs compiled by the real quarlix,
// run by the real qxrun on known inputs, their outputs compared with values
// worked out here; and hand-corrupted containers the device must stop on.
#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode.h"
#include "half.h"
#include "program_check.h"
#include "test_helper.h"

namespace {

using Values = std::vector<double>;

const std::string kBase = "NPU_UNIT: NPU32\nSECURE: false\nPB_FILE: model.pb\nOUTPUT_FILE: out.bin\n";

// The 16-bit modes beside the plain one. ZRK stores 16-bit elements; FLOAT16
// only reaches the command library's settings.
struct Mode {
  const char* name;
  const char* yaml;
  bool half;
};
const Mode kModes[] = {{"float32", "", false},
                       {"zrk", "ZRK: true\n", true},
                       {"float16_e5", "FLOAT16: true\nFLOAT16_EXP_BITS: 5\n", false},
                       {"float16_e8", "FLOAT16: true\nFLOAT16_EXP_BITS: 8\n", false}};

struct QxRun {
  int status = -1;
  std::vector<std::vector<float>> out;
  nlohmann::json info;
  std::string err;
};

// Compiles `fixture` in `dir` with the given settings; the container path,
// or empty after a failure (reported).
std::string compile(const qtest::TempDir& dir, const std::string& fixture, const std::string& yaml) {
  qtest::copy_fixture(dir, fixture, "model.pb");
  qtest::write_config(dir, kBase + (yaml.find("COMPRESS:") == std::string::npos ? "COMPRESS: false\n" : "") + yaml);
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (r.status != 0 || r.out.find("Compile OK.") == std::string::npos) return "";
  return dir.file("out.bin");
}

QxRun qxrun(const std::string& container, const std::vector<Values>& inputs, std::size_t outputs,
            const std::vector<std::string>& extra = {}) {
  qtest::TempDir io;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::string bytes;
    for (double v : inputs[k]) {
      const auto f = static_cast<float>(v);
      bytes.append(reinterpret_cast<const char*>(&f), 4);
    }
    qtest::write_file(io.file("in" + std::to_string(k) + ".bin"), bytes);
  }
  std::vector<std::string> args = {container, io.path(), io.path()};
  args.insert(args.end(), extra.begin(), extra.end());
  const qtest::RunResult r = qtest::run_program(QXRUN_PATH, args);
  QxRun q;
  q.status = r.status;
  q.err = r.err;
  if (qtest::file_exists(io.file("run.json"))) q.info = nlohmann::json::parse(qtest::read_file(io.file("run.json")));
  for (std::size_t k = 0; k < outputs && q.status == 0; ++k) {
    const std::string bytes = qtest::read_file(io.file("out" + std::to_string(k) + ".bin"));
    std::vector<float> v(bytes.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
    q.out.push_back(v);
  }
  return q;
}

// Element by element, within `rel` of the expected value (and 1e-6 near 0).
void expect_near(const std::vector<float>& got, const Values& want, double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], rel * std::fabs(want[i]) + 1e-6) << what << " element " << i;
}

double tolerance(const Mode& m, double plain = 1e-6) { return m.half ? 2e-3 : plain; }

// A model output, its expected values and, for an approximation, the
// relative error allowed beyond the rounding of the mode.
struct Out {
  std::string name;
  Values want;
  double rel = 0;
};

// Runs the compiled fixture in each of `modes` and checks each output.
void check_modes(const std::string& fixture, const std::string& inputs_yaml, const std::vector<Values>& inputs,
                 const std::vector<Out>& outputs, const std::vector<Mode>& modes = std::vector<Mode>(std::begin(kModes), std::end(kModes))) {
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    qtest::TempDir dir;
    std::string outs = "OUTPUT_OPS: [";
    for (std::size_t i = 0; i < outputs.size(); ++i) outs += (i ? ", " : "") + outputs[i].name;
    const std::string c = compile(dir, fixture, inputs_yaml + outs + "]\n" + m.yaml);
    if (c.empty()) continue;
    const QxRun r = qxrun(c, inputs, outputs.size());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.info["error"].is_null());
    ASSERT_EQ(r.out.size(), outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i)
      expect_near(r.out[i], outputs[i].want, std::max(tolerance(m), outputs[i].rel), outputs[i].name);
  }
}

// ------------------------------------------------------------ reference values

Values matmul(const Values& a, const Values& b, int n, int k, int m) {
  Values r(std::size_t(n * m), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j)
      for (int t = 0; t < k; ++t) r[std::size_t(i * m + j)] += a[std::size_t(i * k + t)] * b[std::size_t(t * m + j)];
  return r;
}

// One-channel 2-d convolution of an h x w plane with a kh x kw kernel given
// by `kern(i, j)`; padding top/left, output oh x ow, strides s.
Values conv_plane(const Values& x, int h, int w, const std::function<double(int, int)>& kern, int kh, int kw, int pt,
                  int pl, int oh, int ow, int s) {
  Values r;
  for (int y = 0; y < oh; ++y)
    for (int xo = 0; xo < ow; ++xo) {
      double acc = 0;
      for (int i = 0; i < kh; ++i)
        for (int j = 0; j < kw; ++j) {
          const int yy = y * s + i - pt, xx = xo * s + j - pl;
          if (yy >= 0 && yy < h && xx >= 0 && xx < w) acc += x[std::size_t(yy * w + xx)] * kern(i, j);
        }
      r.push_back(acc);
    }
  return r;
}

Values iota(int n, double start, double step) {
  Values v;
  for (int i = 0; i < n; ++i) v.push_back(start + step * i);
  return v;
}

Values join(const Values& a, const Values& b) {
  Values r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// ------------------------------------------------------------ numeric runs

TEST(DeviceModel, ProductSumDifferenceAndSquareOfInputs) {
  const Values x = {0.5, -1.25, 2, 3, -0.75, 1.5};
  const Values w = {1, 2, 3, 4, 5, 6};
  Values mm_b = matmul(x, w, 2, 3, 2);
  for (int i = 0; i < 4; ++i) mm_b[std::size_t(i)] += i % 2 ? 20 : 10;
  Values sub, mul;
  for (int i = 0; i < 6; ++i) {
    sub.push_back(x[std::size_t(i)] - (i % 3 + 1));
    mul.push_back(x[std::size_t(i)] * x[std::size_t(i)]);
  }
  check_modes("device_arith", "INPUT_OPS: {x: [2, 3]}\n", {x}, {{"mm_b", mm_b}, {"sub", sub}, {"mul", mul}});
}

TEST(DeviceModel, ConvolutionsSameValidFusedAndNhwc) {
  const Values x = iota(16, -2, 0.25);
  const Values y = iota(16, 1, -0.5);
  // f3 is [3, 3, 1, 2] (HWIO): element (i, j, 0, o) at (i * 3 + j) * 2 + o.
  const Values f3 = {1, 0, -1, 2, 0.5, -2, 0, 1, 3, -1, 1, 0.25, 2, -0.5, 1, 0, 1, -1};
  auto k3 = [&](int o) { return [&f3, o](int i, int j) { return f3[std::size_t((i * 3 + j) * 2 + o)]; }; };
  const Values same = join(conv_plane(x, 4, 4, k3(0), 3, 3, 1, 1, 4, 4, 1), conv_plane(x, 4, 4, k3(1), 3, 3, 1, 1, 4, 4, 1));
  const Values f2 = {1, -1, 0.5, 2};
  const Values valid = conv_plane(x, 4, 4, [&](int i, int j) { return f2[std::size_t(i * 2 + j)]; }, 2, 2, 0, 0, 2, 2, 2);
  Values biased = join(conv_plane(x, 4, 4, k3(0), 3, 3, 0, 0, 2, 2, 1), conv_plane(x, 4, 4, k3(1), 3, 3, 0, 0, 2, 2, 1));
  for (int i = 0; i < 8; ++i) biased[std::size_t(i)] += i < 4 ? 100 : -100;
  // SAME 2x2 pads bottom and right only.
  const Values f2n = {1, 2, 3, 4};
  const Values nhwc = conv_plane(y, 4, 4, [&](int i, int j) { return f2n[std::size_t(i * 2 + j)]; }, 2, 2, 0, 0, 4, 4, 1);
  check_modes("device_conv", "INPUT_OPS: {x: [1, 1, 4, 4], y: [1, 4, 4, 1]}\n", {x, y},
              {{"conv_same", same}, {"conv_valid", valid}, {"biased_out", biased}, {"conv_nhwc", nhwc}});
}

TEST(DeviceModel, MaxPoolingAloneAndIntoThePaddedPlanesOfAConvolution) {
  Values x;
  for (int i = 0; i < 32; ++i) x.push_back(((i * 7) % 11) - 5 + 0.5 * (i % 3));
  Values pool;
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 2; ++y)
      for (int xo = 0; xo < 2; ++xo) {
        double m = -INFINITY;
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 2; ++j) m = std::max(m, x[std::size_t(c * 16 + (2 * y + i) * 4 + 2 * xo + j)]);
        pool.push_back(m);
      }
  // fp is [2, 2, 2, 1]: element (i, j, c, 0) at (i * 2 + j) * 2 + c; SAME pads
  // the 2x2 pooled planes at the bottom and right.
  const Values fp = {1, 2, 3, 4, 5, 6, 7, 8};
  Values conv(4, 0.0);
  for (int c = 0; c < 2; ++c) {
    const Values plane(pool.begin() + c * 4, pool.begin() + c * 4 + 4);
    const Values part = conv_plane(plane, 2, 2, [&](int i, int j) { return fp[std::size_t((i * 2 + j) * 2 + c)]; }, 2, 2,
                                   0, 0, 2, 2, 1);
    for (int i = 0; i < 4; ++i) conv[std::size_t(i)] += part[std::size_t(i)];
  }
  check_modes("device_pool", "INPUT_OPS: {x: [1, 2, 4, 4]}\n", {x}, {{"pool", pool}, {"conv_p", conv}});
}

// The series table a compiled container carries for op type `type_id`,
// evaluated as the device does: with the command's limit flag the argument
// first clamped into [b0, b3]; interval 0 below b1, 1 up to b2, 2 above.
std::function<double(double)> carried_series(const std::string& container, int32_t type_id) {
  const std::string file = qtest::read_file(container);
  const nlohmann::json head = nlohmann::json::parse(file.substr(8, qtest::be32(file, 4)));
  for (const auto& c : qxfile::decode_npu(qtest::bytes(file, 8 + qtest::be32(file, 4) + 1, head["npu_content_len"]))) {
    if (c.name != "Maclaurin" || c.type_id != type_id || !c.table_carried) continue;
    double span[4];
    for (int i = 0; i < 4; ++i) {
      if (c.elem_bytes == 2) {
        uint16_t h;
        std::memcpy(&h, &c.span[std::size_t(2 * i)], 2);
        span[i] = static_cast<double>(std::bit_cast<_Float16>(h));
      } else {
        float f;
        std::memcpy(&f, &c.span[std::size_t(4 * i)], 4);
        span[i] = f;
      }
    }
    const std::vector<float> p = c.p_value;
    const int rank = c.rank;
    const bool clamp = c.aux != 0;
    return [=](double x) {
      if (clamp) x = std::clamp(x, span[0], span[3]);
      const int k = x < span[1] ? 0 : x <= span[2] ? 1 : 2;
      double y = 0, power = 1;
      for (int i = 0; i < rank; ++i, power *= x) y += p[std::size_t(k * 12 + i)] * power;
      return y;
    };
  }
  ADD_FAILURE() << "no series table of op type " << type_id;
  return [](double) { return 0.0; };
}

TEST(DeviceModel, SeriesOpsAndNegation) {
  const Values x = {-3, -1.5, -0.25, 0, 0.5, 1, 2.5, 4, -5.5, 3.75, 0.125, -0.5};
  // The series the compiler sends (Sigmoid 25, Tanh 26, Relu 27), read from a
  // compiled container: the device must evaluate them as they are. (They
  // approximate the functions: Sigmoid within 2.44e-3 for |x| <= 7580, and
  // within 1.24e-3 at these points; Tanh within 2.48e-3.)
  qtest::TempDir dir;
  const std::string c = compile(dir, "device_unary", "INPUT_OPS: {x: [3, 4]}\nOUTPUT_OPS: [relu, sigmoid, tanh, neg]\n");
  ASSERT_FALSE(c.empty());
  const auto sigmoid = carried_series(c, 25), tanh = carried_series(c, 26), relu = carried_series(c, 27);
  Values r, sig, th, neg;
  for (double v : x) {
    r.push_back(relu(v));
    EXPECT_EQ(relu(v), std::max(v, 0.0));
    sig.push_back(sigmoid(v));
    EXPECT_NEAR(sigmoid(v), 1 / (1 + std::exp(-v)), 1.24e-3);
    th.push_back(tanh(v));
    EXPECT_NEAR(tanh(v), std::tanh(v), 2.48e-3);
    neg.push_back(-v);
  }
  check_modes("device_unary", "INPUT_OPS: {x: [3, 4]}\n", {x},
              {{"relu", r}, {"sigmoid", sig, 1e-5}, {"tanh", th, 1e-5}, {"neg", neg}});
}

// Infinite inputs: a term of coefficient 0 adds nothing, so Relu(-inf) is 0
// (its lower interval is the zero polynomial) and Tanh(+-inf) is its outer
// constant, as for any x beyond +-3; Relu(+inf) stays infinite, a NaN stays
// NaN. (Sigmoid's infinite inputs: the next test.)
TEST(DeviceModel, SeriesOfInfiniteInputs) {
  const double inf = INFINITY, nan = NAN;
  const Values x = {-inf, inf, nan, -2, 5, 0.5, -inf, inf, 1, -1, 3.5, -3.5};
  qtest::TempDir dir;
  const std::string c = compile(dir, "device_unary", "INPUT_OPS: {x: [3, 4]}\nOUTPUT_OPS: [relu, tanh]\n");
  ASSERT_FALSE(c.empty());
  const auto tanh = carried_series(c, 26);
  Values relu, th;
  for (double v : x) {
    relu.push_back(std::isnan(v) ? v : std::max(v, 0.0));
    th.push_back(std::isnan(v) ? v : std::isinf(v) ? tanh(v > 0 ? 4.0 : -4.0) : tanh(v));
  }
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    qtest::TempDir run;
    const std::string container = compile(run, "device_unary", "INPUT_OPS: {x: [3, 4]}\nOUTPUT_OPS: [relu, tanh]\n" + std::string(m.yaml));
    if (container.empty()) continue;
    const QxRun r = qxrun(container, {x}, 2);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 2u);
    for (std::size_t o = 0; o < 2; ++o) {
      const Values& want = o == 0 ? relu : th;
      ASSERT_EQ(r.out[o].size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        const double got = r.out[o][i];
        if (std::isnan(want[i]) || std::isinf(want[i]))
          EXPECT_TRUE(std::isnan(want[i]) ? std::isnan(got) : got == want[i])
              << (o == 0 ? "relu" : "tanh") << " of " << x[i] << ": " << got;
        else
          EXPECT_NEAR(got, want[i], tolerance(m) * std::fabs(want[i]) + 1e-6) << (o == 0 ? "relu" : "tanh") << " of " << x[i];
      }
    }
  }
}

// Sigmoid's outer intervals are polynomials of rank 12 that hold only out
// to +-7580: its command carries the limit flag, so every argument beyond,
// +-inf included, takes the value at the bound, within the row's 2.44e-3 of
// the function in every mode; a NaN stays NaN, as TensorFlow's sigmoid of
// NaN.
TEST(DeviceModel, SigmoidBeyondItsBoundsAndOfInfiniteInputs) {
  const double inf = INFINITY, nan = NAN;
  // (7500, 10000, -15000 and 30000 are 5000 times 1.5, 2, -3 and 6.)
  const Values x = {-inf, inf, nan, -7580, 7580, -7584, 7584, -15000, 10000, 30000, -65504, 7500};
  qtest::TempDir dir;
  const std::string config = "INPUT_OPS: {x: [3, 4]}\nOUTPUT_OPS: [sigmoid]\n";
  const std::string c = compile(dir, "device_unary", config);
  ASSERT_FALSE(c.empty());
  const auto sigmoid = carried_series(c, 25);
  Values want;
  for (double v : x) {
    want.push_back(std::isnan(v) ? v : sigmoid(v));
    if (!std::isnan(v)) {
      EXPECT_NEAR(want.back(), 1 / (1 + std::exp(-v)), 2.44e-3) << v;
    }
  }
  EXPECT_EQ(want[0], sigmoid(-7580));
  EXPECT_EQ(want[1], sigmoid(7580));
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    qtest::TempDir run;
    const std::string container = compile(run, "device_unary", config + m.yaml);
    if (container.empty()) continue;
    const QxRun r = qxrun(container, {x}, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 1u);
    ASSERT_EQ(r.out[0].size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double got = r.out[0][i];
      if (std::isnan(want[i]))
        EXPECT_TRUE(std::isnan(got)) << "sigmoid of NaN: " << got;
      else
        EXPECT_NEAR(got, want[i], tolerance(m) * std::fabs(want[i]) + 1e-6) << "sigmoid of " << x[i];
    }
  }
}

TEST(DeviceModel, SquareOnTheNpuInTheSixteenBitMode) {
  // Only the 16-bit elements put Square on the NPU.
  const Values x = {-3, -1.5, -0.25, 0, 0.5, 1, 2.5, 4};
  Values sq;
  for (double v : x) sq.push_back(v * v);
  check_modes("device_square", "INPUT_OPS: {x: [2, 4]}\n", {x}, {{"square", sq}}, {kModes[1]});
}

TEST(DeviceModel, ReductionsTransposeConcatenationAndSoftmax) {
  const Values x = {0.5, -1, 2, 1.5, 0.25, -2};
  const Values s = {x[0] + x[1] + x[2], x[3] + x[4] + x[5]};
  const Values m = {(x[0] + x[3]) / 2, (x[1] + x[4]) / 2, (x[2] + x[5]) / 2};
  const Values t = {x[0], x[3], x[1], x[4], x[2], x[5]};
  const Values cat = {x[0], x[1], x[2], x[0], x[1], x[2], x[3], x[4], x[5], x[3], x[4], x[5]};
  Values sm;
  for (int r = 0; r < 2; ++r) {
    double sum = 0;
    for (int j = 0; j < 3; ++j) sum += std::exp(x[std::size_t(r * 3 + j)]);
    for (int j = 0; j < 3; ++j) sm.push_back(std::exp(x[std::size_t(r * 3 + j)]) / sum);
  }
  // The exponentials of Softmax are a series within 0.5 % of e^x.
  check_modes("device_reduce", "INPUT_OPS: {x: [2, 3]}\n", {x},
              {{"s", s}, {"m", m}, {"t", t}, {"cat", cat}, {"sm", sm, 1e-2}});
}

TEST(DeviceModel, ScalarDivisionHandsTheReciprocalToTheMultiplication) {
  // input [3, 3] + [1, 2, 3] per row, then / 2 (the Div_1 hand-over).
  const Values x = iota(9, -1, 0.5);
  Values out;
  for (int i = 0; i < 9; ++i) out.push_back((x[std::size_t(i)] + (i % 3 + 1)) / 2);
  check_modes("binary_div", "INPUT_OPS: {input: [3, 3]}\n", {x}, {{"out", out}});
}

// ------------------------------------------------------------ the run itself

TEST(DeviceModel, SwitchTakesTheBranchItsPredicateNames) {
  // In the 16-bit mode the branches (Square, Relu) and the Negs run on the
  // NPU; the Switch, its companions and the Merge flags route on the MCU.
  qtest::TempDir dir;
  const std::string c = compile(dir, "flow_cond", "INPUT_OPS: {x: [3, 3], p: [1]}\nOUTPUT_OPS: [out]\nZRK: true\n"
                                                  "DEBUG_INFO_ENABLE: true\n");
  ASSERT_FALSE(c.empty());
  std::map<int32_t, std::string> names;
  for (const auto& op : qcheck::read_container(qtest::read_file(c)).listed) names[int32_t(op.index)] = op.name;
  const Values x = iota(9, -2, 0.5);
  for (const bool p : {true, false}) {
    SCOPED_TRACE(p ? "true" : "false");
    const QxRun r = qxrun(c, {x, {p ? 1.0 : 0.0}}, 1);
    std::set<std::string> ran;
    for (int32_t id : r.info["ran"].get<std::vector<int32_t>>()) ran.insert(names[id]);
    EXPECT_TRUE(ran.count("pre") && ran.count("cond/Switch")) << r.info.dump();
    EXPECT_EQ(ran.count("cond/t"), p ? 1u : 0u) << r.info.dump();
    EXPECT_EQ(ran.count("cond/f"), p ? 0u : 1u) << r.info.dump();
    ASSERT_EQ(r.status, 0) << r.err;
    Values want;
    for (double v : x) want.push_back(p ? -(v * v) : -std::max(-v, 0.0));
    expect_near(r.out[0], want, 2e-3, "out");
  }
}


TEST(DeviceModel, WhileLoopMergeTakesTheEntryThenTheBackEdge) {
  // x + 1 while x[0] < 5, then negated. The loop head Merge takes the Enter's
  // data first and the NextIteration's on every later pass: its flags are
  // cleared each time it runs. No pass, one pass and several passes.
  for (const Mode& mode : {kModes[0], kModes[1]}) {
    SCOPED_TRACE(mode.name);
    qtest::TempDir dir;
    const std::string c = compile(dir, "flow_while1", std::string("INPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n") + mode.yaml);
    ASSERT_FALSE(c.empty());
    for (const double x0 : {7.0, 4.5, 1.5, -2.0}) {
      SCOPED_TRACE(x0);
      const Values x{x0, 2.0, -3.0, 10.0};
      const QxRun r = qxrun(c, {x}, 1);
      ASSERT_EQ(r.status, 0) << r.err;
      const double passes = x0 < 5.0 ? std::ceil(5.0 - x0) : 0.0;
      Values want;
      for (double v : x) want.push_back(-(v + passes));
      expect_near(r.out[0], want, mode.half ? 2e-3 : 1e-6, "out");
    }
  }
}

TEST(DeviceModel, RunRecordsStepsAndTheOpsInTheOrderTheyRan) {
  qtest::TempDir dir;
  const std::string c = compile(dir, "device_arith", "INPUT_OPS: {x: [2, 3]}\nOUTPUT_OPS: [mm_b, sub, mul]\nDEBUG_INFO_ENABLE: true\n");
  ASSERT_FALSE(c.empty());
  const QxRun r = qxrun(c, {{1, 2, 3, 4, 5, 6}}, 3);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = qtest::read_file(c);
  const nlohmann::json head = nlohmann::json::parse(file.substr(8, qtest::be32(file, 4)));
  const std::size_t at = 8 + qtest::be32(file, 4) + 1;
  const auto npu = qxfile::decode_npu(qtest::bytes(file, at, head["npu_content_len"]));
  // One MatMul, two row additions, two row subtractions, one Mul: every
  // command runs once.
  EXPECT_EQ(r.info["steps"], npu.size());
  EXPECT_EQ(npu.size(), 6u);
  // The ops with commands: mm, mm_b, sub, mul, each once, in stream order.
  ASSERT_EQ(r.info["ran"].size(), 4u);
  const auto ops = qxfile::decode_ops(qtest::bytes(
      file, at + head["npu_content_len"].get<std::size_t>() + head["cpu_prepared_len"].get<std::size_t>(),
      head["ops_content_len"]));
  std::vector<int32_t> firsts;
  for (const auto& cmd : npu)
    for (const auto& rec : ops.records)
      if (int32_t(rec.cmd_addr) == cmd.offset) firsts.push_back(rec.op_id);
  EXPECT_EQ(r.info["ran"].get<std::vector<int32_t>>(), firsts);
}

TEST(DeviceModel, FloatSixteenAndCompressionLeaveThePlainProgramUnchanged) {
  // The device reads no trace of FLOAT16 or COMPRESS: the commands, the
  // prepared image and the records are the plain ones (only the header's
  // compression fields differ), so the plain arithmetic holds.
  auto program = [](const std::string& extra) {
    qtest::TempDir dir;
    const std::string c = compile(dir, "device_conv", "INPUT_OPS: {x: [1, 1, 4, 4], y: [1, 4, 4, 1]}\n"
                                                      "OUTPUT_OPS: [conv_same, biased_out]\n" + extra);
    if (c.empty()) return std::string();
    const std::string file = qtest::read_file(c);
    return file.substr(8 + qtest::be32(file, 4));
  };
  const std::string plain = program("");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(program("FLOAT16: true\nFLOAT16_EXP_BITS: 5\n"), plain);
  EXPECT_EQ(program("FLOAT16: true\nFLOAT16_EXP_BITS: 8\n"), plain);
  EXPECT_EQ(program("COMPRESS: true\nCOMPRESS_QUANT_BITS: 6\nCOMPRESS_TYPE: GAUSSIAN\n"), plain);
}

TEST(DeviceModel, SixteenBitElementsAgreeWithTheCommandLibrary) {
  // The device's own 16-bit codec against the conversions of the command
  // library the compiler uses, in both directions and several widths.
  void* lib = ::dlopen((qtest::package_dir() + "/gen_cmd/output/libquarlix.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  using Conv32 = int32_t (*)(uint32_t*, uint16_t*, int32_t, int32_t);
  using Conv16 = int32_t (*)(uint16_t*, uint32_t*, int32_t, int32_t);
  const auto to16 = reinterpret_cast<Conv32>(::dlsym(lib, "ZVNET_PARA_32_TO_16"));
  const auto to32 = reinterpret_cast<Conv16>(::dlsym(lib, "ZVNET_PARA_16_TO_32"));
  ASSERT_TRUE(to16 && to32);
  for (const int e : {5, 8, 3}) {
    SCOPED_TRACE("exponent bits " + std::to_string(e));
    std::vector<uint16_t> all(65536);
    for (uint32_t h = 0; h < 65536; ++h) all[h] = static_cast<uint16_t>(h);
    std::vector<uint32_t> wide(all.size());
    ASSERT_EQ(to32(all.data(), wide.data(), int32_t(all.size()), e), 0);
    int mismatches = 0;
    for (uint32_t h = 0; h < 65536 && mismatches < 5; ++h) {
      const float lib_value = std::bit_cast<float>(wide[h]);
      const double own = qdevice::half::decode(static_cast<uint16_t>(h), e);
      const bool same = std::isnan(lib_value) ? std::isnan(own)
                                              : double(lib_value) == own && std::signbit(lib_value) == std::signbit(own);
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << "pattern " << h << ": library " << lib_value << ", device " << own;
      }
    }
    // Every value, its float32 neighbours (ties and near-ties) and many
    // float32 patterns besides.
    std::vector<uint32_t> in;
    for (uint32_t w : wide) {
      in.push_back(w);
      in.push_back(w + 1);
      in.push_back(w - 1);
      in.push_back(w ^ 0x00001000u);
    }
    uint32_t seed = 12345;
    for (int i = 0; i < 200000; ++i) in.push_back(seed = seed * 1664525u + 1013904223u);
    std::vector<uint16_t> narrow(in.size());
    ASSERT_EQ(to16(in.data(), narrow.data(), int32_t(in.size()), e), 0);
    for (std::size_t i = 0; i < in.size() && mismatches < 10; ++i) {
      const float f = std::bit_cast<float>(in[i]);
      if (std::isnan(f)) continue;
      const uint16_t own = qdevice::half::encode(f, e);
      if (own != narrow[i]) {
        ++mismatches;
        ADD_FAILURE() << "float " << f << " (bits " << in[i] << "): library " << narrow[i] << ", device " << own;
      }
    }
  }
  ::dlclose(lib);
}

// ------------------------------------------------------------ device stops

// A compiled container and where its parts lie, for corrupting.
struct Corruptible {
  qtest::TempDir dir;
  std::string path, file;
  std::size_t npu_at = 0, ops_at = 0;
  std::vector<qxfile::Command> npu;
  qxfile::OpStream ops;

  bool make(const std::string& fixture, const std::string& yaml) {
    path = compile(dir, fixture, yaml);
    if (path.empty()) return false;
    file = qtest::read_file(path);
    const nlohmann::json head = nlohmann::json::parse(file.substr(8, qtest::be32(file, 4)));
    npu_at = 8 + qtest::be32(file, 4) + 1;
    ops_at = npu_at + head["npu_content_len"].get<std::size_t>() + head["cpu_prepared_len"].get<std::size_t>();
    npu = qxfile::decode_npu(qtest::bytes(file, npu_at, head["npu_content_len"]));
    ops = qxfile::decode_ops(qtest::bytes(file, ops_at, head["ops_content_len"]));
    return true;
  }
  const qxfile::Command& first(const std::string& name) const {
    for (const auto& c : npu)
      if (c.name == name) return c;
    throw std::runtime_error("no " + name + " command");
  }
  void put(std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + std::size_t(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // A command word: `field` bytes into the command at `offset`.
  void put_cmd(int32_t offset, std::size_t field, uint32_t v) { put(npu_at + std::size_t(offset) + field, v); }
  std::string save() {
    const std::string p = dir.file("corrupt.bin");
    qtest::write_file(p, file);
    return p;
  }
};

// Fields of an Add/Sub/Mul command: header 16 bytes, then operand a
// (address type, offset, length, data bytes).
constexpr std::size_t kFirstAddrType = 16, kFirstOffset = 20, kLinkField = 4, kAuxField = 12;

TEST(DeviceModel, StopsOnCorruptedPrograms) {
  struct Case {
    const char* what;
    std::function<void(Corruptible&)> corrupt;
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a read of the Sub's own output before it is written",
       [](Corruptible& k) {
         const auto& sub = k.first("Sub");
         k.put_cmd(sub.offset, kFirstAddrType, sub.operands[2].addr_type);
         k.put_cmd(sub.offset, kFirstOffset, uint32_t(sub.operands[2].offset));
       },
       {},
       "read of bytes never written"},
      {"an operand beyond the input region",
       [](Corruptible& k) { k.put_cmd(k.first("Sub").offset, kFirstOffset, 4096); },
       {},
       "outside the input region"},
      {"an operand in a region the device does not have",
       [](Corruptible& k) { k.put_cmd(k.first("Sub").offset, kFirstAddrType, 9); },
       {},
       "outside the region 9"},
      {"a link to where no command starts",
       [](Corruptible& k) { k.put_cmd(k.npu[0].offset, kLinkField, uint32_t(k.npu[0].offset + 4)); },
       {},
       "where no command starts"},
      {"a command linked to itself",
       [](Corruptible& k) { k.put_cmd(k.npu[1].offset, kLinkField, uint32_t(k.npu[1].offset)); },
       {},
       "links to itself"},
      {"two commands linked in a circle",
       [](Corruptible& k) { k.put_cmd(k.npu[1].offset, kLinkField, uint32_t(k.npu[0].offset)); },
       {"--max-steps", "1000"},
       "step limit: no end after 1000 commands"},
      {"a program longer than the step limit", [](Corruptible&) {}, {"--max-steps", "3"}, "step limit"},
  };
  Corruptible k;
  ASSERT_TRUE(k.make("device_arith", "INPUT_OPS: {x: [2, 3]}\nOUTPUT_OPS: [mm_b, sub, mul]\n"));
  const std::string clean = k.file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k.file = clean;
    c.corrupt(k);
    const QxRun r = qxrun(k.save(), {{1, 2, 3, 4, 5, 6}}, 3, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    ASSERT_TRUE(r.info.contains("error"));
    EXPECT_EQ(r.info["error"].get<std::string>().find(c.message) != std::string::npos, true) << r.info.dump();
  }
}

TEST(DeviceModel, StopsAtAnMcuOpTypeWithoutAContract) {
  Corruptible k;
  ASSERT_TRUE(k.make("binary_div", "INPUT_OPS: {input: [3, 3]}\nOUTPUT_OPS: [out]\n"));
  // Div_2's command and record become an op type nothing defines.
  const qxfile::Command* div2 = nullptr;
  for (const auto& c : k.npu)
    if (c.name == "Mcu" && c.aux == 5016) div2 = &c;
  ASSERT_NE(div2, nullptr);
  k.put_cmd(div2->offset, kAuxField, 4242);
  for (const auto& rec : k.ops.records)
    if (int32_t(rec.cmd_addr) == div2->offset) k.put(k.ops_at + std::size_t(rec.offset) + 8, 4242);
  const QxRun r = qxrun(k.save(), {iota(9, 0, 1)}, 1);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("op type 4242"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("has no contract"), std::string::npos) << r.err;
}

TEST(DeviceModel, UsageAndMalformedContainersExitTwo) {
  qtest::TempDir dir;
  const std::string c = compile(dir, "device_arith", "INPUT_OPS: {x: [2, 3]}\nOUTPUT_OPS: [mm_b, sub, mul]\n");
  ASSERT_FALSE(c.empty());
  qtest::write_file(dir.file("junk.bin"), std::string("NPUB\0\0\0\2{}", 10));
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"a missing path", {c, dir.path()}},
      {"a bad step limit", {c, dir.path(), dir.path(), "--max-steps", "many"}},
      {"no container", {dir.file("none.bin"), dir.path(), dir.path()}},
      {"a malformed container", {dir.file("junk.bin"), dir.path(), dir.path()}},
      {"no input files", {c, dir.path(), dir.path()}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const qtest::RunResult r = qtest::run_program(QXRUN_PATH, k.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("qxrun: ", 0), 0u) << r.err;
  }
  // An input file of the wrong size is a usage error too.
  qtest::TempDir io;
  qtest::write_file(io.file("in0.bin"), std::string(8, '\0'));
  const qtest::RunResult r = qtest::run_program(QXRUN_PATH, {c, io.path(), io.path()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("takes 6 values, 2 given"), std::string::npos) << r.err;
}

}  // namespace
