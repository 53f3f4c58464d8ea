// Negation, reciprocal and square.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/op_commands.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/unary/unary_ops.h"
#include "quarlix/ops/families/unary/unary_util.h"
#include "quarlix/support/numerics.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using unaryops::need_value;
using unaryops::one_input_shape;

namespace {

// Elements from which a Neg runs on the NPU.
constexpr int64_t kNegNpuElements = 9;

// The integer elements of `v` whose `op` result would leave the 64-bit
// range make the whole result floating-point (exact integers otherwise),
// unless the node declares an integer type: then the result wraps to it.
bool int_result_overflows(const OpsBase& op, const NdArray& v, bool square) {
  if (v.dtype() != DType::Int64 || unaryops::declares_integer_result(op)) return false;
  for (int64_t x : v.ints()) {
    if (square ? (x > 3037000499 || x < -3037000499) : x == std::numeric_limits<int64_t>::min()) return true;
  }
  return false;
}

using cmdlink::CmdContent;
using cmdlink::CmdVector;

// One command over the op's elements, from input 0 into the op's data, at
// the NPU cursor of `addr` (chained when `append` is 1): `write(in, out,
// content)`, a command writer of the library. Returns its bytes.
template <class Write>
int64_t write_vector_command(OpsBase& op, const OpsBase::Addr& addr, int append, const char* what, Write write) {
  const int64_t n = numerics::get_shape_num(op._shape);
  const OpsBase& in0 = *op._input_ops.at(0);
  CmdVector in = opcmd::operand(in0.cpu_addr_type(), in0.cpu_addr(), n);
  CmdVector out = opcmd::operand(op._cpu_addr_type, addr.data, n);
  CmdContent content = opcmd::placement(op, addr.npu, append);
  return opcmd::written(write(&in, &out, &content), op, what);
}

}  // namespace

// ------------------------------------------------------------------ Neg

OpsNeg::OpsNeg(const std::string& name, const AttrMap* attrs) : OpsBase(name, attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Neg">());
}

bool OpsNeg::gen_shape() {
  if (!one_input_shape(*this)) return false;
  if (numerics::get_shape_num(_shape) >= kNegNpuElements) _device = kept_text<opvocab::kNpu>();
  return true;
}

void OpsNeg::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  NdArray v = unaryops::of_own_type(*this, need_value(*this, *_input_ops.at(0)));
  if (v.dtype() == DType::Bool) v = v.astype(DType::Int64);
  if (int_result_overflows(*this, v, false)) v = v.astype(DType::Float64);
  _value = nd::negative(v);
  _update_prepared_info();
}

void OpsNeg::_calc_common_addr(int need_append) {
  if (_device == opvocab::CPU) {
    _calc_mcu_addr(need_append);
    return;
  }
  const Addr addr = _start_addr();
  // The device protocol opens a new chain with this command: append is 0.
  const int64_t npu_size =
      write_vector_command(*this, addr, 0, "multiplication", [](CmdVector* in, CmdVector* out, CmdContent* content) {
        return cmdlink::zvnet_onemultipilier(in, numerics::device_scalar(-1.0), out, content);
      });
  // The CPU area of a negation is booked in whole 64-byte lines.
  const int64_t cpu_size = (_size + 64 - 1) / 64 * 64;
  _end_addr(addr.data, cpu_size, _cpu_addr_type == cmdlink::CPU_OUT_ADDR ? 0 : cpu_size, npu_size);
}

// ------------------------------------------------------------------ Reciprocal

OpsReciprocal::OpsReciprocal(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Reciprocal">());
}

bool OpsReciprocal::gen_shape() { return one_input_shape(*this, /*at_least=*/true); }

void OpsReciprocal::prepare_content() {
  const bool integer = unaryops::declares_integer_result(*this);
  if (!input_content_prepared(OpList{_input_ops.at(0)})) {
    // The device computes 1 / x in floating point: an integer reciprocal
    // computed at run time would keep its fraction (1 / 2 gives 0.5, not 0).
    if (integer) throw CompileError("[ERROR] Reciprocal " + _name + ": integer reciprocal at run time is not supported");
    return;
  }
  const NdArray v = unaryops::of_own_type(*this, need_value(*this, *_input_ops[0]));
  if (integer && v.dtype() == DType::Int64) {
    // An integer reciprocal is the integer quotient 1 / x, truncated toward
    // zero; there is none of zero.
    for (int64_t x : v.ints())
      if (x == 0) throw CompileError("[ERROR] Reciprocal " + _name + ": integer reciprocal of zero");
    _value = nd::truncate_divide(NdArray::scalar_int(1), v);
  } else {
    _value = nd::reciprocal(unaryops::as_float32(v)).round_float32();
  }
  _update_prepared_info();
}

void OpsReciprocal::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

// ------------------------------------------------------------------ Square

OpsSquare::OpsSquare(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"Square">());
}

bool OpsSquare::gen_shape() { return one_input_shape(*this); }

void OpsSquare::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  NdArray v = unaryops::of_own_type(*this, need_value(*this, *_input_ops.at(0)));
  if (int_result_overflows(*this, v, true)) v = v.astype(DType::Float64);
  _value = nd::square(v);
  _update_prepared_info();
}

void OpsSquare::_calc_common_addr(int need_append) {
  if (!(_device == opvocab::NPU && Config::ZRK.truthy())) {
    _calc_mcu_addr(need_append);
    return;
  }
  const Addr addr = _start_addr();
  const int64_t npu_size = write_vector_command(*this, addr, need_append, "square", cmdlink::zvnet_square);
  _end_addr(addr.data, _size, _cpu_addr_type == cmdlink::CPU_OUT_ADDR ? 0 : _size, npu_size);
}

QUARLIX_REGISTER_OP("Neg", OpsNeg);
QUARLIX_REGISTER_OP("Reciprocal", OpsReciprocal);
QUARLIX_REGISTER_OP("Square", OpsSquare);

}  // namespace quarlix
