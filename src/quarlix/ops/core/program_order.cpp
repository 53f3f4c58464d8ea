#include "quarlix/ops/core/program_order.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

namespace {

// Calls f(node) for every node of the tree at `root` (NONE: empty), in order.
template <class Left, class Right, class F>
void in_order(uint32_t root, Left left, Right right, F f) {
  std::vector<uint32_t> stack;
  uint32_t cur = root;
  while (cur != AddressIndex::NONE || !stack.empty()) {
    while (cur != AddressIndex::NONE) {
      stack.push_back(cur);
      cur = left(cur);
    }
    cur = stack.back();
    stack.pop_back();
    f(cur);
    cur = right(cur);
  }
}

}  // namespace

void ProgramOrder::add_block() { blocks_.push_back(std::make_unique<Node[]>(std::size_t{kBlockMask} + 1)); }

inline uint32_t ProgramOrder::new_node(OpPtr op) {
  if (size_ >= NIL - 1) throw CompileError("[BUG] program order is full");
  if ((size_ & kBlockMask) == 0) add_block();
  // xorshift64*: a fixed sequence, so the tree's shape is the same every run.
  seed_ ^= seed_ >> 12;
  seed_ ^= seed_ << 25;
  seed_ ^= seed_ >> 27;
  const uint32_t n = size_;
  Node& x = node(n);
  x.prio = static_cast<uint32_t>((seed_ * 0x2545F4914F6CDD1Dull) >> 32);
  x.op = std::move(op);
  ++size_;
  return n;
}

void ProgramOrder::pull(uint32_t n) {
  Node& x = node(n);
  x.size = 1 + sz(x.left) + sz(x.right);
  if (x.left != NIL) node(x.left).parent = n;
  if (x.right != NIL) node(x.right).parent = n;
}

void ProgramOrder::rotate_up(uint32_t n) {
  const uint32_t p = node(n).parent;
  const uint32_t g = node(p).parent;
  if (node(p).left == n) {
    node(p).left = node(n).right;
    node(n).right = p;
  } else {
    node(p).right = node(n).left;
    node(n).left = p;
  }
  pull(p);
  pull(n);
  node(n).parent = g;
  if (g == NIL)
    root_ = n;
  else if (node(g).left == p)
    node(g).left = n;
  else
    node(g).right = n;
}

void ProgramOrder::reserve_index() {
  if (!notes_in_ops_)
    first_.reserve(first_.size() + 1, [this](uint32_t m) -> const void* { return node(m).op.get(); });
}

void ProgramOrder::index_node(uint32_t n) {
  // A later entry of an op already in the order: chained behind the others.
  auto chain = [this, n](uint32_t first) __attribute__((noinline, cold)) {
    any_repeated_ = true;
    uint32_t last = first;
    while (node(last).next_same != NIL) last = node(last).next_same;
    node(last).next_same = n;
  };
  if (notes_in_ops_) {
    // Every op appended while the order is built comes here: one look at
    // the op, with the rest out of the way.
    OpsBase& op = *node(n).op;
    const uint32_t first = op._order_node;
    if (first == NIL) [[likely]]
      op._order_node = n;
    else
      chain(first);
    return;
  }
  [this, n, &chain]() __attribute__((noinline)) {
    const uint32_t first = first_.add(n, [this](uint32_t m) -> const void* { return node(m).op.get(); });
    if (first != NIL) chain(first);
  }();
}

void ProgramOrder::append(OpPtr op) {
  // Behind pending nodes it waits with them.
  if (settled_ != size_) {
    new_pending_node(std::move(op), NIL, true);
    return;
  }
  // Room in the index first: a failure leaves the order as it was.
  reserve_index();
  lookups_ = 0;
  // Waits at the end: every other position stays.
  const uint32_t n = new_node(std::move(op));
  index_node(n);
  settled_ = size_;
  if (places_valid_) places_.push_back(n);
}

uint32_t ProgramOrder::new_pending_node(OpPtr op, uint32_t x, bool after) {
  // Room in the index first: a failure leaves the order as it was.
  reserve_index();
  // Every later position moves.
  places_valid_ = false;
  lookups_ = 0;
  const uint32_t n = new_node(std::move(op));
  Node& p = node(n);
  p.parent = x;
  p.size = after ? 1 : 0;
  index_node(n);
  return n;
}

