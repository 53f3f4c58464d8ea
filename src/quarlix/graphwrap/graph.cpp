#include "quarlix/graphwrap/graph.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/graphwrap/input_name.h"
#include "quarlix/ops/core/address_index.h"
#include "quarlix/ops/core/op_text.h"
#include "quarlix/ops/core/op_type_names.h"

namespace quarlix {

namespace {

// How many output ports an op of a node delivers here: a count fixed by
// its type, or the integer attribute `attr` of the node. A Merge delivers
// its value only: TensorFlow's second port, the index of the input that
// arrived, has no data in a compiled program.
struct PortRule {
  int64_t fixed;
  const char* attr;
};

// The rules there are, numbered: a node's rule is kept as its number.
constexpr PortRule kPortRules[] = {{1, nullptr}, {2, nullptr}, {0, "num_split"}, {0, "num"}};
static_assert(std::all_of(std::begin(kPortRules), std::end(kPortRules),
                          [](const PortRule& r) { return r.attr != nullptr || r.fixed >= 1; }));

uint8_t port_rule(std::string_view type) {
  // (Told apart by length first: this runs for every node of the model.)
  switch (type.size()) {
    case 5:
      if (graph_detail::same_text(type, "Split")) return 2;
      break;
    case 6:
      if (graph_detail::same_text(type, "Unpack")) return 3;
      if (graph_detail::same_text(type, optype::kSwitch.view())) return 1;
      break;
    case 13:
      if (graph_detail::same_text(type, optype::kTensorArrayV3.view())) return 1;
      break;
    default:
      break;
  }
  return 0;
}

// What the walk over the inputs needs of every node, taken on the walk that
// makes the ops: its name and the number of its port rule. (Kept side by
// side, so that looking a producer up touches neither its node nor its op.)
struct NodeFacts {
  std::vector<std::string_view> names;
  std::vector<uint8_t> port_rules;
  std::vector<uint8_t> companion_kinds;  // of each node's op
  // Every input name, in node order and each node's input order; then
  // kInputsPast empty names.
  std::vector<const std::string*> inputs;
};

constexpr uint32_t kInputsPast = 32;

// The attribute `key` of `node` as an integer, or nullopt when it is missing
// or not an integer (the op's own checks report that).
std::optional<int64_t> int_attr(const tensorflow::NodeDef& node, const char* key) {
  auto it = node.attr().find(key);
  if (it == node.attr().end() || it->second.value_case() != tensorflow::AttrValue::kI) return std::nullopt;
  return it->second.i();
}

// The ports of each producer that is read, for the port check: a count
// fixed by type is known at once, one taken from an attribute is read once
// per producer.
class PortCounts {
 public:
  PortCounts(const YKOpsGraph::NodeList& nodes, const NodeFacts& facts) : _nodes(nodes), _facts(facts) {}

  // Whether node `at` has a count of ports fixed by its type (at least 1).
  bool fixed(uint32_t at) const { return kPortRules[_facts.port_rules[at]].attr == nullptr; }

  // How many ports node `at` has, or nullopt when its attribute can't tell.
  std::optional<int64_t> of(uint32_t at) {
    const PortRule rule = kPortRules[_facts.port_rules[at]];
    if (rule.attr == nullptr) return rule.fixed;
    // Where the count of each node read so far is kept.
    if (_slot.empty()) _slot.assign(static_cast<std::size_t>(_nodes.size()), kUnread);
    uint32_t& slot = _slot[at];
    if (slot == kUnread) {
      slot = static_cast<uint32_t>(_counts.size());
      _counts.push_back(int_attr(_nodes.Get(static_cast<int>(at)), rule.attr));
    }
    return _counts[slot];
  }

 private:
  static constexpr uint32_t kUnread = UINT32_MAX;
  const YKOpsGraph::NodeList& _nodes;
  const NodeFacts& _facts;
  std::vector<uint32_t> _slot;
  std::vector<std::optional<int64_t>> _counts;
};

// The failure of input `input_name` of node `consumer`, which reads a port
// beyond the `ports` its producer `node` has.
[[noreturn]] void port_error(const std::string& consumer, std::string_view input_name, const InputName& parsed,
                             const tensorflow::NodeDef& node, int64_t ports) {
  const std::string head = "[ERROR] node " + consumer + ": input " + py::str_repr(input_name) + " reads ";
  if (node.op() == optype::kMerge.view() && parsed.port == 1)
    throw CompileError(head + "the value_index output (port 1) of Merge " + node.name() + ", which is not supported");
  throw CompileError(head + "port " + py::int_repr(parsed.port) + " of " + node.op() + " " + node.name() +
                     ", which has " +
                     (ports > 1 ? "ports 0 to " + py::int_repr(ports - 1) : ports == 1 ? "only port 0" : "no port"));
}

using graph_detail::half_at;
using graph_detail::same_text;
using graph_detail::word_at;

// Whether any byte of `w` is ':' (exact: no byte that is not ':' sets it).
inline uint64_t colon_bytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t x = w ^ (kOnes * ':');
  return (x - kOnes) & ~x & (kOnes << 7);
}

// A hash of a node name, eight bytes at a time and the rest in one more
// step: cheaper than the library's for the short names of most models.
// (Every step multiplies, so every byte reaches the high bits the index
// takes.) The words it loads cover every byte of the name: when `colons`
// is given, it is set to nonzero if any of them is ':', so that an input
// name is taken apart only when it has a port.
template <bool kWatch = false>
inline uint64_t name_hash(std::string_view s, uint64_t* colons = nullptr) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t seen = 0;
  uint64_t h = s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t word = word_at(s.data() + i);
    if constexpr (kWatch) seen |= colon_bytes(word);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  if (i < s.size()) {
    // The last bytes: as the last eight (overlapping those already
    // taken) when the name has eight; a shorter one as its first and last
    // four (overlapping) or, below four, its first, middle and last byte.
    // (The size is in h already: together these keep every name distinct.)
    uint64_t rest = 0;
    const std::size_t n = s.size();
    if (n >= 8) {
      rest = word_at(s.data() + n - 8);
    } else if (n >= 4) {
      rest = (uint64_t{half_at(s.data())} << 32) | half_at(s.data() + n - 4);
    } else {
      const auto first = static_cast<unsigned char>(s[0]);
      const auto middle = static_cast<unsigned char>(s[n / 2]);
      const auto last = static_cast<unsigned char>(s[n - 1]);
      rest = (uint64_t{first} << 16) | (uint64_t{middle} << 8) | last;
      // (Below four bytes these three are every byte.)
      if constexpr (kWatch) seen |= static_cast<uint64_t>(first == ':' || middle == ':' || last == ':');
    }
    if constexpr (kWatch)
      if (n >= 4) seen |= colon_bytes(rest);
    h = (h ^ rest) * kMul;
  }
  if constexpr (kWatch) *colons = seen;
  return h ^ (h >> 32);
}

