// The op factory: exact lookups, and classes entered while the program loads.
// The test classes use type names of their own, apart from the families'.
#include "ops_test_util.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"

using quarlix::CompileError;
using quarlix::OpsFactory;

namespace {

struct OpsQxTestConv : quarlix::OpsBase {
  OpsQxTestConv(const std::string& name, const quarlix::AttrMap* attrs) : OpsBase(name, attrs) {
    set_type("QxTestConv");
    _device = "npu";
    _input_num = 2;
  }
};

struct OpsQxTestCopy : quarlix::OpsBase {
  OpsQxTestCopy(const std::string& name, const quarlix::AttrMap* attrs) : OpsBase(name, attrs) {
    set_type("QxTestCopy");
  }
};

// Entered the way a family enters its classes.
QUARLIX_REGISTER_OP("QxTestConv", OpsQxTestConv);
QUARLIX_REGISTER_OP("QxTestCopy", OpsQxTestCopy);

}  // namespace

TEST(OpsCoreFactory, ExactNamesOnly) {
  EXPECT_EQ(OpsFactory::get_op_by_type("QxTestConv"), &quarlix::make_op_of<OpsQxTestConv>);
  EXPECT_EQ(OpsFactory::get_op_by_type("QxTestCopy"), &quarlix::make_op_of<OpsQxTestCopy>);
  for (const char* name : {"qxtestconv", "QxTestConv ", " QxTestConv", "QxTestConv:0", "QxTestConv_1", "",
                           "Softmax_1", "Conv2D_1", "Conv2DAdd", "Moments", "LoopWait"})
    EXPECT_EQ(OpsFactory::get_op_by_type(name), nullptr) << name;
  EXPECT_EQ(OpsFactory::OPS_MAP().count("QxTestConv"), 1u);
}

TEST(OpsCoreFactory, ConstructsDistinctOpsOfTheClass) {
  quarlix::AttrMap attrs;
  auto maker = OpsFactory::get_op_by_type("QxTestConv");
  ASSERT_NE(maker, nullptr);
  EXPECT_EQ(maker, OpsFactory::get_op_by_type("QxTestConv"));
  auto a = maker("c1", &attrs);
  auto b = maker("c1", nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(dynamic_cast<OpsQxTestConv*>(a.get()), nullptr);
  EXPECT_EQ(a->type(), "QxTestConv");
  EXPECT_EQ(a->name(), "c1");
  EXPECT_EQ(a->_attrs, &attrs);
  EXPECT_EQ(b->_attrs, nullptr);
  EXPECT_EQ(a->input_num(), 2);
}

TEST(OpsCoreFactory, BadEntriesFail) {
  EXPECT_THROW(OpsFactory::register_op("QxTestConv", &quarlix::make_op_of<OpsQxTestCopy>), CompileError);
  EXPECT_EQ(OpsFactory::get_op_by_type("QxTestConv"), &quarlix::make_op_of<OpsQxTestConv>);
  EXPECT_THROW(OpsFactory::register_op("", &quarlix::make_op_of<OpsQxTestConv>), CompileError);
  EXPECT_THROW(OpsFactory::register_op("QxTestNull", nullptr), CompileError);
  EXPECT_EQ(OpsFactory::get_op_by_type("QxTestNull"), nullptr);
}