void ProgramOrder::flush_tail() {
  if (tail_first_ == settled_) return;
  // The tree's right spine, from the root down, is where appended nodes hang;
  // each new node takes over the spine nodes it outranks as its left subtree.
  // Room first: a failure leaves the order as it was.
  spine_.clear();
  for (uint32_t t = root_; t != NIL; t = node(t).right) spine_.push_back(t);
  spine_.reserve(spine_.size() + (settled_ - tail_first_));
  // A node leaving the spine has its subtree complete (the nodes below it on
  // the spine left before it): its size is taken then, each node's once.
  auto leave_spine = [this] {
    const uint32_t t = spine_.back();
    spine_.pop_back();
    Node& x = node(t);
    x.size = 1 + sz(x.left) + sz(x.right);
    return t;
  };
  for (uint32_t n = tail_first_; n < settled_; ++n) {
    Node& x = node(n);
    uint32_t last = NIL;
    while (!spine_.empty() && node(spine_.back()).prio < x.prio) last = leave_spine();
    x.left = last;
    x.right = NIL;
    if (last != NIL) node(last).parent = n;
    if (spine_.empty()) {
      x.parent = NIL;
      root_ = n;
    } else {
      node(spine_.back()).right = n;
      x.parent = spine_.back();
    }
    spine_.push_back(n);
  }
  while (!spine_.empty()) leave_spine();
  tail_first_ = settled_;
}

void ProgramOrder::settle_pending() {
  const std::size_t waiting = size_ - settled_;
  // One at a time each costs a walk down and up the tree, after the tail
  // is linked in; the rebuild a few steps per node of the order, and it
  // takes the table of positions too. So the rebuild pays when the nodes
  // waiting are many, or when the tail is most of the order anyway.
  const std::size_t depth = std::bit_width(size_);
  const std::size_t tail = settled_ - tail_first_;
  if (waiting * depth >= size_ || 2 * tail >= size_) return rebuild_with_pending();
  flush_tail();
  for (uint32_t n = settled_; n < size_; ++n) {
    // In the order they came: the node each goes next to is linked by then.
    Node& p = node(n);
    uint32_t x = p.parent;
    bool after = p.size != 0;
    p.parent = NIL;
    p.size = 1;
    if (root_ == NIL) {
      root_ = n;
      continue;
    }
    if (x == NIL) {
      // At the end: after the last node of the tree.
      x = root_;
      while (node(x).right != NIL) x = node(x).right;
      after = true;
    }
    link_next_to(x, after, n);
  }
  settled_ = size_;
  tail_first_ = size_;
}

