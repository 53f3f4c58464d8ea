// Helpers of the binary-op tests: a loaded configuration and an open command
// library session in a private directory, hand-built input ops, the compile
// steps as the pipeline runs them, and the decoded files the library wrote.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/support/memmap.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "op_test_util.h"
#include "test_helper.h"

namespace bt {

// Shared with the shape family's tests.
using optest::cursor;
using optest::error_of;
using optest::feed;
using optest::values;

using quarlix::NdArray;
using quarlix::OpList;
using quarlix::OpPtr;
using quarlix::Shape;

// The library session, its decoded output and node attributes, as the shape
// family's tests have them.
using optest::attrs;
using optest::Output;
using optest::Session;

inline const quarlix::AttrMap* format_attr(const std::string& fmt) {
  return attrs("attr { key: \"data_format\" value { s: \"" + fmt + "\" } }");
}

// An op of a factory type.
inline OpPtr make(const std::string& type, const std::string& name, const quarlix::AttrMap* a = nullptr) {
  quarlix::OpMaker maker = quarlix::OpsFactory::get_op_by_type(type);
  EXPECT_NE(maker, nullptr) << type;
  return maker(name, a);
}

// A shaped op computed on the device, its data at `addr` of region `addr_type`.
inline OpPtr device_op(const std::string& name, const Shape& shape, int64_t addr = 0,
                       int64_t addr_type = quarlix::cmdlink::CPU_COMMON_ADDR) {
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->set_type("Relu");
  op->_device = "npu";
  op->_shape = shape;
  op->_size = 4;
  op->_cpu_addr = addr;
  op->_cpu_addr_type = addr_type;
  op->gen_op_id();
  return op;
}

// A compile-time constant.
inline OpPtr const_op(const std::string& name, const Shape& shape, NdArray value, int64_t addr = 0) {
  auto op = device_op(name, shape, addr);
  op->set_type("Const");
  op->_device = "ignore";
  op->_value = std::move(value);
  op->_content_prepared = true;
  return op;
}
inline OpPtr const_op(const std::string& name, const Shape& shape, std::vector<double> values, int64_t addr = 0) {
  return const_op(name, shape, NdArray::from_list(std::move(values)), addr);
}


// A new op of `type` reading `inputs`, numbered after them.
inline OpPtr op_of(const std::string& type, const OpList& inputs, const quarlix::AttrMap* a = nullptr,
                   const std::string& name = "op") {
  OpPtr op = make(type, name, a);
  feed(op, inputs);
  op->gen_op_id();
  return op;
}

// gen_shape, then prepare_content when it succeeded.
inline bool shape_and_fold(const OpPtr& op) {
  if (!op->gen_shape()) return false;
  op->prepare_content();
  return true;
}

// Writes the op's commands and record as the pipeline does.
inline void emit(const OpPtr& op, int need_append) {
  op->confirm_cpu_addr_type();
  op->write_op_cmd(need_append);
  op->write_op_info();
}


// Moves the cursor of `key` (a size key) by `bytes`, so addresses are not 0.
inline void advance(const char* size_key, int64_t bytes) {
  quarlix::AddrManager::assign_size({{size_key, bytes}});
}



// The record of the op whose record is the i-th written.
inline const qxfile::OpRecord& record(const Output& out, std::size_t i) { return out.ops.records.at(i); }

}  // namespace bt
