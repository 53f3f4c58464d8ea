// The gate maps: the rules that give an op its map from what it reads, and
// settling every op's map to a fixed point (settle_gates).
//
// An op depends on the ports of predicates: a Switch's port on its own port
// of the Switch's predicate (predicate_value) and on what the Switch
// depends on; a Merge on what either input depends on (a loop's head Merge
// on its entries, not its back edge); any other op on what all its inputs
// depend on, but for the loop an Exit it reads leaves. Equal maps are kept
// once (gate_id) and an op holds the number of its map.
//
// note_dependents notes, once per list, which ops read each op's gates.
// settle_gates then works the ops out in list order, the first time every
// op, then again those that read one that changed; an op whose map is that
// of one of its inputs, or of a port or a Merge of two maps seen just
// before, takes that map by number (settle_op). Sanitizer builds check each
// such shortcut against the general rules (gates_from_inputs, merge_gates),
// and every op's map at the end. The rules look the predicates of a long
// map up in an index (GateIndex) rather than scanning it for each entry of
// another, so an op costs the length of the maps it reads, however deep the
// nest of loops and conditionals it stands in.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

namespace sequencer_detail {

namespace {

// either_of with `in_a(p)` and `in_b(p)` the ports `a` and `b` need of p.
template <typename InA, typename InB>
void either_of_by(const GateMap& a, const GateMap& b, bool& exact, GateMap& shared, InA in_a, InB in_b) {
  auto all_of = [](const GateMap& x, auto in_y) {
    for (const auto& [p, bits] : x)
      if (in_y(p) != bits) return false;
    return true;
  };
  // b needs all of a: a runs whenever b does.
  if (all_of(a, in_b)) {
    shared = a;
    return;
  }
  if (all_of(b, in_a)) {
    shared = b;
    return;
  }
  shared.clear();
  std::size_t differing = 0;
  for (const auto& [p, bits] : a) {
    const unsigned other = in_b(p);
    if (other == bits)
      shared.emplace_back(p, bits);
    else if (other != 0u && (other | bits) == 3u)
      ++differing;
    else
      differing += 2;
  }
  for (const auto& [p, bits] : b)
    if (in_a(p) == 0u) differing += 2;
  if (differing != 1) exact = false;
}

}  // namespace

// (passes.h)
void either_of(const GateMap& a, const GateMap& b, bool& exact, GateMap& shared) {
  either_of_by(
      a, b, exact, shared, [&](const OpConnectDecoration* p) { return gate_of(a, p); },
      [&](const OpConnectDecoration* p) { return gate_of(b, p); });
}

// (passes.h)
void either_of(const GateMap& a, const GateMap& b, bool& exact, GateMap& shared, GateIndex& ia, GateIndex& ib) {
  if (a.size() * b.size() <= GateIndex::kLong * GateIndex::kLong) {
    either_of(a, b, exact, shared);
    return;
  }
  // Each lookup in an index.
  ia.index(a);
  ib.index(b);
  auto in = [](const GateMap& g, const GateIndex& index) {
    return [&g, &index](const OpConnectDecoration* p) {
      const uint32_t k = index.find(p);
      return k == GateIndex::kNoEntry ? 0u : g[k].second;
    };
  };
  either_of_by(a, b, exact, shared, in(a, ia), in(b, ib));
}

// (passes.h)
void add_ports(GateMap& out, const GateMap& from, const OpConnectDecoration* skip, GateIndex& index) {
  for (const auto& [pred, bits] : from) {
    if (pred == skip) continue;
    const uint32_t k = index.find(pred);
    if (k == GateIndex::kNoEntry) {
      index.note(pred, static_cast<uint32_t>(out.size()));
      out.emplace_back(pred, bits);
    } else {
      out[k].second |= bits;
    }
  }
}

}  // namespace sequencer_detail

bool OpsConnectManager::is_acyclic_merge(OpConnectDecoration& op) const {
  if (!is(op, Kind::Merge)) return false;
  for (std::size_t k = 0; k < op.input_ops().size(); ++k)
    if (input(op, k).pos() > op.pos()) return false;
  return true;
}

bool OpsConnectManager::is_back_edge(OpConnectDecoration& merge, std::size_t k) const {
  OpConnectDecoration* in = &input(merge, k);
  if (is(*in, Kind::MergePort) && !in->input_ops().empty() && in->input_ops()[0]) in = &input(*in, 0);
  return is(*in, Kind::NextIteration);
}

