// A nest of while loops listed as TensorFlow 1 lists them: each loop's
// limit Enter comes after its head Merges (the condition takes the limit in
// when it is built), so an inner loop's limit Enter stands inside the outer
// loop's body. The same nest as while_nest_depth otherwise.
#include <string>
#include <utility>
#include <vector>

#include "graphs.h"

namespace bench {

Model while_nest_listed(int64_t depth) {
  Model m = while_nest_depth(depth);
  const auto& nodes = m.graph.node();
  // Each loop's limit Enter, moved from before its head Merges to right
  // after its last one.
  const std::string limit = "/Enter_limit", last_merge = "/Merge_1";
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::vector<int> order;
  std::vector<std::pair<std::string, int>> held;  // loop prefix, node
  for (int i = 0; i < nodes.size(); ++i) {
    const std::string& name = nodes[i].name();
    if (ends_with(name, limit)) {
      held.emplace_back(name.substr(0, name.size() - limit.size()), i);
      continue;
    }
    order.push_back(i);
    if (!ends_with(name, last_merge)) continue;
    const std::string prefix = name.substr(0, name.size() - last_merge.size());
    for (auto it = held.begin(); it != held.end(); ++it)
      if (it->first == prefix) {
        order.push_back(it->second);
        held.erase(it);
        break;
      }
  }
  for (const auto& h : held) order.push_back(h.second);
  tensorflow::GraphDef listed;
  for (int i : order) *listed.add_node() = nodes[i];
  m.graph.mutable_node()->Swap(listed.mutable_node());
  return m;
}

}  // namespace bench
