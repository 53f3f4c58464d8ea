// The gates and the loops (_init_gates), and the rules gate maps follow.
//
// Every op gets the ports of the predicates it depends on (its gate map),
// worked out from its inputs (gates_from_inputs, merge_gates here) to a
// fixed point (settle_gates, gate_settle.cpp); equal maps are kept once and
// an op holds the number of its map. The while loops are found from their
// head Merges, with their heads (find_loops, loops.cpp); then the ops that
// run in a loop's body for what they feed join it, and the gates settle
// again (settle_bodies, bodies.cpp).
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
