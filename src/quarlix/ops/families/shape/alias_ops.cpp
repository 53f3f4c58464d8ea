// The ops whose output is input 0's data: Identity (a pass-through that
// reports its target's shape and value) and the reshaping aliases Reshape,
// ExpandDims and Squeeze (which report a shape and value of their own).
#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/support/shape.h"
#include "quarlix/tfcompat/tensor.h"

namespace quarlix {

using shapeops::input;
using shapeops::need_shape;
using shapeops::need_value;

namespace {

// The alias address rule: the target's CPU addresses and region (through
// its properties, so a chain of aliases ends at the data's owner, and a
// target that is a view of another op's buffer gives that buffer's region);
// when `book`, a booking of nothing, which moves no region.
void take_target_addresses(OpsBase& op, bool book) {
  if (!op.ref_op()) throw CompileError("[BUG] " + op.type() + " " + op.name() + " has no target to alias");
  op._cpu_start_addr = op.ref_op()->cpu_start_addr();
  op._cpu_addr = op.ref_op()->cpu_addr();
  op._cpu_addr_type = op.ref_op()->cpu_addr_type();
  if (book) op._set_addr(0, 0, 0);
}

// Folds an alias of input 0: its value, flat, when every input is prepared.
void fold_alias_value(OpsBase& op) {
  if (!OpsBase::input_content_prepared(op._input_ops)) return;
  const OpsBase& in0 = *input(op, 0);
  op._value = need_value(op, in0).flatten();
  op._update_prepared_info();
}

}  // namespace

// ------------------------------------------------------------------ Identity

// (Not delegated: the name would be handed on once more.)
OpsIdentity::OpsIdentity(const std::string& name, const AttrMap* attrs) : OpsRefBase(name, attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kSkip>();
  set_type(kept_text<optype::kIdentity>());
}

OpsIdentity::OpsIdentity(const std::string& name, const AttrMap* attrs, const OpText& type)
    : OpsRefBase(name, attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kSkip>();
  set_type(type);
}

const OpsBase* OpsIdentity::alias_step(AliasChain chain) const {
  if (chain == AliasChain::Prepared) return use_ref() ? ref_op().get() : nullptr;
  return OpsRefBase::alias_step(chain);
}

bool OpsIdentity::content_prepared() const {
  const OpsBase& owner = alias_owner(AliasChain::Prepared);
  return &owner == this ? _content_prepared : owner.content_prepared();
}

bool OpsIdentity::gen_shape() {
  const std::optional<Shape>* lone;
  if (!shapeops::inputs_shaped(*this, lone)) return false;
  if (_input_ops.empty()) throw CompileError("[ERROR] " + _type + " " + _name + " has no input to pass through");
  reference_register(_input_ops[0]);
  set_use_ref(true);
  // (Linking to the input leaves its shape where it was.)
  _shape = lone ? **lone : need_shape(*this, *ref_op());
  _size = 0;
  return true;
}

void OpsIdentity::prepare_content() {
  if (!ref_op()) throw CompileError("[BUG] " + _type + " " + _name + " is not linked to its input");
  _content_prepared = ref_op()->content_prepared();
}

void OpsIdentity::_calc_prepared_addr() { _calc_common_addr(0); }

void OpsIdentity::_calc_common_addr(int /*need_append*/) { take_target_addresses(*this, true); }

// ------------------------------------------------------------------ Reshape

OpsReshape::OpsReshape(std::string name, const AttrMap* attrs) : OpsRefBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kIgnore>();
  set_type(kept_text<"Reshape">());
}

bool OpsReshape::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() < 2) throw CompileError("[ERROR] Reshape input_ops error!");
  const OpsBase& target = *_input_ops[0];
  const OpsBase& new_shape_op = *_input_ops[1];
  if (!new_shape_op.content_prepared()) throw CompileError("[ERROR] Reshape input_ops type error!");
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Reshape input_ops error!");
  set_use_ref(false);
  reference_register(_input_ops[0]);
  const int64_t count = numerics::get_shape_num(need_shape(*this, target));
  Shape wanted = shapeops::value_ints(need_value(*this, new_shape_op), {"Reshape ", _name, " new shape"});
  const int64_t product = numerics::get_shape_num(wanted);
  // One -1 at most, and nothing else below 1 (zeros have failed above).
  const auto unknown = std::count(wanted.begin(), wanted.end(), int64_t{-1});
  const bool other_negative = std::any_of(wanted.begin(), wanted.end(), [](int64_t d) { return d < -1; });
  if (unknown > 1 || other_negative || count % product != 0)
    throw CompileError("[ERROR] Reshape shape size error");
  Shape s = std::move(wanted);
  for (int64_t& d : s) d = d > 0 ? d : -(count / product);
  // The new shape must hold exactly the input's elements: a shape that
  // holds fewer would leave the folded value longer than the op's data.
  // (With a -1 it does: the entry takes the elements the others leave,
  // which divide evenly.)
  if (unknown == 0 && product != count) throw CompileError("[ERROR] Reshape shape size error");
  _shape = std::move(s);
  _size = 0;
  return true;
}

void OpsReshape::prepare_content() { fold_alias_value(*this); }

void OpsReshape::_calc_prepared_addr() { _calc_common_addr(0); }

