// Helpers of the tests that import or build graphs: GraphDefs from fixtures,
// from text or node by node, and stand-in multi-output op classes with their
// companions for graph import.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarlix/graphwrap/graph.h"
#include "quarlix/ops/core/ops_factory.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace graphtest {

// A new GraphDef that lives until the process ends (ops keep their node's
// attribute map).
inline tensorflow::GraphDef& kept_graph() {
  static auto& keep = *new std::vector<tensorflow::GraphDef*>();
  keep.push_back(new tensorflow::GraphDef());
  return *keep.back();
}

// The built fixture `name`, kept so.
inline const tensorflow::GraphDef& load_fixture(const std::string& name) {
  tensorflow::GraphDef& g = kept_graph();
  EXPECT_TRUE(g.ParseFromString(qtest::read_file(qtest::fixture(name)))) << name;
  return g;
}

// The GraphDef of a text, kept so.
inline const tensorflow::GraphDef& parse_graph(const std::string& text) {
  tensorflow::GraphDef& g = kept_graph();
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &g)) << text;
  return g;
}

// A node of type `op` named `name` reading `inputs`.
inline void add_node(tensorflow::GraphDef& g, const std::string& name, const std::string& op,
                     const std::vector<std::string>& inputs = {}) {
  tensorflow::NodeDef* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const auto& in : inputs) n->add_input(in);
}

inline constexpr const char* kMultiTypes[] = {"Switch", "Split", "Unpack", "TensorArrayV3"};

// The companion class of multi-output type K: type "<type>_1".
template <int K>
struct Companion : quarlix::OpsBase {
  Companion(std::string name, const quarlix::AttrMap* attrs) : OpsBase(std::move(name), attrs) {
    _type = std::string(kMultiTypes[K]) + "_1";
  }
};

// A multi-output op of type K whose expansion factory is Companion<K>.
template <int K>
struct Multi : quarlix::OpsBase {
  Multi(std::string name, const quarlix::AttrMap* attrs) : OpsBase(std::move(name), attrs) {
    _type = kMultiTypes[K];
    set_yk_expand_factory(&quarlix::make_op_of<Companion<K>>);
  }
};

// The op factory, with the four multi-output types answered by the stand-ins.
inline quarlix::OpMaker lookup(std::string_view type) {
  if (type == "Switch") return &quarlix::make_op_of<Multi<0>>;
  if (type == "Split") return &quarlix::make_op_of<Multi<1>>;
  if (type == "Unpack") return &quarlix::make_op_of<Multi<2>>;
  if (type == "TensorArrayV3") return &quarlix::make_op_of<Multi<3>>;
  return quarlix::OpsFactory::get_op_by_type(type);
}

}  // namespace graphtest
