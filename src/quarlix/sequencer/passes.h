// What the passes of the sequencer share (not part of its interface): the
// look-ahead of the walks over every op, the kinds of ops as their types
// name them, links read with a check, and gate maps read. First its map:
// the words the passes use, then the files (ops_connect.h has the overview
// and the interface).
//
// The words:
//   decoration  the sequencer's record of one entry of an op list: the op's
//               kind, its links as list positions, its gates, labels and
//               next executed op. A manager (OpsConnectManager) makes one
//               per entry and mirrors the ops' links once; the passes work
//               on decorations and write only the final links into the ops.
//   position    an entry's index in the manager's list; most tables of the
//               passes are by position.
//   kind        the op types the sequencer tells apart, read once per op
//               from its type (kind_of below, by the names of
//               ops/core/op_type_names.h); every other op is of kind Other.
//   Switch, port  a Switch passes its data on at one of two ports: port 1
//               when its predicate is true, else port 0. Its companions,
//               the port ops (Switch_1), stand for its ports: the ops of a
//               branch read one. A run-time Switch also waits on a LoopWait
//               right before it.
//   predicate   what a Switch decides by: the op at the end of the chain
//               its predicate input starts (through Identity, Enter,
//               LoopCond and StopGradient ops, and through a Switch's port
//               to that Switch's data). Switches of one predicate decide
//               alike.
//   gates, gate map  the ports an op depends on: per predicate, bit 1 (port
//               0), bit 2 (port 1), or both (the op never runs). An op runs
//               only when every predicate of its map takes a port it needs;
//               an op with no map is unconditional. Worked out from what
//               each op reads, settled to a fixed point; equal maps are
//               kept once, by number. An entry is one predicate's ports.
//   apart       two ops run apart when one needs one port of a predicate
//               and the other the other port (or one never runs): control
//               never passes from one to the other.
//   Merge, branch flag  a Merge ends a conditional (an acyclic Merge) or
//               heads a while loop (a head Merge); the branch flag
//               (Merge_1) is spliced after each of a Merge's inputs.
//   loop        a while loop, found from its head Merges and known by its
//               predicate (the value its LoopCond passes on to its
//               Switches). Its frame: the ops inside it as the links tell,
//               entered through Enters and left through Exits.
//   head        the ops of a loop that run on every pass before its
//               Switches decide: its head Merges, what they feed up to the
//               Switches (the condition's own conditionals and loops
//               included), and the frame's ops whose readers all lie there.
//   body        the ops of a loop that run on a pass that goes on: they
//               need port 1 of its predicate. Some ops join a body for what
//               they feed (bodies.cpp).
//   back edge, jump op  a head Merge's input from a NextIteration (through
//               its branch flag); the NextIteration or that flag is the
//               jump op that passes control back to the head.
//   entries     a head Merge's inputs that enter the loop (from Enters),
//               not its back edge; a loop of several variables runs when
//               all its head Merges' entries do.
//   Exit        leaves its loop once: what reads an Exit depends on what
//               the loop depends on, not on the loop's predicate.
//   labels      per acyclic Merge, -1 on the ops upstream of its input 0
//               and +1 on those of its input 1, up to the Switches where the
//               branches start. Kept for inspection (str); the gates decide
//               where control goes.
//   next executed op  where control goes after an op: a Switch itself, a
//               back edge the head Merge it feeds (through its flag), the
//               op feeding an Exit the Exit (nested loops' jumps rearranged
//               where they cross), any other op the first later op that
//               does not run apart from it (chosen in order).
//   chase       from an op with a command along the next executed ops, over
//               ops that wrote none, to the first op with a command, each
//               step checked (the op reached runs whenever those before it
//               ran; an op with a command passed over cannot run then); the
//               command is linked to the op the chase ends at. A chase
//               within one branch needs no checks (the branch chase).
//   marks       notes by position (or on a decoration) valid for one round,
//               walk or chase: a new round is a new number, not a clearing
//               (the chase's known and passed ports, the walks' visited
//               ops). Not the ops' execution marks.
//   stretch     for one port of one predicate, a longest span of positions
//               whose ops all need that port (a branch, or a loop's body
//               with what nests in it): the in-order scan steps over it at
//               once.
//   run         in the in-order scan, neighbouring ops of one gate map; in
//               the block layout, a chain of neighbouring plain ops of one
//               place, each reading one before it, that every level keeps
//               together and takes as one item.
//   block       a conditional or loop laid out together: a conditional's
//               Switches, the ops of one port, those of the other (its
//               Merges after it); a loop's head Merges, the rest of its
//               head, its Switches, its body, its back edges last. Blocks
//               nest as the graph nests them (block_order).
//   atom        the smallest piece the block layout places: a Switch with
//               its LoopWait and port ops, which stand together; any other
//               op alone.
//   place       what the layout places an atom by: its gates (an Exit's
//               without the loop it leaves; an op that never runs takes the
//               places of what it reads). Atoms placed alike share one place
//               number.
//   level       one depth of the nest as the layout goes in: the whole
//               list, then each block's inside, laid out alike. Its context
//               is what all its members depend on (the blocks around).
//   unit        what a level puts in order: an atom or a run alone, or a
//               whole block whose Switches stand at that level; its phase
//               says where it may go (a loop's head first, one port's ops
//               together, a loop's back edges last).
//   quick look  the check that a list is in block form already, so that
//               block_order keeps it as it is.
//   carried gates  gates worked out for one order of the list taken over
//               for another order of the same ops, or kept while nothing
//               changed (gate_carry.cpp).
//
// The files, a pass each, in the order a compile runs them. block_order:
//   decorations.cpp   the link table and the decorations, made as a manager
//                     mirrors the links; the positions of the kinds only
//                     some passes look at
//   gates.cpp         _init_gates: every op's gates, then the loops and the
//                     bodies, as the three files below work them out; maps
//                     numbered by first use. Also check_merges (run by
//                     build_exec_sequence): refuses a Merge whose inputs no
//                     Switch keeps apart, and a head Merge whose next value
//                     another head Merge of its loop takes first
//   gate_maps.cpp     the rules that give an op its map from what it reads
//                     (and the predicate a Switch decides by, the loop an
//                     Exit leaves), settled to their fixed point
//   loops.cpp         the while loops, their heads and head Merges; the back
//                     edges of a loop of several variables joined into one
//                     jump (join_back_edges)
//   bodies.cpp        the loop bodies ops join for what they feed
//   block_form.cpp    the quick look
//   block_layout.cpp  the layout as nested blocks, run step by step (its
//                     steps in block_tables.cpp, block_units.cpp,
//                     block_upstream.cpp, block_arrange.cpp; block_layout.h
//                     lists them); block_order itself
//   gate_carry.cpp    the gates carried over to the reordered list
//                     (take_gates), or kept for it (keep_gates)
// build_exec_sequence:
//   labels.cpp        the branch labels every acyclic Merge sets upstream
//   in_order.cpp      every op's next op in list order
//   chase.cpp         the next executed ops of the loop edges, the jumps of
//                     nested loops rearranged, and the linking chase that
//                     points each command at the next one that runs
//   loop_entries.cpp  check_loop_entries: refuses the values TensorFlow
//                     gives otherwise than the program where a loop's
//                     variables start in different branches
// Once every op has its addresses (loop_values.h):
//   loop_values.cpp   refuses a loop's head Merge whose next value another
//                     head Merge of the loop overwrites first
// Headers: ops_connect.h (the interface), decorations.h (the decorations'
// ground), block_layout.h (the layout's state), loop_values.h, and this.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/sequencer/ops_connect.h"

