// What the passes of the sequencer share (not part of its interface): the
// look-ahead of the walks over every op, the kinds of ops as their types
// name them, links read with a check, and gate maps read.
//
// The passes, a file each (ops_connect.h has the overview):
//   decorations.cpp   the link table and the decorations: one per op,
//                     made as the manager mirrors the links
//   gates.cpp         which ports of which predicates every op depends on,
//                     the while loops and their heads, the Merges refused
//   gate_maps.cpp     the rules of the gate maps, settled to their fixed
//                     point
//   loops.cpp         the while loops, their heads and head Merges
//   bodies.cpp        the loop bodies ops join for what they feed
//   block_layout.cpp  block_order: the ops laid out as nested blocks
//                     (its steps in block_tables.cpp, block_units.cpp,
//                     block_upstream.cpp, block_arrange.cpp; see
//                     block_layout.h)
//   block_form.cpp    its quick look: whether a list is in that form already
//   labels.cpp        the branch labels every acyclic Merge sets upstream
//   chase.cpp         every op's next executed op, and the linking chase
//                     that points each command at the next one that runs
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
