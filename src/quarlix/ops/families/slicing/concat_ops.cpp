// Concat and ConcatV2: shape checks, folding, and one NPU matrix copy per
// data input.
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"
#include "quarlix/ops/families/slicing/slicing_util.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using shapeops::need_shape;
using shapeops::need_value;

// ------------------------------------------------------------------ base

bool OpsConcatBase::gen_shape(const OpsBase& axis_op, std::span<const OpPtr> data_ops) {
  // Returns false, setting nothing, while some input still has no shape.
  if (!_input_op_shape_prepared()) return false;
  // Thrown as std::out_of_range, not as a CompileError.
  if (data_ops.empty()) throw std::out_of_range("no data input");
  const Shape& ref = need_shape(*this, *data_ops.front());
  const NdArray& axis_value = need_value(*this, axis_op);
  // Only element 0 of the axis value is read; both callers have checked that it holds exactly one.
  const int64_t raw_axis = shapeops::value_int_at(axis_value, 0, {_type, " ", _name, " axis"});
  const auto rank = static_cast<int64_t>(ref.size());
  _axis = sliceops::normalize_axis(raw_axis, rank, {"ConcatBase ", _name});
  const auto a = static_cast<std::size_t>(_axis);
  // Every data input must match the first in rank and in every axis but the concatenated one,
  // whose sizes are summed: [2, 3] and [2, 5] on axis 1 give [2, 8].
  int64_t new_dim_size = 0;
  for (const OpPtr& op : data_ops) {
    const Shape& s = need_shape(*this, *op);
    if (s.size() != ref.size()) throw CompileError("[ERROR] ConcatBase input op shape error!");
    for (std::size_t i = 0; i < s.size(); ++i)
      if (i != a && s[i] != ref[i]) throw CompileError("[ERROR] ConcatBase input op shape error!");
    new_dim_size += s[a];
  }
  Shape out = ref;
  out[a] = new_dim_size;
  // Sized from `out` before it is moved into _shape.
  _size = shapeops::device_size(out, {_type, " ", _name});
  _shape = std::move(out);
  return true;
}

void OpsConcatBase::_calc_common_addr(std::span<const OpPtr> data_ops, int need_append) {
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  _npu_start_addr = addr.npu;
  int64_t npu_offs = _npu_start_addr;
  const int64_t cpu_offs = addr.data;
  // An output of type CPU_OUT_ADDR books no common CPU size.
  const int64_t cpu_common_size = _cpu_addr_type == cmdlink::CPU_OUT_ADDR ? 0 : _size;
  const auto rank = static_cast<int64_t>(_shape->size());
  // The output is treated as a height x width matrix, height the product of the axes before _axis
  // and width the product of the rest; each input is copied into a column block of it. For [2, 3]
  // and [2, 5] on axis 1: height 2, width 8, the first input 2 x 3 at column 0, the second 2 x 5
  // at column 3.
  const int64_t height = sliceops::product(*_shape, 0, _axis);
  const int64_t width = sliceops::product(*_shape, _axis, rank);
  int64_t input_width_offset = 0;
  int64_t content_size = 0;
  // The first command follows the caller's need_append; each later one is appended after it (set
  // to 1 at the end of the loop).
  int append = need_append;
  for (const OpPtr& op : data_ops) {
    const Shape& s = need_shape(*this, *op);
    const int64_t input_height = sliceops::product(s, 0, _axis);
    const int64_t input_width = sliceops::product(s, _axis, static_cast<int64_t>(s.size()));
    cmdlink::CmdMatrix src{static_cast<uint32_t>(op->cpu_addr_type()),
                           AddrManager::to_addr32(op->cpu_addr(), "CPU address"),
                           AddrManager::to_addr32(input_height, "matrix rows"),
                           AddrManager::to_addr32(input_width, "matrix columns"), nullptr};
    cmdlink::CmdMatrix dst{static_cast<uint32_t>(_cpu_addr_type), AddrManager::to_addr32(cpu_offs, "CPU offset"),
                           AddrManager::to_addr32(height, "matrix rows"),
                           AddrManager::to_addr32(width, "matrix columns"), nullptr};
    cmdlink::CmdContent content{AddrManager::to_addr32(npu_offs, "NPU offset"), append, &_tail_cmd_offset};
    const int64_t bytes = cmdlink::zvnet_matrix_copy(
        &src, &dst, 0, AddrManager::to_addr32(input_width_offset, "matrix column offset"), &content);
    // A command library result of zero or less is treated as an internal fault, not a model error.
    if (bytes <= 0)
      throw CompileError("[BUG] op " + _name + ": the command library wrote no matrix copy (result " +
                         std::to_string(bytes) + ")");
    input_width_offset += input_width;
    content_size += bytes;
    // Each command is written right after the previous one in NPU memory; content_size sums their
    // bytes for _set_addr.
    npu_offs += bytes;
    append = 1;
  }
  _cpu_addr = cpu_offs;
  _npu_addr = _npu_start_addr;
  _set_addr(_size, cpu_common_size, content_size);
}

