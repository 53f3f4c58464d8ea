// The byte layout of every record as the library reads it, the element type
// fixed at load, and device arrays.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"

namespace quarlix::cmdlink {
namespace {

// Checks the byte layout of each record handed to the library by reading fields at fixed offsets
// with memcpy, so the checks rest on offsets and sizes, not on member names. expect_words checks
// sizeof and each listed Word, reading 8 bytes for a pointer and 4 otherwise, in host byte order.
// The remaining tests show that the element type is fixed once a load sets it. It picks which
// onemultipilier variant is bound and whether MaclaurinPara takes its 176-byte float32 or 168-byte
// 16-bit layout, and DeviceArray holds float32 values or 16-bit patterns to match.
template <class T>
uint32_t u32_at(const T& rec, size_t off) {
  uint32_t v;
  // memcpy reads the bytes at any offset without alignment or aliasing problems.
  std::memcpy(&v, reinterpret_cast<const char*>(&rec) + off, 4);
  return v;
}
template <class T>
uint64_t u64_at(const T& rec, size_t off) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(&rec) + off, 8);
  return v;
}
// Pointer fields are compared as 8-byte integers against the address given.
uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// One expected field: its name for failure messages, byte offset, expected value and width.
struct Word {
  const char* field;
  size_t offset;
  uint64_t value;
  bool wide;  // a pointer: 8 bytes
};

template <class T>
void expect_words(const char* record, const T& rec, size_t size, std::initializer_list<Word> words) {
  SCOPED_TRACE(record);
  // The size is checked first, so a layout that grew or shrank is reported even if the listed
  // fields match.
  EXPECT_EQ(sizeof(T), size);
  for (const Word& w : words)
    EXPECT_EQ(w.wide ? u64_at(rec, w.offset) : u32_at(rec, w.offset), w.value) << w.field;
}

