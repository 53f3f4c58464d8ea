// Ops evaluated while compiling (Cast, Shape, Rank, Fill, Range) and the MCU
// value copy.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/support/shape.h"
#include "quarlix/tfcompat/cast.h"
#include "quarlix/tfcompat/tensor.h"

namespace quarlix {

using shapeops::input;
using shapeops::need_shape;
using shapeops::need_value;

namespace {

// Element counts of folded results are bounded like decoded tensors: a
// device value lives in a 32-bit address space.
constexpr int64_t kMaxElements = int64_t{1} << 29;

}  // namespace

// ------------------------------------------------------------------ ValueCopy

OpsValueCopy::OpsValueCopy(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  // ValueCopy takes one input and runs on the CPU device text, a kept copy, so no look-up of the
  // text is made.
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"ValueCopy">());
}

// Returns false while any input still lacks a shape, so the caller can try again later. Otherwise
// the op takes input 0's shape as its own and sizes its device data from that shape.
bool OpsValueCopy::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.empty()) throw CompileError("[ERROR] ValueCopy " + _name + " has no input to copy");
  const Shape s = need_shape(*this, *_input_ops[0]);
  _shape = s;
  _size = shapeops::device_size(s, {_type, " ", _name});
  return true;
}

// Waits without error until input 0's value is ready, then holds that value as its own.
void OpsValueCopy::prepare_content() {
  const OpsBase& in0 = *input(*this, 0);
  if (!in0.content_prepared()) return;
  _value = need_value(*this, in0);
  _update_prepared_info();
}

// Unlike the ops below, this one hands need_append on: its addresses come from the MCU address
// rule.
void OpsValueCopy::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

// ------------------------------------------------------------------ Cast

OpsCast::OpsCast(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Cast">());
  _parse_attrs();
}

// Reads both keys in order and stops at the first one missing. The error is caught below and only
// printed, so a missing SrcT also leaves DstT unread; prepare_content then refuses the op for its
// missing destination type.
void OpsCast::_parse_attrs() {
  try {
    for (const char* key : {"SrcT", "DstT"}) {
      const tensorflow::AttrValue* attr = nullptr;
      if (_attrs) {
        auto it = _attrs->find(key);
        if (it != _attrs->end()) attr = &it->second;
      }
      if (!attr) throw tfcompat::TensorDecodeError("KeyError", key);
      (key[0] == 'S' ? _src_format : _dst_format) = static_cast<int>(attr->type());
    }
  } catch (const std::exception& e) {
    std::cout << "parse error: " + tfcompat::failure_repr(e) + "\n" << std::flush;
  }
}

// A cast changes element types only, never the layout: the output shape is input 0's shape.
bool OpsCast::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != 1) throw CompileError("[ERROR] Cast input_ops error!");
  const Shape s = need_shape(*this, *_input_ops[0]);
  _shape = s;
  _size = shapeops::device_size(s, {_type, " ", _name});
  return true;
}

// Unlike the other folds, an unprepared input is an error here rather than a reason to wait.
void OpsCast::prepare_content() {
  if (!input_content_prepared(_input_ops)) throw CompileError("[ERROR] Cast input value must be prepared");
  const OpsBase& in0 = *input(*this, 0);
  if (!_dst_format) throw CompileError("[ERROR] Cast " + _name + " has no readable destination type (DstT)");
  // The flat value is arranged in the input's shape before the cast, and the result is flattened
  // again.
  const NdArray arranged = need_value(*this, in0).reshape(need_shape(*this, in0));
  _value = tfcompat::tf_cast(arranged, *_dst_format).flatten();
  _update_prepared_info();
}

// Cast, Shape, Rank, Fill and Range book no addresses: their results are folded values.
void OpsCast::_calc_common_addr(int /*need_append*/) {}

// ------------------------------------------------------------------ Shape

OpsShape::OpsShape(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kIgnore>();
  set_type(kept_text<"Shape">());
}

bool OpsShape::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Shape input_ops error!");
  _value = NdArray::from_int_list({});
  _shape = Shape{};
  return true;
}

// For an input of shape [2,3,4], the value is [2,3,4] and the shape is [3].
void OpsShape::prepare_content() {
  if (!_input_op_shape_prepared()) return;
  const Shape in_shape = need_shape(*this, *input(*this, 0));
  _value = NdArray::from_int_list(in_shape);
  _shape = Shape{static_cast<int64_t>(in_shape.size())};
  _size = shapeops::device_size(*_shape, {_type, " ", _name});
  _update_prepared_info();
}

void OpsShape::_calc_common_addr(int /*need_append*/) {}

// ------------------------------------------------------------------ Rank

OpsRank::OpsRank(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kIgnore>();
  set_type(kept_text<"Rank">());
}

bool OpsRank::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Rank input_ops error!");
  _shape = Shape{};
  _size = shapeops::device_size(*_shape, {_type, " ", _name});
  return true;
}

