// The NPU arithmetic ops (Add, Sub, Mul, BiasAdd) and AddN.
#include <iostream>
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/binary/binary_ops.h"
#include "quarlix/ops/families/binary/binary_util.h"
#include "quarlix/ops/families/device_texts.h"
#include "quarlix/ops/families/node_attrs.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using namespace quarlix::cmdlink;
using binops::arranged_value;
using binops::shape_of;

namespace {

const std::string kNHWC = "NHWC";
const std::string kNCHW = "NCHW";

bool is_format(const std::optional<OpText>& f, const std::string& what) { return f && *f == what; }

}  // namespace

// ------------------------------------------------------------------ OpsArith

OpsArith::OpsArith(const std::string& name, const AttrMap* attrs) : OpsBase(name, attrs) {
  _input_num = 2;
  _data_format.reset();
}

bool OpsArith::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (static_cast<int>(_input_ops.size()) != _input_num)
    throw CompileError("[ERROR] Add, Sub or Mul input_ops error!");
  const Shape& input0_shape = shape_of(*this, *_input_ops[0]);
  // (The bias of an NCHW BiasAdd is read as [C, 1, 1].)
  const Shape* input1 = &shape_of(*this, *_input_ops[1]);
  Shape bias_shape;

  if (_type == kept_text<"BiasAdd">()) {
    // Without the attribute there is no telling which axis the bias runs
    // along.
    if (!_data_format) throw CompileError("[ERROR] BiasAdd " + _name + ": attribute data_format missing");
    if (!is_format(_data_format, kNHWC) && !is_format(_data_format, kNCHW))
      throw CompileError("[ERROR] BiasAdd " + _name + ": data format is neither NHWC nor NCHW");
    if (input1->size() != 1) throw CompileError("[ERROR] BiasAdd dim must be 1");
    if (is_format(_data_format, kNHWC)) {
      if (input0_shape.empty() || input0_shape.back() != (*input1)[0])
        throw CompileError("[ERROR] BiasAdd input shape error");
    } else if (is_format(_data_format, kNCHW)) {
      if (input0_shape.size() < 3 || input0_shape[input0_shape.size() - 3] != (*input1)[0])
        throw CompileError("[ERROR] BiasAdd input shape error");
      bias_shape = Shape{(*input1)[0], 1, 1};
      input1 = &bias_shape;
    }
  }
  const Shape& input1_shape = *input1;

  // Two inputs of one shape (the common case) broadcast to that shape, with
  // nothing to repeat: no shape is worked out.
  const bool same_shapes = input0_shape == input1_shape;
  Shape shape = same_shapes ? input0_shape : numerics::get_broadcast_shape(input0_shape, input1_shape);
  // (The device as a kept text: setting it copies a number.)
  const OpText* device = &_device;
  if (!same_shapes &&
      (numerics::need_broadcast(input0_shape, shape) || numerics::need_broadcast(input1_shape, shape))) {
    device = &devtext::cpu_npu();
    // A vector against a matrix with as many columns stays on the NPU alone:
    // the command is repeated row by row.
    const bool vec_mat = input0_shape.size() == 1 && input1_shape.size() == 2 && input0_shape[0] == input1_shape[1];
    const bool mat_vec = input0_shape.size() == 2 && input1_shape.size() == 1 && input0_shape[1] == input1_shape[0];
    if (vec_mat || mat_vec) device = &devtext::npu();
  }
  const int64_t size = binops::device_bytes(shape, *this);
  _shape = std::move(shape);
  _device = *device;
  _size = size;
  return true;
}

void OpsArith::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  const NdArray a = arranged_value(*this, *_input_ops[0]);
  NdArray b = arranged_value(*this, *_input_ops[1]);
  NdArray result;
  if (_type == "Add") {
    result = nd::add(a, b);
  } else if (_type == "Sub") {
    result = nd::subtract(a, b);
  } else if (_type == "Mul") {
    result = nd::multiply(a, b);
  } else if (_type == "BiasAdd") {
    if (is_format(_data_format, kNCHW)) {
      const Shape& bs = b.shape();
      if (bs.size() != 1) throw CompileError("[ERROR] BiasAdd dim must be 1");
      b = b.reshape(Shape{bs[0], 1, 1});
    }
    result = nd::add(a, b);
  } else {
    throw CompileError("[BUG] arithmetic op " + _name + " of unknown type " + _type);
  }
  _value = result.flatten();
  _update_prepared_info();
}