TEST(CmdRecords, FieldsLieWhereTheLibraryReadsThem) {
  int32_t cell = -1, ids[2] = {0, 1}, shape[2] = {1, 4};
  uint32_t attr[3] = {7, 8, 9};
  float data[4] = {};

  expect_words("CmdNpuUnitSize", CmdNpuUnitSize{32, 32, 64, 32768}, 16,
               {{"col", 0, 32, false}, {"row", 4, 32, false}, {"maclaurin", 8, 64, false},
                {"second_axi_sram", 12, 32768, false}});
  // quant_block_size -1 reads back as 0xFFFFFFFF through the unsigned 4-byte read.
  expect_words("CmdConfig", CmdConfig{{16, 16, 16, 0}, 1, 6, 2, -1, 5, 1}, 40,
               {{"unit_size.col", 0, 16, false}, {"secure_enable", 16, 1, false},
                {"compress_quant_bits", 20, 6, false}, {"compress_type", 24, 2, false},
                {"quant_block_size", 28, 0xFFFFFFFFu, false}, {"float16_exp_bits", 32, 5, false},
                {"fix_cache", 36, 1, false}});
  expect_words("CmdContent", CmdContent{40, 1, &cell}, 16,
               {{"offset", 0, 40, false}, {"append", 4, 1, false},
                {"tail_cmd_offset", 8, addr(&cell), true}});
  // NPU_ADDR reads as 2; col ends at 16, so the data pointer follows with no gap.
  expect_words("CmdMatrix", CmdMatrix{NPU_ADDR, -1, 3, 4, data}, 24,
               {{"addr_type", 0, 2, false}, {"offset", 4, 0xFFFFFFFFu, false}, {"row", 8, 3, false},
                {"col", 12, 4, false}, {"data", 16, addr(data), true}});
  // Three 4-byte fields end at 12 and the pointer is aligned to 16, leaving a 4-byte gap; the
  // unset data pointer reads as 0.
  expect_words("CmdVector", CmdVector{CPU_COMMON_ADDR, 8, 5}, 24,
               {{"addr_type", 0, 1, false}, {"offset", 4, 8, false}, {"length", 8, 5, false},
                {"data (not given: null)", 16, 0, true}});
  // The float field is compared through its IEEE bits.
  expect_words("MaclaurinParaHead", MaclaurinParaHead{24, 1.5f}, 8,
               {{"type_id", 0, 24, false}, {"index", 4, 0x3FC00000u, false}});
  MaclaurinParaF32 mf{};
  // The comma operator chains these assignments into one statement.
  mf.type_id = 24, mf.index = 2.0f, mf.span[3] = 1.0f, mf.p_value[0] = -1.0f, mf.rank = 5,
  mf.offset = 9;
  // Float32 layout: four 4-byte spans from 8 (span[3] at 20), p_value from 24, then rank at 168
  // and offset at 172, 176 bytes in all.
  expect_words("MaclaurinPara (float32 elements)", mf, 176,
               {{"type_id", 0, 24, false}, {"index", 4, 0x40000000u, false},
                {"span[3]", 20, 0x3F800000u, false}, {"p_value[0]", 24, 0xBF800000u, false},
                {"rank", 168, 5, false}, {"offset", 172, 9, false}});
  MaclaurinParaU16 mh{};
  mh.type_id = 24, mh.span[0] = 0x3C00, mh.span[1] = 0xBC00, mh.p_value[0] = -1.0f, mh.rank = 5,
  mh.offset = 9;
  // With 16-bit spans the four spans fill only 8..15, so p_value moves to 16 and rank to 160;
  // span[1] lands in the high half of the word at 8 because the host is little-endian.
  expect_words("MaclaurinPara (uint16 elements)", mh, 168,
               {{"span[0..1]", 8, 0xBC003C00u, false}, {"p_value[0]", 16, 0xBF800000u, false},
                {"rank", 160, 5, false}, {"offset", 164, 9, false}});
  // Four int32 dims fill 8..23 and the data pointer follows at 24.
  expect_words("CmdArray4D", CmdArray4D{NPU_ADDR, -1, {8, 1, 1, 0}, data}, 32,
               {{"addr_type", 0, 2, false}, {"offset", 4, 0xFFFFFFFFu, false},
                {"dims[0]", 8, 8, false}, {"dims[3]", 20, 0, false}, {"data", 24, addr(data), true}});
  // Each pointer is aligned to 8, which leaves gaps at 12 and 44, and the record ends with
  // cmd_addr and addr_type for 64 bytes.
  expect_words("CmdCommonOp",
               CmdCommonOp{3, 10016, 2, ids, static_cast<uint32_t>(-1), 2, shape, 12, attr,
                           static_cast<uint32_t>(-1), CPU_OUT_ADDR},
               64,
               {{"op_id", 0, 3, false}, {"op_type_id", 4, 10016, false},
                {"input_ops_num", 8, 2, false}, {"input_ops_id", 16, addr(ids), true},
                {"output_addr", 24, 0xFFFFFFFFu, false}, {"dim_num", 28, 2, false},
                {"shape", 32, addr(shape), true}, {"attr_size", 40, 12, false},
                {"attr", 48, addr(attr), true}, {"cmd_addr", 56, 0xFFFFFFFFu, false},
                {"addr_type", 60, 4, false}});
  expect_words("CmdBiasInfo", CmdBiasInfo{6, 7, 1, 2}, 16,
               {{"bias_row", 0, 6, false}, {"bias_col", 4, 7, false}, {"offset_row", 8, 1, false},
                {"offset_col", 12, 2, false}});
  expect_words("CmdFlushInfo", CmdFlushInfo{}, 4, {{"tmp_content_size", 0, 0, false}});
  VacancyInfo vi{};
  vi.op_offset = 16, vi.op_attr_offset = 60, vi.op_input_ops_base_offset = 52;
  vi.op_input_ops_index[31] = 1;
  // Three words then 32 four-byte input indices: 12 + 128 = 140.
  expect_words("VacancyInfo", vi, 140,
               {{"op_offset", 0, 16, false}, {"op_attr_offset", 4, 60, false},
                {"op_input_ops_base_offset", 8, 52, false},
                {"op_input_ops_index[31]", 12 + 4 * 31, 1, false}});
  VacancyData vd{};
  vd.op_attr_offset = 60, vd.op_attr[1] = 77, vd.op_attr_size = 8, vd.op_input_ops_num = 3;
  vd.op_offset_addr[2] = 60, vd.op_input_ops_offset[2] = 16;
  // 4 + 32 × 4 puts op_attr_size at 132 and op_input_ops_num at 136; op_offset_addr starts at 140
  // (entry 2 at 148) and runs to 268, where op_input_ops_offset starts (entry 2 at 276), ending at
  // 396.
  expect_words("VacancyData", vd, 396,
               {{"op_attr_offset", 0, 60, false}, {"op_attr[1]", 8, 77, false},
                {"op_attr_size", 132, 8, false}, {"op_input_ops_num", 136, 3, false},
                {"op_offset_addr[2]", 148, 60, false}, {"op_input_ops_offset[2]", 276, 16, false}});

  // A record given no values is all zero, pointers null.
  expect_words("CmdCommonOp given nothing", CmdCommonOp{}, 64,
               {{"op_id", 0, 0, false}, {"input_ops_num", 8, 0, false},
                {"input_ops_id", 16, 0, true}, {"output_addr", 24, 0, false},
                {"shape", 32, 0, true}, {"attr_size", 40, 0, false}, {"attr", 48, 0, true},
                {"cmd_addr", 56, 0, false}, {"addr_type", 60, 0, false}});
  // Given two values, the dims and the data pointer are zero.
  expect_words("CmdArray4D given two values", CmdArray4D{CPU_IN_ADDR, 8}, 32,
               {{"dims[0]", 8, 0, false}, {"dims[3]", 20, 0, false}, {"data", 24, 0, true}});
  const VacancyData empty{};
  // Every 4-byte word of a value-initialised VacancyData is zero.
  for (size_t off = 0; off < sizeof empty; off += 4) EXPECT_EQ(u32_at(empty, off), 0u) << off;
}

