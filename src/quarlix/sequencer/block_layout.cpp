// The block layout (block_order).
//
// Puts the ops in an order the sequencer can follow: every conditional and
// loop one block, nested as the graph nests them (see block_order in
// ops_connect.h). Each Switch forms an atom with its LoopWait and
// companions; every op is placed by the ports it depends on; the units of a
// level (single ops and whole blocks) are arranged by their producers and
// the rules of their phases, as early as their first op stood, and each
// block's inside is laid out the same way, one level further in; chains
// of plain ops that every level keeps together are taken as one item (see
// make_runs), so that a nest is not gone through op by op at every level.
// A list that is in block form already is found by the quick look of
// block_form.cpp and kept as it is, with the manager its gates were worked
// out with; sanitizer builds lay every such list out in full as well, and
// fail when the two disagree.
#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

namespace {

constexpr std::string_view kSwitch = "Switch";

#ifdef QUARLIX_CHECK_CACHES
constexpr bool kCheckCaches = true;
#else
constexpr bool kCheckCaches = false;
#endif

// Lays the ops of one list out as nested blocks (see block_order).
class BlockLayout {
 public:
  explicit BlockLayout(OpsConnectManager& list) : _list(list), _n(list.size()) {}

  std::vector<uint32_t> run() {
    make_deps();
    make_atoms();
    make_placement();
    make_place_ids();
    make_runs();
    std::vector<uint32_t> order;
    if (_runs) {
      // Where a run would have to be taken apart (or the layout fails),
      // the ops are laid out one by one, as they are without runs.
      _by_runs = true;
      try {
        order = lay_out();
      } catch (const TakeApart&) {
        order.clear();
      } catch (const CompileError& e) {
        // (A fault of the layout itself is reported as it is.)
        if (std::string_view(e.what()).starts_with("[BUG]")) throw;
        order.clear();
      }
      _by_runs = false;
#ifdef QUARLIX_CHECK_CACHES
      if (!order.empty()) {
        std::vector<uint32_t> one_by_one;
        try {
          one_by_one = lay_out();
        } catch (const CompileError& e) {
          throw CompileError(std::string("[BUG] block order: the runs of ops are laid out, where their ops one by one "
                                         "are not: ") + e.what());
        }
        if (one_by_one != order)
          throw CompileError("[BUG] block order: the runs of ops are laid out otherwise than their ops one by one");
      }
#endif
    }
    if (order.empty()) order = lay_out();
    check_order(order);
    return order;
  }

  // The layout proper: every item of the list (see make_runs) in an order
  // of its ops.
  std::vector<uint32_t> lay_out() {
    std::vector<uint32_t> all;
    if (!_by_runs) {
      all.resize(_n);
      std::iota(all.begin(), all.end(), 0u);
    }
    for (uint32_t i = 0; i < _n && _by_runs; ++i) {
      if (_run_end[i] != i + 1) {
        all.push_back(i | kRun);
        i = _run_end[i] - 1;
        continue;
      }
      all.push_back(i);
    }
    std::vector<Unit> units;
    units_of(all, GateMap{}, units);
    std::vector<uint32_t> order;
    order.reserve(_n);
    arrange(units, nullptr, order);
    return order;
  }

  // Whether run() would return the list's own order without failing, found
  // in one pass for lists whose blocks are simple: every Switch reads a
  // predicate and depends on no port, every other op depends on one port
  // at most (an Exit besides its loop's), the ops of a loop's head depend
  // on none and lie in no other loop's head, producers stand before their
  // consumers. Then the ops of a block (the ops of a predicate's blocks
  // joined by what they read) stand together: a loop's head Merges, the
  // rest of its head and its Switches (each with its companions right after
  // it), the ops of one port, then those of the other, a loop's back edges;
  // and a loop's Exits that stand alone come right after it. False for any
  // other list, and whenever unsure.
  // Sanitizer builds check every list it takes against run().
  bool kept_as_is() const {
    bool kept = false;
    try {
      kept = simple_blocks_in_order(_list);
    } catch (const CompileError&) {
      // The layout meets the same fault and reports it as it does.
      return false;
    }
#ifdef QUARLIX_CHECK_CACHES
    if (kept) check_kept();
#endif
    return kept;
  }

 private:
  // Fails with "[BUG] ..." unless run() keeps the list's order.
  void check_kept() const {
    std::vector<uint32_t> order;
    try {
      order = BlockLayout(_list).run();
    } catch (const CompileError& e) {
      throw CompileError(std::string("[BUG] block order: the quick look keeps the list as it is, where the layout fails: ") +
                         e.what());
    }
    for (uint32_t k = 0; k < order.size(); ++k)
      if (order[k] != k)
        throw CompileError("[BUG] block order: the quick look keeps the list as it is, where the layout puts op " +
                           at(order[k]).name() + " at position " + std::to_string(k));
  }

  // A map from list position to an index, on position-indexed tables that
  // live as long as the layout: an entry holds where its mark is the map's
  // stamp, so a new map costs nothing.
  struct FlatIndex {
    std::vector<uint32_t>& mark;
    std::vector<uint32_t>& val;
    uint32_t stamp;
    uint32_t find(uint32_t i) const { return mark[i] == stamp ? val[i] : kNoPos; }
    // Whether `i` was not in the map yet (then it maps to `v`).
    bool emplace(uint32_t i, uint32_t v) {
      if (mark[i] == stamp) return false;
      set(i, v);
      return true;
    }
    void set(uint32_t i, uint32_t v) {
      mark[i] = stamp;
      val[i] = v;
    }
  };
  FlatIndex flat_index(std::vector<uint32_t>& mark, std::vector<uint32_t>& val) {
    if (mark.size() != _n) {
      mark.assign(_n, 0);
      val.assign(_n, 0);
    }
    if (++_stamp == 0) {
      // Stamps ran out: every mark is cleared and they start again.
      std::fill(_local_mark.begin(), _local_mark.end(), 0);
      std::fill(_unit_mark.begin(), _unit_mark.end(), 0);
      std::fill(_xid_mark.begin(), _xid_mark.end(), 0);
      std::fill(_cid_mark.begin(), _cid_mark.end(), 0);
      _stamp = 1;
    }
    return FlatIndex{mark, val, _stamp};
  }