namespace quarlix::sequencer_detail {

inline OpConnectDecoration& as_conn(OpDecorationBase* d) { return *static_cast<OpConnectDecoration*>(d); }

using Kind = OpConnectDecoration::Kind;

// The ops lie far apart in memory, in no order a walk over the list
// follows, so a walk that reads every op asks for the op this many entries
// ahead while it works on the current one.
inline constexpr std::size_t kAhead = 24;

// Asks for the line `op` starts with, which holds its first fields (the
// links the passes over the list read).
inline void fetch_head(const OpsBase* op) { __builtin_prefetch(op); }

// Asks for the lists of the ops `op` links to (its head is at hand).
inline void fetch_links(OpsBase* op) {
  __builtin_prefetch(op->input_ops().data());
  __builtin_prefetch(op->output_ops().data());
}

// Whether decoration `d` (of a connect manager) is of kind `k`.
inline bool is(const OpDecorationBase& d, Kind k) { return static_cast<const OpConnectDecoration&>(d).kind() == k; }

// Whether `type`, of the length of `name`, is `name` (compared as a few
// words at once).
template <std::size_t N>
bool same_text(std::string_view type, const TextLiteral<N>& name) {
  return std::memcmp(type.data(), name.chars, N - 1) == 0;
}

template <std::size_t N>
constexpr std::size_t name_length(const TextLiteral<N>&) {
  return N - 1;
}

// The kind of an op of type `type`, by the names its op family sets.
inline Kind kind_of(std::string_view type) {
  using namespace optype;
  // By length first: most ops are of none of these types, and a type of
  // another length is none of them. (Names of one length share a case.)
  static_assert(name_length(kEnter) == name_length(kMerge) && name_length(kDiv_1) == name_length(kMerge));
  static_assert(name_length(kIdentity) == name_length(kSwitch_1) && name_length(kLoopWait) == name_length(kSwitch_1) &&
                name_length(kLoopCond) == name_length(kSwitch_1));
  switch (type.size()) {
    case name_length(kExit):
      return same_text(type, kExit) ? Kind::Exit : Kind::Other;
    case name_length(kMerge):
      return same_text(type, kMerge)   ? Kind::Merge
             : same_text(type, kEnter) ? Kind::Enter
             : same_text(type, kDiv_1) ? Kind::DivReciprocal
                                       : Kind::Other;
    case name_length(kSwitch):
      return same_text(type, kSwitch) ? Kind::Switch : Kind::Other;
    case name_length(kMerge_1):
      return same_text(type, kMerge_1) ? Kind::MergePort : Kind::Other;
    case name_length(kSwitch_1):
      return same_text(type, kSwitch_1)   ? Kind::SwitchPort
             : same_text(type, kIdentity) ? Kind::Identity
             : same_text(type, kLoopWait) ? Kind::LoopWait
             : same_text(type, kLoopCond) ? Kind::LoopCond
                                          : Kind::Other;
    case name_length(kStopGradient):
      return same_text(type, kStopGradient) ? Kind::StopGradient : Kind::Other;
    case name_length(kNextIteration):
      return same_text(type, kNextIteration) ? Kind::NextIteration : Kind::Other;
    default:
      return Kind::Other;
  }
}

// kind_of by the address of the type's text: the ops of one type share one
// kept copy of it, which stays where it is. A few recent answers, for one
// walk over ops that nothing changes meanwhile.
class KindsByText {
 public:
  Kind operator()(const std::string& type) {
    Entry& e = _entries[(reinterpret_cast<std::uintptr_t>(&type) >> 5) % kSlots];
    if (e.text != &type) e = Entry{&type, kind_of(type)};
    return e.kind;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct Entry {
    const std::string* text = nullptr;
    Kind kind = Kind::Other;
  };
  Entry _entries[kSlots];
};

// A missing link, or one that leads outside the op list (see link).
[[noreturn, gnu::noinline, gnu::cold]] void no_link(OpDecorationBase& op, std::size_t k, const char* what, bool missing);

// Link k of `links` (the inputs or outputs of `op`); a link that is missing or
// leads outside the op list fails.
inline OpConnectDecoration& link(OpDecorationBase& op, DecList links, std::size_t k, const char* what) {
  if (k >= links.size()) no_link(op, k, what, true);
  OpDecorationBase* to = links[k];
  if (!to) no_link(op, k, what, false);
  return as_conn(to);
}

inline OpConnectDecoration& input(OpDecorationBase& op, std::size_t k) {
  return link(op, op.input_ops(), k, "input");
}
inline OpConnectDecoration& output(OpDecorationBase& op, std::size_t k) {
  return link(op, op.output_ops(), k, "output");
}

inline OpDecorationBase* ptr(DecList::Link link) { return link; }

// The ports `gates` needs of `pred` (0: none).
inline unsigned gate_of(const GateMap& gates, const OpConnectDecoration* pred) {
  for (const auto& [p, bits] : gates)
    if (p == pred) return bits;
  return 0u;
}

// Whether every port `a` needs, `b` needs too: b runs only when a does.
inline bool needs_all_of(const GateMap& b, const GateMap& a) {
  for (const auto& [p, bits] : a)
    if (gate_of(b, p) != bits) return false;
  return true;
}

// What a Merge of an input that depends on `a` and one that depends on `b`
// depends on, into `shared` (neither of them): the one that runs whenever
// the other does, or what both share when they differ only in the port of
// one predicate. Anything else is no gate map: `exact` is cleared and what
// both share is the result (gate_maps.cpp).
void either_of(const GateMap& a, const GateMap& b, bool& exact, GateMap& shared);

// Adds the ports `from` needs to `out` (both ports of a predicate where
// they differ); the ports of `skip` (a loop its reader leaves) are left out.
inline void add_ports(GateMap& out, const GateMap& from, const OpConnectDecoration* skip) {
  for (const auto& [pred, bits] : from) {
    if (pred == skip) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == pred; });
    if (it == out.end())
      out.emplace_back(pred, bits);
    else
      it->second |= bits;
  }
}