// The position of the node bearing each name: an open-addressing
// table of node positions, each slot with 32 bits of its name's hash, so
// that a probe compares a name only where the hashes agree.
class NameIndex {
 public:
  // An index for `count` nodes, empty; `names` are the names of the nodes
  // added, by position.
  NameIndex(const std::vector<std::string_view>& names, std::size_t count) : _names(names) {
    std::size_t size = 64;
    while (size < 2 * count) size *= 2;
    _slots.assign(size, Slot{kNone, 0});
    _shift = 64 - std::countr_zero(size);
  }

  // Enters node `at`, whose name has name_hash `h`. A graph names each node
  // once, as TensorFlow's import requires: a second node of a name is
  // refused.
  void add(uint32_t at, uint64_t h) {
    const auto tag = static_cast<uint32_t>(h);
    const std::string_view name = _names[at];
    for (std::size_t s = first_slot(h);; s = (s + 1) & (_slots.size() - 1)) {
      Slot& slot = _slots[s];
      if (slot.at == kNone) {
        slot = Slot{at, tag};
        return;
      }
      if (slot.tag == tag && same_text(_names[slot.at], name))
        throw CompileError("[ERROR] node " + std::string(name) + ": the graph has more than one node of this name");
    }
  }

  // The position of the node named `name`, whose name_hash is `h`;
  // kNone when no node is.
  uint32_t find(std::string_view name, uint64_t h) const {
    const auto tag = static_cast<uint32_t>(h);
    for (std::size_t s = first_slot(h);; s = (s + 1) & (_slots.size() - 1)) {
      const Slot& slot = _slots[s];
      if (slot.at == kNone) return kNone;
      if (slot.tag == tag && same_text(_names[slot.at], name)) return slot.at;
    }
  }
  static constexpr uint32_t kNone = UINT32_MAX;

  // Asks the cache for the first slot of hash `h`, ahead of a find.
  [[gnu::always_inline]] void prefetch(uint64_t h) const { __builtin_prefetch(&_slots[first_slot(h)]); }

  // The first node a find of hash `h` compares names with, or kNone; to
  // fetch its name ahead of the find.
  uint32_t candidate(uint64_t h) const {
    const auto tag = static_cast<uint32_t>(h);
    for (std::size_t s = first_slot(h);; s = (s + 1) & (_slots.size() - 1)) {
      const Slot& slot = _slots[s];
      if (slot.at == kNone || slot.tag == tag) return slot.at;
    }
  }

 private:
  struct Slot {
    uint32_t at;
    uint32_t tag;
  };
  // Fibonacci hashing spreads the hash; the table size is a power of two.
  std::size_t first_slot(uint64_t h) const { return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> _shift); }

  const std::vector<std::string_view>& _names;
  std::vector<Slot> _slots;
  int _shift = 0;
};

// An op made by `maker`; an empty result is a fault of the op class.
OpPtr made(OpMaker maker, const std::string& name, const AttrMap* attrs) {
  OpPtr op = maker(name, attrs);
  if (!op) throw CompileError("[BUG] decoration without an op");
  return op;
}

// Sets `text` to the name of port `port` of the op named `name`:
// "name:port". (One text serves every companion: it grows to the longest
// name and is then written in place.)
void port_name(const std::string& name, uint32_t port, std::string& text) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  text.assign(name);
  text += ':';
  text.append(digits, end);
}

// What an op tells of its companions, taken when it is made (while it is
// at hand): whether it has an expansion factory, and whether it is a
// TensorArrayV3 or a Switch.
enum CompanionKind : uint8_t { kNoCompanions = 0, kCompanions = 1, kTensorArray = 2, kSwitch = 4 };

uint8_t companion_kind(const OpsBase& op) {
  if (op.yk_expand_factory() == nullptr) return kNoCompanions;
  const std::string_view type = op.type();
  return kCompanions | (same_text(type, optype::kTensorArrayV3.view()) ? kTensorArray : 0) |
         (same_text(type, optype::kSwitch.view()) ? kSwitch : 0);
}

