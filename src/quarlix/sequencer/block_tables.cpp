// The tables of the block layout, made once per list before any level is
// laid out: each op's deps (its inputs but for a Merge's back edges and a
// Switch's LoopWait, kept apart), its atom (a Switch with its LoopWait and
// companions; any other op alone), where it is placed (the gates it
// depends on, with what leaves a loop taken out of an Exit's, and the
// places of the ops placed by others settled), a number per place, and
// the runs of plain ops each level keeps together.
#include "quarlix/sequencer/block_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"

namespace quarlix::sequencer_detail {

// Every op's deps and back edges, taken once.
void BlockLayout::make_deps() {
  _deps_at.reserve(std::size_t{_n} + 1);
  _deps_at.push_back(0);
  _back_at.reserve(std::size_t{_n} + 1);
  _back_at.push_back(0);
  // At most every op's inputs, taken at once.
  std::size_t inputs = 0;
  for (uint32_t i = 0; i < _n; ++i) inputs += at(i).input_count();
  _deps.reserve(inputs);
  for (uint32_t i = 0; i < _n; ++i) {
    OpConnectDecoration& op = at(i);
    const bool merge = is(op, Kind::Merge);
    const bool sw = is(op, Kind::Switch);
    const DecList inputs = op.input_ops();
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      OpDecorationBase* in = inputs[k];
      if (!in) continue;
      if (merge && _list.is_back_edge(op, k)) {
        _back.push_back(static_cast<uint32_t>(in->pos()));
        continue;
      }
      if (sw && k == 2) continue;
      _deps.push_back(static_cast<uint32_t>(in->pos()));
    }
    if (_deps.size() >= kNoPos) throw CompileError("[BUG] block order: too many links");
    _deps_at.push_back(static_cast<uint32_t>(_deps.size()));
    _back_at.push_back(static_cast<uint32_t>(_back.size()));
  }
}

namespace {

// The op after `op` on a predicate chain, as predicate_value goes (null:
// the chain ends at `op`).
OpConnectDecoration* chain_step(OpConnectDecoration& op) {
  if (op.input_ops().empty() || !op.input_ops()[0]) return nullptr;
  const Kind kind = op.kind();
  if (kind == Kind::Identity || kind == Kind::Enter || kind == Kind::LoopCond || kind == Kind::StopGradient)
    return &input(op, 0);
  // A Switch's port carries what the Switch passes on.
  if (kind == Kind::SwitchPort && is(*ptr(op.input_ops()[0]), Kind::Switch)) return &input(input(op, 0), 0);
  return nullptr;
}

}  // namespace

const OpConnectDecoration* BlockLayout::predicate_of(OpConnectDecoration& op) {
  // Most chains are a few steps long and are walked as they are; from the
  // first long one on (a nest's), each op's value is kept.
  const OpConnectDecoration* value = nullptr;
  OpConnectDecoration* cur = &op;
  for (std::size_t steps = 0; steps < kShortChain && _value_of.empty() && !value; ++steps) {
    OpConnectDecoration* next = chain_step(*cur);
    if (!next) value = cur;
    cur = next;
  }
  if (!value) {
    if (_value_of.empty()) _value_of.assign(_n, kNoPos);
    std::vector<uint32_t>& chain = _value_chain;
    chain.clear();
    cur = &op;
    while (_value_of[cur->pos()] == kNoPos) {
      // (A chain longer than the list fails as predicate_value fails.)
      if (chain.size() > _n) return &_list.predicate_value(op);
      chain.push_back(static_cast<uint32_t>(cur->pos()));
      OpConnectDecoration* next = chain_step(*cur);
      if (!next) {
        _value_of[cur->pos()] = static_cast<uint32_t>(cur->pos());
        break;
      }
      cur = next;
    }
    const uint32_t found = _value_of[cur->pos()];
    for (uint32_t p : chain) _value_of[p] = found;
    value = &at(found);
  }
#ifdef QUARLIX_CHECK_CACHES
  if (value != &_list.predicate_value(op))
    throw CompileError("[BUG] block order: the predicate kept for op " + op.name() + " is not the one its chain gives");
#endif
  return value;
}

