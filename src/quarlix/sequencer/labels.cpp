// The branch labels (_init_mutex_label).
//
// Every acyclic Merge labels the ops upstream of its inputs, -1 for input 0
// and +1 for input 1, walking up to the Switches where the branches start
// (and their predicate chains); a Switch output no walk reached takes the
// label its sibling does not. The labels are kept for inspection (str,
// is_label_conflicted): the gates decide where control goes. Labels are
// chained while they only grow at their end, in entries that never change
// and that ops labelled alike share, and made into a map when read.
//
// Whatever walk reaches an acyclic Merge goes on over all the ops its own
// walks passed, so the ops upstream of it carry every label the Merge
// carries. A walk stops at a Merge whose own walks are done: an op's labels
// are read as its own together with the labels of each Merge it has a label
// of (label_closure), so that a Merge deep in a nest of conditionals is not
// passed again by the walks of every conditional around it. Sanitizer
// builds walk without stopping as well, and fail where the two differ.
#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

namespace {

// The labels `m` holds for the Merge at `merge`, or null.
const MergeLabels* find_labels(const LabelMap& m, uint32_t merge) {
  auto it = std::lower_bound(m.begin(), m.end(), merge, [](const auto& e, uint32_t k) { return e.first < k; });
  return it != m.end() && it->first == merge ? &it->second : nullptr;
}

// One Merge's entry of the anti label (see get_anti_label), from the root
// predicate's labels for it (`mine`) and the sibling's (`theirs`), appended
// to `out`; false where the two cannot be told apart so.
bool anti_entry(uint32_t merge, const MergeLabels& mine, const MergeLabels& theirs, LabelMap& out) {
  const std::size_t r = mine.size();
  const std::size_t s = theirs.size();
  if (r == 2 && s == 1)
    out.emplace_back(merge, MergeLabels{-theirs[0]});
  else if (r == s && s == 2)
    out.emplace_back(merge, theirs);
  else if (r != s)
    return false;
  return true;
}

// One Merge's labels as bits: 1 for -1, 2 for +1.
uint8_t label_bits_of(const MergeLabels& labels) {
  uint8_t bits = 0;
  for (int label : labels) bits |= label < 0 ? 1 : 2;
  return bits;
}

// anti_entry for labels as bits, both in order (-1 before +1).
inline bool anti_bits(uint32_t merge, uint8_t mine, uint8_t theirs, LabelMap& out) {
  const int r = mine == 3 ? 2 : 1;
  const int s = theirs == 3 ? 2 : 1;
  if (r == 2 && s == 1)
    out.emplace_back(merge, MergeLabels{theirs == 1 ? 1 : -1});
  else if (r == s && s == 2)
    out.emplace_back(merge, MergeLabels{-1, 1});
  else if (r != s)
    return false;
  return true;
}

// Marks `op`'s predicate chain: `op`, and on through "Identity" ops.
template <class Mark>
void mark_pred_chain(std::size_t size, OpConnectDecoration& op, Mark& mark) {
  OpConnectDecoration* cur = &op;
  mark(*cur);
  for (std::size_t steps = 1; is(*cur, Kind::Identity); ++steps) {
    cur = &input(*cur, 0);
    if (steps > size) throw CompileError("[BUG] predicate chain of Identity ops loops at op " + cur->name());
    mark(*cur);
  }
}

}  // namespace

// ---------------------------------------------------------------- decorations

[[gnu::cold, gnu::noinline]] void MergeLabels::third_label() {
  throw CompileError("[BUG] sequencer: a third label for one Merge");
}

bool OpConnectDecoration::is_label_conflicted(const OpConnectDecoration& op) const {
  for (const auto& [merge, mine] : mutex_label()) {
    const MergeLabels* theirs = find_labels(op.mutex_label(), merge);
    if (!theirs) continue;
    if (mine.size() == 1 && theirs->size() == 1 && mine[0] + (*theirs)[0] == 0) return true;
  }
  return false;
}

const LabelMap OpConnectDecoration::kNoLabels{};

void OpsConnectManager::chain_map(uint32_t last, LabelMap& out) const {
  std::size_t n = 0;
  for (uint32_t at = last; at != DecList::kNone; at = _label_links[at].before) ++n;
  out.resize(n);
  for (uint32_t at = last; at != DecList::kNone; at = _label_links[at].before)
    out[--n] = {_label_links[at].merge, _label_links[at].labels};
}

