// Slice and StridedSlice: the slice description, folding, and the view or
// MCU command of the slice base.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"
#include "quarlix/ops/families/slicing/slicing_util.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using shapeops::need_shape;
using shapeops::need_value;

// ------------------------------------------------------------------ base

OpsSliceBase::OpsSliceBase(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {}

// Folding reads the data through `_data_shape`. For StridedSlice this includes length-1 new axes,
// which leave the element count unchanged. The taken elements are then flattened, so dropped
// shrink axes need no separate step.
void OpsSliceBase::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  const OpsBase& data = *_input_ops.at(0);
  // Taking the shortest of the three lists means a mismatch in their lengths can never index past
  // one of them.
  const std::size_t n = std::min({_begin.size(), _end.size(), _step.size()});
  std::vector<NdArray::Slice> axes;
  axes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A stop of -1 going down runs through index 0.
    NdArray::Slice axis{_begin[i], std::nullopt, _step[i]};
    // An empty end (nullopt) is how the downward stop of -1 is expressed; every other stop becomes
    // an explicit end.
    if (_end[i] != -1 || _step[i] >= 0) axis.end = _end[i] == -1 ? 0 : _end[i];
    axes.push_back(axis);
  }
  _value = need_value(*this, data).reshape(_data_shape).slice(axes).flatten();
  _update_prepared_info();
}

// Leading axes that take one element are skipped. The first axis that takes more must have step 1,
// and every later axis must be taken whole, with step 1 where its length is above 1. For example,
// data [4,6,8] taken as [1,3,8] passes with m=1, but [1,3,4] fails. When every axis takes one
// element, m equals the axis count and the single element counts as contiguous.
bool OpsSliceBase::contiguous(std::size_t& m) const {
  const std::size_t n = _no_shrink_shape.size();
  m = 0;
  while (m < n && _no_shrink_shape[m] == 1) ++m;
  if (m == n) return true;
  if (_step[m] != 1) return false;
  for (std::size_t i = m + 1; i < n; ++i) {
    if (_no_shrink_shape[i] != _data_shape[i]) return false;
    if (_no_shrink_shape[i] > 1 && _step[i] != 1) return false;
  }
  return true;
}

void OpsSliceBase::_calc_common_addr(int need_append) {
  const OpsBase& data = *_input_ops.at(0);
  std::size_t m = 0;
  // A contiguous part is a view of the data, but not a model output, a part
  // of a tensor array element not yet known, nor a loop variable's next
  // value in a Merge's buffer.
  const bool view = contiguous(m) && !sliceops::in_output_region(*this) &&
                    !(data.type() == "TensorArrayReadV3" && !data.content_prepared()) &&
                    !shapeops::view_feeds_back_edge(*this, data);
  if (view) {
    // Only the axes up to m can have a non-zero start, because later axes are taken whole. Each
    // start is multiplied by the product of the later axis lengths. For example, data [4,6,8] with
    // begin [2,1,0] and m=1 gives 2*48 + 1*8 = 104 elements, then scaled to bytes. The min covers
    // m equal to the axis count.
    const std::size_t last = std::min(m + 1, _data_shape.size());
    int64_t offset = 0;
    for (std::size_t i = 0; i < last; ++i)
      offset += _begin[i] * sliceops::product(_data_shape, static_cast<int64_t>(i) + 1,
                                              static_cast<int64_t>(_data_shape.size()));
    _cpu_addr = data.cpu_addr() + offset * Config::FLOAT_SIZE;
    // A view has no NPU address of its own and takes the data's CPU address type, so it lies in
    // the data's region.
    _npu_start_addr = -1;
    _npu_addr = -1;
    _cpu_start_addr = _cpu_addr;
    _cpu_addr_type = data.cpu_addr_type();
    return;
  }
  // The MCU parameters are the five lists joined in this order: data shape, taken counts, begin,
  // end, step. That is five words per axis.
  std::vector<int64_t> words;
  for (const auto* list : {&_data_shape, &_no_shrink_shape, &_begin, &_end, &_step})
    words.insert(words.end(), list->begin(), list->end());
  _priv_attr.assign(words.begin(), words.end());
  _calc_mcu_addr(need_append);
}

// ------------------------------------------------------------------ Slice

OpsSlice::OpsSlice(std::string name, const AttrMap* attrs) : OpsSliceBase(std::move(name), attrs) {
  // The inputs are data, begin and size. Begin and size must already be folded values.
  _input_num = 3;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Slice">());
}

