// Helpers of the convolution-family tests, on top of the shape-op test
// helpers (loaded session, constants, device ops, the compile steps).
#pragma once

#include <string>
#include <vector>

#include "quarlix/ops/families/conv/conv_ops.h"
#include "op_test_util.h"

namespace cvtest {

using namespace optest;

inline std::string ints_attr(const std::string& key, const std::vector<int64_t>& v) {
  std::string s = "attr { key: \"" + key + "\" value { list { ";
  for (int64_t x : v) s += "i: " + std::to_string(x) + " ";
  return s + "} } } ";
}
inline std::string str_attr(const std::string& key, const std::string& v) {
  return "attr { key: \"" + key + "\" value { s: \"" + v + "\" } } ";
}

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

// 0, 1, 2, ... n-1
inline std::vector<double> iota(int64_t n) {
  std::vector<double> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(static_cast<double>(i));
  return v;
}

inline int64_t count(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// A constant of `shape` holding 0, 1, 2, ...
inline OpPtr iota_const(const std::string& name, const Shape& shape) {
  return konst(name, floats_tensor(shape, iota(count(shape))));
}

// A device op at CPU address `addr` of the common region.
inline OpPtr data_at(const std::string& name, const Shape& shape, int64_t addr) {
  OpPtr op = device_op(name, shape);
  op->_cpu_addr = addr;
  op->_cpu_start_addr = addr;
  return op;
}

// Advances the address map so that the cursors are not all 0.
inline void advance(int64_t common, int64_t npu_unused = 0, int64_t out = 0) {
  (void)npu_unused;
  quarlix::AddrManager::assign_size({{"CPU_COMMON_SIZE", common}, {"CPU_OUT_SIZE", out}});
}

inline std::vector<int32_t> dims(const qxfile::Operand& o) { return {o.dims.begin(), o.dims.end()}; }

}  // namespace cvtest
