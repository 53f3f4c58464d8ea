/*
 * Writes the private firmware command for ops whose type is in PRIVATE_FIRMWARE_TYPE. It reads the
 * current NPU offset from AddrManager and passes it, as a 32-bit address, to the command library
 * together with the type id. It then advances the NPU region by the bytes the library reports, so
 * the next command lands after this one.
 */
#include "quarlix/support/firmware_op.h"

#include <algorithm>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/core/errors.h"
#include "quarlix/support/memmap.h"

namespace quarlix {

const std::vector<std::string> OpsFirmware::PRIVATE_FIRMWARE_TYPE = {"Transpose"};

void OpsFirmware::write_priv_firmware(std::string_view type, int32_t type_id,
                                      int32_t need_append) {
  if (std::find(PRIVATE_FIRMWARE_TYPE.begin(), PRIVATE_FIRMWARE_TYPE.end(), type) ==
      PRIVATE_FIRMWARE_TYPE.end())
    return;
  cmdlink::load();
  const std::string npu_offs_key(AddrManager::NPU_OFFS);
  // at() finds the key here, because get_addr returns an entry for NPU_OFFS whenever it is asked
  // for it.
  const int64_t npu_offs = AddrManager::get_addr({npu_offs_key}).at(npu_offs_key);
  int32_t tail_cell = -1;
  cmdlink::CmdContent content{AddrManager::to_addr32(npu_offs, AddrManager::NPU_OFFS), need_append,
                              &tail_cell};
  const int32_t npu_size = cmdlink::zvnet_firmware(&content, type_id);
  if (npu_size <= 0)
    throw CompileError("[BUG] zvnet_firmware wrote no command for type id " +
                       std::to_string(type_id) + " (result " + std::to_string(npu_size) + ")");
  AddrManager::assign_size({{std::string(AddrManager::NPU_SIZE), npu_size}});
}

}  // namespace quarlix
