// OpsMatMul: shape, folding and one NPU matrix product carrying the weights.
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/ops/families/conv/conv_util.h"
#include "quarlix/ops/families/node_attrs.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/support/numerics.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using convops::input;
using convops::need_shape;

OpsMatMul::OpsMatMul(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"MatMul">());
}

bool OpsMatMul::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != static_cast<std::size_t>(_input_num))
    throw CompileError("[ERROR] MatMul input num of MatMul must be " + std::to_string(_input_num) + ", but it's " +
                       std::to_string(_input_ops.size()));
  // The operands are taken as stored; a transposed operand cannot be compiled.
  // (Both flags found in one walk over the node's attributes.)
  const auto transpose = nodeattrs::find_all<2>(_attrs, {"transpose_a", "transpose_b"});
  if ((transpose[0] && transpose[0]->b()) || (transpose[1] && transpose[1]->b()))
    throw CompileError("[ERROR] MatMul " + _name + ": transpose_a/transpose_b is not supported");
  const Shape& a = need_shape(*this, *_input_ops[0]);
  const Shape& b = need_shape(*this, *_input_ops[1]);
  if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) throw CompileError("[ERROR] MatMul input_ops shape error!");
  Shape shape{a[0], b[1]};
  _size = numerics::get_shape_bytes(shape, Config::FLOAT_SIZE);
  _shape = std::move(shape);
  return true;
}

void OpsMatMul::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  const OpsBase& a = *_input_ops[0];
  const OpsBase& b = *_input_ops[1];
  if (!a.value() || !b.value())
    throw CompileError("[ERROR] MatMul " + _name + ": an input has no compile-time value");
  const NdArray x = a.value()->reshape(need_shape(*this, a));
  const NdArray y = b.value()->reshape(need_shape(*this, b));
  // Floats of a float32 node are multiplied in float32 arithmetic, as the
  // kernel multiplies them (one accumulator per element, in order), so that
  // a sum overflows and inf - inf is NaN where the model's are. Doubles and
  // halves are multiplied in double precision (a half result is rounded).
  const std::optional<int> type = declared_result_type(*this);
  const bool float32 = x.dtype() == DType::Float64 && type != tensorflow::DT_DOUBLE && type != tensorflow::DT_HALF;
  _value = (float32 ? nd::matmul_float32(x, y) : nd::matmul(x, y)).flatten();
  _update_prepared_info();
}

void OpsMatMul::_calc_common_addr(int need_append) {
  const OpPtr& in0 = input(*this, 0);
  const OpPtr& in1 = input(*this, 1);
  const int64_t cpu_offs = _start_addr().data;
  if (!in1->content_prepared()) throw CompileError("[ERROR] MatMul weight should be prepared!");
  const Shape& a = need_shape(*this, *in0);
  const Shape& b = need_shape(*this, *in1);
  if (a.size() != 2 || b.size() != 2 || !_shape) throw CompileError("[ERROR] MatMul input_ops shape error!");
  // The weights' device data, made straight from a constant's data; any other
  // op's device value lives only until its device data is made.
  // A constant's 32-bit data that is its device data is carried as held.
  cmdlink::DeviceArray weight_data;
  const std::vector<float>* held = nullptr;
  if (auto* weights_const = dynamic_cast<OpsConst*>(in1.get())) {
    held = weights_const->held_device_floats();
    if (held == nullptr) weight_data = weights_const->device_array();
  } else {
    DeviceValue scratch;
    weight_data = numerics::device_array_of(in1->device_value(scratch));
  }
  const std::size_t weight_count = held != nullptr ? held->size() : weight_data.size();
  void* const weights = held == nullptr ? weight_data.data()
                        : held->empty() ? nullptr
                                        : const_cast<float*>(held->data());
  if (static_cast<int64_t>(weight_count) != b[0] * b[1])
    throw CompileError("[ERROR] MatMul " + _name + ": weight " + in1->name() + " holds " +
                       std::to_string(weight_count) + " values for the shape " + convops::list_text(b));
  cmdlink::CmdMatrix in{static_cast<uint32_t>(in0->cpu_addr_type()), convops::addr32(in0->cpu_addr(), "CPU address"),
                        convops::addr32(a[0], "matrix rows"), convops::addr32(a[1], "matrix columns"), nullptr};
  cmdlink::CmdMatrix w{cmdlink::NPU_ADDR, -1, convops::addr32(b[0], "matrix rows"),
                       convops::addr32(b[1], "matrix columns"), weights};
  cmdlink::CmdMatrix out{static_cast<uint32_t>(_cpu_addr_type), convops::addr32(cpu_offs, "CPU address"),
                         convops::addr32((*_shape)[0], "matrix rows"), convops::addr32((*_shape)[1], "matrix columns"),
                         nullptr};
  cmdlink::CmdContent content = opcmd::placement(*this, _npu_start_addr, need_append);
  const int64_t content_size = convops::written(cmdlink::zvnet_matmul(&in, &w, &out, &content), *this, "matrix product");
  _end_addr(cpu_offs, _size, _size, content_size);
}

QUARLIX_REGISTER_OP("MatMul", OpsMatMul);

}  // namespace quarlix