// Whether `a` needs one port of some predicate and `b` the other.
inline bool other_ports(const GateMap& a, const GateMap& b) {
  for (const auto& [pred, mine] : a)
    for (const auto& [other_pred, theirs] : b)
      if (other_pred == pred && ((mine == 1u && theirs == 2u) || (mine == 2u && theirs == 1u))) return true;
  return false;
}

inline bool never(const GateMap& gates) {
  for (const auto& [p, bits] : gates)
    if (bits == 3u) return true;
  return false;
}

// either_of for maps of any length: `ia` and `ib` are scratch indexes.
void either_of(const GateMap& a, const GateMap& b, bool& exact, GateMap& shared, GateIndex& ia, GateIndex& ib);

// add_ports for an `out` of any length: `index` holds `out` as it is (and
// is kept so).
void add_ports(GateMap& out, const GateMap& from, const OpConnectDecoration* skip, GateIndex& index);

// (position, value) pairs as spans by position: the values of position i
// are values[at[i]] up to values[at[i + 1]], ascending, once each
// (gate_maps.cpp).
void as_spans(std::vector<std::pair<uint32_t, uint32_t>>& pairs, std::size_t n, std::vector<uint32_t>& at,
              std::vector<uint32_t>& values);

// ---------------------------------------------------------------- block layout

inline constexpr uint32_t kNoPos = UINT32_MAX;

// The quick look of block_order (block_form.cpp): whether laying `list`
// out would keep its order, for lists whose blocks are simple (see
// BlockLayout::kept_as_is); false whenever it cannot tell. May fail as the
// layout does.
bool simple_blocks_in_order(OpsConnectManager& list);

}  // namespace quarlix::sequencer_detail