TEST(CmdRecords, ElementTypeIsFixedAtLoad) {
  // Before any load the element type is unknown and asking for it throws.
  EXPECT_THROW(float_element_type(), CompileError);
  Config::FLOAT_ELEMENT_TYPE = ElementType::UInt16;
  load();
  EXPECT_EQ(float_element_type(), ElementType::UInt16);
  EXPECT_NE(zvnet_onemultipilier_u16, nullptr);
  // Only the 16-bit onemultipilier variant is bound in this mode.
  EXPECT_EQ(zvnet_onemultipilier_f32, nullptr);

  // The series table takes the 168-byte layout.
  MaclaurinPara p = MaclaurinPara::make(24, 1.0f, {0x3C00, 0x4000, 0x4200, 0x4400}, {0.5f}, 3);
  // Spans 0 and 1 sit packed in the word at 8, and the first p_value, 0.5f, follows at 16.
  EXPECT_EQ(u32_at(p, 8), 0x40003C00u);
  EXPECT_EQ(u32_at(p, 16), 0x3F000000u);
  EXPECT_EQ(u32_at(p, 160), 3u);
  EXPECT_EQ(p.rank(), 3);

  // A later change of the configuration does not reach the records: arrays of
  // the new type are refused.
  Config::FLOAT_ELEMENT_TYPE = ElementType::Float32;
  load();
  // The later load does not change the type already fixed.
  EXPECT_EQ(float_element_type(), ElementType::UInt16);
  EXPECT_THROW(DeviceArray({1.0}), TypeError);
  EXPECT_THROW(MaclaurinPara::make(24, 1.0f, {0, 0, 0, 0}, {}, 0), TypeError);
}

TEST(CmdRecords, DeviceArraysHoldTheFixedElementType) {
  load();  // float32 (no configuration loaded)
  const double flt_max = 3.4028234663852886e38;
  // The float32 step just below FLT_MAX is 2^104, so adding 2^102 is under half a step and rounds
  // back to FLT_MAX, while adding 2^103 is the exact tie and rounds to infinity.
  DeviceArray a({1.5, -2, 1e39, -1e39, flt_max + std::ldexp(1.0, 102), flt_max + std::ldexp(1.0, 103)});
  ASSERT_EQ(a.size(), 6u);
  const auto* f = static_cast<const float*>(a.data());
  EXPECT_EQ(f[0], 1.5f);
  EXPECT_EQ(f[1], -2.0f);
  EXPECT_TRUE(std::isinf(f[2]) && f[2] > 0);  // beyond float32: rounds to infinity
  EXPECT_TRUE(std::isinf(f[3]) && f[3] < 0);
  EXPECT_EQ(f[4], 3.4028234663852886e38f);    // just above FLT_MAX: rounds to FLT_MAX
  EXPECT_TRUE(std::isinf(f[5]));              // the tie above FLT_MAX goes to infinity
  // An empty array has a null data pointer.
  EXPECT_EQ(DeviceArray(std::vector<double>{}).data(), nullptr);

  MaclaurinPara p = MaclaurinPara::make(24, 2.0f, {-8, -1, 1, 8}, {1, 2, 3}, 3);
  // Float32 elements give the 176-byte layout.
  EXPECT_EQ(sizeof p, 176u);
  EXPECT_EQ(u32_at(p, 8), 0xC1000000u);   // span[0] = -8.0f
  // p_value starts at 24, so entry 2 lies at 32.
  EXPECT_EQ(u32_at(p, 32), 0x40400000u);  // p_value[2] = 3.0f
  EXPECT_EQ(u32_at(p, 168), 3u);
  // The series table needs four spans; three are refused.
  EXPECT_THROW(MaclaurinPara::make(24, 1.0f, {1, 2, 3}, {}, 0), TypeError);
}

TEST(CmdRecords, SixteenBitDeviceArraysTakeIntegerPatterns) {
  Config::FLOAT_ELEMENT_TYPE = ElementType::UInt16;
  load();
  // Integers are taken modulo 2^16: 65536 + 7 becomes 7 and -1 becomes 0xFFFF.
  DeviceArray a({0xBC00, 65536 + 7, -1});
  const auto* h = static_cast<const uint16_t*>(a.data());
  EXPECT_EQ(h[0], 0xBC00);
  EXPECT_EQ(h[1], 7);       // modulo 2^16
  EXPECT_EQ(h[2], 0xFFFF);
  EXPECT_THROW(DeviceArray({1.5}), TypeError);
}

}  // namespace
}  // namespace quarlix::cmdlink
