// Helpers shared by the op classes of this family (not part of the op API).
#pragma once

#include "quarlix/ops/core/op_commands.h"

namespace quarlix::softmaxops {

// The command records and the check of a command written, as every op
// family makes them.
using opcmd::operand;
using opcmd::placement;
using opcmd::written;

}  // namespace quarlix::softmaxops
