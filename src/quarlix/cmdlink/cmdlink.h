// cmdlink: the compiler's only contact with the accelerator command library
// libquarlix. load() opens <package dir>/gen_cmd/output/libquarlix.so once per
// process, fixes the device element type from Config::FLOAT_ELEMENT_TYPE and
// binds the library's 29 functions under their zvnet_ names (all or nothing).
// Users take the whole vocabulary into scope:
//   using namespace quarlix::cmdlink;
#pragma once

#include <cstdint>
#include <string>

#include "quarlix/cmdlink/records.h"

namespace quarlix::cmdlink {

// Loads cmdlink once per process (later calls do nothing). Load the
// configuration first: the device element type is read here and kept.
// Fails with quarlix::Error carrying the loader's message (which names the
// path, or the first missing symbol); nothing is bound then.
void load();
bool loaded();

// The directory holding the package's modules: the real directory of the
// loaded cmdlink module itself.
std::string package_dir();
// package_dir() + "/gen_cmd/output/libquarlix.so"
std::string lib_path();

// Opens the library at `absolute_path` and binds it, as load() does with
// lib_path(). load() uses it; tests use it to load other builds. A relative
// path is refused.
void load_library(const std::string& absolute_path);

// The bindings (null until loaded). Results are int32.
// Session and op records:
extern int32_t (*zvnet_cmd_has_maclaurin_para)(MaclaurinParaHead* head);
extern int32_t (*zvnet_cmd_get_vacancy_info)(VacancyInfo* info);
extern int32_t (*zvnet_cmd_fill_vacancy_data)(VacancyData* data);
extern int32_t (*zvnet_cmd_update_next_cmd_offset)(int32_t* tail_cmd_offset,
                                                   int32_t* next_cmd_offset);
extern int32_t (*zvnet_cmd_init)(const char* npu_file, const char* cpu_file, const char* op_file,
                                 CmdConfig* config);
extern int32_t (*zvnet_cmd_flush)(CmdFlushInfo* info);
extern int32_t (*zvnet_cmd_exit)();
extern int32_t (*zvnet_writeop)(CmdCommonOp* op);
// Data and command writers:
extern int32_t (*zvnet_const)(CmdVector* data);
extern int32_t (*zvnet_matmul)(CmdMatrix* in, CmdMatrix* weights, CmdMatrix* out,
                               CmdContent* content);
extern int32_t (*zvnet_add)(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content);
extern int32_t (*zvnet_sub)(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content);
extern int32_t (*zvnet_mul)(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content);
extern int32_t (*zvnet_maclaurin)(CmdVector* in, MaclaurinPara* para, CmdVector* out,
                                  int32_t limit, CmdContent* content);
extern int32_t (*zvnet_conv2d)(CmdArray4D* in, CmdArray4D* filter, int32_t* strides,
                               CmdArray4D* out, CmdContent* content);
extern int32_t (*zvnet_conv2d_add)(CmdArray4D* in, CmdArray4D* filter, int32_t* strides,
                                   CmdArray4D* addend, CmdArray4D* out, CmdContent* content);
extern int32_t (*zvnet_pool)(CmdArray4D* in, int32_t* ksize, int32_t* strides, CmdArray4D* out,
                             uint32_t pool_type, CmdBiasInfo* bias, CmdContent* content);
extern int32_t (*zvnet_sumall)(CmdVector* in, CmdVector* out, float scale, CmdContent* content);
extern int32_t (*zvnet_sum)(CmdVector* in, CmdVector* out, int32_t* view, CmdContent* content);
extern int32_t (*zvnet_mean)(CmdVector* in, CmdVector* out, int32_t* view, float scale,
                             CmdContent* content);
extern int32_t (*zvnet_matrix_copy)(CmdMatrix* src, CmdMatrix* dst, int32_t row_offset,
                                    int32_t col_offset, CmdContent* content);
extern int32_t (*zvnet_divscalar)(CmdVector* in, float divisor, CmdVector* out,
                                  CmdContent* content);
extern int32_t (*zvnet_square)(CmdVector* in, CmdVector* out, CmdContent* content);
extern int32_t (*zvnet_transpose)(CmdMatrix* in, CmdMatrix* out, CmdContent* content);
// ZVNET_CMD_OneMultiplier is bound with the prototype of the element type
// fixed at load; the other pointer stays null. Call it through
// zvnet_onemultipilier below.
extern int32_t (*zvnet_onemultipilier_f32)(CmdVector* in, float multiplier, CmdVector* out,
                                           CmdContent* content);
extern int32_t (*zvnet_onemultipilier_u16)(CmdVector* in, uint16_t multiplier, CmdVector* out,
                                           CmdContent* content);
extern int32_t (*zvnet_mcu)(uint32_t op_type_id, CmdContent* content, int32_t flag);
extern int32_t (*zvnet_firmware)(CmdContent* content, int32_t firmware_type);
// Number conversions:
extern int32_t (*zvnet_float_32_to_16)(uint32_t* in, uint16_t* out, int32_t count,
                                       int32_t exp_bits);
extern int32_t (*zvnet_float_16_to_32)(uint16_t* in, uint32_t* out, int32_t count,
                                       int32_t exp_bits);
// Optional (not one of the 29): ZVNET_CMD_SetDataElementSize, the device
// element size in bytes (2 or 4), set before zvnet_cmd_init. Null when the
// library has no such function.
extern int32_t (*zvnet_cmd_set_data_element_size)(int32_t bytes);

// zvnet_onemultipilier with one device value (device_scalar's result): a
// number in the 32-bit mode, a 16-bit pattern in the ZRK mode (TypeError if
// it is not an integer; taken modulo 2^16).
int32_t zvnet_onemultipilier(CmdVector* in, double multiplier, CmdVector* out,
                             CmdContent* content);

// The session settings record from the configuration as it is now.
// NPU_UNIT other than "NPU16"/"NPU32"/"NPU64": CompileError. A read integer
// setting that is not an integer (bool counts as 0/1): TypeError.
CmdConfig get_cmd_para();

}  // namespace quarlix::cmdlink
