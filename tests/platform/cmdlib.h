// The real command library, opened from its place in the package directory,
// with its C prototypes.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "quarlix_cmd.h"
#include "test_helper.h"

namespace qtest {

// Gives tests the real command library's entry points as typed function pointers; constructing one
// throws std::runtime_error if the library cannot be opened or any listed symbol is missing.
struct CmdLib {
  void* handle = nullptr;
  // Resolves `name` in the opened library and casts it to the pointer type F, which the caller
  // must make match the export; a missing symbol throws "missing <name>" here rather than leaving
  // a null pointer to be called later.
  template <class F>
  F sym(const char* name) {
    void* p = dlsym(handle, name);
    if (p == nullptr) throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<F>(p);
  }

  // Each pointer's type comes from the prototype in quarlix_cmd.h, so a changed prototype changes
  // the type these fields hold.
  decltype(&ZVNET_CMD_SetDataElementSize) set_elem;
  decltype(&ZVNET_CMD_Init) init;
  decltype(&ZVNET_CMD_Flush) flush;
  decltype(&ZVNET_CMD_Exit) exit;
  decltype(&ZVNET_CMD_WriteOP) writeop;
  decltype(&ZVNET_CMD_GetVacancyInfo) vacancy_info;
  decltype(&ZVNET_CMD_FillVacancyData) fill_vacancy;
  decltype(&ZVNET_CMD_UpdateNextCmdOffset) update_next;
  decltype(&ZVNET_CMD_HasMaclaurinPara) has_table;
  decltype(&ZVNET_CMD_Const) cnst;
  decltype(&ZVNET_CMD_MatMul) matmul;
  decltype(&ZVNET_CMD_Add) add;
  decltype(&ZVNET_CMD_Maclaurin) maclaurin;
  decltype(&ZVNET_CMD_Conv2D) conv2d;
  decltype(&ZVNET_CMD_Pool) pool;
  decltype(&ZVNET_CMD_Mean) mean;
  decltype(&ZVNET_CMD_MatrixCopy) matrix_copy;
  decltype(&ZVNET_CMD_Transpose) transpose;
  // These two are declared by hand rather than through decltype, differing only in the
  // multiplier's type (float or uint16_t).
  int32_t (*onemul_f32)(CmdVector*, float, CmdVector*, CmdContent*);
  int32_t (*onemul_u16)(CmdVector*, uint16_t, CmdVector*, CmdContent*);
  decltype(&ZVNET_CMD_Mcu) mcu;
  decltype(&ZVNET_CMD_Firmware) firmware;
  decltype(&ZVNET_PARA_32_TO_16) f32_to_16;
  decltype(&ZVNET_PARA_16_TO_32) f16_to_32;

  // RTLD_NOW binds every undefined reference of the library at load time, so a library with
  // unresolved dependencies fails here; RTLD_LOCAL keeps its symbols from resolving references in
  // libraries loaded later.
  CmdLib() {
    const std::string path = package_dir() + "/gen_cmd/output/libquarlix.so";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    set_elem = sym<decltype(set_elem)>("ZVNET_CMD_SetDataElementSize");
    init = sym<decltype(init)>("ZVNET_CMD_Init");
    flush = sym<decltype(flush)>("ZVNET_CMD_Flush");
    exit = sym<decltype(exit)>("ZVNET_CMD_Exit");
    writeop = sym<decltype(writeop)>("ZVNET_CMD_WriteOP");
    vacancy_info = sym<decltype(vacancy_info)>("ZVNET_CMD_GetVacancyInfo");
    fill_vacancy = sym<decltype(fill_vacancy)>("ZVNET_CMD_FillVacancyData");
    update_next = sym<decltype(update_next)>("ZVNET_CMD_UpdateNextCmdOffset");
    has_table = sym<decltype(has_table)>("ZVNET_CMD_HasMaclaurinPara");
    cnst = sym<decltype(cnst)>("ZVNET_CMD_Const");
    matmul = sym<decltype(matmul)>("ZVNET_CMD_MatMul");
    add = sym<decltype(add)>("ZVNET_CMD_Add");
    maclaurin = sym<decltype(maclaurin)>("ZVNET_CMD_Maclaurin");
    conv2d = sym<decltype(conv2d)>("ZVNET_CMD_Conv2D");
    pool = sym<decltype(pool)>("ZVNET_CMD_Pool");
    mean = sym<decltype(mean)>("ZVNET_CMD_Mean");
    matrix_copy = sym<decltype(matrix_copy)>("ZVNET_CMD_MatrixCopy");
    transpose = sym<decltype(transpose)>("ZVNET_CMD_Transpose");
    // Both multiplier pointers are bound to the same exported symbol.
    onemul_f32 = sym<decltype(onemul_f32)>("ZVNET_CMD_OneMultiplier");
    onemul_u16 = sym<decltype(onemul_u16)>("ZVNET_CMD_OneMultiplier");
    mcu = sym<decltype(mcu)>("ZVNET_CMD_Mcu");
    firmware = sym<decltype(firmware)>("ZVNET_CMD_Firmware");
    f32_to_16 = sym<decltype(f32_to_16)>("ZVNET_PARA_32_TO_16");
    f16_to_32 = sym<decltype(f16_to_32)>("ZVNET_PARA_16_TO_32");
  }
};

}  // namespace qtest