// The value is the input's dimension count as a one-element list: for shape [2,3,4], it is [3].
void OpsRank::prepare_content() {
  const Shape& in_shape = need_shape(*this, *input(*this, 0));
  _value = NdArray::from_int_list({static_cast<int64_t>(in_shape.size())});
  _update_prepared_info();
}

void OpsRank::_calc_common_addr(int /*need_append*/) {}

// ------------------------------------------------------------------ Fill

OpsFill::OpsFill(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kIgnore>();
  set_type(kept_text<"Fill">());
}

// Both inputs must already hold values. The dimensions must be a 1-D list, and the fill value a
// scalar or of shape [1]. Dimensions [2,3] give shape [2,3].
bool OpsFill::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Fill input_ops error!");
  const OpsBase& dims = *_input_ops[0];
  const OpsBase& fill = *_input_ops[1];
  if (!dims.content_prepared() || !fill.content_prepared()) throw CompileError("[ERROR] Fill input_ops type error!");
  if (need_shape(*this, dims).size() != 1) throw CompileError("[ERROR] Fill input_op0 shape error!");
  const Shape& fill_shape = need_shape(*this, fill);
  if (!(fill_shape.empty() || (fill_shape.size() == 1 && fill_shape[0] == 1)))
    throw CompileError("[ERROR] Fill input_op 1 shape error!");
  const Shape s = shapeops::value_ints(need_value(*this, dims), {"Fill ", _name, " dimensions"});
  _shape = s;
  _size = shapeops::device_size(s, {_type, " ", _name});
  return true;
}

// Negative sizes and the element bound are checked here, before any memory is taken. The bound is
// 2^29 elements, the same limit as for decoded tensors.
void OpsFill::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  for (int64_t d : *_shape)
    if (d < 0)
      throw CompileError("[ERROR] Fill " + _name + " dimensions " + shapeops::list_text(*_shape) +
                         " hold a negative size");
  const int64_t count = numerics::get_shape_num(*_shape);
  if (count > kMaxElements)
    throw CompileError("[ERROR] Fill " + _name + " dimensions " + shapeops::list_text(*_shape) +
                       " hold too many elements");
  const NdArray& fill = need_value(*this, *input(*this, 1));
  if (fill.size() < 1) throw CompileError("[ERROR] Fill input_op 1 shape error!");
  // The first element alone is kept, as a one-element slice, and repeated over the shape: shape
  // [2,3] with fill 7 gives six 7s, flat.
  NdArray first = fill.flatten().slice({NdArray::Slice{0, 1, 1}});
  _value = NdArray::full(*_shape, first).flatten();
  _update_prepared_info();
}

void OpsFill::_calc_common_addr(int /*need_append*/) {}

// ------------------------------------------------------------------ Range

OpsRange::OpsRange(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 3;
  _device = kept_text<opvocab::kIgnore>();
  set_type(kept_text<"Range">());
  // Starts with an empty integer list. gen_shape replaces it with the computed sequence.
  _value = NdArray::from_int_list({});
}

namespace {

// The first element of a Range bound.
const NdArray& bound_value(const OpsBase& range, const OpsBase& in) {
  // The whole value is returned, checked only to be non-empty. Callers read its element 0.
  const NdArray& v = need_value(range, in);
  if (v.size() < 1) throw CompileError("[ERROR] Range input_ops shape error!");
  return v;
}

// A floating-point Range as TensorFlow's kernel computes it in its type T
// (float32 unless `doubles`): ceil(|(limit - start) / delta|) elements,
// start first, each next one the last plus delta.
std::vector<double> float_range(const OpsBase& range, double start, double limit, double delta, bool doubles) {
  const std::string who = "[ERROR] Range " + range.name();
  // Each bound, each quotient and each step is rounded to float32 unless the type is double. This
  // makes the sequence match what the kernel would make in that type.
  auto in_type = [doubles](double x) { return doubles ? x : static_cast<double>(static_cast<float>(x)); };
  start = in_type(start);
  limit = in_type(limit);
  delta = in_type(delta);
  if (!std::isfinite(start) || !std::isfinite(limit) || !std::isfinite(delta))
    throw CompileError(who + ": start " + py::float_repr(start) + ", limit " + py::float_repr(limit) + " and delta " +
                       py::float_repr(delta) + " must be finite");
  if (delta == 0) throw CompileError(who + ": delta is 0");
  // For a positive delta, start may not lie above limit; for a negative one, not below. When start
  // equals limit, the count is 0 and the result is empty.
  if (delta > 0 ? start > limit : start < limit)
    throw CompileError(who + ": limit " + py::float_repr(limit) + " lies on the wrong side of start " +
                       py::float_repr(start) + " for delta " + py::float_repr(delta));
  // For start 0, limit 1 and delta 0.3, the quotient is about 3.33, which rounds up to 4 elements:
  // 0, 0.3, 0.6 and 0.9, as float32 gives them.
  const double count = std::ceil(std::fabs(in_type(in_type(limit - start) / delta)));
  if (!std::isfinite(count) || count > static_cast<double>(kMaxElements))
    throw CompileError(who + " of " + py::float_repr(count) + " elements is too large");
  const auto n = static_cast<int64_t>(count);
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(n));
  double x = start;
  for (int64_t i = 0; i < n; ++i) {
    values.push_back(x);
    // Each element is the rounded sum of the one before and delta, not start + i * delta, so
    // rounding error builds up as it would in the kernel.
    x = in_type(x + delta);
  }
  return values;
}

