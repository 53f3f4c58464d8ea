// The loop bodies ops join (settle_bodies, the last step of _init_gates).
//
// The gates alone put an op in a loop's body only when it reads a value of
// that body. Some ops run there for what they feed instead: an op that
// feeds only a loop's body runs in it (an Enter of that loop stays
// outside); a loop's back edge runs in its body; a conditional's Merge one
// of whose inputs runs in a body stands in it; an inner loop whose Exits
// are read only in a body runs there; and an Enter that takes a value of
// one loop's body into another loop standing outside the first puts that
// other loop's head in the first one's body. Each such membership is noted
// in the op's _in_body (the loop's predicate, port 1), the gates settle
// again, and round after round the rules are looked at again for the ops
// whose gates they read changed, until no op joins a body any more.
//
// Every rule looks only at the loops that can meet it, found from the gate
// maps of what the op reads or feeds (their body loops, kept per map), and
// looks first at the op it feeds that kept it out of a body the last time:
// an op of many readers that join one after another (an invariant read
// along a chain of thousands of ops) costs the length of its list once,
// not once per round.
// Sanitizer builds also try every loop and fail with "[BUG] ..." when the
// answers differ, and check at the end that no op joins a body any more.
// Outputs follow from the ops' links, kinds and gates alone: the loops an
// op joins are noted in the order of the loops' numbers, rule by rule.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

class LoopBodies {
 public:
  explicit LoopBodies(OpsConnectManager& m);
  // Runs the rounds until no op joins a body.
  void settle();

 private:
  using Ops = std::vector<const OpConnectDecoration*>;
  using Numbers = std::vector<uint32_t>;

  OpsConnectManager& m;
  const std::size_t n;
  const std::size_t loop_count;
  // The loops' predicates, by number; every number (the candidates of a
  // rule when every loop is tried).
  Ops loops;
  Numbers every_loop;

  // ------------------------------------------------------------ the loops
  // A Switch of each loop (null: none); per position, the loops (ascending)
  // whose head holds the op, whether some loop's head holds it and whether
  // it is a Switch of some loop.
  Ops loop_switch;
  std::vector<Numbers> head_loops;
  std::vector<char> in_head_of_some, is_loop_switch;
  // The Exits of each loop and, per position, the loop an Exit leaves
  // (kNoPos: none, or no Exit).
  std::vector<Ops> exits;
  Numbers exit_of_loop;
  // The Enters, by position.
  Numbers enters;
  void note_loops();
  uint32_t loop_number(const OpConnectDecoration* pred) const { return m._loop_at[pred->pos()]; }
  // The loop a Switch decides by (kNoPos: none).
  uint32_t switch_loop(const OpConnectDecoration& sw) const;
  // Whether `c` stands in the head of loop l (its Switches included).
  bool in_head(std::size_t l, const OpConnectDecoration& c) const;

  // ------------------------------------------------------------ gate maps
  // The ports map `id` needs of loop l's predicate (0: none). A map of many
  // predicates is looked up in a table by loop number, made once per map
  // (a number keeps its map while the bodies settle).
  struct LoopTable {
    uint32_t first = 0;
    std::vector<uint8_t> bits;  // by loop number - first
    bool made = false;
    bool dense = false;
  };
  std::vector<LoopTable> tables;
  unsigned gate(uint32_t id, uint32_t l) {
    // (Asked for every loop around an op, over and over.)
    if (id < tables.size() && tables[id].dense) [[likely]] {
      const LoopTable& t = tables[id];
      const unsigned bits = l - t.first < t.bits.size() ? t.bits[l - t.first] : 0u;
#ifdef QUARLIX_CHECK_CACHES
      check_table(id, l, bits);
#endif
      return bits;
    }
    return gate_untabled(id, l);
  }
  unsigned gate_untabled(uint32_t id, uint32_t l);
  void make_table(uint32_t id);
#ifdef QUARLIX_CHECK_CACHES
  void check_table(uint32_t id, uint32_t l, unsigned bits) const;
#endif
  // Per map, the loops whose predicate it needs port 1 of (its body loops)
  // and those whose predicate it names, ascending; made when first asked.
  std::vector<Numbers> body_of_map, named_of_map;
  std::vector<char> map_noted;
  void note_map(uint32_t id);
  // Into `out` (loop numbers, ascending, each once): the loops of `more`,
  // loop l, the body loops of map `id`; or out of it the loops map `id`
  // names.
  Numbers merged;
  void add_loops(Numbers& out, const Numbers& more);
  static void add_loop(Numbers& out, uint32_t l);
  void add_body_loops(uint32_t id, Numbers& out);
  void drop_named_loops(uint32_t id, Numbers& out);
  // The maps of a list of ops, each once (marked by number).
  Numbers map_mark;
  uint32_t map_marks = 0;
  template <typename List>
  void maps_of(const List& ops, Numbers& maps);
  // Whether every map of `maps` (at least one) needs loop l's body.
  bool all_in_body(const Numbers& maps, uint32_t l);
  // Whether `passes` holds for each of `count` entries (at least one),
  // looked at from `hint` on, round the end: where one fails, `hint` is
  // left at it, and is the first looked at the next time. An op of many
  // readers is looked at again whenever one of them changes; a reader that
  // failed once mostly fails again, and a long list is walked once as its
  // entries come to pass one after another.
  template <typename Passes>
  static bool all_pass(std::size_t count, uint32_t& hint, Passes passes);
  // Whether every op of `ops` from `first` on (positions, `count`, at
  // least one) runs in loop l's body.
  bool all_run_in(const Numbers& ops, std::size_t first, std::size_t count, uint32_t l, uint32_t& hint);

