// Helpers of the unary-op tests on top of the op test helpers (op_test_util.h:
// session, hand-built ops, the compile steps as the pipeline runs them):
// constants from their values, ops placed at an address or without a shape,
// and the series bounds a command carries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "op_test_util.h"
#include "quarlix/ops/families/unary/unary_ops.h"

namespace untest {

// Shared with the other op tests.
using optest::attrs;
using optest::cursor;
using optest::emit;
using optest::error_of;
using optest::expand;
using optest::feed;
using optest::infer;
using optest::Mode;
using optest::Output;
using optest::prepared_op;
using optest::Session;
using optest::values;

using quarlix::NdArray;
using quarlix::OpList;
using quarlix::OpPtr;
using quarlix::Shape;

// Constants from their values.
inline OpPtr konst_f(const std::string& name, const Shape& dims, const std::vector<double>& v) {
  return optest::konst(name, optest::floats_tensor(dims, v));
}
inline OpPtr konst_i(const std::string& name, const Shape& dims, const std::vector<int64_t>& v) {
  return optest::konst(name, optest::ints_tensor(dims, v));
}

// A shaped op computed on the device, with its data at `cpu_addr`.
inline OpPtr device_op(const std::string& name, const Shape& shape, int64_t cpu_addr = 100) {
  return optest::data_at(name, shape, cpu_addr);
}

// An op with no shape yet.
inline OpPtr unshaped_op(const std::string& name) {
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->set_type("Relu");
  return op;
}

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The series bounds a command carried, as 32-bit floats or 16-bit patterns.
inline std::vector<float> span_f32(const qxfile::Command& c) {
  std::vector<float> v(4);
  std::memcpy(v.data(), c.span.data(), 16);
  return v;
}
inline std::vector<uint16_t> span_u16(const qxfile::Command& c) {
  std::vector<uint16_t> v(4);
  std::memcpy(v.data(), c.span.data(), 8);
  return v;
}

}  // namespace untest
