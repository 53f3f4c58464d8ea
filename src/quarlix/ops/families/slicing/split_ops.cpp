// Split and Unpack with their port companions: all parts in one buffer (or a
// view of the input where the parts already lie one after another), each
// companion a view of its part.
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

namespace {

// The parts' buffer is a view of `data`: its addresses, nothing written.
void view_of(OpsBase& op, const OpsBase& data) {
  op._cpu_start_addr = data.cpu_start_addr();
  op._cpu_addr_type = data.cpu_addr_type();
  op._npu_start_addr = -1;
  op._cpu_addr = data.cpu_addr();
  op._npu_addr = -1;
}

// A companion's shape: its parent's without the leading part count.
bool companion_shape(OpsBase& op, const char* error) {
  if (!op._input_op_shape_prepared()) return false;
  if (static_cast<int>(op._input_ops.size()) != op._input_num) throw CompileError(error);
  const Shape& parent = need_shape(op, *op._input_ops[0]);
  if (parent.empty()) throw CompileError("[BUG] " + op.type() + " " + op.name() + ": its parent has no part count");
  const Shape& s = op._shape.emplace(parent.begin() + 1, parent.end());
  op._size = shapeops::device_size(s, {op._type, " ", op._name});
  return true;
}

}  // namespace

// ------------------------------------------------------------------ Split

OpsSplit::OpsSplit(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Split">());
  _parse_attrs();
  set_yk_expand_factory(&make_op_of<OpsSplit_1>);
  _optimize = false;
}

void OpsSplit::_parse_attrs() {
  try {
    _num_split = sliceops::int_attr(_attrs, "num_split");
  } catch (const std::exception& e) {
    sliceops::print_parse_error(e);
  }
}

bool OpsSplit::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Split input_ops error!");
  const OpsBase& axis_op = *_input_ops[0];
  if (!axis_op.content_prepared()) throw CompileError("[ERROR] Split input op0 must be prepared!");
  if (!axis_op.value() || axis_op.value()->size() != 1) throw CompileError("[ERROR] Split input_ops[0] error!");
  const int64_t raw_dim = shapeops::value_int_at(*axis_op.value(), 0, {"Split ", _name, " axis"});
  if (!_num_split) throw CompileError("[ERROR] Split " + _name + " has no readable num_split attribute");
  const int64_t num_split = *_num_split;
  if (num_split <= 0)
    throw CompileError("[ERROR] Split " + _name + ": num_split " + py::int_repr(num_split) + " must be positive");
  const Shape& data_shape = need_shape(*this, *_input_ops[1]);
  const int64_t dim = sliceops::normalize_axis(raw_dim, static_cast<int64_t>(data_shape.size()), {"Split ", _name});
  const int64_t length = data_shape[static_cast<std::size_t>(dim)];
  // Parts of unequal length (or a remainder no part covers) are not what
  // the node computes.
  if (length % num_split != 0)
    throw CompileError("[ERROR] Split " + _name + ": num_split " + py::int_repr(num_split) +
                       " does not divide the axis length " + py::int_repr(length));
  Shape s;
  s.reserve(data_shape.size() + 1);
  s.assign(data_shape.begin(), data_shape.end());
  // The element count before the axis; the shared count is asked only where
  // it fails (a zero or an overflow), to fail the same way.
  int64_t no_split_num = 1;
  for (int64_t i = 0; i < dim; ++i) {
    const int64_t d = s[static_cast<std::size_t>(i)];
    if (d <= 0 || __builtin_mul_overflow(no_split_num, d, &no_split_num)) {
      no_split_num = numerics::get_shape_num(Shape(s.begin(), s.begin() + dim));
      break;
    }
  }
  if (no_split_num == 1) {
    _optimize = true;
    _device = kept_text<opvocab::kNpu>();
  }
  s[static_cast<std::size_t>(dim)] = length / num_split;
  s.insert(s.begin(), num_split);
  _size = shapeops::device_size(s, {_type, " ", _name});
  _shape = std::move(s);
  return true;
}

