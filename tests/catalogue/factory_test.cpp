// The op factory against the factory table, with whatever op families are
// built into the op module: every type a model may use, and every type the
// compiler makes itself, resolves to its class with that class's type, type
// id and bases; a model naming anything else finds no class.
#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"
#include "quarlix/graphwrap/graph.h"
#include "quarlix/ops/catalogue/catalogue.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/core/ops_ref_base.h"
#include "quarlix/ops/families/binary/binary_ops.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/ops/families/slicing/slicing_ops.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/ops/families/softmax/softmax_ops.h"
#include "quarlix/ops/families/unary/maclaurin_series.h"
#include "quarlix/ops/families/unary/unary_ops.h"
#include "quarlix/support/typetable.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace cat = quarlix::catalogue;
using quarlix::CompileError;
using quarlix::OpsBase;
using quarlix::OpsFactory;
using quarlix::make_op_of;

namespace {

// The C++ class of an op object, namespace included.
std::string class_of(const OpsBase& op) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(op).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 ? std::string(name.get()) : typeid(op).name();
}

// An op type the compiler only makes itself (an expansion step, a port
// companion, a merged or derived op), with the class that carries it.
struct InternalType {
  std::string_view type;
  int32_t type_id;
  std::string_view op_class;
  quarlix::OpMaker make;
};
const InternalType INTERNAL_TYPES[] = {
    {"Softmax_1", 5001, "OpsSoftmaxSum", &make_op_of<quarlix::OpsSoftmaxSum>},
    {"Split_1", 5002, "OpsSplit_1", &make_op_of<quarlix::OpsSplit_1>},
    {"Conv2D_1", 5003, "OpsConv2D_1", &make_op_of<quarlix::OpsConv2D_1>},
    {"MaxPool_1", 5004, "OpsMaxPool_1", &make_op_of<quarlix::OpsMaxPool_1>},
    {"Softmax_2", 5005, "OpsSoftmaxMcu", &make_op_of<quarlix::OpsSoftmaxMcu>},
    {"Softmax_3", 5006, "OpsSoftmaxDiv", &make_op_of<quarlix::OpsSoftmaxDiv>},
    {"Softmax_4", 5007, "OpsSoftmaxMcu2", &make_op_of<quarlix::OpsSoftmaxMcu2>},
    {"TensorArrayV3_1", 5008, "OpsTensorArrayV3_1", &make_op_of<quarlix::OpsTensorArrayV3_1>},
    {"TensorArrayScatterV3_1", 5009, "OpsTensorArrayScatterV3_1", &make_op_of<quarlix::OpsTensorArrayScatterV3_1>},
    {"Switch_1", 5010, "OpsSwitch_1", &make_op_of<quarlix::OpsSwitch_1>},
    {"LoopWait", 5011, "OpsLoopWait", &make_op_of<quarlix::OpsLoopWait>},
    {"Merge_1", 5012, "OpsMerge_1", &make_op_of<quarlix::OpsMerge_1>},
    {"Log_1", 5013, "OpsLogUpdate", &make_op_of<quarlix::OpsLogUpdate>},
    {"Unpack_1", 5014, "OpsUnpack_1", &make_op_of<quarlix::OpsUnpack_1>},
    {"Div_1", 5015, "OpsDiv_1", &make_op_of<quarlix::OpsDiv_1>},
    {"Div_2", 5016, "OpsDiv_2", &make_op_of<quarlix::OpsDiv_2>},
    {"Pow_1", 5017, "OpsPow_1", &make_op_of<quarlix::OpsPow_1>},
    {"Conv2DAdd", 8001, "OpsConv2DAdd", &make_op_of<quarlix::OpsConv2DAdd>},
    {"Moments", 8002, "OpsMoments", &make_op_of<quarlix::OpsMoments>},
    {"MomentsMean", 8003, "OpsMomentsMean", &make_op_of<quarlix::OpsMomentsMean>},
    {"MomentsVariance", 8004, "OpsMomentsVariance", &make_op_of<quarlix::OpsMomentsVariance>},
};