void OpsConnectManager::unchain_labels(const OpConnectDecoration& op) const {
  // An op makes one map at most: room for one per op is taken with the
  // first, so a map stays where it is.
  if (_label_maps.capacity() < size()) _label_maps.reserve(size());
  LabelMap& labels = _label_maps.emplace_back(&_label_memory);
  if (_labels_inherit)
    label_closure(op, labels);
  else if (op._labels != 0)
    chain_map(op._labels & ~OpConnectDecoration::kChained, labels);
  op._labels = static_cast<uint32_t>(_label_maps.size());
}

void OpsConnectManager::label_bits(const OpConnectDecoration& op, LabelBits& out) const {
  constexpr uint32_t kChained = OpConnectDecoration::kChained;
  out.clear();
  if (op._labels != 0 && (op._labels & kChained) == 0) {
    // A map is read as it is: labels read whole before, or a Switch
    // output's, which no walk put there.
    for (const auto& [merge, labels] : _label_maps[op._labels - 1]) {
      out.emplace_back(merge, label_bits_of(labels));
    }
    return;
  }
  if (_closure_seen.size() != size() || _closure_walks == UINT32_MAX) {
    _closure_seen.assign(size(), 0);
    _closure_walks = 0;
  }
  const uint32_t walk = ++_closure_walks;
  std::vector<uint32_t>& stack = _closure_stack;
  stack.clear();
  // The op's own labels, then those of the walks that stopped at each
  // Merge met, each Merge once. In a nest each Merge met lies further out
  // than the ones before, and the labels come in order; else they are
  // sorted at the end.
  bool sorted = true;
  auto take = [&](uint32_t merge, uint8_t bits) {
    if (out.empty() || out.back().first < merge) {
      out.emplace_back(merge, bits);
    } else if (out.back().first == merge) {
      out.back().second |= bits;
    } else {
      sorted = false;
      out.emplace_back(merge, bits);
    }
    if (_closure_seen[merge] != walk) {
      _closure_seen[merge] = walk;
      stack.push_back(merge);
    }
  };
  if (op._labels != 0) {
    // (A chain is read from its end, its entries taken first to last.)
    std::vector<uint32_t>& entries = _closure_entries;
    entries.clear();
    for (uint32_t at = op._labels & ~kChained; at != DecList::kNone; at = _label_links[at].before)
      entries.push_back(at);
    for (std::size_t k = entries.size(); k-- > 0;) {
      take(_label_links[entries[k]].merge, label_bits_of(_label_links[entries[k]].labels));
    }
  }
  while (!stack.empty()) {
    const uint32_t merge = stack.back();
    stack.pop_back();
    if (merge >= _passes_at.size()) continue;
    for (uint32_t at = _passes_at[merge]; at != DecList::kNone; at = _label_passes[at].next)
      take(_label_passes[at].merge, _label_passes[at].label < 0 ? 1 : 2);
  }
  if (sorted) return;
  std::sort(out.begin(), out.end());
  std::size_t kept = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (kept != 0 && out[kept - 1].first == out[k].first)
      out[kept - 1].second |= out[k].second;
    else
      out[kept++] = out[k];
  }
  out.resize(kept);
}

void OpsConnectManager::label_closure(const OpConnectDecoration& op, LabelMap& out) const {
  label_bits(op, _closure_bits);
  out.clear();
  // (-1 before +1, as the walks of a Merge's inputs come.)
  for (const auto& [merge, bits] : _closure_bits)
    out.emplace_back(merge, bits == 3 ? MergeLabels{-1, 1} : MergeLabels{bits == 1 ? -1 : 1});
}

