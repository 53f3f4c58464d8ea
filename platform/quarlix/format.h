// Constants of the three files libquarlix writes (see FORMAT.md). Shared by
// the library and its decoder.
#pragma once

#include <cstdint>

namespace qxformat {

// NPU command stream: every command starts with this 16-byte header.
//   u32 kind, i32 next, u32 size (header included), u32 aux
constexpr int kCmdHeaderBytes = 16;
constexpr int kCmdNextField = 4;

enum Kind : uint32_t {
  kMatMul = 1,
  kAdd = 2,
  kSub = 3,
  kMul = 4,
  kMaclaurin = 5,
  kConv2D = 6,
  kConv2DAdd = 7,
  kPool = 8,
  kSumAll = 9,
  kSum = 10,
  kMean = 11,
  kMatrixCopy = 12,
  kDivScalar = 13,
  kSquare = 14,
  kTranspose = 15,
  kOneMultiplier = 16,
  kMcu = 17,
  kFirmware = 18,
  kKindCount = 19,
};

inline const char* kind_name(uint32_t kind) {
  static const char* const names[] = {
      "",          "MatMul",     "Add",    "Sub",     "Mul",       "Maclaurin",
      "Conv2D",    "Conv2D_Add", "Pool",   "SumAll",  "Sum",       "Mean",
      "MatrixCopy", "DivScalar", "Square", "Transpose", "OneMultiplier", "Mcu",
      "Firmware"};
  return kind < kKindCount ? names[kind] : "";
}

// Op record stream: a 16-byte header, then the records back to back.
//   header: "QXOP", u32 version, u32 record count, u32 device element bytes
//   record: u32 size, i32 op_id, i32 op_type_id, i32 input_ops_num,
//           u32 output_addr, i32 dim_num, u32 attr_size, u32 cmd_addr,
//           u32 addr_type, i32 input slots[input_ops_num], i32 shape[dim_num],
//           u32 attr[attr_size / 4]
constexpr char kOpMagic[4] = {'Q', 'X', 'O', 'P'};
constexpr uint32_t kOpVersion = 1;
constexpr int kOpHeaderBytes = 16;
constexpr int kOpRecordFixedBytes = 36;
// An input slot whose op has no record yet holds this until it is patched.
constexpr int32_t kUnresolvedSlot = -1;

// Device transpose buffer: a transpose of more bytes is refused.
constexpr int64_t kTransposeBufferBytes = 64 * 1024;

}  // namespace qxformat
