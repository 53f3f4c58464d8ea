// The branch labels (_init_mutex_label).
//
// Every acyclic Merge labels the ops upstream of its inputs, -1 for input 0
// and +1 for input 1, walking up to the Switches where the branches start
// (and their predicate chains); a Switch output no walk reached takes the
// label its sibling does not. The labels are kept for inspection (str,
// is_label_conflicted): the gates decide where control goes. Labels are
// chained while they only grow at their end, in entries that never change
// and that ops labelled alike share (so an op deep in a nest of
// conditionals holds one number, not a copy of every label around it), and
// made into a map when read.
#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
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
  if (op._labels != 0) chain_map(op._labels & ~OpConnectDecoration::kChained, labels);
  op._labels = static_cast<uint32_t>(_label_maps.size());
}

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
    set_label(cur, merge, branch);
    if (is(cur, Kind::Switch)) {
      if (cur.input_ops().size() == 3) set_label(input(cur, 2), merge, branch);
      set_switch_pred(input(cur, 1), merge, branch);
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
  OpConnectDecoration* cur = &op;
  set_label(*cur, merge, branch);
  for (std::size_t steps = 1; is(*cur, Kind::Identity); ++steps) {
    cur = &input(*cur, 0);
    if (steps > size())
      throw CompileError("[BUG] predicate chain of Identity ops loops at op " + cur->name());
    set_label(*cur, merge, branch);
  }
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
    const std::size_t r = mine->size();
    const std::size_t s = theirs.labels.size();
    if (r == 2 && s == 1)
      out.emplace_back(theirs.merge, MergeLabels{-theirs.labels[0]});
    else if (r == s && s == 2)
      out.emplace_back(theirs.merge, theirs.labels);
    else if (r != s)
      fails = true;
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
  // Pass 1: every acyclic Merge labels the ops upstream of its two inputs.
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
  }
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
