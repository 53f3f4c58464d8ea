// The power op: folding, the broadcast step in front of it, one series
// command per run of equal exponents, and the least-squares fit of the
// series table of each exponent.
#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/op_commands.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/unary/unary_ops.h"
#include "quarlix/ops/families/unary/unary_util.h"
#include "quarlix/support/numerics.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using unaryops::act_func_device;
using unaryops::need_shape;
using unaryops::need_value;

namespace {

constexpr int kParaLen = cmdlink::MACLARIN_PARA_LEN;

// Interval bounds and sample steps of a fit.
struct FitPlan {
  double bounds[4];
  double steps[3];
};

FitPlan plan_for(double exp) {
  if (std::ceil(exp) == exp) return {{-200.0, -2.0, 2.0, 200.0}, {0.1, 0.0001, 0.1}};
  if (exp >= 0) return {{0.0, 1.0, 20.0, 1000.0}, {0.0001, 0.001, 0.1}};
  return {{0.000001, 1.0, 20.0, 1000.0}, {0.0001, 0.001, 0.1}};
}

// Samples from `lo` (included) towards `hi` (excluded) with step `step`:
// x_k = lo + k * d, d being the difference of the first two samples.
std::vector<double> samples(double lo, double hi, double step) {
  const auto n = static_cast<int64_t>(std::ceil((hi - lo) / step));
  std::vector<double> x;
  if (n <= 0) return x;
  x.reserve(static_cast<std::size_t>(n));
  const double d = (lo + step) - lo;
  for (int64_t k = 0; k < n; ++k) x.push_back(lo + static_cast<double>(k) * d);
  return x;
}

// Least-squares polynomial of degree kParaLen - 1 through (x, y), lowest
// order first: the Vandermonde columns scaled to unit norm, solved by SVD.
Eigen::VectorXd polyfit(const std::vector<double>& x, const std::vector<double>& y) {
  const auto n = static_cast<Eigen::Index>(x.size());
  Eigen::MatrixXd v(n, kParaLen);
  for (Eigen::Index k = 0; k < n; ++k) {
    double p = 1.0;
    for (int j = 0; j < kParaLen; ++j) {
      v(k, j) = p;
      p *= x[static_cast<std::size_t>(k)];
    }
  }
  Eigen::VectorXd scale = v.colwise().norm().transpose();
  for (int j = 0; j < kParaLen; ++j)
    if (scale(j) == 0.0) scale(j) = 1.0;
  const Eigen::MatrixXd scaled = v * scale.cwiseInverse().asDiagonal();
  const Eigen::Map<const Eigen::VectorXd> rhs(y.data(), n);
  Eigen::BDCSVD<Eigen::MatrixXd> svd(scaled, Eigen::ComputeThinU | Eigen::ComputeThinV);
  svd.setThreshold(static_cast<double>(n) * DBL_EPSILON);
  return svd.solve(rhs).cwiseQuotient(scale);
}

std::string exp_text(double exp) { return py::float_repr(exp); }

// A whole exponent from 0 to the top power of a series: x ** exp is then a
// polynomial the device evaluates exactly (within the clamp bounds).
bool exact_power(double exp) { return std::ceil(exp) == exp && exp >= 0 && exp <= kParaLen - 1; }

}  // namespace

// ------------------------------------------------------------------ Pow

OpsPow::OpsPow(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  set_type(kept_text<"Pow">());
  _device = act_func_device();
}

bool OpsPow::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != 2 || !_input_ops[1]->content_prepared())
    throw CompileError("[ERROR] Pow input_ops error!");
  const Shape& base_shape = need_shape(*this, *_input_ops[0]);
  const Shape s = numerics::get_broadcast_shape(base_shape, need_shape(*this, *_input_ops[1]));
  if (s != base_shape) _need_expand = true;
  _shape = s;
  _size = numerics::get_shape_bytes(s, Config::FLOAT_SIZE);
  return true;
}

void OpsPow::prepare_content() {
  if (!input_content_prepared(_input_ops)) {
    // Refused here, before the broadcast step is made for it.
    if (_device == opvocab::NPU) exponents_per_element();
    return;
  }
  const NdArray base = unaryops::of_own_type(*this, unaryops::arranged_value(*this, *_input_ops[0]));
  const NdArray exponent = unaryops::of_own_type(*this, unaryops::arranged_value(*this, *_input_ops[1]));
  NdArray result = nd::power(base, exponent);
  if (result.dtype() == DType::Int64 && !unaryops::declares_integer_result(*this)) {
    // Integer powers beyond 64 bits would wrap: keep them as floats instead,
    // unless the node declares an integer type, whose results wrap.
    const NdArray approx = nd::power(base.astype(DType::Float64), exponent.astype(DType::Float64));
    for (double r : approx.floats())
      if (!(std::fabs(r) < 9.2e18)) {
        result = approx;
        break;
      }
  }
  _value = result.flatten();
  _update_prepared_info();
}