bool OpsConnectManager::is_loop_head(OpConnectDecoration& op) const {
  for (std::size_t k = 0; is(op, Kind::Merge) && k < op.input_ops().size(); ++k)
    if (op.input_ops()[k] && is_back_edge(op, k)) return true;
  return false;
}

OpConnectDecoration& OpsConnectManager::kept_predicate_value(OpConnectDecoration& op) const {
  const auto at = static_cast<uint32_t>(op.pos());
  if (!_kept_predicates) _kept_predicates = std::make_unique<KeptPredicate[]>(kKeptPredicates);
  KeptPredicate& kept = _kept_predicates[at % kKeptPredicates];
  if (kept.op == at) {
#ifdef QUARLIX_CHECK_CACHES
    if (&predicate_value(op) != &item(kept.value))
      throw CompileError("[BUG] sequencer: the predicate value kept for op " + op.name() + " is not the one its chain gives");
#endif
    return item(kept.value);
  }
  OpConnectDecoration& value = predicate_value(op);
  kept = KeptPredicate{at, static_cast<uint32_t>(value.pos())};
  return value;
}

OpConnectDecoration& OpsConnectManager::predicate_value(OpConnectDecoration& op) const {
  OpConnectDecoration* cur = &op;
  // A chain longer than the list came back to an op it passed.
  for (std::size_t steps = 1;; ++steps) {
    const Kind kind = cur->kind();
    if (cur->input_ops().empty() || !cur->input_ops()[0]) return *cur;
    if (kind == Kind::Identity || kind == Kind::Enter || kind == Kind::LoopCond || kind == Kind::StopGradient) {
      cur = &input(*cur, 0);
    } else if (kind == Kind::SwitchPort && !cur->input_ops().empty() && cur->input_ops()[0] &&
               is(*ptr(cur->input_ops()[0]), Kind::Switch)) {
      // A Switch's port carries what the Switch passes on.
      cur = &input(input(*cur, 0), 0);
    } else {
      return *cur;
    }
    if (steps > size())
      throw CompileError("[BUG] the predicate chain of op " + op.name() + " loops at op " + cur->name());
  }
}

const OpConnectDecoration* OpsConnectManager::switch_on(const OpConnectDecoration* pred) const {
  for (std::size_t j = 0; j < size(); ++j) {
    OpConnectDecoration& sw = at(j);
    if (is(sw, Kind::Switch) && sw.input_ops().size() > 1 && sw.input_ops()[1] &&
        &predicate_value(as_conn(sw.input_ops()[1])) == pred)
      return &sw;
  }
  return nullptr;
}

void OpsConnectManager::gates_from_inputs(OpConnectDecoration& op, GateMap& out) {
  out.clear();
  if (is(op, Kind::LoopWait)) {
    // A LoopWait runs right before its Switch, whenever that runs.
    for (OpDecorationBase* o : op.output_ops())
      if (o && is(*o, Kind::Switch)) {
        out = read_gates(op, as_conn(o));
        return;
      }
    return;
  }
  if (is(op, Kind::DivReciprocal)) {
    // The reciprocal step of a division exists only for it and hands over
    // into it: it runs when its division does, and, as any op, only where
    // its divisor runs (a divisor in a loop's body keeps the division there).
    for (OpDecorationBase* o : op.output_ops())
      if (o) {
        out = read_gates(op, as_conn(o));
        break;
      }
  }
  if (is(op, Kind::Merge)) {
    merge_gates(op, out);
    return;
  }
  // Any other op runs only when all its inputs run. A loop is left once,
  // whenever it was entered: what reads an Exit no longer depends on the
  // loop's predicate.
  // (Once long, `out` is looked up in an index kept as it grows.)
  bool indexed = false;
  for (OpDecorationBase* in_base : op.input_ops()) {
    if (!in_base) continue;
    const OpConnectDecoration& in = as_conn(in_base);
    const GateMap& in_gates = read_gates(op, in);
    if (in_gates.empty()) continue;
    const OpConnectDecoration* left = exit_predicate(as_conn(in_base));
    if (out.empty()) {
      // The first map is taken as it is (a map names each predicate once).
      for (const auto& e : in_gates)
        if (e.first != left) out.push_back(e);
      continue;
    }
    if (!indexed && out.size() * in_gates.size() <= GateIndex::kLong * GateIndex::kLong) {
      add_ports(out, in_gates, left);
      continue;
    }
    if (!indexed) _index_a.index(out);
    indexed = true;
    add_ports(out, in_gates, left, _index_a);
  }
  auto port_of = [](OpConnectDecoration& companion, OpConnectDecoration& sw) -> std::ptrdiff_t {
    const DecList& ports = sw.output_ops();
    return std::find(ports.begin(), ports.end(), &companion) - ports.begin();
  };
  if (is(op, Kind::SwitchPort) && !op.input_ops().empty() && op.input_ops()[0]) {
    OpConnectDecoration& sw = as_conn(op.input_ops()[0]);
    const auto port = port_of(op, sw);
    if (is(sw, Kind::Switch) && port < 2) {
      const OpConnectDecoration* pred = &predicate_value(input(sw, 1));
      const unsigned bit = port == 0 ? 1u : 2u;
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == pred; });
      if (it == out.end())
        out.emplace_back(pred, bit);
      else
        it->second |= bit;
    }
  }
}

