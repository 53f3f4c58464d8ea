// A memory for tests of the MCU model: regions of fixed byte length, each
// byte remembered as written or not, device elements as float32 or 16-bit
// patterns (the device's codec, rounding to nearest even).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "device.h"

namespace qtestdev {

class FakeMemory : public qdevice::Memory {
 public:
  explicit FakeMemory(int elem_bytes = 4, int exp_bits = 5) : elem_(elem_bytes), exp_bits_(exp_bits) {}

  // A region of `bytes` bytes, none written.
  void add_region(uint32_t addr_type, int64_t bytes);
  // Raw bytes, as the prepared CPU image gives them (marked written).
  void put_bytes(uint32_t addr_type, int64_t offset, const std::vector<uint8_t>& bytes);
  bool written(uint32_t addr_type, int64_t offset, int64_t bytes) const;

  std::vector<float> read(uint32_t addr_type, int64_t offset, int64_t count) override;
  void write(uint32_t addr_type, int64_t offset, const std::vector<float>& values) override;
  int elem_bytes() const override { return elem_; }
  int exp_bits() const override { return exp_bits_; }

  // What a device element holds after storing x (x itself with 4 bytes).
  float stored(float x) const;

 private:
  struct Region {
    std::vector<uint8_t> bytes;
    std::vector<bool> written;
  };
  Region& region(uint32_t addr_type, int64_t offset, int64_t bytes, const char* what);

  int elem_;
  int exp_bits_;
  std::map<uint32_t, Region> regions_;
};

}  // namespace qtestdev
