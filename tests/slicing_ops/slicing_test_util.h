// Helpers of the slicing-op tests, on top of the shape-op test helpers: the
// op record of an op, and integer constants.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlix/ops/families/slicing/slicing_ops.h"
#include "op_test_util.h"

namespace sltest {

using namespace optest;

// The op record written for `op` (fails the test when there is none).
inline qxfile::OpRecord record_of(const Output& out, const OpPtr& op) {
  for (const qxfile::OpRecord& r : out.ops.records)
    if (r.op_id == op->op_id()) return r;
  ADD_FAILURE() << "no op record for " << op->name();
  return {};
}

// Words as the op record carries them (32-bit two's complement).
inline std::vector<uint32_t> words(const std::vector<int64_t>& v) {
  std::vector<uint32_t> out;
  for (int64_t x : v) out.push_back(static_cast<uint32_t>(x));
  return out;
}

// A 1-D integer constant.
inline OpPtr ints(const std::string& name, const std::vector<int64_t>& v) {
  return konst(name, ints_tensor({static_cast<int64_t>(v.size())}, v));
}

// A float constant 0, 1, 2, ... of `shape`.
inline OpPtr iota(const std::string& name, const Shape& shape, double start = 0) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  std::vector<double> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(start + static_cast<double>(i));
  return konst(name, floats_tensor(shape, v));
}

inline std::vector<double> seq(std::initializer_list<double> v) { return v; }

}  // namespace sltest
