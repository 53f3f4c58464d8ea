#include "quarlix/graphwrap/graph.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/graphwrap/input_name.h"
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
  // (Told apart by length first: this runs for every input of the model.)
  const std::string& type = node.op();
  switch (type.size()) {
    case 5:
      if (type == "Split") return int_attr("num_split");
      break;
    case 6:
      if (type == "Unpack") return int_attr("num");
      if (type == "Switch") return 2;
      break;
    case 13:
      if (type == "TensorArrayV3") return 2;
      break;
    default:
      break;
  }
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

// A hash of a node name, eight bytes at a time and the rest byte by byte:
// cheaper than the library's for the short names of most models. (Every
// step multiplies, so every byte reaches the high bits the index takes.)
struct NameHash {
  std::size_t operator()(std::string_view s) const noexcept {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      h = (h ^ word) * kMul;
      h ^= h >> 29;
    }
    uint64_t rest = 0;
    for (; i < s.size(); ++i) rest = (rest << 8) | static_cast<unsigned char>(s[i]);
    h = (h ^ rest) * kMul;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// The position of the last node bearing each name.
class NameIndex {
  using Index = EntryIndex<std::string_view, NameHash>;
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

// An op made by `maker`; an empty result is a fault of the op class.
OpPtr made(OpMaker maker, const std::string& name, const AttrMap* attrs) {
  OpPtr op = maker(name, attrs);
  if (!op) throw CompileError("[BUG] decoration without an op");
  return op;
}

// The ports of `op` that get a companion op, [first, last): none for an op
// of one output; else from the first port it hands on (a TensorArrayV3
// keeps its handle, port 0) to the last port its consumers read, control
// inputs included. A Switch read at port 0 only gets both branches.
std::pair<uint32_t, uint32_t> companion_ports(const OpsBase& op, uint32_t ports_read) {
  if (op.yk_expand_factory() == nullptr) return {0, 0};
  const uint32_t first = op.type() == "TensorArrayV3" ? 1 : 0;
  const uint32_t last = op.type() == "Switch" && ports_read == 1 ? 2 : ports_read;
  return {first, std::max(first, last)};
}

// One input of a node: its producer's node index and the port it reads
// (ports are at most 65535: parse_input_name refuses more).
struct Edge {
  uint32_t producer;
  uint16_t port;
  bool control;
};

// A node's op and companions in the final op list, and its output buckets:
// the consumers of an op with companions are kept per port (its output
// list is its ports in port order), those of any other op in one bucket;
// then one bucket per companion.
struct Group {
  // Where a node's op and its first bucket go.
  struct Place {
    uint32_t op;
    uint32_t bucket;
  };
  // An input's final producer, and the bucket its consumer joins there.
  struct Link {
    uint32_t op;
    uint32_t bucket;
  };

  Group(Place at, Place next)
      : op(at.op),
        companions(next.op - at.op - 1),
        bucket(at.bucket),
        own_buckets(next.bucket - at.bucket - companions),
        first_port(companions != 0 ? own_buckets - companions : 0) {}

  // A data input reading a port with a companion reads the companion; a
  // control input stays with the op.
  Link link(const Edge& e) const {
    if (companions == 0) return {op, bucket};
    if (!e.control && e.port >= first_port) {
      const uint32_t k = e.port - first_port;
      return {op + 1 + k, bucket + own_buckets + k};
    }
    return {op, bucket + e.port};
  }