uint32_t OpsConnectManager::pass_chain(uint32_t merge) const {
  if (_pass_chain.size() != size()) _pass_chain.assign(size(), kPassUnknown);
  // The one Merge the walks that stopped at `m` came from (kNone: none;
  // kPassNoChain: more than one), and their labels.
  auto from_of = [this](uint32_t m, uint8_t& bits) {
    uint32_t from = DecList::kNone;
    bits = 0;
    for (uint32_t at = m < _passes_at.size() ? _passes_at[m] : DecList::kNone; at != DecList::kNone;
         at = _label_passes[at].next) {
      if (from != DecList::kNone && _label_passes[at].merge != from) return kPassNoChain;
      from = _label_passes[at].merge;
      bits |= _label_passes[at].label < 0 ? 1 : 2;
    }
    return from;
  };
  // Down the Merges each waits for, to one whose chain is known; then up,
  // each chain its Merge's labels before the chain of the one it came from.
  std::vector<uint32_t>& stack = _pass_stack;
  stack.clear();
  uint32_t m = merge;
  uint8_t bits = 0;
  while (_pass_chain[m] == kPassUnknown) {
    const uint32_t from = from_of(m, bits);
    if (from == kPassNoChain || from == DecList::kNone) {
      _pass_chain[m] = from;
      break;
    }
    _pass_chain[m] = kPassBusy;
    stack.push_back(m);
    m = from;
  }
  // (A Merge met again on the way down closes a round: no chain.)
  uint32_t next = _pass_chain[m] == kPassBusy ? kPassNoChain : _pass_chain[m];
  while (!stack.empty()) {
    const uint32_t w = stack.back();
    stack.pop_back();
    const uint32_t from = from_of(w, bits);
    if (next != kPassNoChain && (next == DecList::kNone || _pass_cells[next].merge > from)) {
      const auto at = static_cast<uint32_t>(_pass_cells.size());
      const uint32_t both = bits == 3 ? at : next == DecList::kNone ? DecList::kNone : _pass_cells[next].both;
      _pass_cells.push_back(PassCell{from, bits, next, both});
      next = at;
    } else {
      next = kPassNoChain;
    }
    _pass_chain[w] = next;
  }
  return _pass_chain[merge];
}

bool OpsConnectManager::labels_as_chain(const OpConnectDecoration& op, uint32_t& merge, uint8_t& bits,
                                        uint32_t& chain) const {
  constexpr uint32_t kChained = OpConnectDecoration::kChained;
  if ((op._labels & kChained) == 0) return false;
  const LabelLink& last = _label_links[op._labels & ~kChained];
  if (last.before != DecList::kNone) return false;
  merge = last.merge;
  bits = label_bits_of(last.labels);
  chain = pass_chain(merge);
  return chain != kPassNoChain && (chain == DecList::kNone || _pass_cells[chain].merge > merge);
}

LabelMap OpsConnectManager::anti_label_of_chains(uint32_t root_merge, uint8_t root_bits, uint32_t root_chain,
                                                 uint32_t merge, uint8_t bits, uint32_t chain) const {
  // Each side: its one entry, then its cells. Where both come to the same
  // cell, the rest is the same on both sides: only labels that are both
  // give an entry there.
  struct Side {
    bool first;
    uint32_t merge;
    uint8_t bits;
    uint32_t cell;
  };
  Side mine{true, root_merge, root_bits, root_chain}, theirs{true, merge, bits, chain};
  auto at_end = [](const Side& x) { return !x.first && x.cell == DecList::kNone; };
  auto merge_of = [this](const Side& x) { return x.first ? x.merge : _pass_cells[x.cell].merge; };
  auto bits_of = [this](const Side& x) { return x.first ? x.bits : _pass_cells[x.cell].bits; };
  auto step = [this](Side& x) {
    if (x.first)
      x.first = false;
    else
      x.cell = _pass_cells[x.cell].next;
  };
  LabelMap out;
  for (; !at_end(theirs); step(theirs)) {
    const uint32_t m = merge_of(theirs);
    while (!at_end(mine) && merge_of(mine) < m) step(mine);
    if (!mine.first && !theirs.first && mine.cell == theirs.cell) {
      for (uint32_t c = _pass_cells[theirs.cell].both; c != DecList::kNone;
           c = _pass_cells[c].next == DecList::kNone ? DecList::kNone : _pass_cells[_pass_cells[c].next].both)
        out.emplace_back(_pass_cells[c].merge, MergeLabels{-1, 1});
      break;
    }
    if (at_end(mine) || merge_of(mine) != m) continue;
    if (!anti_bits(m, bits_of(mine), bits_of(theirs), out)) throw CompileError("[BUG] set lable error");
  }
  return out;
}