  // The positions of a unit's ops: a few in place, more in a vector.
  class UnitOps {
   public:
    void push_back(uint32_t i) {
      if (_n < kInPlace) {
        _in_place[_n++] = i;
        return;
      }
      if (_n == kInPlace) {
        // Room for a block of a few ops at once.
        _more.reserve(4 * kInPlace);
        _more.assign(_in_place, _in_place + kInPlace);
      }
      _more.push_back(i);
      ++_n;
    }
    // Room for `n` ops in all.
    void reserve(std::size_t n) {
      if (n > kInPlace) _more.reserve(n);
    }
    const uint32_t* begin() const { return _n <= kInPlace ? _in_place : _more.data(); }
    const uint32_t* end() const { return begin() + _n; }
    // The first op.
    uint32_t front() const { return *begin() & ~kRun; }

   private:
    static constexpr uint32_t kInPlace = 8;
    uint32_t _in_place[kInPlace] = {};
    uint32_t _n = 0;
    std::vector<uint32_t> _more;
  };

  // A Switch with the LoopWait before it and its companions; any other op
  // alone.
  struct Unit {
    UnitOps ops;  // items (see make_runs), ascending
    // 0: a loop's head (before its body), 1: anywhere, 2: one port's ops
    // (`port`: not mixed with the other port's), 3: a loop's back edges
    // (last).
    int phase = 1;
    int port = -1;
    // A conditional or loop: the predicate its Switches read, and what its
    // Switches depend on.
    const OpConnectDecoration* pred = nullptr;
    GateMap context;
    bool loop = false;
    // One of the Switches of the block it stands in: every port's ops wait
    // for all of them (an op of a loop's body may read nothing of its
    // Switches).
    bool opens = false;
    // Holds a head Merge of the loop it stands in: the loop's back edges
    // jump to its head Merges, so they come before every other op of it.
    bool entry = false;
    // A block made by units_of: `cross` holds the deps of its ops that lie
    // outside it (the others link its inside alone).
    bool crossed = false;
    std::vector<uint32_t> cross;
    uint32_t key() const { return ops.front(); }
  };

  OpConnectDecoration& at(uint32_t i) const { return _list.item(i); }
  static OpConnectDecoration& conn(OpDecorationBase* d) { return *static_cast<OpConnectDecoration*>(d); }

