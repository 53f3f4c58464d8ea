#include "quarlix/ops/core/program_order.h"

#include <utility>

#include "quarlix/core/errors.h"

namespace quarlix {

uint32_t ProgramOrder::new_node(OpPtr op) {
  if (nodes_.size() >= NIL - 1) throw CompileError("[BUG] program order is full");
  // xorshift64*: a fixed sequence, so the tree's shape is the same every run.
  seed_ ^= seed_ >> 12;
  seed_ ^= seed_ << 25;
  seed_ ^= seed_ >> 27;
  Node n;
  n.prio = static_cast<uint32_t>((seed_ * 0x2545F4914F6CDD1Dull) >> 32);
  n.op = std::move(op);
  nodes_.push_back(std::move(n));
  return static_cast<uint32_t>(nodes_.size() - 1);
}

void ProgramOrder::pull(uint32_t n) {
  Node& x = nodes_[n];
  x.size = 1 + sz(x.left) + sz(x.right);
  if (x.left != NIL) nodes_[x.left].parent = n;
  if (x.right != NIL) nodes_[x.right].parent = n;
}

void ProgramOrder::split(uint32_t t, std::size_t k, uint32_t& a, uint32_t& b) {
  if (t == NIL) {
    a = b = NIL;
    return;
  }
  const std::size_t left_size = sz(nodes_[t].left);
  if (k <= left_size) {
    uint32_t l = NIL;
    split(nodes_[t].left, k, a, l);
    nodes_[t].left = l;
    pull(t);
    b = t;
  } else {
    uint32_t r = NIL;
    split(nodes_[t].right, k - left_size - 1, r, b);
    nodes_[t].right = r;
    pull(t);
    a = t;
  }
  if (a != NIL) nodes_[a].parent = NIL;
  if (b != NIL) nodes_[b].parent = NIL;
}

uint32_t ProgramOrder::merge(uint32_t a, uint32_t b) {
  if (a == NIL) return b;
  if (b == NIL) return a;
  if (nodes_[a].prio > nodes_[b].prio) {
    nodes_[a].right = merge(nodes_[a].right, b);
    pull(a);
    nodes_[a].parent = NIL;
    return a;
  }
  nodes_[b].left = merge(a, nodes_[b].left);
  pull(b);
  nodes_[b].parent = NIL;
  return b;
}

void ProgramOrder::append(OpPtr op) { insert(nodes_.size(), std::move(op)); }

void ProgramOrder::insert(std::size_t pos, OpPtr op) {
  if (pos > nodes_.size()) throw CompileError("[BUG] program order position out of range");
  const OpsBase* key = op.get();
  const uint32_t n = new_node(std::move(op));
  uint32_t a = NIL;
  uint32_t b = NIL;
  split(root_, pos, a, b);
  root_ = merge(merge(a, n), b);
  nodes_[root_].parent = NIL;
  entries_[key].push_back(n);
}

std::size_t ProgramOrder::rank(uint32_t n) const {
  std::size_t r = sz(nodes_[n].left);
  uint32_t cur = n;
  while (nodes_[cur].parent != NIL) {
    const uint32_t p = nodes_[cur].parent;
    if (nodes_[p].right == cur) r += sz(nodes_[p].left) + 1;
    cur = p;
  }
  return r;
}

std::optional<std::size_t> ProgramOrder::position(const OpsBase* op) const {
  auto it = entries_.find(op);
  if (it == entries_.end()) return std::nullopt;
  std::optional<std::size_t> best;
  for (uint32_t n : it->second) {
    const std::size_t r = rank(n);
    if (!best || r < *best) best = r;
  }
  return best;
}

const ProgramOrder::OpPtr& ProgramOrder::at(std::size_t i) const {
  if (i >= nodes_.size()) throw CompileError("[BUG] program order position out of range");
  uint32_t t = root_;
  for (;;) {
    const std::size_t left_size = sz(nodes_[t].left);
    if (i < left_size) {
      t = nodes_[t].left;
    } else if (i == left_size) {
      return nodes_[t].op;
    } else {
      i -= left_size + 1;
      t = nodes_[t].right;
    }
  }
}

std::vector<ProgramOrder::OpPtr> ProgramOrder::to_vector() const {
  std::vector<OpPtr> out;
  out.reserve(nodes_.size());
  std::vector<uint32_t> stack;
  uint32_t cur = root_;
  while (cur != NIL || !stack.empty()) {
    while (cur != NIL) {
      stack.push_back(cur);
      cur = nodes_[cur].left;
    }
    cur = stack.back();
    stack.pop_back();
    out.push_back(nodes_[cur].op);
    cur = nodes_[cur].right;
  }
  return out;
}

}  // namespace quarlix