void OpsArith::_calc_common_addr(int need_append) {
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  _npu_start_addr = addr.npu;
  int64_t npu_offs = addr.npu;
  int64_t cpu_common_offs = addr.common;

  if (_input_ops.size() != 2) throw CompileError("[ERROR] Add, Sub or Mul input_ops error!");
  const OpPtr input_op0 = _input_ops[0];
  const OpPtr input_op1 = _input_ops[1];
  int64_t input_addr0 = input_op0->cpu_addr();
  int64_t input_addr1 = input_op1->cpu_addr();
  const int64_t input_num0 = numerics::get_shape_num(shape_of(*this, *input_op0));
  const int64_t input_num1 = numerics::get_shape_num(shape_of(*this, *input_op1));
  const Shape& out_shape = shape_of(*this, *this);
  const int64_t output_num = numerics::get_shape_num(out_shape);
  const int64_t fs = Config::FLOAT_SIZE;

  int32_t (*compute_func)(CmdVector*, CmdVector*, CmdVector*, CmdContent*) = nullptr;
  if (_type == kept_text<"Add">()) {
    compute_func = zvnet_add;
  } else if (_type == kept_text<"Sub">()) {
    compute_func = zvnet_sub;
  } else if (_type == kept_text<"Mul">()) {
    compute_func = zvnet_mul;
  } else if (_type == kept_text<"BiasAdd">()) {
    if (is_format(_data_format, kNCHW))
      throw CompileError("[ERROR] BiasAdd " + _name +
                         ": an NCHW bias addition runs only fused into the convolution before it, and it was not "
                         "fused");
    if (!is_format(_data_format, kNHWC)) throw CompileError("[BUG] BiasAdd format error");
    compute_func = zvnet_add;
  } else {
    throw CompileError("[BUG] arithmetic op " + _name + " of unknown type " + _type);
  }

  int64_t output_start_addr = 0;
  int64_t cpu_size = 0;
  int64_t cpu_common_size = 0;
  int64_t npu_size = 0;

  if (_device == devtext::cpu_npu()) {
    int64_t expand_reserve_num = 0;
    int64_t need_broadcast_attr = 0;
    const bool buf0 = numerics::need_broadcast(shape_of(*this, *input_op0), out_shape);
    const bool buf1 = numerics::need_broadcast(shape_of(*this, *input_op1), out_shape);
    if (buf0) {
      expand_reserve_num += output_num;
      input_addr0 = cpu_common_offs;
      cpu_common_offs += output_num * fs;
      need_broadcast_attr |= 0x10000;
    }
    if (buf1) {
      expand_reserve_num += output_num;
      input_addr1 = cpu_common_offs;
      cpu_common_offs += output_num * fs;
      need_broadcast_attr |= 0x1;
    }
    _priv_attr = {need_broadcast_attr, input_addr0, input_addr1};

    CmdContent pre = binops::placement(*this, npu_offs, need_append);
    const int64_t pre_content_size =
        binops::written(zvnet_mcu(static_cast<uint32_t>(_type_id), &pre, 0), *this, "MCU");
    npu_offs += pre_content_size;

    if (binops::in_output_region(*this)) {
      output_start_addr = addr.data;
      cpu_common_size = expand_reserve_num * fs;
      cpu_size = output_num * fs;
    } else {
      output_start_addr = cpu_common_offs;
      cpu_common_size = (output_num + expand_reserve_num) * fs;
      cpu_size = cpu_common_size;
    }

    CmdVector v0 = binops::operand(buf0 ? CPU_COMMON_ADDR : input_op0->cpu_addr_type(), input_addr0, output_num);
    CmdVector v1 = binops::operand(buf1 ? CPU_COMMON_ADDR : input_op1->cpu_addr_type(), input_addr1, output_num);
    CmdVector vo = binops::operand(_cpu_addr_type, output_start_addr, output_num);
    CmdContent content = binops::placement(*this, npu_offs, 1);
    const int64_t content_size = binops::written(compute_func(&v0, &v1, &vo, &content), *this, _type.c_str());
    npu_size = pre_content_size + content_size;
  } else if (_device == devtext::npu()) {
    if (input_num0 <= 0 || input_num1 <= 0 || (input_num0 % input_num1 != 0 && input_num1 % input_num0 != 0))
      throw CompileError("[BUG] Add, Sub, Mul or BiasAdd input size can't be optimized");
    const bool walk0 = input_num0 >= input_num1;
    const int64_t min_num = walk0 ? input_num1 : input_num0;
    const int64_t max_num = walk0 ? input_num0 : input_num1;
    cpu_common_size = binops::in_output_region(*this) ? 0 : max_num * fs;
    output_start_addr = addr.data;
    cpu_size = max_num * fs;

    int64_t output_addr = addr.data;
    int append = need_append;
    for (int64_t k = 0; k < max_num / min_num; ++k) {
      CmdVector v0 = binops::operand(input_op0->cpu_addr_type(), input_addr0, min_num);
      CmdVector v1 = binops::operand(input_op1->cpu_addr_type(), input_addr1, min_num);
      CmdVector vo = binops::operand(_cpu_addr_type, output_addr, min_num);
      CmdContent content = binops::placement(*this, npu_offs + npu_size, append);
      npu_size += binops::written(compute_func(&v0, &v1, &vo, &content), *this, _type.c_str());
      append = 1;
      (walk0 ? input_addr0 : input_addr1) += min_num * fs;
      output_addr += min_num * fs;
    }
  } else {
    throw CompileError("[BUG] arithmetic op " + _name + " on device " + _device);
  }

  _cpu_addr = output_start_addr;
  _npu_addr = _npu_start_addr;
  _set_addr(cpu_size, cpu_common_size, npu_size);
}

