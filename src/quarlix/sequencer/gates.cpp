// The gates and the loops (_init_gates).
//
// Every op gets the ports of the predicates it depends on (its gate map),
// worked out from its inputs to a fixed point (settle_gates); equal maps are
// kept once and an op holds the number of its map. The while loops are
// found from their head Merges, with their heads (find_loops); a loop's back
// edges, every op that feeds only a loop's body, a conditional's Merge with
// an input there and an inner loop whose Exits are read only there join that
// body, and the gates settle again.
// Reading the gates: the predicate a Switch decides by (predicate_value),
// the loop an Exit leaves. check_merges refuses a Merge whose inputs no
// Switch keeps apart; keep_gates tells whether gates worked out for
// block_order still hold for the list as it is, and take_gates moves them
// to the list block_order reordered.
#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

namespace sequencer_detail {

// (passes.h)
void either_of(const GateMap& a, const GateMap& b, bool& exact, GateMap& shared) {
  if (needs_all_of(b, a)) {
    shared = a;
    return;
  }
  if (needs_all_of(a, b)) {
    shared = b;
    return;
  }
  shared.clear();
  std::size_t differing = 0;
  for (const auto& [p, bits] : a) {
    const unsigned other = gate_of(b, p);
    if (other == bits)
      shared.emplace_back(p, bits);
    else if (other != 0u && (other | bits) == 3u)
      ++differing;
    else
      differing += 2;
  }
  for (const auto& [p, bits] : b)
    if (gate_of(a, p) == 0u) differing += 2;
  if (differing != 1) exact = false;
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
    add_ports(out, in_gates, left);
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
      for (const auto& [pred, bits] : *g) {
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == pred; });
        if (it == out.end())
          out.emplace_back(pred, bits);
        else
          it->second |= bits;
      }
    } else {
      either_of(out, *g, exact, _either);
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
    either_of(*_gate_at[a], *_gate_at[b], ok, _either);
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

void OpsConnectManager::check_kept_gates() const {
  OpsConnectManager fresh(_raw_ops_list);
  fresh._init_gates();
  if (const std::string what = gates_differ(fresh); !what.empty())
    throw CompileError("[BUG] sequencer: the gates kept for the list differ from those worked out anew: " + what);
}
#endif

std::string OpsConnectManager::gates_differ(const OpsConnectManager& other) const {
  if (other.size() != size()) return "the number of ops";
  // A gate map as positions of its predicates and their ports, in order.
  using Plain = std::vector<std::pair<std::size_t, unsigned>>;
  auto plain = [](const GateMap& g) {
    Plain out;
    for (const auto& [pred, bits] : g) out.emplace_back(pred->pos(), bits);
    return out;
  };
  auto sorted = [&](const GateMap& g) {
    Plain p = plain(g);
    std::sort(p.begin(), p.end());
    return p;
  };
  for (std::size_t i = 0; i < size(); ++i)
    if (sorted(item(i).gates()) != sorted(other.item(i).gates())) return "the ports op " + item(i).name() + " depends on";
  for (std::size_t i = 0; i < size(); ++i)
    if (plain(item(i).gates()) != plain(other.item(i).gates())) return "the order of the map of op " + item(i).name();
  if (gate_map_count() != other.gate_map_count()) return "the number of gate maps";
  for (uint32_t id = 0; id < gate_map_count(); ++id)
    if (plain(gate_map(id)) != plain(other.gate_map(id)) || _gate_never[id] != other._gate_never[id])
      return "gate map " + std::to_string(id);
  for (std::size_t i = 0; i < size(); ++i) {
    const bool body = !_in_body.empty() && !_in_body[i].empty();
    const bool other_body = !other._in_body.empty() && !other._in_body[i].empty();
    if (item(i)._gates != other.item(i)._gates || body != other_body ||
        (body && plain(_in_body[i]) != plain(other._in_body[i])))
      return "op " + item(i).name();
  }
  if (_loops.size() != other._loops.size()) return "the number of loops";
  for (std::size_t l = 0; l < _loops.size(); ++l)
    if (_loops[l].pred->pos() != other._loops[l].pred->pos() || _loops[l].head != other._loops[l].head)
      return "loop of predicate " + _loops[l].pred->name();
  if (_loop_at != other._loop_at) return "the loops by predicate";
  if (_inexact_merges != other._inexact_merges) return "the Merges that no gate map expresses";
  if (_head_group_of != other._head_group_of || _head_groups != other._head_groups ||
      _head_group_enters != other._head_group_enters)
    return "the head Merges of the loops";
  return "";
}

namespace {

// (position, value) pairs as spans by position: the values of position i
// are values[at[i]] up to values[at[i + 1]], ascending, once each.
void as_spans(std::vector<std::pair<uint32_t, uint32_t>>& pairs, std::size_t n, std::vector<uint32_t>& at,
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

}  // namespace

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
  if (own_body)
    for (const auto& [pred, bits] : _in_body[i])
      if (gate_of(g, pred) == 0u) g.emplace_back(pred, bits);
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

const OpsConnectManager::Loop* OpsConnectManager::loop_of(const OpConnectDecoration* pred) const {
  if (!pred || _loop_at.empty() || pred->pos() >= _loop_at.size() || &item(pred->pos()) != pred) return nullptr;
  const uint32_t l = _loop_at[pred->pos()];
  return l == kNoPos ? nullptr : &_loops[l];
}

bool OpsConnectManager::switch_atom_on(const OpConnectDecoration& op, const OpConnectDecoration* pred) const {
  auto on = [&](const OpDecorationBase* sw) {
    return sw && is(*sw, Kind::Switch) && sw->input_ops().size() > 1 && sw->input_ops()[1] &&
           &kept_predicate_value(as_conn(sw->input_ops()[1])) == pred;
  };
  if (is(op, Kind::Switch)) return on(&op);
  if (is(op, Kind::SwitchPort)) return !op.input_ops().empty() && on(op.input_ops()[0]);
  if (is(op, Kind::LoopWait))
    for (OpDecorationBase* o : op.output_ops())
      if (on(o)) return true;
  return false;
}

std::vector<uint32_t> OpsConnectManager::condition_enters(OpConnectDecoration& loop_cond,
                                                          const std::vector<uint32_t>& heads) const {
  // Back from the LoopCond through what its condition reads, frame by
  // frame: an Exit leads into an inner loop's frame, an Enter out of it.
  // The loop's own head Merges end the way; an Enter of the loop's own
  // frame takes its value from outside.
  std::vector<uint32_t> out;
  std::vector<std::pair<OpConnectDecoration*, int>> todo{{&loop_cond, 0}};
  if (_condition_seen.size() != size() || _condition_walks == UINT32_MAX) {
    _condition_seen.assign(size(), 0);
    _condition_walks = 0;
  }
  const uint32_t walk = ++_condition_walks;
  auto seen = [&](const OpDecorationBase& op) -> bool {
    if (_condition_seen[op.pos()] == walk) return true;
    _condition_seen[op.pos()] = walk;
    return false;
  };
  seen(loop_cond);
  for (std::size_t next = 0; next < todo.size(); ++next) {
    const auto [op, depth] = todo[next];
    const int in_depth = depth - (is(*op, Kind::Enter) ? 1 : 0) + (is(*op, Kind::Exit) ? 1 : 0);
    if (in_depth < 0) continue;
    for (OpDecorationBase* in_base : op->input_ops()) {
      if (!in_base || is(*in_base, Kind::LoopWait)) continue;
      OpConnectDecoration& in = as_conn(in_base);
      if (seen(in)) continue;
      if (in_depth == 0 && std::find(heads.begin(), heads.end(), in.pos()) != heads.end()) continue;
      if (in_depth == 0 && is(in, Kind::Enter)) {
        out.push_back(static_cast<uint32_t>(in.pos()));
        continue;
      }
      todo.emplace_back(&in, in_depth);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void OpsConnectManager::group_loop_heads() {
  _head_group_of.clear();
  _head_groups.clear();
  _head_group_enters.clear();
  std::vector<OpConnectDecoration*> loop_conds;
  // A loop's predicate, for each group.
  std::vector<const OpConnectDecoration*> preds;
  // By the position of a predicate, its group's number (kNoPos: none).
  std::vector<uint32_t> group_at;
  bool several = false;
  for (uint32_t i : _switches) {
    OpConnectDecoration& sw = item(i);
    if (sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) continue;
    OpConnectDecoration& m = as_conn(sw.input_ops()[0]);
    if (!is_loop_head(m) || !is(get_root_pred(input(sw, 1)), Kind::LoopCond)) continue;
    const OpConnectDecoration* pred = &kept_predicate_value(input(sw, 1));
    if (group_at.empty()) group_at.assign(size(), kNoPos);
    if (group_at[pred->pos()] == kNoPos) group_at[pred->pos()] = static_cast<uint32_t>(preds.size());
    const std::size_t g = group_at[pred->pos()];
    if (g == preds.size()) {
      preds.push_back(pred);
      _head_groups.emplace_back();
      loop_conds.push_back(&get_root_pred(input(sw, 1)));
    }
    _head_groups[g].push_back(static_cast<uint32_t>(m.pos()));
  }
  // Each head Merge once in its group, where the first Switch on it put it.
  std::vector<uint32_t> listed_in(group_at.empty() ? 0 : size(), 0);
  for (std::size_t g = 0; g < _head_groups.size(); ++g) {
    std::vector<uint32_t>& heads = _head_groups[g];
    const auto stamp = static_cast<uint32_t>(g + 1);
    heads.erase(std::remove_if(heads.begin(), heads.end(),
                               [&](uint32_t p) { return std::exchange(listed_in[p], stamp) == stamp; }),
                heads.end());
    several = several || heads.size() > 1;
  }
  for (std::size_t g = 0; g < _head_groups.size(); ++g) {
    _head_group_enters.push_back(condition_enters(*loop_conds[g], _head_groups[g]));
    several = several || !_head_group_enters.back().empty();
  }
  if (!several) {
    _head_groups.clear();
    _head_group_enters.clear();
    return;
  }
  _head_group_of.assign(size(), 0);
  for (std::size_t g = 0; g < _head_groups.size(); ++g)
    for (uint32_t p : _head_groups[g]) _head_group_of[p] = static_cast<uint32_t>(g + 1);
}

OpConnectDecoration* OpsConnectManager::head_of_back_edge(OpConnectDecoration& next) const {
  if (!is(next, Kind::NextIteration) || next.output_ops().empty() || !next.output_ops()[0]) return nullptr;
  OpConnectDecoration* head = &output(next, 0);
  if (is(*head, Kind::MergePort) && !head->output_ops().empty() && head->output_ops()[0]) head = &output(*head, 0);
  return is(*head, Kind::Merge) ? head : nullptr;
}

std::vector<char> OpsConnectManager::join_back_edges() {
  std::vector<char> falls;
  if (_loops.empty()) return falls;
  // Per loop, its jump ops (positions) and its first head Merge.
  std::vector<std::vector<uint32_t>> jumps(_loops.size());
  std::vector<OpConnectDecoration*> first(_loops.size(), nullptr);
  // Per position, the first loop whose head holds the op (kNoPos: none).
  std::vector<uint32_t> first_holding(size(), kNoPos);
  for (std::size_t l = _loops.size(); l-- > 0;)
    for (uint32_t p : _loops[l].head) first_holding[p] = static_cast<uint32_t>(l);
  for (uint32_t i : _loop_edges) {
    OpConnectDecoration& next = item(i);
    if (!is(next, Kind::NextIteration) || next.never_runs()) continue;
    OpConnectDecoration* head = head_of_back_edge(next);
    if (!head) continue;
    const uint32_t l = first_holding[head->pos()];
#ifdef QUARLIX_CHECK_CACHES
    std::size_t general = 0;
    while (general < _loops.size() && !_loops[general].holds(head->pos())) ++general;
    if ((general == _loops.size() ? kNoPos : general) != l)
      throw CompileError("[BUG] sequencer: the loop found for the back edge " + next.name() +
                         " is not the first whose head holds its Merge");
#endif
    if (l == kNoPos) continue;
    jumps[l].push_back(static_cast<uint32_t>(get_jump_op_index(i)));
    if (!first[l] || head->pos() < first[l]->pos()) first[l] = head;
  }
  for (std::size_t l = 0; l < _loops.size(); ++l) {
    std::vector<uint32_t>& j = jumps[l];
    if (j.size() < 2) continue;
    std::sort(j.begin(), j.end());
    if (falls.empty()) falls.assign(size(), 0);
    for (std::size_t k = 0; k + 1 < j.size(); ++k) {
      item(j[k]).set_next_exec_op(&item(j[k] + 1));
      falls[j[k]] = 1;
    }
    item(j.back()).set_next_exec_op(first[l]);
  }
  return falls;
}

void OpsConnectManager::find_loops() {
  const std::size_t n = size();
  _loops.clear();
  _loop_at.clear();
  auto head_merge = [&](OpConnectDecoration& sw) -> OpConnectDecoration* {
    if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) return nullptr;
    OpConnectDecoration& m = as_conn(sw.input_ops()[0]);
    return is_loop_head(m) ? &m : nullptr;
  };
  // A Switch that reads a loop head Merge is the loop's own when it decides
  // by a LoopCond; any other (a conditional in the loop's condition) is an
  // ordinary conditional. A loop without a LoopCond keeps every such Switch.
  // The Switches that read a loop head Merge, by position, each with that
  // Merge and whether it decides by a LoopCond.
  struct HeadSwitch {
    uint32_t at;
    OpConnectDecoration* merge;
    bool by_loop_cond;
  };
  std::vector<HeadSwitch> head_switches;
  for (uint32_t i : _switches)
    if (OpConnectDecoration* m = head_merge(at(i)))
      head_switches.push_back(HeadSwitch{i, m, is(get_root_pred(input(at(i), 1)), Kind::LoopCond)});
  if (head_switches.empty()) return;
  std::vector<char> has_loop_cond(n, 0);
  for (const HeadSwitch& h : head_switches)
    if (h.by_loop_cond) has_loop_cond[h.merge->pos()] = 1;
  std::vector<std::vector<const OpConnectDecoration*>> merges;  // per loop, its head Merges
  for (const auto& [i, m, by_loop_cond] : head_switches) {
    if (has_loop_cond[m->pos()] && !by_loop_cond) continue;
    const OpConnectDecoration* pred = &kept_predicate_value(input(at(i), 1));
    if (_loop_at.empty()) _loop_at.assign(n, kNoPos);
    if (_loop_at[pred->pos()] == kNoPos) _loop_at[pred->pos()] = static_cast<uint32_t>(_loops.size());
    const std::size_t l = _loop_at[pred->pos()];
    if (l == _loops.size()) {
      _loops.push_back(Loop{pred, {}});
      merges.emplace_back();
    }
    merges[l].push_back(m);
  }
  // Per position, the loop (numbered from 1) whose head Merge the op was
  // found to be last; each head Merge once in its loop, where the first
  // Switch on it put it.
  std::vector<uint32_t> merge_of(n, 0);
  for (std::size_t l = 0; l < merges.size(); ++l) {
    const auto stamp = static_cast<uint32_t>(l + 1);
    merges[l].erase(std::remove_if(merges[l].begin(), merges[l].end(),
                                   [&](const OpConnectDecoration* m) {
                                     return std::exchange(merge_of[m->pos()], stamp) == stamp;
                                   }),
                    merges[l].end());
  }
  // Frame depths count from the loop's own frame: an Enter stands in the
  // frame it takes its value into, an Exit in the one it leaves to.
  auto depth_down = [](int d, const OpConnectDecoration& c) {
    return d + (is(c, Kind::Enter) ? 1 : 0) - (is(c, Kind::Exit) ? 1 : 0);
  };
  auto depth_up = [](int d, const OpConnectDecoration& from) {
    return d + (is(from, Kind::Exit) ? 1 : 0) - (is(from, Kind::Enter) ? 1 : 0);
  };
  // Per position, the last loop (numbered from 1) that marked the op, as
  // 4 * its number, plus 1 when its head holds the op and 2 when its
  // upstream walk passed it. (One array cleared rather than two.)
  std::vector<uint32_t> marks(n, 0);
  auto marked = [&](const OpDecorationBase* op, uint32_t stamp, uint32_t bit) {
    const uint32_t m = marks[op->pos()];
    return (m >> 2) == stamp && (m & bit) != 0;
  };
  auto mark = [&](const OpDecorationBase* op, uint32_t stamp, uint32_t bit) {
    uint32_t& m = marks[op->pos()];
    m = ((m >> 2) == stamp ? m : stamp << 2) | bit;
  };
  for (std::size_t l = 0; l < _loops.size(); ++l) {
    const OpConnectDecoration* pred = _loops[l].pred;
    const auto stamp = static_cast<uint32_t>(l + 1);
    for (const OpConnectDecoration* m : merges[l]) merge_of[m->pos()] = stamp;
    std::vector<uint32_t>& members = _loops[l].head;
    auto in_head = [&](const OpDecorationBase* op) { return marked(op, stamp, 1u); };
    auto join = [&](const OpDecorationBase* op) {
      mark(op, stamp, 1u);
      members.push_back(static_cast<uint32_t>(op->pos()));
    };
    // Not in the head: the loop's Switches, anything outside its frame, its
    // back edges and its Enters.
    auto outside = [&](const OpConnectDecoration& op, int d) {
      return d < 0 || switch_atom_on(op, pred) || (d == 0 && is(op, Kind::NextIteration)) ||
             (d == 0 && is(op, Kind::Enter));
    };
    // What the head Merges feed, each at its frame depth.
    std::vector<std::pair<const OpConnectDecoration*, int>> stack;
    for (const OpConnectDecoration* m : merges[l]) {
      join(m);
      stack.emplace_back(m, 0);
    }
    std::vector<std::pair<const OpConnectDecoration*, int>> fed;
    while (!stack.empty()) {
      auto [cur, d] = stack.back();
      stack.pop_back();
      fed.emplace_back(cur, d);
      for (OpDecorationBase* c : cur->output_ops()) {
        if (!c) continue;
        const int dc = depth_down(d, as_conn(c));
        if (in_head(c) || outside(as_conn(c), dc)) continue;
        join(c);
        stack.emplace_back(&as_conn(c), dc);
      }
    }
    // The ops of the frame upstream of it, latest first.
    std::vector<const OpConnectDecoration*> upstream;
    stack = std::move(fed);
    while (!stack.empty()) {
      auto [cur, d] = stack.back();
      stack.pop_back();
      if (merge_of[cur->pos()] == stamp) continue;
      const int du = depth_up(d, *cur);
      for (OpDecorationBase* in : cur->input_ops()) {
        if (!in || in_head(in) || marked(in, stamp, 2u) || outside(as_conn(in), du)) continue;
        mark(in, stamp, 2u);
        upstream.push_back(&as_conn(in));
        stack.emplace_back(&as_conn(in), du);
      }
    }
    std::sort(upstream.begin(), upstream.end(), [](auto* x, auto* y) { return x->pos() > y->pos(); });
    // Of those, every op whose consumers all lie in the head joins it; a
    // Switch with its ports, by what they feed (a port may feed nothing). An
    // op that reads nothing (a constant) has the same value anywhere and
    // stays where it is.
    auto companion = [](const OpConnectDecoration& op, const OpDecorationBase* c) {
      return is(op, Kind::Switch) && is(*c, Kind::SwitchPort) && !c->input_ops().empty() && c->input_ops()[0] == &op;
    };
    auto joins = [&](const OpConnectDecoration& op) {
      bool any = false;
      for (OpDecorationBase* c : op.output_ops()) {
        if (!c) return false;
        if (!companion(op, c)) {
          if (!in_head(c)) return false;
          any = true;
          continue;
        }
        for (OpDecorationBase* cc : c->output_ops()) {
          if (!cc || !in_head(cc)) return false;
          any = true;
        }
      }
      return any;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (const OpConnectDecoration* op : upstream) {
        if (in_head(op) || (op->input_ops().empty() && !is(*op, Kind::LoopWait)) || !joins(*op)) continue;
        join(op);
        for (OpDecorationBase* c : op->output_ops())
          if (companion(*op, c) && !in_head(c)) join(c);
        changed = true;
      }
    }
    std::sort(members.begin(), members.end());
  }
}

void OpsConnectManager::_init_gates() {
  const std::size_t n = size();
  // Decorations are made without gates: only gates worked out before are
  // cleared.
  if (_gates_worked_out)
    for (std::size_t i = 0; i < n; ++i) item(i)._gates = 0;
  _gates_worked_out = false;
  const bool any_switch = !_switches.empty();
  // Taken only once some op runs in a loop's body.
  _in_body.clear();
  _loops.clear();
  _loop_at.clear();
  _inexact_merges.clear();
  _dependents_at.clear();
  _queued_now.clear();
  _body_joins_by_list_order = false;
  // Only a Switch's ports depend on a predicate: without one, every op
  // runs whenever the program does, and no loop decides.
  if (!any_switch) return;
  group_loop_heads();
  settle_gates();
  find_loops();
  if (!_loops.empty()) settle_bodies();
  // The last settle_gates noted the Merges whose inputs no gate map covers.
  number_maps_by_first_use();
}

void OpsConnectManager::number_maps_by_first_use() {
  const std::size_t n = size();
  std::vector<uint32_t> renumbered(_gate_at.size(), kNoPos);
  renumbered[0] = 0;
  std::deque<GateMap> maps;
  maps.emplace_back();
  std::vector<char> never{0};
  for (std::size_t i = 0; i < n; ++i) {
    OpConnectDecoration& op = item(i);
    uint32_t& to = renumbered[op._gates];
    if (to == kNoPos) {
      to = static_cast<uint32_t>(maps.size());
      maps.push_back(std::move(_gate_maps[op._gates]));
      never.push_back(_gate_never[op._gates]);
    }
    op._gates = to;
  }
  _gate_maps = std::move(maps);
  _gate_never = std::move(never);
  _gate_at.clear();
  _gate_ids.clear();
  for (uint32_t id = 0; id < _gate_maps.size(); ++id) {
    _gate_at.push_back(&_gate_maps[id]);
    if (id != 0) _gate_ids.emplace(gate_hash(_gate_maps[id]), id);
  }
  // The caches that hold numbers.
  _gate_sorted.clear();
  _last_port[0] = _last_port[1] = PortGates{};
  _last_pair = MergePair{};
}

void OpsConnectManager::settle_bodies() {
  const std::size_t n = size();
  const std::size_t loop_count = _loops.size();
  std::vector<const OpConnectDecoration*> loops;
  for (const Loop& l : _loops) loops.push_back(l.pred);
  // The number of the loop whose predicate `pred` is (kNoPos: none).
  auto loop_number = [&](const OpConnectDecoration* pred) -> uint32_t { return _loop_at[pred->pos()]; };
  // A Switch of each loop.
  std::vector<const OpConnectDecoration*> loop_switch(loop_count, nullptr);
  for (uint32_t i : _switches) {
    OpConnectDecoration& sw = item(i);
    if (sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) continue;
    const uint32_t l = loop_number(&kept_predicate_value(input(sw, 1)));
    if (l != kNoPos && is(*ptr(sw.input_ops()[0]), Kind::Merge)) loop_switch[l] = &sw;
  }
  // Per position, the loops (by number, ascending) whose head holds the op.
  std::vector<std::vector<uint32_t>> head_loops(n);
  for (std::size_t l = 0; l < loop_count; ++l)
    for (uint32_t p : _loops[l].head) head_loops[p].push_back(static_cast<uint32_t>(l));
  // The loop a Switch decides by (kNoPos: none).
  auto switch_loop = [&](const OpConnectDecoration& sw) -> uint32_t {
    if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[1]) return kNoPos;
    return loop_number(&kept_predicate_value(as_conn(sw.input_ops()[1])));
  };
  // Whether `c` stands in the head of loop l (its Switches included).
  auto in_head = [&](std::size_t l, const OpConnectDecoration& c) {
    return _loops[l].holds(c.pos()) || (is(c, Kind::Switch) && switch_atom_on(c, loops[l]));
  };
  // The loops whose predicate `g` needs port 1 of (port 1: the body), into
  // `out` (numbers).
  auto body_loops = [&](const GateMap& g, std::vector<uint32_t>& out) {
    for (const auto& [p, bits] : g)
      if (bits == 2u)
        if (const uint32_t l = loop_number(p); l != kNoPos) out.push_back(l);
  };
  auto ascending = [](std::vector<uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  // Per gate map (by number: a number keeps its map), the loops whose
  // predicate it needs port 1 of and those whose predicate it names,
  // ascending; worked out when the map is first asked about. Ops mostly
  // carry maps others carry too, and a map in a nest names every loop
  // around it.
  std::vector<std::vector<uint32_t>> body_of_map, named_of_map;
  std::vector<char> map_noted;
  auto note_map = [&](uint32_t id) {
    if (map_noted.size() <= id) {
      map_noted.resize(gate_map_count(), 0);
      body_of_map.resize(gate_map_count());
      named_of_map.resize(gate_map_count());
    }
    if (map_noted[id]) return;
    map_noted[id] = 1;
    body_loops(gate_map(id), body_of_map[id]);
    ascending(body_of_map[id]);
    for (const auto& [p, bits] : gate_map(id))
      if (bits != 0u)
        if (const uint32_t l = loop_number(p); l != kNoPos) named_of_map[id].push_back(l);
    ascending(named_of_map[id]);
  };
  // Into `out` (loop numbers, ascending, each once): the loops of `more`
  // (so too), loop l, the loops whose body map `id` needs; or out of it,
  // the loops map `id` names.
  std::vector<uint32_t> merged;
  auto add_loops = [&](std::vector<uint32_t>& out, const std::vector<uint32_t>& more) {
    if (more.empty()) return;
    merged.clear();
    std::set_union(out.begin(), out.end(), more.begin(), more.end(), std::back_inserter(merged));
    out.swap(merged);
  };
  auto add_loop = [](std::vector<uint32_t>& out, uint32_t l) {
    const auto at = std::lower_bound(out.begin(), out.end(), l);
    if (at == out.end() || *at != l) out.insert(at, l);
  };
  auto add_body_loops = [&](uint32_t id, std::vector<uint32_t>& out) {
    note_map(id);
    add_loops(out, body_of_map[id]);
  };
  auto drop_named_loops = [&](uint32_t id, std::vector<uint32_t>& out) {
    note_map(id);
    if (named_of_map[id].empty() || out.empty()) return;
    merged.clear();
    std::set_difference(out.begin(), out.end(), named_of_map[id].begin(), named_of_map[id].end(),
                        std::back_inserter(merged));
    out.swap(merged);
  };
  // Below, each rule looks only at the loops that can meet it (`all_loops`:
  // at every loop, as sanitizer builds do to check the others).
  std::vector<uint32_t> every_loop(loop_count);
  for (std::size_t l = 0; l < loop_count; ++l) every_loop[l] = static_cast<uint32_t>(l);
  // The loop an Enter takes its value into: the innermost loop whose head or
  // body holds everything the Enter feeds (null: none).
  std::vector<uint32_t> candidates_of_enter;
  // The maps of a list of ops, each once (marked by number).
  std::vector<uint32_t> reader_maps, map_mark;
  uint32_t map_marks = 0;
  auto maps_of = [&](const auto& ops, std::vector<uint32_t>& maps) {
    maps.clear();
    // (Most ops reach nothing past what they feed.)
    if (ops.empty()) return;
    if (map_mark.size() < gate_map_count()) map_mark.resize(gate_map_count(), 0);
    if (++map_marks == 0) {
      std::fill(map_mark.begin(), map_mark.end(), 0);
      map_marks = 1;
    }
    for (const OpDecorationBase* c : ops) {
      if (!c) continue;
      const uint32_t id = static_cast<const OpConnectDecoration*>(c)->_gates;
      if (std::exchange(map_mark[id], map_marks) != map_marks) maps.push_back(id);
    }
  };
  auto entered = [&](const OpConnectDecoration& enter, bool all_loops) -> const OpConnectDecoration* {
    // An Enter of a loop variable enters the loop whose head Merge it feeds
    // (through its branch flag), whatever the gates around that loop are.
    for (OpDecorationBase* c : enter.output_ops()) {
      OpDecorationBase* m = c;
      if (m && is(*m, Kind::MergePort) && !m->output_ops().empty()) m = m->output_ops()[0];
      if (!m || !is(*m, Kind::Merge) || !is_loop_head(as_conn(m))) continue;
      if (!head_loops[m->pos()].empty()) return loops[head_loops[m->pos()].front()];
    }
    // Such a loop holds the first op the Enter feeds: in its body, its head
    // or as its Switch.
    std::vector<uint32_t>& candidates = candidates_of_enter;
    candidates.clear();
    if (all_loops) {
      candidates = every_loop;
    } else if (!enter.output_ops().empty() && enter.output_ops()[0]) {
      const OpConnectDecoration& first = as_conn(enter.output_ops()[0]);
      add_body_loops(first._gates, candidates);
      add_loops(candidates, head_loops[first.pos()]);
      if (const uint32_t l = switch_loop(first); l != kNoPos) add_loop(candidates, l);
    }
    // An Enter may feed thousands of ops of a few maps: when each of those
    // maps needs a loop's body, every reader runs there.
    const DecList readers = enter.output_ops();
    const bool all_read = !readers.empty() && std::none_of(readers.begin(), readers.end(), [](auto* c) { return !c; });
    if (all_read && !candidates.empty()) maps_of(readers, reader_maps);
    std::size_t found = loop_count;
    for (uint32_t l : candidates) {
      bool all = all_read && std::all_of(reader_maps.begin(), reader_maps.end(),
                                         [&](uint32_t id) { return gate_in(id, loops[l]) == 2u; });
      if (!all) {
        all = !enter.output_ops().empty();
        for (OpDecorationBase* c : enter.output_ops())
          all = all && c && (gate_in(as_conn(c)._gates, loops[l]) == 2u || in_head(l, as_conn(c)));
      }
      if (!all) continue;
      if (found == loop_count || (loop_switch[l] && gate_in(loop_switch[l]->_gates, loops[found]) == 2u)) found = l;
    }
    return found == loop_count ? nullptr : loops[found];
  };
  // The Exits of each loop, by the loop's number.
  std::vector<std::vector<const OpConnectDecoration*>> exits(loop_count);
  // Per position, the loop an Exit leaves (kNoPos: none, or no Exit).
  std::vector<uint32_t> exit_of_loop(n, kNoPos);
  for (uint32_t i : _loop_edges)
    if (const OpConnectDecoration* left = exit_predicate(item(i)))
      if (const uint32_t l = loop_number(left); l != kNoPos) {
        exits[l].push_back(&item(i));
        exit_of_loop[i] = l;
      }
  // Whether loop `inner` runs in the body of the loop of `lc` by what it
  // gives: some Exit of it runs there, and every Exit that is read does.
  auto gives_only_to_body = [&](std::size_t inner, const OpConnectDecoration* lc) {
    bool any = false;
    for (const OpConnectDecoration* e : exits[inner]) {
      if (gate_in(e->_gates, lc) == 2u)
        any = true;
      else if (!e->output_ops().empty())
        return false;
    }
    return any;
  };
  // Per loop, as its Exits' gates are (each Enter of the loop asks, and a
  // loop may have thousands of variables): the loops whose body some Exit
  // of it runs in (ascending), and those of them it gives only to (see
  // gives_only_to_body; it gives only to no other loop). Worked out again
  // once an Exit of it changed its gates.
  std::vector<std::vector<uint32_t>> exits_in_body(loop_count), gives_only_to(loop_count);
  std::vector<char> exits_noted(loop_count, 0);
  auto exit_loops = [&](uint32_t inner, std::vector<uint32_t>& in_body, std::vector<uint32_t>& gives) {
    in_body.clear();
    for (const OpConnectDecoration* e : exits[inner]) add_body_loops(e->_gates, in_body);
    gives.clear();
    for (uint32_t l : in_body)
      if (gives_only_to_body(inner, loops[l])) gives.push_back(l);
  };
  auto note_exits = [&](uint32_t inner) {
    if (!exits_noted[inner]) {
      exits_noted[inner] = 1;
      exit_loops(inner, exits_in_body[inner], gives_only_to[inner]);
    }
#ifdef QUARLIX_CHECK_CACHES
    std::vector<uint32_t> in_body, gives;
    exit_loops(inner, in_body, gives);
    if (in_body != exits_in_body[inner] || gives != gives_only_to[inner])
      throw CompileError("[BUG] sequencer: the loop bodies kept for the Exits of the loop of " + loops[inner]->name() +
                         " are not those their gates give");
#endif
  };
  auto gives_only_to_loop = [&](uint32_t inner, uint32_t l) {
    note_exits(inner);
    const bool gives = std::binary_search(gives_only_to[inner].begin(), gives_only_to[inner].end(), l);
#ifdef QUARLIX_CHECK_CACHES
    if (gives != gives_only_to_body(inner, loops[l]))
      throw CompileError("[BUG] sequencer: the loops kept for the Exits of the loop of " + loops[inner]->name() +
                         " to give only to are not those their gates give");
#endif
    return gives;
  };
  // The ops whose values reach nothing that is read: an op nobody reads
  // (but an Exit, where its loop leaves), and an op all of whose readers
  // (a Switch's: the readers of its ports) are such ops, as the pivot of a
  // conditional whose branches read neither pivot. Back edges close no
  // such chain: an op on a loop's cycle is counted as read.
  std::vector<char> unread(n, 0);
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = n; i-- > 0;) {
      OpConnectDecoration& op = item(i);
      if (unread[i] || is(op, Kind::Exit) || is(op, Kind::LoopWait)) continue;
      bool all = true;
      for (OpDecorationBase* c : op.output_ops()) {
        if (!c || is(*c, Kind::LoopWait)) continue;
        if (is(op, Kind::Switch) && is(*c, Kind::SwitchPort)) {
          for (OpDecorationBase* cc : c->output_ops()) all = all && (!cc || unread[cc->pos()]);
        } else {
          all = all && unread[c->pos()];
        }
      }
      if (!all) continue;
      unread[i] = 1;
      more = true;
    }
  }
  // What a Switch reaches past the ops its ports feed that reach nothing
  // read, by position: a Switch also runs in a body when what it feeds
  // there is all that its ports feed but for ops whose values reach
  // nothing read (the pivot Switch of a nested conditional whose branches
  // read neither pivot); when they feed only such ops, the first of them
  // that read more than it passes on decide (an Identity nobody reads with a
  // control input from a branch's pivot, the Switch of a nested conditional
  // nobody reads on a value of the body). A loop's own ops are passed
  // through never. It follows from the links alone; spans of `reached`.
  std::vector<uint32_t> reach_at(n + 1, 0), reached;
  // Per position, the Switches whose reach holds the op.
  std::vector<std::pair<uint32_t, uint32_t>> reached_by;
  for (std::size_t i = 0; i < n; ++i) {
    OpConnectDecoration& op = item(i);
    reach_at[i] = static_cast<uint32_t>(reached.size());
    if (!is(op, Kind::Switch)) continue;
    const std::size_t first = reached.size();
    for (OpDecorationBase* c : op.output_ops())
      if (c && is(*c, Kind::SwitchPort))
        for (OpDecorationBase* cc : c->output_ops())
          if (cc && !unread[cc->pos()]) reached.push_back(static_cast<uint32_t>(cc->pos()));
    if (reached.size() == first) {
      // (reader, the op it was reached from); an op passed through reads
      // only the one it was reached from, so each is reached once.
      std::vector<std::pair<OpDecorationBase*, const OpDecorationBase*>> todo;
      auto readers_of = [&](const OpDecorationBase& src) {
        for (OpDecorationBase* c : src.output_ops()) {
          if (!c || is(*c, Kind::LoopWait)) continue;
          if (is(src, Kind::Switch) && is(*c, Kind::SwitchPort)) {
            for (OpDecorationBase* cc : c->output_ops())
              if (cc) todo.emplace_back(cc, &src);
          } else {
            todo.emplace_back(c, &src);
          }
        }
      };
      readers_of(op);
      for (std::size_t k = 0; k < todo.size(); ++k) {
        auto [r, src] = todo[k];
        const DecList ins = r->input_ops();
        const bool flow = is(*r, Kind::Enter) || is(*r, Kind::Exit) || is(*r, Kind::Merge) ||
                          is(*r, Kind::MergePort) || is(*r, Kind::NextIteration);
        const bool passes_on = !flow && std::all_of(ins.begin(), ins.end(), [&](const OpDecorationBase* in) {
          return !in || is(*in, Kind::LoopWait) || in == src ||
                 (is(*in, Kind::SwitchPort) && in->input_ops().size() == 1 && in->input_ops()[0] == src);
        });
        if (passes_on)
          readers_of(*r);
        else if (std::find(reached.begin() + static_cast<std::ptrdiff_t>(first), reached.end(), r->pos()) ==
                 reached.end())
          reached.push_back(static_cast<uint32_t>(r->pos()));
      }
    }
    for (std::size_t k = first; k < reached.size(); ++k) reached_by.emplace_back(reached[k], static_cast<uint32_t>(i));
  }
  reach_at[n] = static_cast<uint32_t>(reached.size());
  std::vector<uint32_t> reached_by_at, reaching;
  as_spans(reached_by, n, reached_by_at, reaching);

  // An op that feeds only a loop's body runs in it (an Enter of that loop
  // stays outside). The loop bodies an op joins, as the gates are: the
  // loops (by number) in the order they join. Each rule below tells the
  // loops it may hold for from what the op reads or feeds, and holds for
  // none other.
  std::vector<const OpConnectDecoration*> fed, reach;
  std::vector<uint32_t> candidates, fed_maps, reach_maps;
  auto body_joins = [&](std::size_t i, bool all_loops, std::vector<uint32_t>& joins) {
    joins.clear();
    OpConnectDecoration& op = item(i);
    // A loop's head Merge stands in its head; a conditional's Merge runs
    // in the body when all it feeds does.
    if ((is(op, Kind::Merge) && !is_acyclic_merge(op)) || is(op, Kind::SwitchPort) || is(op, Kind::LoopWait)) return;
    // A loop's back edge runs in its body, whatever its next value reads
    // (the value of an Enter, or of ops that read only values from
    // outside the loop): what feeds only the back edge joins the body
    // with it. The loop is the one whose Switch reads the head Merge; an
    // outer loop whose condition holds the inner loop holds that Merge in
    // its head too, and the back edge stays there.
    if (is(op, Kind::NextIteration) && !op.never_runs())
      if (const OpConnectDecoration* head = head_of_back_edge(op)) {
        candidates.clear();
        if (all_loops) {
          candidates = every_loop;
        } else {
          for (OpDecorationBase* c : head->output_ops())
            if (c && is(*c, Kind::Switch) && c->input_ops()[0] == head)
              if (const uint32_t l = switch_loop(as_conn(c)); l != kNoPos) candidates.push_back(l);
          ascending(candidates);
        }
        for (uint32_t l : candidates) {
          bool heads = false;
          for (OpDecorationBase* c : head->output_ops())
            heads = heads || (c && is(*c, Kind::Switch) && c->input_ops()[0] == head && switch_atom_on(as_conn(c), loops[l]));
          if (!heads || gate_in(op._gates, loops[l]) != 0u) continue;
          joins.push_back(l);
        }
      }
    // A conditional's Merge stands in the frame of its inputs: one of them
    // in a loop's body puts it there, though nothing may read it (the
    // other may read only values from outside the loop, and joins the
    // body through it). A loop's head Merge listed after its back edge is
    // none.
    if (is(op, Kind::Merge) && !is_loop_head(op)) {
      candidates.clear();
      if (all_loops) {
        candidates = every_loop;
      } else {
        for (OpDecorationBase* in : op.input_ops())
          if (in) add_body_loops(as_conn(in)._gates, candidates);
      }
      for (uint32_t l : candidates) {
        if (gate_in(op._gates, loops[l]) != 0u) continue;
        bool any = false;
        for (OpDecorationBase* in : op.input_ops()) any = any || (in && gate_in(as_conn(in)._gates, loops[l]) == 2u);
        if (any) joins.push_back(l);
      }
    }
    // What the op feeds; a Switch feeds what its ports feed. An op of a
    // branch that nothing reads (the pivot of a conditional's unused
    // branch, a value the branch drops) runs wherever its Switch does; an
    // Exit stands where its loop leaves.
    fed.clear();
    const auto unread_here = [](const OpDecorationBase& c) {
      return !is(c, Kind::Exit) &&
             std::none_of(c.output_ops().begin(), c.output_ops().end(), [](const OpDecorationBase* r) { return r; });
    };
    for (OpDecorationBase* c : op.output_ops()) {
      if (!c) continue;
      if (is(op, Kind::Switch) && is(*c, Kind::SwitchPort)) {
        for (OpDecorationBase* cc : c->output_ops())
          if (cc && !unread_here(*cc)) fed.push_back(&as_conn(cc));
      } else if (!is(*c, Kind::LoopWait)) {
        fed.push_back(&as_conn(c));
      }
    }
    reach.clear();
    for (uint32_t k = reach_at[i]; k < reach_at[i + 1]; ++k) reach.push_back(&item(reached[k]));
    if (fed.empty() && reach.empty()) return;
    // (An Enter may feed thousands of ops of a few maps.)
    maps_of(fed, fed_maps);
    maps_of(reach, reach_maps);
    const OpConnectDecoration* own = is(op, Kind::Switch) && op.input_ops().size() > 1 && op.input_ops()[1]
                                         ? &kept_predicate_value(input(op, 1))
                                     : is(op, Kind::Enter) ? entered(op, all_loops)
                                                            : nullptr;
    const uint32_t own_loop = own && is(op, Kind::Enter) ? loop_number(own) : kNoPos;
    candidates.clear();
    if (all_loops) {
      candidates = every_loop;
    } else {
      // Every op fed in the body, or every op reached; or some Exit of the
      // loop an Enter enters.
      if (!fed.empty()) add_body_loops(fed.front()->_gates, candidates);
      if (!reach.empty()) add_body_loops(reach.front()->_gates, candidates);
      if (own_loop != kNoPos) {
        note_exits(own_loop);
        add_loops(candidates, exits_in_body[own_loop]);
      }
      // (An op joins no loop whose predicate it names: see below.)
      drop_named_loops(op._gates, candidates);
    }
    for (uint32_t l : candidates) {
      const OpConnectDecoration* lc = loops[l];
      // A loop's Switch stands in its head, whatever its ports feed; an
      // Enter outside the loop it enters.
      if (lc == own || gate_in(op._gates, lc) != 0u) continue;
      auto in_body = [&](const std::vector<uint32_t>& maps) {
        return !maps.empty() && std::all_of(maps.begin(), maps.end(), [&](uint32_t id) { return gate_in(id, lc) == 2u; });
      };
      bool all = in_body(fed_maps) || in_body(reach_maps);
      // An Enter of an inner loop that reads only values from outside
      // lc's loop (its head then lies outside that body too) joins the
      // body when the inner loop's values are taken only there: the inner
      // loop runs on every pass.
      if (!all && own_loop != kNoPos) all = gives_only_to_loop(own_loop, l);
      if (all) joins.push_back(l);
    }
  };
  // An Enter that takes a value of one loop's body into another loop,
  // which stands outside the first: that other loop runs in the first
  // one's body (its head with it), as its Enter holds it there. The
  // (position, loop number) pairs of the heads that join.
  std::vector<uint32_t> outer_candidates, inner_candidates;
  auto enter_joins = [&](std::size_t i, bool all_loops, std::vector<std::pair<uint32_t, uint32_t>>& joins) {
    joins.clear();
    OpConnectDecoration& e = item(i);
    if (!is(e, Kind::Enter) || e.input_ops().empty() || !e.input_ops()[0]) return;
    const OpConnectDecoration& from = as_conn(e.input_ops()[0]);
    outer_candidates.clear();
    inner_candidates.clear();
    if (all_loops) {
      outer_candidates = every_loop;
      inner_candidates = every_loop;
    } else {
      add_body_loops(from._gates, outer_candidates);
      add_body_loops(e._gates, inner_candidates);
    }
    for (uint32_t outer : outer_candidates) {
      if (gate_in(from._gates, loops[outer]) != 2u) continue;
      for (uint32_t inner : inner_candidates) {
        if (inner == outer || gate_in(e._gates, loops[inner]) != 2u || !loop_switch[inner] ||
            gate_in(loop_switch[inner]->_gates, loops[outer]) != 0u ||
            (loop_switch[outer] && gate_in(loop_switch[outer]->_gates, loops[inner]) != 0u))
          continue;
        for (uint32_t h : _loops[inner].head)
          if (gate_in(item(h)._gates, loops[outer]) == 0u) joins.emplace_back(h, outer);
      }
    }
  };

  // Round after round, every op looks at the loop bodies it may join as
  // the gates are, then the gates settle. An op whose rules read only
  // gates that did not change since it last looked (its own, of what it
  // reads, feeds or reaches; for an Enter also those of every loop's
  // Exits, Switches and heads) finds what it found then: it is looked at
  // again only when one of those changed, or when it joined some body.
  std::vector<char> in_head_of_some(n, 0), is_loop_switch(n, 0);
  for (const Loop& l : _loops)
    for (uint32_t p : l.head) in_head_of_some[p] = 1;
  for (uint32_t i : _switches)
    if (switch_loop(item(i)) != kNoPos) is_loop_switch[i] = 1;
  std::vector<uint32_t> enters;
  for (std::size_t i = 0; i < n; ++i)
    if (is(item(i), Kind::Enter)) enters.push_back(static_cast<uint32_t>(i));
  std::vector<uint32_t> todo(n), next, joined, changed;
  for (std::size_t i = 0; i < n; ++i) todo[i] = static_cast<uint32_t>(i);
  std::vector<char> queued(n, 0);
  auto queue = [&](std::size_t p) {
    if (queued[p]) return;
    queued[p] = 1;
    next.push_back(static_cast<uint32_t>(p));
  };
  std::vector<uint32_t> joins;
  std::vector<std::pair<uint32_t, uint32_t>> head_joins;
  // The heads Enters joined to some body in this round: (head, loop, Enter).
  std::vector<std::array<uint32_t, 3>> round_heads;
#ifdef QUARLIX_CHECK_CACHES
  std::vector<uint32_t> joins_all;
  std::vector<std::pair<uint32_t, uint32_t>> head_joins_all;
  auto differ = [](const OpConnectDecoration& op) {
    throw CompileError("[BUG] sequencer: the loops looked at give op " + op.name() + " other loop bodies than every loop does");
  };
#endif
  auto join = [&](std::size_t p, uint32_t l) {
    if (_in_body.empty()) _in_body.resize(n);
    _in_body[p].emplace_back(loops[l], 2u);
    joined.push_back(static_cast<uint32_t>(p));
  };
  for (std::size_t round = 0;; ++round) {
    if (round > n + 2) throw CompileError("[BUG] sequencer: loop bodies do not settle");
    joined.clear();
    next.clear();
    for (uint32_t i : todo) {
      // An op whose gates name every loop's predicate joins no body (each
      // loop is passed over).
      body_joins(i, false, joins);
#ifdef QUARLIX_CHECK_CACHES
      body_joins(i, true, joins_all);
      if (joins != joins_all) differ(item(i));
#endif
      for (uint32_t l : joins) join(i, l);
      if (!joins.empty()) queue(i);
    }
    round_heads.clear();
    for (uint32_t i : todo) {
      if (!is(item(i), Kind::Enter)) continue;
      enter_joins(i, false, head_joins);
#ifdef QUARLIX_CHECK_CACHES
      enter_joins(i, true, head_joins_all);
      if (head_joins != head_joins_all) differ(item(i));
#endif
      for (const auto& [h, l] : head_joins) {
        join(h, l);
        round_heads.push_back({h, l, i});
      }
      if (!head_joins.empty()) queue(i);
    }
    // A head that Enters join to other bodies in one round notes them in the
    // order the Enters are listed (take_gates asks).
    if (round_heads.size() > 1 && !_body_joins_by_list_order) {
      // (Several Enters and several bodies for one head, conservatively.)
      std::sort(round_heads.begin(), round_heads.end());
      for (std::size_t from = 0, to = 0; from < round_heads.size(); from = to) {
        bool loops = false, enters = false;
        for (to = from; to < round_heads.size() && round_heads[to][0] == round_heads[from][0]; ++to) {
          loops = loops || round_heads[to][1] != round_heads[from][1];
          enters = enters || round_heads[to][2] != round_heads[from][2];
        }
        if (loops && enters) _body_joins_by_list_order = true;
      }
    }
    if (joined.empty()) break;
    changed.clear();
    settle_gates(&joined, &changed);
    bool enters_again = false;
    for (uint32_t c : changed) {
      OpConnectDecoration& op = item(c);
      queue(c);
      for (OpDecorationBase* o : op.output_ops())
        if (o) queue(o->pos());
      for (OpDecorationBase* in : op.input_ops()) {
        if (!in) continue;
        queue(in->pos());
        if (is(*in, Kind::SwitchPort) && !in->input_ops().empty() && in->input_ops()[0])
          queue(ptr(in->input_ops()[0])->pos());
      }
      for (uint32_t k = reached_by_at[c]; k < reached_by_at[c + 1]; ++k) queue(reaching[k]);
      if (exit_of_loop[c] != kNoPos) exits_noted[exit_of_loop[c]] = 0;
      enters_again = enters_again || exit_of_loop[c] != kNoPos || is_loop_switch[c] || in_head_of_some[c];
    }
    if (enters_again)
      for (uint32_t e : enters) queue(e);
    for (uint32_t p : next) queued[p] = 0;
    std::sort(next.begin(), next.end());
    todo.swap(next);
  }
#ifdef QUARLIX_CHECK_CACHES
  // No op joins a body any more.
  for (std::size_t i = 0; i < n; ++i) {
    body_joins(i, true, joins_all);
    enter_joins(i, true, head_joins_all);
    if (!joins_all.empty() || !head_joins_all.empty()) differ(item(i));
  }
#endif
}

void OpsConnectManager::check_merges() const {
  for (uint32_t i : _merges) {
    OpConnectDecoration& merge = at(i);
    if (merge.input_ops().size() != 2 || !is_acyclic_merge(merge)) continue;
    OpConnectDecoration& in0 = input(merge, 0);
    OpConnectDecoration& in1 = input(merge, 1);
    // Both slots reading one value: whichever runs, the Merge gets it.
    auto producer = [](OpConnectDecoration& in) -> OpDecorationBase* {
      return is(in, Kind::MergePort) && !in.input_ops().empty() ? in.input_ops()[0] : static_cast<OpDecorationBase*>(&in);
    };
    if (producer(in0) == producer(in1)) continue;
    if (in0.is_gate_conflicted(in1)) continue;
    const OpConnectDecoration* pred = nullptr;
    for (const GateMap* g : {&std::as_const(in0).gates(), &std::as_const(in1).gates()})
      for (const auto& [p, bits] : *g)
        if (!pred && bits != 3u) pred = p;
    const OpConnectDecoration* sw = pred ? switch_on(pred) : nullptr;
    throw CompileError("[ERROR] Merge " + merge.name() + " joins two inputs that may both run: " +
                       (sw ? "Switch " + sw->name() + " does not choose between them"
                           : std::string("no Switch chooses between them")));
  }
  for (std::size_t i : _inexact_merges) {
    OpConnectDecoration& merge = at(i);
    // The first predicate one input depends on and the other does not.
    const OpConnectDecoration* pred = nullptr;
    for (std::size_t k = 0; k < merge.input_ops().size() && !pred; ++k) {
      if (!merge.input_ops()[k]) continue;
      for (const auto& [p, bits] : as_conn(merge.input_ops()[k]).gates())
        for (std::size_t j = 0; j < merge.input_ops().size() && !pred; ++j)
          if (merge.input_ops()[j] && gate_of(as_conn(merge.input_ops()[j]).gates(), p) == 0u) pred = p;
    }
    const OpConnectDecoration* sw = pred ? switch_on(pred) : nullptr;
    throw CompileError("[ERROR] Merge " + merge.name() + " joins inputs of conditionals that do not nest: " +
                       (sw ? "Switch " + sw->name() + " chooses only one of them" : std::string("no Switch chooses between them")));
  }
  // A loop's head Merges take their next values one after another, in list
  // order, each into its own buffer. A next value that is the buffer of a
  // head Merge of the loop listed before (one variable's next value another
  // one's current value, not copied into a buffer of its own) would be
  // taken after that Merge overwrote it.
  // (The Merge's expansion copies such a next value into a buffer of its own
  // (OpsMerge::copy_next_value): no graph tried reaches this refusal. It
  // stands behind the copy, and the sequencer's tests build the case
  // directly.)
  for (uint32_t i : _loop_edges) {
    OpConnectDecoration& next = at(i);
    if (!is(next, Kind::NextIteration) || next.never_runs()) continue;
    OpConnectDecoration* head = head_of_back_edge(next);
    if (!head) continue;
    OpConnectDecoration* owner = dec_of(&next.raw_op()->alias_owner(OpsBase::AliasChain::Data));
    if (!owner || owner == head || owner->pos() > head->pos() || !is_loop_head(*owner)) continue;
    for (const Loop& l : _loops)
      if (l.holds(head->pos()) && l.holds(owner->pos()))
        throw CompileError("[ERROR] Merge " + head->name() + " of a while loop takes the value of Merge " +
                           owner->name() + " of the same loop as its next value, after that Merge took its own: " +
                           "the loop's variables cannot all take their next values");
  }
}

}  // namespace quarlix
