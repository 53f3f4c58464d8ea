// The reductions Sum, Mean and Prod: shape inference, folding and the
// command chain of Sum and Mean.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/shape/shape_util.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/ops/families/softmax/softmax_util.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/shape.h"
#include "quarlix/tfcompat/cast.h"
#include "quarlix/tfcompat/tensor.h"

namespace quarlix {

using namespace quarlix::cmdlink;
using softmaxops::operand;
using softmaxops::placement;
using softmaxops::written;

std::vector<int64_t> get_sum_para_list(const Shape& shape, int64_t axis) {
  int64_t before = 1;
  int64_t after = 1;
  for (int64_t i = 0; i < axis; ++i) before *= shape[static_cast<std::size_t>(i)];
  for (std::size_t i = static_cast<std::size_t>(axis) + 1; i < shape.size(); ++i) after *= shape[i];
  return {before, shape[static_cast<std::size_t>(axis)], after};
}

OpsReduce::OpsReduce(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {}

void OpsReduce::_parse_attrs() {
  try {
    const tensorflow::AttrValue* attr = nullptr;
    if (_attrs) {
      auto it = _attrs->find("keep_dims");
      if (it != _attrs->end()) attr = &it->second;
    }
    if (!attr) throw tfcompat::TensorDecodeError("KeyError", "keep_dims");
    _keep_dims = attr->b();
  } catch (const std::exception& e) {
    std::cout << "parse error: " + tfcompat::failure_repr(e) + "\n" << std::flush;
  }
}

bool OpsReduce::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != 2) throw CompileError("[ERROR] Reduce input_ops error!");
  if (!_input_ops[1]->content_prepared()) throw CompileError("[ERROR] Reduce input_ops[1] error!");
  const Shape& data_shape = shapeops::need_shape(*this, *_input_ops[0]);
  const std::vector<int64_t> given =
      shapeops::value_ints(shapeops::need_value(*this, *_input_ops[1]), {_type, " ", _name, " axis"});

  // One meaning for every step: a negative axis counts from the end.
  const int64_t rank = static_cast<int64_t>(data_shape.size());
  std::vector<int64_t> axes;
  axes.reserve(given.size());
  for (int64_t a : given) {
    const int64_t n = a < 0 ? a + rank : a;
    if (n < 0 || n >= rank)
      throw CompileError("[ERROR] " + _type + " " + _name + ": axis " + std::to_string(a) +
                         " is out of range for an input of rank " + std::to_string(rank));
    if (std::find(axes.begin(), axes.end(), n) != axes.end())
      throw CompileError("[ERROR] " + _type + " " + _name + ": axis " + std::to_string(a) + " is given twice");
    axes.push_back(n);
  }

  Shape shape = data_shape;
  if (_keep_dims.value_or(false)) {
    for (int64_t a : axes) shape[static_cast<std::size_t>(a)] = 1;
  } else {
    std::vector<int64_t> descending = axes;
    std::sort(descending.begin(), descending.end(), std::greater<>());
    for (int64_t a : descending) shape.erase(shape.begin() + a);
  }
  const int64_t size = shapeops::device_size(shape, {_type, " ", _name});
  _axes = std::move(axes);
  _shape = std::move(shape);
  _size = size;
  return true;
}

namespace {

// TensorFlow's mean of integers is an integer: the sum, which wraps in the
// op's type like any integer sum, divided by the count of reduced elements,
// truncated toward zero.
NdArray integer_mean(const OpsBase& op, const NdArray& data, const std::vector<int64_t>& axes) {
  NdArray sum = nd::sum(data, axes);
  if (const std::optional<int> type = declared_result_type(op)) sum = tfcompat::wrap_to_type(sum, *type);
  const int64_t count = sum.size() == 0 ? 1 : data.size() / sum.size();
  return nd::truncate_divide(sum, NdArray::scalar_int(count));
}

}  // namespace

void OpsReduce::prepare_content() {
  if (!input_content_prepared(_input_ops)) {
    // The device averages in floating point: an integer mean computed at run
    // time would keep its fraction (the mean of 1 and 2 gives 1.5, not 1).
    const std::optional<int> type = declared_result_type(*this);
    if (_type == "Mean" && type && tfcompat::int_width(*type))
      throw CompileError("[ERROR] Mean " + _name + ": integer mean at run time is not supported");
    return;
  }
  const OpsBase& data = *_input_ops[0];
  NdArray arranged = shapeops::need_value(*this, data).reshape(shapeops::need_shape(*this, data));
  // The data are numbers of the node's type: a mean of integers is an
  // integer, whatever kind of number the input happens to hold.
  if (const std::optional<int> type = declared_result_type(*this))
    arranged = in_type_kind(std::move(arranged), *type);
  _value = reduced(arranged).flatten();
  _update_prepared_info();
}