  // ------------------------------------------------- where values are read
  // Per position, whether the op's value reaches nothing that is read.
  std::vector<char> unread;
  void find_unread();
  // What a Switch reaches past the ops its ports feed that reach nothing
  // read (spans of `reached` by position), and per position the Switches
  // whose reach holds it (spans of `reaching`).
  Numbers reach_at, reached, reached_by_at, reaching;
  void find_reach();
  void reach_of_switch(const OpConnectDecoration& sw);

  // ------------------------------------------------------------ the Exits
  // Per loop, as its Exits' gates are: the loops whose body some Exit runs
  // in (ascending), and those of them it gives only to; worked out again
  // once an Exit of it changed its gates.
  std::vector<Numbers> exits_in_body, gives_only_to;
  std::vector<char> exits_noted;
  bool gives_only_to_body(std::size_t inner, uint32_t l);
  void exit_loops(uint32_t inner, Numbers& in_body, Numbers& gives);
  void note_exits(uint32_t inner);
  bool gives_only_to_loop(uint32_t inner, uint32_t l);

  // ------------------------------------------------------------ the rules
  // Per Enter (by position), the loop whose head Merge it feeds (kNoPos:
  // none), from the links alone.
  Numbers head_entered;
  uint32_t head_merge_loop(const OpConnectDecoration& enter) const;
  // The loop an Enter takes its value into (null: none).
  Numbers candidates_of_enter, reader_maps;
  const OpConnectDecoration* entered(const OpConnectDecoration& enter, bool all_loops);
  // What each op feeds (spans of `fed_ops` by position, from the links
  // alone), and per position where the last look at what it feeds, reaches
  // or (an Enter) what reads it found one outside a body (see all_pass).
  Numbers fed_at, fed_ops;
  Numbers fed_hint, reach_hint, reader_hint;
  void find_fed();
  // The loops op i joins, into `joins` (`all_loops`: every loop tried).
  Ops fed, reach;
  Numbers candidates, fed_maps, reach_maps;
  // The loops an op that reaches nothing past what it feeds may join, by
  // the maps of its first fed op and its own (see feeding_candidates):
  // most ops of a nest share a few such pairs.
  std::unordered_map<uint64_t, Numbers> candidates_by_maps;
  void feeding_candidates(uint32_t fed_map, uint32_t own_map, Numbers& out);
  void body_joins(std::size_t i, bool all_loops, Numbers& joins);
  void back_edge_joins(const OpConnectDecoration& next, bool all_loops, Numbers& joins);
  void merge_joins(const OpConnectDecoration& merge, bool all_loops, Numbers& joins);
  void feeding_joins(std::size_t i, bool all_loops, Numbers& joins);
  void note_fed(const OpConnectDecoration& op);
  // The heads Enter i joins to bodies: (head position, loop number).
  Numbers outer_candidates, inner_candidates;
  void enter_joins(std::size_t i, bool all_loops, std::vector<std::pair<uint32_t, uint32_t>>& joins);
  // The (outer, inner) loops of enter_joins, ascending, found through the
  // loops' Switches: those inner loops whose Switch names no outer one, nor
  // is named by the outer one's Switch. In a nest every loop around an
  // Enter names those around it, and the pairs are found a word of loops
  // at a time.
  std::vector<std::pair<uint32_t, uint32_t>> loop_pairs;
  void pairs_by_bits(uint32_t enter_map);
  // Per loop, the loops its Switch's map names (`names`) and the loops
  // whose Switch's map names it (`named_by`), as the Switches' maps were
  // when they were noted (`noted_switch_maps`, kNoPos: no Switch); noted
  // again in a round once some Switch's map changed.
  struct LoopBits {
    uint32_t first = 0;  // a multiple of 64
    std::vector<uint64_t> words;
    void assign(const Numbers& ascending);
    // Clears in `acc` (bits from `acc_first`) the loops held here.
    void clear_in(std::vector<uint64_t>& acc, uint32_t acc_first) const;
  };
  std::vector<LoopBits> names, named_by;
  Numbers noted_switch_maps;
  bool switches_checked = false;
  void note_switch_names();
  LoopBits outers;
  std::vector<uint64_t> acc;

  // ------------------------------------------------------------ the rounds
  Numbers todo, next, joined, changed;
  std::vector<char> queued;
  Numbers joins;
  std::vector<std::pair<uint32_t, uint32_t>> head_joins;
  // The heads Enters joined to some body in this round: (head, loop, Enter).
  std::vector<std::array<uint32_t, 3>> round_heads;
  void queue(std::size_t p);
  void join(std::size_t p, uint32_t l);
  void look_at_ops();
  void look_at_enters();
  void note_heads_joined_twice();
  void queue_readers_of_changed();
#ifdef QUARLIX_CHECK_CACHES
  Numbers joins_all;
  std::vector<std::pair<uint32_t, uint32_t>> head_joins_all;
  [[noreturn]] static void differ(const OpConnectDecoration& op);
  void check_settled();
#endif
};

void OpsConnectManager::settle_bodies() { LoopBodies(*this).settle(); }

LoopBodies::LoopBodies(OpsConnectManager& manager)
    : m(manager), n(manager.size()), loop_count(manager._loops.size()) {
  for (const OpsConnectManager::Loop& l : m._loops) loops.push_back(l.pred);
  every_loop.resize(loop_count);
  for (std::size_t l = 0; l < loop_count; ++l) every_loop[l] = static_cast<uint32_t>(l);
  note_loops();
  find_unread();
  find_reach();
  find_fed();
}

// ---------------------------------------------------------------- the loops

