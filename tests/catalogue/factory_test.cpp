// The op factory against the factory table, with whatever op families are
// built into the op module.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"
#include "class_tree.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/core/ops_ref_base.h"
#include "quarlix/ops/families/binary/binary_ops.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/ops/families/unary/maclaurin_series.h"
#include "quarlix/support/typetable.h"

namespace cat = quarlix::catalogue;
using quarlix::CompileError;
using quarlix::OpsBase;
using quarlix::OpsFactory;

namespace {

// The C++ class of an op object, namespace included.
std::string class_of(const OpsBase& op) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(op).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 ? std::string(name.get()) : typeid(op).name();
}

// The bases of the tree that exist as C++ classes, and whether an op is one.
struct CxxBase {
  std::string_view name;
  bool (*is)(const OpsBase&);
};
const CxxBase CXX_BASES[] = {
    {"OpsRefBase", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsRefBase*>(&op) != nullptr; }},
    {"OpsIdentity", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsIdentity*>(&op) != nullptr; }},
    {"OpsPadBase", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsPadBase*>(&op) != nullptr; }},
    {"OpsNCHW2NHWC", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsNCHW2NHWC*>(&op) != nullptr; }},
    {"OpsArith", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsArith*>(&op) != nullptr; }},
    {"OpsMcuTwoInputs", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsMcuTwoInputs*>(&op) != nullptr; }},
    {"OpsDiv", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsDiv*>(&op) != nullptr; }},
    {"OpsMaclaurinSeries",
     [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsMaclaurinSeries*>(&op) != nullptr; }},
    {"OpsReduce", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsReduce*>(&op) != nullptr; }},
    {"OpsSliceBase", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsSliceBase*>(&op) != nullptr; }},
    {"OpsConcatBase", [](const OpsBase& op) { return dynamic_cast<const quarlix::OpsConcatBase*>(&op) != nullptr; }},
};

TEST(CatalogueFactory, RegisteredAndUnbuiltTypesSplitTheTable) {
  std::vector<std::string_view> registered = OpsFactory::registered_types();
  std::vector<std::string_view> unbuilt = OpsFactory::unbuilt_types();
  EXPECT_EQ(registered.size() + unbuilt.size(), cat::FACTORY_TYPE_COUNT);
  // Both keep the table's order, and together they are the table.
  auto r = registered.begin(), u = unbuilt.begin();
  for (const cat::FactoryType& row : cat::factory_table()) {
    bool entered = OpsFactory::get_op_by_type(row.type) != nullptr;
    if (entered) {
      ASSERT_TRUE(r != registered.end() && *r == row.type) << row.type;
      ++r;
    } else {
      ASSERT_TRUE(u != unbuilt.end() && *u == row.type) << row.type;
      ++u;
    }
  }
  // The factory holds nothing but table types.
  EXPECT_EQ(OpsFactory::OPS_MAP().size(), registered.size());
  for (const auto& [type, maker] : OpsFactory::OPS_MAP()) EXPECT_NE(cat::find_factory_type(type), nullptr) << type;
  // The constants, shape and layout ops are built.
  for (const cat::FactoryType& row : cat::factory_table())
    if (row.family == 6) {
      EXPECT_NE(OpsFactory::get_op_by_type(row.type), nullptr) << row.type;
    }
  // Internal types and near misses are never found.
  for (const cat::InternalType& t : cat::internal_types())
    EXPECT_EQ(OpsFactory::get_op_by_type(t.type), nullptr) << t.type;
  for (const char* name : {"", "const", "Const ", "Const:0", "Identity_1", "OpsConst"})
    EXPECT_EQ(OpsFactory::get_op_by_type(name), nullptr) << '"' << name << '"';
}

TEST(CatalogueFactory, EveryRegisteredTypeConstructsItsClass) {
  quarlix::AttrMap attrs;
  ASSERT_FALSE(OpsFactory::registered_types().empty());
  for (std::string_view type : OpsFactory::registered_types()) {
    SCOPED_TRACE(std::string(type));
    const cat::FactoryType& row = *cat::find_factory_type(type);
    quarlix::OpMaker maker = OpsFactory::get_op_by_type(type);
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(OpsFactory::get_op_by_type(type), maker);
    quarlix::OpPtr a = maker("node_a", &attrs);
    quarlix::OpPtr b = maker("node_b", &attrs);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->name(), "node_a");
    EXPECT_EQ(a->type(), type);
    EXPECT_EQ(a->type_id(), row.type_id);
    EXPECT_EQ(quarlix::OpsDict::get_op_type_id(a->type()), a->type_id());
    EXPECT_EQ(class_of(*a), "quarlix::" + std::string(row.op_class));
    for (const CxxBase& base : CXX_BASES)
      EXPECT_EQ(base.is(*a), cat::derives_from(row.op_class, base.name)) << base.name;
  }
}

TEST(CatalogueFactory, EntriesOutsideTheTableAreRefused) {
  quarlix::OpMaker const_maker = OpsFactory::get_op_by_type("Const");
  ASSERT_NE(const_maker, nullptr);
  quarlix::OpMaker other = &quarlix::make_op_of<OpsBase>;
  struct Case {
    std::string type;
    std::string op_class;
    std::string message;
  };
  const Case cases[] = {
      {"Softmax_1", "OpsSoftmaxSum", "[BUG] op type Softmax_1 is not in the factory table"},
      {"Conv2DAdd", "OpsConv2DAdd", "[BUG] op type Conv2DAdd is not in the factory table"},
      {"conv2d", "Opsconv2d", "[BUG] op type conv2d is not in the factory table"},
      {"Conv2D ", "OpsConv2D", "[BUG] op type Conv2D  is not in the factory table"},
      {"Conv2D", "OpsConv2DAdd", "[BUG] op type Conv2D entered with class OpsConv2DAdd, the factory table names OpsConv2D"},
      {"Conv2D", "quarlix::OpsPad", "[BUG] op type Conv2D entered with class OpsPad, the factory table names OpsConv2D"},
      {"Const", "OpsConst", "[BUG] op type Const entered twice in the op factory"},
      {"Const", "quarlix::OpsConst", "[BUG] op type Const entered twice in the op factory"},
      {"", "Ops", "[BUG] op factory entry without a type name or class"},
  };
  for (const Case& c : cases) {
    try {
      OpsFactory::register_op(c.type, other, c.op_class);
      ADD_FAILURE() << "entered " << c.type;
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(OpsFactory::register_op("LoopWait", other), CompileError);
  EXPECT_THROW(OpsFactory::register_op("Relu", nullptr, "OpsRelu"), CompileError);
  // Nothing was entered or replaced.
  EXPECT_EQ(OpsFactory::get_op_by_type("Const"), const_maker);
  for (const char* type : {"Softmax_1", "Conv2DAdd", "conv2d", "Conv2D ", "LoopWait", ""})
    EXPECT_EQ(OpsFactory::get_op_by_type(type), nullptr) << type;
  EXPECT_EQ(OpsFactory::OPS_MAP().size(), OpsFactory::registered_types().size());
}

TEST(CatalogueFactory, EveryFactoryTypeIsBuilt) {
  EXPECT_TRUE(OpsFactory::unbuilt_types().empty());
  EXPECT_EQ(OpsFactory::registered_types().size(), cat::FACTORY_TYPE_COUNT);
}

}  // namespace
