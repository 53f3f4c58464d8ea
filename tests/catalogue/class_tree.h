// The op module's classes as data, the reference the catalogue tests hold
// the C++ classes of ops/core and ops/families against: the tree of classes
// (bases, op type, factory entry, the members each defines), the member
// lookup order, and the internal op types the compiler creates itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarlix/ops/catalogue/catalogue.h"

namespace quarlix::catalogue {

// An op type the compiler only creates itself (expansion step, port
// companion, merged or derived op). Never a factory type: a model node that
// carries one of these names is unsupported.
struct InternalType {
  std::string_view type;
  int32_t type_id;
  std::string_view op_class;
};

inline constexpr std::size_t INTERNAL_TYPE_COUNT = 21;

// The 21 internal op types, by op type id.
std::span<const InternalType> internal_types();

// One class of the op module.
struct OpClass {
  std::string_view name;
  // Direct bases, in order. Empty for OpsBase and OpsFactory; two only for
  // OpsConv2DAdd (OpsConv2D, OpsPadBase).
  std::vector<std::string_view> bases;
  // The op type its constructor sets; empty for the bases that carry none
  // and for OpsFactory.
  std::string_view op_type;
  // `op_type` is a key of the factory table (and the class its value).
  bool factory;
  // The subsystem whose op code specifies the members the class defines
  // (4: the op model core).
  int subsystem;
  // The members the class defines itself, in the order of its class body;
  // every other member comes from its bases. A property's write accessor is
  // listed as "<name>.setter" right after the property.
  std::vector<std::string_view> members;
  // The class's own description, for the classes that state a design point;
  // empty otherwise.
  std::string_view doc;
};

inline constexpr std::size_t CLASS_COUNT = 98;

// The 98 classes in definition order: every class after its bases, and
// OpsFactory last.
const std::vector<OpClass>& class_tree();

// The class named exactly `name`, or nullptr.
const OpClass* find_class(std::string_view name);

// The class whose constructor sets op type `op_type` (factory or internal),
// or nullptr (also for the empty text).
const OpClass* find_class_by_type(std::string_view op_type);

// The member lookup order of `class_name`: the class itself, then its bases
// so that every class comes before its own bases and each appears once
// (OpsConv2DAdd: OpsConv2DAdd, OpsConv2D, OpsPadBase, OpsBase). Empty for an
// unknown class.
std::vector<std::string_view> lookup_order(std::string_view class_name);

// Whether `class_name` is `base_name` or derives from it.
bool derives_from(std::string_view class_name, std::string_view base_name);

// The class whose definition of `member` answers for `class_name` (the first
// class in its lookup order that defines it), or nullptr when none does.
const OpClass* member_owner(std::string_view class_name, std::string_view member);

// The description of member `member` of class `class_name`; empty when it
// carries none (only OpsConv2D.padding_optimize does).
std::string_view member_doc(std::string_view class_name, std::string_view member);

}  // namespace quarlix::catalogue
