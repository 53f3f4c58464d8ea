// The quick look of the block layout: whether a list is in block form
// already, so that block_order keeps it as it is.
//
// It holds for lists whose blocks are simple (see BlockLayout::kept_as_is
// in block_layout.cpp): in one pass over the list it finds, as the layout
// would, each op's atom, block and role in it, and checks that each block
// stands together with its ops in the order of their roles. It answers
// false whenever it cannot tell; the full layout then decides.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

namespace {

// The quick look, on the list's decorations and gates.
class BlockForm {
 public:
  explicit BlockForm(OpsConnectManager& list) : _list(list), _n(list.size()) {}

  // See simple_blocks_in_order in passes.h.
  bool simple_blocks_in_order() const {
    const uint32_t n = _n;
    const std::vector<OpsConnectManager::Loop>& loops = _list.loops();
    // Position -> its Switch's (a companion's, a LoopWait's) or its own, as
    // make_atoms has it; and the predicate of the block an op standing for
    // itself goes into: a Switch's, the one of the loop whose head holds
    // it, or the one of the port it depends on (null: none).
    std::vector<uint32_t> atom(n, kNoPos);
    std::vector<const OpConnectDecoration*> block(n, nullptr);
    // By position: of a predicate, whether some Switch reads it and whether
    // it is a loop's; of an atom, whether its block was left and whether
    // its ops began.
    enum : uint8_t { kSwitched = 1, kLoop = 2, kClosed = 4, kBegun = 8 };
    std::vector<uint8_t> flags(n, 0);
    // Only with loops: position -> the loop whose head holds it; and, by
    // the loop's predicate's position, 1 + the position of its last Exit
    // that stands alone (0: none).
    std::vector<const OpConnectDecoration*> head;
    std::vector<uint32_t> last_exit;
    if (!loops.empty()) {
      head.assign(n, nullptr);
      last_exit.assign(n, 0);
      for (const OpsConnectManager::Loop& l : loops) {
        flags[l.pred->pos()] |= kLoop;
        for (uint32_t p : l.head) {
          // In two heads: loops nested in a loop's head.
          if (head[p]) return false;
          head[p] = l.pred;
        }
      }
    }
    for (uint32_t i : _list.switches()) {
      OpConnectDecoration& sw = at(i);
      // A Switch that decides nothing, or depends on a port: not simple.
      if (sw.input_ops().size() < 2 || !sw.input_ops()[1] || !sw.unconditional()) return false;
      atom[i] = i;
      for (OpDecorationBase* o : sw.output_ops())
        if (o && is(*o, Kind::SwitchPort) && !o->input_ops().empty() && o->input_ops()[0] == &sw) atom[o->pos()] = i;
      for (OpDecorationBase* in : sw.input_ops())
        if (in && is(*in, Kind::LoopWait)) atom[in->pos()] = i;
      const OpConnectDecoration* pred = &_list.predicate_value(conn(sw.input_ops()[1]));
      // A conditional or loop in a loop's head: not simple.
      if (!head.empty() && head[i] && head[i] != pred) return false;
      block[i] = pred;
      flags[pred->pos()] |= kSwitched;
    }
    // What an op is in its block, as the layout makes its units: one of a
    // Switch's (with its LoopWait and companions), a head Merge of a loop,
    // another op of a loop's head, an op of port 0 or 1, a loop's back
    // edge; or an op that stands alone.
    enum Role : uint8_t { kAlone, kOfSwitch, kEntry, kHead, kPort0, kPort1, kBack };
    std::vector<uint8_t> role(n, kAlone);
    // The blocks of one predicate that share no op are blocks of their own,
    // each found by its first atom: an op joins the blocks of the ops it
    // reads there (all before it).
    std::vector<uint32_t> root(n);
    for (uint32_t i = 0; i < n; ++i) root[i] = i;
    auto find = [&](uint32_t a) {
      while (root[a] != a) a = root[a] = root[root[a]];
      return a;
    };
    // Of every gate map, by number: whether it never runs, whether it
    // names more than one predicate, and the first it names with its ports.
    struct MapFacts {
      const OpConnectDecoration* first = nullptr;
      unsigned bits = 0;
      bool never = false;
      bool more = false;
    };
    std::vector<MapFacts> maps(_list.gate_map_count());
    for (uint32_t g = 0; g < maps.size(); ++g) {
      const GateMap& m = _list.gate_map(g);
      maps[g].never = g != 0 && never(m);
      maps[g].more = m.size() > 1;
      if (!m.empty()) {
        maps[g].first = m.front().first;
        maps[g].bits = m.front().second;
      }
    }
    const uint32_t* const positions = _list.link_positions();
    std::size_t links = 0;
    // Where the ops in the same block as the last one (or all in none) begin.
    uint32_t same_from = 0;
    const OpConnectDecoration* last_block = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      OpConnectDecoration& op = at(i);
      const Kind kind = op.kind();
      const MapFacts& facts = maps[op.gates_number()];
      if (facts.never) return false;
      if (atom[i] == kNoPos) atom[i] = i;
      const uint32_t a = atom[i];
      if (a != i || kind == Kind::Switch) {
        role[i] = kOfSwitch;
      } else {
        // Where it is placed: by its gates, an Exit's but for its loop's.
        const OpConnectDecoration* left = kind == Kind::Exit ? _list.exit_predicate(op) : nullptr;
        const OpConnectDecoration* by = nullptr;
        unsigned bits = 0;
        if (kind != Kind::Exit) {
          if (facts.more) return false;
          by = facts.first;
          bits = facts.bits;
        } else {
          for (const auto& [p, b] : op.gates()) {
            if (p == left) continue;
            if (by) return false;
            by = p;
            bits = b;
          }
        }
        if (!head.empty() && head[i]) {
          if (by) return false;
          block[i] = head[i];
          role[i] = kind == Kind::Merge && _list.is_loop_head(op) ? kEntry : kHead;
        } else if (by) {
          if ((bits != 1u && bits != 2u) || !(flags[by->pos()] & kSwitched)) return false;
          block[i] = by;
          role[i] = (flags[by->pos()] & kLoop) && back_edge(op) ? kBack : bits == 1u ? kPort0 : kPort1;
        } else if (left && !last_exit.empty()) {
          last_exit[left->pos()] = i + 1;
        }
      }
      // An op of another block or of none between an atom of its block and
      // it: the block does not stand together (as the pass below finds).
      // Looked at where a run of ops in one block begins, and where a block
      // takes in atoms before it.
      if (i == 0 || block[a] != last_block) {
        same_from = i;
        last_block = block[a];
        if (block[a] && find(a) < i) return false;
      }
      // Its deps (as make_deps takes them), all before it.
      const bool merge = kind == Kind::Merge;
      const uint32_t* const inputs = positions + op.links_at();
      const uint32_t count = op.input_count();
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t d = inputs[k];
        if (d == DecList::kNone || (merge && _list.is_back_edge(op, k)) || (kind == Kind::Switch && k == 2)) continue;
        ++links;
        if (d >= i) return false;
        if (block[a] && block[atom[d]] == block[a]) {
          const uint32_t x = find(atom[d]);
          const uint32_t y = find(a);
          if (x == y) continue;
          root[std::max(x, y)] = std::min(x, y);
          if (std::min(x, y) < same_from) return false;
        }
      }
    }
    // (More links than make_deps can number: it fails.)
    if (links >= kNoPos) return false;
    // Each block stands together, its ops in the order of their roles: a
    // loop's head Merges first, then the rest of its head and the Switches
    // of the block in any order, the ops of one port, those of the other,
    // a loop's back edges. Among the ops standing alone, a loop's Exits
    // follow it before any other op.
    enum Stage : uint8_t { kEntries, kHeads, kPorts, kBacks };
    uint32_t cur = kNoPos;
    Stage stage = kEntries;
    unsigned port = 0;
    bool second_port = false;
    // Whether the block has a Switch on its predicate.
    bool opened = false;
    // The loop last laid out, while only its Exits follow it.
    const OpConnectDecoration* left_loop = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t a = atom[i];
      const OpConnectDecoration* b = block[a];
      if (!b) {
        if (cur != kNoPos) {
          if (!opened) return false;
          flags[cur] |= kClosed;
          cur = kNoPos;
        }
        const OpConnectDecoration* exit = is(at(i), Kind::Exit) ? _list.exit_predicate(at(i)) : nullptr;
        if (left_loop && exit != left_loop && last_exit[left_loop->pos()] > i + 1) return false;
        if (exit != left_loop) left_loop = nullptr;
        continue;
      }
      const uint32_t c = find(a);
      if (c != cur) {
        if (cur != kNoPos && !opened) return false;
        if (cur != kNoPos) flags[cur] |= kClosed;
        if (flags[c] & kClosed) return false;
        if (left_loop && last_exit[left_loop->pos()] > i) return false;
        left_loop = (flags[b->pos()] & kLoop) ? b : nullptr;
        cur = c;
        stage = kEntries;
        second_port = false;
        opened = false;
      }
      switch (static_cast<Role>(role[i])) {
        case kOfSwitch:
          // The ops of one Switch, one after the other.
          if (stage > kHeads || ((flags[a] & kBegun) && atom[i - 1] != a)) return false;
          flags[a] |= kBegun;
          stage = kHeads;
          opened = true;
          break;
        case kEntry:
          if (stage != kEntries) return false;
          break;
        case kHead:
          if (stage > kHeads) return false;
          stage = kHeads;
          break;
        case kPort0:
        case kPort1: {
          const unsigned bits = role[i] == kPort0 ? 1u : 2u;
          if (stage > kPorts) return false;
          if (stage < kPorts) {
            stage = kPorts;
            port = bits;
          } else if (bits != port) {
            if (second_port) return false;
            second_port = true;
            port = bits;
          }
          break;
        }
        case kBack:
          stage = kBacks;
          break;
        case kAlone:
          return false;
      }
    }
    return cur == kNoPos || opened;
  }

 private:
  // Whether a port's op of a loop is one of its back edges (last in it).
  static bool back_edge(OpConnectDecoration& op) {
    return is(op, Kind::NextIteration) ||
           (is(op, Kind::MergePort) && op.input_ops().size() == 1 && op.input_ops()[0] &&
            is(*ptr(op.input_ops()[0]), Kind::NextIteration));
  }

  OpConnectDecoration& at(uint32_t i) const { return _list.item(i); }
  static OpConnectDecoration& conn(OpDecorationBase* d) { return *static_cast<OpConnectDecoration*>(d); }

  OpsConnectManager& _list;
  const uint32_t _n;
};

}  // namespace

bool sequencer_detail::simple_blocks_in_order(OpsConnectManager& list) { return BlockForm(list).simple_blocks_in_order(); }

}  // namespace quarlix
