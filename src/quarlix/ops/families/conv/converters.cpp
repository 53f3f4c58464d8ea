// The MCU layout converters placed after an NHWC convolution or max pooling.
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/support/shape.h"

namespace quarlix {

// The output takes the input's shape unchanged, sized in floats; false means the input's shape is
// not known yet, either because input shapes are still pending or because the input has none.
bool OpsNCHW2NHWC::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != static_cast<std::size_t>(_input_num))
    throw CompileError("[ERROR] Conv2D_1 input_ops error!");
  const std::optional<Shape>& s = _input_ops[0]->shape();
  if (!s) return false;
  _shape = *s;
  _size = numerics::get_shape_bytes(*_shape, Config::FLOAT_SIZE);
  return true;
}

void OpsNCHW2NHWC::prepare_content() {}

// Addresses come from the MCU address calculation alone, so this converter writes no NPU command
// of its own.
void OpsNCHW2NHWC::_calc_common_addr(int need_append) { _calc_mcu_addr(need_append); }

// A single-input converter run on the CPU; it adds nothing to the shape or content handling it
// inherits.
OpsConv2D_1::OpsConv2D_1(std::string name, const AttrMap* attrs) : OpsNCHW2NHWC(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Conv2D_1">());
}

void OpsConv2D_1::prepare_content() {}

// This is the same one-input CPU converter, only under the MaxPool_1 type name.
OpsMaxPool_1::OpsMaxPool_1(std::string name, const AttrMap* attrs) : OpsNCHW2NHWC(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"MaxPool_1">());
}

void OpsMaxPool_1::prepare_content() {}

}  // namespace quarlix