// The shared classes whose behaviour the op types inherit, and the types
// (model and internal) whose class derives from each; an op of any other
// type is none of them. The alias classes (OpsRefBase) are the ones the
// alias lookups and the sequencer step through.
struct SharedBase {
  std::string_view name;
  bool (*is)(const OpsBase&);
  std::set<std::string_view> types;
};
template <class B>
bool is_a(const OpsBase& op) {
  return dynamic_cast<const B*>(&op) != nullptr;
}
const SharedBase SHARED_BASES[] = {
    {"OpsRefBase", &is_a<quarlix::OpsRefBase>,
     {"Identity", "Enter", "Exit", "NextIteration", "LoopCond", "StopGradient", "Reshape", "Squeeze",
      "TensorArrayWriteV3", "TensorArrayReadV3", "TensorArrayScatterV3", "Switch", "ExpandDims", "Softmax_4", "Div_2",
      "TensorArrayV3_1", "Switch_1", "Log_1"}},
    {"OpsIdentity", &is_a<quarlix::OpsIdentity>, {"Identity", "Enter", "Exit", "NextIteration", "LoopCond", "StopGradient"}},
    {"OpsPadBase", &is_a<quarlix::OpsPadBase>, {"Conv2D", "Pad", "Conv2DAdd"}},
    {"OpsConv2D", &is_a<quarlix::OpsConv2D>, {"Conv2D", "Conv2DAdd"}},
    {"OpsNCHW2NHWC", &is_a<quarlix::OpsNCHW2NHWC>, {"Conv2D_1", "MaxPool_1"}},
    {"OpsArith", &is_a<quarlix::OpsArith>, {"Add", "Sub", "Mul", "BiasAdd"}},
    {"OpsMcuTwoInputs", &is_a<quarlix::OpsMcuTwoInputs>,
     {"LogicalAnd", "LogicalOr", "LogicalXor", "Div", "Less", "Equal", "RealDiv", "SquaredDifference"}},
    {"OpsDiv", &is_a<quarlix::OpsDiv>, {"Div", "RealDiv"}},
    {"OpsMaclaurinSeries", &is_a<quarlix::OpsMaclaurinSeries>, {"Softmax", "Sigmoid", "Tanh", "Relu", "Rsqrt", "Log", "Sqrt"}},
    {"OpsReduce", &is_a<quarlix::OpsReduce>, {"Sum", "Mean", "Prod"}},
    {"OpsSliceBase", &is_a<quarlix::OpsSliceBase>, {"StridedSlice", "Slice"}},
    {"OpsConcatBase", &is_a<quarlix::OpsConcatBase>, {"Concat", "ConcatV2"}},
};

// Checks an op made for `type`: its class, its type and type id as the op
// type table has them, and the shared bases it derives from.
void expect_class(const OpsBase& op, std::string_view type, int32_t type_id, std::string_view op_class) {
  SCOPED_TRACE(std::string(type));
  EXPECT_EQ(op.type(), type);
  EXPECT_EQ(op.type_id(), type_id);
  EXPECT_EQ(quarlix::OpsDict::get_op_type_id(op.type()), type_id);
  EXPECT_EQ(class_of(op), "quarlix::" + std::string(op_class));
  for (const SharedBase& base : SHARED_BASES) EXPECT_EQ(base.is(op), base.types.count(type) != 0) << base.name;
}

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
  for (const InternalType& t : INTERNAL_TYPES) EXPECT_EQ(OpsFactory::get_op_by_type(t.type), nullptr) << t.type;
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
    expect_class(*a, type, row.type_id, row.op_class);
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

TEST(CatalogueFactory, InternalTypesCompleteTheOpTypeTable) {
  std::set<std::string_view> names;
  for (const InternalType& t : INTERNAL_TYPES) {
    EXPECT_TRUE(names.insert(t.type).second) << t.type;
    EXPECT_GT(t.type_id, 5000) << t.type;
    EXPECT_EQ(cat::find_factory_type(t.type), nullptr) << t.type;
    quarlix::OpPtr op = t.make("node", nullptr);
    expect_class(*op, t.type, t.type_id, t.op_class);
  }
  // The model types and these are every name of the op type table.
  EXPECT_EQ(quarlix::OpsDict::OPS_MAP.size(), cat::factory_table().size() + names.size());
  for (const auto& [name, id] : quarlix::OpsDict::OPS_MAP)
    EXPECT_TRUE(names.count(name) || cat::find_factory_type(name)) << name;
}

// A model with a node of every supported type, each but the Placeholder
// reading the Placeholder, imports into ops of their classes; each
// multi-output type whose second port is read brings its port companion, of
// the companion's class.
// (The nodes share one name scope: an Exit finds the Enter of its scope.)
TEST(CatalogueFactory, GraphImportMakesEveryTypeOfItsClass) {
  // (Kept to the end: ops keep their node's attributes.)
  static tensorflow::GraphDef* const graph = new tensorflow::GraphDef();
  for (std::string_view type : OpsFactory::registered_types()) {
    tensorflow::NodeDef* n = graph->add_node();
    n->set_name("net/" + std::string(type));
    n->set_op(std::string(type));
    if (type != "Placeholder") n->add_input("net/Placeholder");
  }
  // A reader of each multi-output type's second port.
  for (const char* type : {"Switch", "Split", "Unpack", "TensorArrayV3"}) {
    tensorflow::NodeDef* n = graph->add_node();
    n->set_name("net/" + std::string(type) + "_reader");
    n->set_op("Identity");
    n->add_input("net/" + std::string(type) + ":1");
  }
  quarlix::YKOpsGraph imported(graph->node());
  std::map<std::string, const OpsBase*> by_name_type;
  for (const quarlix::OpPtr& op : imported.ops()) by_name_type[op->name() + "/" + op->type()] = op.get();
  for (std::string_view type : OpsFactory::registered_types()) {
    const cat::FactoryType& row = *cat::find_factory_type(type);
    auto it = by_name_type.find("net/" + std::string(type) + "/" + std::string(type));
    ASSERT_NE(it, by_name_type.end()) << type;
    expect_class(*it->second, type, row.type_id, row.op_class);
  }
  std::set<std::string_view> companions;
  for (const auto& [key, op] : by_name_type) {
    for (const InternalType& t : INTERNAL_TYPES)
      if (op->type() == t.type) {
        expect_class(*op, t.type, t.type_id, t.op_class);
        companions.insert(t.type);
      }
  }
  EXPECT_EQ(companions, (std::set<std::string_view>{"Switch_1", "Split_1", "Unpack_1", "TensorArrayV3_1"}));
}

}  // namespace
