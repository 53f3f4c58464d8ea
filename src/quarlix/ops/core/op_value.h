// The value types of an op: its compile-time value and its device value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarlix/core/ndarray.h"

namespace quarlix {

// The op's compile-time value (flat data in row-major order of its shape),
// or no value while it is not known. Reads and assigns like
// std::optional<NdArray>; the array is held behind a pointer, so an op
// without a value (most of them) pays a pointer for it.
class OpValue {
 public:
  OpValue() noexcept = default;
  OpValue(std::nullopt_t) noexcept {}
  OpValue(NdArray v) : _v(std::make_unique<NdArray>(std::move(v))) {}
  OpValue(const OpValue& other) : _v(other._v ? std::make_unique<NdArray>(*other._v) : nullptr) {}
  OpValue(OpValue&&) noexcept = default;
  OpValue& operator=(const OpValue& other) {
    if (this != &other) *this = other._v ? OpValue(*other._v) : OpValue();
    return *this;
  }
  OpValue& operator=(OpValue&&) noexcept = default;
  OpValue& operator=(NdArray v) {
    if (_v)
      *_v = std::move(v);
    else
      _v = std::make_unique<NdArray>(std::move(v));
    return *this;
  }
  OpValue& operator=(std::nullopt_t) noexcept {
    _v.reset();
    return *this;
  }

  bool has_value() const noexcept { return _v != nullptr; }
  explicit operator bool() const noexcept { return _v != nullptr; }
  const NdArray& operator*() const { return *_v; }
  NdArray& operator*() { return *_v; }
  const NdArray* operator->() const { return _v.get(); }
  NdArray* operator->() { return _v.get(); }
  const NdArray& value() const {
    if (!_v) throw std::bad_optional_access();
    return *_v;
  }
  void reset() noexcept { _v.reset(); }

  // Both without a value, or both with equal arrays.
  friend bool operator==(const OpValue& a, const OpValue& b) {
    return a._v && b._v ? *a._v == *b._v : a._v == b._v;
  }
  friend bool operator==(const OpValue& a, std::nullopt_t) noexcept { return !a._v; }

 private:
  std::unique_ptr<NdArray> _v;
};

// The value in the device number format, flat: numbers in the 32-bit mode
// (rounded to float32 only when device data is built), 16-bit float patterns
// in the ZRK mode. Empty when there is none.
using DeviceValue = std::vector<double>;

// float32_to_floattype of the op's value: its flat data converted to the
// device number format; empty for an op without a value.
DeviceValue to_device_value(const OpValue& value);
// The same without a copy where the value's own data already is the device
// value (floats in the 32-bit mode): a reference to that data, or to
// `scratch` holding to_device_value(value).
const DeviceValue& device_value_of(const OpValue& value, DeviceValue& scratch);

// Records `data` as constant data at `offset` of the region `addr_type`
// names (zvnet_const), as device elements of the type fixed at load.
void write_const_data(uint32_t addr_type, int32_t offset, const DeviceValue& data);

// The value's own 32-bit data where it already is the device data, byte for
// byte, that write_const_data would record from its device value: the 32-bit
// mode with 32-bit device elements configured, the data held in 32 bits and
// no NaN among it (a NaN is quieted on its way through the device value).
// Null otherwise.
const std::vector<float>* device_floats_of(const OpValue& value);
// write_const_data for data device_floats_of gave: recorded as it is held.
void write_const_floats(uint32_t addr_type, int32_t offset, const std::vector<float>& data);

}  // namespace quarlix
