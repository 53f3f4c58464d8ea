// Helpers shared by the op classes of this family (not part of the op API).
#pragma once

#include <cstdint>
#include <string>

#include "quarlix/cmdlink/records.h"
#include "quarlix/core/ndarray.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix::binops {

// The shape of `op` (known once its gen_shape succeeded); "[BUG] ..." naming
// `user` when it has none.
const Shape& shape_of(const OpsBase& user, const OpsBase& op);

// The value of `op` arranged in its shape. A value whose element count
// differs from the shape's fails with "[ERROR] <user type> value of <op>
// does not match its shape".
NdArray arranged_value(const OpsBase& user, const OpsBase& op);

// Element count of `shape` times Config::FLOAT_SIZE; beyond the 32-bit
// address range an "[ERROR]" naming `op` by its type and name.
int64_t device_bytes(const Shape& shape, const OpsBase& op);

// A device-memory operand record (no carried data).
cmdlink::CmdVector operand(int64_t addr_type, int64_t offset, int64_t length);

// A placement record at `offset` for `op`'s tail cell.
cmdlink::CmdContent placement(OpsBase& op, int64_t offset, int append);

// The byte count a command writer returned; a result of 0 or less means the
// library wrote nothing, which fails with "[BUG] ...".
int64_t written(int32_t bytes, const OpsBase& op, const char* command);

// Whether the op's data lies in the model-output region.
bool in_output_region(const OpsBase& op);

}  // namespace quarlix::binops