void ProgramOrder::rebuild_with_pending() {
  // Room first: a failure leaves the order as it was.
  places_.resize(size_);
  // The settled nodes in order, threaded into a list: the tree's first (for
  // a moment in the table, as the walk needs their links), then the tail's.
  uint32_t count = 0;
  if (root_ != NIL) {
    uint32_t t = root_;
    while (node(t).left != NIL) t = node(t).left;
    while (t != NIL) {
      places_[count++] = t;
      if (node(t).right != NIL) {
        t = node(t).right;
        while (node(t).left != NIL) t = node(t).left;
      } else {
        uint32_t p = node(t).parent;
        while (p != NIL && node(p).right == t) {
          t = p;
          p = node(p).parent;
        }
        t = p;
      }
    }
  }
  uint32_t head = count != 0 ? places_[0] : NIL;
  uint32_t last = NIL;
  for (uint32_t i = 0; i < count; ++i) {
    Node& x = node(places_[i]);
    x.left = last;
    x.right = i + 1 < count ? places_[i + 1] : NIL;
    last = places_[i];
  }
  if (tail_first_ != settled_) {
    // The tail's nodes follow one another by number: threaded a block of
    // nodes at a time.
    (last != NIL ? node(last).right : head) = tail_first_;
    for (uint32_t n = tail_first_; n < settled_;) {
      Node* block = blocks_[n >> kBlockBits].get();
      const uint32_t end = std::min(settled_, (n | kBlockMask) + 1);
      for (; n < end; ++n) {
        Node& x = block[n & kBlockMask];
        x.left = n - 1;
        x.right = n + 1;
      }
    }
    node(tail_first_).left = last;
    last = settled_ - 1;
    node(last).right = NIL;
  }
  // The pending nodes spliced in as they came.
  for (uint32_t n = settled_; n < size_; ++n) {
    Node& p = node(n);
    // Between the node before it and the one after it: before x is after
    // the node before x (NIL: at the front), at the end after the last.
    const uint32_t x = p.parent;
    const uint32_t before = x == NIL ? last : p.size != 0 ? x : node(x).left;
    const uint32_t after = before != NIL ? node(before).right : head;
    p.left = before;
    p.right = after;
    (before != NIL ? node(before).right : head) = n;
    (after != NIL ? node(after).left : last) = n;
  }
  // The tree from the list as flush_tail builds it from the tail, its right
  // spine walked up by the parent links; and every node's position. A node
  // leaves the spine with its subtree complete: its size is taken then.
  root_ = NIL;
  uint32_t spine = NIL;  // the lowest node of the right spine
  uint32_t spine_prio = 0;
  uint32_t pos = 0;
  uint32_t* const places = places_.data();
  for (uint32_t n = head; n != NIL;) {
    Node& x = node(n);
    const uint32_t next = x.right;
    const uint32_t prio = x.prio;
    places[n] = pos++;
    uint32_t lower = NIL;
    uint32_t lower_size = 0;
    while (spine != NIL && spine_prio < prio) {
      Node& s = node(spine);
      // Its right subtree is the node that left the spine before it.
      s.size = 1 + (s.left != NIL ? node(s.left).size : 0) + lower_size;
      lower = spine;
      lower_size = s.size;
      spine = s.parent;
      spine_prio = spine != NIL ? node(spine).prio : 0;
    }
    x.left = lower;
    x.right = NIL;
    if (lower != NIL) node(lower).parent = n;
    x.parent = spine;
    if (spine == NIL)
      root_ = n;
    else
      node(spine).right = n;
    spine = n;
    spine_prio = prio;
    n = next;
  }
  for (uint32_t lower_size = 0; spine != NIL;) {
    Node& s = node(spine);
    s.size = 1 + (s.left != NIL ? node(s.left).size : 0) + lower_size;
    lower_size = s.size;
    spine = s.parent;
  }
  if (pos != size_) throw CompileError("[BUG] program order lost an entry while settling");
  settled_ = size_;
  tail_first_ = size_;
  places_valid_ = true;
  lookups_ = 0;
}

uint32_t ProgramOrder::new_inner_node(OpPtr op) {
  // Room in the index first: a failure leaves the order as it was.
  reserve_index();
  flush_tail();
  // Every later position moves.
  places_valid_ = false;
  lookups_ = 0;
  const uint32_t n = new_node(std::move(op));
  tail_first_ = size_;
  settled_ = size_;
  return n;
}

void ProgramOrder::insert(std::size_t pos, OpPtr op) {
  if (pos > size_) throw CompileError("[BUG] program order position out of range");
  if (pos == size_) return append(std::move(op));
  settle();
  const uint32_t n = new_inner_node(std::move(op));
  // Down to the leaf the new node hangs from (every subtree passed grows by
  // one), then up by rotations while it outranks its parent.
  if (root_ == NIL) {
    root_ = n;
  } else {
    uint32_t t = root_;
    std::size_t k = pos;
    for (;;) {
      Node& x = node(t);
      ++x.size;
      const std::size_t left_size = sz(x.left);
      uint32_t& child = k <= left_size ? x.left : x.right;
      if (k > left_size) k -= left_size + 1;
      if (child == NIL) {
        child = n;
        break;
      }
      t = child;
    }
    node(n).parent = t;
    while (node(n).parent != NIL && node(n).prio > node(node(n).parent).prio) rotate_up(n);
  }
  index_node(n);
}

void ProgramOrder::link_next_to(uint32_t x, bool after, uint32_t n) {
  // The leaf spot next to x: its free child on that side, else the far end
  // of that subtree towards x.
  uint32_t t = x;
  uint32_t* slot = after ? &node(t).right : &node(t).left;
  while (*slot != NIL) {
    t = *slot;
    slot = after ? &node(t).left : &node(t).right;
  }
  *slot = n;
  node(n).parent = t;
  // Every subtree on the way up grows by one.
  for (uint32_t p = t; p != NIL; p = node(p).parent) ++node(p).size;
  while (node(n).parent != NIL && node(n).prio > node(node(n).parent).prio) rotate_up(n);
}

