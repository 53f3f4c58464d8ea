// Small helpers for the op model tests: hand-built ops and link checks.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "op_test_util.h"
#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/core/ops_ref_base.h"

namespace optest {

using quarlix::OpList;
using quarlix::OpPtr;

// A plain op of a given type.
inline OpPtr op(const std::string& name, const std::string& type = "") {
  auto o = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  if (!type.empty()) o->set_type(type);
  return o;
}

// A plain alias op.
inline quarlix::OpRef<quarlix::OpsRefBase> alias(const std::string& name, const std::string& type = "") {
  auto o = quarlix::make_op<quarlix::OpsRefBase>(name, nullptr);
  if (!type.empty()) o->set_type(type);
  return o;
}

inline bool holds(const OpList& list, const OpPtr& op) {
  for (const OpPtr& o : list)
    if (o.get() == op.get()) return true;
  return false;
}

// Links on both sides agree: every producer a consumer reads lists that
// consumer, and every consumer an op lists reads that op.
inline void expect_links_consistent(const OpList& ops) {
  for (const OpPtr& x : ops) {
    for (const OpPtr& in : x->_input_ops)
      EXPECT_TRUE(holds(in->_output_ops, x)) << x->name() << " reads " << in->name() << ", which does not list it";
    for (const OpPtr& out : x->_output_ops)
      EXPECT_TRUE(holds(out->_input_ops, x)) << x->name() << " lists " << out->name() << ", which does not read it";
  }
}

inline std::vector<std::string> sequence_names() {
  return names(quarlix::OpsBase::OPS_SEQUENCE.to_vector());
}

}  // namespace optest
