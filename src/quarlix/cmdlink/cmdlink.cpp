/*
 * Binds the device command library's functions to the global pointers below and builds the records
 * those functions take. load() runs load_library(), which looks every symbol up into a local
 * Bindings, records the library handle and the device element type, then copies the bindings into
 * the globals. Every later helper reads the element type recorded at load rather than the live
 * Config::FLOAT_ELEMENT_TYPE, and most of them throw if the two differ. Each double is turned into
 * the device form: a float32 rounded without undefined casts, or an integer taken as a 16-bit
 * pattern.
 */
#include "quarlix/cmdlink/cmdlink.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>

#include "quarlix/core/errors.h"
#include "quarlix/core/shared_library.h"

namespace quarlix::cmdlink {

// Each pointer stays null until publish() runs at the end of a load; it is then set from the
// looked-up bindings.
int32_t (*zvnet_cmd_has_maclaurin_para)(MaclaurinParaHead*) = nullptr;
int32_t (*zvnet_cmd_get_vacancy_info)(VacancyInfo*) = nullptr;
int32_t (*zvnet_cmd_fill_vacancy_data)(VacancyData*) = nullptr;
int32_t (*zvnet_cmd_update_next_cmd_offset)(int32_t*, int32_t*) = nullptr;
int32_t (*zvnet_cmd_init)(const char*, const char*, const char*, CmdConfig*) = nullptr;
int32_t (*zvnet_cmd_flush)(CmdFlushInfo*) = nullptr;
int32_t (*zvnet_cmd_exit)() = nullptr;
int32_t (*zvnet_writeop)(CmdCommonOp*) = nullptr;
int32_t (*zvnet_const)(CmdVector*) = nullptr;
int32_t (*zvnet_matmul)(CmdMatrix*, CmdMatrix*, CmdMatrix*, CmdContent*) = nullptr;
int32_t (*zvnet_add)(CmdVector*, CmdVector*, CmdVector*, CmdContent*) = nullptr;
int32_t (*zvnet_sub)(CmdVector*, CmdVector*, CmdVector*, CmdContent*) = nullptr;
int32_t (*zvnet_mul)(CmdVector*, CmdVector*, CmdVector*, CmdContent*) = nullptr;
int32_t (*zvnet_maclaurin)(CmdVector*, MaclaurinPara*, CmdVector*, int32_t, CmdContent*) = nullptr;
int32_t (*zvnet_conv2d)(CmdArray4D*, CmdArray4D*, int32_t*, CmdArray4D*, CmdContent*) = nullptr;
int32_t (*zvnet_conv2d_add)(CmdArray4D*, CmdArray4D*, int32_t*, CmdArray4D*, CmdArray4D*,
                            CmdContent*) = nullptr;
int32_t (*zvnet_pool)(CmdArray4D*, int32_t*, int32_t*, CmdArray4D*, uint32_t, CmdBiasInfo*,
                      CmdContent*) = nullptr;
int32_t (*zvnet_sumall)(CmdVector*, CmdVector*, float, CmdContent*) = nullptr;
int32_t (*zvnet_sum)(CmdVector*, CmdVector*, int32_t*, CmdContent*) = nullptr;
int32_t (*zvnet_mean)(CmdVector*, CmdVector*, int32_t*, float, CmdContent*) = nullptr;
int32_t (*zvnet_matrix_copy)(CmdMatrix*, CmdMatrix*, int32_t, int32_t, CmdContent*) = nullptr;
int32_t (*zvnet_divscalar)(CmdVector*, float, CmdVector*, CmdContent*) = nullptr;
int32_t (*zvnet_square)(CmdVector*, CmdVector*, CmdContent*) = nullptr;
int32_t (*zvnet_transpose)(CmdMatrix*, CmdMatrix*, CmdContent*) = nullptr;
int32_t (*zvnet_onemultipilier_f32)(CmdVector*, float, CmdVector*, CmdContent*) = nullptr;
// Only the variant matching the element type at load is bound; publish() sets the other one to
// null.
int32_t (*zvnet_onemultipilier_u16)(CmdVector*, uint16_t, CmdVector*, CmdContent*) = nullptr;
int32_t (*zvnet_mcu)(uint32_t, CmdContent*, int32_t) = nullptr;
int32_t (*zvnet_firmware)(CmdContent*, int32_t) = nullptr;
int32_t (*zvnet_float_32_to_16)(uint32_t*, uint16_t*, int32_t, int32_t) = nullptr;
int32_t (*zvnet_float_16_to_32)(uint16_t*, uint32_t*, int32_t, int32_t) = nullptr;
// Set from find_optional rather than bind, and never called in this file.
int32_t (*zvnet_cmd_set_data_element_size)(int32_t) = nullptr;

namespace {

dynlib::LoadOnce g_load_once;
void* g_handle = nullptr;
// Empty until load_library has finished its look-up; float_element_type() throws while it is
// empty.
std::optional<ElementType> g_element_type;

// Every binding, looked up before any of them is set: the binding is all or
// nothing.
struct Bindings {
  decltype(zvnet_cmd_has_maclaurin_para) has_maclaurin_para = nullptr;
  decltype(zvnet_cmd_get_vacancy_info) get_vacancy_info = nullptr;
  decltype(zvnet_cmd_fill_vacancy_data) fill_vacancy_data = nullptr;
  decltype(zvnet_cmd_update_next_cmd_offset) update_next_cmd_offset = nullptr;
  decltype(zvnet_cmd_init) init = nullptr;
  decltype(zvnet_cmd_flush) flush = nullptr;
  decltype(zvnet_cmd_exit) exit_ = nullptr;
  decltype(zvnet_writeop) writeop = nullptr;
  decltype(zvnet_const) const_ = nullptr;
  decltype(zvnet_matmul) matmul = nullptr;
  decltype(zvnet_add) add = nullptr;
  decltype(zvnet_sub) sub = nullptr;
  decltype(zvnet_mul) mul = nullptr;
  decltype(zvnet_maclaurin) maclaurin = nullptr;
  decltype(zvnet_conv2d) conv2d = nullptr;
  decltype(zvnet_conv2d_add) conv2d_add = nullptr;
  decltype(zvnet_pool) pool = nullptr;
  decltype(zvnet_sumall) sumall = nullptr;
  decltype(zvnet_sum) sum = nullptr;
  decltype(zvnet_mean) mean = nullptr;
  decltype(zvnet_matrix_copy) matrix_copy = nullptr;
  decltype(zvnet_divscalar) divscalar = nullptr;
  decltype(zvnet_square) square = nullptr;
  decltype(zvnet_transpose) transpose = nullptr;
  decltype(zvnet_onemultipilier_f32) onemul_f32 = nullptr;
  decltype(zvnet_onemultipilier_u16) onemul_u16 = nullptr;
  decltype(zvnet_mcu) mcu = nullptr;
  decltype(zvnet_firmware) firmware = nullptr;
  decltype(zvnet_float_32_to_16) f32_to_16 = nullptr;
  decltype(zvnet_float_16_to_32) f16_to_32 = nullptr;
  decltype(zvnet_cmd_set_data_element_size) set_elem = nullptr;
};

// The 29 functions (OneMultiplier with the prototype of `type`), and the
// optional one.
Bindings look_up(dynlib::Library& lib, ElementType type) {
  Bindings b;
  lib.bind("ZVNET_CMD_HasMaclaurinPara", b.has_maclaurin_para);
  lib.bind("ZVNET_CMD_GetVacancyInfo", b.get_vacancy_info);
  lib.bind("ZVNET_CMD_FillVacancyData", b.fill_vacancy_data);
  lib.bind("ZVNET_CMD_UpdateNextCmdOffset", b.update_next_cmd_offset);
  lib.bind("ZVNET_CMD_Init", b.init);
  lib.bind("ZVNET_CMD_Flush", b.flush);
  lib.bind("ZVNET_CMD_Exit", b.exit_);
  lib.bind("ZVNET_CMD_WriteOP", b.writeop);
  lib.bind("ZVNET_CMD_Const", b.const_);
  lib.bind("ZVNET_CMD_MatMul", b.matmul);
  lib.bind("ZVNET_CMD_Add", b.add);
  lib.bind("ZVNET_CMD_Sub", b.sub);
  lib.bind("ZVNET_CMD_Mul", b.mul);
  lib.bind("ZVNET_CMD_Maclaurin", b.maclaurin);
  lib.bind("ZVNET_CMD_Conv2D", b.conv2d);
  lib.bind("ZVNET_CMD_Conv2D_Add", b.conv2d_add);
  lib.bind("ZVNET_CMD_Pool", b.pool);
  lib.bind("ZVNET_CMD_SumAll", b.sumall);
  lib.bind("ZVNET_CMD_Sum", b.sum);
  lib.bind("ZVNET_CMD_Mean", b.mean);
  lib.bind("ZVNET_CMD_MatrixCopy", b.matrix_copy);
  lib.bind("ZVNET_CMD_DivScalar", b.divscalar);
  lib.bind("ZVNET_CMD_Square", b.square);
  lib.bind("ZVNET_CMD_Transpose", b.transpose);
  // One symbol, two prototypes: the multiplier is passed as a 16-bit pattern or as a float, so the
  // choice must match the records' element type.
  if (type == ElementType::UInt16)
    lib.bind("ZVNET_CMD_OneMultiplier", b.onemul_u16);
  else
    lib.bind("ZVNET_CMD_OneMultiplier", b.onemul_f32);
  lib.bind("ZVNET_CMD_Mcu", b.mcu);
  lib.bind("ZVNET_CMD_Firmware", b.firmware);
  lib.bind("ZVNET_PARA_32_TO_16", b.f32_to_16);
  lib.bind("ZVNET_PARA_16_TO_32", b.f16_to_32);
  // Optional: looked up, never called here.
  b.set_elem = reinterpret_cast<decltype(b.set_elem)>(lib.find_optional("ZVNET_CMD_SetDataElementSize"));
  return b;
}

// Copies every member, including the unbound OneMultiplier variant and the optional pointer, so
// each global reflects this load alone.
void publish(const Bindings& b) {
  zvnet_cmd_has_maclaurin_para = b.has_maclaurin_para;
  zvnet_cmd_get_vacancy_info = b.get_vacancy_info;
  zvnet_cmd_fill_vacancy_data = b.fill_vacancy_data;
  zvnet_cmd_update_next_cmd_offset = b.update_next_cmd_offset;
  zvnet_cmd_init = b.init;
  zvnet_cmd_flush = b.flush;
  zvnet_cmd_exit = b.exit_;
  zvnet_writeop = b.writeop;
  zvnet_const = b.const_;
  zvnet_matmul = b.matmul;
  zvnet_add = b.add;
  zvnet_sub = b.sub;
  zvnet_mul = b.mul;
  zvnet_maclaurin = b.maclaurin;
  zvnet_conv2d = b.conv2d;
  zvnet_conv2d_add = b.conv2d_add;
  zvnet_pool = b.pool;
  zvnet_sumall = b.sumall;
  zvnet_sum = b.sum;
  zvnet_mean = b.mean;
  zvnet_matrix_copy = b.matrix_copy;
  zvnet_divscalar = b.divscalar;
  zvnet_square = b.square;
  zvnet_transpose = b.transpose;
  zvnet_onemultipilier_f32 = b.onemul_f32;
  zvnet_onemultipilier_u16 = b.onemul_u16;
  zvnet_mcu = b.mcu;
  zvnet_firmware = b.firmware;
  zvnet_float_32_to_16 = b.f32_to_16;
  zvnet_float_16_to_32 = b.f16_to_32;
  zvnet_cmd_set_data_element_size = b.set_elem;
}

}  // namespace

// Passes the address of a function in this module as the anchor from which module_dir finds the
// directory.
std::string package_dir() { return dynlib::module_dir(reinterpret_cast<void*>(&package_dir), "cmdlink"); }

std::string lib_path() { return package_dir() + "/gen_cmd/output/libquarlix.so"; }

void load_library(const std::string& absolute_path) {
  dynlib::Library lib(absolute_path, "cmdlink");
  // The device element type, read once here and kept.
  const ElementType type = Config::FLOAT_ELEMENT_TYPE;
  // The type read just above picks the OneMultiplier prototype, so the binding and the recorded
  // g_element_type always agree.
  const Bindings bindings = look_up(lib, type);
  // Stored before publish(), so loaded() reports true by the time the function pointers are set.
  g_handle = lib.keep();
  g_element_type = type;
  publish(bindings);
}

void load() {
  // Always binds the library at lib_path(); load_library can also be called directly with another
  // absolute path.
  g_load_once.run([] { load_library(lib_path()); });
}

bool loaded() { return g_handle != nullptr; }

// The type recorded at load, so records built later keep one layout even if Config changes.
ElementType float_element_type() {
  if (!g_element_type) throw CompileError("[BUG] cmdlink used before cmdlink::load()");
  return *g_element_type;
}

// 2 bytes for UInt16 and 4 for every other type.
int element_size(ElementType type) { return type == ElementType::UInt16 ? 2 : 4; }

// A cast of a finite double beyond the float range is undefined in C++, so those values are
// rounded here. FLT_MAX is 2^128 - 2^104, so halfway is FLT_MAX + 2^103: FLT_MAX + 2^102 gives
// FLT_MAX, while 3.5e38 gives infinity. NaN, infinities and in-range values use the plain cast.
float to_float32(double x) {
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and 2^128 and above rounds to infinity (ties
    // go to the even 2^128).
    const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float big = std::fabs(x) >= halfway ? INFINITY : FLT_MAX;
    return x < 0 ? -big : big;
  }
  return static_cast<float>(x);
}

namespace {

// Throws CompileError through float_element_type() before any load, and TypeError once Config's
// type no longer matches the type recorded at load.
void check_type_unchanged(const char* what) {
  const ElementType frozen = float_element_type();
  if (Config::FLOAT_ELEMENT_TYPE != frozen)
    throw TypeError(std::string(what) +
                    ": the device element type changed after cmdlink was loaded (records use " +
                    (frozen == ElementType::UInt16 ? "uint16" : "float32") + ")");
}

uint16_t to_pattern(double v, const char* what) {
  uint16_t pattern = 0;
  if (!integer_pattern(v, pattern)) throw TypeError(std::string(what) + ": a 16-bit device value must be an integer");
  return pattern;
}

}  // namespace

// Whole numbers in [0, 65536) are taken as they are. Other whole numbers with a magnitude of at
// most 9.0e15, all exactly representable, keep the low 16 bits of their two's complement: -1 gives
// 0xFFFF and 70000 gives 4464. 1.5 and NaN return false. -0.0 passes the first test and gives 0.
bool integer_pattern(double v, uint16_t& pattern) {
  if (v >= 0.0 && v < 65536.0) {
    // A pattern as the conversions give it: no wrap to make.
    const auto u = static_cast<uint32_t>(v);
    pattern = static_cast<uint16_t>(u);
    return static_cast<double>(u) == v;
  }
  if (!(std::fabs(v) <= 9.0e15)) return false;
  const auto i = static_cast<int64_t>(v);
  if (static_cast<double>(i) != v) return false;
  pattern = static_cast<uint16_t>(static_cast<uint64_t>(i) & 0xFFFFu);
  return true;
}

// Only the vector for the recorded type holds values. In uint16 mode any non-integer value throws
// TypeError, and no array is made.
DeviceArray::DeviceArray(const std::vector<double>& device_values) {
  check_type_unchanged("device data array");
  type_ = float_element_type();
  size_ = device_values.size();
  if (type_ == ElementType::UInt16) {
    u16_.reserve(size_);
    for (double v : device_values) u16_.push_back(to_pattern(v, "device data array"));
  } else {
    f32_.resize(size_);
    float* const out = f32_.data();
    for (std::size_t i = 0; i < size_; ++i) {
      const double v = device_values[i];
      // In range (the usual case) a plain conversion rounds as to_float32 does.
      out[i] = std::fabs(v) <= static_cast<double>(FLT_MAX) ? static_cast<float>(v) : to_float32(v);
    }
  }
}

// Records the size only; neither vector is filled, so the caller gets no storage of that size from
// here.
DeviceArray DeviceArray::of_size(std::size_t size) {
  check_type_unchanged("device data array");
  DeviceArray array;
  array.type_ = float_element_type();
  array.size_ = size;
  return array;
}

// For float32 devices each pattern becomes its numeric value, so 0xFFFF is stored as 65535.0f and
// its bits are not reinterpreted.
DeviceArray DeviceArray::of_patterns(std::vector<uint16_t> patterns) {
  DeviceArray array = of_size(patterns.size());
  if (array.type_ == ElementType::UInt16) {
    array.u16_ = std::move(patterns);
  } else {
    array.f32_.assign(patterns.begin(), patterns.end());
  }
  return array;
}

DeviceArray DeviceArray::of_floats(std::vector<float> values) {
  DeviceArray array = of_size(values.size());
  if (array.type_ == ElementType::UInt16) {
    array.u16_.reserve(values.size());
    for (float v : values) array.u16_.push_back(to_pattern(v, "device data array"));
  } else {
    array.f32_ = std::move(values);
  }
  return array;
}

// Null for an empty array; otherwise the buffer of the type recorded when the array was built.
void* DeviceArray::data() {
  if (size_ == 0) return nullptr;
  return type_ == ElementType::UInt16 ? static_cast<void*>(u16_.data())
                                      : static_cast<void*>(f32_.data());
}

// Fills the union arm that matches the element type at load. Span values become 16-bit patterns or
// rounded float32 values, while index and coefficients are copied as they are.
MaclaurinPara MaclaurinPara::make(int32_t type_id, float index, const std::vector<double>& span,
                                  const std::vector<float>& p_value, int32_t rank,
                                  int32_t offset) {
  check_type_unchanged("MaclaurinPara");
  if (span.size() != MACLARIN_SPAN_LEN)
    throw TypeError("MaclaurinPara: span needs exactly 4 values");
  if (p_value.size() > MACLARIN_PARA_LEN * 3)
    throw TypeError("MaclaurinPara: more than 36 coefficients");
  MaclaurinPara p;
  // Zeroing first leaves the unused coefficients and the other union arm at zero, so the record
  // passed to the device is fully defined.
  std::memset(static_cast<void*>(&p), 0, sizeof p);
  if (float_element_type() == ElementType::UInt16) {
    p.u16.type_id = type_id;
    p.u16.index = index;
    for (int i = 0; i < MACLARIN_SPAN_LEN; ++i) p.u16.span[i] = to_pattern(span[i], "MaclaurinPara");
    for (std::size_t i = 0; i < p_value.size(); ++i) p.u16.p_value[i] = p_value[i];
    p.u16.rank = rank;
    p.u16.offset = offset;
  } else {
    p.f32.type_id = type_id;
    p.f32.index = index;
    for (int i = 0; i < MACLARIN_SPAN_LEN; ++i) p.f32.span[i] = to_float32(span[i]);
    for (std::size_t i = 0; i < p_value.size(); ++i) p.f32.p_value[i] = p_value[i];
    p.f32.rank = rank;
    p.f32.offset = offset;
  }
  return p;
}

// Reads the union arm that make() filled, chosen by the element type recorded at load.
int32_t MaclaurinPara::rank() const {
  return float_element_type() == ElementType::UInt16 ? u16.rank : f32.rank;
}
int32_t MaclaurinPara::offset() const {
  return float_element_type() == ElementType::UInt16 ? u16.offset : f32.offset;
}

// Converts the multiplier to the bound variant's argument: a 16-bit pattern, which throws if not
// whole, or a rounded float32.
int32_t zvnet_onemultipilier(CmdVector* in, double multiplier, CmdVector* out,
                             CmdContent* content) {
  if (float_element_type() == ElementType::UInt16)
    return zvnet_onemultipilier_u16(in, to_pattern(multiplier, "zvnet_onemultipilier"), out,
                                    content);
  return zvnet_onemultipilier_f32(in, to_float32(multiplier), out, content);
}

namespace {

// An integer setting for a 32-bit record field: int (modulo 2^32), bool, or
// a float holding a whole number (64.0), which the configuration checks let
// through as that number.
int32_t int_field(const Value& v, const char* key) {
  // true gives 1. An int is kept modulo 2^32, so 4294967295 gives -1 and 2^32 + 5 gives 5. A whole
  // float below 2^63 in magnitude goes through int64, which keeps that cast defined, then the same
  // modulo: 64.0 gives 64. 1.5 or a string throws TypeError.
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return static_cast<int32_t>(static_cast<uint32_t>(v.as_int()));
  if (v.is_float()) {
    const double d = v.as_float();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 0x1p63)
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(d)));
  }
  throw TypeError(std::string("CmdConfig: ") + key + " must be an integer, not " + v.kind_name());
}

}  // namespace

