// Builders of ops of particular families for the op tests, on top of
// op_test_util.h: convolutions and pools with their node attributes, and a
// Switch with the port companions graph import makes for it.
#pragma once

#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/ops/families/conv/conv_ops.h"

namespace optest {

inline quarlix::OpRef<quarlix::OpsConv2D> conv(const std::string& name, const std::string& format,
                                               const std::string& padding, const std::vector<int64_t>& strides,
                                               const std::string& extra = "") {
  return quarlix::make_op<quarlix::OpsConv2D>(
      name, attrs(str_attr("padding", padding) + ints_attr("strides", strides) + str_attr("data_format", format) + extra));
}

inline quarlix::OpRef<quarlix::OpsMaxPool> maxpool(const std::string& name, const std::string& format,
                                                   const std::string& padding, const std::vector<int64_t>& ksize,
                                                   const std::vector<int64_t>& strides) {
  return quarlix::make_op<quarlix::OpsMaxPool>(
      name, attrs(str_attr("padding", padding) + ints_attr("ksize", ksize) + ints_attr("strides", strides) +
                  str_attr("data_format", format)));
}

// A Switch reading `data` and `pred`, with its two port companions as graph
// import makes them; each companion feeds the given consumers.
struct SwitchNode {
  quarlix::OpRef<quarlix::OpsSwitch> sw;
  quarlix::OpRef<quarlix::OpsSwitch_1> port0, port1;
};
inline SwitchNode make_switch(const std::string& name, const OpPtr& data, const OpPtr& pred) {
  SwitchNode n;
  n.sw = quarlix::make_op<quarlix::OpsSwitch>(name, nullptr);
  feed(n.sw, {data, pred});
  n.port0 = quarlix::make_op<quarlix::OpsSwitch_1>(name, nullptr);
  n.port1 = quarlix::make_op<quarlix::OpsSwitch_1>(name + ":1", nullptr);
  feed(n.port0, {n.sw});
  feed(n.port1, {n.sw});
  return n;
}

}  // namespace optest
