// Helpers of the control-flow and tensor-array op tests, on top of the
// shape-op test helpers (configuration and library session, hand-built ops,
// shape inference and command generation as the pipeline runs them).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "quarlix/ops/families/control/control_ops.h"
#include "op_test_util.h"

namespace cftest {

using namespace optest;
using quarlix::make_op;
using quarlix::OpsBase;

// A Switch reading `data` and `pred`, with its two port companions as graph
// import makes them; each companion feeds the given consumers.
struct SwitchNode {
  quarlix::OpRef<quarlix::OpsSwitch> sw;
  quarlix::OpRef<quarlix::OpsSwitch_1> port0, port1;
};
inline SwitchNode make_switch(const std::string& name, const OpPtr& data, const OpPtr& pred) {
  SwitchNode n;
  n.sw = make_op<quarlix::OpsSwitch>(name, nullptr);
  feed(n.sw, {data, pred});
  n.port0 = make_op<quarlix::OpsSwitch_1>(name, nullptr);
  n.port1 = make_op<quarlix::OpsSwitch_1>(name + ":1", nullptr);
  feed(n.port0, {n.sw});
  feed(n.port1, {n.sw});
  return n;
}

// Execution marking as the pipeline runs it: set_exe_info until it answers.
inline void mark(const OpList& ops) {
  std::vector<OpPtr> pending = ops;
  for (int sweep = 0; sweep < 10 && !pending.empty(); ++sweep) {
    std::vector<OpPtr> left;
    for (const OpPtr& op : pending)
      if (!op->set_exe_info()) left.push_back(op);
    pending = left;
  }
}

// Expansion as the pipeline runs it; returns every op in program order.
inline OpList expand(const OpList& ops) {
  OpList all = ops;
  for (const OpPtr& op : ops) {
    OpPtr cur = op;
    while (cur->need_expand()) {
      std::optional<OpList> made = cur->zv_expand_ops();
      if (!made) break;
      all.insert(all.end(), made->begin(), made->end());
      if (made->size() != 1) break;
      cur = made->front();
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const OpPtr& a, const OpPtr& b) { return a->op_id() < b->op_id(); });
  return all;
}

// The op record of `op` in the decoded op file.
inline const qxfile::OpRecord& record_of(const Output& out, const OpPtr& op) {
  for (const qxfile::OpRecord& r : out.ops.records)
    if (r.op_id == op->op_id()) return r;
  ADD_FAILURE() << "no record of " << op->name();
  static qxfile::OpRecord none;
  return none;
}

// The command at `offset` of the decoded NPU stream.
inline const qxfile::Command* command_at(const Output& out, int64_t offset) {
  for (const qxfile::Command& c : out.npu)
    if (c.offset == offset) return &c;
  return nullptr;
}

// The MCU op type ids of all commands, in stream order.
inline std::vector<uint32_t> mcu_types(const Output& out) {
  std::vector<uint32_t> v;
  for (const qxfile::Command& c : out.npu) v.push_back(c.name == "Mcu" ? c.aux : 0);
  return v;
}

// A node attribute map with a bool attribute.
inline const quarlix::AttrMap* bool_attr(const std::string& key, bool v) {
  return attrs("attr { key: \"" + key + "\" value { b: " + (v ? "true" : "false") + " } }");
}

inline quarlix::OpRef<quarlix::OpsConst> bool_const(const std::string& name, bool v) {
  return konst(name, std::string("dtype: DT_BOOL tensor_shape { } bool_val: ") + (v ? "true" : "false"));
}

}  // namespace cftest