void LoopBodies::note_loops() {
  loop_switch.assign(loop_count, nullptr);
  for (uint32_t i : m._switches) {
    OpConnectDecoration& sw = m.item(i);
    if (sw.input_ops().size() < 2 || !sw.input_ops()[0] || !sw.input_ops()[1]) continue;
    const uint32_t l = loop_number(&m.kept_predicate_value(input(sw, 1)));
    if (l != kNoPos && is(*ptr(sw.input_ops()[0]), Kind::Merge)) loop_switch[l] = &sw;
  }
  head_loops.assign(n, {});
  in_head_of_some.assign(n, 0);
  for (std::size_t l = 0; l < loop_count; ++l)
    for (uint32_t p : m._loops[l].head) {
      head_loops[p].push_back(static_cast<uint32_t>(l));
      in_head_of_some[p] = 1;
    }
  is_loop_switch.assign(n, 0);
  for (uint32_t i : m._switches)
    if (switch_loop(m.item(i)) != kNoPos) is_loop_switch[i] = 1;
  exits.assign(loop_count, {});
  exit_of_loop.assign(n, kNoPos);
  for (uint32_t i : m._loop_edges)
    if (const OpConnectDecoration* left = m.exit_predicate(m.item(i)))
      if (const uint32_t l = loop_number(left); l != kNoPos) {
        exits[l].push_back(&m.item(i));
        exit_of_loop[i] = l;
      }
  exits_in_body.assign(loop_count, {});
  gives_only_to.assign(loop_count, {});
  exits_noted.assign(loop_count, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (is(m.item(i), Kind::Enter)) enters.push_back(static_cast<uint32_t>(i));
}

uint32_t LoopBodies::switch_loop(const OpConnectDecoration& sw) const {
  if (!is(sw, Kind::Switch) || sw.input_ops().size() < 2 || !sw.input_ops()[1]) return kNoPos;
  return loop_number(&m.kept_predicate_value(as_conn(sw.input_ops()[1])));
}

bool LoopBodies::in_head(std::size_t l, const OpConnectDecoration& c) const {
  return m._loops[l].holds(c.pos()) || (is(c, Kind::Switch) && m.switch_atom_on(c, loops[l]));
}

// ---------------------------------------------------------------- gate maps

unsigned LoopBodies::gate_untabled(uint32_t id, uint32_t l) {
  const GateMap& g = m.gate_map(id);
  if (g.size() <= 8) return gate_of(g, loops[l]);
  if (tables.size() <= id) tables.resize(m.gate_map_count());
  if (!tables[id].made) make_table(id);
  return tables[id].dense ? gate(id, l) : m.gate_in(id, loops[l]);
}

#ifdef QUARLIX_CHECK_CACHES
void LoopBodies::check_table(uint32_t id, uint32_t l, unsigned bits) const {
  if (bits != gate_of(m.gate_map(id), loops[l]))
    throw CompileError("[BUG] sequencer: the table of gate map " + std::to_string(id) + " gives the loop of " +
                       loops[l]->name() + " other ports than the map does");
}
#endif

void LoopBodies::make_table(uint32_t id) {
  // A map in a nest names every loop around it: its loops lie close
  // together by number. One that names loops far apart keeps to the
  // manager's lookup (its table would be mostly empty).
  LoopTable& t = tables[id];
  t.made = true;
  uint32_t first = kNoPos, last = 0;
  std::size_t named = 0;
  for (const auto& [p, bits] : m.gate_map(id))
    if (const uint32_t l = loop_number(p); l != kNoPos) {
      first = std::min(first, l);
      last = std::max(last, l);
      ++named;
    }
  if (named == 0) {
    t.dense = true;
    return;
  }
  if (last - first + 1 > 4 * named + 64) return;
  t.dense = true;
  t.first = first;
  t.bits.assign(last - first + 1, 0);
  for (const auto& [p, bits] : m.gate_map(id))
    if (const uint32_t l = loop_number(p); l != kNoPos) t.bits[l - first] = static_cast<uint8_t>(bits);
}

void LoopBodies::note_map(uint32_t id) {
  if (map_noted.size() <= id) {
    map_noted.resize(m.gate_map_count(), 0);
    body_of_map.resize(m.gate_map_count());
    named_of_map.resize(m.gate_map_count());
  }
  if (map_noted[id]) return;
  map_noted[id] = 1;
  auto ascending = [](Numbers& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  for (const auto& [p, bits] : m.gate_map(id))
    if (const uint32_t l = loop_number(p); l != kNoPos && bits != 0u) {
      if (bits == 2u) body_of_map[id].push_back(l);
      named_of_map[id].push_back(l);
    }
  ascending(body_of_map[id]);
  ascending(named_of_map[id]);
}

void LoopBodies::add_loops(Numbers& out, const Numbers& more) {
  if (more.empty()) return;
  merged.clear();
  std::set_union(out.begin(), out.end(), more.begin(), more.end(), std::back_inserter(merged));
  out.swap(merged);
}

void LoopBodies::add_loop(Numbers& out, uint32_t l) {
  const auto at = std::lower_bound(out.begin(), out.end(), l);
  if (at == out.end() || *at != l) out.insert(at, l);
}

void LoopBodies::add_body_loops(uint32_t id, Numbers& out) {
  note_map(id);
  add_loops(out, body_of_map[id]);
}

void LoopBodies::drop_named_loops(uint32_t id, Numbers& out) {
  note_map(id);
  if (named_of_map[id].empty() || out.empty()) return;
  merged.clear();
  std::set_difference(out.begin(), out.end(), named_of_map[id].begin(), named_of_map[id].end(),
                      std::back_inserter(merged));
  out.swap(merged);
}

template <typename List>
void LoopBodies::maps_of(const List& ops, Numbers& maps) {
  maps.clear();
  // (Most ops reach nothing past what they feed.)
  if (ops.empty()) return;
  if (map_mark.size() < m.gate_map_count()) map_mark.resize(m.gate_map_count(), 0);
  if (++map_marks == 0) {
    std::fill(map_mark.begin(), map_mark.end(), 0);
    map_marks = 1;
  }
  for (const OpDecorationBase* c : ops) {
    if (!c) continue;
    const uint32_t id = static_cast<const OpConnectDecoration*>(c)->gates_number();
    if (std::exchange(map_mark[id], map_marks) != map_marks) maps.push_back(id);
  }
}

bool LoopBodies::all_in_body(const Numbers& maps, uint32_t l) {
  return !maps.empty() && std::all_of(maps.begin(), maps.end(), [&](uint32_t id) { return gate(id, l) == 2u; });
}

template <typename Passes>
bool LoopBodies::all_pass(std::size_t count, uint32_t& hint, Passes passes) {
  if (count == 0) return false;
  if (hint >= count) hint = 0;
  for (std::size_t k = 0, at = hint; k < count; ++k, at = at + 1 == count ? 0 : at + 1)
    if (!passes(at)) {
      hint = static_cast<uint32_t>(at);
      return false;
    }
  return true;
}

bool LoopBodies::all_run_in(const Numbers& ops, std::size_t first, std::size_t count, uint32_t l, uint32_t& hint) {
  // (Neighbours mostly share a map.)
  uint32_t passed = kNoPos;
  return all_pass(count, hint, [&](std::size_t k) {
    const uint32_t id = m.item(ops[first + k]).gates_number();
    if (id == passed) return true;
    if (gate(id, l) != 2u) return false;
    passed = id;
    return true;
  });
}

// ---------------------------------------------------- where values are read

void LoopBodies::find_unread() {
  // The ops whose values reach nothing that is read: an op nobody reads
  // (but an Exit, where its loop leaves), and an op all of whose readers
  // (a Switch's: the readers of its ports) are such ops, as the pivot of a
  // conditional whose branches read neither pivot. Back edges close no
  // such chain: an op on a loop's cycle is counted as read.
  unread.assign(n, 0);
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = n; i-- > 0;) {
      OpConnectDecoration& op = m.item(i);
      if (unread[i] || is(op, Kind::Exit) || is(op, Kind::LoopWait)) continue;
      bool all = true;
      for (OpDecorationBase* c : op.output_ops()) {
        if (!c || is(*c, Kind::LoopWait)) continue;
        if (is(op, Kind::Switch) && is(*c, Kind::SwitchPort)) {
          for (OpDecorationBase* cc : c->output_ops()) all = all && (!cc || unread[cc->pos()]);
        } else {
          all = all && unread[c->pos()];
        }
      }
      if (!all) continue;
      unread[i] = 1;
      more = true;
    }
  }
}

