// A model of the device that runs a compiled container: its memory regions,
// the NPU commands and the MCU ops, each computed by the contract in
// platform/quarlix/FORMAT.md. A tool of the tests: it reads only what the
// container holds (through the decoder), never the compiler's own code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode.h"

namespace qdevice {

// A run that cannot go on: a read of bytes never written, an operand outside
// its region, an op type without a contract, the step limit.
struct DeviceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The device's data memory. Regions are named by the address types of the
// command and record fields (1 common CPU, 2 NPU, 3 model inputs, 4 model
// outputs, ...). Values cross this interface as float32; in 16-bit mode they
// are stored as 16-bit patterns (rounded to nearest, ties to even).
class Memory {
 public:
  virtual ~Memory() = default;
  // `count` device elements at byte `offset` of region `addr_type`. Throws
  // DeviceError when a byte lies outside the region or was never written.
  virtual std::vector<float> read(uint32_t addr_type, int64_t offset, int64_t count) = 0;
  // Stores `values` as device elements from byte `offset`. Throws DeviceError
  // when a byte lies outside the region.
  virtual void write(uint32_t addr_type, int64_t offset, const std::vector<float>& values) = 0;
  // 4 (float32) or 2 (16-bit patterns).
  virtual int elem_bytes() const = 0;
  // Exponent bits of the 16-bit patterns (meaningless with 4-byte elements).
  virtual int exp_bits() const = 0;
};

// One MCU op as the firmware sees it: its record, the records its input
// slots name (nullptr for a slot that names none), and the flag word of the
// Mcu command that started it.
struct McuOp {
  const qxfile::OpRecord* rec = nullptr;
  std::vector<const qxfile::OpRecord*> inputs;
  int32_t flag = 0;
  const qxfile::OpStream* ops = nullptr;  // every record, for ops that look further
};

// Runs one MCU data op (every op type but those the runner handles itself:
// Switch, Switch_1, LoopWait, Merge and its flags, firmware commands, and the
// hand-over steps with their restoring steps: Softmax_2, Softmax_4, Div_1,
// Div_2).
// Returns false when `op.rec->op_type_id` has no contract here; throws
// DeviceError when the op cannot run (bad attribute words, operands outside
// their regions, reads of bytes never written).
bool run_mcu(Memory& mem, const McuOp& op);

}  // namespace qdevice
