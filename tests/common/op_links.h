// Plain hand-built ops and checks of the links between ops, for the tests of
// the op model and of graph import.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "op_test_util.h"
#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/core/ops_ref_base.h"

namespace optest {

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

inline std::size_t count_of(const OpList& list, const OpPtr& op) {
  std::size_t n = 0;
  for (const OpPtr& o : list) n += o.get() == op.get();
  return n;
}

inline bool holds(const OpList& list, const OpPtr& op) { return count_of(list, op) != 0; }

// Links on both sides agree: every producer a consumer reads lists that
// consumer, and every consumer an op lists reads that op.
inline void expect_links_consistent(const OpList& ops) {
  for (const OpPtr& x : ops) {
    for (const OpPtr& in : x->input_ops())
      EXPECT_TRUE(holds(in->output_ops(), x)) << x->name() << " reads " << in->name() << ", which does not list it";
    for (const OpPtr& out : x->output_ops())
      EXPECT_TRUE(holds(out->input_ops(), x)) << x->name() << " lists " << out->name() << ", which does not read it";
  }
}

// As graph import links: every edge is seen from both ends the same number
// of times (a producer lists a consumer once for each slot that reads it).
inline void expect_links_symmetric(const OpList& ops) {
  for (const OpPtr& x : ops) {
    for (const OpPtr& in : x->input_ops())
      EXPECT_EQ(count_of(x->input_ops(), in), count_of(in->output_ops(), x))
          << x->name() << "/" << x->type() << " and its input " << in->name() << "/" << in->type();
  }
}

// "name/type" of each op: tells a companion from its op of the same name.
inline std::vector<std::string> name_types(const OpList& ops) {
  std::vector<std::string> out;
  for (const OpPtr& o : ops) out.push_back(o->name() + "/" + o->type());
  return out;
}

// The names of OPS_SEQUENCE, in program order.
inline std::vector<std::string> sequence_names() { return names(quarlix::OpsBase::OPS_SEQUENCE.to_vector()); }

}  // namespace optest