#ifdef QUARLIX_CHECK_CACHES
void OpsConnectManager::check_label_closures() {
  std::vector<std::vector<std::pair<uint32_t, int>>> expected(size());
  for (uint32_t i : _merges) {
    OpConnectDecoration& merge = item(i);
    if (!is_acyclic_merge(merge)) continue;
    for (std::size_t k = 0; k < merge.input_ops().size() && k < 2; ++k) {
      const int branch = k == 0 ? -1 : 1;
      walk_branch(
          input(merge, k), false, [&](OpConnectDecoration& o) { expected[o.pos()].emplace_back(i, branch); },
          [](uint32_t) {});
    }
  }
  LabelMap got, want;
  for (std::size_t p = 0; p < size(); ++p) {
    std::vector<std::pair<uint32_t, int>>& pairs = expected[p];
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    want.clear();
    for (const auto& [merge, label] : pairs) {
      if (!want.empty() && want.back().first == merge)
        want.back().second.push_back(label);
      else
        want.emplace_back(merge, MergeLabels{label});
    }
    label_closure(item(p), got);
    if (got != want)
      throw CompileError("[BUG] sequencer: the labels of op " + item(p).name() + " read through the labels of its " +
                         "Merges are not those walks that stop at no Merge give");
  }
}
#endif

uint32_t OpsConnectManager::chain_label_anew(uint32_t last, uint32_t merge, int branch) const {
  // A label for the Merge of the last entry joins it, one for a later Merge
  // goes last; the entry of the joined labels is a new one beside it.
  MergeLabels labels{branch};
  uint32_t before = last;
  if (last != DecList::kNone && _label_links[last].merge == merge) {
    const MergeLabels& list = _label_links[last].labels;
    if (std::find(list.begin(), list.end(), branch) != list.end()) return last;
    labels = list;
    labels.push_back(branch);
    before = _label_links[last].before;
  } else if (last != DecList::kNone && _label_links[last].merge > merge) {
    return DecList::kNone;
  }
  if (_label_links.size() >= OpConnectDecoration::kChained) return DecList::kNone;
  return _label_links.push_back(LabelLink{merge, labels, before});
}

uint32_t OpsConnectManager::chain_label(uint32_t last, uint32_t merge, int branch) const {
  uint32_t& step_merge = last == DecList::kNone ? _first_step_merge : _label_links[last].step_merge;
  int32_t& step_branch = last == DecList::kNone ? _first_step_branch : _label_links[last].step_branch;
  if (step_merge == merge && step_branch == branch) {
    const uint32_t next = last == DecList::kNone ? _first_step_next : _label_links[last].step_next;
#ifdef QUARLIX_CHECK_CACHES
    check_label_step(last, merge, branch, next);
#endif
    return next;
  }
  const uint32_t next = chain_label_anew(last, merge, branch);
  if (next == DecList::kNone) return next;
  if (last == DecList::kNone) {
    _first_step_merge = merge;
    _first_step_branch = branch;
    _first_step_next = next;
  } else {
    LabelLink& link = _label_links[last];
    link.step_merge = merge;
    link.step_branch = branch;
    link.step_next = next;
  }
  return next;
}

#ifdef QUARLIX_CHECK_CACHES
void OpsConnectManager::check_label_step(uint32_t last, uint32_t merge, int branch, uint32_t next) const {
  MergeLabels labels{branch};
  uint32_t before = last;
  bool same = false;
  if (last != DecList::kNone && _label_links[last].merge == merge) {
    const MergeLabels& list = _label_links[last].labels;
    same = std::find(list.begin(), list.end(), branch) != list.end();
    if (!same) {
      labels = list;
      labels.push_back(branch);
      before = _label_links[last].before;
    }
  }
  const bool fits = last == DecList::kNone || _label_links[last].merge <= merge;
  const bool right = same ? next == last
                          : fits && next < _label_links.size() && next != last && _label_links[next].merge == merge &&
                                _label_links[next].labels == labels && _label_links[next].before == before;
  if (!right)
    throw CompileError("[BUG] sequencer: the chained labels after entry " + std::to_string(last) + " for Merge " +
                       std::to_string(merge) + " are not those worked out anew");
}
#endif

