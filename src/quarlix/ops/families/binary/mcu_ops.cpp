// The two-input ops the MCU carries out (logic, comparisons, squared
// difference; the divisions build on them in div_ops.cpp) and LogicalNot.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/binary/binary_ops.h"
#include "quarlix/ops/families/binary/binary_util.h"
#include "quarlix/support/shape.h"
#include "quarlix/tfcompat/cast.h"

namespace quarlix {

using namespace quarlix::cmdlink;
using binops::arranged_value;
using binops::shape_of;

// ------------------------------------------------------------------ OpsMcuTwoInputs

OpsMcuTwoInputs::OpsMcuTwoInputs(std::string name, const AttrMap* attrs, std::string type, std::string_view device)
    : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = std::string(device);
  set_type(std::move(type));
}

bool OpsMcuTwoInputs::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] McuTwoInputs input_ops error!");
  const Shape& s0 = shape_of(*this, *_input_ops[0]);
  const Shape& s1 = shape_of(*this, *_input_ops[1]);
  const Shape shape = numerics::get_broadcast_shape(s0, s1);
  const int64_t size = binops::device_bytes(shape, *this);
  _shape = shape;
  if (numerics::need_broadcast(s0, shape) || numerics::need_broadcast(s1, shape))
    _device = std::string(opvocab::CPU_NPU);
  _size = size;
  return true;
}

namespace {

void refuse_overflowing_division(const OpsBase& op, const NdArray& x, const NdArray& y) {
  // The one quotient of signed integers that does not fit their type is the
  // smallest value divided by -1. For 8 and 16 bits C computes it in int and
  // the kernel's result wraps back to the smallest value; for 32 and 64 bits
  // the division itself is undefined (the CPU traps), so there is no result
  // to fold and the compile stops.
  const std::optional<int> type = declared_result_type(op);
  const std::optional<tfcompat::IntWidth> width =
      type ? tfcompat::int_width(*type) : tfcompat::IntWidth{64, true};
  if (!width || !width->is_signed || width->bits < 32) return;
  const int64_t smallest = width->bits == 64 ? std::numeric_limits<int64_t>::min()
                                             : int64_t{std::numeric_limits<int32_t>::min()};
  const Shape shape = NdArray::broadcast_shape(x.shape(), y.shape());
  const std::vector<int64_t> xs = x.broadcast_to(shape).to_ints();
  const std::vector<int64_t> ys = y.broadcast_to(shape).to_ints();
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (xs[i] == smallest && ys[i] == -1)
      throw CompileError("[ERROR] " + op.type() + " " + op.name() + ": integer division overflows (" +
                         py::int_repr(smallest) + " / -1 does not fit int" + std::to_string(width->bits) + ")");
}

// (x - y)^2 as TensorFlow computes it: integers wrap (to their node's type
// once the value is settled), floats round the difference to 32 bits before
// squaring it unless the node computes in doubles.
NdArray squared_difference(const OpsBase& op, const NdArray& x, const NdArray& y) {
  NdArray diff = nd::subtract(x, y);
  if (diff.dtype() == DType::Float64 && declared_result_type(op) != tensorflow::DT_DOUBLE)
    diff = diff.round_float32();
  return nd::square(diff);
}

}  // namespace

void OpsMcuTwoInputs::prepare_content() {
  if (!input_content_prepared(_input_ops)) {
    // The device divides in floating point: an integer quotient computed at
    // run time would keep its fraction (7 / 2 gives 3.5, not 3).
    const std::optional<int> type = declared_result_type(*this);
    if ((_type == "Div" || _type == "RealDiv") && type && tfcompat::int_width(*type))
      throw CompileError("[ERROR] " + _type + " " + _name + ": integer division at run time is not supported");
    return;
  }
  NdArray (*fold)(const NdArray&, const NdArray&) = nullptr;
  if (_type == "Less")
    fold = nd::less;
  else if (_type == "Equal")
    fold = nd::equal;
  else if (_type == "Div" || _type == "RealDiv")
    fold = nd::divide;
  else if (_type == "LogicalAnd")
    fold = nd::logical_and;
  else if (_type == "LogicalOr")
    fold = nd::logical_or;
  else if (_type == "LogicalXor")
    fold = nd::logical_xor;
  else if (_type != "SquaredDifference")
    throw CompileError("[BUG] McuTwoInputs op " + _name + " of type " + _type + " has no folding");
  NdArray x = arranged_value(*this, *_input_ops[0]);
  NdArray y = arranged_value(*this, *_input_ops[1]);
  if (const std::optional<int> type = declared_result_type(*this)) {
    // The operands are numbers of the node's type (a comparison's type is
    // its operands'): a division divides as that type does, integer or
    // real, whatever kind of number an input happens to hold.
    x = in_type_kind(x, *type);
    y = in_type_kind(y, *type);
  }
  if (_type == "SquaredDifference") {
    _value = squared_difference(*this, x, y).flatten();
    _update_prepared_info();
    return;
  }
  if ((_type == "Div" || _type == "RealDiv") && x.dtype() != DType::Float64 && y.dtype() != DType::Float64) {
    // Integer division, as TensorFlow's kernel does it: the quotient is
    // truncated toward zero, and a zero divisor is an error.
    for (int64_t i = 0; i < y.size(); ++i)
      if (!y.at_truth(i)) throw CompileError("[ERROR] " + _type + " " + _name + ": integer division by zero");
    refuse_overflowing_division(*this, x, y);
    fold = nd::truncate_divide;
  }
  _value = fold(x, y).flatten();
  _update_prepared_info();
}

