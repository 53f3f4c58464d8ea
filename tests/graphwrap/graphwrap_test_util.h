// Helpers of the graph import tests: stand-in multi-output op classes and
// their companions, fixture loading and link checks.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quarlix/graphwrap/graph.h"
#include "quarlix/ops/core/ops_factory.h"
#include "op_test_util.h"
#include "test_helper.h"

namespace gwtest {

using quarlix::OpList;
using quarlix::OpPtr;
using optest::names;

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

// A GraphDef that lives until the process ends (ops keep their node's
// attribute map).
inline const tensorflow::GraphDef& load_fixture(const std::string& name) {
  auto* g = new tensorflow::GraphDef();
  static auto& keep = *new std::vector<tensorflow::GraphDef*>();
  keep.push_back(g);
  std::ifstream in(qtest::fixture(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(g->ParseFromString(ss.str())) << name;
  return *g;
}

inline const tensorflow::GraphDef& parse_graph(const std::string& text) {
  auto* g = new tensorflow::GraphDef();
  static auto& keep = *new std::vector<tensorflow::GraphDef*>();
  keep.push_back(g);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, g)) << text;
  return *g;
}

// "name/type" of each op: tells a companion from its op of the same name.
inline std::vector<std::string> name_types(const OpList& ops) {
  std::vector<std::string> out;
  for (const OpPtr& o : ops) out.push_back(o->name() + "/" + o->type());
  return out;
}

inline std::size_t count_of(const OpList& list, const OpPtr& op) {
  std::size_t n = 0;
  for (const OpPtr& o : list) n += o.get() == op.get();
  return n;
}

// Every edge is seen from both ends the same number of times.
inline void expect_links_symmetric(const OpList& ops) {
  for (const OpPtr& x : ops) {
    for (const OpPtr& in : x->input_ops())
      EXPECT_EQ(count_of(x->input_ops(), in), count_of(in->output_ops(), x))
          << x->name() << "/" << x->type() << " and its input " << in->name() << "/" << in->type();
  }
}

}  // namespace gwtest
