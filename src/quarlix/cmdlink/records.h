// The vocabulary shared with the accelerator command library: element types,
// code constants and the thirteen fixed-layout records. The records are C
// structures in the System V x86-64 layout; the library reads them (and fills
// CmdFlushInfo, VacancyInfo and the tail cell) through their addresses.
//
// Building a record: give the leading fields in field order, from none to all
// (aggregate initialisation); every field not given is zero, every pointer
// null. Integer fields take any value modulo 2^32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarlix/config/config.h"

namespace quarlix::cmdlink {

// Element types of the arrays handed to the library. The device element type
// (FLOAT_ELEMENT_TYPE: float32, or uint16 16-bit float patterns in the ZRK
// mode) is fixed when cmdlink is loaded: see float_element_type().
using INT_ELEMENT_TYPE = int32_t;
using UINT_ELEMENT_TYPE = uint32_t;

// Exponent bits of the 16-bit device number format (ZRK mode).
inline constexpr int32_t EXP_BITS = 5;

// Address-type codes (5, 6 and 7 do not exist).
inline constexpr uint32_t MCU_ADDR = 0;
inline constexpr uint32_t CPU_COMMON_ADDR = 1;
inline constexpr uint32_t NPU_ADDR = 2;
inline constexpr uint32_t CPU_IN_ADDR = 3;
inline constexpr uint32_t CPU_OUT_ADDR = 4;
inline constexpr uint32_t FIRMWARE_ADDR = 8;
inline constexpr uint32_t CPU_SEC_AXI_ADDR = 9;

inline constexpr int MACLARIN_SPAN_LEN = 4;
inline constexpr int MACLARIN_PARA_LEN = 12;

// Compression curve codes.
inline constexpr int32_t LINEAR = 0;
inline constexpr int32_t TRIANGLE = 1;
inline constexpr int32_t GAUSSIAN = 2;

// Pooling codes.
inline constexpr uint32_t POOL_MAX = 0;
inline constexpr uint32_t POOL_MIN = 1;
inline constexpr uint32_t POOL_SUM = 2;
inline constexpr uint32_t POOL_AVG = 3;

struct CmdNpuUnitSize {
  uint32_t col = 0;
  uint32_t row = 0;
  uint32_t maclaurin = 0;
  uint32_t second_axi_sram = 0;
};

struct CmdConfig {
  CmdNpuUnitSize unit_size = {};
  int32_t secure_enable = 0;
  int32_t compress_quant_bits = 0;
  int32_t compress_type = 0;
  int32_t quant_block_size = 0;
  int32_t float16_exp_bits = 0;
  int32_t fix_cache = 0;
};

struct CmdContent {
  int32_t offset = 0;
  int32_t append = 0;
  int32_t* tail_cmd_offset = nullptr;
};

// `data` points to device elements (FLOAT_ELEMENT_TYPE), see DeviceArray.
struct CmdMatrix {
  uint32_t addr_type = 0;
  int32_t offset = 0;
  int32_t row = 0;
  int32_t col = 0;
  void* data = nullptr;
};

struct CmdVector {
  uint32_t addr_type = 0;
  int32_t offset = 0;
  uint32_t length = 0;
  void* data = nullptr;
};

struct MaclaurinParaHead {
  int32_t type_id = 0;
  float index = 0;
};

// The two layouts of the series table; MaclaurinPara holds the one of the
// element type fixed at load.
struct MaclaurinParaF32 {
  int32_t type_id;
  float index;
  float span[MACLARIN_SPAN_LEN];
  float p_value[MACLARIN_PARA_LEN * 3];
  int32_t rank;
  int32_t offset;
};

struct MaclaurinParaU16 {
  int32_t type_id;
  float index;
  uint16_t span[MACLARIN_SPAN_LEN];
  float p_value[MACLARIN_PARA_LEN * 3];
  int32_t rank;
  int32_t offset;
};

struct CmdArray4D {
  uint32_t addr_type = 0;
  int32_t offset = 0;
  int32_t dims[4] = {};
  void* data = nullptr;
};

struct CmdCommonOp {
  int32_t op_id = 0;
  int32_t op_type_id = 0;
  int32_t input_ops_num = 0;
  int32_t* input_ops_id = nullptr;
  uint32_t output_addr = 0;
  int32_t dim_num = 0;
  int32_t* shape = nullptr;
  uint32_t attr_size = 0;  // bytes: 4 per word
  uint32_t* attr = nullptr;
  uint32_t cmd_addr = 0;
  uint32_t addr_type = 0;
};

struct CmdBiasInfo {
  int32_t bias_row = 0;
  int32_t bias_col = 0;
  int32_t offset_row = 0;
  int32_t offset_col = 0;
};

struct CmdFlushInfo {
  int32_t tmp_content_size = 0;
};

struct VacancyInfo {
  int32_t op_offset = 0;
  int32_t op_attr_offset = 0;
  int32_t op_input_ops_base_offset = 0;
  int32_t op_input_ops_index[32] = {};
};

struct VacancyData {
  int32_t op_attr_offset = 0;
  int32_t op_attr[32] = {};
  int32_t op_attr_size = 0;  // bytes: 4 per word
  int32_t op_input_ops_num = 0;
  int32_t op_offset_addr[32] = {};
  int32_t op_input_ops_offset[32] = {};
};

// A series table in the layout of the device element type fixed at load;
// pass its address to zvnet_maclaurin.
struct MaclaurinPara {
  union {
    MaclaurinParaF32 f32;
    MaclaurinParaU16 u16;
  };

