// The while loops (find_loops) and their head Merges (group_loop_heads).
//
// A loop is found from its head Merges (a Merge with a back edge) by the
// Switches that read them and decide by its LoopCond; its head holds what
// the head Merges feed up to its Switches, in its frame, and every op of
// the frame upstream of that whose consumers all lie in the head. The head
// Merges of a loop of several variables, and the Enters its condition
// reads, are grouped before the gates are worked out: the head runs as
// one. join_back_edges chains a loop's back edges into one jump.
#include <algorithm>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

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

}  // namespace quarlix
