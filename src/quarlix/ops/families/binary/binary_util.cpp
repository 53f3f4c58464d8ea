/*
 * Helpers for the binary op family: they fetch an input's shape or its compile-time value reshaped
 * to that shape, turning a missing one into a "[BUG]" error that names the reading op, and size a
 * shape in device bytes.
 */
#include "quarlix/ops/families/binary/binary_util.h"

#include <limits>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/support/shape.h"

namespace quarlix::binops {

const Shape& shape_of(const OpsBase& user, const OpsBase& op) {
  const std::optional<Shape>& s = op.shape();
  if (!s) throw CompileError("[BUG] " + user.type() + " " + user.name() + ": input " + op.name() + " has no shape");
  return *s;
}

NdArray arranged_value(const OpsBase& user, const OpsBase& op) {
  const OpValue& v = op.value();
  if (!v) throw CompileError("[BUG] " + user.type() + " " + user.name() + ": input " + op.name() + " has no value");
  const Shape& s = shape_of(user, op);
  // Checked before reshaping so a value of the wrong element count gets an error naming the input.
  if (v->size() != numerics::get_shape_num(s))
    throw CompileError("[ERROR] " + user.type() + " value of " + op.name() + " does not match its shape");
  return v->reshape(s);
}

int64_t device_bytes(const Shape& shape, const OpsBase& op) {
  // The op's name is put together only for the message of a shape too large.
  const int64_t count = numerics::get_shape_num(shape);
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  const int64_t element_bytes = Config::FLOAT_SIZE;
  // The product is formed directly only when it stays within int32 range, for example at most
  // 536870911 elements for 4-byte floats. Larger counts go to get_shape_bytes, which reports the
  // error.
  if (element_bytes <= 0 || (count <= kLimit / element_bytes && count >= -(kLimit / element_bytes)))
    return count * element_bytes;
  return numerics::get_shape_bytes(shape, element_bytes, op.type() + " " + op.name());
}

bool in_output_region(const OpsBase& op) { return op.cpu_addr_type() == cmdlink::CPU_OUT_ADDR; }

}  // namespace quarlix::binops
