#include "quarlix/ops/core/op_value.h"

#include <cmath>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/support/numerics.h"

namespace quarlix {

DeviceValue to_device_value(const OpValue& value) {
  if (!value) return {};
  // (Data held in 32 bits is read as it is, not widened in place.)
  if (value->dtype() == DType::Float64 && !value->float32_data())
    return numerics::float32_to_floattype(value->floats());
  return numerics::float32_to_floattype(value->to_doubles());
}

const DeviceValue& device_value_of(const OpValue& value, DeviceValue& scratch) {
  if (value && value->dtype() == DType::Float64 && !value->float32_data() && !Config::ZRK.truthy())
    return value->floats();
  scratch = to_device_value(value);
  return scratch;
}

void write_const_data(uint32_t addr_type, int32_t offset, const DeviceValue& data) {
  cmdlink::DeviceArray array(data);
  cmdlink::CmdVector vec{addr_type, offset, static_cast<uint32_t>(array.size()), array.data()};
  cmdlink::zvnet_const(&vec);
}

const std::vector<float>* device_floats_of(const OpValue& value) {
  if (!value || Config::ZRK.truthy()) return nullptr;
  const std::vector<float>* f32 = value->float32_data();
  if (f32 == nullptr) return nullptr;
  if (Config::FLOAT_ELEMENT_TYPE != ElementType::Float32) return nullptr;
  // (A pass without an early exit, which the compiler widens.)
  int nan = 0;
  for (const float v : *f32) nan |= static_cast<int>(std::isnan(v));
  return nan != 0 ? nullptr : f32;
}

void write_const_floats(uint32_t addr_type, int32_t offset, const std::vector<float>& data) {
  // Elements of another type fixed at load: converted (and refused) as any
  // device value is.
  if (cmdlink::float_element_type() != ElementType::Float32)
    return write_const_data(addr_type, offset, DeviceValue(data.begin(), data.end()));
  cmdlink::CmdVector vec{addr_type, offset, static_cast<uint32_t>(data.size()),
                         data.empty() ? nullptr : const_cast<float*>(data.data())};
  cmdlink::zvnet_const(&vec);
}

}  // namespace quarlix