  uint32_t op;
  uint32_t companions;
  uint32_t bucket;
  uint32_t own_buckets;
  uint32_t first_port;
};

}  // namespace

YKOpsGraph::YKOpsGraph(const NodeList& pb_nodes, OpLookup lookup) {
  // A parsed message is smaller than 2 GiB: node and input counts fit in
  // 32 bits.
  const auto n = static_cast<uint32_t>(pb_nodes.size());

  // One op per node, in node order.
  _graph.reserve(n);
  OpMakerMemo maker_of(lookup);
  for (const tensorflow::NodeDef& node : pb_nodes) {
    const OpMaker maker = maker_of(node.op());
    if (!maker)
      throw CompileError("[ERROR] node " + node.name() + ": op type " + node.op() + " is not supported");
    _graph.push_back(on_node(node.name(), [&] { return made(maker, node.name(), &node.attr()); }));
  }

  // Every input, in node order and each node's input order: the producer
  // is the last node bearing the name.
  std::size_t input_count = 0;
  for (const tensorflow::NodeDef& node : pb_nodes) input_count += static_cast<std::size_t>(node.input_size());
  std::vector<Edge> edges;
  edges.reserve(input_count);
  {
    const NameIndex by_name(pb_nodes);
    for (uint32_t c = 0; c < n; ++c) {
      const std::string& consumer = _graph[c]->name();
      for (const std::string& input_name : pb_nodes.Get(static_cast<int>(c)).input()) {
        if (input_name.empty()) throw CompileError("[ERROR] node " + consumer + " has an empty input name");
        const InputName parsed = parse_input_name(input_name);
        const std::optional<int> at = by_name.find(parsed.node);
        if (!at)
          throw CompileError("[ERROR] node " + consumer + ": input " + py::str_repr(input_name) +
                             " names no node of the graph");
        check_port(consumer, input_name, parsed, pb_nodes.Get(*at));
        if (parsed.port > UINT16_MAX)
          throw CompileError("[BUG] input name " + py::str_repr(input_name) + " has a port beyond 65535");
        edges.push_back(Edge{static_cast<uint32_t>(*at), static_cast<uint16_t>(parsed.port), parsed.control});
      }
    }
  }

  // Where each node's op and companions go, and the first of their output
  // buckets.
  std::vector<Group::Place> places(static_cast<std::size_t>(n) + 1);
  {
    // The ports a producer is read at: one past the largest port its
    // consumers name, control inputs included.
    std::vector<uint32_t> ports(n, 0);
    for (const Edge& e : edges) ports[e.producer] = std::max<uint32_t>(ports[e.producer], e.port + 1u);
    Group::Place next{0, 0};
    for (uint32_t x = 0; x < n; ++x) {
      places[x] = next;
      const auto [first, last] = companion_ports(*_graph[x], ports[x]);
      const uint32_t companions = last - first;
      next.op += 1 + companions;
      next.bucket += (companions != 0 ? last : 1) + companions;
    }
    places[n] = next;
  }
  auto group = [&places](uint32_t x) { return Group(places[x], places[x + 1]); };

  // The consumers of each bucket, as final op positions, in registration
  // order (consumers in node order, each consumer's inputs in order); a
  // port bucket of an op with companions starts with its companion.
  std::vector<uint32_t> bucket_end(places[n].bucket, 0);
  for (uint32_t x = 0; x < n; ++x) {
    const Group g = group(x);
    for (uint32_t k = 0; k < g.companions; ++k) ++bucket_end[g.bucket + g.first_port + k];
  }
  for (const Edge& e : edges) ++bucket_end[group(e.producer).link(e).bucket];
  uint32_t total = 0;
  for (uint32_t& end : bucket_end) {
    const uint32_t count = end;
    end = total;
    total += count;
  }
  // From here on bucket_end[b] is where bucket b's next entry goes; once
  // all are written, where it ends.
  std::vector<uint32_t> consumers(total);
  for (uint32_t x = 0; x < n; ++x) {
    const Group g = group(x);
    for (uint32_t k = 0; k < g.companions; ++k) consumers[bucket_end[g.bucket + g.first_port + k]++] = g.op + 1 + k;
  }
  for (uint32_t c = 0, e = 0; c < n; ++c) {
    const auto inputs = static_cast<uint32_t>(pb_nodes.Get(static_cast<int>(c)).input_size());
    for (uint32_t i = 0; i < inputs; ++i, ++e)
      consumers[bucket_end[group(edges[e].producer).link(edges[e]).bucket]++] = places[c].op;
  }

  // The companions, right after their op, in port order.
  if (places[n].op != n) {
    _graph.resize(places[n].op);
    for (uint32_t x = n; x-- > 0 && places[x].op != x;) _graph[places[x].op] = std::move(_graph[x]);
    for (uint32_t x = 0; x < n; ++x) {
      const Group g = group(x);
      const OpPtr& op = _graph[g.op];
      for (uint32_t k = 0; k < g.companions; ++k) {
        const uint32_t p = g.first_port + k;
        _graph[g.op + 1 + k] = made(op->yk_expand_factory(), p > 0 ? op->name() + ":" + std::to_string(p) : op->name(),
                                    nullptr);
      }
    }
  }

  // The final links, written into the ops (duplicates kept).
  auto ops_of_buckets = [&](uint32_t first, uint32_t last) {
    const uint32_t begin = first == 0 ? 0 : bucket_end[first - 1];
    OpList ops;
    ops.reserve(bucket_end[last - 1] - begin);
    for (uint32_t i = begin; i < bucket_end[last - 1]; ++i) ops.push_back(_graph[consumers[i]]);
    return ops;
  };
  for (uint32_t x = 0, e = 0; x < n; ++x) {
    const Group g = group(x);
    const OpPtr& op = _graph[g.op];
    OpList inputs;
    inputs.reserve(static_cast<std::size_t>(pb_nodes.Get(static_cast<int>(x)).input_size()));
    for (int i = 0; i < pb_nodes.Get(static_cast<int>(x)).input_size(); ++i, ++e)
      inputs.push_back(_graph[group(edges[e].producer).link(edges[e]).op]);
    op->set_input_ops(std::move(inputs));
    op->set_output_ops(ops_of_buckets(g.bucket, g.bucket + g.own_buckets));
    for (uint32_t k = 0; k < g.companions; ++k) {
      const OpPtr& companion = _graph[g.op + 1 + k];
      companion->set_input_ops(OpList{op});
      const uint32_t bucket = g.bucket + g.own_buckets + k;
      companion->set_output_ops(ops_of_buckets(bucket, bucket + 1));
    }
  }
}

}  // namespace quarlix
