// OpsFirmware: the private firmware command of the ZRK mode, written right
// before the commands of an op whose type is listed in PRIVATE_FIRMWARE_TYPE.
// It takes only what it reads of the op (its type name and type id).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarlix {

class OpsFirmware {
 public:
  OpsFirmware() = delete;

  static constexpr std::string_view DOC = " used in ZRK ";
  // Op type names that get a private firmware command (exact match).
  static const std::vector<std::string> PRIVATE_FIRMWARE_TYPE;

  // For an op of a listed type: writes one firmware command carrying
  // `type_id` at the address map's "NPU_OFFS", chained when `need_append`
  // is 1, and adds its bytes under "NPU_SIZE". Any other type: nothing.
  // The command goes through a cell of its own; the op's tail cell is not
  // touched. Does not look at the ZRK mode itself. A library result of 0 or
  // below fails with CompileError "[BUG] ...".
  static void write_priv_firmware(std::string_view type, int32_t type_id,
                                  int32_t need_append = 0);
};

}  // namespace quarlix
