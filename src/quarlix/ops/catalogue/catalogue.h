// The op catalogue as data: the tree of the op module's classes and the
// factory table of the model op types.
//
// The op classes themselves are C++ classes in ops/core and ops/families;
// this is the reference they are held against. Each op family checks its
// classes against the tree (bases, op type, factory entry), and the op
// factory accepts an entry only for a type of the factory table, with the
// class the table names for it.
//
// Everything here is constant and may be read while the program loads (the
// families enter their classes into the factory from static initialisers).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quarlix::catalogue {

// ---------------------------------------------------------------- factory table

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

// ---------------------------------------------------------------- class tree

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