void BlockLayout::make_atoms() {
  _atom.assign(_n, kNoPos);
  _pred.assign(_n, nullptr);
  _value_of.clear();
  _loop_pred.clear();
  for (const OpsConnectManager::Loop& l : _list.loops()) _loop_pred.insert(l.pred);
  for (uint32_t i = 0; i < _n; ++i) {
    OpConnectDecoration& sw = at(i);
    if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[1]) continue;
    _atom[i] = i;
    // A conditional's Switch that never runs opens no block: it stands,
    // with its LoopWait and companions, with the ops it reads, as every
    // op that never runs does (a Merge of its ports never runs either,
    // and a block of such Switches would have to stand both before and
    // after it).
    const OpConnectDecoration* pred = predicate_of(conn(sw.input_ops()[1]));
    if (!sw.never_runs() || _loop_pred.count(pred)) _pred[i] = pred;
    for (OpDecorationBase* o : sw.output_ops())
      if (o && is(*o, Kind::SwitchPort) && !o->input_ops().empty() && o->input_ops()[0] == &sw)
        _atom[o->pos()] = i;
    for (OpDecorationBase* in : sw.input_ops())
      if (in && is(*in, Kind::LoopWait)) _atom[in->pos()] = i;
  }
  for (uint32_t i = 0; i < _n; ++i)
    if (_atom[i] == kNoPos) _atom[i] = i;
}

