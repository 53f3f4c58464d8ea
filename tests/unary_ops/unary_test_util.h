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
#include "shape_test_util.h"
#include "test_helper.h"

namespace untest {

// Shared with the shape family's tests.
using shtest::cursor;
using shtest::error_of;
using shtest::feed;
using shtest::values;

using quarlix::NdArray;
using quarlix::OpList;
using quarlix::OpPtr;
using quarlix::Shape;

struct Output {
  std::vector<qxfile::Command> npu;
  qxfile::OpStream ops;
};

struct Mode {
  bool zrk = false;
  bool npu = true;  // ACT_FUNC_USE_NPU
};

// A loaded configuration and an open library session.
class Session {
 public:
  explicit Session(Mode mode = {}) {
    qtest::copy_fixture(dir_, "minimal", "model.pb");
    const std::string yaml = std::string("NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n") +
                             "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n" +
                             "ZRK: " + (mode.zrk ? "true" : "false") + "\n" +
                             "ACT_FUNC_USE_NPU: " + (mode.npu ? "true" : "false") + "\n";
    const std::string cfg = qtest::write_config(dir_, yaml);
    quarlix::Mapping para;
    para.set("VERBOSE", false);
    quarlix::Config::parse_config(cfg, quarlix::Value(std::move(para)));
    quarlix::Config::parse_para();
    quarlix::Config::check_config();
    quarlix::cmdlink::load();
    if (quarlix::cmdlink::zvnet_cmd_set_data_element_size)
      quarlix::cmdlink::zvnet_cmd_set_data_element_size(static_cast<int32_t>(quarlix::Config::FLOAT_SIZE));
    quarlix::cmdlink::CmdConfig cmd_para = quarlix::cmdlink::get_cmd_para();
    EXPECT_EQ(quarlix::cmdlink::zvnet_cmd_init(dir_.file("npu.bin").c_str(), dir_.file("cpu.bin").c_str(),
                                               dir_.file("op.bin").c_str(), &cmd_para),
              0);
  }

  // Flushes the session and decodes the files.
  Output finish() {
    quarlix::cmdlink::CmdFlushInfo info{};
    EXPECT_EQ(quarlix::cmdlink::zvnet_cmd_flush(&info), 0);
    Output out;
    out.npu = qxfile::decode_npu(qxfile::read_file(dir_.file("npu.bin")));
    out.ops = qxfile::decode_ops(qxfile::read_file(dir_.file("op.bin")));
    return out;
  }

 private:
  qtest::TempDir dir_;
};

inline const quarlix::AttrMap* attrs(const std::string& text) {
  static auto& keep = *new std::vector<tensorflow::NodeDef*>();
  auto* node = new tensorflow::NodeDef();
  keep.push_back(node);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, node)) << text;
  return &node->attr();
}

inline std::string dims_text(const Shape& dims) {
  std::string s = "tensor_shape { ";
  for (int64_t d : dims) s += "dim { size: " + std::to_string(d) + " } ";
  return s + "} ";
}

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

// An op with a compile-time value that no Const gives (any kind, any shape).
inline OpPtr prepared_op(const std::string& name, const Shape& shape, NdArray value) {
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->_shape = shape;
  op->_value = std::move(value);
  op->_content_prepared = true;
  return op;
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


// Numbers the ops in list order, then shape inference and folding as the
// pipeline runs them.
inline void infer(const OpList& ops) {
  for (const OpPtr& op : ops)
    if (!quarlix::OpsBase::OPS_SEQUENCE.position(op.get())) op->gen_op_id();
  std::vector<OpPtr> pending = ops;
  for (int sweep = 0; sweep < 10 && !pending.empty(); ++sweep) {
    std::vector<OpPtr> left;
    for (const OpPtr& op : pending) {
      if (op->gen_shape())
        op->prepare_content();
      else
        left.push_back(op);
    }
    pending = left;
  }
  ASSERT_TRUE(pending.empty()) << "ops left without a shape";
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

// Command generation for one group, ops in the order given.
inline void emit(const OpList& ops) {
  for (const OpPtr& op : ops) {
    op->confirm_cpu_addr_type();
    op->analyze_cmd_level();
  }
  for (const OpPtr& op : ops)
    if (op->cmd_level() == "WRITE_OP_DATA" || op->cmd_level() == "WRITE_OP_DATA_AND_CMD") op->write_op_data();
  const int64_t group_start = quarlix::AddrManager::get_all_addr().at("NPU_OFFS");
  for (const OpPtr& op : ops) {
    if (op->cmd_level() == "WRITE_OP_CMD" || op->cmd_level() == "WRITE_OP_DATA_AND_CMD") {
      const int append = quarlix::AddrManager::get_all_addr().at("NPU_OFFS") != group_start ? 1 : 0;
      op->write_op_cmd(append);
    }
    op->write_op_info();
  }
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
