// Builds small op graphs for the sequencer tests from a table: ops in program
// order, each with its type and the names of its inputs (forward references
// allowed). Consumer lists follow the table order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../grouping/test_op.h"
#include "quarlix/sequencer/ops_connect.h"

namespace qtest {

struct OpDesc {
  std::string name;
  std::string type;
  std::vector<std::string> inputs;
};

struct Graph {
  quarlix::OpList ops;
  std::map<std::string, quarlix::OpRef<TestOp>> by_name;

  quarlix::OpRef<TestOp> operator[](const std::string& name) const { return by_name.at(name); }
};

inline Graph build_graph(const std::vector<OpDesc>& descs) {
  Graph g;
  for (const auto& s : descs) {
    auto op = new_op(s.name, s.type);
    g.ops.push_back(op);
    g.by_name[s.name] = op;
  }
  for (const auto& s : descs)
    for (const auto& in : s.inputs) connect(g.by_name.at(in), g.by_name.at(s.name));
  return g;
}

inline quarlix::OpConnectDecoration& dec(const quarlix::OpsConnectManager& m, const std::string& name) {
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m.at(i).name() == name) return m.at(i);
  throw std::runtime_error("no decoration " + name);
}

inline std::string labels(const quarlix::OpsConnectManager& m, const std::string& name) {
  return quarlix::label_map_text(dec(m, name).mutex_label(), m);
}

inline std::string next_of(const quarlix::OpsConnectManager& m, const std::string& name) {
  auto* n = dec(m, name).next_exec_op();
  return n ? n->name() : "None";
}

// The plain conditional: X, P, S (X, P), T0, T1, A (T0), B (T1), M (A, B), Y (M).
inline std::vector<OpDesc> conditional() {
  return {{"X", "Test", {}},       {"P", "Test", {}},     {"S", "Switch", {"X", "P"}},
          {"T0", "Switch_1", {"S"}}, {"T1", "Switch_1", {"S"}}, {"A", "Test", {"T0"}},
          {"B", "Test", {"T1"}},   {"M", "Merge", {"A", "B"}}, {"Y", "Test", {"M"}}};
}

}  // namespace qtest
