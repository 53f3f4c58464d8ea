// The order of one level of the block layout: a block's inside split into
// its loop's head, its Switches and the ops of each port (inside), and the
// units of a level put in an order their producers and the rules of their
// phases allow, each as early as its first op stood, a loop's Exits right
// after it (arrange); a level whose units stand in that order already is
// taken as it is (in_order_already), which sanitizer builds check against
// the general way.
#include "quarlix/sequencer/block_layout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"

namespace quarlix::sequencer_detail {

// The ops of a conditional or loop, in order, appended to `out`.
void BlockLayout::inside(const Unit& block, std::vector<uint32_t>& out) {
  Level& s = level();
  s.ports[0].clear();
  s.ports[1].clear();
  s.head.clear();
  s.units.clear();
  // Read only here, before the units' order is worked out (which takes
  // the table again).
  FlatIndex unit_of_atom = flat_index(_unit_mark, _unit_val);
  // The port each place needs of the block's predicate, by place id.
  FlatIndex port_of = flat_index(_cid_mark, _cid_val);
  for (const uint32_t item : block.ops) {
    const uint32_t i = item_first(item);
    const uint32_t a = _atom[i];
    unsigned bits = port_of.find(_place_id[a]);
    if (bits == kNoPos) {
      bits = place_gate(_place_id[a], block.pred);
      port_of.set(_place_id[a], bits);
    }
#ifdef QUARLIX_CHECK_CACHES
    if (bits != gate_of(*_place[a], block.pred))
      throw CompileError("[BUG] block order: op " + at(i).name() + " needs another port than the others of its place");
#endif
    if (bits == 1u || bits == 2u) {
      s.ports[bits - 1].push_back(item);
      continue;
    }
    if (block.loop && _pred[a] != block.pred) {
      s.head.push_back(item);
      continue;
    }
    // The block's Switches anywhere in it (the ops of a run each alone).
    for (uint32_t op = i; op < item_end(item); ++op) {
      uint32_t u = unit_of_atom.find(_atom[op]);
      if (u == kNoPos) {
        u = static_cast<uint32_t>(s.units.size());
        unit_of_atom.set(_atom[op], u);
        s.units.emplace_back();
        s.units.back().opens = _pred[_atom[op]] == block.pred;
      }
      s.units[u].ops.push_back(op);
    }
  }
  // A loop's head before its body, its conditionals and loops as blocks.
  if (!s.head.empty()) {
    const std::size_t from = s.units.size();
    units_of(s.head, block.context, s.units);
    for (std::size_t k = from; k < s.units.size(); ++k) {
      Unit& u = s.units[k];
      u.phase = 0;
      u.entry = !u.pred && is(at(u.ops.front()), Kind::Merge) && _list.is_loop_head(at(u.ops.front()));
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (s.ports[k].empty()) continue;
    s.context = block.context;
    s.context.emplace_back(block.pred, k == 0 ? 1u : 2u);
    const std::size_t from = s.units.size();
    units_of(s.ports[k], s.context, s.units);
    for (std::size_t j = from; j < s.units.size(); ++j) {
      Unit& u = s.units[j];
      u.phase = 2;
      u.port = k;
      if (block.loop && !u.pred && (is(at(u.ops.front()), Kind::NextIteration) ||
                                    (is(at(u.ops.front()), Kind::MergePort) &&
                                     at(u.ops.front()).input_ops().size() == 1 && at(u.ops.front()).input_ops()[0] &&
                                     is(*ptr(at(u.ops.front()).input_ops()[0]), Kind::NextIteration))))
        u.phase = 3;
    }
  }
  arrange(s.units, &block, out);
}

BlockLayout::KindStarts BlockLayout::bucket_by_kind(const std::vector<Unit>& units, std::vector<uint32_t>& by_kind) {
  KindStarts starts{};
  for (const Unit& x : units) ++starts[Rules::kind(x) + 1];
  for (std::size_t k = 0; k < Rules::kKinds; ++k) starts[k + 1] += starts[k];
  by_kind.resize(units.size());
  std::array<uint32_t, Rules::kKinds> next;
  std::copy(starts.begin(), starts.end() - 1, next.begin());
  for (uint32_t u = 0; u < units.size(); ++u) by_kind[next[Rules::kind(units[u])]++] = u;
  return starts;
}

// The loop whose Exit `x` is (null: none, or a block).
const OpConnectDecoration* BlockLayout::exit_of(const Unit& x) const {
  return x.pred ? nullptr : _list.exit_predicate(at(x.ops.front()));
}

// Whether arrange's choice is found without its heaps; then `order`
// holds the units in the order it chooses them. Taking the least key
// among the units the rules allow (ready or not) gives that order where
// each unit so taken finds its producers before it: the least key of
// all allowed is the least of the ready ones too. The units of each kind
// (see Rules::kind) must stand in a few runs of ascending keys (a
// block's Switches, its head, its ports' ops), and no Exit of a loop
// just placed may wait further on. `by_kind`, `rank`: scratch.
bool BlockLayout::in_order_already(const std::vector<Unit>& units, const FlatIndex& unit_of,
                                   std::vector<uint32_t>& order, std::vector<uint32_t>& rank,
                                   std::vector<uint32_t>& by_kind) const {
  const auto m = static_cast<uint32_t>(units.size());
  const KindStarts at = bucket_by_kind(units, by_kind);
  // Each kind's later runs merged into the ones before them: a few passes
  // at most.
  auto by_key = [&units](uint32_t a, uint32_t b) { return units[a].key() < units[b].key(); };
  uint32_t runs = 1;
  uint32_t filled = 0;
  for (std::size_t k = 0; k < Rules::kKinds; ++k) {
    const uint32_t first = at[k], last = at[k + 1];
    if (first != last) filled |= uint32_t{1} << k;
    for (uint32_t u = first + 1; u < last; ++u) {
      if (units[by_kind[u - 1]].key() < units[by_kind[u]].key()) continue;
      if (++runs > 4) return false;
      uint32_t end = u + 1;
      while (end < last && units[by_kind[end - 1]].key() < units[by_kind[end]].key()) ++end;
      rank.resize(end - first);
      std::merge(by_kind.begin() + first, by_kind.begin() + u, by_kind.begin() + u, by_kind.begin() + end,
                 rank.begin(), by_key);
      std::copy(rank.begin(), rank.end(), by_kind.begin() + first);
      u = end - 1;
    }
  }
  // The least key the rules allow, step by step (the same for all of a
  // kind: the first of its units left stands for them); each unit must
  // find its producers placed.
  order.resize(m);
  std::vector<uint32_t>& placed = rank;
  placed.assign(m, 0);
  Rules rules(units);
  std::array<uint32_t, Rules::kKinds> next;
  std::copy(at.begin(), at.end() - 1, next.begin());
  const OpConnectDecoration* left_loop = nullptr;
  // The Exits of each loop not placed yet, counted when first asked for.
  std::unordered_map<const OpConnectDecoration*, uint32_t> exits_left;
  bool exits_taken = false;
  for (uint32_t r = 0; r < m; ++r) {
    uint32_t best = kNoPos;
    std::size_t best_kind = 0;
    for (uint32_t kinds = filled; kinds != 0; kinds &= kinds - 1) {
      const auto kind = static_cast<std::size_t>(std::countr_zero(kinds));
      const uint32_t u = by_kind[next[kind]];
      if ((best == kNoPos || units[u].key() < units[best].key()) && rules.allowed(units[u])) {
        best = u;
        best_kind = kind;
      }
    }
    // (None allowed: arrange fails as it does.)
    if (best == kNoPos) return false;
    const Unit& x = units[best];
    bool later = false;
    outside_deps(x, [&](uint32_t d) {
      if (const uint32_t f = find_op(unit_of, d, d); f != kNoPos && f != best && !placed[f]) later = true;
    });
    if (later) return false;
    const OpConnectDecoration* exit = exit_of(x);
    if (left_loop && exit != left_loop) {
      if (!exits_taken)
        for (uint32_t v = 0; v < m; ++v)
          if (const OpConnectDecoration* e = exit_of(units[v]); e && !placed[v]) ++exits_left[e];
      exits_taken = true;
      const auto left = exits_left.find(left_loop);
      if (left != exits_left.end() && left->second != 0) return false;
    }
    if (exit && exits_taken) --exits_left[exit];
    order[r] = best;
    placed[best] = 1;
    rules.place(x);
    if (++next[best_kind] == at[best_kind + 1]) filled &= ~(uint32_t{1} << best_kind);
    left_loop = x.pred ? (x.loop ? x.pred : nullptr) : (exit == left_loop ? left_loop : nullptr);
  }
  return true;
}

// The ops of a unit that is no block, appended to `out` (which has room
// for every op of the list).
void BlockLayout::append(const Unit& x, std::vector<uint32_t>& out) const {
  for (uint32_t item : x.ops)
    for (uint32_t i = item_first(item); i < item_end(item); ++i) out.push_back(i);
}

// The units each unit reads from, once each (their number in
// s.waiting); then, per unit, those that read from it (from s.cons_at[u]
// to s.cons_at[u + 1] in s.cons).
void BlockLayout::link_units(const std::vector<Unit>& units, const FlatIndex& unit_of, Level& s) const {
  const auto m = static_cast<uint32_t>(units.size());
  std::vector<uint32_t>& waiting = s.waiting;
  waiting.assign(m, 0);
  s.cons_at.assign(std::size_t{m} + 1, 0);
  s.edges.clear();
  for (uint32_t u = 0; u < m; ++u) {
    s.from.clear();
    outside_deps(units[u], [&](uint32_t d) {
      const uint32_t f = find_op(unit_of, d, d);
      if (f != kNoPos && f != u) s.from.push_back(f);
    });
    if (s.from.size() > 1) {
      std::sort(s.from.begin(), s.from.end());
      s.from.erase(std::unique(s.from.begin(), s.from.end()), s.from.end());
    }
#ifdef QUARLIX_CHECK_CACHES
    if (units[u].crossed) {
      std::vector<uint32_t> all;
      for (uint32_t item : units[u].ops)
        for (uint32_t i = item_first(item); i < item_end(item); ++i)
          for (uint32_t d : deps(i))
            if (const uint32_t f = find_op(unit_of, d, d); f != kNoPos && f != u) all.push_back(f);
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      if (all != s.from)
        throw CompileError("[BUG] block order: the block of op " + node_name(units[u].key()) +
                           " reads other units than its ops do");
    }
#endif
    for (uint32_t f : s.from) {
      s.edges.emplace_back(f, u);
      ++s.cons_at[f + 1];
    }
    waiting[u] = static_cast<uint32_t>(s.from.size());
  }
  for (uint32_t u = 0; u < m; ++u) s.cons_at[u + 1] += s.cons_at[u];
  s.cons.resize(s.edges.size());
  s.from.assign(s.cons_at.begin(), s.cons_at.end() - 1);
  for (const auto& [f, u] : s.edges) s.cons[s.from[f]++] = u;
}

// The units in an order their producers allow, each as early as its
// first op stood, with the rules of their phases, appended to `out`.
void BlockLayout::arrange(std::vector<Unit>& units, const Unit* block, std::vector<uint32_t>& out) {
  Level& s = level();
  ++_depth;
  struct Leave {
    uint32_t& depth;
    ~Leave() { --depth; }
  } leave{_depth};
  const auto m = static_cast<uint32_t>(units.size());
  // Read only here, before any block's inside is laid out (which takes
  // the table again).
  FlatIndex unit_of = flat_index(_unit_mark, _unit_val);
  for (uint32_t u = 0; u < m; ++u)
    for (uint32_t item : units[u].ops) unit_of.set(item_first(item), u);
  // Units whose keys give the order chosen below (a list in block form)
  // are taken by key.
  const bool in_order = in_order_already(units, unit_of, s.order, s.rank, s.by_kind);
  // Sanitizer builds choose those units the general way as well (placing
  // nothing), and fail when the two orders differ.
  const bool dry = kCheckCaches && in_order;
  if (in_order && !dry) {
    emit_in_order(units, s.order, out);
    return;
  }
  link_units(units, unit_of, s);
  std::vector<uint32_t>& waiting = s.waiting;
  Rules rules(units);
  auto allowed = [&rules](const Unit& x) { return rules.allowed(x); };
  // The loop whose block was placed last, while only its Exits follow it.
  const OpConnectDecoration* left_loop = nullptr;
  std::vector<char>& done = s.done;
  done.assign(m, 0);
  // The units whose producers are placed, by kind of unit the rules tell
  // apart (whether it may come now is the same for all of a kind), so
  // that the first ready unit that may come is the least of the kinds'
  // least that may. Each kind's units stand in ascending keys, gone
  // through by a cursor that passes those placed and those waiting: the
  // least ready unit of a kind is the one the cursor stops at, or one
  // that got ready behind it, held with its key in a heap whose top is
  // the least (a unit placed as a loop's Exit is passed over where it is
  // met).
  std::vector<uint32_t>& by_kind = s.by_kind;
  const KindStarts starts = bucket_by_kind(units, by_kind);
  for (std::size_t k = 0; k < Rules::kKinds; ++k) {
    const auto first = by_kind.begin() + starts[k], last = by_kind.begin() + starts[k + 1];
    const auto by_key = [&units](uint32_t x, uint32_t y) { return units[x].key() < units[y].key(); };
    if (!std::is_sorted(first, last, by_key)) std::sort(first, last, by_key);
  }
  std::vector<uint32_t>& slot = s.slot;
  slot.resize(m);
  for (uint32_t r = 0; r < m; ++r) slot[by_kind[r]] = r;
  std::array<uint32_t, Rules::kKinds> cursor;
  std::copy(starts.begin(), starts.end() - 1, cursor.begin());
  auto& ready = s.ready;
  for (auto& heap : ready) heap.clear();
  // The kinds that may hold a ready unit, a bit each: the others are not
  // looked at.
  static_assert(Rules::kKinds <= 32);
  uint32_t filled = 0;
  for (std::size_t k = 0; k < Rules::kKinds; ++k)
    if (starts[k] != starts[k + 1]) filled |= uint32_t{1} << k;
  constexpr auto after = std::greater<std::pair<uint32_t, uint32_t>>();
  // The ready Exits of each loop, (key, unit) in order (a unit placed
  // stays until it is passed over).
  auto& exits_ready = s.exits_ready;
  // (Emptied entry by entry: clear() would zero a bucket array as long as
  // the most loops a block of this depth ever held, in every block.)
  while (!exits_ready.empty()) exits_ready.erase(exits_ready.begin());
  auto make_ready = [&](uint32_t u) {
    const std::size_t kind = Rules::kind(units[u]);
    if (slot[u] < cursor[kind]) {
      auto& heap = ready[kind];
      filled |= uint32_t{1} << kind;
      heap.emplace_back(units[u].key(), u);
      std::push_heap(heap.begin(), heap.end(), after);
    }
    if (units[u].pred) return;
    if (const OpConnectDecoration* loop = _list.exit_predicate(at(units[u].ops.front())))
      exits_ready[loop].emplace(units[u].key(), u);
  };
  for (uint32_t u = 0; u < m; ++u)
    if (waiting[u] == 0) make_ready(u);
  for (std::size_t emitted = 0; emitted < m; ++emitted) {
    std::size_t best = m;
    // A loop's Exits right after it: control leaves the loop into them.
    if (left_loop) {
      if (const auto exits = exits_ready.find(left_loop); exits != exits_ready.end()) {
        auto& of_loop = exits->second;
        for (auto it = of_loop.begin(); it != of_loop.end() && best == m;) {
          if (done[it->second]) {
            it = of_loop.erase(it);
            continue;
          }
          if (allowed(units[it->second])) {
            best = it->second;
            it = of_loop.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
    // Else the first ready unit by key that may come now; those passed
    // over stay ready.
    if (best == m) {
      std::vector<std::pair<uint32_t, uint32_t>>* from = nullptr;
      for (uint32_t kinds = filled; kinds != 0; kinds &= kinds - 1) {
        const auto kind = static_cast<std::size_t>(std::countr_zero(kinds));
        auto& heap = ready[kind];
        while (!heap.empty() && done[heap.front().second]) {
          std::pop_heap(heap.begin(), heap.end(), after);
          heap.pop_back();
        }
        uint32_t& c = cursor[kind];
        while (c < starts[kind + 1] && (done[by_kind[c]] || waiting[by_kind[c]] != 0)) ++c;
        const bool at_cursor = c < starts[kind + 1];
        if (heap.empty() && !at_cursor) {
          filled &= ~(uint32_t{1} << kind);
          continue;
        }
        const bool cursor_least = at_cursor && (heap.empty() || units[by_kind[c]].key() < heap.front().first);
        const uint32_t u = cursor_least ? by_kind[c] : heap.front().second;
        if (!allowed(units[u]) || (best != m && units[best].key() < units[u].key())) continue;
        best = u;
        from = cursor_least ? nullptr : &heap;
      }
      if (from) {
        std::pop_heap(from->begin(), from->end(), after);
        from->pop_back();
      }
    }
    if (best == m) {
      if (dry)
        throw CompileError("[BUG] block order: the general way finds no unit to place where the quick one does");
      std::size_t first = m;
      for (std::size_t u = 0; u < m; ++u)
        if (!done[u] && (first == m || units[u].key() < units[first].key())) first = u;
      const OpConnectDecoration* pred = block ? block->pred : units[first].pred;
      std::string sw = pred ? switch_name(pred) : std::string();
      throw CompileError("[ERROR] op " + node_name(units[first].ops.front()) +
                         " cannot be placed in nested blocks of conditionals and loops" +
                         (sw.empty() ? std::string() : " around Switch " + sw));
    }
    Unit& x = units[best];
    done[best] = 1;
    rules.place(x);
    if (dry && s.order[emitted] != best)
      throw CompileError("[BUG] block order: the units around op " + node_name(x.key()) +
                         " are taken otherwise than in the order the quick way finds");
    if (x.pred) {
      if (!dry) inside(x, out);
      left_loop = x.loop ? x.pred : nullptr;
    } else {
      if (_list.exit_predicate(at(x.ops.front())) != left_loop) left_loop = nullptr;
      if (!dry) append(x, out);
    }
    for (uint32_t k = s.cons_at[best]; k < s.cons_at[best + 1]; ++k)
      if (const uint32_t c = s.cons[k]; --waiting[c] == 0) make_ready(c);
  }
  if (dry) emit_in_order(units, s.order, out);
}

// The units in `order`, appended to `out`.
void BlockLayout::emit_in_order(std::vector<Unit>& units, const std::vector<uint32_t>& order,
                                std::vector<uint32_t>& out) {
  for (uint32_t u : order) {
    Unit& x = units[u];
    if (x.pred)
      inside(x, out);
    else
      append(x, out);
  }
}

}  // namespace quarlix::sequencer_detail
