// The gates and the loops (_init_gates), and the Merges they refuse.
//
// Every op gets the ports of the predicates it depends on (its gate map),
// worked out from its inputs to a fixed point (settle_gates and the rules
// it follows, gate_maps.cpp). The while loops are found from their head
// Merges, with their heads (find_loops, loops.cpp); then the ops that run
// in a loop's body for what they feed join it, and the gates settle again
// (settle_bodies, bodies.cpp). The gates are read in gate_maps.cpp too.
//
// Reading the gates: the predicate a Switch decides by (predicate_value),
// the loop an Exit leaves. check_merges refuses a Merge whose inputs no
// Switch keeps apart. Carrying the gates over to a reordered list is
// gate_carry.cpp's (keep_gates, take_gates).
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

#ifdef QUARLIX_CHECK_CACHES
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
  // Whether two ops run apart (is_gate_conflicted), long maps looked up in
  // an index.
  GateIndex index;
  auto apart = [&index](const OpConnectDecoration& a, const OpConnectDecoration& b) {
    const GateMap& ga = a.gates();
    const GateMap& gb = b.gates();
    if (a.never_runs() || b.never_runs() || a.gates_number() == b.gates_number() ||
        ga.size() * gb.size() <= GateIndex::kLong * GateIndex::kLong)
      return a.is_gate_conflicted(b);
    index.index(gb);
    for (const auto& [pred, mine] : ga) {
      const uint32_t k = index.find(pred);
      const unsigned theirs = k == GateIndex::kNoEntry ? 0u : gb[k].second;
      if ((mine == 1u && theirs == 2u) || (mine == 2u && theirs == 1u)) return true;
    }
    return false;
  };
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
    if (apart(in0, in1)) continue;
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
