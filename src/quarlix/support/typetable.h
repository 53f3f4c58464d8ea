// OpsDict: the op type table. Every op type the compiler handles has a fixed
// integer id that travels to the device in op records, MCU and firmware
// commands and series parameter heads, so the values are part of the output
// format. Process-wide constant; no OpsDict object is ever made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlix {

class OpsDict {
 public:
  OpsDict() = delete;

  using Map = std::map<std::string, int32_t, std::less<>>;

  // Op type name (exact, case-sensitive) -> op type id. 87 entries:
  //   16..82     types a graph node may carry (43 and 45 unassigned),
  //   5001..5017 ops the compiler makes itself (expansion steps, companions),
  //   8001..8004 merged ops,
  //   10016      "Transpose".
  static const Map OPS_MAP;

  // The id of exactly `name`, or no value when the table has no such name.
  static std::optional<int32_t> get_op_type_id(std::string_view name);

  // The names of every entry whose id is below 5000, without "ValueCopy"
  // (64 names, ordered by name).
  static std::vector<std::string> get_tf_ops();
};

}  // namespace quarlix
