/*
 * Builds the records that op command writers hand to the command library and checks its results:
 * operand and placement narrow 64-bit offsets and lengths into 32-bit fields, and write_mcu places
 * a command for the op's type id, then passes the returned byte count through written so that a
 * zero or negative result stops the compile.
 */
#include "quarlix/ops/core/op_commands.h"

#include <string>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/support/memmap.h"

namespace quarlix::opcmd {

int64_t written(int64_t bytes, const OpsBase& op, const char* command) {
  // Zero counts as a failure, not an empty command.
  if (bytes <= 0)
    throw CompileError("[BUG] op " + op.name() + ": the command library wrote no " + command + " command (result " +
                       std::to_string(bytes) + ")");
  return bytes;
}

cmdlink::CmdVector operand(int64_t addr_type, int64_t offset, int64_t length) {
  cmdlink::CmdVector v{};
  v.addr_type = static_cast<uint32_t>(addr_type);
  v.offset = AddrManager::to_addr32(offset, "CPU address");
  v.length = static_cast<uint32_t>(AddrManager::to_addr32(length, "element count"));
  v.data = nullptr;
  return v;
}

cmdlink::CmdContent placement(OpsBase& op, int64_t offset, int append) {
  cmdlink::CmdContent c{};
  c.offset = AddrManager::to_addr32(offset, "NPU offset");
  c.append = append;
  // The library records where the command ends through this pointer into the op's own cell; the op
  // is never destroyed, so the pointer stays valid.
  c.tail_cmd_offset = &op.tail_cmd_offset();
  return c;
}

int64_t write_mcu(OpsBase& op, int64_t offset, int append, int32_t flag) {
  cmdlink::CmdContent content = placement(op, offset, append);
  return written(cmdlink::zvnet_mcu(static_cast<uint32_t>(op.type_id()), &content, flag), op, "MCU");
}

}  // namespace quarlix::opcmd