// The ports of an op of companion kind `kind` that get a companion op,
// [first, last): none for an op of one output; else from the first port it
// hands on (a TensorArrayV3 keeps its handle, port 0) to the last port its
// consumers read, control inputs included. A Switch read at port 0 only
// gets both branches.
std::pair<uint32_t, uint32_t> companion_ports(uint8_t kind, uint32_t ports_read) {
  if (kind == kNoCompanions) return {0, 0};
  const uint32_t first = (kind & kTensorArray) != 0 ? 1 : 0;
  const uint32_t last = (kind & kSwitch) != 0 && ports_read == 1 ? 2 : ports_read;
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

// The failure of input `input_name` of node `consumer`, which names no node.
[[noreturn]] void no_producer(const std::string& consumer, const std::string& input_name) {
  throw CompileError("[ERROR] node " + consumer + ": input " + py::str_repr(input_name) +
                     " names no node of the graph");
}

// What the walk over the inputs learns of an input name some names before
// it links it: the name_hash of the producer's name (the text before any
// port, without the control mark), and whether the input name is that text
// as it stands (no port, no control mark).
struct NameAhead {
  uint64_t h = 0;
  bool plain = false;
  uint32_t candidate = 0;  // (NameIndex::candidate of h, once probed)
};

NameAhead name_ahead(std::string_view text) {
  if (text.empty()) return {};
  const bool control_mark = text.front() == '^';
  if (control_mark) text.remove_prefix(1);
  // Most inputs are a plain node name: hashed as it stands, and cut at the
  // port only when it has one.
  uint64_t colons = 0;
  const uint64_t h = name_hash<true>(text, &colons);
  if (colons == 0) return {h, !control_mark};
  return {name_hash(text.substr(0, text.find(':'))), false};
}

// Every input, in node order and each node's input order: the producer
// is the node bearing the name (as `by_name` has it). `ops` are the
// nodes' ops (for the names in messages); node x's inputs are
// facts.inputs [first_edge[x], first_edge[x + 1]).
std::vector<Edge> read_edges(const YKOpsGraph::NodeList& nodes, const NodeFacts& facts, const NameIndex& by_name,
                             const OpList& ops, const std::vector<uint32_t>& first_edge) {
  const std::vector<const std::string*>& inputs = facts.inputs;
  const uint32_t count = first_edge.back();
  std::vector<Edge> edges(count);
  Edge* next = edges.data();
  PortCounts ports_of(nodes, facts);
  // Input names, their texts, their first slots and the names these lead
  // to lie all over memory: some inputs before it is linked, each input
  // name is fetched (kFetch inputs before), its text (kText), it is hashed
  // and its first slot fetched (kHash), the slot read and the name it
  // leads to fetched (kProbe), and that name's text (kName). Only the link
  // itself reports faults, so they come in input order.
  // (The list of inputs goes on past the last input, with kInputsPast
  // empty names: the stages run on them without a bound check.)
  constexpr uint32_t kFetch = 32, kText = 24, kHash = 16, kProbe = 8, kName = 4;
  static_assert(kFetch <= kInputsPast);
  constexpr uint32_t kRing = 32;
  static_assert(kHash < kRing && (kRing & (kRing - 1)) == 0);
  NameAhead ahead[kRing];
  auto fetch = [&](uint32_t i) { __builtin_prefetch(inputs[i]); };
  auto text = [&](uint32_t i) { __builtin_prefetch(inputs[i]->data()); };
  auto hash = [&](uint32_t i) {
    ahead[i % kRing] = name_ahead(*inputs[i]);
    by_name.prefetch(ahead[i % kRing].h);
  };
  auto probe = [&](uint32_t i) {
    NameAhead& a = ahead[i % kRing];
    a.candidate = by_name.candidate(a.h);
    if (a.candidate != NameIndex::kNone) __builtin_prefetch(&facts.names[a.candidate]);
  };
  auto name = [&](uint32_t i) {
    const NameAhead& a = ahead[i % kRing];
    if (a.candidate != NameIndex::kNone) __builtin_prefetch(facts.names[a.candidate].data());
  };
  for (uint32_t i = 0; i < kFetch; ++i) fetch(i);
  for (uint32_t i = 0; i < kText; ++i) text(i);
  for (uint32_t i = 0; i < kHash; ++i) hash(i);
  for (uint32_t i = 0; i < kProbe; ++i) probe(i);
  for (uint32_t i = 0; i < kName; ++i) name(i);
  // The node named `name`, whose probe `a` was: the probe's candidate
  // when it bears the name (no slot before it has the hash's tag) and none
  // when the probe met a free slot first; else a find from the start.
  auto producer_of = [&by_name, &facts](std::string_view name, const NameAhead& a) {
    uint32_t at = a.candidate;
    if (at != NameIndex::kNone && !same_text(facts.names[at], name)) at = by_name.find(name, a.h);
#ifdef QUARLIX_CHECK_CACHES
    if (at != by_name.find(name, a.h))
      throw CompileError("[BUG] input " + py::str_repr(name) + ": the probe ahead and the find disagree");
#endif
    return at;
  };
  // The name of the node whose input edge `e` is, for a message: the last
  // node whose inputs start at or before it (nodes without inputs start
  // where the next one does).
  auto consumer = [&ops, &first_edge](uint32_t e) -> const std::string& {
    const auto next = std::upper_bound(first_edge.begin(), first_edge.end(), e);
    return ops[static_cast<std::size_t>(next - first_edge.begin()) - 1]->name();
  };
  for (uint32_t e = 0; e < count; ++e) {
    fetch(e + kFetch);
    text(e + kText);
    hash(e + kHash);
    probe(e + kProbe);
    name(e + kName);
    const std::string& input_name = *inputs[e];
    const NameAhead& a = ahead[e % kRing];
    if (input_name.empty()) throw CompileError("[ERROR] node " + consumer(e) + " has an empty input name");
    if (a.plain) {
      const uint32_t producer = producer_of(input_name, a);
      if (producer == NameIndex::kNone) no_producer(consumer(e), input_name);
      // A fixed count of ports always has port 0.
      if (!ports_of.fixed(producer)) {
        const std::optional<int64_t> ports = ports_of.of(producer);
        if (ports && *ports <= 0)
          port_error(consumer(e), input_name, InputName{input_name, 0, false},
                     nodes.Get(static_cast<int>(producer)), *ports);
      }
      *next++ = Edge{producer, 0, false};
      continue;
    }
    // (The producer's name is the text name_ahead hashed.)
    const InputName parsed = parse_input_name(input_name);
    const uint32_t producer = producer_of(parsed.node, a);
    if (producer == NameIndex::kNone) no_producer(consumer(e), input_name);
    if (!parsed.control) {
      const std::optional<int64_t> ports = ports_of.of(producer);
      if (ports && parsed.port >= *ports)
        port_error(consumer(e), input_name, parsed, nodes.Get(static_cast<int>(producer)), *ports);
    }
    if (parsed.port > UINT16_MAX)
      throw CompileError("[BUG] input name " + py::str_repr(input_name) + " has a port beyond 65535");
    *next++ = Edge{producer, static_cast<uint16_t>(parsed.port), parsed.control};
  }
  return edges;
}

// Where each node's op and companions go, and the first of their output
// buckets; one more entry for the end.
std::vector<Group::Place> place_groups(const NodeFacts& facts, const std::vector<Edge>& edges) {
  const std::vector<uint8_t>& kinds = facts.companion_kinds;
  const auto n = static_cast<uint32_t>(kinds.size());
  std::vector<Group::Place> places(static_cast<std::size_t>(n) + 1);
  // Without an op that has companions, each op and its one bucket stand
  // where its node does.
  if (std::all_of(kinds.begin(), kinds.end(), [](uint8_t kind) { return kind == kNoCompanions; })) {
    for (uint32_t x = 0; x <= n; ++x) places[x] = Group::Place{x, x};
    return places;
  }
  // The ports a producer is read at: one past the largest port its
  // consumers name, control inputs included.
  std::vector<uint32_t> ports(n, 0);
  for (const Edge& e : edges) ports[e.producer] = std::max<uint32_t>(ports[e.producer], e.port + 1u);
  Group::Place next{0, 0};
  for (uint32_t x = 0; x < n; ++x) {
    places[x] = next;
    const auto [first, last] = companion_ports(kinds[x], ports[x]);
    const uint32_t companions = last - first;
    next.op += 1 + companions;
    next.bucket += (companions != 0 ? last : 1) + companions;
  }
  places[n] = next;
  return places;
}

// The ops of a list at the places a run of entries names (an entry's `op`,
// or the entry itself): a list of them is made at its length at once, each
// entry written once (rather than the list filled with nulls first).
template <class Entry>
class OpsAt {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = OpPtr;
  using difference_type = std::ptrdiff_t;
  using pointer = const OpPtr*;
  using reference = const OpPtr&;

  OpsAt(const OpList& ops, const Entry* at) : _ops(ops.data()), _at(at) {}

  reference operator*() const {
    if constexpr (std::is_same_v<Entry, uint32_t>)
      return _ops[*_at];
    else
      return _ops[_at->op];
  }
  OpsAt& operator++() {
    ++_at;
    return *this;
  }
  OpsAt operator++(int) {
    OpsAt old = *this;
    ++_at;
    return old;
  }
  difference_type operator-(const OpsAt& other) const { return _at - other._at; }
  bool operator==(const OpsAt& other) const { return _at == other._at; }

 private:
  const OpPtr* _ops;
  const Entry* _at;
};

// The links of the final op list: each input's producer and the bucket its
// consumer joins there (in edge order), and the consumers of each bucket
// as final op positions.
class Links {
 public:
  // Node x's inputs are edges [first_edge[x], first_edge[x + 1]).
  Links(const std::vector<Group::Place>& places, const std::vector<Edge>& edges,
        const std::vector<uint32_t>& first_edge)
      : _places(places) {
    const auto n = static_cast<uint32_t>(places.size() - 1);
    const bool any_companions = places[n].op != n;
    _inputs.reserve(edges.size());
    if (any_companions) {
      for (const Edge& e : edges) _inputs.push_back(group(e.producer).link(e));
    } else {
      // Each op and its one bucket stand where its node does.
      for (const Edge& e : edges) _inputs.push_back(Group::Link{e.producer, e.producer});
    }
    // Consumers in registration order (consumers in node order, each
    // consumer's inputs in order); a port bucket of an op with companions
    // starts with its companion.
    _end.assign(places[n].bucket, 0);
    if (any_companions) {
      for (uint32_t x = 0; x < n; ++x) {
        const Group g = group(x);
        for (uint32_t k = 0; k < g.companions; ++k) ++_end[g.bucket + g.first_port + k];
      }
    }
    for (const Group::Link& l : _inputs) ++_end[l.bucket];
    uint32_t total = 0;
    for (uint32_t& end : _end) {
      const uint32_t count = end;
      end = total;
      total += count;
    }
    // From here on _end[b] is where bucket b's next entry goes; once all
    // are written, where it ends.
    _consumers.resize(total);
    if (any_companions) {
      for (uint32_t x = 0; x < n; ++x) {
        const Group g = group(x);
        for (uint32_t k = 0; k < g.companions; ++k) _consumers[_end[g.bucket + g.first_port + k]++] = g.op + 1 + k;
      }
    }
    for (uint32_t c = 0; c < n; ++c) {
      const uint32_t op = places[c].op;
      for (uint32_t e = first_edge[c]; e < first_edge[c + 1]; ++e) _consumers[_end[_inputs[e].bucket]++] = op;
    }
  }

  [[gnu::always_inline]] Group group(uint32_t x) const { return Group(_places[x], _places[x + 1]); }

  // The final producer of edge `e`.
  uint32_t input_op(uint32_t e) const { return _inputs[e].op; }

  // The readers of each op by place (see YKOpsGraph::readers), taken from
  // the buckets: an op's own buckets, then one per companion, lie in the
  // order of the ops.
  void take_readers(std::vector<uint32_t>& start, std::vector<uint32_t>& readers) {
    const auto n = static_cast<uint32_t>(_places.size() - 1);
    start.assign(static_cast<std::size_t>(_places[n].op) + 1, 0);
    auto begin = [this](uint32_t bucket) { return bucket == 0 ? 0 : _end[bucket - 1]; };
    for (uint32_t x = 0; x < n; ++x) {
      const Group g = group(x);
      start[g.op] = begin(g.bucket);
      for (uint32_t k = 0; k < g.companions; ++k) start[g.op + 1 + k] = begin(g.bucket + g.own_buckets + k);
    }
    start.back() = static_cast<uint32_t>(_consumers.size());
    readers = std::move(_consumers);
  }

  // The final producers of edges [first, last) in `graph`, in order.
  OpList producers(const OpList& graph, uint32_t first, uint32_t last) const {
    return OpList(OpsAt<Group::Link>(graph, _inputs.data() + first), OpsAt<Group::Link>(graph, _inputs.data() + last));
  }

  // The ops of buckets [first, last) of `graph`, in order.
  OpList consumers(const OpList& graph, uint32_t first, uint32_t last) const {
    const uint32_t begin = first == 0 ? 0 : _end[first - 1];
    const uint32_t end = _end[last - 1];
    return OpList(OpsAt<uint32_t>(graph, _consumers.data() + begin), OpsAt<uint32_t>(graph, _consumers.data() + end));
  }

 private:
  const std::vector<Group::Place>& _places;
  std::vector<Group::Link> _inputs;
  std::vector<uint32_t> _end;
  std::vector<uint32_t> _consumers;
};

}  // namespace