// An integer Range: as many elements as steps of delta from start reach
// short of limit.
std::vector<int64_t> int_range(const OpsBase& range, int64_t start, int64_t limit, int64_t delta) {
  if (delta == 0)
    throw CompileError("[ERROR] Range " + range.name() + ": integer division or modulo by zero (delta is 0)");
  // In 128 bits: the distance between two int64 bounds does not fit 64.
  const __int128 span = static_cast<__int128>(limit) - start + (delta > 0 ? -1 : 1);
  __int128 q = span / delta;
  // C++ division truncates toward zero, so q is lowered by one when the signs differ and there is
  // a remainder. For start 5, limit 0 and delta 1: span -6, q -6, count -5, which is refused
  // below. When start equals limit, the count is 0.
  if (span % delta != 0 && ((span < 0) != (delta < 0))) --q;
  const __int128 count = q + 1;
  if (count < 0)
    throw CompileError("[ERROR] Range " + range.name() + ": limit " + py::int_repr(limit) +
                       " lies on the wrong side of start " + py::int_repr(start) + " for delta " +
                       py::int_repr(delta));
  if (count > kMaxElements)
    throw CompileError("[ERROR] Range " + range.name() + " of " + py::int_repr(static_cast<int64_t>(count)) +
                       " elements is too large");
  const auto n = static_cast<int64_t>(count);
  std::vector<int64_t> values;
  values.reserve(static_cast<std::size_t>(n));
  // Every element lies between start and limit, but i * delta alone may not
  // fit 64 bits: step in 128.
  for (int64_t i = 0; i < n; ++i)
    values.push_back(static_cast<int64_t>(static_cast<__int128>(start) + static_cast<__int128>(i) * delta));
  return values;
}

}  // namespace

// The whole sequence is computed here, while shapes are made, because its length is its shape.
// Every bound must already hold a value and must be a scalar.
bool OpsRange::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Range input_ops error!");
  for (const OpPtr& in : _input_ops)
    if (!in->content_prepared()) throw CompileError("[ERROR] Range input_ops type error!");
  for (const OpPtr& in : _input_ops)
    if (!need_shape(*this, *in).empty()) throw CompileError("[ERROR] Range input_ops shape error!");
  const NdArray* bound[3];
  for (std::size_t i = 0; i < 3; ++i) bound[i] = &bound_value(*this, *_input_ops[i]);
  // The node's type decides how the sequence is computed: a floating-point
  // Range steps in its own type; integers (TensorFlow's default) exactly.
  const std::optional<int> type = declared_result_type(*this);
  // Float and double nodes take the float path. Any other type, or no declared type, takes the
  // exact integer path.
  if (type == tensorflow::DT_FLOAT || type == tensorflow::DT_DOUBLE) {
    std::vector<double> values = float_range(*this, bound[0]->at_double(0), bound[1]->at_double(0),
                                             bound[2]->at_double(0), type == tensorflow::DT_DOUBLE);
    _shape = Shape{static_cast<int64_t>(values.size())};
    _value = NdArray::from_list(std::move(values));
  } else {
    int64_t b[3];
    const char* what[3] = {"start", "limit", "delta"};
    // Each bound's first element is read as an integer through value_ints; the message names which
    // bound it is.
    for (std::size_t i = 0; i < 3; ++i)
      b[i] = shapeops::value_ints(bound[i]->flatten().slice({NdArray::Slice{0, 1, 1}}),
                                  "Range " + _name + " " + what[i])[0];
    std::vector<int64_t> values = int_range(*this, b[0], b[1], b[2]);
    _shape = Shape{static_cast<int64_t>(values.size())};
    _value = NdArray::from_int_list(std::move(values));
  }
  _size = shapeops::device_size(*_shape, {_type, " ", _name});
  return true;
}

// The value already comes from gen_shape, so it is only recorded here.
void OpsRange::prepare_content() { _update_prepared_info(); }

void OpsRange::_calc_common_addr(int /*need_append*/) {}

// The registrations map each node type name to the class that builds it.
QUARLIX_REGISTER_OP("Shape", OpsShape);
QUARLIX_REGISTER_OP("Fill", OpsFill);
QUARLIX_REGISTER_OP("Rank", OpsRank);
QUARLIX_REGISTER_OP("Range", OpsRange);
QUARLIX_REGISTER_OP("Cast", OpsCast);
QUARLIX_REGISTER_OP("ValueCopy", OpsValueCopy);

}  // namespace quarlix