  // The ops `i` must follow: its inputs, but for a Merge's back edge and
  // a Switch's LoopWait (which stands right before it anyway).
  std::span<const uint32_t> deps(uint32_t i) const {
    return std::span<const uint32_t>(_deps.data() + _deps_at[i], _deps_at[i + 1] - _deps_at[i]);
  }
  // The ops a Merge reads over its back edges.
  std::span<const uint32_t> back_edges(uint32_t i) const {
    return std::span<const uint32_t>(_back.data() + _back_at[i], _back_at[i + 1] - _back_at[i]);
  }
  // Every op's deps and back edges, taken once.
  void make_deps() {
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

  void make_atoms() {
    _atom.assign(_n, kNoPos);
    _pred.assign(_n, nullptr);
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
      const OpConnectDecoration* pred = &_list.predicate_value(conn(sw.input_ops()[1]));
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
  void make_placement() {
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

  // What each atom of one units_of is placed by beyond its context: atom
  // a's at[a].second entries of items from at[a].first (atoms placed alike
  // share theirs).
  struct Extras {
    GateMap items;
    std::vector<std::pair<uint32_t, uint32_t>> at;
    std::span<const GateMap::value_type> operator[](std::size_t a) const {
      return std::span<const GateMap::value_type>(items.data() + at[a].first, at[a].second);
    }
  };
  // What `i` is placed by beyond `context` (indexed by index_context),
  // appended to `out`.
  void extra(uint32_t i, const GateMap& context, GateMap& out) const {
    for (const auto& [p, bits] : *_place[_atom[i]])
      if (context_gate(context, p) != bits) out.emplace_back(p, bits);
  }

  // Atoms placed alike (the same gates in the same order) get one number,
  // so that what a level asks of an atom's place is worked out once for
  // all of them: the ops of a block deep in a nest are asked at every
  // level, and each place is as long as the nest is deep.
  void make_place_ids() {
    _place_id.assign(_n, kNoPos);
    _id_place.clear();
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
        by_hash.emplace(h, id);
      }
      by_map.emplace(place, id);
      _place_id[i] = id;
    }
    for (uint32_t i = 0; i < _n; ++i) _place_id[i] = _place_id[_atom[i]];
  }

  // Runs: ops next to each other in the list that every level of the
  // layout places alike and keeps together, so that a block deep in a nest
  // is not taken op by op at every level around it. A run's ops are plain
  // ops (no Switch nor companion, Merge, loop op, Exit, nor op of a loop's
  // head), of one place, each reading an op of the run before it: at a
  // level where they form a block they all join its one set, where they
  // form none each is a unit of its own (then they are taken one by one).
  // The layout takes a run as one item, `kRun` with its first position,
  // whose deps are those of its ops that lie outside it; where it would
  // have to be taken apart (an atom with a choice of blocks) it gives up
  // and the ops are laid out one by one (see run()).
  static constexpr uint32_t kRun = 0x80000000u;
  struct TakeApart {};
  void make_runs() {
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
  // An item's first op, and the end of its ops.
  static uint32_t item_first(uint32_t item) { return item & ~kRun; }
  uint32_t item_end(uint32_t item) const { return (item & kRun) ? _run_end[item & ~kRun] : item + 1; }
  // The deps of an item's ops that may lie outside it.
  std::span<const uint32_t> item_deps(uint32_t item) const {
    if (!(item & kRun)) return deps(item);
    const auto [from, size] = _run_deps_at[item & ~kRun];
    return std::span<const uint32_t>(_run_deps.data() + from, size);
  }
  // What `index` holds for op `d`, where it is held by `key` (its atom, or
  // d itself): for an op of a run taken as one item, what it holds for the
  // run.
  uint32_t find_op(const FlatIndex& index, uint32_t key, uint32_t d) const {
    const uint32_t v = index.find(key);
    return v == kNoPos && _by_runs && _run_first[d] != d ? index.find(_run_first[d]) : v;
  }

  // The context of one units_of by the positions of its predicates, so
  // that an op's gates are held against it entry by entry, not each
  // against the whole context (which grows with the depth of the blocks).
  void index_context(const GateMap& context) {
    if (_ctx_mark.size() != _n) {
      _ctx_mark.assign(_n, 0);
      _ctx_pred.assign(_n, nullptr);
      _ctx_bits.assign(_n, 0);
    }
    if (++_ctx_stamp == 0) {
      std::fill(_ctx_mark.begin(), _ctx_mark.end(), 0);
      _ctx_stamp = 1;
    }
    // The first entry of a predicate counts, as gate_of takes it.
    for (const auto& [p, bits] : context)
      if (const std::size_t k = p->pos(); k < _n && _ctx_mark[k] != _ctx_stamp) {
        _ctx_mark[k] = _ctx_stamp;
        _ctx_pred[k] = p;
        _ctx_bits[k] = bits;
      }
  }
  // gate_of(context, p) for the context indexed last.
  unsigned context_gate(const GateMap& context, const OpConnectDecoration* p) const {
    const std::size_t k = p->pos();
    if (k >= _n || (_ctx_mark[k] == _ctx_stamp && _ctx_pred[k] != p)) return gate_of(context, p);
    const unsigned bits = _ctx_mark[k] == _ctx_stamp ? _ctx_bits[k] : 0u;
#ifdef QUARLIX_CHECK_CACHES
    if (bits != gate_of(context, p))
      throw CompileError("[BUG] block order: the indexed context gives another gate of " + p->name());
#endif
    return bits;
  }

  // The name of the graph node op `i` was made for: a Merge's branch flags
  // and a Switch's LoopWait are the compiler's own ops, and a message names
  // the Merge or the Switch they serve.
  std::string node_name(uint32_t i) const {
    const OpConnectDecoration& op = at(i);
    if (is(op, Kind::MergePort) || is(op, Kind::LoopWait))
      for (OpDecorationBase* o : op.output_ops())
        if (o && is(*o, is(op, Kind::MergePort) ? Kind::Merge : Kind::Switch)) return o->name();
    return op.name();
  }

  std::string switch_name(const OpConnectDecoration* pred) const {
    const OpConnectDecoration* sw = _list.switch_on(pred);
    return sw ? sw->name() : pred->name();
  }

  // Fails with "[ERROR] ..." when the two blocks op `i` would need, both
  // opened at one level, are a loop's body and a port of a conditional:
  // the loop runs whichever port the conditional's predicate picks, and its
  // body holds no Switch on that predicate.
  void beside_loop(uint32_t i, const std::vector<const OpConnectDecoration*>& chosen) const {
    if (chosen.size() != 2 || _loop_pred.count(chosen[0]) == _loop_pred.count(chosen[1])) return;
    const OpConnectDecoration* loop = _loop_pred.count(chosen[0]) ? chosen[0] : chosen[1];
    const OpConnectDecoration* cond = loop == chosen[0] ? chosen[1] : chosen[0];
    const GateMap& place = *_place[_atom[i]];
    const unsigned port = gate_of(place, cond);
    if (gate_of(place, loop) != 2u || (port != 1u && port != 2u)) return;
    throw CompileError("[ERROR] op " + node_name(i) + " in the body of the while loop of Switch " + switch_name(loop) +
                       " depends on port " + (port == 1u ? "0" : "1") + " of Switch " + switch_name(cond) +
                       ", whose conditional does not hold the loop: the loop runs whichever port that Switch "
                       "takes, and its body holds no Switch on its predicate");
  }

  // The ops of each atom of one units_of among its members, by the atom's
  // index: atom a's from at[a] to at[a + 1] in ops, in the members' order.
  // Made when first asked for.
  struct AtomOps {
    std::vector<uint32_t> at, ops;
    std::span<const uint32_t> operator[](std::size_t a) const {
      return std::span<const uint32_t>(ops.data() + at[a], at[a + 1] - at[a]);
    }
  };
  void make_atom_ops(const std::vector<uint32_t>& members, const FlatIndex& local, std::size_t m,
                     AtomOps& out) const {
    out.at.assign(m + 1, 0);
    for (uint32_t i : members) ++out.at[local.find(_atom[i]) + 1];
    for (std::size_t a = 0; a < m; ++a) out.at[a + 1] += out.at[a];
    out.ops.resize(members.size());
    std::vector<uint32_t>& next = _atom_ops_next;
    next.assign(out.at.begin(), out.at.end() - 1);
    for (uint32_t i : members) out.ops[next[local.find(_atom[i])]++] = i;
  }

  // One mark per index, cleared for a new walk by a new stamp.
  class Marks {
   public:
    void start(std::size_t n) {
      if (_mark.size() < n) _mark.resize(n, 0);
      if (++_stamp == 0) {
        std::fill(_mark.begin(), _mark.end(), 0);
        _stamp = 1;
      }
    }
    bool has(std::size_t i) const { return _mark[i] == _stamp; }
    void set(std::size_t i) { _mark[i] = _stamp; }

   private:
    std::vector<uint32_t> _mark;
    uint32_t _stamp = 0;
  };

  // Which of the predicates whose Switches open a block here lie upstream
  // of each atom over atoms inside blocks here (as opened_above walks): a
  // bit per predicate of `here` (by its index there), `words` words an
  // atom, worked out for an atom when first asked for, from those of the
  // atoms it reads. Made when first asked for in a units_of.
  struct Upstream {
    std::size_t words = 0;
    std::vector<uint64_t> bits;        // atom a's from a * words
    std::vector<uint8_t> state;        // atom -> 0: not yet, 1: being worked out, 2: done
    std::vector<uint32_t> bit_of;      // atom that opens a block -> its predicate's index in `here`
    std::unordered_map<const OpConnectDecoration*, uint32_t> index;  // predicate of `here` -> its index
    bool off = false;                  // too many predicates, or atoms that read each other round
    std::vector<uint32_t> stack;
  };
  // At most this many words an atom; with more predicates opening blocks
  // at one level, opened_above walks from each atom it is asked about.
  static constexpr std::size_t kUpstreamWords = 16;
  void make_upstream(const std::vector<uint32_t>& atoms, const std::vector<const OpConnectDecoration*>& here,
                     const std::vector<char>& opens, Upstream& up) const {
    const std::size_t m = atoms.size();
    up.words = (here.size() + 63) / 64;
    up.off = up.words > kUpstreamWords;
    up.index.clear();
    if (up.off) return;
    for (std::size_t k = 0; k < here.size(); ++k) up.index.emplace(here[k], static_cast<uint32_t>(k));
    up.bits.assign(m * up.words, 0);
    up.state.assign(m, 0);
    up.bit_of.assign(m, 0);
    for (std::size_t a = 0; a < m; ++a)
      if (opens[a]) up.bit_of[a] = up.index.at(_pred[atoms[a]]);
  }
  // The bits of atom `a` in `up` (null once atoms are found reading each
  // other round: then opened_above walks).
  const uint64_t* upstream_of(uint32_t a, const FlatIndex& local, const Extras& more, const std::vector<char>& opens,
                              const AtomOps& ops_of, Upstream& up) const {
    if (up.off) return nullptr;
    const std::size_t w = up.words;
    // Depth first: an atom is worked out once every atom inside blocks here
    // that it reads is (state 1 while they are).
    std::vector<uint32_t>& stack = up.stack;
    stack.assign(1, a);
    while (!stack.empty()) {
      const uint32_t cur = stack.back();
      if (up.state[cur] == 2) {
        stack.pop_back();
        continue;
      }
      const bool expand = up.state[cur] == 0;
      up.state[cur] = 1;
      uint64_t* bits = up.bits.data() + std::size_t{cur} * w;
      for (uint32_t i : ops_of[cur])
        for (uint32_t d : deps(i)) {
          const uint32_t u = local.find(_atom[d]);
          if (u == kNoPos || u == cur) continue;
          if (opens[u]) {
            if (!expand) bits[up.bit_of[u] / 64] |= uint64_t{1} << (up.bit_of[u] % 64);
          } else if (!more[u].empty() && expand) {
            if (up.state[u] == 1) {
              // Atoms that read each other round: a walk from each.
              up.off = true;
              return nullptr;
            }
            if (up.state[u] == 0) stack.push_back(u);
          } else if (!more[u].empty()) {
            const uint64_t* from = up.bits.data() + std::size_t{u} * w;
            for (std::size_t k = 0; k < w; ++k) bits[k] |= from[k];
          }
        }
      if (expand) continue;
      up.state[cur] = 2;
      stack.pop_back();
    }
    return up.bits.data() + std::size_t{a} * w;
  }

  // Of `candidates`, the predicates whose Switches open a block here and
  // lie upstream of atom `a` over atoms inside blocks here (`more` not
  // empty); when there are none, the loops among them; else all of them.
  // `ops_of` holds the ops of each atom among the members of units_of (see
  // AtomOps). Read from `up` where one predicate or none is found; where
  // more are (the op is refused, naming the first two), walked from `a` as
  // opened_above_walk does, which gives them in the order the walk meets
  // them. Sanitizer builds walk for every atom and compare.
  std::vector<const OpConnectDecoration*> opened_above(std::size_t a,
                                                       const std::vector<const OpConnectDecoration*>& candidates,
                                                       const std::vector<uint32_t>& atoms,
                                                       const FlatIndex& local,
                                                       const Extras& more, const std::vector<char>& opens,
                                                       const AtomOps& ops_of, Upstream& up, Marks& seen) const {
    const uint64_t* bits = upstream_of(static_cast<uint32_t>(a), local, more, opens, ops_of, up);
    if (!bits) return opened_above_walk(a, candidates, atoms, local, more, opens, ops_of, seen);
    std::vector<const OpConnectDecoration*> found;
    for (const OpConnectDecoration* p : candidates) {
      const uint32_t k = up.index.at(p);
      if ((bits[k / 64] >> (k % 64)) & 1u) found.push_back(p);
    }
    if (found.size() > 1) return opened_above_walk(a, candidates, atoms, local, more, opens, ops_of, seen);
    if (found.empty()) found = loops_or_all(candidates);
#ifdef QUARLIX_CHECK_CACHES
    if (opened_above_walk(a, candidates, atoms, local, more, opens, ops_of, seen) != found)
      throw CompileError("[BUG] block order: the predicates upstream of op " + node_name(atoms[a]) +
                         " differ from those its walk finds");
#endif
    return found;
  }
  // The loops among `candidates`, or all of them when there are none.
  std::vector<const OpConnectDecoration*> loops_or_all(const std::vector<const OpConnectDecoration*>& candidates) const {
    // A value enters a conditional only through its Switches; an op of a
    // loop's body may read nothing of the loop (it runs there because all it
    // feeds does).
    std::vector<const OpConnectDecoration*> found;
    for (const OpConnectDecoration* p : candidates)
      if (_loop_pred.count(p)) found.push_back(p);
    return found.empty() ? candidates : found;
  }
  // opened_above, walking from `a`; `seen` is scratch of one mark per atom,
  // kept from call to call.
  std::vector<const OpConnectDecoration*> opened_above_walk(std::size_t a,
                                                            const std::vector<const OpConnectDecoration*>& candidates,
                                                            const std::vector<uint32_t>& atoms,
                                                            const FlatIndex& local,
                                                            const Extras& more, const std::vector<char>& opens,
                                                            const AtomOps& ops_of, Marks& seen) const {
    std::vector<const OpConnectDecoration*> found;
    seen.start(atoms.size());
    std::vector<std::size_t> stack{a};
    seen.set(a);
    while (!stack.empty()) {
      const std::size_t cur = stack.back();
      stack.pop_back();
      for (uint32_t i : ops_of[cur])
        for (uint32_t d : deps(i)) {
          const uint32_t up = local.find(_atom[d]);
          if (up == kNoPos || seen.has(up)) continue;
          seen.set(up);
          if (opens[up]) {
            const OpConnectDecoration* p = _pred[atoms[up]];
            if (std::find(candidates.begin(), candidates.end(), p) != candidates.end() &&
                std::find(found.begin(), found.end(), p) == found.end())
              found.push_back(p);
          } else if (!more[up].empty()) {
            stack.push_back(up);
          }
        }
    }
    return found.empty() ? loops_or_all(candidates) : found;
  }

  // The units of `members` (ascending positions), all of which depend on
  // at least `context`, appended to `units`: single ops and Switches that
  // belong here, and one unit per conditional or loop whose Switches belong
  // here. Its tables are the layout's, kept from call to call (it calls
  // nothing that takes them).
  void units_of(const std::vector<uint32_t>& members, const GateMap& context, std::vector<Unit>& units) {
    index_context(context);
    // What each place is placed by beyond `context`, in `more`, by its
    // number: place id -> its index in _id_extra.
    Extras& more = _more;
    more.items.clear();
    _id_extra.clear();
    FlatIndex extra_of = flat_index(_xid_mark, _xid_val);
    // The entry of i's place in _id_extra, made when first asked for.
    auto extra_entry = [&](uint32_t i) {
      const uint32_t id = _place_id[i];
      uint32_t k = extra_of.find(id);
      if (k == kNoPos) {
        const auto from = static_cast<uint32_t>(more.items.size());
        extra(i, context, more.items);
        if (more.items.size() >= kNoPos) throw CompileError("[BUG] block order: too many gates");
        k = static_cast<uint32_t>(_id_extra.size());
        _id_extra.emplace_back(from, static_cast<uint32_t>(more.items.size()) - from);
        extra_of.set(id, k);
      }
#ifdef QUARLIX_CHECK_CACHES
      GateMap own;
      extra(i, context, own);
      const auto [from, size] = _id_extra[k];
      if (!std::equal(own.begin(), own.end(), more.items.begin() + from, more.items.begin() + from + size) ||
          own.size() != size)
        throw CompileError("[BUG] block order: op " + at(i).name() + " is placed unlike the others of its place");
#endif
      return k;
    };
    // Ops that are no Switch (nor one's companion) and are placed by
    // `context` alone are units of their own, in order: a branch of plain
    // ops takes no more.
    bool plain = true;
    for (std::size_t k = 0; k < members.size() && plain; ++k) {
      const uint32_t a = _atom[item_first(members[k])];
      plain = !_pred[a] && _id_extra[extra_entry(a)].second == 0;
    }
    if (plain) {
      units.reserve(units.size() + members.size());
      for (uint32_t item : members)
        for (uint32_t i = item_first(item); i < item_end(item); ++i) units.emplace_back().ops.push_back(i);
      return;
    }
    FlatIndex local = flat_index(_local_mark, _local_val);  // atom -> index in `atoms`
    std::vector<uint32_t>& atoms = _atoms;
    // The atoms that are Switches, by index: only they may open a block or
    // a loop here (the ops of a nest are asked at every level around them,
    // the few Switches of each level alone are looked at further).
    std::vector<uint32_t>& switch_atoms = _switch_atoms;
    switch_atoms.clear();
    // Each member's atom by index, each atom's entry in _id_extra, and
    // each atom a set of its own (joined below).
    std::vector<uint32_t>& member_atom = _member_atom;
    member_atom.resize(members.size());
    std::vector<uint32_t>& entry = _atom_entry;
    std::vector<std::size_t>& root = _root;
    // (At most one atom per member: written in place, cut to size after.)
    atoms.resize(members.size());
    entry.resize(members.size());
    more.at.resize(members.size());
    root.resize(members.size());
    uint32_t count_atoms = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const uint32_t a = _atom[item_first(members[k])];
      uint32_t x = local.find(a);
      if (x == kNoPos) {
        x = count_atoms++;
        local.set(a, x);
        if (_pred[a]) switch_atoms.push_back(x);
        atoms[x] = a;
        // Most places are met before: their entry is taken as it stands.
        uint32_t e = extra_of.find(_place_id[a]);
#ifdef QUARLIX_CHECK_CACHES
        if (e != kNoPos && extra_entry(a) != e)
          throw CompileError("[BUG] block order: op " + at(a).name() + " finds its place's entry unlike the others");
#endif
        if (e == kNoPos) e = extra_entry(a);
        entry[x] = e;
        more.at[x] = _id_extra[e];
        root[x] = x;
      }
      member_atom[k] = x;
    }
    atoms.resize(count_atoms);
    entry.resize(count_atoms);
    more.at.resize(count_atoms);
    root.resize(count_atoms);
    const std::size_t m = atoms.size();
    // Loops whose Switches stand here, and the atoms of their heads: a
    // head goes with its loop, whatever conditionals or loops it holds.
    std::vector<const OpsConnectManager::Loop*>& loops_here = _loops_here;
    loops_here.clear();
    // (Membership by sets: a level may hold thousands of loops in sequence.)
    _loops_here_set.clear();
    for (const uint32_t a : switch_atoms) {
      const OpConnectDecoration* pred = _pred[atoms[a]];
      if (!pred || !more[a].empty() || context_gate(context, pred) != 0u || !_loop_pred.count(pred)) continue;
      const OpsConnectManager::Loop* l = _list.loop_of(pred);
      if (l && _loops_here_set.insert(l).second) loops_here.push_back(l);
    }
    std::vector<const OpConnectDecoration*>& head_of = _head_of;
    head_of.assign(m, nullptr);
    std::size_t heads = 0;
    for (const OpsConnectManager::Loop* l : loops_here) heads += l->head.size();
    if (heads != 0 && heads <= 4 * m) {
      // The heads are marked by position, the first of the loops last.
      if (_held_mark.size() != _n) {
        _held_mark.assign(_n, 0);
        _held_val.assign(_n, 0);
      }
      if (++_held_stamp == 0) {
        std::fill(_held_mark.begin(), _held_mark.end(), 0);
        _held_stamp = 1;
      }
      for (std::size_t k = loops_here.size(); k-- > 0;)
        for (uint32_t p : loops_here[k]->head)
          if (_pred[p] != loops_here[k]->pred) {
            _held_mark[p] = _held_stamp;
            _held_val[p] = static_cast<uint32_t>(k);
          }
      // Only the heads' atoms here are asked for, not every atom.
      for (const OpsConnectManager::Loop* l : loops_here)
        for (uint32_t p : l->head)
          if (const uint32_t a = local.find(p); a != kNoPos && _held_mark[p] == _held_stamp)
            head_of[a] = loops_here[_held_val[p]]->pred;
#ifdef QUARLIX_CHECK_CACHES
      for (std::size_t a = 0; a < m; ++a)
        if ((_held_mark[atoms[a]] == _held_stamp ? loops_here[_held_val[atoms[a]]]->pred : nullptr) != head_of[a])
          throw CompileError("[BUG] block order: op " + node_name(atoms[a]) + " is found in another loop's head");
#endif
    } else {
      for (std::size_t a = 0; a < m && !loops_here.empty(); ++a)
        for (const OpsConnectManager::Loop* l : loops_here)
          if (!head_of[a] && _pred[atoms[a]] != l->pred && l->holds(atoms[a])) head_of[a] = l->pred;
    }
    // Predicates whose Switches stand here.
    std::vector<const OpConnectDecoration*>& here = _here;
    here.clear();
    _here_set.clear();
    std::vector<char>& opens = _opens;
    opens.assign(m, 0);
    for (const uint32_t a : switch_atoms) {
      const OpConnectDecoration* pred = _pred[atoms[a]];
      if (!pred || !more[a].empty() || context_gate(context, pred) != 0u || head_of[a]) continue;
      opens[a] = 1;
      if (_here_set.insert(pred).second) here.push_back(pred);
    }
    // Which block each atom goes into.
    bool atom_ops_made = false;
    // By entry of _id_extra (one per place): its entry in _id_chosen.
    _id_chosen.assign(_id_extra.size(), {kNoPos, 0});
    _chosen_items.clear();
    std::vector<const OpConnectDecoration*>& block = _block;
    block.assign(m, nullptr);
    for (std::size_t a = 0; a < m; ++a) {
      if (opens[a] || head_of[a]) {
        block[a] = opens[a] ? _pred[atoms[a]] : head_of[a];
        continue;
      }
      if (more[a].empty()) continue;
      // Atoms placed alike choose alike: chosen once per place.
      std::pair<uint32_t, uint32_t>& c = _id_chosen[entry[a]];
      if (c.first == kNoPos) {
        const auto from = static_cast<uint32_t>(_chosen_items.size());
        for (const auto& [p, bits] : more[a])
          if (_here_set.count(p)) _chosen_items.push_back(p);
        c = {from, static_cast<uint32_t>(_chosen_items.size()) - from};
      }
      const auto chosen_from = _chosen_items.begin() + c.first;
      const auto chosen_end = chosen_from + c.second;
#ifdef QUARLIX_CHECK_CACHES
      {
        std::vector<const OpConnectDecoration*> own;
        for (const auto& [p, bits] : more[a])
          if (std::find(here.begin(), here.end(), p) != here.end()) own.push_back(p);
        if (!std::equal(own.begin(), own.end(), chosen_from, chosen_end))
          throw CompileError("[BUG] block order: op " + node_name(atoms[a]) +
                             " chooses its block unlike the others of its place");
      }
#endif
      // One block chosen (most atoms): taken as it is.
      if (chosen_end - chosen_from == 1) {
        block[a] = *chosen_from;
        continue;
      }
      std::vector<const OpConnectDecoration*>& chosen = _chosen;
      chosen.assign(chosen_from, chosen_end);
      if (chosen.empty())
        throw CompileError("[ERROR] op " + node_name(atoms[a]) + " cannot be placed in a block of Switch " +
                           switch_name(more[a].front().first) + ": no Switch on its predicate runs before it there");
      // Conditionals on two predicates stand here, one of them nested in a
      // block of the other further in (a predicate may open a block here and
      // another one inside a block of the other predicate): the op belongs
      // to the block whose Switches it reads through.
      if (chosen.size() > 1) {
        // (Runs would walk upstream otherwise than their ops.)
        if (_by_runs) throw TakeApart{};
        if (!atom_ops_made) {
          make_atom_ops(members, local, m, _atom_ops);
          make_upstream(atoms, here, opens, _upstream);
        }
        atom_ops_made = true;
        chosen = opened_above(a, chosen, atoms, local, more, opens, _atom_ops, _upstream, _seen);
      }
      if (chosen.size() != 1) beside_loop(atoms[a], chosen);
      if (chosen.size() != 1)
        throw CompileError("[ERROR] op " + node_name(atoms[a]) +
                           " depends on two conditionals that do not nest: Switch " + switch_name(chosen[0]) +
                           " and Switch " + switch_name(chosen[1]));
      block[a] = chosen.front();
    }
    // Blocks of one predicate that share no op are blocks of their own.
    auto find = [&](std::size_t a) {
      while (root[a] != a) a = root[a] = root[root[a]];
      return a;
    };
    // `y`'s set joins `x`'s (atoms come in order: a new one joins the
    // block so far, which would else hang below it); the root of both.
    auto join = [&](std::size_t x, std::size_t y) {
      root[y] = x;
      return x;
    };
    // The deps of the blocks' members that lie outside their blocks,
    // (member, dep): a block's inside is linked by the rest.
    _cross.clear();
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::size_t a = member_atom[k];
      const OpConnectDecoration* const pred = block[a];
      if (!pred) continue;
      const uint32_t i = members[k];
      std::size_t ra = find(a);
      for (uint32_t d : item_deps(i)) {
        const uint32_t up = find_op(local, _atom[d], d);
        if (up == a) continue;
        if (up == kNoPos || block[up] != pred) {
          _cross.emplace_back(static_cast<uint32_t>(k), d);
          continue;
        }
        if (const std::size_t ru = find(up); ru != ra) ra = join(ru, ra);
      }
      // A loop's back edge is its head Merge's, though no dep links them: a
      // next value may read nothing of the loop (an entered value, or ops
      // on such values alone).
      for (uint32_t d : back_edges(item_first(i))) {
        const uint32_t up = find_op(local, _atom[d], d);
        if (up == kNoPos || block[up] != pred) continue;
        if (const std::size_t ru = find(up), ra2 = find(a); ru != ra2) join(ru, ra2);
      }
    }
    const std::size_t first_unit = units.size();
    // At most one unit per atom: made in place, never moved.
    units.reserve(first_unit + m);
    std::vector<std::size_t>& unit_of_root = _unit_of_root;
    unit_of_root.assign(m, SIZE_MAX);
    std::vector<std::size_t>& unit_of_atom = _unit_of_atom;
    unit_of_atom.resize(m);
    // The units in the order of their first atoms, made where an atom's
    // first member comes (atoms are numbered in the members' order); a run
    // in no block is a unit per op.
    std::size_t next_atom = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::size_t a = member_atom[k];
      if (a == next_atom) {
        ++next_atom;
        if (!block[a]) {
          unit_of_atom[a] = units.size();
          for (uint32_t i = item_first(members[k]); i < item_end(members[k]); ++i) units.emplace_back();
        } else {
          std::size_t& unit = unit_of_root[find(a)];
          if (unit == SIZE_MAX) {
            unit = units.size();
            units.emplace_back();
            Unit& x = units.back();
            x.pred = block[a];
            x.context = context;
            x.loop = _loop_pred.count(block[a]) != 0;
            x.crossed = true;
          }
          unit_of_atom[a] = unit;
        }
      }
    }
    // Each unit's items counted first, its room taken at once (a block deep
    // in a nest holds most of the members).
    std::vector<uint32_t>& count = _unit_count;
    count.assign(units.size() - first_unit, 0);
    for (std::size_t k = 0; k < members.size(); ++k) ++count[unit_of_atom[member_atom[k]] - first_unit];
    for (std::size_t u = first_unit; u < units.size(); ++u) units[u].ops.reserve(count[u - first_unit]);
    for (std::size_t k = 0; k < members.size(); ++k) {
      const uint32_t item = members[k];
      const std::size_t u = unit_of_atom[member_atom[k]];
      if (!units[u].pred && (item & kRun)) {
        for (uint32_t i = item_first(item); i < item_end(item); ++i) units[u + (i - item_first(item))].ops.push_back(i);
        continue;
      }
      units[u].ops.push_back(item);
    }
    // (Each block's room taken at once.)
    count.assign(units.size() - first_unit, 0);
    for (const auto& [k, d] : _cross) ++count[unit_of_atom[member_atom[k]] - first_unit];
    for (std::size_t u = first_unit; u < units.size(); ++u)
      if (count[u - first_unit] != 0) units[u].cross.reserve(count[u - first_unit]);
    for (const auto& [k, d] : _cross) units[unit_of_atom[member_atom[k]]].cross.push_back(d);
    std::vector<char>& has_switch = _has_switch;
    has_switch.assign(units.size() - first_unit, 0);
    for (std::size_t a = 0; a < m; ++a)
      if (opens[a]) has_switch[unit_of_atom[a] - first_unit] = 1;
    for (std::size_t u = first_unit; u < units.size(); ++u)
      if (units[u].pred && !has_switch[u - first_unit])
        throw CompileError("[ERROR] op " + node_name(units[u].ops.front()) + " cannot be placed in a block of Switch " +
                           switch_name(units[u].pred) + ": no Switch on its predicate runs before it there");
  }

