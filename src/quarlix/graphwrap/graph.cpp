#include "quarlix/graphwrap/graph.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"

namespace quarlix {

YKOpsGraph::YKOpsGraph(const NodeList& pb_nodes, OpLookup lookup) : _pb_nodes(&pb_nodes) {
  // Ops and decorations, in node order.
  for (const tensorflow::NodeDef& node : *_pb_nodes) {
    const OpMaker maker = lookup(node.op());
    if (!maker)
      throw CompileError("[ERROR] node " + node.name() + ": op type " + node.op() + " is not supported");
    OpPtr op = maker(node.name(), &node.attr());
    std::vector<std::string> names(node.input().begin(), node.input().end());
    _owned.push_back(std::make_unique<YKOpsDecoration>(std::move(op), std::move(names)));
    _yk_graph.push_back(_owned.back().get());
  }

  // Inputs: the producer of a name is the last node bearing it.
  // Keys and input names are views of the decorations' own texts.
  std::unordered_map<std::string_view, YKOpsDecoration*> by_name;
  by_name.reserve(_yk_graph.size());
  for (YKOpsDecoration* d : _yk_graph) by_name[d->name()] = d;
  std::vector<std::pair<YKOpsDecoration*, std::string_view>> pairs;
  for (YKOpsDecoration* d : _yk_graph) {
    pairs.clear();
    for (const std::string& input_name : d->input_ops_name()) {
      if (input_name.empty()) throw CompileError("[ERROR] node " + d->name() + " has an empty input name");
      const InputName parsed = parse_input_name(input_name);
      auto it = by_name.find(parsed.node);
      if (it == by_name.end())
        throw CompileError("[ERROR] node " + d->name() + ": input " + py::str_repr(input_name) +
                           " names no node of the graph");
      pairs.emplace_back(it->second, input_name);
    }
    d->connect_ops(pairs);
  }

  // Companions, right after their op.
  std::vector<YKOpsDecoration*> expanded;
  expanded.reserve(_yk_graph.size());
  for (YKOpsDecoration* d : _yk_graph) {
    expanded.push_back(d);
    if (!d->need_expand()) continue;
    for (std::unique_ptr<YKOpsDecoration>& companion : d->expand_ops()) {
      expanded.push_back(companion.get());
      _owned.push_back(std::move(companion));
    }
  }
  _yk_graph = std::move(expanded);

  // The final links, written into the ops.
  _graph.reserve(_yk_graph.size());
  for (YKOpsDecoration* d : _yk_graph) {
    d->set_raw_op();
    _graph.push_back(d->raw_op());
  }
}

}  // namespace quarlix