bool ProgramOrder::insert_next_to(const OpsBase* relative, bool after, OpPtr op) {
  uint32_t x = first_node(relative);
  if (x == NIL) return false;
  if (node(x).next_same != NIL) {
    // An op entered more than once: its place is its earliest entry's.
    insert(*position(relative) + (after ? 1 : 0), std::move(op));
    return true;
  }
  if (after && settled_ == size_ && x >= tail_first_ && x == size_ - 1) {
    // The last entry: an append.
    append(std::move(op));
    return true;
  }
  new_pending_node(std::move(op), x, after);
  return true;
}

std::size_t ProgramOrder::rank(uint32_t n) const {
  if (n >= tail_first_) return n;
  std::size_t r = sz(node(n).left);
  uint32_t cur = n;
  while (node(cur).parent != NIL) {
    const uint32_t p = node(cur).parent;
    if (node(p).right == cur) r += sz(node(p).left) + 1;
    cur = p;
  }
  return r;
}

uint32_t ProgramOrder::first_node(const OpsBase* op) const {
  if (notes_in_ops_) return op ? op->_order_node : NIL;
  return first_.find(op, [this](uint32_t n) -> const void* { return node(n).op.get(); });
}

void ProgramOrder::note_lookup() const {
  if (places_valid_) return;
  // A walk up the tree passes about log2(size) nodes, the table's walk every
  // node twice.
  const std::size_t depth = size_ > 1 ? std::bit_width(size_) : 1;
  if (++lookups_ * depth < 2 * std::size_t{size_}) return;
  places_.resize(size_);
  uint32_t k = 0;
  in_order(root_, [this](uint32_t n) { return node(n).left; }, [this](uint32_t n) { return node(n).right; },
           [&](uint32_t n) { places_[n] = k++; });
  for (uint32_t n = tail_first_; n < size_; ++n) places_[n] = n;
  places_valid_ = true;
}

std::optional<std::size_t> ProgramOrder::position(const OpsBase* op) const {
  return position_of_first_node(first_node(op));
}

std::optional<bool> ProgramOrder::first_before(const OpsBase* a, const OpsBase* b) const {
  const uint32_t x = first_node(a);
  const uint32_t y = first_node(b);
  if (x == NIL || y == NIL) return std::nullopt;
  // Nodes before settled_ are in the tree or the tail: rank() counts their
  // positions among those alone. An op with later entries may have one
  // waiting: its position is settled first.
  if (x < settled_ && y < settled_ && (!any_repeated_ || (node(x).next_same == NIL && node(y).next_same == NIL))) {
    if (places_valid_) return places_[x] < places_[y];
    return rank(x) < rank(y);
  }
  return earliest_place(x) < earliest_place(y);
}

std::size_t ProgramOrder::earliest_place(uint32_t n) const {
  settle();
  if (!places_valid_) note_lookup();
  std::size_t best = place(n);
  for (n = node(n).next_same; n != NIL; n = node(n).next_same) best = std::min(best, place(n));
  return best;
}

const OpPtr& ProgramOrder::at(std::size_t i) const {
  if (i >= size_) throw CompileError("[BUG] program order position out of range");
  settle();
  if (i >= tail_first_) return node(static_cast<uint32_t>(i)).op;
  uint32_t t = root_;
  for (;;) {
    const std::size_t left_size = sz(node(t).left);
    if (i < left_size) {
      t = node(t).left;
    } else if (i == left_size) {
      return node(t).op;
    } else {
      i -= left_size + 1;
      t = node(t).right;
    }
  }
}

std::vector<OpPtr> ProgramOrder::to_vector() const {
  settle();
  std::vector<OpPtr> out;
  out.reserve(size_);
  in_order(root_, [this](uint32_t n) { return node(n).left; }, [this](uint32_t n) { return node(n).right; },
           [&](uint32_t n) { out.push_back(node(n).op); });
  for (uint32_t n = tail_first_; n < size_; ++n) out.push_back(node(n).op);
  return out;
}

}  // namespace quarlix
