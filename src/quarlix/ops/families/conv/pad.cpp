// OpsPad: constant zero padding of rank-1, rank-2 and rank-4 data through
// one matrix copy per plane.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/ops/families/conv/conv_util.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using convops::input;
using convops::need_shape;

OpsPad::OpsPad(std::string name, const AttrMap* attrs) : OpsPadBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Pad">());
}

// The second input's value is read as a flat int list and paired up in order, so [0, 0, 1, 2]
// gives (0, 0) and (1, 2), one (before, after) pair per data axis; an odd count is refused.
std::vector<std::pair<int64_t, int64_t>> OpsPad::paddings() const {
  const OpsBase& p = *input(*this, 1);
  if (!p.value()) throw CompileError("[ERROR] Pad input op1 must be prepared!");
  const std::vector<int64_t> v = shapeops::value_ints(*p.value(), {"Pad ", _name, " paddings"});
  if (v.size() % 2 != 0) throw CompileError("[ERROR] Pad input op1 must be prepared!");
  std::vector<std::pair<int64_t, int64_t>> out;
  for (std::size_t i = 0; i + 1 < v.size(); i += 2) out.emplace_back(v[i], v[i + 1]);
  return out;
}

bool OpsPad::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != static_cast<std::size_t>(_input_num)) throw CompileError("[ERROR] Pad input_ops error!");
  const OpsBase& p = *_input_ops[1];
  const Shape& ps = need_shape(*this, p);
  // The paddings must be a prepared [d, 2] value holding exactly d * 2 entries, with d matching
  // the data's rank.
  if (!p.content_prepared() || ps.size() != 2 || ps[1] != 2 || !p.value() || p.value()->size() != ps[0] * 2)
    throw CompileError("[ERROR] Pad input op1 must be prepared!");
  const Shape& data = need_shape(*this, *_input_ops[0]);
  const int64_t d = ps[0];
  if (static_cast<int64_t>(data.size()) != d) throw CompileError("[ERROR] Pad input_ops[1] error!");
  if (d != 1 && d != 2 && d != 4)
    throw CompileError("[ERROR] Pad input_ops[1].shape[0] is " + std::to_string(d) + ", but only supports 1D, 2D, 4D");
  const auto pads = paddings();
  // Each width is bounded to 0..INT32_MAX, so the sums and products below stay inside 64 bits.
  for (const auto& [before, after] : pads) {
    if (before < 0 || after < 0)
      throw CompileError("[ERROR] Pad " + _name + ": paddings must not be negative");
    // No padded buffer reaches past the 32-bit address range; bounding each
    // padding keeps the sizes below inside 64 bits.
    if (before > std::numeric_limits<int32_t>::max() || after > std::numeric_limits<int32_t>::max())
      throw CompileError("[ERROR] Pad " + _name + ": padding " + std::to_string(std::max(before, after)) +
                         " is beyond the 32-bit address range");
  }
  int64_t top = 0, bottom = 0, left = 0, right = 0;
  // Rank-1 data is one row, so only columns are padded; rank-2 data pads its rows and then its
  // columns.
  if (d == 1) {
    left = pads[0].first;
    right = pads[0].second;
  } else if (d == 2) {
    top = pads[0].first;
    bottom = pads[0].second;
    left = pads[1].first;
    right = pads[1].second;
  } else {
    auto total = [&](std::size_t i) { return pads[i].first + pads[i].second; };
    // When the batch and axis-1 pads are zero, the data is taken as NCHW with axes 2 and 3 as rows
    // and columns; an all-zero padding also lands here.
    if (total(0) == 0 && total(1) == 0) {
      top = pads[2].first;
      bottom = pads[2].second;
      left = pads[3].first;
      right = pads[3].second;
    } else if (total(0) == 0 && total(3) == 0) {
      top = pads[1].first;
      bottom = pads[1].second;
      left = pads[2].first * data[3];
      right = pads[2].second * data[3];
    } else {
      throw CompileError("[ERROR] Pad 4D only support NCHW and NHWC");
    }
  }
  Shape shape;
  // Each output axis is before + size + after; for example, [1, 4, 4, 3] with H and W pads (1, 1)
  // becomes [1, 6, 6, 3].
  for (std::size_t i = 0; i < data.size(); ++i) shape.push_back(pads[i].first + data[i] + pads[i].second);
  const int64_t size = numerics::get_shape_bytes(shape, Config::FLOAT_SIZE, "Pad " + _name);
  _pad_top = top;
  _pad_bottom = bottom;
  _pad_left = left;
  _pad_right = right;
  _shape = std::move(shape);
  _size = size;
  return true;
}

void OpsPad::prepare_content() {}

// The [N, C, H, W] planes the copy walks must follow the same layout choice gen_shape made. NHWC
// data becomes [N, 1, H, W * C], one plane per item, so it agrees with the scaled column pads.
std::vector<int64_t> OpsPad::plane_view() const {
  const Shape& s = need_shape(*this, *input(*this, 0));
  if (s.size() == 1) return {1, 1, 1, s[0]};
  if (s.size() == 2) return {1, 1, s[0], s[1]};
  if (s.size() != 4) throw CompileError("[ERROR] Pad input_ops[1] error!");
  const auto pads = paddings();
  if (pads.size() != 4) throw CompileError("[ERROR] Pad input_ops[1] error!");
  auto total = [&](std::size_t i) { return pads[i].first + pads[i].second; };
  if (total(0) == 0 && total(1) == 0) return {s[0], s[1], s[2], s[3]};
  if (total(0) == 0 && total(3) == 0) return {s[0], 1, s[1], s[2] * s[3]};
  throw CompileError("[ERROR] Pad 4D only support NCHW and NHWC");
}

// The padding copy takes its input and output placement from this map, and its command bytes start
// at this op's NPU start address.
void OpsPad::_calc_common_addr(int need_append) {
  const int64_t cpu_offs = _start_addr().data;
  const std::vector<int64_t> input_shape = plane_view();
  const OpsBase& data = *input(*this, 0);
  const AddrDict addr_dict = {{"INPUT_ADDR_TYPE", data.cpu_addr_type()},
                              {"INPUT_ADDR", data.cpu_addr()},
                              {"OUTPUT_ADDR_TYPE", _cpu_addr_type},
                              {"OUTPUT_ADDR", cpu_offs},
                              {"OUTPUT_SIZE", _size}};
  const int64_t content_size = _padding_copy(addr_dict, _npu_start_addr, input_shape, need_append);
  // Output kept in the CPU_OUT_ADDR region takes no common-area bytes; any other region counts the
  // whole size.
  const int64_t cpu_common_size = _cpu_addr_type == cmdlink::CPU_OUT_ADDR ? 0 : _size;
  _end_addr(cpu_offs, _size, cpu_common_size, content_size);
}

QUARLIX_REGISTER_OP("Pad", OpsPad);

}  // namespace quarlix