void LoopBodies::find_reach() {
  // A Switch also runs in a body when what it feeds there is all that its
  // ports feed but for ops whose values reach nothing read (the pivot
  // Switch of a nested conditional whose branches read neither pivot);
  // when they feed only such ops, the first of them that read more than it
  // passes on decide (an Identity nobody reads with a control input from a
  // branch's pivot, the Switch of a nested conditional nobody reads on a
  // value of the body). It follows from the links alone.
  reach_at.assign(n + 1, 0);
  std::vector<std::pair<uint32_t, uint32_t>> reached_by;
  for (std::size_t i = 0; i < n; ++i) {
    OpConnectDecoration& op = m.item(i);
    reach_at[i] = static_cast<uint32_t>(reached.size());
    if (!is(op, Kind::Switch)) continue;
    const std::size_t first = reached.size();
    reach_of_switch(op);
    for (std::size_t k = first; k < reached.size(); ++k) reached_by.emplace_back(reached[k], static_cast<uint32_t>(i));
  }
  reach_at[n] = static_cast<uint32_t>(reached.size());
  as_spans(reached_by, n, reached_by_at, reaching);
}

void LoopBodies::reach_of_switch(const OpConnectDecoration& sw) {
  const std::size_t first = reached.size();
  for (OpDecorationBase* c : sw.output_ops())
    if (c && is(*c, Kind::SwitchPort))
      for (OpDecorationBase* cc : c->output_ops())
        if (cc && !unread[cc->pos()]) reached.push_back(static_cast<uint32_t>(cc->pos()));
  if (reached.size() != first) return;
  // (reader, the op it was reached from); an op passed through reads only
  // the one it was reached from, so each is reached once. A loop's own ops
  // are passed through never.
  std::vector<std::pair<OpDecorationBase*, const OpDecorationBase*>> todo;
  auto readers_of = [&](const OpDecorationBase& src) {
    for (OpDecorationBase* c : src.output_ops()) {
      if (!c || is(*c, Kind::LoopWait)) continue;
      if (is(src, Kind::Switch) && is(*c, Kind::SwitchPort)) {
        for (OpDecorationBase* cc : c->output_ops())
          if (cc) todo.emplace_back(cc, &src);
      } else {
        todo.emplace_back(c, &src);
      }
    }
  };
  readers_of(sw);
  for (std::size_t k = 0; k < todo.size(); ++k) {
    auto [r, src] = todo[k];
    const DecList ins = r->input_ops();
    const bool flow = is(*r, Kind::Enter) || is(*r, Kind::Exit) || is(*r, Kind::Merge) || is(*r, Kind::MergePort) ||
                      is(*r, Kind::NextIteration);
    const bool passes_on = !flow && std::all_of(ins.begin(), ins.end(), [&](const OpDecorationBase* in) {
      return !in || is(*in, Kind::LoopWait) || in == src ||
             (is(*in, Kind::SwitchPort) && in->input_ops().size() == 1 && in->input_ops()[0] == src);
    });
    if (passes_on)
      readers_of(*r);
    else if (std::find(reached.begin() + static_cast<std::ptrdiff_t>(first), reached.end(), r->pos()) == reached.end())
      reached.push_back(static_cast<uint32_t>(r->pos()));
  }
}

