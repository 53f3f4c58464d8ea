// A model of shape and layout ops imported from a fixture through the op
// factory and taken through shape inference and folding.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quarlix/graphwrap/graph.h"
#include "op_test_util.h"

using namespace optest;
using namespace quarlix;

// The fixture GraphDef is read and parsed, and the op factory turns its nodes into ops. These are
// inferred with the input value {1, 4}, which the placeholder's expected shape matches.
TEST(ShapeGraph, ImportsAndInfersAChainOfShapeOps) {
  Session session;
  static auto& graph_def = *new tensorflow::GraphDef();
  std::ifstream in(qtest::fixture("shape_chain"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ASSERT_TRUE(graph_def.ParseFromString(ss.str()));
  YKOpsGraph graph(graph_def.node());
  const OpList& ops = graph.ops();
  infer(ops, Value::seq({1, 4}));
  // Looks an op up by name. An unknown name records a test failure and returns an empty OpPtr.
  auto op = [&](const std::string& name) {
    for (const OpPtr& o : ops)
      if (o->name() == name) return o;
    ADD_FAILURE() << name;
    return OpPtr();
  };
  struct Expect {
    const char* name;
    const char* type;
    Shape shape;
    bool prepared;
  };
  // Only Shape, Fill, Rank and the Cast of Rank fold to values. The layout ops keep run-time data,
  // with ExpandDims adding a leading 1 that Squeeze removes again.
  for (const Expect& e : std::vector<Expect>{{"input", "Placeholder", {1, 4}, false},
                                             {"flat", "Reshape", {2, 2}, false},
                                             {"t", "Transpose", {2, 2}, false},
                                             {"dims", "Shape", {2}, true},
                                             {"filled", "Fill", {2, 2}, true},
                                             {"id", "Identity", {2, 2}, false},
                                             {"ed", "ExpandDims", {1, 2, 2}, false},
                                             {"sq", "Squeeze", {2, 2}, false},
                                             {"rank", "Rank", {}, true},
                                             {"rankf", "Cast", {}, true},
                                             {"copy", "ValueCopy", {2, 2}, false}}) {
    SCOPED_TRACE(e.name);
    const OpPtr o = op(e.name);
    EXPECT_EQ(o->type(), e.type);
    EXPECT_EQ(o->shape(), e.shape);
    EXPECT_EQ(o->content_prepared(), e.prepared);
  }
  EXPECT_EQ(values(op("filled")), std::vector<double>(4, 9.0));
  EXPECT_EQ(values(op("rankf")), (std::vector<double>{2.0}));
  // Identity reads both t and filled, in that order.
  EXPECT_EQ(op("id")->input_ops(), (OpList{op("t"), op("filled")}));
  // The Reshape refers back to the placeholder through ref_op.
  EXPECT_EQ(op("flat")->ref_op(), op("input"));
}
