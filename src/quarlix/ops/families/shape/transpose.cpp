// Transpose: folded when its data is known at compile time; otherwise an
// alias of its input (a permutation that moves no data), one NPU matrix
// transpose (a permutation that swaps two runs of axes) or one MCU command.
#include <algorithm>
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using shapeops::need_shape;
using shapeops::need_value;

namespace {

bool is_out_role(const std::string& io) { return io == opvocab::IO_OUT || io == opvocab::IO_FAKE_OUT; }

int64_t product(const Shape& s, int64_t from, int64_t to) {
  int64_t p = 1;
  for (int64_t i = from; i < to; ++i) p *= s[static_cast<std::size_t>(i)];
  return p;
}

// Whether the permutation leaves the data in memory as it is: the axes of
// size other than 1 keep their relative order.
bool moves_no_data(const std::vector<int64_t>& perm, const Shape& in_shape) {
  int64_t last = -1;
  for (int64_t axis : perm) {
    if (in_shape[static_cast<std::size_t>(axis)] == 1) continue;
    if (axis < last) return false;
    last = axis;
  }
  return true;
}

}  // namespace

OpsTranspose::OpsTranspose(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Transpose">());
}

std::vector<int64_t> OpsTranspose::perm() const {
  return shapeops::value_ints(need_value(*this, *_input_ops[1]), {"Transpose ", _name, " permutation"});
}

bool OpsTranspose::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != 2) throw CompileError("[ERROR] Transpose input_ops error!");
  const Shape& in_shape = need_shape(*this, *_input_ops[0]);
  const OpsBase& perm_op = *_input_ops[1];
  if (!perm_op.content_prepared() || !perm_op.value() ||
      perm_op.value()->size() != static_cast<int64_t>(in_shape.size()))
    throw CompileError("[ERROR] Transpose input op1 must be prepared!");
  const std::vector<int64_t> p = perm();
  std::vector<int64_t> sorted = p;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != static_cast<int64_t>(i))
      throw CompileError("[ERROR] Transpose " + _name + ": " + shapeops::list_text(p) +
                         " is not a permutation of the " + py::int_repr(static_cast<int64_t>(in_shape.size())) +
                         " input axes");
  Shape s;
  for (int64_t axis : p) s.push_back(in_shape[static_cast<std::size_t>(axis)]);
  _shape = s;
  _size = shapeops::device_size(s, {_type, " ", _name});
  return true;
}

void OpsTranspose::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  const OpsBase& in0 = *_input_ops[0];
  _value = need_value(*this, in0).reshape(need_shape(*this, in0)).transpose(perm()).flatten();
  _update_prepared_info();
}

void OpsTranspose::_calc_common_addr(int need_append) {
  // A tensor-array element not known while compiling has no place to share
  // or to transpose from: the MCU command reads it through the array.
  const OpsBase& in0 = *_input_ops.at(0);
  const bool element = in0.type() == "TensorArrayReadV3" && !in0.content_prepared();
  if (!element && transpose_omit()) return;
  if (!element && transpose_by_ds(need_append)) return;
  _calc_mcu_addr(need_append);
}

bool OpsTranspose::transpose_omit() {
  const std::vector<int64_t> p = perm();
  int64_t trans_ctr = 0;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] != static_cast<int64_t>(i) && p[i] != 1) ++trans_ctr;
  // Only a permutation that moves no data can share its input's memory, and
  // an output always has data of its own.
  if (trans_ctr > 1 || is_out_role(_io_type) || !moves_no_data(p, need_shape(*this, *_input_ops[0])))
    return false;
  const OpsBase& in0 = *_input_ops[0];
  // A next value of a loop variable in the buffer of a Merge (another
  // variable's current value) would be read after the loop's head Merges
  // started to overwrite their buffers: the data is copied instead, in the
  // body.
  if (shapeops::view_feeds_back_edge(*this, in0)) return false;
  _cpu_start_addr = in0.cpu_start_addr();
  _cpu_addr_type = in0.cpu_addr_type();
  _npu_start_addr = -1;
  _cpu_addr = in0.cpu_addr();
  _npu_addr = -1;
  return true;
}

bool OpsTranspose::transpose_by_ds(int need_append) {
  const std::vector<int64_t> p = perm();
  const Shape& in_shape = need_shape(*this, *_input_ops[0]);
  const auto n = static_cast<int64_t>(p.size());
  int64_t start = -1, stop = -1;
  for (int64_t i = 0; i < n; ++i)
    if (p[static_cast<std::size_t>(i)] != i) {
      start = i;
      break;
    }
  for (int64_t i = n - 1; i >= 0; --i)
    if (in_shape[static_cast<std::size_t>(i)] != 1) {
      stop = i + 1;
      break;
    }
  // Nothing moved, or nothing but unit axes: no two runs to swap (the MCU
  // command copies the data).
  if (start < 0 || stop < 0 || stop <= start + 1) return false;
  int64_t cross_num = 0, cross_dim = 0;
  for (int64_t i = start; i <= stop - 2; ++i)
    if (p[static_cast<std::size_t>(i)] > p[static_cast<std::size_t>(i + 1)]) {
      ++cross_num;
      cross_dim = i;
    }
  if (cross_num != 1) return false;
  // One matrix transpose performs the permutation only when the axes before
  // the block are all of size 1 and the block's two runs are the axes
  // start..stop-1, the later run first.
  if (product(in_shape, 0, start) != 1) return false;
  for (int64_t i = start; i <= cross_dim; ++i)
    for (int64_t j = cross_dim + 1; j < stop; ++j)
      if (p[static_cast<std::size_t>(i)] < p[static_cast<std::size_t>(j)]) return false;
  for (int64_t i = start; i < stop; ++i)
    if (p[static_cast<std::size_t>(i)] < start || p[static_cast<std::size_t>(i)] >= stop) return false;

  const OpsBase& in0 = *_input_ops[0];
  const uint32_t src_addr_type = static_cast<uint32_t>(in0.cpu_addr_type());
  const int64_t src_addr = in0.cpu_addr();
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  _npu_start_addr = addr.npu;
  const int64_t cpu_offs = addr.data;
  const int64_t npu_offs = _npu_start_addr;
  const int64_t row = product(*_shape, cross_dim + 1, stop);
  const int64_t col = product(*_shape, start, cross_dim + 1);

  cmdlink::CmdMatrix src{src_addr_type, AddrManager::to_addr32(src_addr, "CPU address"),
                         AddrManager::to_addr32(row, "matrix rows"), AddrManager::to_addr32(col, "matrix columns"),
                         nullptr};
  cmdlink::CmdMatrix dst{static_cast<uint32_t>(_cpu_addr_type), AddrManager::to_addr32(cpu_offs, "CPU offset"),
                         AddrManager::to_addr32(col, "matrix rows"), AddrManager::to_addr32(row, "matrix columns"),
                         nullptr};
  cmdlink::CmdContent content{AddrManager::to_addr32(npu_offs, "NPU offset"), need_append, &_tail_cmd_offset};
  const int64_t content_size = cmdlink::zvnet_transpose(&src, &dst, &content);
  if (content_size <= 0) return false;
  const int64_t cpu_common_size = _cpu_addr_type == cmdlink::CPU_OUT_ADDR ? 0 : _size;
  _cpu_addr = cpu_offs;
  _npu_addr = _npu_start_addr;
  _set_addr(_size, cpu_common_size, content_size);
  return true;
}

QUARLIX_REGISTER_OP("Transpose", OpsTranspose);

}  // namespace quarlix
