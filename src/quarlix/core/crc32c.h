// CRC-32C (Castagnoli), the checksum of TensorFlow's checkpoint and table
// files and of the replace journal, and the "masked" form in which those
// files store it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarlix::crc32c {

// Continues a CRC-32C over `n` more bytes: extend(value(a), b) == value(a ‖ b).
uint32_t extend(uint32_t crc, const void* data, std::size_t n);
// extend() by tables alone, the form used where the processor has no CRC-32C
// instruction.
uint32_t extend_portable(uint32_t crc, const void* data, std::size_t n);

inline uint32_t value(const void* data, std::size_t n) { return extend(0, data, n); }
inline uint32_t value(std::string_view bytes) { return value(bytes.data(), bytes.size()); }

// The stored form: a CRC of data that holds CRCs is itself weak, so files
// keep the checksum rotated and offset.
constexpr uint32_t kMaskDelta = 0xa282ead8u;

constexpr uint32_t mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }

constexpr uint32_t unmask(uint32_t masked) {
  uint32_t rot = masked - kMaskDelta;
  return (rot >> 17) | (rot << 15);
}

}  // namespace quarlix::crc32c
