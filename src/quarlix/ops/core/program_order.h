// ProgramOrder: the process-wide program order of the ops (OpsBase::OPS_SEQUENCE).
//
// A list of ops that only ever grows: ops are appended, or inserted right
// before or after an op already in it. An op's program-order id is the
// position of the first entry that is that op. The list is kept in a
// size-balanced search tree (a treap with implicit keys), so appending,
// inserting next to an op and finding an op's position all cost O(log n): a
// compile that numbers and splices many ops stays far from quadratic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quarlix {

class OpsBase;

class ProgramOrder {
 public:
  using OpPtr = std::shared_ptr<OpsBase>;

  ProgramOrder() = default;
  ProgramOrder(const ProgramOrder&) = delete;
  ProgramOrder& operator=(const ProgramOrder&) = delete;

  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }

  // Adds `op` at the end.
  void append(OpPtr op);
  // Inserts `op` so that it ends up at position `pos` (0 <= pos <= size()).
  void insert(std::size_t pos, OpPtr op);

  // Position of the first entry that is `op`; no value when `op` has none.
  std::optional<std::size_t> position(const OpsBase* op) const;
  bool contains(const OpsBase* op) const { return entries_.count(op) != 0; }

  // The op at position `i` (i < size()).
  const OpPtr& at(std::size_t i) const;
  // Every entry, in program order.
  std::vector<OpPtr> to_vector() const;

 private:
  static constexpr uint32_t NIL = UINT32_MAX;
  struct Node {
    OpPtr op;
    uint32_t prio;
    uint32_t size = 1;
    uint32_t left = NIL;
    uint32_t right = NIL;
    uint32_t parent = NIL;
  };

  uint32_t sz(uint32_t n) const { return n == NIL ? 0 : nodes_[n].size; }
  void pull(uint32_t n);
  // Splits tree `t` into the first `k` entries and the rest.
  void split(uint32_t t, std::size_t k, uint32_t& a, uint32_t& b);
  uint32_t merge(uint32_t a, uint32_t b);
  std::size_t rank(uint32_t n) const;
  uint32_t new_node(OpPtr op);

  std::vector<Node> nodes_;
  uint32_t root_ = NIL;
  uint64_t seed_ = 0x9E3779B97F4A7C15ull;
  // The entries of every op, by node index (more than one only when an op
  // was numbered twice).
  std::unordered_map<const OpsBase*, std::vector<uint32_t>> entries_;
};

}  // namespace quarlix
