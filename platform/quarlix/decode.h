// Reader of the three files libquarlix writes (formats: FORMAT.md). Every
// function checks what it reads and throws std::runtime_error on a malformed
// file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qxfile {

std::vector<uint8_t> read_file(const std::string& path);

// One operand descriptor of a command, with the data carried after it.
struct Operand {
  enum class Form { Vector, Matrix, Array4D };
  Form form = Form::Vector;
  uint32_t addr_type = 0;
  int32_t offset = 0;
  uint32_t length = 0;               // Vector
  int32_t row = 0, col = 0;          // Matrix
  std::array<int32_t, 4> dims{};     // Array4D
  std::vector<uint8_t> data;         // carried bytes (NPU_ADDR operands only)

  std::vector<float> f32() const;    // data as float32 elements
  std::vector<uint16_t> u16() const; // data as 16-bit patterns
};

struct Command {
  int32_t offset = 0;   // where it lies in the NPU stream
  uint32_t kind = 0;
  std::string name;     // "MatMul", "Add", ..., "Mcu", "Firmware"
  int32_t next = -1;    // next-command link
  uint32_t size = 0;    // bytes, header included
  uint32_t aux = 0;     // Mcu: op type id; Firmware: type; Pool: code; Maclaurin: limit flag

  std::vector<Operand> operands;  // in body order
  // Integer words in body order: strides; kernel size, strides, bias info;
  // the view of Mean; row and column offset of MatrixCopy; the Mcu flag.
  std::vector<int32_t> ints;
  std::vector<float> floats;      // SumAll / Mean scale, DivScalar divisor

  // OneMultiplier: element size and the multiplier (float32 bits or pattern).
  uint32_t elem_bytes = 0;
  uint32_t multiplier = 0;

  // Maclaurin
  int32_t type_id = 0;
  float index = 0;
  int32_t rank = 0;
  int32_t table_offset = 0;
  bool table_carried = false;
  std::vector<uint8_t> span;      // 4 device elements, raw
  std::vector<float> p_value;     // 36 coefficients when carried
};

// All commands of an NPU stream in offset order; zero words between
// commands are gaps.
std::vector<Command> decode_npu(const std::vector<uint8_t>& bytes);

struct OpRecord {
  int32_t offset = 0;
  uint32_t size = 0;
  int32_t op_id = 0;
  int32_t op_type_id = 0;
  int32_t input_ops_num = 0;
  uint32_t output_addr = 0;
  int32_t dim_num = 0;
  uint32_t attr_size = 0;
  uint32_t cmd_addr = 0;
  uint32_t addr_type = 0;
  std::vector<int32_t> input_slots;  // record offsets of the inputs (-1: unresolved)
  std::vector<int32_t> shape;
  std::vector<uint32_t> attr;
};

struct OpStream {
  uint32_t version = 0;
  uint32_t count = 0;
  uint32_t elem_bytes = 0;
  std::vector<OpRecord> records;
  // The record starting at `offset`, or nullptr.
  const OpRecord* at(int32_t offset) const;
};

OpStream decode_ops(const std::vector<uint8_t>& bytes);

// `count` device elements of the prepared CPU image at byte `offset`.
std::vector<float> cpu_f32(const std::vector<uint8_t>& image, int64_t offset, size_t count);
std::vector<uint16_t> cpu_u16(const std::vector<uint8_t>& image, int64_t offset, size_t count);

}  // namespace qxfile
