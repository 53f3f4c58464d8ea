// Helpers shared by the op classes of this family (not part of the op API).
#pragma once

#include <cstdint>
#include <string>

#include "quarlix/cmdlink/records.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_base.h"
#include "quarlix/support/memmap.h"

namespace quarlix::softmaxops {

// A command writer's byte count; a writer that wrote nothing is a fault.
inline int64_t written(int32_t bytes, const OpsBase& op, const char* command) {
  if (bytes <= 0)
    throw CompileError("[BUG] op " + op.name() + ": the command library wrote no " + command +
                       " command (result " + std::to_string(bytes) + ")");
  return bytes;
}

// An operand in a CPU region: `length` elements from byte `offset`.
inline cmdlink::CmdVector vec(int64_t addr_type, int64_t offset, int64_t length) {
  cmdlink::CmdVector v{};
  v.addr_type = static_cast<uint32_t>(addr_type);
  v.offset = AddrManager::to_addr32(offset, "CPU offset");
  v.length = static_cast<uint32_t>(AddrManager::to_addr32(length, "element count"));
  v.data = nullptr;
  return v;
}

// A placement at NPU offset `offset`, chained when `append` is 1.
inline cmdlink::CmdContent place(int64_t offset, int append, int32_t* tail) {
  cmdlink::CmdContent c{};
  c.offset = AddrManager::to_addr32(offset, "NPU offset");
  c.append = append;
  c.tail_cmd_offset = tail;
  return c;
}

}  // namespace quarlix::softmaxops
