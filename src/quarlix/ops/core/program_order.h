// ProgramOrder: the process-wide program order of the ops (OpsBase::OPS_SEQUENCE).
//
// A list of ops that only ever grows: ops are appended, or inserted right
// before or after an op already in it. An op's program-order id is the
// position of the first entry that is that op. The list is kept in a
// size-balanced search tree (a treap with implicit keys), so appending,
// inserting next to an op and finding an op's position all cost O(log n): a
// compile that numbers and splices many ops stays far from quadratic.
//
// Entries appended since the last insertion elsewhere wait at the end,
// outside the tree: their node number is their position, and they are linked
// into the tree, all at once along its right spine, only when an insertion
// elsewhere comes (the tree then has the shape the appends one by one would
// have given it).
//
// Memory per entry is one tree node (in blocks that never move), a slot or
// two of an open-addressing index from op to its first node (or, for
// OPS_SEQUENCE, a note in the op itself), and a position; an op entered more
// than once chains its later nodes from the first.
//
// Positions are read far more often than the order changes (every record
// names its op's and its inputs' places), so every node's position is kept
// in a flat table: appending keeps it, an insertion elsewhere drops it, and
// it is taken again by one walk of the tree once enough positions have been
// asked for since (until then a position is counted up the tree).
//
// Insertions next to an op come in long runs with no position asked for in
// between (an expansion pass splices companions next to thousands of ops):
// such an entry, and every entry added after it, waits as a pending node
// that only notes where it goes. The first question about positions settles
// them: a few are linked into the tree one by one; many (or any, when the
// tail is most of the order) are threaded, with the whole order, into one
// list from which the tree and the table of positions are built again in
// one walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarlix/ops/core/address_index.h"
#include "quarlix/ops/core/op_ref.h"