void OpsConnectManager::set_label(OpConnectDecoration& op, uint32_t merge, int branch) {
  constexpr uint32_t kChained = OpConnectDecoration::kChained;
  const OpsConnectManager& m = op.manager();
  if (op._labels == 0 || (op._labels & kChained)) {
    const uint32_t last = op._labels == 0 ? DecList::kNone : op._labels & ~kChained;
    if (const uint32_t next = m.chain_label(last, merge, branch); next != DecList::kNone) {
      op._labels = kChained | next;
      return;
    }
  }
  LabelMap& labels = op.mutex_label();
  // Merges label in list order: a new label mostly goes last, or joins the
  // last one (the other branch of the same Merge).
  auto it = labels.end();
  if (!labels.empty() && labels.back().first == merge)
    --it;
  else if (!labels.empty() && labels.back().first > merge)
    it = std::lower_bound(labels.begin(), labels.end(), merge, [](const auto& e, uint32_t k) { return e.first < k; });
  if (it == labels.end() || it->first != merge) {
    labels.emplace(it, merge, MergeLabels{branch});
    return;
  }
  MergeLabels& list = it->second;
  if (std::find(list.begin(), list.end(), branch) == list.end()) list.push_back(branch);
}

[[gnu::flatten]] void OpsConnectManager::set_mutex_label(OpConnectDecoration& op, uint32_t merge, int branch) {
  walk_branch(
      op, !_label_stops.empty(), [merge, branch](OpConnectDecoration& o) { set_label(o, merge, branch); },
      [this, merge, branch](uint32_t at) {
        if (_passes_at.size() != size()) _passes_at.assign(size(), DecList::kNone);
        _label_passes.push_back(LabelPass{merge, branch, _passes_at[at]});
        _passes_at[at] = static_cast<uint32_t>(_label_passes.size() - 1);
      });
}

template <class Mark, class Stop>
void OpsConnectManager::walk_branch(OpConnectDecoration& op, bool stops, Mark&& mark, Stop&& stop) {
  // Depth first, inputs in order, as a recursive walk would go; an op already
  // walked from in this walk is not walked again (its labels would not change).
  if (_walked.size() != size() || _walks == UINT32_MAX) {
    _walked.assign(size(), 0);
    _walks = 0;
  }
  const uint32_t walk = ++_walks;
  uint32_t* const walked = _walked.data();
  const uint32_t* const table = link_positions();
  // Positions, not decorations: an input walked already in this walk is
  // not pushed (it would be passed over), read from the link table alone.
  std::vector<uint32_t>& stack = _label_stack;
  stack.assign(1, static_cast<uint32_t>(op.pos()));
  while (!stack.empty()) {
    const uint32_t at = stack.back();
    stack.pop_back();
    if (walked[at] == walk) continue;
    walked[at] = walk;
    OpConnectDecoration& cur = item(at);
    mark(cur);
    if (is(cur, Kind::Switch)) {
      if (cur.input_ops().size() == 3) mark(input(cur, 2));
      mark_pred_chain(size(), input(cur, 1), mark);
      continue;
    }
    if (stops && _label_stops[at]) {
      // The ops upstream carry this label through the Merge's.
      _labels_inherit = true;
      stop(at);
      continue;
    }
    const uint32_t* const inputs = table + cur.links_at();
    for (std::size_t k = cur.input_count(); k-- > 0;) {
      const uint32_t p = inputs[k];
      if (p == DecList::kNone) (void)input(cur, k);  // fails
      if (walked[p] != walk) stack.push_back(p);
    }
  }
}

void OpsConnectManager::set_switch_pred(OpConnectDecoration& op, uint32_t merge, int branch) {
  auto mark = [merge, branch](OpConnectDecoration& o) { set_label(o, merge, branch); };
  mark_pred_chain(size(), op, mark);
}

OpConnectDecoration& OpsConnectManager::get_root_pred(OpConnectDecoration& op) const {
  OpConnectDecoration* cur = &op;
  for (std::size_t steps = 1; is(*cur, Kind::Identity); ++steps) {
    cur = &input(*cur, 0);
    if (steps > size())
      throw CompileError("[BUG] predicate chain of Identity ops loops at op " + cur->name());
  }
  return *cur;
}

