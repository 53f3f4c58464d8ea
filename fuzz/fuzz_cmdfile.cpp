// Fuzz target: the reader of the command library's files. The input is read
// both as an NPU command stream and as an op record stream; a malformed file
// is refused with std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    for (const qxfile::Command& c : qxfile::decode_npu(bytes))
      for (const qxfile::Operand& o : c.operands) {
        if (o.data.size() % 4 == 0) (void)o.f32();
        if (o.data.size() % 2 == 0) (void)o.u16();
      }
  } catch (const std::runtime_error&) {
  }
  try {
    const qxfile::OpStream ops = qxfile::decode_ops(bytes);
    for (const qxfile::OpRecord& r : ops.records) (void)ops.at(r.offset);
  } catch (const std::runtime_error&) {
  }
  try {
    if (size >= 8) (void)qxfile::cpu_f32(bytes, int64_t(data[0]) - 8, data[1]);
    if (size >= 8) (void)qxfile::cpu_u16(bytes, int64_t(data[2]) - 8, data[3]);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