void OpsConcatBase::fold(std::span<const OpPtr> data_ops) {
  std::vector<NdArray> parts;
  parts.reserve(data_ops.size());
  // Each input's flat value is reshaped to its own shape so the arrays can be joined along _axis,
  // then the result is flattened back to this family's row-major form.
  for (const OpPtr& op : data_ops) parts.push_back(need_value(*this, *op).reshape(need_shape(*this, *op)));
  _value = NdArray::concatenate(parts, _axis).flatten();
  _update_prepared_info();
}

// ------------------------------------------------------------------ Concat

OpsConcat::OpsConcat(std::string name, const AttrMap* attrs) : OpsConcatBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"Concat">());
}

// Concat takes its axis from input 0; the data inputs are all the others.
std::span<const OpPtr> OpsConcat::data_ops() const { return std::span<const OpPtr>(_input_ops).subspan(1); }

bool OpsConcat::gen_shape() {
  if (static_cast<int>(_input_ops.size()) < _input_num) throw CompileError("[ERROR] Concat input_ops error!");
  const OpsBase& axis_op = *_input_ops.front();
  // The axis must be known at compile time before any shape can be derived.
  if (!axis_op.content_prepared()) throw CompileError("[ERROR] Concat input op0 must be prepared!");
  if (!axis_op.value() || axis_op.value()->size() != 1) throw CompileError("[ERROR] Concat input_ops[0] error!");
  return OpsConcatBase::gen_shape(axis_op, data_ops());
}

void OpsConcat::prepare_content() {
  // Nothing is folded until every input, the axis included, has its content.
  if (!input_content_prepared(_input_ops)) return;
  fold(data_ops());
}

void OpsConcat::_calc_common_addr(int need_append) { OpsConcatBase::_calc_common_addr(data_ops(), need_append); }

// ------------------------------------------------------------------ ConcatV2

OpsConcatV2::OpsConcatV2(std::string name, const AttrMap* attrs) : OpsConcatBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"ConcatV2">());
}

std::span<const OpPtr> OpsConcatV2::data_ops() const {
  // ConcatV2 takes its axis from the last input; the data inputs are all those before it.
  return std::span<const OpPtr>(_input_ops).first(_input_ops.size() - 1);
}

bool OpsConcatV2::gen_shape() {
  if (static_cast<int>(_input_ops.size()) < _input_num) throw CompileError("[ERROR] ConcatV2 input_ops error!");
  const OpsBase& axis_op = *_input_ops.back();
  if (!axis_op.content_prepared()) throw CompileError("[ERROR] ConcatV2 input op[-1] must be prepared!");
  if (!axis_op.value() || axis_op.value()->size() != 1) throw CompileError("[ERROR] ConcatV2 input_ops[-1] error!");
  return OpsConcatBase::gen_shape(axis_op, data_ops());
}

void OpsConcatV2::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  fold(data_ops());
}

void OpsConcatV2::_calc_common_addr(int need_append) {
  OpsConcatBase::_calc_common_addr(data_ops(), need_append);
}

QUARLIX_REGISTER_OP("Concat", OpsConcat);
QUARLIX_REGISTER_OP("ConcatV2", OpsConcatV2);

}  // namespace quarlix
