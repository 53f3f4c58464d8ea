// Helpers shared by the op classes of this family (not part of the op API).
#pragma once

#include <cstdint>
#include <string>

#include "quarlix/core/ndarray.h"
#include "quarlix/ops/core/op_commands.h"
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

// The command records and the check of a command written, as every op
// family makes them.
using opcmd::operand;
using opcmd::placement;
using opcmd::written;

// Whether the op's data lies in the model-output region.
bool in_output_region(const OpsBase& op);

}  // namespace quarlix::binops
