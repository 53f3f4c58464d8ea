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

#include "quarlix/core/ndarray.h"

namespace quarlix::tfcompat {

NdArray tf_cast(const NdArray& x, int dst_dtype);

// Whether tf_cast accepts `dst_dtype`.
bool cast_supported(int dst_dtype);

}  // namespace quarlix::tfcompat
