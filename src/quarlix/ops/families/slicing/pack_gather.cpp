// Pack (folded, or one MCU command) and Gather (folded only).
#include <string>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"
#include "quarlix/ops/families/slicing/slicing_util.h"

namespace quarlix {

using shapeops::need_shape;
using shapeops::need_value;

// ------------------------------------------------------------------ Pack

OpsPack::OpsPack(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  // Pack takes one or more inputs: gen_shape only rejects fewer than one, and the new axis gets
  // one entry per input.
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Pack">());
  _parse_attrs();
  // An axis that was not read fails when the shape is first inferred.
  if (_dim) _priv_attr = {*_dim};
}

void OpsPack::_parse_attrs() {
  try {
    // Any exception thrown while reading "axis" is caught and printed, so the constructor always
    // finishes and `_dim` stays empty.
    _dim = sliceops::int_attr(_attrs, "axis");
  } catch (const std::exception& e) {
    sliceops::print_parse_error(e);
  }
}

// A non-negative axis is used as it is; a negative one counts back from the end of the rank+1
// output. For example, rank 2 with axis -1 gives 2 (the new axis goes last), and axis -3 gives 0.
int64_t OpsPack::position(int64_t rank) const { return *_dim >= 0 ? *_dim : rank + 1 + *_dim; }

bool OpsPack::gen_shape() {
  // Returning false means "not yet": the shape is inferred again once every input has one.
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) < _input_num) throw CompileError("[ERROR] OpsPack input_ops error!");
  if (!_dim) throw CompileError("[ERROR] Pack " + _name + " has no readable axis attribute");
  const Shape first = need_shape(*this, *_input_ops[0]);
  // Stacking needs one shape: the device would otherwise read past the
  // smaller inputs.
  for (const OpPtr& in : _input_ops)
    if (need_shape(*this, *in) != first)
      throw CompileError("[ERROR] Pack " + _name + ": input shapes differ: " + shapeops::list_text(first) +
                         " and " + shapeops::list_text(need_shape(*this, *in)));
  // For example, three inputs of shape [2,5] with axis 1 give the output shape [2,3,5].
  const auto n = static_cast<int64_t>(_input_ops.size());
  const auto rank = static_cast<int64_t>(first.size());
  Shape s = first;
  // Scalars stack along axis 0 or -1, the same axis.
  if (*_dim < -(rank + 1) || *_dim > rank)
    throw CompileError("[ERROR] Pack " + _name + ": axis " + py::int_repr(*_dim) + " is out of range for rank " +
                       py::int_repr(rank + 1));
  s.insert(s.begin() + position(rank), n);
  // For scalar inputs the MCU parameter becomes the resolved 0 rather than the raw attribute, such
  // as -1. Inputs of other ranks keep the raw value stored by the constructor.
  if (rank == 0) _priv_attr = {0};
  _size = shapeops::device_size(s, {_type, " ", _name});
  _shape = s;
  return true;
}

void OpsPack::prepare_content() {
  // When any input is not a compile-time value, nothing is folded and the op stays on its MCU
  // command.
  if (!input_content_prepared(_input_ops)) return;
  std::vector<NdArray> parts;
  parts.reserve(_input_ops.size());
  // Values are kept flat, so each one is reshaped to its input's shape before stacking, and the
  // result is flattened again.
  for (const OpPtr& in : _input_ops) parts.push_back(need_value(*this, *in).reshape(need_shape(*this, *in)));
  const auto rank = static_cast<int64_t>(need_shape(*this, *_input_ops[0]).size());
  _value = NdArray::stack(parts, rank == 0 ? 0 : position(rank)).flatten();
  _update_prepared_info();
}

// Pack has no view case: its placement is always the MCU command, with `_priv_attr` as its
// parameter.
void OpsPack::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

// ------------------------------------------------------------------ Gather

OpsGather::OpsGather(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  // The first input is params and the second is indices.
  _input_num = 2;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Gather">());
}

bool OpsGather::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num) throw CompileError("[ERROR] Gather input_ops error!");
  const Shape& params = need_shape(*this, *_input_ops[0]);
  Shape s = need_shape(*this, *_input_ops[1]);
  // Gathering is along axis 0: the output shape is the indices shape followed by params without
  // its first axis. For example, params [10,4] and indices [3,2] give [3,2,4].
  if (!params.empty()) s.insert(s.end(), params.begin() + 1, params.end());
  _size = shapeops::device_size(s, {_type, " ", _name});
  _shape = s;
  return true;
}

void OpsGather::prepare_content() {
  // Unlike Pack, an unfolded Gather is an error, because it has no device command: its
  // `_calc_common_addr` does nothing.
  if (!input_content_prepared(_input_ops)) throw CompileError("[ERROR] Gather input value must be prepared");
  const OpsBase &params_op = *_input_ops[0], &indices_op = *_input_ops[1];
  const Shape& params_shape = need_shape(*this, params_op);
  if (params_shape.empty())
    throw CompileError("[ERROR] Gather " + _name + ": params must have at least one dimension");
  const NdArray params = need_value(*this, params_op).reshape(params_shape);
  const NdArray indices = need_value(*this, indices_op).reshape(need_shape(*this, indices_op));
  try {
    _value = params.gather(indices, 0).flatten();
  } catch (const CompileError& e) {
    std::string text = e.what();
    // rfind at position 0 tests for the prefix. Removing the 8 characters of "[ERROR] " keeps the
    // rethrown message to one prefix, now naming the op.
    if (text.rfind("[ERROR] ", 0) == 0) text.erase(0, 8);
    throw CompileError("[ERROR] Gather " + _name + ": " + text);
  }
  _update_prepared_info();
}

void OpsGather::_calc_common_addr(int /*need_append*/) {}

QUARLIX_REGISTER_OP("Pack", OpsPack);
QUARLIX_REGISTER_OP("Gather", OpsGather);

}  // namespace quarlix
