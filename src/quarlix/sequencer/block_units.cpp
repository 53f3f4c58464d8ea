// The units of one level of the block layout (units_of): the members of
// a level (ops, and runs taken as one item) grouped into units, single ops
// and Switches that belong here and one unit per conditional or loop whose
// Switches stand here, by what each op is placed by beyond the level's
// context. In steps: the atoms indexed, the loops' heads found, the blocks
// opened here, each atom's block chosen, a block's atoms joined where they
// are linked, the units made.
#include "quarlix/sequencer/block_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"

namespace quarlix::sequencer_detail {

// What `i` is placed by beyond `context` (indexed by index_context),
// appended to `out`.
void BlockLayout::extra(uint32_t i, const GateMap& context, GateMap& out) const {
  for (const auto& [p, bits] : *_place[_atom[i]])
    if (context_gate(context, p) != bits) out.emplace_back(p, bits);
}

// The context of one units_of by the positions of its predicates, so
// that an op's gates are held against it entry by entry, not each
// against the whole context (which grows with the depth of the blocks).
void BlockLayout::index_context(const GateMap& context) {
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
  uint32_t size = 0;
  bool counted = true;
  for (const auto& [p, bits] : context)
    if (const std::size_t k = p->pos(); k < _n && _ctx_mark[k] != _ctx_stamp) {
      _ctx_mark[k] = _ctx_stamp;
      _ctx_pred[k] = p;
      _ctx_bits[k] = bits;
      ++size;
    } else if (k >= _n || _ctx_pred[k] != p) {
      // (Not told apart by position: the number is not known.)
      counted = false;
    }
  _ctx_size = counted ? size : kNoPos;
  _ctx_map = &context;
}

// gate_of(context, p) for the context indexed last.
unsigned BlockLayout::context_gate(const GateMap& context, const OpConnectDecoration* p) const {
  const std::size_t k = p->pos();
  if (k >= _n || (_ctx_mark[k] == _ctx_stamp && _ctx_pred[k] != p)) return gate_of(context, p);
  const unsigned bits = _ctx_mark[k] == _ctx_stamp ? _ctx_bits[k] : 0u;
#ifdef QUARLIX_CHECK_CACHES
  if (bits != gate_of(context, p))
    throw CompileError("[BUG] block order: the indexed context gives another gate of " + p->name());
#endif
  return bits;
}

// Fails with "[ERROR] ..." when the two blocks op `i` would need, both
// opened at one level, are a loop's body and a port of a conditional:
// the loop runs whichever port the conditional's predicate picks, and its
// body holds no Switch on that predicate.
void BlockLayout::beside_loop(uint32_t i, const std::vector<const OpConnectDecoration*>& chosen) const {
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

// The units of `members` (ascending positions), all of which depend on
// at least `context`, appended to `units`: single ops and Switches that
// belong here, and one unit per conditional or loop whose Switches belong
// here. Its tables are the layout's, kept from call to call (it calls
// nothing that takes them); the steps below fill them in turn.
void BlockLayout::units_of(const std::vector<uint32_t>& members, const GateMap& context, std::vector<Unit>& units) {
  index_context(context);
  // What each place is placed by beyond `context`, in _more, by its
  // number: place id -> its index in _id_extra.
  _more.items.clear();
  // Every op here depends on all of `context` (the blocks around them
  // were chosen by it): where each place names a predicate once, what it
  // is placed by beyond the context is its entries but those of the
  // context, told by their number alone.
  _more.listed = !_unique_places || _ctx_size == kNoPos;
  _id_extra.clear();
  FlatIndex extra_of = flat_index(_xid_mark, _xid_val);
  // Ops that are no Switch (nor one's companion) and are placed by
  // `context` alone are units of their own, in order: a branch of plain
  // ops takes no more.
  bool plain = true;
  for (std::size_t k = 0; k < members.size() && plain; ++k) {
    const uint32_t a = _atom[item_first(members[k])];
    plain = !_pred[a] && _id_extra[extra_entry(a, context, extra_of)].second == 0;
  }
  if (plain) {
    units.reserve(units.size() + members.size());
    for (uint32_t item : members)
      for (uint32_t i = item_first(item); i < item_end(item); ++i) units.emplace_back().ops.push_back(i);
    return;
  }
  FlatIndex local = flat_index(_local_mark, _local_val);  // atom -> index in _atoms
  index_atoms(members, context, extra_of, local);
  find_heads(context, local);
  open_blocks(context);
  choose_blocks(members, local);
  join_blocks(members, local);
  make_units(members, context, units);
}

// The entry of i's place in _id_extra, made when first asked for.
uint32_t BlockLayout::extra_entry(uint32_t i, const GateMap& context, FlatIndex& extra_of) {
  Extras& more = _more;
  const uint32_t id = _place_id[i];
  uint32_t k = extra_of.find(id);
  if (k == kNoPos) {
    k = static_cast<uint32_t>(_id_extra.size());
    const std::size_t size = _id_place[id]->size();
    if (!more.listed && size >= _ctx_size) {
      _id_extra.emplace_back(0, static_cast<uint32_t>(size - _ctx_size));
    } else {
      const auto from = static_cast<uint32_t>(more.items.size());
      extra(i, context, more.items);
      if (more.items.size() >= kNoPos) throw CompileError("[BUG] block order: too many gates");
      _id_extra.emplace_back(from, static_cast<uint32_t>(more.items.size()) - from);
      if (!more.listed) more.items.resize(from);
    }
    extra_of.set(id, k);
  }
#ifdef QUARLIX_CHECK_CACHES
  GateMap own;
  extra(i, context, own);
  const auto [from, size] = _id_extra[k];
  if (own.size() != size || (more.listed && !std::equal(own.begin(), own.end(), more.items.begin() + from)))
    throw CompileError("[BUG] block order: op " + at(i).name() + " is placed unlike the others of its place");
#endif
  return k;
}

// Each member's atom by index (_member_atom), the atoms (_atoms, in the
// members' order; `local` maps an atom to its index), each atom's entry
// in _id_extra and what it is placed by beyond `context` (_more), each a
// set of its own (_root, joined by join_blocks), and the atoms that are
// Switches.
void BlockLayout::index_atoms(const std::vector<uint32_t>& members, const GateMap& context, FlatIndex& extra_of,
                              FlatIndex& local) {
  Extras& more = _more;
  std::vector<uint32_t>& atoms = _atoms;
  // The atoms that are Switches, by index: only they may open a block or
  // a loop here (the ops of a nest are asked at every level around them,
  // the few Switches of each level alone are looked at further).
  std::vector<uint32_t>& switch_atoms = _switch_atoms;
  switch_atoms.clear();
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
      if (e != kNoPos && extra_entry(a, context, extra_of) != e)
        throw CompileError("[BUG] block order: op " + at(a).name() + " finds its place's entry unlike the others");
#endif
      if (e == kNoPos) e = extra_entry(a, context, extra_of);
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
}

// The loops whose Switches stand here, and which loop's head each atom
// lies in (_head_of): a head goes with its loop, whatever conditionals or
// loops it holds.
void BlockLayout::find_heads(const GateMap& context, const FlatIndex& local) {
  const Extras& more = _more;
  const std::vector<uint32_t>& atoms = _atoms;
  const std::size_t m = atoms.size();
  std::vector<const OpsConnectManager::Loop*>& loops_here = _loops_here;
  loops_here.clear();
  // (Each loop taken once, marked by its index in the list's loops: a
  // level may hold thousands of loops in sequence, each body a level of a
  // few.)
  const OpsConnectManager::Loop* const first_loop = _list.loops().data();
  _loop_marks.start(_list.loops().size());
  for (const uint32_t a : _switch_atoms) {
    const OpConnectDecoration* pred = _pred[atoms[a]];
    if (!pred || !more.none(a) || context_gate(context, pred) != 0u || !_loop_pred.count(pred)) continue;
    const OpsConnectManager::Loop* l = _list.loop_of(pred);
    if (!l || _loop_marks.has(static_cast<std::size_t>(l - first_loop))) continue;
    _loop_marks.set(static_cast<std::size_t>(l - first_loop));
    loops_here.push_back(l);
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
}

// The predicates whose Switches open a block here (_here, each indexed by
// its position), and the atoms that are those Switches (_opens).
void BlockLayout::open_blocks(const GateMap& context) {
  const Extras& more = _more;
  const std::vector<uint32_t>& atoms = _atoms;
  const std::size_t m = atoms.size();
  const std::vector<const OpConnectDecoration*>& head_of = _head_of;
  std::vector<const OpConnectDecoration*>& here = _here;
  here.clear();
  _here_marks.start(_n);
  if (_here_at.size() != _n) _here_at.assign(_n, 0);
  std::vector<char>& opens = _opens;
  opens.assign(m, 0);
  for (const uint32_t a : _switch_atoms) {
    const OpConnectDecoration* pred = _pred[atoms[a]];
    if (!pred || !more.none(a) || context_gate(context, pred) != 0u || head_of[a]) continue;
    opens[a] = 1;
    const std::size_t k = pred->pos();
    if (k >= _n || &at(k) != pred)
      throw CompileError("[BUG] block order: the predicate of Switch " + node_name(atoms[a]) + " is no op of the list");
    if (_here_marks.has(k)) continue;
    _here_marks.set(k);
    _here_at[k] = static_cast<uint32_t>(here.size());
    here.push_back(pred);
  }
}

// Which block each atom goes into (_block; null: none here).
void BlockLayout::choose_blocks(const std::vector<uint32_t>& members, const FlatIndex& local) {
  const Extras& more = _more;
  const std::vector<uint32_t>& atoms = _atoms;
  const std::size_t m = atoms.size();
  const std::vector<const OpConnectDecoration*>& head_of = _head_of;
  const std::vector<const OpConnectDecoration*>& here = _here;
  const std::vector<char>& opens = _opens;
  const std::vector<uint32_t>& entry = _atom_entry;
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
    if (more.none(a)) continue;
    // Atoms placed alike choose alike: chosen once per place.
    std::pair<uint32_t, uint32_t>& c = _id_chosen[entry[a]];
    if (c.first == kNoPos) chosen_of(a, c);
    const auto chosen_from = _chosen_items.begin() + c.first;
    const auto chosen_end = chosen_from + c.second;
#ifdef QUARLIX_CHECK_CACHES
    {
      GateMap extras;
      extra(atoms[a], *_ctx_map, extras);
      std::vector<const OpConnectDecoration*> own;
      for (const auto& [p, bits] : extras)
        if (std::find(here.begin(), here.end(), p) != here.end()) own.push_back(p);
      if (!std::equal(own.begin(), own.end(), chosen_from, chosen_end) || own.size() != c.second)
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
                         switch_name(first_extra(atoms[a])) + ": no Switch on its predicate runs before it there");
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
}

// The predicates of atom `a`'s extras (see Extras) whose Switches open a
// block here, in the order of its place, appended to _chosen_items: `c`
// their (first, count) there. A predicate opened here is not in the
// context, so its entry in the place is one of the extras.
void BlockLayout::chosen_of(std::size_t a, std::pair<uint32_t, uint32_t>& c) {
  const auto from = static_cast<uint32_t>(_chosen_items.size());
  const uint32_t id = _place_id[_atoms[a]];
  const GateMap& place = *_id_place[id];
  if (_more.listed || _here.size() * 4 > place.size()) {
    // Gone through: the extras listed, or the place.
    for (const auto& [p, bits] : _more.listed ? _more[a] : std::span<const GateMap::value_type>(place))
      if (here_index(p) != kNoPos) _chosen_items.push_back(p);
  } else {
    // Each predicate here looked up in the place (a deep one is long),
    // then put in the place's order.
    std::vector<std::pair<uint32_t, const OpConnectDecoration*>>& found = _found;
    found.clear();
    for (const OpConnectDecoration* p : _here)
      if (const uint32_t k = place_entry(id, p); k != kNoPos) found.emplace_back(k, p);
    std::sort(found.begin(), found.end());
    for (const auto& [k, p] : found) _chosen_items.push_back(p);
  }
  c = {from, static_cast<uint32_t>(_chosen_items.size()) - from};
}

// The first predicate atom `a` is placed by beyond the context (for a
// message).
const OpConnectDecoration* BlockLayout::first_extra(uint32_t a) const {
  GateMap extras;
  extra(a, *_ctx_map, extras);
  return extras.empty() ? nullptr : extras.front().first;
}

// The set of atom `a` (the root it hangs below). Blocks of one predicate
// that share no op are blocks of their own.
std::size_t BlockLayout::root_of(std::size_t a) {
  std::vector<std::size_t>& root = _root;
  while (root[a] != a) a = root[a] = root[root[a]];
  return a;
}

// The atoms of one block joined into one set where they are linked (by
// deps and back edges), and the deps of the blocks' members that lie
// outside their blocks (_cross).
void BlockLayout::join_blocks(const std::vector<uint32_t>& members, const FlatIndex& local) {
  const std::vector<uint32_t>& member_atom = _member_atom;
  const std::vector<const OpConnectDecoration*>& block = _block;
  auto find = [this](std::size_t a) { return root_of(a); };
  // `y`'s set joins `x`'s (atoms come in order: a new one joins the
  // block so far, which would else hang below it); the root of both.
  auto join = [this](std::size_t x, std::size_t y) {
    _root[y] = x;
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
    // (Its set looked for at its first dep in its block.)
    std::size_t ra = SIZE_MAX;
    for (uint32_t d : item_deps(i)) {
      const uint32_t up = find_op(local, _atom[d], d);
      if (up == a) continue;
      if (up == kNoPos || block[up] != pred) {
        _cross.emplace_back(static_cast<uint32_t>(k), d);
        continue;
      }
      if (ra == SIZE_MAX) ra = find(a);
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
}

// The units of the atoms, appended to `units`: a block per set of each
// block's atoms, with its items and the deps that cross into it; an atom
// in no block a unit per op. Fails where a block holds none of its
// Switches.
void BlockLayout::make_units(const std::vector<uint32_t>& members, const GateMap& context, std::vector<Unit>& units) {
  const std::vector<uint32_t>& member_atom = _member_atom;
  const std::vector<const OpConnectDecoration*>& block = _block;
  const std::vector<char>& opens = _opens;
  const std::size_t m = _atoms.size();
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
    if (a != next_atom) continue;
    ++next_atom;
    if (!block[a]) {
      unit_of_atom[a] = units.size();
      for (uint32_t i = item_first(members[k]); i < item_end(members[k]); ++i) units.emplace_back();
    } else {
      std::size_t& unit = unit_of_root[root_of(a)];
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

}  // namespace quarlix::sequencer_detail