CmdConfig get_cmd_para() {
  CmdNpuUnitSize unit;
  // The four numbers of each unit are fixed per name; any other NPU_UNIT value throws before the
  // other settings are read.
  if (Config::NPU_UNIT == Value("NPU16"))
    unit = {16, 16, 16, 0};
  else if (Config::NPU_UNIT == Value("NPU32"))
    unit = {32, 32, 64, 32768};
  else if (Config::NPU_UNIT == Value("NPU64"))
    unit = {64, 64, 64, 65536};
  else
    throw CompileError("[ERROR] NPU_UNIT " + Config::NPU_UNIT.to_json() +
                       " is not NPU16, NPU32 or NPU64");
  const int32_t secure_enable = Config::SECURE_ENABLE.truthy() ? 1 : 0;
  // Only read when compression is enabled, so a malformed COMPRESS_QUANT_BITS is no error while
  // compression is off; the same holds for FLOAT16_EXP_BITS.
  const int32_t compress_quant_bits =
      Config::COMPRESS_ENABLE.truthy() ? int_field(Config::COMPRESS_QUANT_BITS, "COMPRESS_QUANT_BITS")
                                       : 0;
  const int32_t float16_exp_bits =
      Config::FLOAT16_ENABLE.truthy() ? int_field(Config::FLOAT16_EXP_BITS, "FLOAT16_EXP_BITS") : 0;
  const int32_t fix_cache = Config::FIX_CACHE.truthy() ? 1 : 0;
  // Any COMPRESS_TYPE other than the three names falls back to LINEAR without an error.
  int32_t compress_type = LINEAR;
  if (Config::COMPRESS_TYPE == Value("LINEAR"))
    compress_type = LINEAR;
  else if (Config::COMPRESS_TYPE == Value("TRIANGLE"))
    compress_type = TRIANGLE;
  else if (Config::COMPRESS_TYPE == Value("GAUSSIAN"))
    compress_type = GAUSSIAN;
  // Read in every case, so a non-integer QUANT_BLOCK_SIZE throws even with compression disabled.
  const int32_t quant_block_size = int_field(Config::QUANT_BLOCK_SIZE, "QUANT_BLOCK_SIZE");
  // Aggregate initialisation is positional, so these values must stay in the order of CmdConfig's
  // fields.
  return CmdConfig{unit,          secure_enable,    compress_quant_bits, compress_type,
                   quant_block_size, float16_exp_bits, fix_cache};
}

}  // namespace quarlix::cmdlink
