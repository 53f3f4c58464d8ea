// Helpers of the unary-op tests: a loaded configuration (32-bit or 16-bit
// mode, series ops on the NPU or the MCU) with an open command library
// session, hand-built ops, the compile steps run over a list of ops as the
// pipeline runs them, and the decoded files the library wrote.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/ops/families/unary/unary_ops.h"
#include "quarlix/support/memmap.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "op_test_util.h"
#include "test_helper.h"

namespace untest {

// Shared with the other op tests.
using optest::attrs;
using optest::cursor;
using optest::dims_text;
using optest::emit;
using optest::error_of;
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
  std::string t = "dtype: DT_FLOAT " + dims_text(dims);
  for (double x : v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", x);
    t += std::string("float_val: ") + buf + " ";
  }
  return quarlix::make_op<quarlix::OpsConst>(name, attrs("attr { key: \"value\" value { tensor { " + t + " } } }"));
}
inline OpPtr konst_i(const std::string& name, const Shape& dims, const std::vector<int64_t>& v) {
  std::string t = "dtype: DT_INT32 " + dims_text(dims);
  for (int64_t x : v) t += "int_val: " + std::to_string(x) + " ";
  return quarlix::make_op<quarlix::OpsConst>(name, attrs("attr { key: \"value\" value { tensor { " + t + " } } }"));
}

// A shaped op computed on the device, with its data at `cpu_addr`.
inline OpPtr device_op(const std::string& name, const Shape& shape, int64_t cpu_addr = 100) {
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->set_type("Relu");
  op->_device = "npu";
  op->_shape = shape;
  op->_size = 4;
  op->_cpu_addr = cpu_addr;
  op->_cpu_start_addr = cpu_addr;
  return op;
}

// An op with no shape yet.
inline OpPtr unshaped_op(const std::string& name) {
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->set_type("Relu");
  return op;
}

// The expansion pass: every op that asks is expanded; the new ops follow
// their origin in the returned list.
inline OpList expand(const OpList& ops) {
  OpList out;
  for (const OpPtr& op : ops) {
    out.push_back(op);
    while (op->need_expand()) {
      auto more = op->zv_expand_ops();
      if (!more) break;
      for (const OpPtr& m : *more) out.push_back(m);
    }
  }
  return out;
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