YKOpsGraph::YKOpsGraph(const NodeList& pb_nodes, OpLookup lookup) {
  // A parsed message is smaller than 2 GiB: node and input counts fit in
  // 32 bits.
  const auto n = static_cast<uint32_t>(pb_nodes.size());

  // One op per node, in node order; node x's inputs are edges
  // [first_edge[x], first_edge[x + 1]).
  // (The lists of one entry per node are written in place.)
  _graph.resize(n);
  std::vector<uint32_t> first_edge(static_cast<std::size_t>(n) + 1);
  OpMakerMemo maker_of(lookup);
  NodeFacts facts;
  facts.names.resize(n);
  facts.port_rules.resize(n);
  facts.companion_kinds.resize(n);
  // (Most nodes read one or two inputs.)
  facts.inputs.reserve(2 * std::size_t{n} + kInputsPast);
  // The name index is filled on the walk, while each name is at hand. Its
  // slot is a cache miss: it is asked for when the name is hashed, and the
  // name entered kEnterBehind nodes later (still in node order, so that a
  // second node of a name is the one refused).
  std::optional<NameIndex> by_name;
  by_name.emplace(facts.names, n);
  constexpr uint32_t kEnterBehind = 16;
  uint64_t hashes_behind[kEnterBehind];
  for (uint32_t x = 0; x < n; ++x) {
    const tensorflow::NodeDef& node = pb_nodes.Get(static_cast<int>(x));
    first_edge[x] = static_cast<uint32_t>(facts.inputs.size());
    for (const std::string& input : node.input()) {
      if (!input.empty() && input.front() == '^')
        _controls.push_back({x, static_cast<uint32_t>(facts.inputs.size()) - first_edge[x],
                             static_cast<uint32_t>(facts.inputs.size())});
      facts.inputs.push_back(&input);
    }
    const OpMaker maker = maker_of(node.op());
    if (!maker) {
      // A name borne twice before this node is the first fault.
      for (uint32_t y = x > kEnterBehind ? x - kEnterBehind : 0; y < x; ++y)
        by_name->add(y, hashes_behind[y % kEnterBehind]);
      throw CompileError("[ERROR] node " + node.name() + ": op type " + node.op() + " is not supported");
    }
    _graph[x] = on_node(node.name(), [&] { return made(maker, node.name(), &node.attr()); });
    facts.companion_kinds[x] = companion_kind(*_graph[x]);
    facts.names[x] = node.name();
    const uint64_t h = name_hash(node.name());
    by_name->prefetch(h);
    uint64_t& behind = hashes_behind[x % kEnterBehind];
    if (x >= kEnterBehind) by_name->add(x - kEnterBehind, behind);
    behind = h;
    facts.port_rules[x] = port_rule(node.op());
  }
  for (uint32_t x = n > kEnterBehind ? n - kEnterBehind : 0; x < n; ++x)
    by_name->add(x, hashes_behind[x % kEnterBehind]);
  first_edge[n] = static_cast<uint32_t>(facts.inputs.size());
  static const std::string kNoInput;
  facts.inputs.insert(facts.inputs.end(), kInputsPast, &kNoInput);

  std::vector<Edge> edges = read_edges(pb_nodes, facts, *by_name, _graph, first_edge);
  const std::vector<Group::Place> places = place_groups(facts, edges);
  // (Node x's op stands at places[x].op once the companions are in.)
  for (ControlInput& c : _controls) c.op = places[c.op].op;
  by_name.reset();
  facts = NodeFacts();
  Links links(places, edges, first_edge);
  edges = std::vector<Edge>();
  // (Until here a control input's `from` is its edge.)
  for (ControlInput& c : _controls) c.from = links.input_op(c.from);

  // The companions, right after their op, in port order.
  if (places[n].op != n) {
    _graph.resize(places[n].op);
    for (uint32_t x = n; x-- > 0 && places[x].op != x;) _graph[places[x].op] = std::move(_graph[x]);
    std::string name;
    for (uint32_t x = 0; x < n; ++x) {
      const Group g = links.group(x);
      const OpPtr& op = _graph[g.op];
      for (uint32_t k = 0; k < g.companions; ++k) {
        const uint32_t p = g.first_port + k;
        if (p > 0) port_name(op->name(), p, name);
        _graph[g.op + 1 + k] = made(op->yk_expand_factory(), p > 0 ? name : op->name(), nullptr);
      }
    }
  }

  // The final links, written into the ops (duplicates kept).
  for (uint32_t x = 0; x < n; ++x) {
    const Group g = links.group(x);
    const OpPtr& op = _graph[g.op];
    op->set_input_ops(links.producers(_graph, first_edge[x], first_edge[x + 1]));
    op->set_output_ops(links.consumers(_graph, g.bucket, g.bucket + g.own_buckets));
    for (uint32_t k = 0; k < g.companions; ++k) {
      const OpPtr& companion = _graph[g.op + 1 + k];
      companion->set_input_ops(OpList{op});
      const uint32_t bucket = g.bucket + g.own_buckets + k;
      companion->set_output_ops(links.consumers(_graph, bucket, bucket + 1));
    }
  }
  if (!_controls.empty()) links.take_readers(_reader_start, _readers);
}

}  // namespace quarlix