LabelMap OpsConnectManager::get_anti_label(const LabelMap& label_1, const LabelMap& label_2) {
  LabelMap out;
  for (const auto& [merge, list_2] : label_2) {
    const MergeLabels* list_1 = find_labels(label_1, merge);
    if (!list_1) continue;
    const std::size_t r = list_1->size();
    const std::size_t s = list_2.size();
    if (r == 2 && s == 1) {
      out.emplace_back(merge, MergeLabels{-list_2[0]});
    } else if (r == s) {
      // A predicate that carries one label of the Merge does not show on
      // which side the Switch lies: only the walks of one side reached it,
      // which also happens to the Switch that opens the conditional when the
      // other side stops at an inner Switch. Copying the sibling's one label
      // would put both ports on the same side; the ports' dependencies on
      // the predicate keep them apart instead.
      if (s == 2) out.emplace_back(merge, list_2);
    } else {
      throw CompileError("[BUG] set lable error");
    }
  }
  return out;
}

LabelMap OpsConnectManager::anti_label_of(const OpConnectDecoration& root, const OpConnectDecoration& sibling) const {
  constexpr uint32_t kChained = OpConnectDecoration::kChained;
  if (_labels_inherit) {
    // Both read through their Merges' labels; a root read again (a
    // predicate many conditionals read) from its map.
    if (_root_read.size() != size()) _root_read.assign(size(), 0);
    const bool again = _root_read[root.pos()] != 0;
    _root_read[root.pos()] = 1;
    LabelMap out;
    uint32_t root_merge = 0, root_chain = 0, sibling_merge = 0, sibling_chain = 0;
    uint8_t root_bits = 0, sibling_bits = 0;
    if (!again && labels_as_chain(root, root_merge, root_bits, root_chain) &&
        labels_as_chain(sibling, sibling_merge, sibling_bits, sibling_chain)) {
      // (A nest's: each reads one Merge's labels, then a chain.)
      out = anti_label_of_chains(root_merge, root_bits, root_chain, sibling_merge, sibling_bits, sibling_chain);
    } else {
      label_bits(sibling, _closure_sibling);
      if (again || (root._labels != 0 && (root._labels & kChained) == 0)) {
        const LabelMap& mine = root.mutex_label();
        for (const auto& [merge, theirs] : _closure_sibling)
          if (const MergeLabels* labels = find_labels(mine, merge))
            if (!anti_bits(merge, label_bits_of(*labels), theirs, out)) throw CompileError("[BUG] set lable error");
      } else {
        // Both in ascending order of their Merges: the root's read beside.
        label_bits(root, _closure_root);
        auto at = _closure_root.begin();
        for (const auto& [merge, theirs] : _closure_sibling) {
          while (at != _closure_root.end() && at->first < merge) ++at;
          if (at == _closure_root.end() || at->first != merge) continue;
          if (!anti_bits(merge, at->second, theirs, out)) throw CompileError("[BUG] set lable error");
        }
      }
    }
#ifdef QUARLIX_CHECK_CACHES
    LabelMap root_labels, sibling_labels;
    label_closure(root, root_labels);
    label_closure(sibling, sibling_labels);
    if (out != get_anti_label(root_labels, sibling_labels))
      throw CompileError("[BUG] sequencer: the anti label of op " + sibling.name() + " read beside its root's is not " +
                         "the one worked out from the maps");
#endif
    return out;
  }
  auto chained = [](const OpConnectDecoration& op) { return op._labels == 0 || (op._labels & kChained) != 0; };
  if (!chained(sibling)) return get_anti_label(root.mutex_label(), sibling.mutex_label());
  auto last_of = [](const OpConnectDecoration& op) { return op._labels == 0 ? DecList::kNone : op._labels & ~kChained; };
  // The sibling's chain from its last entry back, Merges descending, and for
  // each the root's labels: from the root's map when it has one, else along
  // its chain beside. The rules of get_anti_label for each Merge both have.
  const LabelMap* root_map = chained(root) ? nullptr : &root.mutex_label();
  uint32_t a = root_map ? DecList::kNone : last_of(root);
  std::size_t steps = 0, root_steps = 0;
  LabelMap out;
  bool fails = false;
  for (uint32_t b = last_of(sibling); b != DecList::kNone && !fails; b = _label_links[b].before) {
    const LabelLink& theirs = _label_links[b];
    ++steps;
    const MergeLabels* mine = nullptr;
    if (root_map) {
      mine = find_labels(*root_map, theirs.merge);
    } else {
      for (; a != DecList::kNone && _label_links[a].merge > theirs.merge; ++root_steps) a = _label_links[a].before;
      if (a != DecList::kNone && _label_links[a].merge == theirs.merge) mine = &_label_links[a].labels;
    }
    if (!mine) continue;
    fails = !anti_entry(theirs.merge, *mine, theirs.labels, out);
  }
  std::reverse(out.begin(), out.end());
#ifdef QUARLIX_CHECK_CACHES
  {
    LabelMap root_labels, sibling_labels, expected;
    if (root_map)
      root_labels.assign(root_map->begin(), root_map->end());
    else
      chain_map(last_of(root), root_labels);
    chain_map(last_of(sibling), sibling_labels);
    bool general_fails = false;
    try {
      expected = get_anti_label(root_labels, sibling_labels);
    } catch (const CompileError&) {
      general_fails = true;
    }
    if (fails != general_fails || (!fails && out != expected))
      throw CompileError("[BUG] sequencer: the anti label of op " + sibling.name() + " read along the chains is not " +
                         "the one worked out from the maps");
  }
#endif
  if (fails) throw CompileError("[BUG] set lable error");
  // A root read far past the Merges its sibling has (a predicate many
  // conditionals read, as the sibling's one) is read from its map from now
  // on; one read about as far as its sibling (a nest's) makes none.
  if (!root_map && root_steps > 4 * steps + 64) (void)root.mutex_label();
  return out;
}