bool OpsConnectManager::merge_gates(OpConnectDecoration& op, GateMap& out) {
  // A Merge runs when either input runs; a loop head looks only at its
  // entry, not its back edge. An input that never runs counts for nothing;
  // when none runs, neither does the Merge.
  out.clear();
  const GateMap* first_never = nullptr;
  bool any = false;
  bool exact = true;
  bool indexed = false;
  // The inputs that decide: the Merge's own but for its back edge; for a
  // head Merge of a loop of several variables, the entries of all its head
  // Merges, which run together, whenever the loop is entered: when all its
  // entries run (a variable may start from a value of the block around the
  // loop, another from a value taken in from further out, which runs
  // whenever the program does). The Enters its condition reads are entries
  // too: the head runs as one, where its condition can be tested (a loop
  // whose counter starts from a constant of the top and whose limit is taken
  // in from a branch runs in that branch).
  const bool together = !_head_group_of.empty() && _head_group_of[op.pos()] != 0;
  _entries.clear();
  if (together) {
    const uint32_t group = _head_group_of[op.pos()] - 1;
    for (uint32_t p : _head_groups[group])
      for (std::size_t k = 0; k < item(p).input_ops().size(); ++k)
        if (item(p).input_ops()[k] && !is_back_edge(item(p), k)) _entries.push_back(&as_conn(item(p).input_ops()[k]));
    for (uint32_t p : _head_group_enters[group]) _entries.push_back(&item(p));
  }
  for (std::size_t k = 0; !together && k < op.input_ops().size(); ++k)
    if (op.input_ops()[k] && !is_back_edge(op, k)) _entries.push_back(&as_conn(op.input_ops()[k]));
  for (OpConnectDecoration* entry : _entries) {
    OpConnectDecoration& in = *entry;
    read_gates(op, in);
    if (in.never_runs()) {
      if (!first_never) first_never = &in.gates();
      continue;
    }
    // Most inputs are no Exit: their gates are read where they are.
    const GateMap* g = &in.gates();
    if (const OpConnectDecoration* left = exit_predicate(in)) {
      _stripped = *g;
      _stripped.erase(std::remove_if(_stripped.begin(), _stripped.end(), [&](const auto& e) { return e.first == left; }),
                      _stripped.end());
      g = &_stripped;
    }
    if (!any) {
      out = *g;
    } else if (together) {
      // (`out` indexed once it is long, and kept so as it grows.)
      if (!indexed && out.size() * g->size() <= GateIndex::kLong * GateIndex::kLong) {
        add_ports(out, *g, nullptr);
      } else {
        if (!indexed) _index_a.index(out);
        indexed = true;
        add_ports(out, *g, nullptr, _index_a);
      }
    } else {
      either_of(out, *g, exact, _either, _index_a, _index_b);
      out.swap(_either);
    }
    any = true;
  }
  if (!any && first_never) out = *first_never;
  return exact;
}

bool OpsConnectManager::pair_merge_gates(OpConnectDecoration& op, uint32_t& id, bool& exact) {
  const DecList ins = op.input_ops();
  if (ins.size() != 2) return false;
  OpDecorationBase* const in0 = ins[0];
  OpDecorationBase* const in1 = ins[1];
  if (!in0 || !in1 || is(*in0, Kind::Exit) || is(*in1, Kind::Exit)) return false;
  const uint32_t a = as_conn(in0)._gates;
  const uint32_t b = as_conn(in1)._gates;
  if (_gate_never[a] || _gate_never[b] || is_back_edge(op, 0) || is_back_edge(op, 1)) return false;
  read_gates(op, as_conn(in0));
  read_gates(op, as_conn(in1));
  // Mostly one Merge after another joins the same two maps.
  if (!_last_pair.known || _last_pair.a != a || _last_pair.b != b) {
    bool ok = true;
    either_of(*_gate_at[a], *_gate_at[b], ok, _either, _index_a, _index_b);
    _last_pair = MergePair{a, b, gate_id(_either), ok, true};
  }
  id = _last_pair.id;
  exact = _last_pair.exact;
  return true;
}

