// The class tree of the op module: shape, op types, members and descriptions.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_tree.h"

namespace cat = quarlix::catalogue;
using Names = std::vector<std::string_view>;

namespace {

// Looks only at the class's own member list, so an inherited member does not count.
bool defines(const cat::OpClass& c, std::string_view member) {
  return std::find(c.members.begin(), c.members.end(), member) != c.members.end();
}

// Sorts the result so it can be compared with a list passed through `sorted`, whatever the tree's
// order.
Names names_where(bool (*pred)(const cat::OpClass&)) {
  Names out;
  for (const cat::OpClass& c : cat::class_tree())
    if (pred(c)) out.push_back(c.name);
  std::sort(out.begin(), out.end());
  return out;
}

Names sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Checks the header's promises: definition order, exactly one base per class except the two roots
// and OpsConv2DAdd, and every class but OpsFactory reaching OpsBase.
TEST(CatalogueClassTree, ShapeOfTheTree) {
  const auto& tree = cat::class_tree();
  ASSERT_EQ(tree.size(), 98u);
  EXPECT_EQ(tree.front().name, "OpsBase");
  EXPECT_EQ(tree.back().name, "OpsFactory");

  // Holds only the classes met so far, so a base found here was defined earlier in the tree.
  std::map<std::string_view, size_t> position;
  for (size_t i = 0; i < tree.size(); ++i) {
    const cat::OpClass& c = tree[i];
    SCOPED_TRACE(std::string(c.name));
    // emplace returns false and leaves the map unchanged when the name was already seen, which
    // flags a second definition.
    EXPECT_TRUE(position.emplace(c.name, i).second) << "defined twice";
    EXPECT_EQ(cat::find_class(c.name), &c);
    // Every base is defined before the class.
    for (std::string_view base : c.bases) EXPECT_TRUE(position.count(base)) << base;
    if (c.name == "OpsConv2DAdd") {
      EXPECT_EQ(c.bases, (Names{"OpsConv2D", "OpsPadBase"}));
    } else if (c.name == "OpsBase" || c.name == "OpsFactory") {
      EXPECT_TRUE(c.bases.empty());
    } else {
      EXPECT_EQ(c.bases.size(), 1u);
    }
    if (c.name != "OpsFactory") {
      EXPECT_TRUE(cat::derives_from(c.name, "OpsBase"));
    }
    EXPECT_FALSE(c.members.empty());
    // The allowed subsystem values are 4, 6 and 13 to 19. Any other value is reported with the
    // value itself.
    EXPECT_TRUE(c.subsystem == 4 || c.subsystem == 6 || (c.subsystem >= 13 && c.subsystem <= 19)) << c.subsystem;
  }
  // OpsFactory has no bases, so it is not an op class.
  EXPECT_FALSE(cat::derives_from("OpsFactory", "OpsBase"));
  EXPECT_EQ(cat::find_class("OpsRealDiv")->bases, Names{"OpsDiv"});
  EXPECT_EQ(cat::find_class("OpsEnter")->bases, Names{"OpsIdentity"});
  EXPECT_EQ(cat::find_class("OpsIdentity")->bases, Names{"OpsRefBase"});
  EXPECT_EQ(cat::find_class("OpsConv2D")->bases, Names{"OpsPadBase"});
  EXPECT_EQ(cat::find_class("OpsNope"), nullptr);
}

// Classes with an op type split into 66 factory and 21 internal ones. With the ten bases that
// carry none, plus OpsFactory, this accounts for all 98.
TEST(CatalogueClassTree, OpTypesAndFactoryClasses) {
  const auto& tree = cat::class_tree();
  std::set<std::string_view> types;
  size_t factory = 0, internal = 0;
  for (const cat::OpClass& c : tree) {
    SCOPED_TRACE(std::string(c.name));
    // A class without an op type may have no factory entry, and it is left out of the type checks.
    if (c.op_type.empty()) {
      EXPECT_FALSE(c.factory);
      continue;
    }
    EXPECT_TRUE(types.insert(c.op_type).second) << "op type set by two classes";
    EXPECT_EQ(cat::find_class_by_type(c.op_type), &c);
    const cat::FactoryType* row = cat::find_factory_type(c.op_type);
    // The factory flag must agree with the factory table, so an internal type never has a row.
    EXPECT_EQ(c.factory, row != nullptr);
    if (c.factory) {
      ++factory;
      EXPECT_EQ(c.name, "Ops" + std::string(c.op_type));
      EXPECT_EQ(row->op_class, c.name);
      // A factory class's subsystem equals the family its row gives.
      EXPECT_EQ(row->family, c.subsystem);
    } else {
      ++internal;
    }
  }
  EXPECT_EQ(factory, 66u);
  EXPECT_EQ(internal, 21u);
  // Every factory row has its class in the tree.
  for (const cat::FactoryType& row : cat::factory_table()) {
    const cat::OpClass* c = cat::find_class(row.op_class);
    ASSERT_NE(c, nullptr) << row.op_class;
    EXPECT_TRUE(c->factory);
    EXPECT_EQ(c->op_type, row.type);
  }
  // The bases without an op type: OpsBase and the nine family bases; never
  // factory values.
  EXPECT_EQ(names_where([](const cat::OpClass& c) { return c.op_type.empty() && c.name != "OpsFactory"; }),
            sorted({"OpsBase", "OpsPadBase", "OpsRefBase", "OpsMaclaurinSeries", "OpsArith", "OpsMcuTwoInputs",
                    "OpsReduce", "OpsSliceBase", "OpsConcatBase", "OpsNCHW2NHWC"}));
  // These four are also the classes below, apart from OpsFactory, that have no constructor of
  // their own.
  for (std::string_view base : {"OpsMaclaurinSeries", "OpsConcatBase", "OpsNCHW2NHWC", "OpsMcuTwoInputs"})
    EXPECT_FALSE(cat::find_class(base)->factory) << base;
  // Empty text and wrong case both find no class.
  EXPECT_EQ(cat::find_class_by_type(""), nullptr);
  EXPECT_EQ(cat::find_class_by_type("conv2d"), nullptr);
  EXPECT_EQ(cat::find_class_by_type("RealDiv")->name, "OpsRealDiv");
}

TEST(CatalogueClassTree, MembersTheClassesDefine) {
  // The classes that parse node attributes, and those without a constructor.
  EXPECT_EQ(names_where([](const cat::OpClass& c) { return defines(c, "_parse_attrs"); }),
            sorted({"OpsConst", "OpsBiasAdd", "OpsStridedSlice", "OpsSplit", "OpsPack", "OpsConv2D", "OpsMaxPool",
                    "OpsCast", "OpsSqueeze", "OpsSum", "OpsMean", "OpsUnpack", "OpsProd"}));
  // Exactly four family bases and OpsFactory define no __init__. Every other class defines its
  // own.
  EXPECT_EQ(names_where([](const cat::OpClass& c) { return !defines(c, "__init__"); }),
            sorted({"OpsMaclaurinSeries", "OpsConcatBase", "OpsNCHW2NHWC", "OpsMcuTwoInputs", "OpsFactory"}));
  // Class-level values live in exactly these classes.
  EXPECT_EQ(names_where([](const cat::OpClass& c) {
              return defines(c, "OPS_SEQUENCE") || defines(c, "FRAMES") || defines(c, "fitting_params") ||
                     defines(c, "OPS_MAP");
            }),
            sorted({"OpsBase", "OpsMaclaurinSeries", "OpsFactory"}));

  const cat::OpClass& base = *cat::find_class("OpsBase");
  // The position checks fix the order: the class-level lists come before __init__, and
  // set_exe_info closes the body.
  ASSERT_EQ(base.members.size(), 70u);  // the two class-level lists and 68 members
  EXPECT_EQ(base.members[0], "OPS_SEQUENCE");
  EXPECT_EQ(base.members[1], "FRAMES");
  EXPECT_EQ(base.members[2], "__init__");
  EXPECT_EQ(base.members.back(), "set_exe_info");
  // Collapsing into a set keeps 70 entries only when no name repeats in OpsBase.
  EXPECT_EQ(std::set<std::string_view>(base.members.begin(), base.members.end()).size(), 70u);
  EXPECT_EQ(cat::find_class("OpsFactory")->members, (Names{"OPS_MAP", "get_op_by_type"}));
  EXPECT_EQ(cat::find_class("OpsConv2D")->members,
            (Names{"_parse_attrs", "__init__", "gen_shape", "prepare_content", "zv_expand_ops",
                   "_calc_common_addr", "filter_transfer", "padding_optimize"}));
  // Apart from these, every member an op class defines replaces one of OpsBase.
  std::set<std::string_view> added;
  // Gathers the members that op classes define but OpsBase lacks. OpsBase is skipped because its
  // members would match trivially, and OpsFactory because it is not an op class.
  for (const cat::OpClass& c : cat::class_tree())
    if (c.name != "OpsBase" && c.name != "OpsFactory")
      for (std::string_view m : c.members)
        if (!defines(base, m)) added.insert(m);
  EXPECT_EQ(added, (std::set<std::string_view>{"_parse_attrs", "_padding_copy", "merge", "fitting_params",
                                               "_calc_pow_maclarin_addr", "_gen_maclaurin_para",
                                               "filter_transfer", "padding_optimize"}));
}

// OpsConv2DAdd reaches OpsBase through both of its bases, yet OpsBase is listed once, after
// OpsPadBase, because every class precedes its own bases.
TEST(CatalogueClassTree, MemberLookupOrder) {
  EXPECT_EQ(cat::lookup_order("OpsConv2DAdd"), (Names{"OpsConv2DAdd", "OpsConv2D", "OpsPadBase", "OpsBase"}));
  EXPECT_EQ(cat::lookup_order("OpsStopGradient"),
            (Names{"OpsStopGradient", "OpsIdentity", "OpsRefBase", "OpsBase"}));
  EXPECT_EQ(cat::lookup_order("OpsBase"), Names{"OpsBase"});
  EXPECT_TRUE(cat::lookup_order("OpsNope").empty());
  // derives_from runs one way only, and an unknown class derives from nothing.
  EXPECT_TRUE(cat::derives_from("OpsConv2DAdd", "OpsPadBase"));
  EXPECT_FALSE(cat::derives_from("OpsConv2D", "OpsConv2DAdd"));
  EXPECT_FALSE(cat::derives_from("OpsNope", "OpsBase"));

  // Each case gives the class asked, the member, and the class whose definition the lookup order
  // reaches first. Names match exactly, so "init" is a member distinct from "__init__".
  struct Case { std::string_view cls, member, owner; };
  const Case cases[] = {
      {"OpsRealDiv", "__init__", "OpsRealDiv"},  // only its constructor is its own
      {"OpsRealDiv", "gen_shape", "OpsDiv"},
      {"OpsRealDiv", "zv_expand_ops", "OpsDiv"},
      {"OpsRealDiv", "prepare_content", "OpsMcuTwoInputs"},
      {"OpsConv2DAdd", "_padding_copy", "OpsPadBase"},
      {"OpsConv2DAdd", "padding_optimize", "OpsConv2D"},
      {"OpsConv2DAdd", "init", "OpsConv2DAdd"},
      {"OpsSquaredDifference", "prepare_content", "OpsSquaredDifference"},  // never folded
      {"OpsLess", "prepare_content", "OpsMcuTwoInputs"},                    // folded as its base does
      {"OpsExit", "content_prepared", "OpsIdentity"},
      {"OpsExit", "set_exe_info", "OpsExit"},
      {"OpsEnter", "hard_value.setter", "OpsRefBase"},
      {"OpsRsqrt", "fitting_params", "OpsMaclaurinSeries"},
      {"OpsSoftmax", "_calc_common_addr", "OpsSoftmax"},
      {"OpsConcat", "_calc_mcu_addr", "OpsBase"},
      {"OpsProd", "gen_shape", "OpsReduce"},
  };
  // Own members are searched first. OpsRealDiv's gen_shape therefore stops at OpsDiv, while
  // prepare_content, which OpsDiv lacks too, goes on up to OpsMcuTwoInputs.
  for (const Case& c : cases) {
    const cat::OpClass* owner = cat::member_owner(c.cls, c.member);
    ASSERT_NE(owner, nullptr) << c.cls << "." << c.member;
    EXPECT_EQ(owner->name, c.owner) << c.cls << "." << c.member;
  }
  // OpsFactory has no bases, so OpsBase's gen_shape is out of its reach.
  EXPECT_EQ(cat::member_owner("OpsFactory", "gen_shape"), nullptr);
  // _padding_copy lives on OpsPadBase, which OpsRelu's lookup order never visits.
  EXPECT_EQ(cat::member_owner("OpsRelu", "_padding_copy"), nullptr);
  // An unknown class has an empty lookup order, so no class owns any member.
  EXPECT_EQ(cat::member_owner("OpsNope", "gen_shape"), nullptr);
}

TEST(CatalogueClassTree, Descriptions) {
  // Only these fourteen classes carry a description; every other doc is empty.
  EXPECT_EQ(names_where([](const cat::OpClass& c) { return !c.doc.empty(); }),
            sorted({"OpsMoments", "OpsConv2DAdd", "OpsSoftmax", "OpsSoftmaxSum", "OpsSoftmaxMcu", "OpsSoftmaxDiv",
                    "OpsSoftmaxMcu2", "OpsSigmoid", "OpsDiv_1", "OpsDiv_2", "OpsLess", "OpsEqual",
                    "OpsTensorArrayScatterV3_1", "OpsSplit"}));
  // OpsLess and OpsEqual share the same description text.
  EXPECT_EQ(cat::find_class("OpsLess")->doc, cat::find_class("OpsEqual")->doc);
  EXPECT_NE(cat::find_class("OpsConv2DAdd")->doc.find("NCHW"), std::string_view::npos);
  EXPECT_EQ(cat::member_doc("OpsConv2D", "padding_optimize"), "Return bias_info");
  // OpsConv2DAdd reaches padding_optimize through OpsConv2D, yet member_doc gives it no
  // description; the text is not carried down the lookup order.
  EXPECT_EQ(cat::member_doc("OpsConv2DAdd", "padding_optimize"), "");
  // filter_transfer is OpsConv2D's own member but has no description.
  EXPECT_EQ(cat::member_doc("OpsConv2D", "filter_transfer"), "");
}

}  // namespace
