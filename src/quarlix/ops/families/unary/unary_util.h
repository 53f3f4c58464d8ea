// Helpers shared by the unary op classes (not part of the op API).
#pragma once

#include <cstdint>
#include <string>

#include "quarlix/core/ndarray.h"
#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/families/shape/shape_util.h"

namespace quarlix::unaryops {

// "npu" when Config::ACT_FUNC_USE_NPU is the boolean true, "cpu" otherwise.
const OpText& act_func_device();

// Whether the op's data lies in the model-output region.
bool in_out_region(const OpsBase& op);

// The compile-time value and the shape of an input, shared with the shape
// family: a CompileError naming `user` and `op` when missing.
using shapeops::need_shape;
using shapeops::need_value;

// The value of input op `in` arranged in its shape; values that do not fill
// the shape fail with "[ERROR] <type> <name>: input <in> holds N values for
// shape [..]".
NdArray arranged_value(const OpsBase& user, const OpsBase& in);

// The value's elements as 32-bit floats (held as doubles).
NdArray as_float32(const NdArray& v);

// Whether the op's node declares an integer result type: its integer
// results wrap to that type, as TensorFlow computes them, and never turn
// into floats.
bool declares_integer_result(const OpsBase& op);

// `v` as numbers of the type the op's node declares (in_type_kind), so that
// a fold computes as that type does whatever kind of number an input holds;
// unchanged for an op whose node declares none.
NdArray of_own_type(const OpsBase& op, NdArray v);

// Shape inference of a one-input op: false while an input shape is unknown;
// then the input count is checked (exactly _input_num inputs, or at least
// one with `at_least`; otherwise "[ERROR] <type> input_ops error!"), _shape
// becomes a copy of input 0's shape and _size its device byte size.
bool one_input_shape(OpsBase& op, bool at_least = false);

}  // namespace quarlix::unaryops
