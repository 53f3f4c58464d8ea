/*
 * Backs tests with a memory that keeps, per address type, a zero-filled byte array and a mask of
 * the bytes written so far. Writes store each float either as its four raw bytes or, for 2-byte
 * elements, as a qxfp16 encoding with exp_bits_ exponent bits, and mark every byte they touch.
 * Reads decode the same way and throw DeviceError when a requested byte lies outside its region or
 * was never written. stored gives the value a float takes after such a write and read, for tests
 * to compare against.
 */
#include "fake_memory.h"

#include <cstring>
#include <string>

#include "fp16.h"

namespace qtestdev {

using qdevice::DeviceError;

void FakeMemory::add_region(uint32_t addr_type, int64_t bytes) {
  // operator[] creates the region or reuses it, and assign then zeroes the bytes and clears the
  // mask, so adding a type twice empties it.
  Region& r = regions_[addr_type];
  r.bytes.assign(static_cast<std::size_t>(bytes), 0);
  r.written.assign(static_cast<std::size_t>(bytes), false);
}

FakeMemory::Region& FakeMemory::region(uint32_t addr_type, int64_t offset, int64_t bytes, const char* what) {
  auto it = regions_.find(addr_type);
  if (it == regions_.end()) throw DeviceError(std::string(what) + ": no region " + std::to_string(addr_type));
  // offset + bytes may equal the size, so a range ending at the last byte passes; a missing region
  // is reported before the range.
  if (offset < 0 || bytes < 0 || offset + bytes > static_cast<int64_t>(it->second.bytes.size()))
    throw DeviceError(std::string(what) + ": bytes " + std::to_string(offset) + ".." + std::to_string(offset + bytes) +
                      " outside region " + std::to_string(addr_type) + " of " +
                      std::to_string(it->second.bytes.size()));
  return it->second;
}

void FakeMemory::put_bytes(uint32_t addr_type, int64_t offset, const std::vector<uint8_t>& bytes) {
  Region& r = region(addr_type, offset, static_cast<int64_t>(bytes.size()), "put");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    r.bytes[static_cast<std::size_t>(offset) + i] = bytes[i];
    r.written[static_cast<std::size_t>(offset) + i] = true;
  }
}

// Returns false instead of throwing for a missing region or a range past its end; a zero-byte
// range inside a region counts as written.
bool FakeMemory::written(uint32_t addr_type, int64_t offset, int64_t bytes) const {
  auto it = regions_.find(addr_type);
  if (it == regions_.end() || offset < 0 || offset + bytes > static_cast<int64_t>(it->second.bytes.size()))
    return false;
  for (int64_t b = offset; b < offset + bytes; ++b)
    if (!it->second.written[static_cast<std::size_t>(b)]) return false;
  return true;
}

std::vector<float> FakeMemory::read(uint32_t addr_type, int64_t offset, int64_t count) {
  // count elements span count * elem_ bytes: 3 elements on a 2-byte device cover offset to offset
  // + 6.
  Region& r = region(addr_type, offset, count * elem_, "read");
  if (!written(addr_type, offset, count * elem_))
    throw DeviceError("read of bytes never written in region " + std::to_string(addr_type) + " at " +
                      std::to_string(offset));
  std::vector<float> out(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* p = &r.bytes[static_cast<std::size_t>(offset + i * elem_)];
    uint32_t bits;
    if (elem_ == 4) {
      std::memcpy(&bits, p, 4);
    } else {
      uint16_t h;
      std::memcpy(&h, p, 2);
      // The 2-byte element is widened to float32 bits using the configured exponent width.
      bits = qxfp16::decode(h, exp_bits_);
    }
    std::memcpy(&out[static_cast<std::size_t>(i)], &bits, 4);
  }
  return out;
}

void FakeMemory::write(uint32_t addr_type, int64_t offset, const std::vector<float>& values) {
  const auto n = static_cast<int64_t>(values.size());
  Region& r = region(addr_type, offset, n * elem_, "write");
  for (int64_t i = 0; i < n; ++i) {
    uint8_t* p = &r.bytes[static_cast<std::size_t>(offset + i * elem_)];
    uint32_t bits;
    std::memcpy(&bits, &values[static_cast<std::size_t>(i)], 4);
    if (elem_ == 4) {
      std::memcpy(p, &bits, 4);
    } else {
      const uint16_t h = qxfp16::encode(bits, exp_bits_);
      std::memcpy(p, &h, 2);
    }
    // Every byte of the element is marked, so a later read covering any part of it passes the
    // written check.
    for (int b = 0; b < elem_; ++b) r.written[static_cast<std::size_t>(offset + i * elem_ + b)] = true;
  }
}

// On a 2-byte device the value goes through encode and decode once, which is exactly what a write
// followed by a read returns.
float FakeMemory::stored(float x) const {
  if (elem_ == 4) return x;
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  bits = qxfp16::decode(qxfp16::encode(bits, exp_bits_), exp_bits_);
  float y;
  std::memcpy(&y, &bits, 4);
  return y;
}

}  // namespace qtestdev
