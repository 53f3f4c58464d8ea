#include "quarlix/ops/families/binary/binary_util.h"

#include <limits>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/support/memmap.h"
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
  if (v->size() != numerics::get_shape_num(s))
    throw CompileError("[ERROR] " + user.type() + " value of " + op.name() + " does not match its shape");
  return v->reshape(s);
}

int64_t device_bytes(const Shape& shape, const OpsBase& op) {
  // The op's name is put together only for the message of a shape too large.
  const int64_t count = numerics::get_shape_num(shape);
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  const int64_t element_bytes = Config::FLOAT_SIZE;
  if (element_bytes <= 0 || (count <= kLimit / element_bytes && count >= -(kLimit / element_bytes)))
    return count * element_bytes;
  return numerics::get_shape_bytes(shape, element_bytes, op.type() + " " + op.name());
}

cmdlink::CmdVector operand(int64_t addr_type, int64_t offset, int64_t length) {
  cmdlink::CmdVector v{};
  v.addr_type = static_cast<uint32_t>(addr_type);
  v.offset = AddrManager::to_addr32(offset, "operand address");
  v.length = static_cast<uint32_t>(AddrManager::to_addr32(length, "operand length"));
  v.data = nullptr;
  return v;
}

cmdlink::CmdContent placement(OpsBase& op, int64_t offset, int append) {
  cmdlink::CmdContent c{};
  c.offset = AddrManager::to_addr32(offset, "NPU offset");
  c.append = append;
  c.tail_cmd_offset = &op.tail_cmd_offset();
  return c;
}

int64_t written(int32_t bytes, const OpsBase& op, const char* command) {
  if (bytes <= 0)
    throw CompileError("[BUG] op " + op.name() + ": the command library wrote no " + command + " command (result " +
                       std::to_string(bytes) + ")");
  return bytes;
}

bool in_output_region(const OpsBase& op) { return op.cpu_addr_type() == cmdlink::CPU_OUT_ADDR; }

}  // namespace quarlix::binops