  // The ops of a conditional or loop, in order, appended to `out`.
  void inside(const Unit& block, std::vector<uint32_t>& out) {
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
        bits = gate_of(*_place[a], block.pred);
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

  // Which units may come next, by their phases: a loop's head Merges
  // first, its head before the ports, the Switches of a block before its
  // ports' ops, one port's ops together, a loop's back edges last.
  struct Rules {
    std::size_t left[4] = {0, 0, 0, 0};
    std::size_t port_left[2] = {0, 0};
    std::size_t switches_left = 0;
    std::size_t entries_left = 0;
    int open_port = -1;
    // The kinds of unit allowed tells apart: by entry, phase and (in phase
    // 2) port.
    static constexpr std::size_t kKinds = 16;
    static std::size_t kind(const Unit& x) {
      return (x.entry ? 8 : 0) + static_cast<std::size_t>(x.phase) * 2 + (x.phase == 2 && x.port == 1 ? 1 : 0);
    }
    explicit Rules(const std::vector<Unit>& units) {
      for (const Unit& u : units) {
        ++left[u.phase];
        if (u.opens) ++switches_left;
        if (u.entry) ++entries_left;
        if (u.phase == 2) ++port_left[u.port];
      }
    }
    bool allowed(const Unit& x) const {
      if (entries_left != 0 && !x.entry) return false;
      if (x.phase == 2 && (left[0] != 0 || switches_left != 0 || (open_port != -1 && open_port != x.port)))
        return false;
      return x.phase != 3 || (left[0] + left[1] + left[2]) == 0;
    }
    void place(const Unit& x) {
      --left[x.phase];
      if (x.opens) --switches_left;
      if (x.entry) --entries_left;
      if (x.phase == 2) open_port = --port_left[x.port] == 0 ? -1 : x.port;
    }
  };

  // The units by kind (see Rules::kind), each kind's in the units' order:
  // kind k's from starts[k] to starts[k + 1] in `by_kind`.
  using KindStarts = std::array<uint32_t, Rules::kKinds + 1>;
  static KindStarts bucket_by_kind(const std::vector<Unit>& units, std::vector<uint32_t>& by_kind) {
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
  const OpConnectDecoration* exit_of(const Unit& x) const {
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
  bool in_order_already(const std::vector<Unit>& units, const FlatIndex& unit_of, std::vector<uint32_t>& order,
                        std::vector<uint32_t>& rank, std::vector<uint32_t>& by_kind) const {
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

  // Calls f(d) for every dep d of x's ops that may lie outside x (for a
  // block made by units_of, those that do: the others are not looked at).
  template <class F>
  void outside_deps(const Unit& x, F&& f) const {
    if (x.crossed) {
      for (uint32_t d : x.cross) f(d);
      return;
    }
    for (uint32_t item : x.ops)
      for (uint32_t i = item_first(item); i < item_end(item); ++i)
        for (uint32_t d : deps(i)) f(d);
  }

  // The ops of a unit that is no block, appended to `out` (which has room
  // for every op of the list).
  void append(const Unit& x, std::vector<uint32_t>& out) const {
    for (uint32_t item : x.ops)
      for (uint32_t i = item_first(item); i < item_end(item); ++i) out.push_back(i);
  }

  // The units in an order their producers allow, each as early as its
  // first op stood, with the rules of their phases, appended to `out`.
  void arrange(std::vector<Unit>& units, const Unit* block, std::vector<uint32_t>& out) {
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
    // The units each unit reads from, once each; then, per unit, those
    // that read from it (from cons_at[u] to cons_at[u + 1] in cons).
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
    exits_ready.clear();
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
  void emit_in_order(std::vector<Unit>& units, const std::vector<uint32_t>& order, std::vector<uint32_t>& out) {
    for (uint32_t u : order) {
      Unit& x = units[u];
      if (x.pred)
        inside(x, out);
      else
        append(x, out);
    }
  }

  void check_order(const std::vector<uint32_t>& order) const {
    if (order.size() != _n) throw CompileError("[BUG] block order: " + std::to_string(order.size()) + " of " + std::to_string(_n) + " ops placed");
    // Most lists come back as they were: then every op stands at its own
    // position.
    uint32_t kept = 0;
    while (kept < _n && order[kept] == kept) ++kept;
    if (kept == _n) {
      for (uint32_t i = 0; i < _n; ++i)
        for (uint32_t d : deps(i))
          if (d > i) not_before(i, d);
      return;
    }
    std::vector<uint32_t> place(_n, kNoPos);
    for (uint32_t k = 0; k < _n; ++k) {
      if (place[order[k]] != kNoPos) throw CompileError("[BUG] block order: op " + at(order[k]).name() + " placed twice");
      place[order[k]] = k;
    }
    for (uint32_t i = 0; i < _n; ++i)
      for (uint32_t d : deps(i))
        if (place[d] > place[i]) not_before(i, d);
  }
  [[noreturn]] void not_before(uint32_t i, uint32_t d) const {
    throw CompileError("[ERROR] op " + node_name(i) + " would run before op " + node_name(d) +
                       ", which it reads: the graph's control flow cannot be laid out in order");
  }

  OpsConnectManager& _list;
  const uint32_t _n;
  std::vector<uint32_t> _atom;                          // position -> its Switch's, or its own
  std::vector<const OpConnectDecoration*> _pred;        // Switch position -> its predicate
  std::unordered_set<const OpConnectDecoration*> _loop_pred;
  // position -> where it is placed
  std::vector<const GateMap*> _place;
  std::deque<GateMap> _own;
  // deps(i): _deps from _deps_at[i] to _deps_at[i + 1].
  std::vector<uint32_t> _deps;
  std::vector<uint32_t> _deps_at;
  // back_edges(i): _back from _back_at[i] to _back_at[i + 1].
  std::vector<uint32_t> _back;
  std::vector<uint32_t> _back_at;
  // make_runs: position -> the first op of its run (itself when in none);
  // a run's first op -> the end of its ops, and its deps outside it
  // (first, count) in _run_deps. _by_runs: runs are taken as items.
  std::vector<uint32_t> _run_first, _run_end, _run_deps;
  std::vector<std::pair<uint32_t, uint32_t>> _run_deps_at;
  bool _runs = false, _by_runs = false;
  // Position-indexed scratch tables, valid where the mark is the current
  // stamp: units_of's atom -> index in its atoms, arrange's op -> its unit.
  std::vector<uint32_t> _local_mark, _local_val;
  std::vector<uint32_t> _unit_mark, _unit_val;
  // By place id: units_of's place -> its entry in _id_extra, and inside's
  // place -> its port.
  std::vector<uint32_t> _xid_mark, _xid_val;
  std::vector<uint32_t> _cid_mark, _cid_val;
  uint32_t _stamp = 0;
  // position -> the number of its atom's place (make_place_ids), and one
  // place of each number.
  std::vector<uint32_t> _place_id;
  std::vector<const GateMap*> _id_place;
  // units_of's entries of each place: (first, count) in _more.items, and
  // (by the same index) in _chosen_items; each atom's entry.
  std::vector<std::pair<uint32_t, uint32_t>> _id_extra, _id_chosen;
  std::vector<const OpConnectDecoration*> _chosen_items;
  // units_of's heads of the loops that stand here: position -> the first
  // of them whose head holds it, where the mark is _held_stamp.
  std::vector<uint32_t> _held_mark, _held_val;
  uint32_t _held_stamp = 0;
  // units_of's tables, by atom index (_member_atom: by member, _unit_count:
  // by unit, _cross: see there).
  std::vector<uint32_t> _atoms, _switch_atoms, _member_atom, _atom_entry, _unit_count;
  std::vector<std::pair<uint32_t, uint32_t>> _cross;
  Extras _more;
  std::vector<const OpsConnectManager::Loop*> _loops_here;
  std::unordered_set<const OpsConnectManager::Loop*> _loops_here_set;
  std::unordered_set<const OpConnectDecoration*> _here_set;
  std::vector<const OpConnectDecoration*> _head_of, _here, _block, _chosen;
  std::vector<char> _opens, _has_switch;
  std::vector<std::size_t> _root, _unit_of_root, _unit_of_atom;
  // opened_above's tables.
  AtomOps _atom_ops;
  mutable std::vector<uint32_t> _atom_ops_next;
  Marks _seen;
  Upstream _upstream;
  // index_context's table: position of a predicate -> its entry, where the
  // mark is _ctx_stamp.
  std::vector<uint32_t> _ctx_mark;
  std::vector<const OpConnectDecoration*> _ctx_pred;
  std::vector<unsigned> _ctx_bits;
  uint32_t _ctx_stamp = 0;
  // The tables of one depth of nested blocks: a block's inside and the
  // arrange it ends with take those of its depth, the blocks within it the
  // next depth's. Kept from block to block.
  struct Level {
    std::vector<uint32_t> ports[2];
    std::vector<uint32_t> head;
    std::vector<Unit> units;
    GateMap context;
    std::vector<uint32_t> waiting, cons_at, cons, from, order, rank, by_kind, slot;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    std::vector<char> done;
    std::array<std::vector<std::pair<uint32_t, uint32_t>>, Rules::kKinds> ready;
    std::unordered_map<const OpConnectDecoration*, std::set<std::pair<uint32_t, uint32_t>>> exits_ready;
  };
  std::deque<Level> _levels;
  uint32_t _depth = 0;
  Level& level() {
    if (_depth == _levels.size()) _levels.emplace_back();
    return _levels[_depth];
  }
};

}  // namespace

bool block_form_at_once(OpsConnectManager& list) { return BlockLayout(list).kept_as_is(); }

std::vector<uint32_t> block_layout(OpsConnectManager& list) { return BlockLayout(list).run(); }

std::unique_ptr<OpsConnectManager> block_order(OpList& ops) {
  bool any_switch = false;
  for (std::size_t i = 0; i < ops.size() && !any_switch; ++i) {
    if (i + kAhead < ops.size()) fetch_head(ops[i + kAhead].get());
    any_switch = ops[i]->type() == kSwitch;
  }
  if (!any_switch) return nullptr;
  auto list = std::make_unique<OpsConnectManager>(ops);
  list->_init_gates();
  BlockLayout layout(*list);
  if (layout.kept_as_is()) {
    list->_handed_on = true;
    return list;
  }
  const std::vector<uint32_t> order = layout.run();
  bool moved = false;
  for (uint32_t k = 0; k < order.size() && !moved; ++k) moved = order[k] != k;
  if (!moved) {
    list->_handed_on = true;
    return list;
  }
  OpList out;
  out.reserve(ops.size());
  for (uint32_t i : order) out.push_back(ops[i]);
  ops = std::move(out);
  // The gates hold for the new order as well, their positions moved: a
  // manager for it takes them, and the links and kinds of the ops, over
  // rather than working them out again (`list`, whose list is `ops` too, is
  // read by position only).
  auto moved_list = std::make_unique<OpsConnectManager>(ops, *list, order);
  if (!moved_list->take_gates(*list, order)) return nullptr;
  moved_list->_handed_on = true;
  return moved_list;
}

}  // namespace quarlix
