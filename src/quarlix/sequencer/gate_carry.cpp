// Carrying the gates over (take_gates, keep_gates).
//
// The gates and loops _init_gates works out follow from the links, the
// kinds and, in a few places, the order of the list. block_order works them
// out for the list as it finds it; take_gates moves them to the list
// block_order reordered when every place where the order counts comes out
// alike in both, and keep_gates tells whether gates worked out for
// block_order still hold for the list as it is (nothing was moved or
// relinked since). Either answers false rather than guess, and the caller
// then works the gates out again. Where the reads of a loop's head Merges
// come in another order (a loop's limit Enter listed after its head
// Merges, as TensorFlow lists it), take_gates takes the gates only when
// every order of working them out reaches the same ones
// (settles_in_any_order).
#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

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
  //   does which Merges the last working out found inexact. An op that
  //   carries no gates from first to last, as before it was worked out,
  //   gives the same to a read at any time, which may then go either way
  //   (as a loop's Enter listed after the head Merges, which block_order
  //   moves before them): an op that nothing gated leads to (never_gated),
  //   or one whose gates the first pass works out for good in both lists
  //   (set_in_first_pass) and finds to be none. A map's order
  //   follows from its op's inputs' maps and their order, the group's
  //   members in the order their Switches are listed and its condition's
  //   Enters by position: both must come out alike.
  // - Whether a Merge is acyclic (an input listed after it): the reads
  //   above, checked for every input of every Merge.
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
  // Whether the op now at position p carries no gates at any time, in
  // either list (found when first asked).
  std::vector<char> none_was, none_now, once_was, once_now;
  auto carries_none = [&](uint32_t p) {
    if (once_now.empty()) {
      none_was = first.never_gated();
      none_now.resize(n);
      for (uint32_t k = 0; k < n; ++k) none_now[k] = none_was[order[k]];
      once_was = first.set_in_first_pass(none_was);
      once_now = set_in_first_pass(none_now);
    }
    return none_now[p] || (once_now[p] && once_was[order[p]] && first.item(order[p])._gates == 0);
  };
  // Whether the gates come out alike whatever order the ops are worked out
  // in (found when first asked).
  int any_order = -1;
  auto settles_alike = [&]() {
    if (any_order < 0) any_order = first.settles_in_any_order() ? 1 : 0;
    return any_order == 1;
  };
  // Every op's inputs (a LoopWait's and a reciprocal step's outputs too)
  // listed before it in both lists or after it in both, but for ops that
  // never carry gates read by another op than a Merge.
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
      if ((in[k] > i) != (order[in[k]] > order[i]) && (kind == Kind::Merge || !carries_none(in[k]))) return false;
    }
  }
  // ... the groups of head Merges and the loops, numbered alike (by the
  // first Switch on each, in list order), with the same members in the same
  // order, and what a group's Merges read (their entries and the Enters of
  // the condition) in the same order to each of them, but for ops that
  // never carry gates ...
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
    auto in_order = [&](bool all) {
      uint32_t before = kNoPos;
      for (uint32_t p : reads) {
        if (!all && carries_none(p)) continue;
        if (before != kNoPos && order[before] > order[p]) return false;
        before = p;
      }
      return true;
    };
    if (!in_order(true) && !in_order(false) && !settles_alike()) return false;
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