void OpsReshape::_calc_common_addr(int /*need_append*/) { take_target_addresses(*this, true); }

// ------------------------------------------------------------------ ExpandDims

OpsExpandDims::OpsExpandDims(std::string name, const AttrMap* attrs) : OpsRefBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kIgnore>();
  set_type(kept_text<"ExpandDims">());
}

bool OpsExpandDims::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() < 2) throw CompileError("[ERROR] ExpandDims input_ops error!");
  const OpsBase& dim_op = *_input_ops[1];
  if (!dim_op.content_prepared()) throw CompileError("[ERROR] ExpandDims input_ops type error!");
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] ExpandDims input_ops error!");
  const NdArray& dim_value = need_value(*this, dim_op);
  if (dim_value.size() != 1) throw CompileError("[ERROR] ExpandDims input_ops error!");
  set_use_ref(false);
  reference_register(_input_ops[0]);
  const Shape& in_shape = need_shape(*this, *_input_ops[0]);
  const auto n = static_cast<int64_t>(in_shape.size());
  const double v = dim_value.at_double(0);
  const int64_t dim = shapeops::trunc_to_int(v, {"ExpandDims ", _name, " dimension"});
  int64_t pos = v >= 0 ? dim : n + 1 + dim;
  // Inserting at a position past either end puts the entry at that end.
  if (pos < 0) pos = std::max<int64_t>(pos + n, 0);
  pos = std::min(pos, n);
  Shape s;
  s.reserve(in_shape.size() + 1);
  s.assign(in_shape.begin(), in_shape.end());
  s.insert(s.begin() + pos, 1);
  _shape = std::move(s);
  _size = 0;
  return true;
}

void OpsExpandDims::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  _value = need_value(*this, *input(*this, 0));
  _update_prepared_info();
}

void OpsExpandDims::_calc_prepared_addr() { _calc_common_addr(0); }

void OpsExpandDims::_calc_common_addr(int /*need_append*/) { take_target_addresses(*this, true); }

// ------------------------------------------------------------------ Squeeze

OpsSqueeze::OpsSqueeze(std::string name, const AttrMap* attrs) : OpsRefBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kIgnore>();
  set_type(kept_text<"Squeeze">());
  _parse_attrs();
}

void OpsSqueeze::_parse_attrs() {
  try {
    const tensorflow::AttrValue* attr = nullptr;
    if (_attrs) {
      auto it = _attrs->find("squeeze_dims");
      if (it != _attrs->end()) attr = &it->second;
    }
    if (!attr) throw tfcompat::TensorDecodeError("KeyError", "squeeze_dims");
    std::vector<int64_t> dims(attr->list().i().begin(), attr->list().i().end());
    _squeeze_dims = std::move(dims);
  } catch (const std::exception& e) {
    std::cout << "parse error: " + tfcompat::failure_repr(e) + "\n" << std::flush;
  }
}

bool OpsSqueeze::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != 1) throw CompileError("[ERROR] Squeeze input_ops error!");
  set_use_ref(false);
  reference_register(_input_ops[0]);
  if (!_squeeze_dims) throw CompileError("[ERROR] Squeeze " + _name + " has no readable squeeze_dims attribute");
  const Shape& in_shape = need_shape(*this, *_input_ops[0]);
  const auto rank = static_cast<int64_t>(in_shape.size());
  std::vector<char> marked(in_shape.size(), 0);
  if (_squeeze_dims->empty()) {
    // No axes listed: every axis of size 1 goes.
    for (std::size_t i = 0; i < in_shape.size(); ++i) marked[i] = in_shape[i] == 1;
  }
  for (int64_t d : *_squeeze_dims) {
    if (d < -rank || d >= rank)
      throw CompileError("[ERROR] Squeeze dimension " + py::int_repr(d) + " is out of range for input shape " +
                         shapeops::list_text(in_shape));
    marked[static_cast<std::size_t>(d < 0 ? d + rank : d)] = 1;
  }
  Shape s;
  for (std::size_t i = 0; i < in_shape.size(); ++i) {
    if (marked[i]) {
      if (in_shape[i] != 1) {
        _shape = s;
        throw CompileError("[ERROR] Squeeze shape must be equal to 1!");
      }
    } else {
      s.push_back(in_shape[i]);
    }
  }
  _shape = s;
  _size = 0;
  return true;
}

void OpsSqueeze::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  const OpsBase& in0 = *input(*this, 0);
  // Arranged in the input's shape (which checks the element count) and
  // read in the squeezed one: removing unit axes moves no element.
  _value = need_value(*this, in0).reshape(need_shape(*this, in0)).reshape(*_shape).flatten();
  _update_prepared_info();
}

void OpsSqueeze::_calc_prepared_addr() { _calc_common_addr(0); }

void OpsSqueeze::_calc_common_addr(int /*need_append*/) { take_target_addresses(*this, false); }

QUARLIX_REGISTER_OP(optype::kIdentity.chars, OpsIdentity);
QUARLIX_REGISTER_OP("Reshape", OpsReshape);
QUARLIX_REGISTER_OP("ExpandDims", OpsExpandDims);
QUARLIX_REGISTER_OP("Squeeze", OpsSqueeze);

}  // namespace quarlix
