// OpsFactory: model op type name -> the op class that represents nodes of that
// type. The only way a type name read from a model becomes an op object:
// graph import constructs each node's op from the class found here, and the
// pipeline asks it first whether every node's type is supported.
//
// The table is filled while the op module loads: each op family enters the
// types it implements (QUARLIX_REGISTER_OP in its source), so a type is
// supported exactly when its family is built. Nothing changes the table
// afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class OpsFactory {
 public:
  OpsFactory() = delete;

  using Map = std::map<std::string, OpMaker, std::less<>>;

  // Type name -> the constructor of its op class.
  static const Map& OPS_MAP();

  // The class entered for exactly `op_type` (case-sensitive, no trimming), or
  // nullptr when it is not a key. Never fails, prints nothing.
  static OpMaker get_op_by_type(std::string_view op_type);

  // Enters `op_type` with the constructor of its class. An empty type, a null
  // constructor or a type entered twice fails with CompileError "[BUG] ...".
  static void register_op(std::string op_type, OpMaker maker);

 private:
  static Map& table();
};

// Enters an op class into the factory table when the op module loads.
struct OpsFactoryEntry {
  OpsFactoryEntry(const char* op_type, OpMaker maker) { OpsFactory::register_op(op_type, maker); }
};

}  // namespace quarlix

#define QUARLIX_OPS_CONCAT_INNER(a, b) a##b
#define QUARLIX_OPS_CONCAT(a, b) QUARLIX_OPS_CONCAT_INNER(a, b)
// QUARLIX_REGISTER_OP("Conv2D", OpsConv2D); at namespace scope in the family's source.
#define QUARLIX_REGISTER_OP(TYPE_NAME, CLASS)                                       \
  static const ::quarlix::OpsFactoryEntry QUARLIX_OPS_CONCAT(quarlix_op_entry_, __LINE__)( \
      TYPE_NAME, &::quarlix::make_op_of<CLASS>)
