// Which block an op goes into when it could stand in two at one level of
// the block layout: the one whose Switches it reads through (opened_above),
// from bits of the predicates upstream of each atom worked out once, or by
// a walk from the atom where the bits cannot tell; sanitizer builds walk
// for every atom and compare.
#include "quarlix/sequencer/block_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"

namespace quarlix::sequencer_detail {

void BlockLayout::make_atom_ops(const std::vector<uint32_t>& members, const FlatIndex& local, std::size_t m,
                                AtomOps& out) const {
  out.at.assign(m + 1, 0);
  for (uint32_t i : members) ++out.at[local.find(_atom[i]) + 1];
  for (std::size_t a = 0; a < m; ++a) out.at[a + 1] += out.at[a];
  out.ops.resize(members.size());
  std::vector<uint32_t>& next = _atom_ops_next;
  next.assign(out.at.begin(), out.at.end() - 1);
  for (uint32_t i : members) out.ops[next[local.find(_atom[i])]++] = i;
}

void BlockLayout::make_upstream(const std::vector<uint32_t>& atoms, const std::vector<const OpConnectDecoration*>& here,
                                const std::vector<char>& opens, Upstream& up) const {
  const std::size_t m = atoms.size();
  up.words = (here.size() + 63) / 64;
  up.off = up.words > kUpstreamWords;
  if (up.off) return;
  up.bits.assign(m * up.words, 0);
  up.state.assign(m, 0);
  up.bit_of.assign(m, 0);
  for (std::size_t a = 0; a < m; ++a)
    if (opens[a]) up.bit_of[a] = here_index(_pred[atoms[a]]);
}

// The bits of atom `a` in `up` (null once atoms are found reading each
// other round: then opened_above walks).
const uint64_t* BlockLayout::upstream_of(uint32_t a, const FlatIndex& local, const Extras& more,
                                         const std::vector<char>& opens, const AtomOps& ops_of, Upstream& up) const {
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
        } else if (!more.none(u) && expand) {
          if (up.state[u] == 1) {
            // Atoms that read each other round: a walk from each.
            up.off = true;
            return nullptr;
          }
          if (up.state[u] == 0) stack.push_back(u);
        } else if (!more.none(u)) {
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
std::vector<const OpConnectDecoration*> BlockLayout::opened_above(
    std::size_t a, const std::vector<const OpConnectDecoration*>& candidates, const std::vector<uint32_t>& atoms,
    const FlatIndex& local, const Extras& more, const std::vector<char>& opens, const AtomOps& ops_of, Upstream& up,
    Marks& seen) const {
  const uint64_t* bits = upstream_of(static_cast<uint32_t>(a), local, more, opens, ops_of, up);
  if (!bits) return opened_above_walk(a, candidates, atoms, local, more, opens, ops_of, seen);
  std::vector<const OpConnectDecoration*> found;
  for (const OpConnectDecoration* p : candidates) {
    const uint32_t k = here_index(p);
    if (k == kNoPos) throw CompileError("[BUG] block order: Switch " + switch_name(p) + " opens no block here");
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
std::vector<const OpConnectDecoration*> BlockLayout::loops_or_all(
    const std::vector<const OpConnectDecoration*>& candidates) const {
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
std::vector<const OpConnectDecoration*> BlockLayout::opened_above_walk(
    std::size_t a, const std::vector<const OpConnectDecoration*>& candidates, const std::vector<uint32_t>& atoms,
    const FlatIndex& local, const Extras& more, const std::vector<char>& opens, const AtomOps& ops_of,
    Marks& seen) const {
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
        } else if (!more.none(up)) {
          stack.push_back(up);
        }
      }
  }
  return found.empty() ? loops_or_all(candidates) : found;
}

}  // namespace quarlix::sequencer_detail
