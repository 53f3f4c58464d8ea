// The series-approximated elementwise ops (Sigmoid, Tanh, Relu, Rsqrt, Sqrt),
// the logarithm and its in-place update step.
#include <string>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/op_commands.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/unary/unary_ops.h"
#include "quarlix/ops/families/unary/unary_util.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using unaryops::act_func_device;
using unaryops::arranged_value;
using unaryops::as_float32;
using unaryops::need_value;
using unaryops::one_input_shape;

namespace {

// Sets the fields every series op's constructor sets.
// (The type as a kept text: no text is looked up per op.)
void init_series_op(OpsBase& op, const OpText& type) {
  // Exactly one input is allowed: one_input_shape is called without at_least, so any other input
  // count fails with "[ERROR] <type> input_ops error!".
  op._input_num = 1;
  // The device is fixed here, once per op, from Config::ACT_FUNC_USE_NPU; a later change to that
  // setting does not move an op that already exists.
  op._device = act_func_device();
  op.set_type(type);
}

// The series command on the NPU, one MCU command on the MCU.
template <class Op>
void series_or_mcu(Op& op, int need_append) {
  // The qualified call runs the series base's address step without virtual dispatch; an
  // unqualified call would reach the op's own override, which calls straight back here and would
  // recurse without end.
  if (op._device == opvocab::NPU)
    op.OpsMaclaurinSeries::_calc_common_addr(need_append);
  else if (op._device == opvocab::CPU)
    op._calc_mcu_addr(need_append);
}

}  // namespace

// ------------------------------------------------------------------ Sigmoid

OpsSigmoid::OpsSigmoid(std::string name, const AttrMap* attrs) : OpsMaclaurinSeries(std::move(name), attrs) {
  init_series_op(*this, kept_text<"Sigmoid">());
}

bool OpsSigmoid::gen_shape() { return one_input_shape(*this); }

void OpsSigmoid::prepare_content() {
  // While any input value is unknown at compile time the op stays unfolded and writes its command
  // later; Rsqrt, Sqrt and Log instead return through refuse_coarse_series_on_npu in this case.
  if (!input_content_prepared(_input_ops)) return;
  // arranged_value first checks that the value count fills the input shape, so a [2, 3] input must
  // hold 6 values; the result is stored flat again, as 6 values.
  _value = nd::sigmoid(arranged_value(*this, *_input_ops[0])).flatten();
  _update_prepared_info();
}

void OpsSigmoid::_calc_common_addr(int need_append) { series_or_mcu(*this, need_append); }

// ------------------------------------------------------------------ Tanh

OpsTanh::OpsTanh(std::string name, const AttrMap* attrs) : OpsMaclaurinSeries(std::move(name), attrs) {
  init_series_op(*this, kept_text<"Tanh">());
}

bool OpsTanh::gen_shape() { return one_input_shape(*this); }

void OpsTanh::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  _value = nd::tanh(arranged_value(*this, *_input_ops[0])).flatten();
  _update_prepared_info();
}

void OpsTanh::_calc_common_addr(int need_append) { series_or_mcu(*this, need_append); }

// ------------------------------------------------------------------ Relu

OpsRelu::OpsRelu(std::string name, const AttrMap* attrs) : OpsMaclaurinSeries(std::move(name), attrs) {
  init_series_op(*this, kept_text<"Relu">());
}

bool OpsRelu::gen_shape() { return one_input_shape(*this); }

void OpsRelu::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  _value = nd::relu(arranged_value(*this, *_input_ops[0])).flatten();
  _update_prepared_info();
}

void OpsRelu::_calc_common_addr(int need_append) { series_or_mcu(*this, need_append); }

// ------------------------------------------------------------------ Rsqrt

OpsRsqrt::OpsRsqrt(std::string name, const AttrMap* attrs) : OpsMaclaurinSeries(std::move(name), attrs) {
  init_series_op(*this, kept_text<"Rsqrt">());
}

bool OpsRsqrt::gen_shape() { return one_input_shape(*this); }

void OpsRsqrt::prepare_content() {
  // No shape check here: need_value is used rather than arranged_value, so the result keeps the
  // input value's own layout.
  if (!input_content_prepared(_input_ops)) return refuse_coarse_series_on_npu();
  // In 32-bit floats: the square root, then its reciprocal, each rounded.
  const NdArray root = nd::sqrt(as_float32(need_value(*this, *_input_ops[0]))).round_float32();
  // Rounding after each step gives what a 32-bit sqrt followed by a 32-bit reciprocal gives, which
  // can differ in the last bit from 1 / sqrt computed in doubles.
  _value = nd::reciprocal(root).round_float32();
  _update_prepared_info();
}