namespace quarlix {

namespace {

// The LoopCond of the loop whose pivot `op` is (an Identity of port 1 of a
// Switch on a LoopCond), or null when `op` is none.
const OpsBase* loop_pivot(const OpsBase& op) {
  if (op.type() != optype::kIdentity.view() || op._input_ops.empty()) return nullptr;
  const OpsBase& port = *op._input_ops[0];
  if (port.type() != optype::kSwitch_1.view() || port._input_ops.size() != 1 ||
      companion_port(port.name()) != 1)
    return nullptr;
  const OpsBase& sw = *port._input_ops[0];
  if (sw.type() != optype::kSwitch.view() || sw._input_ops.size() != 2 ||
      sw._input_ops[1]->type() != optype::kLoopCond.view())
    return nullptr;
  return sw._input_ops[1].get();
}

// Whether `op` is a Merge at the head of a while loop: one read by a Switch
// on the loop's LoopCond.
bool loop_head_merge(const OpsBase& op) {
  if (op.type() != optype::kMerge.view()) return false;
  for (const OpPtr& reader : op._output_ops) {
    if (!reader || reader->type() != optype::kSwitch.view() || reader->_input_ops.size() != 2) continue;
    if (reader->_input_ops[0].get() == &op && reader->_input_ops[1]->type() == optype::kLoopCond.view())
      return true;
  }
  return false;
}

// The number of data inputs of each op that has control inputs (they come
// after its data inputs): the slot of its first control input.
class DataInputs {
 public:
  void note(const OpsBase* op, uint32_t control_slot) {
    _ops.push_back(op);
    const uint32_t at = _index.add(static_cast<uint32_t>(_ops.size() - 1), KeyOf{this});
    if (at == AddressIndex::NONE) {
      _counts.push_back(control_slot);
    } else {
      _ops.pop_back();
      _counts[at] = std::min(_counts[at], control_slot);
    }
  }
  // The count noted for `op`, or its number of inputs.
  std::size_t of(const OpsBase& op) const {
    const uint32_t at = _index.find(&op, KeyOf{this});
    return at == AddressIndex::NONE ? op._input_ops.size() : _counts[at];
  }

