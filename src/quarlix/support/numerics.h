// Device number conversion: host numbers to the device number format and
// back. The mode is read from Config at every call: with ZRK the device
// format is a 16-bit float pattern (EXP_BITS exponent bits) made by the
// command library's conversions; without it the numbers are their own device
// form and are only rounded to float32 when a DeviceArray is built.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarlix/cmdlink/records.h"
#include "quarlix/core/value.h"

namespace quarlix::numerics {

// Host values to device values.
//  32-bit mode: a sequence, nested to any depth, is flattened into a new flat
//    sequence (leaves keep their kind); anything else is returned unchanged.
//  ZRK mode: the values, flattened, are rounded to float32 and converted by
//    the library in one call (also for none): a new sequence of the 16-bit
//    patterns as integers. A lone number gives its one pattern.
// A leaf that is not a number (bool counts as 0/1) fails with TypeError.
Value float32_to_floattype(const Value& float_array);
// The same for flat host values; the result holds numbers (32-bit mode,
// unrounded) or 16-bit patterns (ZRK mode).
std::vector<double> float32_to_floattype(const std::vector<double>& float_array);
// The same, taking the values over where they are already the device's.
std::vector<double> float32_to_floattype(std::vector<double>&& float_array);

// The device array of device values (the data of a command record): what
// cmdlink::DeviceArray(device_values) makes, without a call per element.
cmdlink::DeviceArray device_array_of(const std::vector<double>& device_values);
// The device array of float32_to_floattype(host_values), without the device
// values' copy in doubles.
cmdlink::DeviceArray device_array_of_host(const std::vector<double>& host_values);
// The device array of float32_to_floattype of host floats already rounded to
// float32 (see round_to_float32), without a copy in doubles: the floats
// themselves (32-bit mode) or their 16-bit patterns (ZRK mode).
cmdlink::DeviceArray device_array_of_floats(std::vector<float>&& floats);
// `x` rounded to float32 as the device array rounds it (cmdlink::to_float32:
// ties to even; beyond the range an infinity, as IEEE rounding gives), with a
// call only where that differs from the plain conversion.
inline float round_to_float32(double x) {
  return std::fabs(x) > static_cast<double>(FLT_MAX) ? cmdlink::to_float32(x) : static_cast<float>(x);
}
// The same for `count` values, by a loop the compiler can widen.
inline void round_to_float32(const double* from, float* to, std::size_t count) {
  bool beyond = false;
  for (std::size_t i = 0; i < count; ++i) beyond |= std::fabs(from[i]) > static_cast<double>(FLT_MAX);
  if (beyond) {
    for (std::size_t i = 0; i < count; ++i) to[i] = round_to_float32(from[i]);
  } else {
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<float>(from[i]);
  }
}

// Device values back to host floats.
//  32-bit mode: the argument itself.
//  ZRK mode: a sequence of 16-bit patterns (integers, taken modulo 2^16)
//    becomes the sequence of the floats they stand for; anything else fails
//    with TypeError.
Value floattype_to_float32(const Value& input_array);
std::vector<double> floattype_to_float32(const std::vector<double>& input_array);

// ZRK mode: the floats that 16-bit patterns stand for
// (floattype_to_float32 of the patterns, held as they are).
std::vector<double> floats_of_patterns(const std::vector<uint16_t>& patterns);
// ZRK mode: whether float32_to_floattype(floats_of_patterns(patterns)) gives
// `patterns` back, so that a value holding those floats need not keep its
// patterns beside it (false where a NaN pattern's payload would change).
bool patterns_round_trip(const std::vector<uint16_t>& patterns);

// One host number in the device form, for a scalar parameter such as the
// multiplier of zvnet_onemultipilier: `x` itself in the 32-bit mode, element 0
// of the conversion of [x] in the ZRK mode.
double device_scalar(double x);

}  // namespace quarlix::numerics