// Where an op is placed: by what it depends on; a Switch's LoopWait and
// companions with the Switch; an op that never runs with the ops it reads.
// Most ops are placed by their own gates, which are read where they are;
// the other places are kept in _own.
void BlockLayout::make_placement() {
  static const GateMap kNowhere;
  _place.assign(_n, &kNowhere);
  // The ops placed by others (a Switch's companions, the ops that never
  // run), by position: only their places change below.
  std::vector<uint32_t> placed_by_others;
  for (uint32_t i = 0; i < _n; ++i) {
    const OpConnectDecoration& op = at(i);
    const bool never = op.never_runs();
    if (_atom[i] != i || never) placed_by_others.push_back(i);
    if (never) continue;
    _place[i] = &op.gates();
    // An Exit stands after its loop, with what reads it.
    if (const OpConnectDecoration* left = _list.exit_predicate(at(i))) {
      GateMap& own = _own.emplace_back(op.gates());
      own.erase(std::remove_if(own.begin(), own.end(), [&](const auto& e) { return e.first == left; }), own.end());
      _place[i] = &own;
    }
  }
  GateMap g;
  for (std::size_t pass = 0;; ++pass) {
    if (pass > _n + 2) throw CompileError("[BUG] block order: placement does not settle");
    bool changed = false;
    for (uint32_t i : placed_by_others) {
      if (_atom[i] != i) {
        if (*_place[_atom[i]] != *_place[i]) {
          _place[i] = _place[_atom[i]];
          changed = true;
        }
      } else {
        g.clear();
        for (uint32_t d : deps(i))
          for (const auto& [p, bits] : *_place[d])
            if (gate_of(g, p) == 0u) g.emplace_back(p, bits);
        if (g != *_place[i]) {
          _place[i] = &_own.emplace_back(g);
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
}

// Atoms placed alike (the same gates in the same order) get one number,
// so that what a level asks of an atom's place is worked out once for
// all of them: the ops of a block deep in a nest are asked at every
// level, and each place is as long as the nest is deep.
void BlockLayout::make_place_ids() {
  _place_id.assign(_n, kNoPos);
  _id_place.clear();
  _id_sorted_at.clear();
  _id_sorted.clear();
  _unique_places = true;
  std::unordered_multimap<uint64_t, uint32_t> by_hash;
  by_hash.reserve(64);
  // Ops with equal gates share one map: a map met before has its number
  // (a place is as long as the nest is deep).
  std::unordered_map<const GateMap*, uint32_t> by_map;
  for (uint32_t i = 0; i < _n; ++i) {
    if (_atom[i] != i) continue;
    const GateMap* place = _place[i];
    if (const auto known = by_map.find(place); known != by_map.end()) {
#ifdef QUARLIX_CHECK_CACHES
      if (*_id_place[known->second] != *place)
        throw CompileError("[BUG] block order: op " + at(i).name() + " is placed unlike the others of its map");
#endif
      _place_id[i] = known->second;
      continue;
    }
    uint64_t h = place->size();
    for (const auto& [pred, bits] : *place)
      h = (h ^ (reinterpret_cast<uintptr_t>(pred) + bits)) * 0x100000001b3ull + (h >> 29);
    uint32_t id = kNoPos;
    for (auto [it, end] = by_hash.equal_range(h); it != end && id == kNoPos; ++it)
      if (*_id_place[it->second] == *place) id = it->second;
    if (id == kNoPos) {
      id = static_cast<uint32_t>(_id_place.size());
      _id_place.push_back(place);
      index_place(id);
      by_hash.emplace(h, id);
    }
    by_map.emplace(place, id);
    _place_id[i] = id;
  }
  for (uint32_t i = 0; i < _n; ++i) _place_id[i] = _place_id[_atom[i]];
}

// Place `id`'s entries sorted by predicate, where it is long (a short
// one is gone through); whether it names a predicate twice, or with no
// port, noted in _unique_places.
void BlockLayout::index_place(uint32_t id) {
  const GateMap& place = *_id_place[id];
  const auto from = static_cast<uint32_t>(_id_sorted.size());
  _id_sorted_at.emplace_back(from, 0);
  for (const auto& [p, bits] : place)
    if (bits == 0u) _unique_places = false;
  if (place.size() <= kShortPlace) {
    for (std::size_t k = 0; k < place.size(); ++k)
      for (std::size_t j = 0; j < k; ++j)
        if (place[j].first == place[k].first) _unique_places = false;
    return;
  }
  for (uint32_t k = 0; k < place.size(); ++k) _id_sorted.emplace_back(place[k].first, k);
  const auto first = _id_sorted.begin() + from;
  std::sort(first, _id_sorted.end());
  if (std::adjacent_find(first, _id_sorted.end(), [](const auto& x, const auto& y) { return x.first == y.first; }) !=
      _id_sorted.end())
    _unique_places = false;
  _id_sorted_at.back().second = static_cast<uint32_t>(place.size());
}

uint32_t BlockLayout::place_entry(uint32_t id, const OpConnectDecoration* pred) const {
  const GateMap& place = *_id_place[id];
  if (place.size() <= kShortPlace) {
    for (uint32_t k = 0; k < place.size(); ++k)
      if (place[k].first == pred) return k;
    return kNoPos;
  }
  const auto [from, count] = _id_sorted_at[id];
  const auto first = _id_sorted.begin() + from, last = first + count;
  const auto it = std::lower_bound(first, last, std::pair<const OpConnectDecoration*, uint32_t>(pred, 0));
  const uint32_t k = it != last && it->first == pred ? it->second : kNoPos;
#ifdef QUARLIX_CHECK_CACHES
  uint32_t own = kNoPos;
  for (uint32_t j = 0; j < place.size() && own == kNoPos; ++j)
    if (place[j].first == pred) own = j;
  if (own != k)
    throw CompileError("[BUG] block order: the sorted place finds another entry of " + pred->name());
#endif
  return k;
}

void BlockLayout::make_runs() {
  _runs = false;
  _run_first.resize(_n);
  _run_end.resize(_n);
  for (uint32_t i = 0; i < _n; ++i) {
    _run_first[i] = i;
    _run_end[i] = i + 1;
  }
  if (_n >= kRun) return;
  std::vector<char> in_head(_n, 0);
  for (const OpsConnectManager::Loop& l : _list.loops())
    for (const auto p : l.head)
      if (p < _n) in_head[p] = 1;
  // (An op of kind Other is no Switch, companion, Merge, loop op nor Exit.)
  auto plain = [&](uint32_t i) { return _atom[i] == i && !in_head[i] && is(at(i), Kind::Other); };
  auto reads_from = [&](uint32_t i, uint32_t first) {
    for (uint32_t d : deps(i))
      if (d >= first && d < i) return true;
    return false;
  };
  _run_deps_at.assign(_n, {0, 0});
  _run_deps.clear();
  for (uint32_t i = 0; i < _n; ++i) {
    if (!plain(i)) continue;
    uint32_t end = i + 1;
    while (end < _n && _place_id[end] == _place_id[i] && plain(end) && reads_from(end, i)) ++end;
    if (end - i >= 2) {
      _runs = true;
      for (uint32_t k = i; k < end; ++k) _run_first[k] = i;
      _run_end[i] = end;
      const auto from = _run_deps.size();
      for (uint32_t k = i; k < end; ++k)
        for (uint32_t d : deps(k))
          if (d < i || d >= end) _run_deps.push_back(d);
      std::sort(_run_deps.begin() + static_cast<std::ptrdiff_t>(from), _run_deps.end());
      _run_deps.erase(std::unique(_run_deps.begin() + static_cast<std::ptrdiff_t>(from), _run_deps.end()),
                      _run_deps.end());
      _run_deps_at[i] = {static_cast<uint32_t>(from), static_cast<uint32_t>(_run_deps.size() - from)};
    }
    i = end - 1;
  }
}

}  // namespace quarlix::sequencer_detail
