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

bool OpsConnectManager::take_gates(const OpsConnectManager& first, const std::vector<uint32_t>& order) {
  // The gates _init_gates works out follow from the links, the kinds and,
  // in these places alone, from the order of the list:
  // - settle_gates works an op out from the gates of what it reads (its
  //   inputs; a head Merge of a group the entries of the group, a LoopWait
  //   and a division's reciprocal step the op they hand over into) in
  //   passes, each in list order: an op reads in a pass the gates that ops
  //   listed before it have after this pass and those listed after it had
  //   after the last one. When every such read goes the same way in both
  //   lists, pass after pass ends alike (where there are several fixed
  //   points, a LoopWait with its Switch, the same one is reached), and so
  //   does which Merges the last working out found inexact. A map's order
  //   follows from its op's inputs' maps and their order, the group's
  //   members in the order their Switches are listed and its condition's
  //   Enters by position: both must come out alike.
  // - Whether a Merge is acyclic (an input listed after it): the reads
  //   above, checked for every input of every op.
  // - The loops are numbered by their first Switch in list order, their
  //   heads' walks start from the head Merges in that order, and
  //   settle_bodies takes for each loop its last Switch on a Merge:
  //   worked out here for the new list and compared.
  // - settle_bodies looks at the ops in rounds: within a round every op
  //   reads the gates as the last round left them, so which ops join which
  //   bodies in a round follows from the gates alone, and the order an op
  //   notes its bodies in is the order of the rounds and, within one, of
  //   the loops' numbers. But a head that the Enters of several loops join
  //   to different bodies in one round notes them in the Enters' list
  //   order: then nothing is taken (_body_joins_by_list_order).
  // - The maps are numbered by the first op carrying each in list order:
  //   numbered anew for the new list. What the passes and rounds meet on
  //   the way (numbers before that, caches by number) is used as identity
  //   only.
  // Links to ops outside the list, several entries of one op and a list
  // without Switches are left to _init_gates.
  const std::size_t n = size();
  if (first.size() != n || order.size() != n || _repeats || first._repeats || _switches.empty() ||
      !first._gates_worked_out || _gates_worked_out || first._body_joins_by_list_order)
    return false;
  // Where each op stands now, by its position in `first`.
  std::vector<uint32_t> now(n);
  for (uint32_t k = 0; k < n; ++k) now[order[k]] = k;
  // Every op's inputs (a LoopWait's and a reciprocal step's outputs too)
  // listed before it in both lists or after it in both.
  const uint32_t* const links = link_positions();
  for (uint32_t i = 0; i < n; ++i) {
    const OpConnectDecoration& op = item(i);
    const uint32_t* const in = links + op.links_at();
    const Kind kind = op.kind();
    const uint32_t count =
        op.input_count() + (kind == Kind::LoopWait || kind == Kind::DivReciprocal ? op.output_count() : 0u);
    for (uint32_t k = 0; k < count; ++k) {
      if (in[k] == DecList::kNone) {
        if (kind == Kind::Merge) return false;
        continue;
      }
      if ((in[k] > i) != (order[in[k]] > order[i])) return false;
    }
  }
  // ... the groups of head Merges and the loops, numbered alike (by the
  // first Switch on each, in list order), with the same members in the same
  // order, and what a group's Merges read (their entries and the Enters of
  // the condition) in the same order to each of them ...
  group_loop_heads();
  find_loops();
  auto as_was = [&](const std::vector<uint32_t>& mine, bool sorted) {
    std::vector<uint32_t> out;
    out.reserve(mine.size());
    for (uint32_t p : mine) out.push_back(order[p]);
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  };
  if (_head_groups.size() != first._head_groups.size() || _head_group_of.empty() != first._head_group_of.empty() ||
      _loops.size() != first._loops.size())
    return false;
  std::vector<uint32_t> reads;
  for (std::size_t g = 0; g < _head_groups.size(); ++g) {
    if (as_was(_head_groups[g], false) != first._head_groups[g] ||
        as_was(_head_group_enters[g], false) != first._head_group_enters[g])
      return false;
    reads = _head_group_enters[g];
    for (uint32_t p : _head_groups[g]) {
      reads.push_back(p);
      const uint32_t* const in = links + item(p).links_at();
      for (uint32_t k = 0; k < item(p).input_count(); ++k)
        if (in[k] != DecList::kNone) reads.push_back(in[k]);
    }
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
    for (std::size_t k = 1; k < reads.size(); ++k)
      if (order[reads[k - 1]] > order[reads[k]]) return false;
  }
  for (std::size_t l = 0; l < _loops.size(); ++l)
    if (order[_loops[l].pred->pos()] != first._loops[l].pred->pos() || as_was(_loops[l].head, true) != first._loops[l].head)
      return false;
  // ... and the Switch settle_bodies takes for each loop, its last one.
  if (!_loops.empty()) {
    std::vector<uint32_t> last_now(_loops.size(), kNoPos), last_was(_loops.size(), kNoPos);
    for (uint32_t i : _switches) {
      OpConnectDecoration& sw = item(i);
      if (sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) continue;
      const uint32_t l = _loop_at[kept_predicate_value(input(sw, 1)).pos()];
      if (l == kNoPos || !is(*ptr(sw.input_ops()[0]), Kind::Merge)) continue;
      last_now[l] = i;
      if (last_was[l] == kNoPos || order[i] > order[last_was[l]]) last_was[l] = i;
    }
    if (last_now != last_was) return false;
  }
  // The maps keep their numbers, their predicates moved with them (maps
  // that differ still do).
  for (uint32_t id = 1; id < first._gate_at.size(); ++id) {
    GateMap g = *first._gate_at[id];
    for (auto& entry : g) entry.first = &item(now[entry.first->pos()]);
    if (gate_id(g) != id) throw CompileError("[BUG] sequencer: the gate maps taken over do not keep their numbers");
  }
  // Every op's map and, for a Merge, whether it was exact, from where the
  // op stood.
  const bool inexact_known = !first._merge_inexact.empty();
  _merge_inexact.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const uint32_t was = order[k];
    item(k)._gates = first.item(was)._gates;
    if (inexact_known) _merge_inexact[k] = first._merge_inexact[was];
  }
  _gates_worked_out = true;
  auto moved = [&](const GateMap& g) {
    GateMap out = g;
    for (auto& entry : out) entry.first = &item(now[entry.first->pos()]);
    return out;
  };
  if (!first._in_body.empty()) {
    _in_body.resize(n);
    for (std::size_t k = 0; k < n; ++k) _in_body[k] = moved(first._in_body[order[k]]);
  }
  _inexact_merges.clear();
  for (uint32_t i : _merges)
    if (_merge_inexact[i]) _inexact_merges.push_back(i);
  // Numbered as _init_gates numbers them, by the new order.
  number_maps_by_first_use();
  return true;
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
