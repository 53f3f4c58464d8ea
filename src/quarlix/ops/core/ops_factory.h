// OpsFactory: model op type name -> the op class that represents nodes of that
// type. The only way a type name read from a model becomes an op object:
// graph import constructs each node's op from the class found here, and the
// pipeline asks it first whether every node's type is supported.
//
// The table is filled while the op module loads: each op family enters the
// types it implements (QUARLIX_REGISTER_OP in its source), so a type is
// supported exactly when its family is built. Only the types of the
// catalogue's factory table can be entered, each with the class the table
// names for it. Nothing changes the table afterwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class OpsFactory {
 public:
  OpsFactory() = delete;

  // (Hashed: every node of a model is looked up once.)
  using Map = std::unordered_map<std::string, OpMaker, NameHash, std::equal_to<>>;

  // Type name -> the constructor of its op class.
  static const Map& OPS_MAP();

  // The class entered for exactly `op_type` (case-sensitive, no trimming), or
  // nullptr when it is not a key. Never fails, prints nothing.
  static OpMaker get_op_by_type(std::string_view op_type);

  // Enters `op_type` with the constructor of its class. A type that is not in
  // the catalogue's factory table, a null constructor or a type entered twice
  // fails with CompileError "[BUG] ...". The constructed ops must carry
  // `op_type` and its op type id (the catalogue tests construct one op of
  // every entered type; constructing one here would leave it in the
  // process-wide op lists).
  static void register_op(std::string op_type, OpMaker maker);
  // As above, and `class_name` (the C++ class, optionally namespace
  // qualified) must be the class the factory table names for `op_type`.
  static void register_op(std::string op_type, OpMaker maker, std::string_view class_name);

  // The factory table's types whose family has entered them, and those whose
  // family is not built yet, both in the table's order.
  static std::vector<std::string_view> registered_types();
  static std::vector<std::string_view> unbuilt_types();

 private:
  static Map& table();
};

// Enters an op class into the factory table when the op module loads.
struct OpsFactoryEntry {
  OpsFactoryEntry(const char* op_type, OpMaker maker, const char* class_name) {
    OpsFactory::register_op(op_type, maker, class_name);
  }
};

}  // namespace quarlix

#define QUARLIX_OPS_CONCAT_INNER(a, b) a##b
#define QUARLIX_OPS_CONCAT(a, b) QUARLIX_OPS_CONCAT_INNER(a, b)
// QUARLIX_REGISTER_OP("Conv2D", OpsConv2D); at namespace scope in the family's
// source. A type outside the factory table, or a class other than the one the
// table names, stops the op module from loading.
#define QUARLIX_REGISTER_OP(TYPE_NAME, CLASS)                                       \
  static const ::quarlix::OpsFactoryEntry QUARLIX_OPS_CONCAT(quarlix_op_entry_, __LINE__)( \
      TYPE_NAME, &::quarlix::make_op_of<CLASS>, #CLASS)
