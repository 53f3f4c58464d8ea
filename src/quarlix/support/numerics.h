// Device number conversion: host numbers to the device number format and
// back. The mode is read from Config at every call: with ZRK the device
// format is a 16-bit float pattern (EXP_BITS exponent bits) made by the
// command library's conversions; without it the numbers are their own device
// form and are only rounded to float32 when a DeviceArray is built.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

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

// float32_to_floattype of flat host values in the form a cmdlink::DeviceArray
// is built from without a copy: the values themselves (32-bit mode) or the
// 16-bit patterns as they are (ZRK mode), not as doubles.
using DeviceData = std::variant<std::vector<double>, std::vector<uint16_t>>;
DeviceData float32_to_device_data(std::vector<double>&& float_array);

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