void OpsSplit::prepare_content() {}

void OpsSplit::_calc_common_addr(int need_append) {
  // A model output owns its data in the output region, never a view; nor
  // does a loop variable's next value in a Merge's buffer.
  if (_optimize && !sliceops::in_output_region(*this) && !shapeops::view_feeds_back_edge(*this, *_input_ops.at(1))) {
    view_of(*this, *_input_ops.at(1));
    return;
  }
  _device = kept_text<opvocab::kCpu>();
  _priv_attr = {*_num_split};
  _calc_mcu_addr(need_append);
}

// ------------------------------------------------------------------ Split_1

OpsSplit_1::OpsSplit_1(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _aux = sliceops::port_of(_name);
  _input_num = 1;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"Split_1">());
  _need_expand = false;
}

bool OpsSplit_1::gen_shape() { return companion_shape(*this, "[ERROR] Split_1 input_ops error!"); }

void OpsSplit_1::prepare_content() {}

void OpsSplit_1::_calc_common_addr(int need_append) {
  sliceops::place_part(*this, *_input_ops.at(0), _aux * _size, need_append);
}

// ------------------------------------------------------------------ Unpack

OpsUnpack::OpsUnpack(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Unpack">());
  _parse_attrs();
  set_yk_expand_factory(&make_op_of<OpsUnpack_1>);
  _optimize = false;
}

void OpsUnpack::_parse_attrs() {
  try {
    const sliceops::IntAttr fields[] = {{"axis", &_dim}, {"num", &_num}};
    sliceops::int_attrs(_attrs, fields);
  } catch (const std::exception& e) {
    sliceops::print_parse_error(e);
  }
}

bool OpsUnpack::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Unpack input_ops error!");
  if (!_dim) throw CompileError("[ERROR] Unpack " + _name + " has no readable axis attribute");
  if (!_num) throw CompileError("[ERROR] Unpack " + _name + " has no readable num attribute");
  const Shape& in_shape = need_shape(*this, *_input_ops[0]);
  const int64_t k = sliceops::normalize_axis(*_dim, static_cast<int64_t>(in_shape.size()), {"Unpack ", _name});
  if (in_shape[static_cast<std::size_t>(k)] != *_num) throw CompileError("[ERROR] Unpack attr error");
  Shape s = in_shape;
  s.erase(s.begin() + k);
  s.insert(s.begin(), *_num);
  if (numerics::get_shape_num(Shape(s.begin(), s.begin() + k)) == 1) {
    _optimize = true;
    _device = kept_text<opvocab::kNpu>();
  }
  _size = shapeops::device_size(s, {_type, " ", _name});
  _shape = std::move(s);
  return true;
}

void OpsUnpack::prepare_content() {}

void OpsUnpack::_calc_common_addr(int need_append) {
  // As Split: no view when a part is a loop variable's next value and the
  // input lies in a Merge's buffer, which that Merge may overwrite first.
  if (_optimize && !sliceops::in_output_region(*this) && !shapeops::view_feeds_back_edge(*this, *_input_ops.at(0))) {
    view_of(*this, *_input_ops.at(0));
    return;
  }
  _device = kept_text<opvocab::kCpu>();
  _priv_attr = {*_dim, *_num};
  _calc_mcu_addr(need_append);
}

// ------------------------------------------------------------------ Unpack_1

OpsUnpack_1::OpsUnpack_1(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _aux = sliceops::port_of(_name);
  _input_num = 1;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"Unpack_1">());
  _need_expand = false;
}

bool OpsUnpack_1::gen_shape() { return companion_shape(*this, "[BUG] Unpack_1 input_ops error!"); }

void OpsUnpack_1::prepare_content() {}

void OpsUnpack_1::_calc_common_addr(int need_append) {
  sliceops::place_part(*this, *_input_ops.at(0), _aux * _size, need_append);
}

QUARLIX_REGISTER_OP("Split", OpsSplit);
QUARLIX_REGISTER_OP("Unpack", OpsUnpack);

}  // namespace quarlix