 private:
  struct KeyOf {
    const DataInputs* d;
    const void* operator()(uint32_t e) const { return d->_ops[e]; }
  };
  std::vector<const OpsBase*> _ops;
  std::vector<uint32_t> _counts;
  AddressIndex _index;
};

// Whether what `op` reads changes from pass to pass of its loop: whether its
// data inputs lead, within the loop's frame (up to its Enters), to a Merge.
// `data_inputs` gives the number of data inputs of an op that has control
// inputs (they come after its data inputs).
bool varies_in_loop(const OpsBase& op0, const DataInputs& data_inputs) {
  std::vector<const OpsBase*> todo{&op0};
  AddressSet seen;
  seen.insert(&op0);
  while (!todo.empty()) {
    const OpsBase& op = *todo.back();
    todo.pop_back();
    if (op.type() == optype::kMerge.view()) return true;
    if (op.type() == optype::kEnter.view()) continue;
    const std::size_t n = data_inputs.of(op);
    for (std::size_t k = 0; k < n && k < op._input_ops.size(); ++k)
      if (seen.insert(op._input_ops[k].get())) todo.push_back(op._input_ops[k].get());
  }
  return false;
}

// Whether an op of type `type` never reads its control inputs (the
// sequencer places it in a branch or a loop's body by them).
bool reads_no_control_input(std::string_view type) {
  return type == optype::kConst.view() || type == optype::kIdentity.view();
}

// Whether an op of type `type` is one of the control-flow ops, which the
// sequencer places by every input they have.
bool control_flow_op(const std::string& type) {
  static const std::unordered_set<std::string> kFlow = {optype::kEnter.chars,         optype::kExit.chars,
                                                        optype::kMerge.chars,         optype::kSwitch.chars,
                                                        optype::kNextIteration.chars, optype::kLoopCond.chars};
  return kFlow.count(type) != 0;
}

// Every op a Switch leads to, through data or control inputs: the ops of
// conditionals and loops, and (taken the safe way) those after them. Found
// once, when first asked for, by the ops' places in the list (an op outside
// it, which a list just imported never leads to, is kept by its address).
class AfterSwitch {
 public:
  explicit AfterSwitch(const OpList& ops) : _ops(ops) {}
  bool holds(const OpsBase* op) {
    if (!_found) find();
    const uint32_t at = place(op);
    return at != AddressIndex::NONE ? _after[at] != 0 : _outside.contains(op);
  }

