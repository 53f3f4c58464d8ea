// Div and RealDiv, and the two MCU steps that carry a division by a single
// element as an NPU multiplication by its reciprocal:
//
//   Div_1  MCU: puts 1/divisor into the factor of the command after it
//   Div    NPU: dividend x factor (0.0 as compiled)
//   Div_2  MCU: points Div_1's command back to itself
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/binary/binary_ops.h"
#include "quarlix/ops/families/binary/binary_util.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/numerics.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using namespace quarlix::cmdlink;
using binops::shape_of;

namespace {

// A divisor of one element under an output of at least this many elements
// is carried by the NPU.
constexpr int64_t kScalarPathMinElements = 9;

// The Div's output booking is kept in whole 64-byte lines.
constexpr int64_t kDivAlign = 64;

}  // namespace

// ------------------------------------------------------------------ Div, RealDiv

OpsDiv::OpsDiv(std::string name, const AttrMap* attrs) : OpsDiv(std::move(name), attrs, "Div") {}

OpsDiv::OpsDiv(std::string name, const AttrMap* attrs, std::string type)
    : OpsMcuTwoInputs(std::move(name), attrs, std::move(type), opvocab::CPU) {}

OpsRealDiv::OpsRealDiv(std::string name, const AttrMap* attrs) : OpsDiv(std::move(name), attrs, "RealDiv") {}

bool OpsDiv::gen_shape() {
  if (!OpsMcuTwoInputs::gen_shape()) return false;
  const int64_t num = numerics::get_shape_num(shape_of(*this, *this));
  const int64_t divisor_num = numerics::get_shape_num(shape_of(*this, *_input_ops[1]));
  if (divisor_num == 1 && num >= kScalarPathMinElements && exe_info() != opvocab::NO_EXE) _need_expand = true;
  return true;
}

bool OpsDiv::set_exe_info() {
  const bool known = OpsMcuTwoInputs::set_exe_info();
  // A division that never runs keeps the plain MCU form. Its reciprocal step
  // reads only the divisor, so it could stand outside the untaken branch and
  // run there, and its hand-over would then run the division and whatever
  // the division links to, in place of the branch that was taken.
  if (exe_info() == opvocab::NO_EXE) _need_expand = false;
  return known;
}

void OpsDiv::prepare_content() {
  OpsMcuTwoInputs::prepare_content();
  // A folded division writes no command, so nothing may stand between the
  // steps of the scalar path: it is not expanded.
  if (_content_prepared) _need_expand = false;
}

std::optional<OpList> OpsDiv::zv_expand_ops() {
  const OpPtr me = self();
  if (_input_ops.size() != 2) throw CompileError("[BUG] McuTwoInputs input_ops error!");
  const OpPtr divisor = _input_ops[1];
  auto new_op1 = make_op<OpsDiv_1>(_name, nullptr);
  new_op1->init(OpList{divisor}, OpList{me}, me, opvocab::BEFORE);
  auto new_op2 = make_op<OpsDiv_2>(_name, nullptr);
  const OpList consumers = _output_ops;
  new_op2->init(OpList{me}, consumers, me, opvocab::AFTER);
  _need_expand = false;
  return OpList{new_op1, new_op2};
}

