// Helpers of the softmax, reduction and moments tests, on top of the
// shape-op test helpers (session, hand-built ops, shape pass, emission).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/config/config.h"
#include "quarlix/ops/families/softmax/reduce_ops.h"
#include "quarlix/ops/families/softmax/softmax_ops.h"

namespace smtest {

using namespace optest;

// The expansion pass: every op that needs it is expanded, and the single op
// an expansion returns is expanded again while it needs it. New ops follow
// their origin in the list; the list ends sorted by program order.
inline void expand(OpList& ops) {
  OpList out;
  for (const OpPtr& op : ops) {
    out.push_back(op);
    OpPtr cur = op;
    while (cur->need_expand()) {
      std::optional<OpList> made = cur->zv_expand_ops();
      if (!made || made->empty()) break;
      for (const OpPtr& m : *made) out.push_back(m);
      if (made->size() != 1) break;
      cur = (*made)[0];
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const OpPtr& a, const OpPtr& b) { return a->op_id() < b->op_id(); });
  ops = out;
}

// The commands of one kind, in stream order.
inline std::vector<qxfile::Command> of_kind(const std::vector<qxfile::Command>& cmds, const std::string& name) {
  std::vector<qxfile::Command> out;
  for (const qxfile::Command& c : cmds)
    if (c.name == name) out.push_back(c);
  return out;
}

// The command at NPU offset `offset` (fails the test when there is none).
inline const qxfile::Command& at(const std::vector<qxfile::Command>& cmds, int64_t offset) {
  for (const qxfile::Command& c : cmds)
    if (c.offset == offset) return c;
  ADD_FAILURE() << "no command at " << offset;
  static qxfile::Command none;
  return none;
}

// Operand fields as one comparable triple.
struct Vec {
  uint32_t addr_type;
  int64_t offset;
  uint32_t length;
  bool operator==(const Vec&) const = default;
};
inline Vec vec_of(const qxfile::Operand& o) { return Vec{o.addr_type, o.offset, o.length}; }
inline std::ostream& operator<<(std::ostream& os, const Vec& v) {
  return os << "{" << v.addr_type << ", " << v.offset << ", " << v.length << "}";
}

}  // namespace smtest

namespace smtest {

// The commands of one kind that lie in [from, to) of the NPU stream.
inline std::vector<qxfile::Command> of_kind_in(const std::vector<qxfile::Command>& cmds, const std::string& name,
                                               int64_t from, int64_t to) {
  std::vector<qxfile::Command> out;
  for (const qxfile::Command& c : cmds)
    if (c.name == name && c.offset >= from && c.offset < to) out.push_back(c);
  return out;
}

// An axes input with the given values and no Const behind it (a Const
// cannot hold an empty list).
inline OpPtr axes_op(const std::string& name, const std::vector<int64_t>& axes) {
  return prepared_op(name, Shape{static_cast<int64_t>(axes.size())}, quarlix::NdArray::from_int_list(axes));
}

}  // namespace smtest