namespace quarlix {

class ProgramOrder {
 public:
  // The order that notes each op's first entry in the op itself
  // (OpsBase::_order_node) rather than in an index of its own: finding an
  // op is a load. Only one order may do so: OPS_SEQUENCE.
  struct NotesInOps {};
  static constexpr NotesInOps kNotesInOps{};
  ProgramOrder() = default;
  explicit ProgramOrder(NotesInOps) : notes_in_ops_(true) {}
  ProgramOrder(const ProgramOrder&) = delete;
  ProgramOrder& operator=(const ProgramOrder&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Adds `op` at the end.
  void append(OpPtr op);
  // Inserts `op` so that it ends up at position `pos` (0 <= pos <= size()).
  void insert(std::size_t pos, OpPtr op);
  // Inserts `op` right after (or before) the first entry of `relative`,
  // without counting its position; false (and nothing changes) when
  // `relative` has no entry.
  bool insert_next_to(const OpsBase* relative, bool after, OpPtr op);

  // Position of the first entry that is `op`; no value when `op` has none.
  std::optional<std::size_t> position(const OpsBase* op) const;
  // The same for the op whose first node is `first` (NIL: none), as an op
  // notes it (OpsBase::_order_node) for the order that notes its ops: in
  // the usual case, one entry and the table of positions whole, a load.
  std::optional<std::size_t> position_of_first_node(uint32_t first) const {
    if (first == NIL) return std::nullopt;
    if (places_valid_ && (!any_repeated_ || node(first).next_same == NIL)) return places_[first];
    return earliest_place(first);
  }
  bool contains(const OpsBase* op) const { return first_node(op) != NIL; }
  // Whether the first entry of `a` comes before the first entry of `b`
  // (a's op id is the smaller); no value when either has no entry. An
  // insertion never moves two entries past each other: while neither op
  // has an entry that waits to be linked in, the order of the entries
  // linked in already tells, and the waiting ones are left waiting.
  std::optional<bool> first_before(const OpsBase* a, const OpsBase* b) const;

  // The op at position `i` (i < size()).
  const OpPtr& at(std::size_t i) const;
  // Every entry, in program order.
  std::vector<OpPtr> to_vector() const;

 private:
  static constexpr uint32_t NIL = AddressIndex::NONE;
  // A pending node keeps in `parent` the node it goes next to (NIL: at the
  // end) and in `size` whether it goes after it (1) or before it (0).
  struct Node {
    OpPtr op;
    uint32_t prio;
    uint32_t size = 1;
    uint32_t left = NIL;
    uint32_t right = NIL;
    uint32_t parent = NIL;
    // The next node that is the same op (NIL: none).
    uint32_t next_same = NIL;
  };
  // Nodes live in fixed blocks: growing never copies or moves a node.
  static constexpr unsigned kBlockBits = 12;
  static constexpr uint32_t kBlockMask = (uint32_t{1} << kBlockBits) - 1;

  Node& node(uint32_t n) { return blocks_[n >> kBlockBits][n & kBlockMask]; }
  const Node& node(uint32_t n) const { return blocks_[n >> kBlockBits][n & kBlockMask]; }
  uint32_t sz(uint32_t n) const { return n == NIL ? 0 : node(n).size; }
  void pull(uint32_t n);
  // Moves node n above its parent, keeping the order.
  void rotate_up(uint32_t n);
  std::size_t rank(uint32_t n) const;
  // The position of node n: from the table when it holds every node.
  std::size_t place(uint32_t n) const { return places_valid_ ? places_[n] : rank(n); }
  // The earliest position of the entries chained from node n.
  std::size_t earliest_place(uint32_t n) const;
  // Takes the table again when the positions asked for since the last
  // insertion would cost more counted up the tree than one walk of it.
  void note_lookup() const;
  uint32_t new_node(OpPtr op);
  // Room for the next block of nodes.
  void add_block();
  // A node for an entry that goes before the end: the tail is linked in
  // first and the table of positions dropped.
  uint32_t new_inner_node(OpPtr op);

  // The first node that is `op`, or NIL.
  uint32_t first_node(const OpsBase* op) const;
  // Room in the index for one more op.
  void reserve_index();
  // Enters node n in the index, chained behind the op's earlier nodes.
  void index_node(uint32_t n);
  // Links the entries waiting at the end into the tree.
  void flush_tail();
  // Hangs the new node n from the tree as a leaf right after (or before)
  // node x, then lifts it by its priority.
  void link_next_to(uint32_t x, bool after, uint32_t n);
  // A new node that waits, next to node x (NIL: at the end), until settle.
  uint32_t new_pending_node(OpPtr op, uint32_t x, bool after);
  // Links the pending nodes into the tree (a const reader calls it first:
  // pending nodes change no answer, only how it is found).
  void settle() const {
    if (settled_ != size_) const_cast<ProgramOrder*>(this)->settle_pending();
  }
  void settle_pending();
  // Settles many pending nodes: threads the whole order into one list (left:
  // previous, right: next), splices them in, and builds the tree and the
  // table of positions from the list.
  void rebuild_with_pending();

  std::vector<std::unique_ptr<Node[]>> blocks_;
  uint32_t size_ = 0;
  uint32_t root_ = NIL;
  // Nodes from tail_first_ up to settled_ wait at the end, outside the tree
  // (which holds the nodes before them): node n of them is at position n.
  uint32_t tail_first_ = 0;
  // Nodes from settled_ on are pending.
  uint32_t settled_ = 0;
  // Room for flush_tail, kept between calls.
  std::vector<uint32_t> spine_;
  uint64_t seed_ = 0x9E3779B97F4A7C15ull;
  // The first node of every op (unused when noted in the ops).
  AddressIndex first_;
  bool notes_in_ops_ = false;
  // Whether any op has more than one entry: until one does, an op's first
  // node is its only one, and its position is read without looking at it.
  bool any_repeated_ = false;
  // Node -> its position, valid while places_valid_; lookups since the
  // table was dropped.
  mutable std::vector<uint32_t> places_;
  mutable bool places_valid_ = true;
  mutable std::size_t lookups_ = 0;
};

}  // namespace quarlix