 private:
  uint32_t place(const OpsBase* op) const {
    return _places.find(op, [this](uint32_t k) -> const void* { return _ops[k].get(); });
  }
  void find() {
    _found = true;
    const OpText& kSwitch = kept_text<optype::kSwitch>();
    std::vector<uint32_t> switches;
    for (std::size_t k = 0; k < _ops.size(); ++k)
      if (_ops[k]->_type == kSwitch) switches.push_back(static_cast<uint32_t>(k));
    // (A model without a Switch needs no places: nothing is after one.)
    if (switches.empty()) return;
    auto key = [this](uint32_t k) -> const void* { return _ops[k].get(); };
    _places.reserve(_ops.size(), key);
    for (std::size_t k = 0; k < _ops.size(); ++k) _places.add(static_cast<uint32_t>(k), key);
    _after.assign(_ops.size(), 0);
    // Each op reached once: marked when it is first reached, then its
    // readers taken.
    std::vector<const OpsBase*> todo;
    auto reach = [&](const OpsBase* op) {
      const uint32_t at = place(op);
      if (at != AddressIndex::NONE) {
        if (_after[at] != 0) return;
        _after[at] = 1;
      } else if (!_outside.insert(op)) {
        return;
      }
      todo.push_back(op);
    };
    for (const uint32_t k : switches) reach(_ops[k].get());
    while (!todo.empty()) {
      const OpsBase* op = todo.back();
      todo.pop_back();
      for (const OpPtr& r : op->_output_ops)
        if (r) reach(r.get());
    }
  }
  const OpList& _ops;
  bool _found = false;
  AddressIndex _places;          // op -> its first place in _ops
  std::vector<char> _after;      // by place
  AddressSet _outside;
};

// The same answers, found through the readers the import noted by place:
// no op is looked up by its address. Used while every control input still
// reads the op at the place the import noted (`usable`) and every reader
// met is the op at its noted place; else the answers are AfterSwitch's.
class AfterSwitchByPlace {
 public:
  AfterSwitchByPlace(const OpList& ops, const YKOpsGraph& graph, bool usable)
      : _ops(ops), _start(graph.reader_start()), _readers(graph.readers()), _usable(usable), _general(ops) {}

  // Whether a Switch leads to `op`, which the import put at place `at`.
  bool holds(const OpsBase* op, uint32_t at) {
    if (!_found) {
      _found = true;
      _by_place = _usable && find();
    }
    if (!_by_place) return _general.holds(op);
    const bool after = !_after.empty() && _after[at] != 0;
#ifdef QUARLIX_CHECK_CACHES
    if (_ops[at].get() != op || after != _general.holds(op))
      throw CompileError("[BUG] op " + op->name() + ": whether a Switch leads to it differs from the walk by address");
#endif
    return after;
  }

 private:
  // False when a reader is not where the import noted it.
  bool find() {
    const std::size_t n = _ops.size();
    if (_start.size() != n + 1) return false;
    const OpText& kSwitch = kept_text<optype::kSwitch>();
    std::vector<uint32_t> todo;
    for (std::size_t k = 0; k < n; ++k)
      if (_ops[k]->_type == kSwitch) todo.push_back(static_cast<uint32_t>(k));
    if (todo.empty()) return true;
    _after.assign(n, 0);
    for (const uint32_t k : todo) _after[k] = 1;
    while (!todo.empty()) {
      const uint32_t at = todo.back();
      todo.pop_back();
      const OpList& readers = _ops[at]->_output_ops;
      const uint32_t first = _start[at];
      if (readers.size() != _start[at + 1] - first) return false;
      for (std::size_t k = 0; k < readers.size(); ++k) {
        // (An entry emptied is a reader unlinked.)
        if (!readers[k]) continue;
        const uint32_t r = _readers[first + k];
        if (_ops[r].get() != readers[k].get()) return false;
        if (_after[r] != 0) continue;
        _after[r] = 1;
        todo.push_back(r);
      }
    }
    return true;
  }

  const OpList& _ops;
  const std::vector<uint32_t>& _start;
  const std::vector<uint32_t>& _readers;
  const bool _usable;
  bool _found = false;
  bool _by_place = false;
  std::vector<char> _after;  // by place
  AfterSwitch _general;
};

// The readers unlinked from their producers' output lists: each unlink
// takes the reader's first entry still in its producer's list, as a search
// from the front would find it, but by position (a producer may have
// thousands of readers, each unlinked in turn). An entry taken is emptied at
// once (a walk over the readers passes over it, as over one gone); close_up
// closes the lists up.
class ReaderRemoval {
 public:
  // Unlinks input `slot` of `op`.
  void unlink(OpsBase& op, std::size_t slot) {
    const OpPtr from = op._input_ops[slot];
    op._input_ops.erase(op._input_ops.begin() + static_cast<std::ptrdiff_t>(slot));
    Producer& p = producer(*from);
    const uint32_t first = p.first.find(&op, Producer::KeyOf{&p});
    if (first == AddressIndex::NONE || p.current[first] == kNone) return;
    const uint32_t k = p.current[first];
    p.current[first] = p.next[k];
    from->_output_ops[k].reset();
    p.taken.push_back(k);
  }