void OpsMcuTwoInputs::_calc_common_addr(int need_append) {
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  _npu_start_addr = addr.npu;
  const int64_t npu_offs = addr.npu;
  int64_t cpu_common_offs = addr.common;
  if (_input_ops.size() != 2) throw CompileError("[BUG] McuTwoInputs input_ops error!");
  const OpsBase& input_op0 = *_input_ops[0];
  const OpsBase& input_op1 = *_input_ops[1];
  int64_t input_addr0 = input_op0.cpu_addr();
  int64_t input_addr1 = input_op1.cpu_addr();
  const Shape& out_shape = shape_of(*this, *this);
  const int64_t output_num = numerics::get_shape_num(out_shape);
  const int64_t fs = Config::FLOAT_SIZE;

  int64_t cpu_extra_size = 0;
  int64_t need_broadcast_attr = 0;
  if (numerics::need_broadcast(shape_of(*this, input_op0), out_shape)) {
    cpu_extra_size += output_num * fs;
    input_addr0 = cpu_common_offs;
    cpu_common_offs += output_num * fs;
    need_broadcast_attr |= 0x10000;
  }
  if (numerics::need_broadcast(shape_of(*this, input_op1), out_shape)) {
    cpu_extra_size += output_num * fs;
    input_addr1 = cpu_common_offs;
    cpu_common_offs += output_num * fs;
    need_broadcast_attr |= 0x1;
  }
  _priv_attr = {need_broadcast_attr, input_addr0, input_addr1};

  CmdContent content = binops::placement(*this, npu_offs, need_append);
  const int64_t content_size = binops::written(zvnet_mcu(static_cast<uint32_t>(_type_id), &content, 0), *this, "MCU");

  int64_t cpu_size = 0;
  int64_t cpu_common_size = 0;
  if (binops::in_output_region(*this)) {
    cpu_common_size = cpu_extra_size;
    cpu_size = _size;
  } else {
    cpu_common_size = cpu_extra_size + _size;
    cpu_size = cpu_common_size;
  }
  // The MCU works element by element in place: the result starts where the
  // first broadcast buffer does.
  _cpu_addr = addr.data;
  _npu_addr = _npu_start_addr;
  _set_addr(cpu_size, cpu_common_size, content_size);
}

// ------------------------------------------------------------------ members

OpsLogicalAnd::OpsLogicalAnd(std::string name, const AttrMap* attrs)
    : OpsMcuTwoInputs(std::move(name), attrs, "LogicalAnd", opvocab::CPU) {}

OpsLogicalOr::OpsLogicalOr(std::string name, const AttrMap* attrs)
    : OpsMcuTwoInputs(std::move(name), attrs, "LogicalOr", opvocab::CPU) {}

OpsLogicalXor::OpsLogicalXor(std::string name, const AttrMap* attrs)
    : OpsMcuTwoInputs(std::move(name), attrs, "LogicalXor", opvocab::CPU) {}

OpsLess::OpsLess(std::string name, const AttrMap* attrs)
    : OpsMcuTwoInputs(std::move(name), attrs, "Less", opvocab::CPU) {}

OpsEqual::OpsEqual(std::string name, const AttrMap* attrs)
    : OpsMcuTwoInputs(std::move(name), attrs, "Equal", opvocab::NPU) {}

OpsSquaredDifference::OpsSquaredDifference(std::string name, const AttrMap* attrs)
    : OpsMcuTwoInputs(std::move(name), attrs, "SquaredDifference", opvocab::NPU) {}

// ------------------------------------------------------------------ LogicalNot

OpsLogicalNot::OpsLogicalNot(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = std::string(opvocab::CPU);
  set_type(kept_text<"LogicalNot">());
}

bool OpsLogicalNot::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.empty()) throw CompileError("[ERROR] LogicalNot " + _name + " has no input");
  Shape shape = shape_of(*this, *_input_ops[0]);
  const int64_t size = binops::device_bytes(shape, *this);
  _shape = std::move(shape);
  _size = size;
  return true;
}

void OpsLogicalNot::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  const OpValue& v = _input_ops[0]->value();
  if (!v) throw CompileError("[BUG] LogicalNot " + _name + ": input " + _input_ops[0]->name() + " has no value");
  _value = nd::logical_not(v->flatten());
  _update_prepared_info();
}

void OpsLogicalNot::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

QUARLIX_REGISTER_OP("LogicalAnd", OpsLogicalAnd);
QUARLIX_REGISTER_OP("LogicalOr", OpsLogicalOr);
QUARLIX_REGISTER_OP("LogicalXor", OpsLogicalXor);
QUARLIX_REGISTER_OP("Less", OpsLess);
QUARLIX_REGISTER_OP("Equal", OpsEqual);
QUARLIX_REGISTER_OP("SquaredDifference", OpsSquaredDifference);
QUARLIX_REGISTER_OP("LogicalNot", OpsLogicalNot);

}  // namespace quarlix
