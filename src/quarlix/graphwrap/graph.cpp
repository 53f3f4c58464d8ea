#include "quarlix/graphwrap/graph.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/ops/core/address_index.h"

namespace quarlix {

namespace {

// How many output ports an op of `node` delivers here, or nullopt when the
// attribute that says so is missing or unreadable (the op's own checks
// report that). A Merge delivers its value only: TensorFlow's second port,
// the index of the input that arrived, has no data in a compiled program.
std::optional<int64_t> port_count(const tensorflow::NodeDef& node) {
  auto int_attr = [&node](const char* key) -> std::optional<int64_t> {
    auto it = node.attr().find(key);
    if (it == node.attr().end() || it->second.value_case() != tensorflow::AttrValue::kI) return std::nullopt;
    return it->second.i();
  };
  if (node.op() == "Split") return int_attr("num_split");
  if (node.op() == "Unpack") return int_attr("num");
  if (node.op() == "Switch" || node.op() == "TensorArrayV3") return 2;
  return 1;
}

// Fails when `input_name` of node `consumer` reads a port its producer
// `node` does not have.
void check_port(const std::string& consumer, std::string_view input_name, const InputName& parsed,
                const tensorflow::NodeDef& node) {
  if (parsed.control) return;
  const std::optional<int64_t> ports = port_count(node);
  if (!ports || parsed.port < *ports) return;
  const std::string head = "[ERROR] node " + consumer + ": input " + py::str_repr(input_name) + " reads ";
  if (node.op() == "Merge" && parsed.port == 1)
    throw CompileError(head + "the value_index output (port 1) of Merge " + node.name() + ", which is not supported");
  throw CompileError(head + "port " + py::int_repr(parsed.port) + " of " + node.op() + " " + node.name() +
                     ", which has " +
                     (*ports > 1 ? "ports 0 to " + py::int_repr(*ports - 1) : *ports == 1 ? "only port 0" : "no port"));
}

// The position of the last node bearing each name.
class NameIndex {
  using Index = EntryIndex<std::string_view, std::hash<std::string_view>>;
  struct NameOf {
    const YKOpsGraph::NodeList* nodes;
    std::string_view operator()(uint32_t at) const { return nodes->Get(static_cast<int>(at)).name(); }
  };

 public:
  explicit NameIndex(const YKOpsGraph::NodeList& nodes) : _nodes(nodes) {
    const auto key_of = name_of();
    _index.reserve(static_cast<std::size_t>(nodes.size()), key_of);
    // The index keeps the first entry of a key: added from the last node.
    for (int i = nodes.size() - 1; i >= 0; --i) _index.add(static_cast<uint32_t>(i), key_of);
  }

  std::optional<int> find(std::string_view name) const {
    const uint32_t at = _index.find(name, name_of());
    if (at == Index::NONE) return std::nullopt;
    return static_cast<int>(at);
  }

 private:
  NameOf name_of() const { return NameOf{&_nodes}; }

  const YKOpsGraph::NodeList& _nodes;
  Index _index;
};

}  // namespace

YKOpsGraph::YKOpsGraph(const NodeList& pb_nodes, OpLookup lookup)
    : _pb_nodes(&pb_nodes), _nodes(static_cast<std::size_t>(pb_nodes.size())) {
  // Ops and decorations, in node order.
  _yk_graph.reserve(_nodes.size());
  for (const tensorflow::NodeDef& node : *_pb_nodes) {
    const OpMaker maker = lookup(node.op());
    if (!maker)
      throw CompileError("[ERROR] node " + node.name() + ": op type " + node.op() + " is not supported");
    OpPtr op = maker(node.name(), &node.attr());
    std::optional<YKOpsDecoration>& deco = _nodes[_yk_graph.size()];
    deco.emplace(std::move(op), std::vector<std::string_view>(node.input().begin(), node.input().end()));
    _yk_graph.push_back(&*deco);
  }

  // Inputs: the producer of a name is the last node bearing it.
  const NameIndex by_name(*_pb_nodes);
  std::vector<std::pair<YKOpsDecoration*, std::string_view>> pairs;
  for (YKOpsDecoration* d : _yk_graph) {
    pairs.clear();
    for (const std::string_view input_name : d->input_ops_name()) {
      if (input_name.empty()) throw CompileError("[ERROR] node " + d->name() + " has an empty input name");
      const InputName parsed = parse_input_name(input_name);
      const std::optional<int> at = by_name.find(parsed.node);
      if (!at)
        throw CompileError("[ERROR] node " + d->name() + ": input " + py::str_repr(input_name) +
                           " names no node of the graph");
      check_port(d->name(), input_name, parsed, _pb_nodes->Get(*at));
      pairs.emplace_back(_yk_graph[static_cast<std::size_t>(*at)], input_name);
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
  // A decoration's own lists are read only by its own set_raw_op: what they
  // give back is taken again by the ops' lists made after them.
  for (YKOpsDecoration* d : _yk_graph) {
    d->set_raw_op();
    d->release_links();
    _graph.push_back(d->raw_op());
  }
}

}  // namespace quarlix