NdArray OpsReduce::reduced(const NdArray& arranged) const {
  // Floats of a float32 or half node are reduced in float32 arithmetic, as
  // the kernel reduces them: one accumulator per result, taking the
  // elements one by one in the row-major order of the reduced axes (the
  // order of a plain loop, which is what the kernel's sum of a few
  // elements does), so that a sum overflows to infinity and inf * 0 is NaN
  // where the model's do. Doubles are reduced in double precision.
  const std::optional<int> type = declared_result_type(*this);
  const bool float32 = arranged.dtype() == DType::Float64 && type != tensorflow::DT_DOUBLE;
  if (_type == "Sum") return float32 ? nd::sum_float32(arranged, _axes) : nd::sum(arranged, _axes);
  if (_type == "Mean" && arranged.dtype() != DType::Float64) return integer_mean(*this, arranged, _axes);
  if (_type == "Mean") return float32 ? nd::mean_float32(arranged, _axes) : nd::mean(arranged, _axes);
  if (_type == "Prod") return float32 ? nd::prod_float32(arranged, _axes) : nd::prod(arranged, _axes);
  throw CompileError("[BUG] Reduce OP type error: " + _type);
}

void OpsReduce::_calc_common_addr(int need_append) {
  const int64_t cpu_offs = _start_addr().data;
  int64_t npu_offs = _npu_start_addr;
  const OpsBase& data = *_input_ops[0];
  Shape work = shapeops::need_shape(*this, data);
  const int64_t E = Config::FLOAT_SIZE;

  std::vector<int64_t> axes = _axes;
  std::sort(axes.begin(), axes.end(), std::greater<>());

  int64_t content_size = 0;
  int64_t input_addr = data.cpu_addr();
  int64_t input_addr_type = data.cpu_addr_type();
  int64_t output_addr = cpu_offs;
  int64_t data_size = 0;

  bool first = true;
  auto write = [&](const std::vector<int64_t>& view, double divisor) {
    const int64_t output_num = view[0] * view[2];
    const int64_t input_num = output_num * view[1];
    if (divisor == 0.0) throw CompileError("float division");
    const float scale = static_cast<float>(1.0 / divisor);
    int32_t sum_para[3] = {AddrManager::to_addr32(view[0], "view"), AddrManager::to_addr32(view[1], "view"),
                           AddrManager::to_addr32(view[2], "view")};
    CmdVector in = operand(input_addr_type, input_addr, input_num);
    CmdVector out = operand(_cpu_addr_type, output_addr, output_num);
    CmdContent content = placement(*this, npu_offs, first ? need_append : 1);
    const int64_t one = written(zvnet_mean(&in, &out, sum_para, scale, &content), *this, "Mean");
    first = false;
    content_size += one;
    npu_offs += one;
    input_addr = output_addr;
    input_addr_type = _cpu_addr_type;
    output_addr += output_num * E;
    data_size += output_num * E;
  };
  // No axes: one plain copy (view [N, 1, 1]), so the op's data lies in its
  // own area and region like every other result.
  if (axes.empty()) write({numerics::get_shape_num(work), 1, 1}, 1.0);
  for (int64_t a : axes) {
    const std::vector<int64_t> view = get_sum_para_list(work, a);
    const double divisor = _type == "Mean" ? static_cast<double>(view[1]) : 1.0;
    write(view, divisor);
    work[static_cast<std::size_t>(a)] = 1;
  }

  const int64_t cpu_common_size = _cpu_addr_type == CPU_OUT_ADDR ? 0 : data_size;
  _end_addr(input_addr, data_size, cpu_common_size, content_size);
}

OpsSum::OpsSum(std::string name, const AttrMap* attrs) : OpsReduce(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Sum">());
  _parse_attrs();
}

OpsMean::OpsMean(std::string name, const AttrMap* attrs) : OpsReduce(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Mean">());
  _parse_attrs();
}

OpsProd::OpsProd(std::string name, const AttrMap* attrs) : OpsReduce(std::move(name), attrs) {
  _input_num = 2;
  _device = kept_text<opvocab::kCpu>();
  set_type(kept_text<"Prod">());
  _parse_attrs();
}

void OpsProd::_calc_common_addr(int /*need_append*/) {
  throw CompileError("[ERROR] Prod input value must be preared");
}

QUARLIX_REGISTER_OP("Sum", OpsSum);
QUARLIX_REGISTER_OP("Mean", OpsMean);
QUARLIX_REGISTER_OP("Prod", OpsProd);

}  // namespace quarlix