NdArray OpsPow::exponents_per_element() const {
  const OpsBase& exp_op = *_input_ops.at(1);
  const int64_t count = numerics::get_shape_num(_shape);
  const Shape& exp_shape = need_shape(*this, exp_op);
  NdArray exps = need_value(*this, exp_op);
  if (numerics::need_broadcast(exp_shape, *_shape))
    exps = unaryops::arranged_value(*this, exp_op).broadcast_to(*_shape).flatten();
  if (exps.size() != count)
    throw CompileError("[ERROR] Pow " + _name + ": exponent " + exp_op.name() + " holds " +
                       py::int_repr(exps.size()) + " values for " + py::int_repr(count) + " output elements");

  // Any power but x ** 0 to x ** 11, fitted over intervals that span
  // decades or hold a pole, is off by far more than a user could accept
  // (x ** 0.5 is 0.7 off near 0, x ** -1 and x ** 12 have no usable fit).
  for (int64_t i = 0; i < count; ++i)
    if (!exact_power(exps.at_double(i)))
      throw CompileError("[ERROR] Pow " + _name + ": exponent " + exp_text(exps.at_double(i)) +
                         " cannot be computed on the NPU (only whole exponents from 0 to 11 can); set "
                         "ACT_FUNC_USE_NPU: false to compute it on the MCU");
  return exps;
}

std::optional<OpList> OpsPow::zv_expand_ops() {
  auto step = make_op<OpsPow_1>(_name, nullptr);
  const OpList inputs = _input_ops;
  step->init(inputs, OpList{self()}, self(), opvocab::BEFORE);
  _need_expand = false;
  return OpList{step};
}

void OpsPow::_calc_common_addr(int need_append) {
  if (_device == opvocab::NPU)
    _calc_pow_maclarin_addr(need_append);
  else
    _calc_mcu_addr(need_append);
}

void OpsPow::_calc_pow_maclarin_addr(int need_append) {
  using namespace cmdlink;
  const Addr addr = _get_addr();
  const int64_t out_base = addr.data;
  const int64_t cmd_base = addr.npu;
  if (_input_ops.size() != 2) throw CompileError("[ERROR] Pow input_ops error!");
  OpsBase& base = *_input_ops[0];

  const NdArray exps = exponents_per_element();
  const int64_t count = exps.size();

  const int64_t in_type = base.cpu_addr_type();
  const int64_t in_addr = base.cpu_addr();
  const int64_t out_type = _cpu_addr_type;
  int64_t npu_bytes = 0;
  int append = need_append;
  int64_t start = 0;
  for (int64_t i = 0; i < count; ++i) {
    const double e = exps.at_double(i);
    if (i + 1 < count && e == exps.at_double(i + 1)) continue;
    // The run start..i shares exponent e.
    const int64_t run = i - start + 1;
    const float k = to_float32(e);
    MaclaurinParaHead head{_type_id, k};
    std::vector<double> span(MACLARIN_SPAN_LEN, 0.0);
    std::vector<float> p_value(MACLARIN_PARA_LEN * 3, 0.0f);
    int32_t rank = 0;
    if (zvnet_cmd_has_maclaurin_para(&head) == 0) {
      const SeriesTable table = _gen_maclaurin_para(e);
      span = table.span;
      p_value.assign(table.p_value.begin(), table.p_value.end());
      rank = table.rank;
    }
    MaclaurinPara para = MaclaurinPara::make(_type_id, k, span, p_value, rank, 0);
    const int64_t byte_offset = start * Config::FLOAT_SIZE;
    CmdVector in = opcmd::operand(in_type, in_addr + byte_offset, run);
    CmdVector out = opcmd::operand(out_type, out_base + byte_offset, run);
    CmdContent content = opcmd::placement(*this, cmd_base + npu_bytes, append);
    // No limit flag: the power is exact for every x, and clamping x into the
    // bounds would make 300 ** 2 come out as 200 ** 2.
    npu_bytes += opcmd::written(zvnet_maclaurin(&in, &para, &out, 0, &content), *this, "series");
    append = 1;
    start = i + 1;
  }

  _cpu_addr = out_base;
  _cpu_start_addr = _cpu_addr;
  _npu_addr = cmd_base;
  _npu_start_addr = cmd_base;
  const int64_t cpu_common_size = _cpu_addr_type == CPU_OUT_ADDR ? 0 : _size;
  _set_addr(_size, cpu_common_size, npu_bytes);
}