GateMap OpsConnectManager::without_exit(OpConnectDecoration& op) const {
  GateMap out = op.gates();
  if (const OpConnectDecoration* left = exit_predicate(op))
    out.erase(std::remove_if(out.begin(), out.end(), [&](const auto& e) { return e.first == left; }), out.end());
  return out;
}

const OpConnectDecoration* OpsConnectManager::loop_left_by(OpConnectDecoration& op) const {
  if (!is(op, Kind::Exit) || op.input_ops().empty() || !op.input_ops()[0]) return nullptr;
  OpConnectDecoration& port = as_conn(op.input_ops()[0]);
  if (!is(port, Kind::SwitchPort) || port.input_ops().empty() || !port.input_ops()[0]) return nullptr;
  OpConnectDecoration& sw = as_conn(port.input_ops()[0]);
  if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[1]) return nullptr;
  return &kept_predicate_value(input(sw, 1));
}

std::size_t OpsConnectManager::gate_hash(const GateMap& gates) {
  std::size_t hash = gates.size();
  for (const auto& [p, bits] : gates)
    hash = (hash ^ (reinterpret_cast<std::uintptr_t>(p) * 4 + bits)) * 0x9E3779B97F4A7C15ull;
  return hash;
}

uint32_t OpsConnectManager::gate_id(const GateMap& gates) {
  if (gates.empty()) return 0;
  const std::size_t hash = gate_hash(gates);
  const auto [lo, hi] = _gate_ids.equal_range(hash);
  for (auto it = lo; it != hi; ++it)
    if (_gate_maps[it->second] == gates) return it->second;
  if (_gate_maps.size() >= UINT32_MAX) throw CompileError("[BUG] sequencer: too many gate maps");
  const auto id = static_cast<uint32_t>(_gate_maps.size());
  _gate_at.push_back(&_gate_maps.emplace_back(gates));
  _gate_never.push_back(never(gates) ? 1 : 0);
  _gate_ids.emplace(hash, id);
  return id;
}

void OpsConnectManager::set_gates(OpConnectDecoration& op, const GateMap& gates) { op._gates = gate_id(gates); }

bool OpsConnectManager::port_gates(OpConnectDecoration& op, uint32_t& id) {
  // A port of a Switch (its only input) depends on what the Switch depends
  // on and on its own port of the Switch's predicate (see
  // gates_from_inputs).
  if (op.input_ops().size() != 1 || !op.input_ops()[0]) return false;
  OpConnectDecoration& sw = as_conn(op.input_ops()[0]);
  if (!is(sw, Kind::Switch)) return false;
  // The port it is: its place among the Switch's outputs, by position.
  const uint32_t* const links = link_positions() + sw.links_at();
  const uint32_t* const ports = links + sw.input_count();
  uint32_t port = 0;
  while (port < sw.output_count() && ports[port] != op.pos()) ++port;
  if (port >= 2) return false;
  read_gates(op, sw);
  // Switches mostly read one predicate one after the other: the last op
  // read as one is kept with the value it carries.
  const uint32_t reads = sw.input_count() > 1 ? links[1] : DecList::kNone;
  if (reads == DecList::kNone || reads != _last_read) {
    _last_value = &predicate_value(input(sw, 1));
    _last_read = reads;
  }
  const OpConnectDecoration* pred = _last_value;
  const unsigned bit = port == 0 ? 1u : 2u;
  // Ports of one predicate mostly follow each other: the last map made
  // for each port number is kept (maps keep their numbers).
  PortGates& last = _last_port[port];
  if (last.pred == pred && last.from == sw._gates) {
    id = last.id;
    return true;
  }
  _port_map = sw.gates();
  auto it = std::find_if(_port_map.begin(), _port_map.end(), [&](const auto& e) { return e.first == pred; });
  if (it == _port_map.end())
    _port_map.emplace_back(pred, bit);
  else
    it->second |= bit;
  id = gate_id(_port_map);
  last = PortGates{pred, sw._gates, id};
  return true;
}