bool OpsSlice::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Slice input_ops error!");
  const OpsBase &data = *_input_ops[0], &begin_op = *_input_ops[1], &size_op = *_input_ops[2];
  if (!begin_op.content_prepared() || !size_op.content_prepared())
    throw CompileError("[ERROR] Slice input op1, op2 must be prepared!");
  const Shape& data_shape = need_shape(*this, data);
  const Shape& begin_shape = need_shape(*this, begin_op);
  const Shape& size_shape = need_shape(*this, size_op);
  // Begin and size are one-dimensional lists, each as long as the data's rank.
  if (begin_shape.empty() || size_shape.empty())
    throw CompileError("[ERROR] Slice " + _name + ": begin and size must have one dimension");
  const auto rank = static_cast<int64_t>(data_shape.size());
  if (rank != begin_shape[0] || rank != size_shape[0]) throw CompileError("[ERROR] Slice input op0 shape error!");
  const std::vector<int64_t> starts = shapeops::value_ints(need_value(*this, begin_op), {"Slice ", _name, " begin"});
  std::vector<int64_t> sizes = shapeops::value_ints(need_value(*this, size_op), {"Slice ", _name, " size"});
  if (static_cast<int64_t>(starts.size()) != rank || static_cast<int64_t>(sizes.size()) != rank)
    throw CompileError("[ERROR] Slice input op0 shape error!");

  std::vector<int64_t> ends(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const int64_t d = data_shape[i];
    // A size of -1 takes the rest of the axis. For example, length 10 with start 3 gives size 7
    // and end 10.
    if (sizes[i] == -1) sizes[i] = d - starts[i];
    // Every block must lie inside the data: a start or size outside it would
    // read (or, as a view, address) memory beyond the data's buffer.
    if (starts[i] < 0 || starts[i] > d || sizes[i] < 0 || starts[i] + sizes[i] > d)
      throw CompileError("[ERROR] Slice " + _name + ": begin " + shapeops::list_text(starts) + " and size " +
                         shapeops::list_text(sizes) + " do not fit the input shape " +
                         shapeops::list_text(data_shape));
    ends[i] = starts[i] + sizes[i];
  }
  _begin = starts;
  _end = ends;
  // Slice always steps by 1 and never drops an axis, so the taken counts are also the output
  // shape.
  _step.assign(starts.size(), 1);
  _data_op = _input_ops[0];
  _data_shape = data_shape;
  _no_shrink_shape = sizes;
  _shape = sizes;
  _size = shapeops::device_size(sizes, {_type, " ", _name});
  return true;
}

// ------------------------------------------------------------------ StridedSlice

OpsStridedSlice::OpsStridedSlice(std::string name, const AttrMap* attrs) : OpsSliceBase(std::move(name), attrs) {
  // The inputs are data, begin, end and strides. The last three must already be folded.
  _input_num = 4;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"StridedSlice">());
  _parse_attrs();
}

void OpsStridedSlice::_parse_attrs() {
  try {
    const sliceops::IntAttr masks[] = {{"begin_mask", &_begin_mask},
                                       {"end_mask", &_end_mask},
                                       {"ellipsis_mask", &_ellipsis_mask},
                                       {"new_axis_mask", &_new_axis_mask},
                                       {"shrink_axis_mask", &_shrink_axis_mask}};
    sliceops::int_attrs(_attrs, masks);
  } catch (const std::exception& e) {
    sliceops::print_parse_error(e);
  }
  // A mask that was not read fails when the shape is first inferred.
  if (_ellipsis_mask.value_or(0) != 0 && _new_axis_mask.value_or(0) != 0)
    throw CompileError("[ERROR] ellipsis_mask and new_axis_mask can not be set at the same time");
  const std::pair<const std::optional<int64_t>*, const char*> masks[] = {
      {&_begin_mask, "begin_mask"},
      {&_end_mask, "end_mask"},
      {&_ellipsis_mask, "ellipsis_mask"},
      {&_new_axis_mask, "new_axis_mask"},
      {&_shrink_axis_mask, "shrink_axis_mask"}};
  // A negative mask would pass the upper-limit check in gen_shape, since it is below any limit, so
  // it is refused here.
  for (const auto& [m, key] : masks)
    if (*m && **m < 0)
      throw CompileError("[ERROR] StridedSlice " + _name + ": " + key + " " + py::int_repr(**m) +
                         " is negative");
}

int64_t OpsStridedSlice::mask(const std::optional<int64_t>& m, const char* key) const {
  // An unset mask becomes an error at shape inference, naming the attribute.
  if (!m) throw CompileError("[ERROR] StridedSlice " + _name + " has no readable " + key + " attribute");
  return *m;
}

