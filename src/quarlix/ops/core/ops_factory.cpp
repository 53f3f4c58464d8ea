#include "quarlix/ops/core/ops_factory.h"

#include "quarlix/core/errors.h"

namespace quarlix {

OpsFactory::Map& OpsFactory::table() {
  // Built on first use, so the families' entries made while the library
  // loads never meet an unconstructed table; never destroyed.
  static Map& map = *new Map();
  return map;
}

const OpsFactory::Map& OpsFactory::OPS_MAP() { return table(); }

OpMaker OpsFactory::get_op_by_type(std::string_view op_type) {
  const Map& map = table();
  auto it = map.find(op_type);
  return it == map.end() ? nullptr : it->second;
}

void OpsFactory::register_op(std::string op_type, OpMaker maker) {
  if (op_type.empty() || maker == nullptr)
    throw CompileError("[BUG] op factory entry without a type name or class");
  auto [it, added] = table().emplace(std::move(op_type), maker);
  if (!added) throw CompileError("[BUG] op type " + it->first + " entered twice in the op factory");
}

}  // namespace quarlix