const GateMap& OpsConnectManager::read_gates(const OpConnectDecoration&, const OpConnectDecoration& op) {
  return op.gates();
}

unsigned OpsConnectManager::gate_in(uint32_t id, const OpConnectDecoration* pred) {
  const GateMap& g = *_gate_at[id];
  if (g.size() <= 8) return gate_of(g, pred);
  if (_gate_sorted.size() <= id) _gate_sorted.resize(id + 1);
  GateMap& sorted = _gate_sorted[id];
  if (sorted.empty()) {
    sorted = g;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& x, const auto& y) { return std::less<const OpConnectDecoration*>()(x.first, y.first); });
  }
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), pred, [](const auto& e, const OpConnectDecoration* p) {
    return std::less<const OpConnectDecoration*>()(e.first, p);
  });
  return it != sorted.end() && it->first == pred ? it->second : 0u;
}

bool OpsConnectManager::same_gates_as_input(OpConnectDecoration& op, uint32_t& id) {
  const Kind kind = op.kind();
  if (kind == Kind::DivReciprocal) return false;
  if (kind == Kind::LoopWait) {
    // The gates of the op it hands over into (see gates_from_inputs).
    for (OpDecorationBase* o : op.output_ops())
      if (o && is(*o, Kind::Switch)) {
        read_gates(op, as_conn(o));
        id = as_conn(o)._gates;
        return true;
      }
    id = 0;
    return true;
  }
  if (kind == Kind::Merge || kind == Kind::SwitchPort) return false;
  // Any other op: when the inputs that depend on some port all carry one
  // map, and none of them is an Exit (whose loop its reader leaves), the
  // op carries that map. (What it read before an Exit is read again when
  // its gates are worked out.)
  id = 0;
  for (OpDecorationBase* in_base : op.input_ops()) {
    if (!in_base) continue;
    const OpConnectDecoration& in = as_conn(in_base);
    if (in.kind() == Kind::Exit) return false;
    read_gates(op, in);
    if (in._gates == 0 || in._gates == id) continue;
    if (id != 0) return false;
    id = in._gates;
  }
  return true;
}
#ifdef QUARLIX_CHECK_CACHES
void OpsConnectManager::check_gate_shortcut(OpConnectDecoration& op, uint32_t id, bool exact, const char* path) {
  GateMap general;
  const bool general_exact = is(op, Kind::Merge) ? merge_gates(op, general) : (gates_from_inputs(op, general), true);
  GateMap cached = gate_map(id);
  std::sort(general.begin(), general.end());
  std::sort(cached.begin(), cached.end());
  if (cached != general || (is(op, Kind::Merge) && exact != general_exact))
    throw CompileError(std::string("[BUG] sequencer: ") + path + " gives op " + op.name() +
                       " other gates than its inputs do");
}
#endif

// (passes.h)
void sequencer_detail::as_spans(std::vector<std::pair<uint32_t, uint32_t>>& pairs, std::size_t n, std::vector<uint32_t>& at,
              std::vector<uint32_t>& values) {
  at.assign(n + 1, 0);
  // No pairs: every span is empty.
  if (pairs.empty()) {
    values.clear();
    return;
  }
  for (const auto& p : pairs) ++at[p.first + 1];
  for (std::size_t i = 0; i < n; ++i) at[i + 1] += at[i];
  values.resize(pairs.size());
  // Pairs mostly come by ascending value: placed by position in the order
  // they come, each span is ascending then. Else they are sorted first.
  if (!std::is_sorted(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.second < y.second; }))
    std::sort(pairs.begin(), pairs.end());
  // A value placed again in its span lands next to the same value: the
  // spans are thinned out below only when that happened.
  std::vector<uint32_t> fill(at.begin(), at.end() - 1);
  bool repeats = false;
  for (const auto& p : pairs) {
    uint32_t& f = fill[p.first];
    if (f != at[p.first] && values[f - 1] == p.second) repeats = true;
    values[f++] = p.second;
  }
  if (!repeats) {
#ifdef QUARLIX_CHECK_CACHES
    for (std::size_t i = 0; i < n; ++i)
      for (uint32_t k = at[i] + 1; k < at[i + 1]; ++k)
        if (values[k] <= values[k - 1])
          throw CompileError("[BUG] sequencer: a span of positions is not ascending or holds a value twice");
#endif
    return;
  }
  // Each value once in its span.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t from = at[i], to = at[i + 1];
    at[i] = static_cast<uint32_t>(kept);
    for (uint32_t k = from; k < to; ++k)
      if (k == from || values[k] != values[k - 1]) values[kept++] = values[k];
  }
  at[n] = static_cast<uint32_t>(kept);
  values.resize(kept);
}