void OpsDiv::_calc_common_addr(int need_append) {
  const int64_t num = numerics::get_shape_num(shape_of(*this, *this));
  if (_input_ops.size() != 2) throw CompileError("[BUG] McuTwoInputs input_ops error!");
  // Only an expanded division has its reciprocal step as its divisor.
  const auto* hand_over = dynamic_cast<const OpsDiv_1*>(_input_ops[1].get());
  if (hand_over == nullptr) {
    OpsMcuTwoInputs::_calc_common_addr(need_append);
    return;
  }
  _device = std::string(opvocab::CPU_NPU);
  const Addr addr = _get_addr();
  // Div_1 hands the reciprocal to the command right after its own, so the
  // multiplication must be that command; the order may have put another op
  // between them (Div_1 reads only the divisor, which can come from outside
  // a conditional that holds the division).
  if (hand_over->command_end() != addr.npu)
    throw CompileError("[ERROR] " + _type + " " + _name +
                       ": another command stands between the step that takes the reciprocal of its divisor and the "
                       "multiplication it hands it to (a divisor from outside the branch or loop of the division is "
                       "not supported)");
  _cpu_start_addr = addr.common;
  _npu_start_addr = addr.npu;
  const int64_t cpu_offs = addr.data;
  const OpsBase& dividend = *_input_ops[0];
  CmdVector in = binops::operand(dividend.cpu_addr_type(), dividend.cpu_addr(), num);
  CmdVector out = binops::operand(_cpu_addr_type, cpu_offs, num);
  // The multiplication is always a chain of its own: Div_1 redirects into it.
  CmdContent content = binops::placement(*this, addr.npu, 0);
  const int64_t content_size =
      binops::written(zvnet_onemultipilier(&in, numerics::device_scalar(0.0), &out, &content), *this, "OneMultiplier");
  const int64_t cpu_size = (_size + kDivAlign - 1) / kDivAlign * kDivAlign;
  const int64_t cpu_common_size = binops::in_output_region(*this) ? 0 : cpu_size;
  _cpu_addr = cpu_offs;
  _npu_addr = _npu_start_addr;
  _set_addr(cpu_size, cpu_common_size, content_size);
}

// ------------------------------------------------------------------ Div_1

OpsDiv_1::OpsDiv_1(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = std::string(opvocab::CPU);
  set_type(kept_text<optype::kDiv_1>());
}

bool OpsDiv_1::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] Div_1 input_ops error!");
  Shape shape = shape_of(*this, *_input_ops[0]);
  const int64_t size = binops::device_bytes(shape, *this);
  _shape = std::move(shape);
  _size = size;
  return true;
}

void OpsDiv_1::_calc_common_addr(int /*need_append*/) {
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  _npu_start_addr = addr.npu;
  // Always appended, and flagged for the MCU as the step that hands the
  // reciprocal on to the next command.
  CmdContent content = binops::placement(*this, _npu_start_addr, 1);
  const int64_t bytes = binops::written(zvnet_mcu(static_cast<uint32_t>(_type_id), &content, 1), *this, "MCU");
  _command_end = _npu_start_addr + bytes;
  const int64_t cpu_common_size = binops::in_output_region(*this) ? 0 : _size;
  _cpu_addr = _cpu_start_addr;
  _npu_addr = _npu_start_addr;
  _set_addr(_size, cpu_common_size, bytes);
}

void OpsDiv_1::set_next_exec_op(const OpPtr& /*op*/) {
  if (_tail_cmd_offset == -1) return;
  int32_t offset = AddrManager::to_addr32(_npu_addr, "NPU address");
  zvnet_cmd_update_next_cmd_offset(&_tail_cmd_offset, &offset);
  _next_cmd_offset = _npu_addr;
}

// ------------------------------------------------------------------ Div_2

OpsDiv_2::OpsDiv_2(std::string name, const AttrMap* attrs) : OpsRefBase(std::move(name), attrs) {
  _input_num = 1;
  _device = std::string(opvocab::CPU);
  set_type(kept_text<"Div_2">());
}

bool OpsDiv_2::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[BUG] Div_2 input_ops error!");
  set_use_ref(false);
  if (ref_op().get() != _input_ops[0].get()) reference_register(_input_ops[0]);
  Shape shape = shape_of(*this, *ref_op());
  _shape = std::move(shape);
  _size = 0;
  return true;
}

void OpsDiv_2::_calc_common_addr(int need_append) {
  if (_input_ops.empty()) throw CompileError("[BUG] Div_2 input_ops error!");
  _npu_start_addr = _get_addr().npu;
  CmdContent content = binops::placement(*this, _npu_start_addr, need_append);
  const int64_t bytes = binops::written(zvnet_mcu(static_cast<uint32_t>(_type_id), &content, 0), *this, "MCU");
  const int64_t cpu_common_size = binops::in_output_region(*this) ? 0 : _size;
  _cpu_addr = _input_ops[0]->cpu_addr();
  _npu_addr = _npu_start_addr;
  _set_addr(_size, cpu_common_size, bytes);
}

QUARLIX_REGISTER_OP("Div", OpsDiv);
QUARLIX_REGISTER_OP("RealDiv", OpsRealDiv);

}  // namespace quarlix
