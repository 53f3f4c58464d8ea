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
// block_order still hold for the list as it is.
#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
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
    add_ports(out, in_gates, exit_predicate(as_conn(in_base)));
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
  for (uint32_t p : together ? _head_groups[_head_group_of[op.pos()] - 1] : std::vector<uint32_t>{})
    for (std::size_t k = 0; k < item(p).input_ops().size(); ++k)
      if (item(p).input_ops()[k] && !is_back_edge(item(p), k)) _entries.push_back(&as_conn(item(p).input_ops()[k]));
  for (uint32_t p : together ? _head_group_enters[_head_group_of[op.pos()] - 1] : std::vector<uint32_t>{})
    _entries.push_back(&item(p));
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
  return &predicate_value(input(sw, 1));
}

uint32_t OpsConnectManager::gate_id(const GateMap& gates) {
  if (gates.empty()) return 0;
  std::size_t hash = gates.size();
  for (const auto& [p, bits] : gates)
    hash = (hash ^ (reinterpret_cast<std::uintptr_t>(p) * 4 + bits)) * 0x9E3779B97F4A7C15ull;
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

const GateMap& OpsConnectManager::read_gates(const OpConnectDecoration& reader, const OpConnectDecoration& op) {
  if (op.pos() >= reader.pos()) _read_ahead.push_back(static_cast<uint32_t>(op.pos()));
  return op.gates();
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
  // A gate map as positions of its predicates and their ports, in order.
  using Plain = std::vector<std::pair<std::size_t, unsigned>>;
  auto plain = [](const GateMap& g) {
    Plain out;
    for (const auto& [pred, bits] : g) out.emplace_back(pred->pos(), bits);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto differ = [](const std::string& what) {
    throw CompileError("[BUG] sequencer: the gates kept for the list differ from those worked out anew: " + what);
  };
  for (std::size_t i = 0; i < size(); ++i) {
    const OpConnectDecoration& kept = item(i);
    const OpConnectDecoration& anew = fresh.item(i);
    if (plain(kept.gates()) != plain(anew.gates()) || kept.never_runs() != anew.never_runs())
      differ("op " + kept.name());
  }
  if (_loops.size() != fresh._loops.size()) differ("the number of loops");
  for (std::size_t l = 0; l < _loops.size(); ++l)
    if (_loops[l].pred->pos() != fresh._loops[l].pred->pos() || _loops[l].head != fresh._loops[l].head)
      differ("loop of predicate " + _loops[l].pred->name());
  std::vector<std::size_t> inexact = _inexact_merges, inexact_anew = fresh._inexact_merges;
  std::sort(inexact.begin(), inexact.end());
  std::sort(inexact_anew.begin(), inexact_anew.end());
  if (inexact != inexact_anew) differ("the Merges that no gate map expresses");
}
#endif

[[gnu::flatten]] void OpsConnectManager::settle_gates() {
  const std::size_t n = size();
  _gates_worked_out = true;
  // Inputs before their consumers settle in one pass. An op that read the
  // gates of an op at or after it (a LoopWait its Switch's, a Merge its back
  // edge's) read them before this pass worked them out: when one of those
  // changed in the pass, another pass follows; else every op read what it
  // would read again and nothing changes any more. One map is reused for
  // every op: most come out as they were.
  GateMap g;
  std::vector<char> changed_now(n, 0);
  std::vector<uint32_t> changed;
  for (std::size_t pass = 0;; ++pass) {
    if (pass > 2 * n + 4) throw CompileError("[BUG] sequencer: branch dependencies do not settle");
    _read_ahead.clear();
    for (uint32_t i : changed) changed_now[i] = 0;
    changed.clear();
    // The Merges whose inputs no gate map expresses, as the last pass
    // finds them (then every Merge read its inputs' final gates).
    _inexact_merges.clear();
    for (std::size_t i = 0; i < n; ++i) {
      OpConnectDecoration& op = item(i);
      const bool own_body = !_in_body.empty() && !_in_body[i].empty();
      uint32_t id = 0;
      if (!own_body && (is(op, Kind::SwitchPort) ? port_gates(op, id) : same_gates_as_input(op, id))) {
        // Its gates are a map some op already carries: taken by number.
#ifdef QUARLIX_CHECK_CACHES
        check_gate_shortcut(op, id, true, is(op, Kind::SwitchPort) ? "port_gates" : "same_gates_as_input");
#endif
        if (id != op._gates) {
          op._gates = id;
          changed_now[i] = 1;
          changed.push_back(static_cast<uint32_t>(i));
        }
        continue;
      }
      if (is(op, Kind::Merge)) {
        if (bool exact = true; !own_body && pair_merge_gates(op, id, exact)) {
#ifdef QUARLIX_CHECK_CACHES
          check_gate_shortcut(op, id, exact, "pair_merge_gates");
#endif
          if (!exact) _inexact_merges.push_back(i);
          if (id != op._gates) {
            op._gates = id;
            changed_now[i] = 1;
            changed.push_back(static_cast<uint32_t>(i));
          }
          continue;
        }
        if (!merge_gates(op, g)) _inexact_merges.push_back(i);
      } else {
        gates_from_inputs(op, g);
      }
      if (own_body)
        for (const auto& [pred, bits] : _in_body[i])
          if (gate_of(g, pred) == 0u) g.emplace_back(pred, bits);
      if (g != std::as_const(op).gates()) {
        set_gates(op, g);
        changed_now[i] = 1;
        changed.push_back(static_cast<uint32_t>(i));
      }
    }
    bool stale = false;
    for (uint32_t j : _read_ahead) stale = stale || changed_now[j] != 0;
    if (!stale) break;
  }
}

const OpsConnectManager::Loop* OpsConnectManager::loop_of(const OpConnectDecoration* pred) const {
  for (const Loop& l : _loops)
    if (l.pred == pred) return &l;
  return nullptr;
}

bool OpsConnectManager::switch_atom_on(const OpConnectDecoration& op, const OpConnectDecoration* pred) const {
  auto on = [&](const OpDecorationBase* sw) {
    return sw && is(*sw, Kind::Switch) && sw->input_ops().size() > 1 && sw->input_ops()[1] &&
           &predicate_value(as_conn(sw->input_ops()[1])) == pred;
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
  std::vector<char> seen(size(), 0);
  seen[loop_cond.pos()] = 1;
  for (std::size_t next = 0; next < todo.size(); ++next) {
    const auto [op, depth] = todo[next];
    const int in_depth = depth - (is(*op, Kind::Enter) ? 1 : 0) + (is(*op, Kind::Exit) ? 1 : 0);
    if (in_depth < 0) continue;
    for (OpDecorationBase* in_base : op->input_ops()) {
      if (!in_base || is(*in_base, Kind::LoopWait)) continue;
      OpConnectDecoration& in = as_conn(in_base);
      if (seen[in.pos()]) continue;
      seen[in.pos()] = 1;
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
  bool several = false;
  for (uint32_t i : _switches) {
    OpConnectDecoration& sw = item(i);
    if (sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) continue;
    OpConnectDecoration& m = as_conn(sw.input_ops()[0]);
    if (!is_loop_head(m) || !is(get_root_pred(input(sw, 1)), Kind::LoopCond)) continue;
    const OpConnectDecoration* pred = &predicate_value(input(sw, 1));
    const auto g = static_cast<std::size_t>(std::find(preds.begin(), preds.end(), pred) - preds.begin());
    if (g == preds.size()) {
      preds.push_back(pred);
      _head_groups.emplace_back();
      loop_conds.push_back(&get_root_pred(input(sw, 1)));
    }
    std::vector<uint32_t>& heads = _head_groups[g];
    if (std::find(heads.begin(), heads.end(), m.pos()) != heads.end()) continue;
    heads.push_back(static_cast<uint32_t>(m.pos()));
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
  // Per loop, its jump ops (positions) and its first head Merge.
  std::vector<std::vector<uint32_t>> jumps(_loops.size());
  std::vector<OpConnectDecoration*> first(_loops.size(), nullptr);
  for (uint32_t i : _loop_edges) {
    OpConnectDecoration& next = item(i);
    if (!is(next, Kind::NextIteration) || next.never_runs()) continue;
    OpConnectDecoration* head = head_of_back_edge(next);
    if (!head) continue;
    for (std::size_t l = 0; l < _loops.size(); ++l) {
      if (!_loops[l].holds(head->pos())) continue;
      jumps[l].push_back(static_cast<uint32_t>(get_jump_op_index(i)));
      if (!first[l] || head->pos() < first[l]->pos()) first[l] = head;
      break;
    }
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
  auto head_merge = [&](OpConnectDecoration& sw) -> OpConnectDecoration* {
    if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) return nullptr;
    OpConnectDecoration& m = as_conn(sw.input_ops()[0]);
    return is_loop_head(m) ? &m : nullptr;
  };
  // A Switch that reads a loop head Merge is the loop's own when it decides
  // by a LoopCond; any other (a conditional in the loop's condition) is an
  // ordinary conditional. A loop without a LoopCond keeps every such Switch.
  // The Switches that read a loop head Merge, by position.
  std::vector<uint32_t> head_switches;
  for (uint32_t i : _switches)
    if (head_merge(at(i))) head_switches.push_back(i);
  if (head_switches.empty()) return;
  std::vector<char> has_loop_cond(n, 0);
  for (uint32_t i : head_switches)
    if (is(get_root_pred(input(at(i), 1)), Kind::LoopCond)) has_loop_cond[head_merge(at(i))->pos()] = 1;
  std::vector<std::vector<const OpConnectDecoration*>> merges;  // per loop, its head Merges
  for (uint32_t i : head_switches) {
    OpConnectDecoration* m = head_merge(at(i));
    if (has_loop_cond[m->pos()] && !is(get_root_pred(input(at(i), 1)), Kind::LoopCond)) continue;
    const OpConnectDecoration* pred = &predicate_value(input(at(i), 1));
    std::size_t l = 0;
    while (l < _loops.size() && _loops[l].pred != pred) ++l;
    if (l == _loops.size()) {
      _loops.push_back(Loop{pred, {}});
      merges.emplace_back();
    }
    if (std::find(merges[l].begin(), merges[l].end(), m) == merges[l].end()) merges[l].push_back(m);
  }
  // Frame depths count from the loop's own frame: an Enter stands in the
  // frame it takes its value into, an Exit in the one it leaves to.
  auto depth_down = [](int d, const OpConnectDecoration& c) {
    return d + (is(c, Kind::Enter) ? 1 : 0) - (is(c, Kind::Exit) ? 1 : 0);
  };
  auto depth_up = [](int d, const OpConnectDecoration& from) {
    return d + (is(from, Kind::Exit) ? 1 : 0) - (is(from, Kind::Enter) ? 1 : 0);
  };
  // Per position, the loop (numbered from 1) whose head holds the op, and
  // the last loop whose upstream walk passed it.
  std::vector<uint32_t> head_mark(n, 0);
  std::vector<uint32_t> seen(n, 0);
  for (std::size_t l = 0; l < _loops.size(); ++l) {
    const OpConnectDecoration* pred = _loops[l].pred;
    const auto stamp = static_cast<uint32_t>(l + 1);
    std::vector<uint32_t>& members = _loops[l].head;
    auto in_head = [&](const OpDecorationBase* op) { return head_mark[op->pos()] == stamp; };
    auto join = [&](const OpDecorationBase* op) {
      head_mark[op->pos()] = stamp;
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
      if (std::find(merges[l].begin(), merges[l].end(), cur) != merges[l].end()) continue;
      const int du = depth_up(d, *cur);
      for (OpDecorationBase* in : cur->input_ops()) {
        if (!in || in_head(in) || seen[in->pos()] == stamp || outside(as_conn(in), du)) continue;
        seen[in->pos()] = stamp;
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
  _inexact_merges.clear();
  // Only a Switch's ports depend on a predicate: without one, every op
  // runs whenever the program does, and no loop decides.
  if (!any_switch) return;
  group_loop_heads();
  settle_gates();
  find_loops();
  std::vector<const OpConnectDecoration*> loops;
  for (const Loop& l : _loops) loops.push_back(l.pred);
  // A Switch of each loop.
  std::vector<const OpConnectDecoration*> loop_switch(loops.size(), nullptr);
  for (uint32_t i : _switches) {
    OpConnectDecoration& sw = item(i);
    if (sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) continue;
    const auto l = std::find(loops.begin(), loops.end(), &predicate_value(input(sw, 1))) - loops.begin();
    if (static_cast<std::size_t>(l) != loops.size() && is(*ptr(sw.input_ops()[0]), Kind::Merge))
      loop_switch[static_cast<std::size_t>(l)] = &sw;
  }
  // Whether `c` stands in the head of loop l (its Switches included).
  auto in_head = [&](std::size_t l, const OpConnectDecoration& c) {
    return _loops[l].holds(c.pos()) || (is(c, Kind::Switch) && switch_atom_on(c, loops[l]));
  };
  // The loop an Enter takes its value into: the innermost loop whose head or
  // body holds everything the Enter feeds (null: none).
  auto entered = [&](const OpConnectDecoration& enter) -> const OpConnectDecoration* {
    // An Enter of a loop variable enters the loop whose head Merge it feeds
    // (through its branch flag), whatever the gates around that loop are.
    for (OpDecorationBase* c : enter.output_ops()) {
      OpDecorationBase* m = c;
      if (m && is(*m, Kind::MergePort) && !m->output_ops().empty()) m = m->output_ops()[0];
      if (!m || !is(*m, Kind::Merge) || !is_loop_head(as_conn(m))) continue;
      for (std::size_t l = 0; l < loops.size(); ++l)
        if (_loops[l].holds(m->pos())) return loops[l];
    }
    std::size_t found = loops.size();
    for (std::size_t l = 0; l < loops.size(); ++l) {
      bool all = !enter.output_ops().empty();
      for (OpDecorationBase* c : enter.output_ops())
        all = all && c && (gate_of(as_conn(c).gates(), loops[l]) == 2u || in_head(l, as_conn(c)));
      if (!all) continue;
      if (found == loops.size() || (loop_switch[l] && gate_of(loop_switch[l]->gates(), loops[found]) == 2u)) found = l;
    }
    return found == loops.size() ? nullptr : loops[found];
  };
  // Whether `head` is a head Merge of the loop of `pred`: one of that
  // loop's Switches reads it.
  auto heads_loop = [&](const OpConnectDecoration& head, const OpConnectDecoration* pred) {
    for (OpDecorationBase* c : head.output_ops())
      if (c && is(*c, Kind::Switch) && c->input_ops()[0] == &head && switch_atom_on(as_conn(c), pred)) return true;
    return false;
  };
  // The Exits of each loop, by the loop's number.
  std::vector<std::vector<const OpConnectDecoration*>> exits(loops.size());
  for (uint32_t i : _loop_edges)
    if (const OpConnectDecoration* left = exit_predicate(item(i)))
      if (const auto l = static_cast<std::size_t>(std::find(loops.begin(), loops.end(), left) - loops.begin());
          l < loops.size())
        exits[l].push_back(&item(i));
  // Whether loop `inner` runs in the body of the loop of `lc` by what it
  // gives: some Exit of it runs there, and every Exit that is read does.
  auto gives_only_to_body = [&](std::size_t inner, const OpConnectDecoration* lc) {
    bool any = false;
    for (const OpConnectDecoration* e : exits[inner]) {
      if (gate_of(e->gates(), lc) == 2u)
        any = true;
      else if (!e->output_ops().empty())
        return false;
    }
    return any;
  };
  // The ops whose values reach nothing that is read: an op nobody reads
  // (but an Exit, where its loop leaves), and an op all of whose readers
  // (a Switch's: the readers of its ports) are such ops, as the pivot of a
  // conditional whose branches read neither pivot. Back edges close no
  // such chain: an op on a loop's cycle is counted as read.
  std::vector<char> unread(loops.empty() ? 0 : n, 0);
  for (bool more = !loops.empty(); more;) {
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
  // An op that feeds only a loop's body runs in it (an Enter of that loop
  // stays outside).
  std::vector<const OpConnectDecoration*> fed, reach;
  // The last gate map looked at below, by number, and whether it names
  // every loop's predicate.
  uint32_t last_map = UINT32_MAX;
  bool names_all = false;
  for (std::size_t round = 0; !loops.empty(); ++round) {
    if (round > n + 2) throw CompileError("[BUG] sequencer: loop bodies do not settle");
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      OpConnectDecoration& op = item(i);
      // A loop's head Merge stands in its head; a conditional's Merge runs
      // in the body when all it feeds does.
      if ((is(op, Kind::Merge) && !is_acyclic_merge(op)) || is(op, Kind::SwitchPort) || is(op, Kind::LoopWait))
        continue;
      // An op whose gates name every loop's predicate joins no body (below,
      // each loop is passed over); only a Switch or an Enter may be passed
      // over for another reason first.
      if (!is(op, Kind::Switch) && !is(op, Kind::Enter)) {
        if (op._gates != last_map) {
          last_map = op._gates;
          names_all = true;
          for (const OpConnectDecoration* lc : loops) names_all = names_all && gate_of(op.gates(), lc) != 0u;
        }
        if (names_all) continue;
      }
      // A loop's back edge runs in its body, whatever its next value reads
      // (the value of an Enter, or of ops that read only values from
      // outside the loop): what feeds only the back edge joins the body
      // with it. The loop is the one whose Switch reads the head Merge; an
      // outer loop whose condition holds the inner loop holds that Merge in
      // its head too, and the back edge stays there.
      if (is(op, Kind::NextIteration) && !op.never_runs())
        if (const OpConnectDecoration* head = head_of_back_edge(op))
          for (std::size_t l = 0; l < loops.size(); ++l) {
            if (!heads_loop(*head, loops[l]) || gate_of(op.gates(), loops[l]) != 0u) continue;
            if (_in_body.empty()) _in_body.resize(n);
            _in_body[i].emplace_back(loops[l], 2u);
            changed = true;
          }
      // A conditional's Merge stands in the frame of its inputs: one of them
      // in a loop's body puts it there, though nothing may read it (the
      // other may read only values from outside the loop, and joins the
      // body through it). A loop's head Merge listed after its back edge is
      // none.
      if (is(op, Kind::Merge) && !is_loop_head(op))
        for (const OpConnectDecoration* lc : loops) {
          if (gate_of(op.gates(), lc) != 0u) continue;
          bool any = false;
          for (OpDecorationBase* in : op.input_ops()) any = any || (in && gate_of(as_conn(in).gates(), lc) == 2u);
          if (!any) continue;
          if (_in_body.empty()) _in_body.resize(n);
          _in_body[i].emplace_back(lc, 2u);
          changed = true;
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
      // A Switch also runs in a body when what it feeds there is all that
      // its ports feed but for ops whose values reach nothing read (the
      // pivot Switch of a nested conditional whose branches read neither
      // pivot); when they feed only such ops, the first of them that read
      // more than it passes on decide (an Identity nobody reads with a
      // control input from a branch's pivot, the Switch of a nested
      // conditional nobody reads on a value of the body). A loop's own ops
      // are passed through never.
      reach.clear();
      if (is(op, Kind::Switch))
        for (OpDecorationBase* c : op.output_ops())
          if (c && is(*c, Kind::SwitchPort))
            for (OpDecorationBase* cc : c->output_ops())
              if (cc && !unread[cc->pos()]) reach.push_back(&as_conn(cc));
      if (reach.empty() && is(op, Kind::Switch)) {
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
          else if (std::find(reach.begin(), reach.end(), r) == reach.end())
            reach.push_back(&as_conn(r));
        }
      }
      if (fed.empty() && reach.empty()) continue;
      const OpConnectDecoration* own = is(op, Kind::Switch) && op.input_ops().size() > 1 && op.input_ops()[1]
                                           ? &predicate_value(input(op, 1))
                                       : is(op, Kind::Enter) ? entered(op)
                                                              : nullptr;
      for (const OpConnectDecoration* lc : loops) {
        // A loop's Switch stands in its head, whatever its ports feed; an
        // Enter outside the loop it enters.
        if (lc == own || gate_of(op.gates(), lc) != 0u) continue;
        auto in_body = [lc](const std::vector<const OpConnectDecoration*>& ops) {
          return !ops.empty() && std::all_of(ops.begin(), ops.end(),
                                             [lc](const OpConnectDecoration* c) { return gate_of(c->gates(), lc) == 2u; });
        };
        bool all = in_body(fed) || in_body(reach);
        // An Enter of an inner loop that reads only values from outside
        // lc's loop (its head then lies outside that body too) joins the
        // body when the inner loop's values are taken only there: the inner
        // loop runs on every pass.
        if (!all && own && is(op, Kind::Enter))
          if (const auto l = static_cast<std::size_t>(std::find(loops.begin(), loops.end(), own) - loops.begin());
              l < loops.size())
            all = gives_only_to_body(l, lc);
        if (!all) continue;
        if (_in_body.empty()) _in_body.resize(n);
        _in_body[i].emplace_back(lc, 2u);
        changed = true;
      }
    }
    // An Enter that takes a value of one loop's body into another loop,
    // which stands outside the first: that other loop runs in the first
    // one's body (its head with it), as its Enter holds it there.
    for (std::size_t i = 0; i < n; ++i) {
      OpConnectDecoration& e = item(i);
      if (!is(e, Kind::Enter) || e.input_ops().empty() || !e.input_ops()[0]) continue;
      const GateMap& from = as_conn(e.input_ops()[0]).gates();
      for (std::size_t outer = 0; outer < loops.size(); ++outer) {
        if (gate_of(from, loops[outer]) != 2u) continue;
        for (std::size_t inner = 0; inner < loops.size(); ++inner) {
          if (inner == outer || gate_of(e.gates(), loops[inner]) != 2u || !loop_switch[inner] ||
              gate_of(loop_switch[inner]->gates(), loops[outer]) != 0u ||
              (loop_switch[outer] && gate_of(loop_switch[outer]->gates(), loops[inner]) != 0u))
            continue;
          for (uint32_t h : _loops[inner].head) {
            if (gate_of(item(h).gates(), loops[outer]) != 0u) continue;
            if (_in_body.empty()) _in_body.resize(n);
            _in_body[h].emplace_back(loops[outer], 2u);
            changed = true;
          }
        }
      }
    }
    if (!changed) break;
    settle_gates();
  }
  // The last settle_gates noted the Merges whose inputs no gate map covers.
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

[[gnu::flatten]] bool OpsConnectManager::keep_gates() {
  // The gates follow from the order of the ops, their links and their kinds
  // alone.
  // Every op of the list is found at its own position (so the index of
  // positions holds for the list as it is now), every link leads to the op
  // at the position it had, or outside the list as it did.
  // (An op still notes the position it had when it was the entry there,
  // unless a manager was made since: then the gates are worked out again.)
  const std::size_t n = size();
  if (!_handed_on || _repeats || _raw_ops_list.size() != n || !positions_noted()) return false;
  // A link holds the position the op it leads to had (the list is the
  // same), or none when that op was not listed.
  // The entry at that position is looked at rather than the op: once every
  // op of the list is found at the position it notes (checked below, for all
  // of them, before the gates are kept), the entry being the op is the same
  // as the op noting that position, and the list is read in far fewer places
  // than the ops.
  const std::size_t listed = _raw_ops_list.size();
  const OpPtr* const entries = _raw_ops_list.data();
  auto same = [this, listed, entries](uint32_t at, uint32_t count, const OpList& now) {
    if (count != now.size()) return false;
    const uint32_t* was = _links.get() + at;
    for (std::size_t k = 0; k < count; ++k) {
      const OpsBase* to = now[k].get();
      if (was[k] == DecList::kNone) {
        if (noted_pos_in(entries, listed, to) != DecList::kNone) return false;
      } else if (was[k] >= listed || !to || entries[was[k]].get() != to) {
        return false;
      }
    }
    return true;
  };
  KindsByText kinds;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) fetch_head(entries[i + kAhead].get());
    if (i + kAhead / 2 < n) fetch_links(entries[i + kAhead / 2].get());
    const OpConnectDecoration& d = item(i);
    OpsBase& op = *entries[i];
    if (op._seq_pos != i || kinds(op.type()) != d.kind() || !same(d.links_at(), d.input_count(), op.input_ops()) ||
        !same(d.links_at() + d.input_count(), d.output_count(), op.output_ops()))
      return false;
  }
  _gates_kept = true;
  return true;
}

}  // namespace quarlix