void OpsConnectManager::note_dependents() {
  const std::size_t n = size();
  // Every op's readers, grouped by the op read: two walks over the link
  // table, the first counting each reader once per op it reads, the
  // second placing it. The readers come in list order, so each span is
  // ascending.
  const uint32_t* const table = link_positions();
  // A reader reading one op twice counts once: found among its earlier
  // links for a reader of a few, else by the reader that last read the op
  // (kept for those readers alone, made when first needed).
  constexpr uint32_t kFewLinks = 4;
  std::vector<uint32_t> last;
  auto each_read = [&](auto&& take) {
    for (std::size_t i = 0; i < n; ++i) {
      const OpConnectDecoration& op = item(i);
      const Kind kind = op.kind();
      const uint32_t count =
          op.input_count() + (kind == Kind::LoopWait || kind == Kind::DivReciprocal ? op.output_count() : 0u);
      const uint32_t* const links = table + op.links_at();
      const auto reader = static_cast<uint32_t>(i);
      if (count <= kFewLinks) [[likely]] {
        for (uint32_t k = 0; k < count; ++k) {
          const uint32_t from = links[k];
          bool again = from == DecList::kNone;
          for (uint32_t j = 0; j < k; ++j) again = again || links[j] == from;
          if (!again) take(from, reader);
        }
        continue;
      }
      if (last.empty()) last.assign(n, DecList::kNone);
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t from = links[k];
        if (from == DecList::kNone || last[from] == reader) continue;
        last[from] = reader;
        take(from, reader);
      }
    }
  };
  _dependents_at.assign(n + 1, 0);
  uint32_t* const at = _dependents_at.data();
  each_read([&](uint32_t from, uint32_t) { ++at[from + 1]; });
  for (std::size_t i = 0; i < n; ++i) at[i + 1] += at[i];
  // (Every entry is placed below.)
  _dependents = std::make_unique_for_overwrite<uint32_t[]>(at[n]);
  // (The first walk's marks would hide every read from the second.)
  if (!last.empty()) std::fill(last.begin(), last.end(), DecList::kNone);
  // (Each span filled from its start, at[p] moving to its end: the start
  // of the next span, shifted back below.)
  uint32_t* const values = _dependents.get();
  each_read([&](uint32_t from, uint32_t reader) { values[at[from]++] = reader; });
  for (std::size_t i = n; i > 0; --i) at[i] = at[i - 1];
  at[0] = 0;
#ifdef QUARLIX_CHECK_CACHES
  {
    // The spans as they come from (op read, reader) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    auto reads_from = [&](const OpDecorationBase* from, std::size_t reader) {
      if (from) reads.emplace_back(static_cast<uint32_t>(from->pos()), static_cast<uint32_t>(reader));
    };
    for (std::size_t i = 0; i < n; ++i) {
      OpConnectDecoration& op = item(i);
      for (OpDecorationBase* in : op.input_ops()) reads_from(in, i);
      if (is(op, Kind::LoopWait) || is(op, Kind::DivReciprocal))
        for (OpDecorationBase* o : op.output_ops()) reads_from(o, i);
    }
    std::vector<uint32_t> spans_at, spans;
    as_spans(reads, n, spans_at, spans);
    if (spans_at != _dependents_at || !std::equal(spans.begin(), spans.end(), _dependents.get()))
      throw CompileError("[BUG] sequencer: the readers noted from the link table are not those the links give");
  }
#endif
  // A head Merge of a loop of several variables reads every entry of the
  // loop's head Merges and the Enters its condition reads: (entry, group).
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  const std::size_t groups = _head_group_of.empty() ? 0 : _head_groups.size();
  for (std::size_t g = 0; g < groups; ++g) {
    for (uint32_t p : _head_groups[g])
      for (OpDecorationBase* in : item(p).input_ops())
        if (in) entries.emplace_back(static_cast<uint32_t>(in->pos()), static_cast<uint32_t>(g));
    for (uint32_t p : _head_group_enters[g]) entries.emplace_back(p, static_cast<uint32_t>(g));
  }
  as_spans(entries, n, _entry_groups_at, _entry_groups);
  _group_queued.assign(groups, 0);
  _group_known.assign(groups, 0);
  _group_gates.assign(groups, GateMap{});
  _group_exact.assign(groups, 0);
}

