// The block layout's state, shared by its passes (not part of the
// sequencer's interface; block_order in ops_connect.h is).
//
// BlockLayout puts the ops of one list in nested blocks, a file per step:
//   block_layout.cpp    run: the layout whole, the quick look, the check
//                       of the order made, and block_order
//   block_tables.cpp    the tables every level reads: each op's deps, the
//                       atoms (a Switch with its companions), where each
//                       op is placed, places numbered, runs of plain ops
//   block_units.cpp     units_of: the units of one level, single ops and
//                       whole blocks
//   block_upstream.cpp  opened_above: which block an op that could stand
//                       in two goes into, by the Switches upstream of it
//   block_arrange.cpp   inside and arrange: a block's inside split by
//                       phase and port, the units of a level put in order
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix::sequencer_detail {

#ifdef QUARLIX_CHECK_CACHES
inline constexpr bool kCheckCaches = true;
#else
inline constexpr bool kCheckCaches = false;
#endif

// Lays the ops of one list out as nested blocks (see block_order).
class BlockLayout {
 public:
  explicit BlockLayout(OpsConnectManager& list) : _list(list), _n(list.size()) {}

  // The list's ops in block order, by position (block_layout.cpp).
  std::vector<uint32_t> run();
  // Whether run() would keep the list's order, found by a quick look.
  bool kept_as_is() const;

 private:
  std::vector<uint32_t> lay_out();
  void check_kept() const;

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
  FlatIndex flat_index(std::vector<uint32_t>& mark, std::vector<uint32_t>& val);
  // Names for messages.
  std::string node_name(uint32_t i) const;
  std::string switch_name(const OpConnectDecoration* pred) const;
  void check_order(const std::vector<uint32_t>& order) const;
  [[noreturn]] void not_before(uint32_t i, uint32_t d) const;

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
  // The tables (block_tables.cpp), made once, in this order.
  void make_deps();
  void make_atoms();
  // The value the predicate chain from `op` ends at, as predicate_value
  // finds it, kept for every op of the chain: the Switches of a nest of
  // conditionals read chains that run through the Switches around them.
  const OpConnectDecoration* predicate_of(OpConnectDecoration& op);
  void make_placement();
  void make_place_ids();
  void make_runs();

  // What each atom of one units_of is placed by beyond its context: atom
  // a's at[a].second entries, listed (`listed`) in items from at[a].first
  // (atoms placed alike share theirs). Where every place names each of its
  // predicates once, only their number is kept (see extra_entry).
  struct Extras {
    GateMap items;
    std::vector<std::pair<uint32_t, uint32_t>> at;
    bool listed = true;
    bool none(std::size_t a) const { return at[a].second == 0; }
    std::span<const GateMap::value_type> operator[](std::size_t a) const {
      return std::span<const GateMap::value_type>(items.data() + at[a].first, at[a].second);
    }
  };
  // The entries of place `id` (see make_place_ids) by predicate: for long
  // places, sorted by predicate with their index in the place, so that a
  // predicate's gate is found without going through the place.
  static constexpr std::size_t kShortPlace = 8;
  void index_place(uint32_t id);
  // The index in place `id` of its entry for `pred` (kNoPos: none).
  uint32_t place_entry(uint32_t id, const OpConnectDecoration* pred) const;
  unsigned place_gate(uint32_t id, const OpConnectDecoration* pred) const {
    const uint32_t k = place_entry(id, pred);
    return k == kNoPos ? 0u : (*_id_place[id])[k].second;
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

  // The ops of each atom of one units_of among its members, by the atom's
  // index: atom a's from at[a] to at[a + 1] in ops, in the members' order.
  // Made when first asked for.
  struct AtomOps {
    std::vector<uint32_t> at, ops;
    std::span<const uint32_t> operator[](std::size_t a) const {
      return std::span<const uint32_t>(ops.data() + at[a], at[a + 1] - at[a]);
    }
  };
  // The walks upstream (block_upstream.cpp).
  void make_atom_ops(const std::vector<uint32_t>& members, const FlatIndex& local, std::size_t m,
                     AtomOps& out) const;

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
    bool off = false;                  // too many predicates, or atoms that read each other round
    std::vector<uint32_t> stack;
  };
  // At most this many words an atom; with more predicates opening blocks
  // at one level, opened_above walks from each atom it is asked about.
  static constexpr std::size_t kUpstreamWords = 16;
  void make_upstream(const std::vector<uint32_t>& atoms, const std::vector<const OpConnectDecoration*>& here,
                     const std::vector<char>& opens, Upstream& up) const;
  const uint64_t* upstream_of(uint32_t a, const FlatIndex& local, const Extras& more, const std::vector<char>& opens,
                              const AtomOps& ops_of, Upstream& up) const;
  std::vector<const OpConnectDecoration*> opened_above(std::size_t a,
                                                       const std::vector<const OpConnectDecoration*>& candidates,
                                                       const std::vector<uint32_t>& atoms,
                                                       const FlatIndex& local,
                                                       const Extras& more, const std::vector<char>& opens,
                                                       const AtomOps& ops_of, Upstream& up, Marks& seen) const;
  std::vector<const OpConnectDecoration*> loops_or_all(const std::vector<const OpConnectDecoration*>& candidates) const;
  std::vector<const OpConnectDecoration*> opened_above_walk(std::size_t a,
                                                            const std::vector<const OpConnectDecoration*>& candidates,
                                                            const std::vector<uint32_t>& atoms,
                                                            const FlatIndex& local,
                                                            const Extras& more, const std::vector<char>& opens,
                                                            const AtomOps& ops_of, Marks& seen) const;

  // The units of one level (block_units.cpp).
  void units_of(const std::vector<uint32_t>& members, const GateMap& context, std::vector<Unit>& units);
  uint32_t extra_entry(uint32_t i, const GateMap& context, FlatIndex& extra_of);
  void index_atoms(const std::vector<uint32_t>& members, const GateMap& context, FlatIndex& extra_of,
                   FlatIndex& local);
  void find_heads(const GateMap& context, const FlatIndex& local);
  void open_blocks(const GateMap& context);
  // The index in _here of predicate `p` (kNoPos: it opens no block here).
  uint32_t here_index(const OpConnectDecoration* p) const {
    const std::size_t k = p->pos();
    return k < _n && &at(k) == p && _here_marks.has(k) ? _here_at[k] : kNoPos;
  }
  void choose_blocks(const std::vector<uint32_t>& members, const FlatIndex& local);
  void chosen_of(std::size_t a, std::pair<uint32_t, uint32_t>& c);
  const OpConnectDecoration* first_extra(uint32_t a) const;
  std::size_t root_of(std::size_t a);
  void join_blocks(const std::vector<uint32_t>& members, const FlatIndex& local);
  void make_units(const std::vector<uint32_t>& members, const GateMap& context, std::vector<Unit>& units);
  void index_context(const GateMap& context);
  unsigned context_gate(const GateMap& context, const OpConnectDecoration* p) const;
  void extra(uint32_t i, const GateMap& context, GateMap& out) const;
  void beside_loop(uint32_t i, const std::vector<const OpConnectDecoration*>& chosen) const;

  // A block's inside and a level's order (block_arrange.cpp).
  void inside(const Unit& block, std::vector<uint32_t>& out);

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
  static KindStarts bucket_by_kind(const std::vector<Unit>& units, std::vector<uint32_t>& by_kind);
  const OpConnectDecoration* exit_of(const Unit& x) const;
  bool in_order_already(const std::vector<Unit>& units, const FlatIndex& unit_of, std::vector<uint32_t>& order,
                        std::vector<uint32_t>& rank, std::vector<uint32_t>& by_kind) const;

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

  void append(const Unit& x, std::vector<uint32_t>& out) const;
  void arrange(std::vector<Unit>& units, const Unit* block, std::vector<uint32_t>& out);
  void emit_in_order(std::vector<Unit>& units, const std::vector<uint32_t>& order, std::vector<uint32_t>& out);

  OpsConnectManager& _list;
  const uint32_t _n;
  std::vector<uint32_t> _atom;                          // position -> its Switch's, or its own
  std::vector<const OpConnectDecoration*> _pred;        // Switch position -> its predicate
  // predicate_of's: position -> the position of the value its chain ends
  // at (kNoPos: not known yet; empty until a chain is long), and the chain
  // it is walking.
  static constexpr std::size_t kShortChain = 16;
  std::vector<uint32_t> _value_of;
  std::vector<uint32_t> _value_chain;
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
  // index_place's: place id -> (first, count) of its sorted entries in
  // _id_sorted ((predicate, index in the place)). _unique_places: every
  // place names each predicate once, with some port.
  std::vector<std::pair<uint32_t, uint32_t>> _id_sorted_at;
  std::vector<std::pair<const OpConnectDecoration*, uint32_t>> _id_sorted;
  bool _unique_places = true;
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
  // The loops that stand here (marked by their index in the list's
  // loops), and the predicates that open a block here (marked by their
  // positions; _here_at: a marked position -> its index in _here). Marks
  // cost what one level holds, however many a level before held.
  std::vector<const OpsConnectManager::Loop*> _loops_here;
  Marks _loop_marks, _here_marks;
  std::vector<uint32_t> _here_at;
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
  // The context indexed last, and the number of predicates it names
  // (kNoPos: not known).
  const GateMap* _ctx_map = nullptr;
  uint32_t _ctx_size = 0;
  // chosen_of's scratch: (index in the place, predicate).
  std::vector<std::pair<uint32_t, const OpConnectDecoration*>> _found;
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
  // arrange's links between the units of a level (block_arrange.cpp).
  void link_units(const std::vector<Unit>& units, const FlatIndex& unit_of, Level& s) const;
};

}  // namespace quarlix::sequencer_detail
