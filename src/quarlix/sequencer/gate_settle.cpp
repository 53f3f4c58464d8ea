// Settling the gates (settle_gates): every op's gate map worked out from
// what it reads, pass after pass, to a fixed point.
//
// note_dependents notes, once per list, which ops read each op's gates
// (its readers, a LoopWait its Switch's, a division's reciprocal step its
// division's, every head Merge of a loop of several variables its
// entries'). settle_gates then works the ops out in list order, the first
// time every op, and again those that read one that changed; an op whose
// gates are those of one of its inputs, or of a port or a Merge of two
// maps seen just before, takes that map by number (settle_op), and
// sanitizer builds check each such shortcut against the general rule
// (gates_from_inputs, merge_gates), and every op's gates at the end.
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

}  // namespace quarlix
