// The factory table of the model op types: the op types a model may use,
// with the class, op type id and family of each. The op factory accepts an
// entry only for a type of this table, with the class the table names for
// it.
//
// Everything here is constant and may be read while the program loads (the
// families enter their classes into the factory from static initialisers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarlix::catalogue {

// One supported model op type.
struct FactoryType {
  std::string_view type;      // the type name, exactly as a GraphDef node's `op` holds it
  std::string_view op_class;  // the op class: always "Ops" followed by `type`
  int32_t type_id;            // the op type id every op of the class carries
  int family;                 // the subsystem whose op family builds the class
};

inline constexpr std::size_t FACTORY_TYPE_COUNT = 66;

// The 66 supported model op types: the 65 TensorFlow types whose op type id
// lies in 16..82 and "Transpose" (10016); "ValueCopy" is one of them. In the
// table's own order (ascending op type id except RealDiv, Transpose, Slice).
std::span<const FactoryType> factory_table();

// The row of exactly `type` (case-sensitive, no trimming), or nullptr.
const FactoryType* find_factory_type(std::string_view type);

}  // namespace quarlix::catalogue