void LoopBodies::find_fed() {
  // What an op feeds; a Switch feeds what its ports feed. An op of a branch
  // that nothing reads (the pivot of a conditional's unused branch, a value
  // the branch drops) runs wherever its Switch does; an Exit stands where
  // its loop leaves.
  const auto unread_here = [](const OpDecorationBase& c) {
    return !is(c, Kind::Exit) &&
           std::none_of(c.output_ops().begin(), c.output_ops().end(), [](const OpDecorationBase* r) { return r; });
  };
  fed_at.assign(n + 1, 0);
  fed_ops.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const OpConnectDecoration& op = m.item(i);
    fed_at[i] = static_cast<uint32_t>(fed_ops.size());
    for (OpDecorationBase* c : op.output_ops()) {
      if (!c) continue;
      if (is(op, Kind::Switch) && is(*c, Kind::SwitchPort)) {
        for (OpDecorationBase* cc : c->output_ops())
          if (cc && !unread_here(*cc)) fed_ops.push_back(static_cast<uint32_t>(cc->pos()));
      } else if (!is(*c, Kind::LoopWait)) {
        fed_ops.push_back(static_cast<uint32_t>(c->pos()));
      }
    }
  }
  fed_at[n] = static_cast<uint32_t>(fed_ops.size());
  fed_hint.assign(n, 0);
  reach_hint.assign(n, 0);
  reader_hint.assign(n, 0);
  head_entered.assign(n, kNoPos);
  for (uint32_t i : enters) head_entered[i] = head_merge_loop(m.item(i));
}

// ---------------------------------------------------------------- the Exits

bool LoopBodies::gives_only_to_body(std::size_t inner, uint32_t l) {
  // Loop `inner` runs in the body of loop l by what it gives: some Exit of
  // it runs there, and every Exit that is read does.
  bool any = false;
  for (const OpConnectDecoration* e : exits[inner]) {
    if (gate(e->gates_number(), l) == 2u)
      any = true;
    else if (!e->output_ops().empty())
      return false;
  }
  return any;
}

void LoopBodies::exit_loops(uint32_t inner, Numbers& in_body, Numbers& gives) {
  in_body.clear();
  for (const OpConnectDecoration* e : exits[inner]) add_body_loops(e->gates_number(), in_body);
  gives.clear();
  for (uint32_t l : in_body)
    if (gives_only_to_body(inner, l)) gives.push_back(l);
}

void LoopBodies::note_exits(uint32_t inner) {
  // Each Enter of the loop asks, and a loop may have thousands of
  // variables.
  if (!exits_noted[inner]) {
    exits_noted[inner] = 1;
    exit_loops(inner, exits_in_body[inner], gives_only_to[inner]);
  }
#ifdef QUARLIX_CHECK_CACHES
  Numbers in_body, gives;
  exit_loops(inner, in_body, gives);
  if (in_body != exits_in_body[inner] || gives != gives_only_to[inner])
    throw CompileError("[BUG] sequencer: the loop bodies kept for the Exits of the loop of " + loops[inner]->name() +
                       " are not those their gates give");
#endif
}

bool LoopBodies::gives_only_to_loop(uint32_t inner, uint32_t l) {
  note_exits(inner);
  const bool gives = std::binary_search(gives_only_to[inner].begin(), gives_only_to[inner].end(), l);
#ifdef QUARLIX_CHECK_CACHES
  if (gives != gives_only_to_body(inner, l))
    throw CompileError("[BUG] sequencer: the loops kept for the Exits of the loop of " + loops[inner]->name() +
                       " to give only to are not those their gates give");
#endif
  return gives;
}

// ---------------------------------------------------------------- the rules

uint32_t LoopBodies::head_merge_loop(const OpConnectDecoration& enter) const {
  for (OpDecorationBase* c : enter.output_ops()) {
    OpDecorationBase* merge = c;
    if (merge && is(*merge, Kind::MergePort) && !merge->output_ops().empty()) merge = merge->output_ops()[0];
    if (!merge || !is(*merge, Kind::Merge) || !m.is_loop_head(as_conn(merge))) continue;
    if (!head_loops[merge->pos()].empty()) return head_loops[merge->pos()].front();
  }
  return kNoPos;
}

const OpConnectDecoration* LoopBodies::entered(const OpConnectDecoration& enter, bool all_loops) {
  // An Enter of a loop variable enters the loop whose head Merge it feeds
  // (through its branch flag), whatever the gates around that loop are.
  if (const uint32_t l = head_entered[enter.pos()]; l != kNoPos) return loops[l];
  // Else the innermost loop whose head or body holds everything the Enter
  // feeds; such a loop holds the first op the Enter feeds: in its body, its
  // head or as its Switch.
  Numbers& candidates = candidates_of_enter;
  candidates.clear();
  if (all_loops) {
    candidates = every_loop;
  } else if (!enter.output_ops().empty() && enter.output_ops()[0]) {
    const OpConnectDecoration& first = as_conn(enter.output_ops()[0]);
    add_body_loops(first.gates_number(), candidates);
    add_loops(candidates, head_loops[first.pos()]);
    if (const uint32_t l = switch_loop(first); l != kNoPos) add_loop(candidates, l);
  }
  const DecList readers = enter.output_ops();
  auto reader_in = [&](std::size_t k, uint32_t l) {
    OpDecorationBase* c = readers[k];
    return c && (gate(as_conn(c).gates_number(), l) == 2u || in_head(l, as_conn(c)));
  };
  // An Enter may feed thousands of ops of a few maps: when each of those
  // maps needs a loop's body, every reader runs there.
  const bool all_read = all_loops && !readers.empty() &&
                        std::none_of(readers.begin(), readers.end(), [](auto* c) { return !c; });
  if (all_read && !candidates.empty()) maps_of(readers, reader_maps);
  std::size_t found = loop_count;
  for (uint32_t l : candidates) {
    bool all = false;
    if (all_loops) {
      all = all_read && std::all_of(reader_maps.begin(), reader_maps.end(), [&](uint32_t id) { return gate(id, l) == 2u; });
      if (!all) {
        all = !readers.empty();
        for (std::size_t k = 0; k < readers.size(); ++k) all = all && reader_in(k, l);
      }
    } else {
      all = all_pass(readers.size(), reader_hint[enter.pos()], [&](std::size_t k) { return reader_in(k, l); });
    }
    if (!all) continue;
    if (found == loop_count || (loop_switch[l] && gate(loop_switch[l]->gates_number(), static_cast<uint32_t>(found)) == 2u))
      found = l;
  }
  return found == loop_count ? nullptr : loops[found];
}

