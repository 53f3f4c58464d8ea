// Fixture graphs for the control-flow tests, loaded and cut: the nodes some
// outputs need, and the same graph in other node orders.
#pragma once

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace qtest {

inline tensorflow::GraphDef load_graph(const std::string& fixture) {
  tensorflow::GraphDef g;
  if (!g.ParseFromString(read_file(qtest::fixture(fixture))))
    throw std::runtime_error("fixture " + fixture + " is no GraphDef");
  return g;
}

// The node an input names ("n", "n:1", "^n" all name n).
inline std::string node_of(const std::string& input) {
  std::string n = input[0] == '^' ? input.substr(1) : input;
  return n.substr(0, n.find(':'));
}

// The nodes of `g` that `outputs` need: the outputs and every node they
// read, control inputs included, in the fixture's order.
inline tensorflow::GraphDef needed_by(const tensorflow::GraphDef& g, const std::vector<std::string>& outputs) {
  std::map<std::string, const tensorflow::NodeDef*> by_name;
  for (const tensorflow::NodeDef& n : g.node()) by_name[n.name()] = &n;
  std::set<std::string> keep;
  std::vector<std::string> todo = outputs;
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (!keep.insert(name).second) continue;
    for (const std::string& in : by_name.at(name)->input()) todo.push_back(node_of(in));
  }
  tensorflow::GraphDef cut = g;
  cut.clear_node();
  for (const tensorflow::NodeDef& n : g.node())
    if (keep.count(n.name())) *cut.add_node() = n;
  return cut;
}

// `g` in another order drawn by `seed`: every node still after the nodes it
// reads (an acyclic graph: no loop).
inline tensorflow::GraphDef shuffled(const tensorflow::GraphDef& g, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<const tensorflow::NodeDef*> left;
  for (const tensorflow::NodeDef& n : g.node()) left.push_back(&n);
  std::set<std::string> placed;
  tensorflow::GraphDef out = g;
  out.clear_node();
  while (!left.empty()) {
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < left.size(); ++i)
      if (std::all_of(left[i]->input().begin(), left[i]->input().end(),
                      [&](const std::string& in) { return placed.count(node_of(in)) > 0; }))
        ready.push_back(i);
    if (ready.empty()) throw std::runtime_error("the graph has a cycle");
    const std::size_t pick = ready[rng() % ready.size()];
    placed.insert(left[pick]->name());
    *out.add_node() = *left[pick];
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return out;
}

}  // namespace qtest
