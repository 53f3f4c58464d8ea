// TensorFlow's Cast of compile-time values, as its CPU kernel computes it.
//
// The source is a host array (float64, int64 or bool); the destination is a
// TensorFlow DataType enumerator. The result keeps the source's shape and
// holds host values of the destination's kind: floats as float64 holding
// exactly the destination type's values, every integer type as int64, bool
// as bool.
//
//   destination        from float64                 from int64            from bool
//   FLOAT              nearest float32, overflow    nearest float32       1.0 / 0.0
//                      to +-inf
//   DOUBLE             unchanged                    nearest double        1.0 / 0.0
//   HALF               nearest float32, then        as from float64       1.0 / 0.0
//                      nearest binary16 (ties even)
//   INT32              truncated toward zero; NaN   wrapped to 32 bits    0 / 1
//                      or outside int32: INT32_MIN
//   INT64              truncated; NaN or outside    unchanged             0 / 1
//                      int64: INT64_MIN
//   INT8 INT16         as INT32, then wrapped to    wrapped to the width  0 / 1
//   UINT8 UINT16       the width
//   BOOL               x != 0 (NaN is true)         x != 0                unchanged
//
// Every other destination fails with a CompileError "[ERROR] ...".
#pragma once

#include <optional>

#include "quarlix/core/ndarray.h"

namespace quarlix::tfcompat {

NdArray tf_cast(const NdArray& x, int dst_dtype);

// The nearest binary16 value of `x`, rounded from `x` itself (ties to even,
// subnormals kept, magnitudes from 65520 on to infinity; NaN stays NaN), as
// numpy converts a float64 to float16. (tf_cast to HALF rounds to float32
// first, as TensorFlow's kernels do.)
double nearest_half(double x);

// Whether tf_cast accepts `dst_dtype`.
bool cast_supported(int dst_dtype);

// The width of a TensorFlow integer type. None for every other type, and for
// UINT64, whose upper half a host int64 cannot hold.
struct IntWidth {
  int bits;
  bool is_signed;
};
std::optional<IntWidth> int_width(int dtype);

// Integer values as a kernel computing in integer type `dtype` holds them:
// wrapped, two's complement, to the type's width (uint8 300 is 44, int32
// 2147483648 is -2147483648). Integer arithmetic wraps the same way after
// every step, so wrapping a sum, product or negation computed in 64 bits
// gives the type's result. Arrays of another kind, and other types, come
// back unchanged.
NdArray wrap_to_type(const NdArray& x, int dtype);

}  // namespace quarlix::tfcompat