bool OpsConnectManager::settles_in_any_order() const {
  // settle_gates moves every op's map towards the fixed point from below:
  // from no ports at all, or from the last fixed point when ops joined loop
  // bodies. Where its rules only ever add ports as what an op reads gains
  // ports (a union, an intersection of the inputs of a Merge, a Switch's
  // port added, an Exit's loop taken out), every order of working the ops
  // out stays below the least fixed point above its start and ends there:
  // the same one. Within the maps these gates hold, the rules are so when
  // - no map needs both ports of a predicate (a Merge's and a loop head's
  //   rules pass over inputs that never run, and drop their ports);
  // - an op's own loop bodies add their ports only where its inputs name
  //   none of their predicates, so the op's map names each of them with the
  //   body's port (else gaining the other port of it would drop the body's);
  // - the one cycle of reads, a LoopWait with its Switch, puts the Switch's
  //   own inputs first, so their maps come out in one order; a division's
  //   reciprocal step reads its division, which reads it back, and the
  //   order of their maps follows from the order they were worked out in:
  //   none may be listed.
  // The rounds of loop bodies see the same maps after every round then,
  // and read of them only which ports each names.
  for (uint32_t id = 0; id < gate_map_count(); ++id)
    if (_gate_never[id]) return false;
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i)
    if (item(i).kind() == Kind::DivReciprocal) return false;
  if (_in_body.empty()) return true;
  GateIndex index;
  for (std::size_t i = 0; i < n; ++i) {
    if (_in_body[i].empty()) continue;
    const GateMap& g = item(i).gates();
    index.index(g);
    for (const auto& [pred, bits] : _in_body[i]) {
      const uint32_t k = index.find(pred);
      if (k == GateIndex::kNoEntry || g[k].second != bits) return false;
    }
  }
  return true;
}

std::vector<char> OpsConnectManager::never_gated() const {
  // Gates start at a Switch's ports and at the ops joined to a loop's body
  // (bodies are only ever joined), and settle_gates passes a change on to
  // the ops that read the op changed (its dependents, the head Merges it
  // enters): whatever none of these reach carries no gates at any time.
  // Without the readers noted, any op may.
  const std::size_t n = size();
  std::vector<char> none(n, 0);
  if (_dependents_at.size() != n + 1 || _entry_groups_at.size() != n + 1) return none;
  std::vector<uint32_t> stack;
  auto reach = [&](uint32_t p) {
    if (none[p] == 0) {
      none[p] = 2;
      stack.push_back(p);
    }
  };
  // (A group's Merges are reached all at once, from the first of its
  // entries reached.)
  std::vector<char> group_reached(_head_groups.size(), 0);
  for (uint32_t i = 0; i < n; ++i)
    if (is(item(i), Kind::SwitchPort) || (!_in_body.empty() && !_in_body[i].empty())) reach(i);
  while (!stack.empty()) {
    const uint32_t p = stack.back();
    stack.pop_back();
    for (uint32_t k = _dependents_at[p]; k < _dependents_at[p + 1]; ++k) reach(_dependents[k]);
    for (uint32_t k = _entry_groups_at[p]; k < _entry_groups_at[p + 1]; ++k)
      if (!std::exchange(group_reached[_entry_groups[k]], 1))
        for (uint32_t m : _head_groups[_entry_groups[k]]) reach(m);
  }
  for (char& c : none) c = c == 0 ? 1 : 0;
  return none;
}

std::vector<char> OpsConnectManager::set_in_first_pass(const std::vector<char>& none) const {
  // settle_gates' first pass works the ops out in list order, each from
  // what it reads: an op that reads only ops listed before it, each of them
  // such an op too, and ops that never carry gates (`none`), gets its gates
  // for good there, unless it joins a loop's body later.
  const std::size_t n = size();
  const uint32_t* const links = link_positions();
  std::vector<char> once(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const OpConnectDecoration& op = item(i);
    if (!_in_body.empty() && !_in_body[i].empty()) continue;
    const Kind kind = op.kind();
    const uint32_t count =
        op.input_count() + (kind == Kind::LoopWait || kind == Kind::DivReciprocal ? op.output_count() : 0u);
    const uint32_t* const in = links + op.links_at();
    bool settled = true;
    for (uint32_t k = 0; k < count && settled; ++k)
      settled = in[k] == DecList::kNone || none[in[k]] || (in[k] < i && once[in[k]]);
    once[i] = settled ? 1 : 0;
  }
  return once;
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