  // Takes the emptied entries out of their lists, keeping the order of the
  // rest.
  void close_up() {
    for (auto& [from, p] : _producers) {
      if (p.taken.empty()) continue;
      std::sort(p.taken.begin(), p.taken.end());
      OpList& readers = from->_output_ops;
      std::size_t out = p.taken.front(), t = 0;
      for (std::size_t k = out; k < readers.size(); ++k) {
        if (t < p.taken.size() && p.taken[t] == k) {
          ++t;
          continue;
        }
        readers[out++] = readers[k];
      }
      readers.resize(out);
      p.taken.clear();
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Producer {
    std::vector<const OpsBase*> readers;  // the list as it was first met
    AddressIndex first;                   // reader -> its first entry
    std::vector<uint32_t> current;        // a reader's first entry -> its first entry not taken
    std::vector<uint32_t> next;           // entry -> the reader's next entry
    std::vector<uint32_t> taken;
    struct KeyOf {
      const Producer* p;
      const void* operator()(uint32_t k) const { return p->readers[k]; }
    };
  };
  // A producer's entries by reader, taken when one of its readers is first
  // unlinked (its list changes only here until close_up).
  Producer& producer(OpsBase& from) {
    const auto [it, added] = _producers.try_emplace(&from);
    Producer& p = it->second;
    if (added) {
      const OpList& readers = from._output_ops;
      const std::size_t n = readers.size();
      p.readers.resize(n);
      for (std::size_t k = 0; k < n; ++k) p.readers[k] = readers[k].get();
      p.next.assign(n, kNone);
      p.current.assign(n, kNone);
      // Each reader's entries chained in order, from its first on.
      std::vector<uint32_t> last(n, kNone);
      p.first.reserve(n, Producer::KeyOf{&p});
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t first = p.first.add(k, Producer::KeyOf{&p});
        if (first == AddressIndex::NONE) {
          p.current[k] = k;
          last[k] = k;
        } else {
          p.next[last[first]] = k;
          last[first] = k;
        }
      }
    }
    return p;
  }
  std::unordered_map<OpsBase*, Producer> _producers;
};

}  // namespace

void unlink_control_inputs(YKOpsGraph& graph) {
  OpList& ops = graph.ops();
  const std::vector<YKOpsGraph::ControlInput>& controls = graph.control_inputs();
  DataInputs data_inputs;
  for (const YKOpsGraph::ControlInput& c : controls) data_inputs.note(ops[c.op].get(), c.slot);
  // Whether each control input reads the op at the place the import noted
  // (the walk below unlinks only slots after those still to come).
  const bool as_imported = std::all_of(controls.begin(), controls.end(), [&ops](const YKOpsGraph::ControlInput& c) {
    return c.op < ops.size() && c.from < ops.size() && c.slot < ops[c.op]->_input_ops.size() &&
           ops[c.op]->_input_ops[c.slot] == ops[c.from];
  });
  AfterSwitchByPlace after_switch(ops, graph, as_imported);
  ReaderRemoval removal;
  // The producers' lists are closed up however the walk ends.
  struct CloseUp {
    ReaderRemoval& removal;
    ~CloseUp() { removal.close_up(); }
  } close_up{removal};
  auto unlink = [&removal](OpsBase& op, std::size_t slot) { removal.unlink(op, slot); };
  // Later slots first, so that the slots of earlier ones stay where they were.
  for (auto c = controls.rbegin(); c != controls.rend(); ++c) {
    OpsBase& op = *ops[c->op];
    if (c->slot >= op._input_ops.size()) continue;
    const OpsBase& from = *op._input_ops[c->slot];
    if (reads_no_control_input(op.type())) {
      // Kept where it places the op in a branch or a body. On a constant,
      // one from an op no Switch leads to only orders two ops, and would
      // make a constant (a filter, say) look read by another op.
      if (op.type() == optype::kConst.view() && !after_switch.holds(&from, c->from)) unlink(op, c->slot);
      continue;
    }
    if (const OpsBase* loop_cond = loop_pivot(from)) {
      // A loop whose predicate reads no loop variable runs its body never (or
      // for ever): there the pivot's control input is all that keeps an op of
      // the body that reads only invariants from running, and no op can take
      // its place. An op that reads a loop variable is in the body by its data.
      if (!varies_in_loop(*loop_cond, data_inputs) && !varies_in_loop(op, data_inputs))
        throw CompileError("[ERROR] op " + op.name() + " reads only loop invariants in a while loop whose predicate " +
                           loop_cond->name() + " reads no loop variable: it cannot be kept in the loop's body");
    } else if (loop_head_merge(from) && (op.type() == optype::kSwitch.view() || !control_flow_op(op.type()))) {
      // An op of a loop's condition that reads only invariants (a limit
      // worked out from an input, or a conditional's pivot Switch there) is
      // kept after the loop's first Merge by a control input from it. Such an
      // op gives the same value on every pass, and the Merge runs before the
      // condition on every pass anyway, so the order needs no input of its own.
    } else if (after_switch.holds(&from, c->from)) {
      if (control_flow_op(op.type())) continue;
      throw CompileError("[ERROR] op " + op.name() + " has a control input from " + from.name() +
                         ", which a Switch leads to: after a Switch only constants, Identities, control-flow ops "
                         "and the loop-invariant ops of a while loop's body may have control inputs");
    }
    unlink(op, c->slot);
  }
}

}  // namespace quarlix
