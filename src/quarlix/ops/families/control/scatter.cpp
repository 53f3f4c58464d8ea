// Scatter into a tensor array: the scatter op aliases the array and fixes or
// checks its element shape; its expansion makes one companion per row of the
// scattered value, each one MCU command that hands that row's address to the
// array. The companions stand right before the scatter op and are chained
// through their flow slot, so whatever reads the scatter's flow follows them.
#include <string>

#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/control/control_ops.h"

namespace quarlix {

namespace {

// The first dimension of input `i` of `op`, which must have one.
int64_t first_dim(const OpsBase& op, std::size_t i, const char* what) {
  const Shape& s = *op._input_ops.at(i)->shape();
  if (s.empty())
    throw CompileError("[ERROR] " + op.type() + " " + op.name() + ": its " + what + " input " +
                       op._input_ops[i]->name() + " has no first dimension");
  return s[0];
}

}  // namespace

// ------------------------------------------------------------------ TensorArrayScatterV3

OpsTensorArrayScatterV3::OpsTensorArrayScatterV3(std::string name, const AttrMap* attrs)
    : OpsRefBase(std::move(name), attrs) {
  _input_num = 4;
  _device = opvocab::IGNORE;
  set_type(kept_text<"TensorArrayScatterV3">());
  _need_expand = true;
}

bool OpsTensorArrayScatterV3::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[ERROR] TensorArrayScatterV3 input_ops error!");
  const int64_t rows = first_dim(*this, 2, "value");
  if (first_dim(*this, 1, "indices") != rows) throw CompileError("[ERROR] TensorArrayScatterV3 input shape is not match");
  const Shape& value_shape = *_input_ops[2]->shape();
  const Shape row_shape(value_shape.begin() + 1, value_shape.end());
  OpsTensorArrayV3& array = tensor_array_of(*this, *_input_ops[0]);
  if (!array._element_shape || array._element_shape->empty())
    array._element_shape = row_shape;
  else if (*array._element_shape != row_shape)
    throw CompileError("[ERROR] TensorArrayScatterV3 error: write op with different shape");
  reference_register(_input_ops[0]);
  set_use_ref(true);
  _shape = ref_op()->shape();
  _size = 0;
  return true;
}

void OpsTensorArrayScatterV3::prepare_content() {}

std::optional<OpList> OpsTensorArrayScatterV3::zv_expand_ops() {
  OpList made;
  const int64_t rows = first_dim(*this, 2, "value");
  OpPtr me = self();
  for (int64_t i = 0; i < rows; ++i) {
    std::string name = _name;
    if (i != 0) name += ":" + std::to_string(i);
    auto companion = make_op<OpsTensorArrayScatterV3_1>(name, nullptr);
    // The live list: slot 3 holds the companion placed before this one.
    companion->init(_input_ops, OpList{me}, me, opvocab::BEFORE);
    made.push_back(companion);
  }
  _need_expand = false;
  return made;
}

void OpsTensorArrayScatterV3::_calc_common_addr(int /*need_append*/) {}

// ------------------------------------------------------------------ TensorArrayScatterV3_1

OpsTensorArrayScatterV3_1::OpsTensorArrayScatterV3_1(std::string name, const AttrMap* attrs)
    : OpsBase(std::move(name), attrs) {
  _aux = companion_index(_name);
  _input_num = 4;
  _device = opvocab::CPU;
  set_type(kept_text<"TensorArrayScatterV3_1">());
  _priv_attr = {-1};
}

void OpsTensorArrayScatterV3_1::insert(const OpList& input_ops, const OpList& output_ops) {
  // Copies first: `input_ops` may be the scatter op's own list, changed below.
  const OpList inputs = input_ops;
  const OpList outputs = output_ops;
  if (inputs.size() != 4 || outputs.size() != 1)
    throw CompileError("[BUG] TensorArrayScatterV3_1 input ops error");
  _input_ops = inputs;
  _output_ops = outputs;
  OpPtr me = self();
  for (std::size_t k = 0; k < 3; ++k) _input_ops[k]->output_ops().push_back(me);
  OpList& flow_consumers = _input_ops[3]->output_ops();
  for (OpPtr& c : flow_consumers) {
    if (c.get() == _output_ops[0].get()) {
      c = me;
      break;
    }
  }
  OpList& scatter_inputs = _output_ops[0]->input_ops();
  if (scatter_inputs.size() < 4) throw CompileError("[BUG] TensorArrayScatterV3_1 input ops error");
  scatter_inputs[3] = me;
}

bool OpsTensorArrayScatterV3_1::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[BUG] TensorArrayScatterV3_1 input ops error");
  const Shape& value_shape = *_input_ops[2]->shape();
  if (value_shape.empty()) throw CompileError("[BUG] TensorArrayScatterV3_1 input ops error");
  _shape = Shape(value_shape.begin() + 1, value_shape.end());
  _size = 0;
  return true;
}

void OpsTensorArrayScatterV3_1::prepare_content() {}

void OpsTensorArrayScatterV3_1::_calc_common_addr(int need_append) {
  _priv_attr.at(0) = _aux;
  _calc_mcu_addr(need_append);
}

QUARLIX_REGISTER_OP("TensorArrayScatterV3", OpsTensorArrayScatterV3);

}  // namespace quarlix