void LoopBodies::body_joins(std::size_t i, bool all_loops, Numbers& joins) {
  joins.clear();
  const OpConnectDecoration& op = m.item(i);
  // A loop's head Merge stands in its head; a conditional's Merge runs in
  // the body when all it feeds does.
  if ((is(op, Kind::Merge) && !m.is_acyclic_merge(m.item(i))) || is(op, Kind::SwitchPort) || is(op, Kind::LoopWait))
    return;
  if (is(op, Kind::NextIteration) && !op.never_runs()) back_edge_joins(op, all_loops, joins);
  if (is(op, Kind::Merge) && !m.is_loop_head(m.item(i))) merge_joins(op, all_loops, joins);
  feeding_joins(i, all_loops, joins);
}

void LoopBodies::back_edge_joins(const OpConnectDecoration& next, bool all_loops, Numbers& joins) {
  // A loop's back edge runs in its body, whatever its next value reads (the
  // value of an Enter, or of ops that read only values from outside the
  // loop): what feeds only the back edge joins the body with it. The loop
  // is the one whose Switch reads the head Merge; an outer loop whose
  // condition holds the inner loop holds that Merge in its head too, and
  // the back edge stays there.
  const OpConnectDecoration* head = m.head_of_back_edge(m.item(next.pos()));
  if (!head) return;
  auto switch_of_head = [&](const OpDecorationBase* c) {
    return c && is(*c, Kind::Switch) && c->input_ops()[0] == head;
  };
  candidates.clear();
  if (all_loops) {
    candidates = every_loop;
  } else {
    for (OpDecorationBase* c : head->output_ops())
      if (switch_of_head(c))
        if (const uint32_t l = switch_loop(as_conn(c)); l != kNoPos) candidates.push_back(l);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  for (uint32_t l : candidates) {
    bool heads = false;
    for (OpDecorationBase* c : head->output_ops())
      heads = heads || (switch_of_head(c) && m.switch_atom_on(as_conn(c), loops[l]));
    if (heads && gate(next.gates_number(), l) == 0u) joins.push_back(l);
  }
}

void LoopBodies::merge_joins(const OpConnectDecoration& merge, bool all_loops, Numbers& joins) {
  // A conditional's Merge stands in the frame of its inputs: one of them in
  // a loop's body puts it there, though nothing may read it (the other may
  // read only values from outside the loop, and joins the body through it).
  // A loop's head Merge listed after its back edge is none.
  candidates.clear();
  if (all_loops) {
    candidates = every_loop;
  } else {
    for (OpDecorationBase* in : merge.input_ops())
      if (in) add_body_loops(as_conn(in).gates_number(), candidates);
  }
  for (uint32_t l : candidates) {
    if (gate(merge.gates_number(), l) != 0u) continue;
    bool any = false;
    for (OpDecorationBase* in : merge.input_ops()) any = any || (in && gate(as_conn(in).gates_number(), l) == 2u);
    if (any) joins.push_back(l);
  }
}

void LoopBodies::note_fed(const OpConnectDecoration& op) {
  fed.clear();
  for (uint32_t k = fed_at[op.pos()]; k < fed_at[op.pos() + 1]; ++k) fed.push_back(&m.item(fed_ops[k]));
  reach.clear();
  for (uint32_t k = reach_at[op.pos()]; k < reach_at[op.pos() + 1]; ++k) reach.push_back(&m.item(reached[k]));
}

void LoopBodies::feeding_joins(std::size_t i, bool all_loops, Numbers& joins) {
  // An op that feeds only a loop's body (or reaches only it) runs in it.
  OpConnectDecoration& op = m.item(i);
  const std::size_t fed_count = fed_at[i + 1] - fed_at[i], reach_count = reach_at[i + 1] - reach_at[i];
  if (fed_count == 0 && reach_count == 0) return;
  if (all_loops) {
    // (An Enter may feed thousands of ops of a few maps.)
    note_fed(op);
    maps_of(fed, fed_maps);
    maps_of(reach, reach_maps);
  }
  const OpConnectDecoration* own = is(op, Kind::Switch) && op.input_ops().size() > 1 && op.input_ops()[1]
                                       ? &m.kept_predicate_value(input(op, 1))
                                   : is(op, Kind::Enter) ? entered(op, all_loops)
                                                          : nullptr;
  const uint32_t own_loop = own && is(op, Kind::Enter) ? loop_number(own) : kNoPos;
  candidates.clear();
  if (all_loops) {
    candidates = every_loop;
  } else {
    // Every op fed in the body, or every op reached; or some Exit of the
    // loop an Enter enters.
    if (reach_count == 0 && own_loop == kNoPos) {
      feeding_candidates(m.item(fed_ops[fed_at[i]]).gates_number(), op.gates_number(), candidates);
    } else {
      if (fed_count != 0) add_body_loops(m.item(fed_ops[fed_at[i]]).gates_number(), candidates);
      if (reach_count != 0) add_body_loops(m.item(reached[reach_at[i]]).gates_number(), candidates);
      if (own_loop != kNoPos) {
        note_exits(own_loop);
        add_loops(candidates, exits_in_body[own_loop]);
      }
      // (An op joins no loop whose predicate it names: see below.)
      drop_named_loops(op.gates_number(), candidates);
    }
  }
  for (uint32_t l : candidates) {
    // A loop's Switch stands in its head, whatever its ports feed; an
    // Enter outside the loop it enters.
    if (loops[l] == own || gate(op.gates_number(), l) != 0u) continue;
    bool all = all_loops ? all_in_body(fed_maps, l) || all_in_body(reach_maps, l)
                         : all_run_in(fed_ops, fed_at[i], fed_count, l, fed_hint[i]) ||
                               all_run_in(reached, reach_at[i], reach_count, l, reach_hint[i]);
    // An Enter of an inner loop that reads only values from outside loop
    // l (its head then lies outside that body too) joins the body when the
    // inner loop's values are taken only there: the inner loop runs on
    // every pass.
    if (!all && own_loop != kNoPos) all = gives_only_to_loop(own_loop, l);
    if (all) joins.push_back(l);
  }
}

void LoopBodies::feeding_candidates(uint32_t fed_map, uint32_t own_map, Numbers& out) {
  const auto [at, made] = candidates_by_maps.try_emplace(uint64_t{fed_map} << 32 | own_map);
  if (made) {
    add_body_loops(fed_map, at->second);
    drop_named_loops(own_map, at->second);
  }
#ifdef QUARLIX_CHECK_CACHES
  Numbers general;
  add_body_loops(fed_map, general);
  drop_named_loops(own_map, general);
  if (general != at->second)
    throw CompileError("[BUG] sequencer: the loops kept for gate maps " + std::to_string(fed_map) + " and " +
                       std::to_string(own_map) + " are not those the maps give");
#endif
  out = at->second;
}

void LoopBodies::enter_joins(std::size_t i, bool all_loops, std::vector<std::pair<uint32_t, uint32_t>>& joins) {
  // An Enter that takes a value of one loop's body (outer) into another
  // loop (inner), which stands outside the first: that other loop runs in
  // the first one's body (its head with it), as its Enter holds it there.
  joins.clear();
  const OpConnectDecoration& e = m.item(i);
  if (!is(e, Kind::Enter) || e.input_ops().empty() || !e.input_ops()[0]) return;
  const OpConnectDecoration& from = as_conn(e.input_ops()[0]);
  outer_candidates.clear();
  inner_candidates.clear();
  if (all_loops) {
    outer_candidates = every_loop;
    inner_candidates = every_loop;
  } else {
    add_body_loops(from.gates_number(), outer_candidates);
    add_body_loops(e.gates_number(), inner_candidates);
  }
  loop_pairs.clear();
  // (Few pairs are tried one by one.)
  constexpr std::size_t kFewPairs = 64;
  if (!all_loops && outer_candidates.size() * inner_candidates.size() > kFewPairs) {
    pairs_by_bits(e.gates_number());
  } else {
    for (uint32_t outer : outer_candidates) {
      if (gate(from.gates_number(), outer) != 2u) continue;
      for (uint32_t inner : inner_candidates)
        if (inner != outer && gate(e.gates_number(), inner) == 2u && loop_switch[inner] &&
            gate(loop_switch[inner]->gates_number(), outer) == 0u &&
            (!loop_switch[outer] || gate(loop_switch[outer]->gates_number(), inner) == 0u))
          loop_pairs.emplace_back(outer, inner);
    }
  }
  for (const auto& [outer, inner] : loop_pairs)
    for (uint32_t h : m._loops[inner].head)
      if (gate(m.item(h).gates_number(), outer) == 0u) joins.emplace_back(h, outer);
}

void LoopBodies::pairs_by_bits(uint32_t enter_map) {
  // The outer candidates are the loops whose body the Enter's input runs
  // in, the inner ones those whose body the Enter runs in (the body loops
  // of their maps).
  if (!switches_checked) note_switch_names();
  outers.assign(outer_candidates);
  for (uint32_t inner : inner_candidates) {
    if (!loop_switch[inner] || gate(enter_map, inner) != 2u) continue;
    acc = outers.words;
    if (inner >= outers.first && inner - outers.first < 64 * acc.size())
      acc[(inner - outers.first) / 64] &= ~(uint64_t{1} << ((inner - outers.first) % 64));
    names[inner].clear_in(acc, outers.first);
    named_by[inner].clear_in(acc, outers.first);
    for (std::size_t w = 0; w < acc.size(); ++w)
      for (uint64_t bits = acc[w]; bits != 0; bits &= bits - 1)
        loop_pairs.emplace_back(outers.first + 64 * w + static_cast<uint32_t>(__builtin_ctzll(bits)), inner);
  }
  std::sort(loop_pairs.begin(), loop_pairs.end());
}

void LoopBodies::LoopBits::assign(const Numbers& ascending) {
  words.clear();
  if (ascending.empty()) return;
  first = ascending.front() / 64 * 64;
  words.assign((ascending.back() - first) / 64 + 1, 0);
  for (uint32_t l : ascending) words[(l - first) / 64] |= uint64_t{1} << ((l - first) % 64);
}

void LoopBodies::LoopBits::clear_in(std::vector<uint64_t>& acc, uint32_t acc_first) const {
  // Both start at a multiple of 64: words line up.
  const std::size_t from = std::max(first, acc_first), to = std::min(first + 64 * words.size(), acc_first + 64 * acc.size());
  for (std::size_t at = from; at < to; at += 64) acc[(at - acc_first) / 64] &= ~words[(at - first) / 64];
}

void LoopBodies::note_switch_names() {
  // Once a round (the gates change only between rounds), and only when some
  // Switch's map changed.
  switches_checked = true;
  bool same = noted_switch_maps.size() == loop_count;
  for (std::size_t l = 0; same && l < loop_count; ++l)
    same = noted_switch_maps[l] == (loop_switch[l] ? loop_switch[l]->gates_number() : kNoPos);
  if (same) return;
  noted_switch_maps.assign(loop_count, kNoPos);
  names.assign(loop_count, {});
  named_by.assign(loop_count, {});
  std::vector<Numbers> naming(loop_count);
  for (std::size_t o = 0; o < loop_count; ++o) {
    if (!loop_switch[o]) continue;
    const uint32_t id = loop_switch[o]->gates_number();
    noted_switch_maps[o] = id;
    note_map(id);
    names[o].assign(named_of_map[id]);
    for (uint32_t l : named_of_map[id]) naming[l].push_back(static_cast<uint32_t>(o));
  }
  for (std::size_t l = 0; l < loop_count; ++l) named_by[l].assign(naming[l]);
}

// ---------------------------------------------------------------- the rounds

void LoopBodies::queue(std::size_t p) {
  if (queued[p]) return;
  queued[p] = 1;
  next.push_back(static_cast<uint32_t>(p));
}

void LoopBodies::join(std::size_t p, uint32_t l) {
  if (m._in_body.empty()) m._in_body.resize(n);
  m._in_body[p].emplace_back(loops[l], 2u);
  joined.push_back(static_cast<uint32_t>(p));
}

#ifdef QUARLIX_CHECK_CACHES
void LoopBodies::differ(const OpConnectDecoration& op) {
  throw CompileError("[BUG] sequencer: the loops looked at give op " + op.name() +
                     " other loop bodies than every loop does");
}
#endif

void LoopBodies::look_at_ops() {
  for (uint32_t i : todo) {
    // An op whose gates name every loop's predicate joins no body (each
    // loop is passed over).
    body_joins(i, false, joins);
#ifdef QUARLIX_CHECK_CACHES
    body_joins(i, true, joins_all);
    if (joins != joins_all) differ(m.item(i));
#endif
    for (uint32_t l : joins) join(i, l);
    if (!joins.empty()) queue(i);
  }
}

void LoopBodies::look_at_enters() {
  round_heads.clear();
  switches_checked = false;
  for (uint32_t i : todo) {
    if (!is(m.item(i), Kind::Enter)) continue;
    enter_joins(i, false, head_joins);
#ifdef QUARLIX_CHECK_CACHES
    enter_joins(i, true, head_joins_all);
    if (head_joins != head_joins_all) differ(m.item(i));
#endif
    for (const auto& [h, l] : head_joins) {
      join(h, l);
      round_heads.push_back({h, l, i});
    }
    if (!head_joins.empty()) queue(i);
  }
}

void LoopBodies::note_heads_joined_twice() {
  // A head that Enters join to other bodies in one round notes them in the
  // order the Enters are listed (take_gates asks): several Enters and
  // several bodies for one head, conservatively.
  if (round_heads.size() <= 1 || m._body_joins_by_list_order) return;
  std::sort(round_heads.begin(), round_heads.end());
  for (std::size_t from = 0, to = 0; from < round_heads.size(); from = to) {
    bool several_loops = false, several_enters = false;
    for (to = from; to < round_heads.size() && round_heads[to][0] == round_heads[from][0]; ++to) {
      several_loops = several_loops || round_heads[to][1] != round_heads[from][1];
      several_enters = several_enters || round_heads[to][2] != round_heads[from][2];
    }
    if (several_loops && several_enters) m._body_joins_by_list_order = true;
  }
}

void LoopBodies::queue_readers_of_changed() {
  // An op whose rules read only gates that did not change since it last
  // looked (its own, of what it reads, feeds or reaches; for an Enter also
  // those of every loop's Exits, Switches and heads) finds what it found
  // then: it is looked at again only when one of those changed.
  bool enters_again = false;
  for (uint32_t c : changed) {
    OpConnectDecoration& op = m.item(c);
    queue(c);
    for (OpDecorationBase* o : op.output_ops())
      if (o) queue(o->pos());
    for (OpDecorationBase* in : op.input_ops()) {
      if (!in) continue;
      queue(in->pos());
      if (is(*in, Kind::SwitchPort) && !in->input_ops().empty() && in->input_ops()[0])
        queue(ptr(in->input_ops()[0])->pos());
    }
    for (uint32_t k = reached_by_at[c]; k < reached_by_at[c + 1]; ++k) queue(reaching[k]);
    if (exit_of_loop[c] != kNoPos) exits_noted[exit_of_loop[c]] = 0;
    enters_again = enters_again || exit_of_loop[c] != kNoPos || is_loop_switch[c] || in_head_of_some[c];
  }
  if (enters_again)
    for (uint32_t e : enters) queue(e);
}

void LoopBodies::settle() {
  // Round after round, every op looks at the loop bodies it may join as the
  // gates are, then the gates settle. An op is looked at again when what
  // its rules read changed, or when it joined some body.
  todo.resize(n);
  for (std::size_t i = 0; i < n; ++i) todo[i] = static_cast<uint32_t>(i);
  queued.assign(n, 0);
  for (std::size_t round = 0;; ++round) {
    if (round > n + 2) throw CompileError("[BUG] sequencer: loop bodies do not settle");
    joined.clear();
    next.clear();
    look_at_ops();
    look_at_enters();
    note_heads_joined_twice();
    if (joined.empty()) break;
    changed.clear();
    m.settle_gates(&joined, &changed);
    queue_readers_of_changed();
    for (uint32_t p : next) queued[p] = 0;
    std::sort(next.begin(), next.end());
    todo.swap(next);
  }
#ifdef QUARLIX_CHECK_CACHES
  check_settled();
#endif
}

#ifdef QUARLIX_CHECK_CACHES
void LoopBodies::check_settled() {
  // No op joins a body any more.
  for (std::size_t i = 0; i < n; ++i) {
    body_joins(i, true, joins_all);
    enter_joins(i, true, head_joins_all);
    if (!joins_all.empty() || !head_joins_all.empty()) differ(m.item(i));
  }
}
#endif

}  // namespace quarlix
