// Small hand-made ops for the grouping, sequencing and packaging tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "quarlix/ops/core/ops_base.h"

namespace qtest {

// An op of any type and device that records the links it is given instead
// of calling the command library.
class TestOp : public quarlix::OpsBase {
 public:
  TestOp(std::string name, std::string type, std::string device)
      : OpsBase(std::move(name), nullptr) {
    set_type(std::move(type));
    _device = std::move(device);
  }
  void set_next_exec_op(const quarlix::OpPtr& op) override {
    ++link_calls;
    linked_to = op;
  }
  int link_calls = 0;
  quarlix::OpPtr linked_to;
};

// A new op, appended to the program order.
inline quarlix::OpRef<TestOp> new_op(const std::string& name, const std::string& type = "Test",
                                     const std::string& device = "npu") {
  auto op = quarlix::make_op<TestOp>(name, type, device);
  op->gen_op_id();
  return op;
}

// One edge from `from` into the next input slot of `to`.
inline void connect(const quarlix::OpPtr& from, const quarlix::OpPtr& to) {
  to->input_ops().push_back(from);
  from->output_ops().push_back(to);
}

}  // namespace qtest