  // `span` holds MACLARIN_SPAN_LEN device values (from float32_to_floattype),
  // `p_value` up to 3 * MACLARIN_PARA_LEN coefficients (zero-filled). Fails
  // with TypeError when a length or a device value does not fit (see
  // DeviceArray).
  static MaclaurinPara make(int32_t type_id, float index, const std::vector<double>& span,
                            const std::vector<float>& p_value, int32_t rank, int32_t offset = 0);
  int32_t type_id() const { return f32.type_id; }
  float index() const { return f32.index; }
  int32_t rank() const;
  int32_t offset() const;
};

// Layout of every record, fixed by the library's interface.
static_assert(sizeof(CmdNpuUnitSize) == 16 && alignof(CmdNpuUnitSize) == 4);
static_assert(offsetof(CmdNpuUnitSize, row) == 4 && offsetof(CmdNpuUnitSize, maclaurin) == 8 &&
              offsetof(CmdNpuUnitSize, second_axi_sram) == 12);
static_assert(sizeof(CmdConfig) == 40 && alignof(CmdConfig) == 4);
static_assert(offsetof(CmdConfig, secure_enable) == 16 &&
              offsetof(CmdConfig, compress_quant_bits) == 20 &&
              offsetof(CmdConfig, compress_type) == 24 && offsetof(CmdConfig, quant_block_size) == 28 &&
              offsetof(CmdConfig, float16_exp_bits) == 32 && offsetof(CmdConfig, fix_cache) == 36);
static_assert(sizeof(CmdContent) == 16 && alignof(CmdContent) == 8);
static_assert(offsetof(CmdContent, append) == 4 && offsetof(CmdContent, tail_cmd_offset) == 8);
static_assert(sizeof(CmdMatrix) == 24 && alignof(CmdMatrix) == 8);
static_assert(offsetof(CmdMatrix, offset) == 4 && offsetof(CmdMatrix, row) == 8 &&
              offsetof(CmdMatrix, col) == 12 && offsetof(CmdMatrix, data) == 16);
static_assert(sizeof(CmdVector) == 24 && alignof(CmdVector) == 8);
static_assert(offsetof(CmdVector, offset) == 4 && offsetof(CmdVector, length) == 8 &&
              offsetof(CmdVector, data) == 16);
static_assert(sizeof(MaclaurinParaHead) == 8 && alignof(MaclaurinParaHead) == 4 &&
              offsetof(MaclaurinParaHead, index) == 4);
static_assert(sizeof(MaclaurinParaF32) == 176 && alignof(MaclaurinParaF32) == 4);
static_assert(offsetof(MaclaurinParaF32, index) == 4 && offsetof(MaclaurinParaF32, span) == 8 &&
              offsetof(MaclaurinParaF32, p_value) == 24 && offsetof(MaclaurinParaF32, rank) == 168 &&
              offsetof(MaclaurinParaF32, offset) == 172);
static_assert(sizeof(MaclaurinParaU16) == 168 && alignof(MaclaurinParaU16) == 4);
static_assert(offsetof(MaclaurinParaU16, index) == 4 && offsetof(MaclaurinParaU16, span) == 8 &&
              offsetof(MaclaurinParaU16, p_value) == 16 && offsetof(MaclaurinParaU16, rank) == 160 &&
              offsetof(MaclaurinParaU16, offset) == 164);
static_assert(sizeof(CmdArray4D) == 32 && alignof(CmdArray4D) == 8);
static_assert(offsetof(CmdArray4D, offset) == 4 && offsetof(CmdArray4D, dims) == 8 &&
              offsetof(CmdArray4D, data) == 24);
static_assert(sizeof(CmdCommonOp) == 64 && alignof(CmdCommonOp) == 8);
static_assert(offsetof(CmdCommonOp, op_type_id) == 4 && offsetof(CmdCommonOp, input_ops_num) == 8 &&
              offsetof(CmdCommonOp, input_ops_id) == 16 && offsetof(CmdCommonOp, output_addr) == 24 &&
              offsetof(CmdCommonOp, dim_num) == 28 && offsetof(CmdCommonOp, shape) == 32 &&
              offsetof(CmdCommonOp, attr_size) == 40 && offsetof(CmdCommonOp, attr) == 48 &&
              offsetof(CmdCommonOp, cmd_addr) == 56 && offsetof(CmdCommonOp, addr_type) == 60);
static_assert(sizeof(CmdBiasInfo) == 16 && alignof(CmdBiasInfo) == 4);
static_assert(offsetof(CmdBiasInfo, bias_col) == 4 && offsetof(CmdBiasInfo, offset_row) == 8 &&
              offsetof(CmdBiasInfo, offset_col) == 12);
static_assert(sizeof(CmdFlushInfo) == 4 && alignof(CmdFlushInfo) == 4);
static_assert(sizeof(VacancyInfo) == 140 && alignof(VacancyInfo) == 4);
static_assert(offsetof(VacancyInfo, op_attr_offset) == 4 &&
              offsetof(VacancyInfo, op_input_ops_base_offset) == 8 &&
              offsetof(VacancyInfo, op_input_ops_index) == 12);
static_assert(sizeof(VacancyData) == 396 && alignof(VacancyData) == 4);
static_assert(offsetof(VacancyData, op_attr) == 4 && offsetof(VacancyData, op_attr_size) == 132 &&
              offsetof(VacancyData, op_input_ops_num) == 136 &&
              offsetof(VacancyData, op_offset_addr) == 140 &&
              offsetof(VacancyData, op_input_ops_offset) == 268);
static_assert(sizeof(MaclaurinPara) == 176 && alignof(MaclaurinPara) == 4 &&
              offsetof(MaclaurinPara, f32) == 0 && offsetof(MaclaurinPara, u16) == 0);

// The device element type fixed when cmdlink was loaded (Config's
// FLOAT_ELEMENT_TYPE at that moment). Fails with "[BUG] ..." before load().
ElementType float_element_type();
// Bytes of one device element: 4 (float32) or 2 (16-bit pattern).
int element_size(ElementType type);

// `x` rounded to the nearest float32 (ties to even); beyond the float32
// range it becomes an infinity, as IEEE rounding gives.
float to_float32(double x);
// A 16-bit pattern held as a number: an integer (not above 9e15 in size),
// taken modulo 2^16; false for an infinity, a NaN, a huge number or a
// fraction.
bool integer_pattern(double v, uint16_t& pattern);

// An array of device elements of the element type fixed at load, for the
// `data` pointers of CmdMatrix, CmdVector and CmdArray4D. Built from device
// values as float32_to_floattype gives them: numbers in the 32-bit mode
// (rounded to float32 here), 16-bit patterns (integers, taken modulo 2^16) in
// the ZRK mode. Fails with TypeError when Config::FLOAT_ELEMENT_TYPE no longer
// is the type fixed at load, or a 16-bit value is not an integer.
class DeviceArray {
 public:
  DeviceArray() = default;
  explicit DeviceArray(const std::vector<double>& device_values);
  // The same from 16-bit patterns already made (the ZRK mode's device
  // values, as integers): the array the doubles holding them would give.
  static DeviceArray of_patterns(std::vector<uint16_t> patterns);
  // The same from float32 numbers already rounded (the 32-bit mode's device
  // values), taken over without a copy.
  static DeviceArray of_floats(std::vector<float> values);

  ElementType type() const { return type_; }
  std::size_t size() const { return size_; }
  // First element; null for an empty array.
  void* data();

 private:
  // An array of `size` elements of the type fixed at load, their storage not
  // yet made.
  static DeviceArray of_size(std::size_t size);

  ElementType type_ = ElementType::Float32;
  std::size_t size_ = 0;
  std::vector<float> f32_;
  std::vector<uint16_t> u16_;
};

}  // namespace quarlix::cmdlink