void OpsConnectManager::add_body_ports(GateMap& g, const GateMap& body) {
  // The bodies' ports of the predicates `g` does not name yet (looked up
  // in an index of `g` when it is long).
  if (g.size() <= GateIndex::kLong) [[likely]] {
    for (const auto& [pred, bits] : body)
      if (gate_of(g, pred) == 0u) g.emplace_back(pred, bits);
    return;
  }
  _index_a.index(g);
  for (const auto& [pred, bits] : body) {
    const uint32_t k = _index_a.find(pred);
    if (k != GateIndex::kNoEntry && g[k].second != 0u) continue;
    _index_a.note(pred, static_cast<uint32_t>(g.size()));
    g.emplace_back(pred, bits);
  }
}

bool OpsConnectManager::settle_op(std::size_t i, GateMap& g) {
  OpConnectDecoration& op = item(i);
  const bool own_body = !_in_body.empty() && !_in_body[i].empty();
  uint32_t id = 0;
  if (!own_body && (is(op, Kind::SwitchPort) ? port_gates(op, id) : same_gates_as_input(op, id))) {
    // Its gates are a map some op already carries: taken by number.
#ifdef QUARLIX_CHECK_CACHES
    check_gate_shortcut(op, id, true, is(op, Kind::SwitchPort) ? "port_gates" : "same_gates_as_input");
#endif
    if (id == op._gates) return false;
    op._gates = id;
    return true;
  }
  if (is(op, Kind::Merge)) {
    if (bool exact = true; !own_body && pair_merge_gates(op, id, exact)) {
#ifdef QUARLIX_CHECK_CACHES
      check_gate_shortcut(op, id, exact, "pair_merge_gates");
#endif
      _merge_inexact[i] = exact ? 0 : 1;
      if (id == op._gates) return false;
      op._gates = id;
      return true;
    }
    if (const uint32_t group = _head_group_of.empty() ? 0 : _head_group_of[i]; group != 0) {
      // Every head Merge of the group comes out alike.
      if (!_group_known[group - 1]) {
        _group_exact[group - 1] = merge_gates(op, _group_gates[group - 1]) ? 1 : 0;
        _group_known[group - 1] = 1;
      }
      g = _group_gates[group - 1];
      _merge_inexact[i] = _group_exact[group - 1] ? 0 : 1;
#ifdef QUARLIX_CHECK_CACHES
      GateMap general;
      if (merge_gates(op, general) != (_group_exact[group - 1] != 0) || general != g)
        throw CompileError("[BUG] sequencer: the gates kept for the head Merges of op " + op.name() +
                           " are not those its entries give");
#endif
    } else {
      _merge_inexact[i] = merge_gates(op, g) ? 0 : 1;
    }
  } else {
    gates_from_inputs(op, g);
  }
  if (own_body) add_body_ports(g, _in_body[i]);
  if (g == std::as_const(op).gates()) return false;
  set_gates(op, g);
  return true;
}

