/*
 * Shared steps of the unary ops: the device choice from config, the checks and number conversions
 * a fold uses, and one-input shape inference. Most of them read an input's compile-time value or
 * shape through need_value and need_shape, which throw a CompileError when it is missing.
 */
#include "quarlix/ops/families/unary/unary_util.h"

#include <optional>
#include <utility>

#include "quarlix/cmdlink/records.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/families/device_texts.h"
#include "quarlix/support/shape.h"
#include "quarlix/tfcompat/cast.h"

namespace quarlix::unaryops {

const OpText& act_func_device() {
  const Value& v = Config::ACT_FUNC_USE_NPU;
  // The is_bool test means a truthy non-boolean setting, such as 1 or "true", still gives "cpu".
  return (v.is_bool() && v.as_bool()) ? devtext::npu() : devtext::cpu();
}

bool in_out_region(const OpsBase& op) { return op.cpu_addr_type() == cmdlink::CPU_OUT_ADDR; }

NdArray arranged_value(const OpsBase& user, const OpsBase& in) {
  const NdArray& v = need_value(user, in);
  const Shape& s = need_shape(user, in);
  if (v.size() != numerics::get_shape_num(s))
    throw CompileError("[ERROR] " + user.type() + " " + user.name() + ": input " + in.name() + " holds " +
                       py::int_repr(v.size()) + " values for shape " + py::list_repr(s));
  return v.reshape(s);
}

// Casting to Float64 first lets integer and boolean values convert too; each element is then
// rounded to the nearest 32-bit float.
NdArray as_float32(const NdArray& v) { return v.astype(DType::Float64).round_float32(); }

bool declares_integer_result(const OpsBase& op) {
  const std::optional<int> type = declared_result_type(op);
  // False when the node declares no type, or a type that tfcompat gives no integer width.
  return type && tfcompat::int_width(*type).has_value();
}

NdArray of_own_type(const OpsBase& op, NdArray v) {
  const std::optional<int> type = declared_result_type(op);
  return type ? in_type_kind(std::move(v), *type) : v;
}

bool one_input_shape(OpsBase& op, bool at_least) {
  const std::optional<Shape>* lone;
  if (!shapeops::inputs_shaped(op, lone)) return false;
  const std::size_t n = op._input_ops.size();
  if (at_least ? n < 1 : n != static_cast<std::size_t>(op._input_num))
    throw CompileError("[ERROR] " + op._type + " input_ops error!");
  // A shape handed back through lone by inputs_shaped is used in place of input 0's own shape.
  op._shape = lone ? **lone : need_shape(op, *op._input_ops[0]);
  op._size = numerics::get_shape_bytes(*op._shape, Config::FLOAT_SIZE);
  return true;
}

}  // namespace quarlix::unaryops
