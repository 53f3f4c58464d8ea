// The value types of an op: its compile-time value and its device value.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quarlix/core/ndarray.h"

namespace quarlix {

// The op's compile-time value (flat data in row-major order of its shape),
// or no value while it is not known.
using OpValue = std::optional<NdArray>;

// The value in the device number format, flat: numbers in the 32-bit mode
// (rounded to float32 only when device data is built), 16-bit float patterns
// in the ZRK mode. Empty when there is none.
using DeviceValue = std::vector<double>;

// float32_to_floattype of the op's value: its flat data converted to the
// device number format; empty for an op without a value.
DeviceValue to_device_value(const OpValue& value);

// Records `data` as constant data at `offset` of the region `addr_type`
// names (zvnet_const), as device elements of the type fixed at load.
void write_const_data(uint32_t addr_type, int32_t offset, const DeviceValue& data);

}  // namespace quarlix
