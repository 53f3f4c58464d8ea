/*
 * Implements tf_cast by dispatching on the TensorFlow destination type to helpers that compute
 * float32, binary16 and fixed-width integer values on host arrays. Float destinations start with
 * to_float32_values; narrow integer destinations go through to_int_values, which forces floats
 * into the int32 convention and then wraps with wrap_ints, the same wrapping wrap_to_type applies.
 * cast_supported and tf_cast's switch accept the same ten destinations.
 */
#include "quarlix/tfcompat/cast.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/tfcompat/tensor.h"

namespace quarlix::tfcompat {

// binary16 has 10 fraction bits, so within one binade the spacing is 2^(exponent - 10). The
// exponent is clamped at -14, the smallest normal one, which gives subnormals the fixed spacing
// 2^-24. Zero, NaN and infinities come back as they are, zero keeping its sign.
double nearest_half(double f) {
  if (std::isnan(f) || std::isinf(f) || f == 0.0) return f;
  const double a = std::fabs(f);
  double r;
  // 65504 is the largest binary16 value and the spacing there is 32, so 65520 is the halfway point
  // to 65536; a tie there rounds to the even side, which overflows, hence >=.
  if (a >= 65520.0) {
    r = std::numeric_limits<double>::infinity();
  } else {
    int e;
    std::frexp(a, &e);  // a = m * 2^e with m in [0.5, 1)
    const int exponent = std::max(e - 1, -14);
    const double quantum = std::ldexp(1.0, exponent - 10);
    // nearbyint rounds in the current rounding mode, which by default is to nearest with ties to
    // even. Example: 1.0 gives e = 1, exponent 0, quantum 2^-10; 1e-8 uses quantum 2^-24 and
    // rounds to 0.
    r = std::nearbyint(a / quantum) * quantum;
  }
  // Only the magnitude was rounded; copysign restores the sign, so a tiny negative value gives
  // -0.0.
  return std::copysign(r, f);
}

namespace {

// Values as float32 rounds them: floats by the device narrowing (overflow to
// infinity), integers by one direct rounding, bools as 1.0 / 0.0.
NdArray to_float32_values(const NdArray& x) {
  if (x.dtype() == DType::Int64) {
    std::vector<double> v;
    v.reserve(x.ints().size());
    // Converted straight from int64 to float: going through double first could round twice.
    for (int64_t i : x.ints()) v.push_back(static_cast<double>(static_cast<float>(i)));
    return NdArray(x.shape(), std::move(v));
  }
  return x.astype(DType::Float64).round_float32();
}

// Each value wrapped to `w`'s width.
void wrap_ints(std::vector<int64_t>& v, IntWidth w) {
  if (w.bits >= 64) return;
  // Example for 8 bits: mask 0xff, sign 0x80. 300 keeps 44; 200 has the sign bit set and becomes
  // -56 when signed, stays 200 when unsigned; -1 becomes 255 when unsigned.
  const uint64_t mask = (uint64_t{1} << w.bits) - 1;
  const uint64_t sign = uint64_t{1} << (w.bits - 1);
  for (int64_t& i : v) {
    uint64_t u = static_cast<uint64_t>(i) & mask;
    // Setting every bit above the width sign-extends the value.
    if (w.is_signed && (u & sign)) u |= ~mask;
    i = static_cast<int64_t>(u);
  }
}

// Integers of the destination width: `bits` wide, signed or not. Floats go
// through the 32-bit conversion first (NaN and values outside int32 give
// INT32_MIN), then wrap like integers.
NdArray to_int_values(const NdArray& x, int bits, bool is_signed) {
  // astype to Int64 yields the truncated values; only a float source is then forced into the int32
  // convention.
  std::vector<int64_t> v = x.astype(DType::Int64).ints();
  if (x.dtype() == DType::Float64) {
    // Example: 1e10 cast to int8 becomes INT32_MIN here, whose low 8 bits are all 0, so the result
    // is 0.
    for (int64_t& i : v)
      if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
        i = std::numeric_limits<int32_t>::min();
  }
  wrap_ints(v, IntWidth{bits, is_signed});
  return NdArray(x.shape(), std::move(v));
}

}  // namespace

bool cast_supported(int dst_dtype) {
  switch (dst_dtype) {
    case dt::FLOAT:
    case dt::DOUBLE:
    case dt::HALF:
    case dt::INT32:
    case dt::INT64:
    case dt::INT8:
    case dt::INT16:
    case dt::UINT8:
    case dt::UINT16:
    case dt::BOOL:
      return true;
    default:
      return false;
  }
}

std::optional<IntWidth> int_width(int dtype) {
  switch (dtype) {
    case dt::INT8: return IntWidth{8, true};
    case dt::UINT8: return IntWidth{8, false};
    case dt::INT16: return IntWidth{16, true};
    case dt::UINT16: return IntWidth{16, false};
    case dt::INT32: return IntWidth{32, true};
    // UINT32 has a width here even though tf_cast does not accept it as a destination.
    case dt::UINT32: return IntWidth{32, false};
    case dt::INT64: return IntWidth{64, true};
    default: return std::nullopt;
  }
}

NdArray wrap_to_type(const NdArray& x, int dtype) {
  const std::optional<IntWidth> w = int_width(dtype);
  // A 64-bit width needs no wrapping, since int64 already is that width.
  if (x.dtype() != DType::Int64 || !w || w->bits >= 64) return x;
  std::vector<int64_t> v = x.ints();
  wrap_ints(v, *w);
  return NdArray(x.shape(), std::move(v));
}

NdArray tf_cast(const NdArray& x, int dst_dtype) {
  switch (dst_dtype) {
    case dt::FLOAT:
      return to_float32_values(x);
    case dt::DOUBLE:
      return x.astype(DType::Float64);
    case dt::HALF: {
      NdArray f = to_float32_values(x);
      // f already holds float32 values; each is then rounded a second time, to binary16.
      std::vector<double> v = f.floats();
      for (double& d : v) d = nearest_half(d);
      return NdArray(f.shape(), std::move(v));
    }
    case dt::INT32:
      return to_int_values(x, 32, true);
    case dt::INT64:
      // INT64 bypasses to_int_values: no int32 clamping and no wrapping.
      return x.astype(DType::Int64);
    case dt::INT8:
      return to_int_values(x, 8, true);
    case dt::INT16:
      return to_int_values(x, 16, true);
    case dt::UINT8:
      return to_int_values(x, 8, false);
    case dt::UINT16:
      return to_int_values(x, 16, false);
    case dt::BOOL:
      return x.astype(DType::Bool);
    default:
      throw CompileError("[ERROR] Cast to DataType " + py::int_repr(dst_dtype) + " is not supported");
  }
}

}  // namespace quarlix::tfcompat