// ------------------------------------------------------------------ Add, Sub, Mul

OpsAdd::OpsAdd(const std::string& name, const AttrMap* attrs) : OpsArith(name, attrs) {
  _device = devtext::npu();
  set_type(kept_text<"Add">());
}

OpsSub::OpsSub(const std::string& name, const AttrMap* attrs) : OpsArith(name, attrs) {
  _device = devtext::npu();
  set_type(kept_text<"Sub">());
}

OpsMul::OpsMul(const std::string& name, const AttrMap* attrs) : OpsArith(name, attrs) {
  _device = devtext::npu();
  set_type(kept_text<"Mul">());
}

// ------------------------------------------------------------------ BiasAdd

void OpsBiasAdd::_parse_attrs() {
  const tensorflow::AttrValue* attr = nullptr;
  if (_attrs) {
    auto it = _attrs->find("data_format");
    if (it != _attrs->end()) attr = &it->second;
  }
  if (!attr) {
    std::cout << "parse error: KeyError('data_format')\n" << std::flush;
    return;
  }
  _data_format = nodeattrs::setting_text(attr->s());
}

OpsBiasAdd::OpsBiasAdd(const std::string& name, const AttrMap* attrs) : OpsArith(name, attrs) {
  _device = devtext::npu();
  set_type(kept_text<"BiasAdd">());
  _parse_attrs();
}

// ------------------------------------------------------------------ AddN

OpsAddN::OpsAddN(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 2;
  _device = devtext::npu();
  set_type(kept_text<"AddN">());
}

bool OpsAddN::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() < 2) throw CompileError("[ERROR] AddN input_ops error!");
  Shape shape = shape_of(*this, *_input_ops[0]);
  // Every command reads the output's element count from each input.
  for (const OpPtr& in : _input_ops)
    if (shape_of(*this, *in) != shape)
      throw CompileError("[ERROR] AddN input_ops error! input " + in->name() + " has another shape than " +
                         _input_ops[0]->name());
  const int64_t size = binops::device_bytes(shape, *this);
  _shape = std::move(shape);
  _size = size;
  return true;
}

void OpsAddN::prepare_content() {
  if (!input_content_prepared(_input_ops)) return;
  NdArray sum = arranged_value(*this, *_input_ops[0]);
  for (std::size_t k = 1; k < _input_ops.size(); ++k) sum = nd::add(sum, arranged_value(*this, *_input_ops[k]));
  _value = sum.flatten();
  _update_prepared_info();
}

void OpsAddN::_calc_common_addr(int need_append) {
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  _npu_start_addr = addr.npu;
  int64_t npu_offs = addr.npu;
  const int64_t cpu_offs = addr.data;
  const int64_t num = numerics::get_shape_num(shape_of(*this, *this));
  int64_t total_content_size = 0;

  int64_t input_cpu_addr_type = _input_ops.at(0)->cpu_addr_type();
  int64_t input_addr = _input_ops.at(0)->cpu_addr();
  for (std::size_t k = 1; k < _input_ops.size(); ++k) {
    CmdVector a = binops::operand(input_cpu_addr_type, input_addr, num);
    CmdVector b = binops::operand(_input_ops[k]->cpu_addr_type(), _input_ops[k]->cpu_addr(), num);
    CmdVector out = binops::operand(_cpu_addr_type, cpu_offs, num);
    CmdContent content = binops::placement(*this, npu_offs, k == 1 ? need_append : 1);
    const int64_t content_size = binops::written(zvnet_add(&a, &b, &out, &content), *this, "Add");
    input_cpu_addr_type = _cpu_addr_type;
    input_addr = cpu_offs;
    total_content_size += content_size;
    npu_offs += content_size;
  }
  _cpu_addr = cpu_offs;
  _npu_addr = _npu_start_addr;
  const int64_t cpu_common_size = binops::in_output_region(*this) ? 0 : _size;
  _set_addr(_size, cpu_common_size, total_content_size);
}

QUARLIX_REGISTER_OP("Add", OpsAdd);
QUARLIX_REGISTER_OP("Sub", OpsSub);
QUARLIX_REGISTER_OP("Mul", OpsMul);
QUARLIX_REGISTER_OP("BiasAdd", OpsBiasAdd);
QUARLIX_REGISTER_OP("AddN", OpsAddN);

}  // namespace quarlix