void OpsConnectManager::_init_mutex_label() {
  // Pass 1: every acyclic Merge labels the ops upstream of its two inputs;
  // a walk stops at a Merge whose own walks are done (none where an op is
  // listed twice).
  _label_stops.clear();
  if (!_repeats) _label_stops.assign(size(), 0);
  for (uint32_t i : _merges) {
    OpConnectDecoration& merge = item(i);
    if (!is_acyclic_merge(merge)) continue;
    // An op listed twice labels as its first entry (an op listed once is
    // its own).
    const uint32_t id = _repeats ? first_pos(merge.raw_op().get()) : i;
    for (std::size_t k = 0; k < merge.input_ops().size(); ++k) {
      if (k >= 2) throw CompileError("[ERROR] Merge input op num must be 2");
      set_mutex_label(input(merge, k), id, k == 0 ? -1 : 1);
    }
    if (!_label_stops.empty()) _label_stops[i] = 1;
  }
#ifdef QUARLIX_CHECK_CACHES
  if (_labels_inherit) check_label_closures();
#endif
  // Pass 2: a Switch output no walk reached takes the branch its sibling
  // does not.
  for (uint32_t i : _switch_ports) {
    OpConnectDecoration& port = item(i);
    if (!unlabelled(port)) continue;
    OpConnectDecoration& sw = input(port, 0);
    if (unlabelled(sw)) continue;
    OpConnectDecoration& sibling = &output(sw, 0) == &port ? output(sw, 1) : output(sw, 0);
    OpConnectDecoration& root = get_root_pred(input(sw, 1));
    port.set_mutex_label(anti_label_of(root, sibling));
  }
}

std::string label_map_text(const LabelMap& labels, const OpsDecManagerBase& list) {
  std::string out = "{";
  bool first = true;
  for (const auto& [merge, branches] : labels) {
    if (!first) out += ", ";
    first = false;
    out += py::str_repr(list.dec_at(merge).name()) + ": " + py::list_repr(std::vector<int>(branches.begin(), branches.end()));
  }
  return out + "}";
}

std::string OpConnectDecoration::str() const {
  std::string out = name() + " " + std::to_string(index()) + " -> ";
  if (const OpConnectDecoration* next = next_exec_op())
    out += next->name() + " " + std::to_string(next->index()) + "\n";
  else
    out += "None\n";
  return out + label_map_text(mutex_label(), list()) + "\n";
}

}  // namespace quarlix
