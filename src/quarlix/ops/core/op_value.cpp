#include "quarlix/ops/core/op_value.h"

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

}  // namespace quarlix