void OpsRsqrt::_calc_common_addr(int need_append) { series_or_mcu(*this, need_append); }

// ------------------------------------------------------------------ Sqrt

OpsSqrt::OpsSqrt(std::string name, const AttrMap* attrs) : OpsMaclaurinSeries(std::move(name), attrs) {
  init_series_op(*this, kept_text<"Sqrt">());
}

bool OpsSqrt::gen_shape() { return one_input_shape(*this); }

void OpsSqrt::prepare_content() {
  if (!input_content_prepared(_input_ops)) return refuse_coarse_series_on_npu();
  _value = nd::sqrt(as_float32(need_value(*this, *_input_ops[0]))).round_float32();
  _update_prepared_info();
}

void OpsSqrt::_calc_common_addr(int need_append) { series_or_mcu(*this, need_append); }

// ------------------------------------------------------------------ Log

OpsLog::OpsLog(std::string name, const AttrMap* attrs) : OpsMaclaurinSeries(std::move(name), attrs) {
  init_series_op(*this, kept_text<"Log">());
  // The update step is wanted only on the NPU and only while Config::ZRK is not truthy; on the CPU
  // the Log never expands.
  _need_expand = _device == opvocab::NPU && !Config::ZRK.truthy();
}

bool OpsLog::gen_shape() { return one_input_shape(*this); }

void OpsLog::prepare_content() {
  if (!input_content_prepared(_input_ops)) return refuse_coarse_series_on_npu();
  // Each input is rounded to a 32-bit float before the logarithm, and the result is rounded again.
  _value = nd::log(as_float32(need_value(*this, *_input_ops[0]))).round_float32();
  _update_prepared_info();
  // A folded Log needs no update step.
  _need_expand = false;
}

void OpsLog::_calc_common_addr(int need_append) { series_or_mcu(*this, need_append); }

std::optional<OpList> OpsLog::zv_expand_ops() {
  // The update step takes the Log's name and attributes and is placed after the Log by
  // _expand_after.
  return _expand_after(make_op<OpsLogUpdate>(_name, _attrs));
}

// ------------------------------------------------------------------ Log_1

OpsLogUpdate::OpsLogUpdate(std::string name, const AttrMap* attrs) : OpsRefBase(std::move(name), attrs) {
  _input_num = 1;
  set_type(kept_text<"Log_1">());
  // Always the CPU, whatever ACT_FUNC_USE_NPU says: its address step writes one MCU command.
  _device = opvocab::CPU;
  _need_expand = false;
}

bool OpsLogUpdate::gen_shape() {
  // False until the input shape is known, so shape inference can be asked again later.
  if (!_input_op_shape_prepared()) return false;
  // A wrong input count here is a CompileError tagged "[BUG]", unlike the "[ERROR]" of
  // one_input_shape.
  if (_input_ops.size() != static_cast<std::size_t>(_input_num))
    throw CompileError("[BUG] LogUpdate input_ops error!");
  set_use_ref(false);
  reference_register(_input_ops[0]);
  const Shape s = unaryops::need_shape(*this, *_input_ops[0]);
  _shape = s;
  // The byte size comes from the shape and Config::FLOAT_SIZE, as for the series ops.
  _size = numerics::get_shape_bytes(s, Config::FLOAT_SIZE);
  return true;
}

void OpsLogUpdate::_calc_common_addr(int need_append) {
  _npu_start_addr = _get_addr().npu;
  const int64_t content_size = opcmd::write_mcu(*this, _npu_start_addr, need_append);
  // No CPU common bytes are booked when the step's data lies in the model-output region; otherwise
  // the whole _size is booked.
  const int64_t cpu_common_size = unaryops::in_out_region(*this) ? 0 : _size;
  // The step's data is the Log's own, updated in place.
  _end_addr(_input_ops.at(0)->cpu_addr(), _size, cpu_common_size, content_size);
}

// Only these six type texts are registered; "Log_1" is not, so an OpsLogUpdate only comes from a
// Log's expansion.
QUARLIX_REGISTER_OP("Sigmoid", OpsSigmoid);
QUARLIX_REGISTER_OP("Tanh", OpsTanh);
QUARLIX_REGISTER_OP("Relu", OpsRelu);
QUARLIX_REGISTER_OP("Rsqrt", OpsRsqrt);
QUARLIX_REGISTER_OP("Sqrt", OpsSqrt);
QUARLIX_REGISTER_OP("Log", OpsLog);

}  // namespace quarlix