OpsPow::SeriesTable OpsPow::_gen_maclaurin_para(double exp) const {
  const std::string what = "[ERROR] Pow " + _name + ": exponent " + exp_text(exp);
  if (!std::isfinite(exp)) throw CompileError(what + " cannot be approximated on the NPU");
  const FitPlan plan = plan_for(exp);
  SeriesTable table;
  if (exact_power(exp)) {
    // The least-squares fit of a power that is a polynomial of the series'
    // rank is that polynomial itself; a numerical solver only adds noise to
    // it, and the noise of the high powers, times x ** 11 at x = 200, would
    // swamp the result (x ** 8 came out 11 times its scale off).
    for (int i = 0; i < 3; ++i) table.p_value[static_cast<std::size_t>(i * kParaLen + static_cast<int>(exp))] = 1.0f;
  }
  for (int i = 0; i < 3 && !exact_power(exp); ++i) {
    const std::vector<double> x = samples(plan.bounds[i], plan.bounds[i + 1], plan.steps[i]);
    std::vector<double> y;
    y.reserve(x.size());
    for (double xk : x) {
      const double yk = std::pow(xk, exp);
      if (!std::isfinite(yk))
        throw CompileError(what + " cannot be approximated on the NPU: " + exp_text(xk) + " ** " + exp_text(exp) +
                           " is not finite");
      y.push_back(yk);
    }
    const Eigen::VectorXd c = polyfit(x, y);
    for (int j = 0; j < kParaLen; ++j) {
      const float cf = cmdlink::to_float32(c(j));
      if (!std::isfinite(c(j)) || !std::isfinite(cf))
        throw CompileError(what + " cannot be approximated on the NPU: its fitted coefficients exceed the 32-bit "
                                  "float range");
      table.p_value[static_cast<std::size_t>(i * kParaLen + j)] = cf;
    }
  }
  table.span = numerics::float32_to_floattype(
      std::vector<double>{plan.bounds[0], plan.bounds[1], plan.bounds[2], plan.bounds[3]});
  table.rank = kParaLen;
  return table;
}

// ------------------------------------------------------------------ Pow_1

OpsPow_1::OpsPow_1(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Pow_1">());
}

void OpsPow_1::insert(const OpList& input_ops, const OpList& output_ops) {
  if (input_ops.size() != 2 || output_ops.size() != 1) throw CompileError("[BUG] Pow insert op error!");
  const OpPtr me = self();
  _input_ops = input_ops;
  _output_ops = output_ops;
  const OpPtr base = input_ops[0];
  const OpPtr exponent = input_ops[1];
  const OpPtr pow = output_ops[0];
  for (OpPtr& c : base->_output_ops)
    if (c.get() == pow.get()) c = me;
  exponent->_output_ops.push_back(me);
  for (OpPtr& in : pow->_input_ops)
    if (in.get() == base.get()) in = me;
}

bool OpsPow_1::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != 2) throw CompileError("[BUG] Pow insert op error!");
  const Shape s =
      numerics::get_broadcast_shape(need_shape(*this, *_input_ops[0]), need_shape(*this, *_input_ops[1]));
  _shape = s;
  _size = numerics::get_shape_bytes(s, Config::FLOAT_SIZE);
  return true;
}

void OpsPow_1::_calc_common_addr(int need_append) {
  const Addr addr = _start_addr();
  const OpsBase& base = *_input_ops.at(0);
  const OpsBase& exponent = *_input_ops.at(1);
  int64_t base_word = base.cpu_addr();
  const int64_t exp_word = exponent.cpu_addr();
  const int64_t count = numerics::get_shape_num(_shape);
  int64_t cpu_extra_size = 0;
  int64_t need_broadcast_attr = 0;
  if (numerics::need_broadcast(need_shape(*this, base), *_shape)) {
    cpu_extra_size = count * Config::FLOAT_SIZE;
    base_word = _cpu_start_addr;
    need_broadcast_attr = 0x10000;
  }
  _priv_attr = {need_broadcast_attr, base_word, exp_word};
  const int64_t npu_size = opcmd::write_mcu(*this, _npu_start_addr, need_append);
  // Booked as a scratch (the broadcast base) followed by the data, but the
  // data starts at the op's own cursor: in the common region, over the base.
  const DataPlace booked = _data_place(addr, cpu_extra_size, _size);
  _end_addr(addr.data, booked.cpu_size, booked.cpu_common_size, npu_size);
}

QUARLIX_REGISTER_OP("Pow", OpsPow);

}  // namespace quarlix
