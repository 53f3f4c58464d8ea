// The op factory: exact lookups, and classes entered while the program loads.
// Only types of the factory table can be entered, so these cases use the
// constants and identity ops, which the op module always enters.
#include "op_links.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"

using quarlix::CompileError;
using quarlix::OpsFactory;

TEST(OpsCoreFactory, ExactNamesOnly) {
  ASSERT_NE(OpsFactory::get_op_by_type("Const"), nullptr);
  ASSERT_NE(OpsFactory::get_op_by_type("Identity"), nullptr);
  EXPECT_NE(OpsFactory::get_op_by_type("Const"), OpsFactory::get_op_by_type("Identity"));
  for (const char* name : {"const", "Const ", " Const", "Const:0", "Const_1", "", "Softmax_1", "Conv2D_1",
                           "Conv2DAdd", "Moments", "LoopWait"})
    EXPECT_EQ(OpsFactory::get_op_by_type(name), nullptr) << name;
  EXPECT_EQ(OpsFactory::OPS_MAP().count("Const"), 1u);
}

TEST(OpsCoreFactory, ConstructsDistinctOpsOfTheClass) {
  quarlix::AttrMap attrs;
  auto maker = OpsFactory::get_op_by_type("Identity");
  ASSERT_NE(maker, nullptr);
  EXPECT_EQ(maker, OpsFactory::get_op_by_type("Identity"));
  auto a = maker("c1", &attrs);
  auto b = maker("c1", nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(dynamic_cast<quarlix::OpsRefBase*>(a.get()), nullptr);
  EXPECT_EQ(a->type(), "Identity");
  EXPECT_EQ(a->name(), "c1");
  EXPECT_EQ(a->_attrs, &attrs);
  EXPECT_EQ(b->_attrs, nullptr);
}

TEST(OpsCoreFactory, BadEntriesFail) {
  auto identity = OpsFactory::get_op_by_type("Identity");
  EXPECT_THROW(OpsFactory::register_op("Identity", &quarlix::make_op_of<quarlix::OpsBase>), CompileError);
  EXPECT_EQ(OpsFactory::get_op_by_type("Identity"), identity);
  EXPECT_THROW(OpsFactory::register_op("", &quarlix::make_op_of<quarlix::OpsBase>), CompileError);
  EXPECT_THROW(OpsFactory::register_op("QxTestNull", &quarlix::make_op_of<quarlix::OpsBase>), CompileError);
  EXPECT_EQ(OpsFactory::get_op_by_type("QxTestNull"), nullptr);
}
