/*
 * Keeps the process-wide table from op type name to the maker of its op class. Entries arrive
 * through register_op, which checks each type against the catalogue's factory table before adding
 * it, and get_op_by_type looks them up. The two listing functions walk the catalogue's factory
 * table in its order and sort its types by whether a maker was entered.
 */
#include "quarlix/ops/core/ops_factory.h"

#include "quarlix/core/errors.h"
#include "quarlix/ops/catalogue/catalogue.h"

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
  if (catalogue::find_factory_type(op_type) == nullptr)
    throw CompileError("[BUG] op type " + op_type + " is not in the factory table");
  // On a duplicate key emplace keeps the existing entry and the new maker is dropped, so the error
  // names the key already present.
  auto [it, added] = table().emplace(std::move(op_type), maker);
  if (!added) throw CompileError("[BUG] op type " + it->first + " entered twice in the op factory");
}

void OpsFactory::register_op(std::string op_type, OpMaker maker, std::string_view class_name) {
  // Only the part after the last "::" is compared, so "quarlix::OpsConv2D" and "OpsConv2D" both
  // match a table row naming OpsConv2D.
  if (auto sep = class_name.rfind("::"); sep != std::string_view::npos) class_name.remove_prefix(sep + 2);
  const catalogue::FactoryType* row = catalogue::find_factory_type(op_type);
  // A type missing from the table passes this check and fails in the two-argument register_op
  // below.
  if (row != nullptr && row->op_class != class_name)
    throw CompileError("[BUG] op type " + op_type + " entered with class " + std::string(class_name) +
                       ", the factory table names " + std::string(row->op_class));
  register_op(std::move(op_type), maker);
}

std::vector<std::string_view> OpsFactory::registered_types() {
  std::vector<std::string_view> types;
  for (const catalogue::FactoryType& row : catalogue::factory_table())
    if (get_op_by_type(row.type) != nullptr) types.push_back(row.type);
  return types;
}

std::vector<std::string_view> OpsFactory::unbuilt_types() {
  std::vector<std::string_view> types;
  for (const catalogue::FactoryType& row : catalogue::factory_table())
    if (get_op_by_type(row.type) == nullptr) types.push_back(row.type);
  return types;
}

}  // namespace quarlix