bool OpsStridedSlice::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] StridedSlice input_ops error!");
  for (std::size_t i = 1; i < 4; ++i)
    if (!_input_ops[i]->content_prepared())
      throw CompileError("[ERROR] StridedSlice input op1 - op3 must be prepared!");
  // (Made only for a message.)
  auto what = [this] { return "StridedSlice " + _name; };
  const Shape& data_shape = need_shape(*this, *_input_ops[0]);
  // (Read into lists kept from op to op: reading allocates nothing once
  // they have grown.)
  QUARLIX_FAST_TLS thread_local std::vector<int64_t> begin, end, strides;
  shapeops::value_ints_into(need_value(*this, *_input_ops[1]), {"StridedSlice ", _name, " begin"}, begin);
  shapeops::value_ints_into(need_value(*this, *_input_ops[2]), {"StridedSlice ", _name, " end"}, end);
  shapeops::value_ints_into(need_value(*this, *_input_ops[3]), {"StridedSlice ", _name, " strides"}, strides);
  if (end.size() != begin.size() || strides.size() != begin.size())
    throw CompileError("[ERROR] " + what() + ": begin, end and strides differ in length (" +
                       py::int_repr(static_cast<int64_t>(begin.size())) + ", " +
                       py::int_repr(static_cast<int64_t>(end.size())) + ", " +
                       py::int_repr(static_cast<int64_t>(strides.size())) + ")");
  const auto n = static_cast<int64_t>(begin.size());
  // The masks are 64-bit words: one bit per slice entry.
  if (n > 64)
    throw CompileError("[ERROR] " + what() + ": " + py::int_repr(n) +
                       " slice entries are more than the 64 that the masks can describe");
  const int64_t begin_mask = mask(_begin_mask, "begin_mask");
  const int64_t end_mask = mask(_end_mask, "end_mask");
  const int64_t ellipsis_mask = mask(_ellipsis_mask, "ellipsis_mask");
  const int64_t new_axis_mask = mask(_new_axis_mask, "new_axis_mask");
  const int64_t shrink_mask = mask(_shrink_axis_mask, "shrink_axis_mask");
  // With n entries, a valid mask lies below 2^n. For n of 63 or more the shift would reach the
  // sign bit, so INT64_MAX is used and every non-negative mask is accepted. For example, with n=3
  // the limit is 8, so a mask of 8 (bit 3) is refused.
  const int64_t limit = n >= 63 ? INT64_MAX : (int64_t{1} << n);
  for (int64_t m : {begin_mask, end_mask, ellipsis_mask, new_axis_mask, shrink_mask})
    if (m >= limit)
      throw CompileError("[ERROR] " + what() + ": a mask names a position past the " + py::int_repr(n) +
                         " slice entries");
  // m & (m-1) clears the lowest set bit, so any remainder means at least two bits are set. Zero or
  // a single bit passes.
  if ((ellipsis_mask & (ellipsis_mask - 1)) != 0)
    throw CompileError("[ERROR] " + what() + ": more than one ellipsis in the slice");
  auto bit = [](int64_t m, int64_t p) { return ((m >> p) & 1) != 0; };

  // Entries that each take one data dimension; an ellipsis (explicit, or
  // implied after the last entry) covers the dimensions they leave.
  const auto rank = static_cast<int64_t>(data_shape.size());
  // Shrink entries count here too, since each one still indexes one data dimension. For example,
  // with rank 4 and entries slice, ellipsis, slice, consumed is 2 and the ellipsis covers 2
  // dimensions.
  int64_t consumed = 0;
  for (int64_t p = 0; p < n; ++p)
    if (!bit(ellipsis_mask, p) && !bit(new_axis_mask, p)) ++consumed;
  if (consumed > rank)
    throw CompileError("[ERROR] " + what() + ": the slice has " + py::int_repr(consumed) +
                       " indexed dimensions, the data only " + py::int_repr(rank));

  std::vector<int64_t> d_list, b_list, e_list, s_list, k_list;
  Shape out_shape;
  // Each list has an entry per data dimension and per new axis.
  for (std::vector<int64_t>* list : {&d_list, &b_list, &e_list, &s_list, &k_list, &out_shape})
    list->reserve(static_cast<std::size_t>(rank + n));
  int64_t dim = 0;  // next data dimension
  // Appends full-axis entries (begin 0, end d, step 1) for `count` dimensions, starting at `dim`.
  // A zero-length axis is refused because the output may not be empty.
  auto whole = [&](int64_t count) {
    for (int64_t j = 0; j < count; ++j, ++dim) {
      const int64_t d = data_shape[static_cast<std::size_t>(dim)];
      if (d <= 0) throw CompileError("[ERROR] StridedSlice output shape can't be [0]");
      d_list.push_back(d), b_list.push_back(0), e_list.push_back(d), s_list.push_back(1), k_list.push_back(d);
      out_shape.push_back(d);
    }
  };
  bool ellipsis_seen = false;
  for (int64_t p = 0; p < n; ++p) {
    const auto pi = static_cast<std::size_t>(p);
    if (bit(ellipsis_mask, p)) {
      ellipsis_seen = true;
      whole(rank - consumed);
      continue;
    }
    if (bit(new_axis_mask, p)) {
      // A new axis appears as a length-1 entry in the data-shape list as well as in the output,
      // which keeps every list aligned per output axis.
      d_list.push_back(1), b_list.push_back(0), e_list.push_back(1), s_list.push_back(1), k_list.push_back(1);
      out_shape.push_back(1);
      continue;
    }
    const int64_t d = data_shape[static_cast<std::size_t>(dim)];
    const int64_t s = strides[pi];
    if (s == 0) throw CompileError("[ERROR] " + what() + ": the stride at position " + py::int_repr(p) + " is 0");
    if (bit(shrink_mask, p)) {
      if (s < 0) throw CompileError("[StridedSlice] Only stride 1 allowed on non-range indexing");
      // A negative index counts from the end. For example, -1 on length 5 gives element 4, with
      // stop 5. The entry records 1 taken element but adds nothing to the output shape, so this
      // axis drops out.
      const int64_t b = begin[pi] < 0 ? begin[pi] + d : begin[pi];
      if (b < 0 || b >= d)
        throw CompileError("[ERROR] " + what() + ": slice index " + py::int_repr(begin[pi]) + " of dimension " +
                           py::int_repr(dim) + " out of bounds");
      // One element: the stop right after it, whatever the stride.
      d_list.push_back(d), b_list.push_back(b), e_list.push_back(b + 1), s_list.push_back(s), k_list.push_back(1);
      ++dim;
      continue;
    }
    // Starts and stops as TensorFlow places them: a masked one at the end of
    // the dimension in stride direction, a negative one counted from the
    // end, then clamped into the dimension.
    auto place = [&](int64_t x, bool masked, bool is_end) {
      // A masked bound takes the far end in the stride direction: 0 and d going up, d-1 and -1
      // going down.
      if (masked) return s > 0 ? (is_end ? d : 0) : (is_end ? -1 : d - 1);
      const int64_t fwd = x < 0 ? x + d : x;
      // Unmasked bounds are clamped into [0, d] going up and into [-1, d-1] going down.
      const int64_t lo = s > 0 ? 0 : -1, hi = s > 0 ? d : d - 1;
      return fwd < lo ? lo : (fwd > hi ? hi : fwd);
    };
    const int64_t b = place(begin[pi], bit(begin_mask, p), false);
    const int64_t e = place(end[pi], bit(end_mask, p), true);
    const int64_t span = e - b;
    int64_t k = 0;
    // When span and stride have the same sign, k is span divided by stride, rounded up; otherwise
    // it is zero. For example, b=1, e=8, s=3 gives 7/3 = 2 plus 1 for the remainder, so k=3
    // (indices 1, 4, 7). And b=9, e=-1, s=-2 gives k=5 (indices 9, 7, 5, 3, 1).
    if (span != 0 && (span < 0) == (s < 0)) k = span / s + (span % s != 0 ? 1 : 0);
    if (k <= 0) throw CompileError("[ERROR] StridedSlice output shape can't be [0]");
    d_list.push_back(d), b_list.push_back(b), e_list.push_back(e), s_list.push_back(s), k_list.push_back(k);
    out_shape.push_back(k);
    ++dim;
  }
  // Without an explicit ellipsis, the dimensions left after the last entry are taken whole.
  if (!ellipsis_seen) whole(rank - consumed);

  _data_op = _input_ops[0];
  _data_shape = std::move(d_list);
  _begin = std::move(b_list);
  _end = std::move(e_list);
  _step = std::move(s_list);
  _no_shrink_shape = std::move(k_list);
  _shape = std::move(out_shape);
  _size = shapeops::device_size(*_shape, {_type, " ", _name});
  return true;
}

QUARLIX_REGISTER_OP("Slice", OpsSlice);
QUARLIX_REGISTER_OP("StridedSlice", OpsStridedSlice);

}  // namespace quarlix