[[gnu::flatten]] void OpsConnectManager::settle_gates(const std::vector<uint32_t>* start, std::vector<uint32_t>* changed) {
  const std::size_t n = size();
  _gates_worked_out = true;
  // Pass after pass, in list order, every op whose gates may have changed
  // is worked out again: at first every op (or those that gained a loop
  // body), then every op that reads the gates of one that changed. A reader
  // after that op follows in the same pass; one at or before it (a LoopWait
  // reads its Switch's, a division's reciprocal step its division's) in the
  // next pass. Any other op would come out as it is: its gates follow from
  // what it reads alone. One map is reused for every op: most come out as
  // they were.
  if (_dependents_at.size() != n + 1) note_dependents();
  // (The marks are all clear between calls.)
  if (_queued_now.size() != n) {
    _queued_now.assign(n, 0);
    _queued_next.assign(n, 0);
    _noted_changed.assign(n, 0);
    _merge_inexact.assign(n, 0);
  }
  const std::size_t changed_before = changed ? changed->size() : 0;
  // The pass under way, as a heap of positions (least first), and the next
  // (as they were queued).
  std::vector<uint32_t> now, next;
  if (start) {
    for (uint32_t i : *start)
      if (!_queued_now[i]) {
        _queued_now[i] = 1;
        now.push_back(i);
      }
    std::sort(now.begin(), now.end());
  } else {
    // Every op: the first pass walks the whole list (see below).
    std::fill(_queued_now.begin(), _queued_now.end(), 1);
    std::fill(_group_known.begin(), _group_known.end(), 0);
  }
  // (A list in ascending order is a heap already.)
  const auto later = std::greater<uint32_t>();
  GateMap g;
  for (std::size_t pass = 0;; ++pass) {
    if (pass > 2 * n + 4) throw CompileError("[BUG] sequencer: branch dependencies do not settle");
    // A pass of many ops walks the list from its first op and takes those
    // marked queued, in the order the heap gives them: the ops queued later
    // in the pass are only marked.
    // (Every op queued: the list is walked from its start.)
    const bool every_op = pass == 0 && !start;
    const bool walk = every_op ? n > 0 : now.size() > n / 16;
    std::size_t cursor = walk && !every_op ? now.front() : 0;
    if (walk) now.clear();
    for (;;) {
      uint32_t i = 0;
      if (walk) {
        while (cursor < n && !_queued_now[cursor]) ++cursor;
        if (cursor >= n) break;
        i = static_cast<uint32_t>(cursor++);
      } else {
        if (now.empty()) break;
        std::pop_heap(now.begin(), now.end(), later);
        i = now.back();
        now.pop_back();
      }
      _queued_now[i] = 0;
      if (!_head_group_of.empty() && _head_group_of[i] != 0) _group_queued[_head_group_of[i] - 1] = 0;
      if (!settle_op(i, g)) continue;
      if (changed && !_noted_changed[i]) {
        _noted_changed[i] = 1;
        changed->push_back(i);
      }
      auto queue = [&](uint32_t d) {
        if (d > i) {
          if (_queued_now[d]) return;
          _queued_now[d] = 1;
          if (walk) return;
          now.push_back(d);
          std::push_heap(now.begin(), now.end(), later);
        } else if (!_queued_next[d]) {
          _queued_next[d] = 1;
          next.push_back(d);
        }
      };
      for (uint32_t k = _dependents_at[i]; k < _dependents_at[i + 1]; ++k) queue(_dependents[k]);
      for (uint32_t k = _entry_groups_at[i]; k < _entry_groups_at[i + 1]; ++k) {
        // The group's Merges, once while none of them was worked out since
        // they were queued: each is then still queued, in this pass after
        // `i` (the pass takes positions in ascending order) or in the next.
        const uint32_t group = _entry_groups[k];
        _group_known[group] = 0;
        if (_group_queued[group]) {
#ifdef QUARLIX_CHECK_CACHES
          for (uint32_t m : _head_groups[group])
            if (!(m > i && _queued_now[m]) && !_queued_next[m])
              throw CompileError("[BUG] sequencer: head Merge " + item(m).name() + " is not queued with its group");
#endif
          continue;
        }
        for (uint32_t m : _head_groups[group]) queue(m);
        _group_queued[group] = 1;
      }
    }
    if (next.empty()) break;
    now.swap(next);
    next.clear();
    std::sort(now.begin(), now.end());
    for (uint32_t i : now) {
      _queued_next[i] = 0;
      _queued_now[i] = 1;
    }
  }
  if (changed)
    for (std::size_t k = changed_before; k < changed->size(); ++k) _noted_changed[(*changed)[k]] = 0;
  // The Merges whose inputs no gate map expresses, as their gates were
  // last worked out (from their inputs' final gates).
  _inexact_merges.clear();
  for (uint32_t i : _merges)
    if (_merge_inexact[i]) _inexact_merges.push_back(i);
#ifdef QUARLIX_CHECK_CACHES
  // Every op's gates are what it reads gives it.
  for (std::size_t i = 0; i < n; ++i) {
    OpConnectDecoration& op = item(i);
    GateMap general;
    const bool exact = is(op, Kind::Merge) ? merge_gates(op, general) : (gates_from_inputs(op, general), true);
    if (!_in_body.empty())
      for (const auto& [pred, bits] : _in_body[i])
        if (gate_of(general, pred) == 0u) general.emplace_back(pred, bits);
    GateMap kept = std::as_const(op).gates();
    std::sort(general.begin(), general.end());
    std::sort(kept.begin(), kept.end());
    if (general != kept || (is(op, Kind::Merge) && exact != !_merge_inexact[i]))
      throw CompileError("[BUG] sequencer: settle_gates leaves op " + op.name() + " with other gates than its inputs give");
  }
#endif
}

}  // namespace quarlix
