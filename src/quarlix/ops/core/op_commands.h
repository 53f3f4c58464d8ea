// The records every op's command writers take, made one way: operands,
// placements, and the checked byte count of a command written (the op
// families' helpers hand these on under their own names).
#pragma once

#include <cstdint>

#include "quarlix/cmdlink/records.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix::opcmd {

// The byte count a command writer returned; a result of 0 or less means the
// library wrote nothing: "[BUG] op <name>: the command library wrote no
// <command> command (result <n>)".
int64_t written(int64_t bytes, const OpsBase& op, const char* command);

// A CPU-memory operand: `length` elements from byte `offset` of region
// `addr_type` (no carried data). Fields beyond 32 bits fail.
cmdlink::CmdVector operand(int64_t addr_type, int64_t offset, int64_t length);

// The placement of a command at NPU offset `offset`, chained to what comes
// before when `append` is 1, recording its tail in `op`'s cell.
cmdlink::CmdContent placement(OpsBase& op, int64_t offset, int append);

// Writes `op`'s MCU command (its type id, `flag`) at NPU offset `offset`;
// returns its bytes, checked as written() does.
int64_t write_mcu(OpsBase& op, int64_t offset, int append, int32_t flag = 0);

}  // namespace quarlix::opcmd
