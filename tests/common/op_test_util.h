// Helpers of the op tests: a loaded configuration and command library
// session in a private directory, hand-built ops and links, a small driver
// that runs the compile steps over a list of ops as the pipeline does, and
// the decoded files the library wrote.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/support/memmap.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "error_text.h"
#include "test_helper.h"

namespace optest {

using quarlix::NdArray;
using quarlix::OpList;
using quarlix::OpPtr;
using quarlix::Shape;

// What the command library wrote during a session.
struct Output {
  std::vector<qxfile::Command> npu;
  qxfile::OpStream ops;
  std::vector<uint8_t> cpu;  // prepared CPU image

  // The command written at `offset`.
  const qxfile::Command& at(int64_t offset) const {
    for (const auto& c : npu)
      if (c.offset == offset) return c;
    throw std::runtime_error("no command at " + std::to_string(offset));
  }
};

// The data mode of a session.
struct Mode {
  bool zrk = false;  // 16-bit data
  bool npu = true;   // ACT_FUNC_USE_NPU
};

// A loaded configuration and an open library session.
class Session {
 public:
  explicit Session(bool zrk = false) : Session(Mode{zrk, true}) {}
  explicit Session(Mode mode) {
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
    const int32_t rc = quarlix::cmdlink::zvnet_cmd_init(dir_.file("npu.bin").c_str(), dir_.file("cpu.bin").c_str(),
                                                        dir_.file("op.bin").c_str(), &cmd_para);
    EXPECT_EQ(rc, 0);
  }

  // Flushes the session and decodes the three files.
  Output finish() {
    quarlix::cmdlink::CmdFlushInfo info{};
    EXPECT_EQ(quarlix::cmdlink::zvnet_cmd_flush(&info), 0);
    Output out;
    out.npu = qxfile::decode_npu(qxfile::read_file(dir_.file("npu.bin")));
    out.ops = qxfile::decode_ops(qxfile::read_file(dir_.file("op.bin")));
    out.cpu = qxfile::read_file(dir_.file("cpu.bin"));
    return out;
  }

 private:
  qtest::TempDir dir_;
};

// An attribute map that lives until the process ends, from the text of a
// NodeDef's attr entries.
inline const quarlix::AttrMap* attrs(const std::string& text) {
  static auto& keep = *new std::vector<tensorflow::NodeDef*>();
  auto* node = new tensorflow::NodeDef();
  keep.push_back(node);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, node)) << text;
  return &node->attr();
}

// A Const from the text of its tensor.
inline quarlix::OpRef<quarlix::OpsConst> konst(const std::string& name, const std::string& tensor) {
  return quarlix::make_op<quarlix::OpsConst>(name, attrs("attr { key: \"value\" value { tensor { " + tensor + " } } }"));
}

// Tensor texts.
inline std::string dims_text(const Shape& dims) {
  std::string s = "tensor_shape { ";
  for (int64_t d : dims) s += "dim { size: " + std::to_string(d) + " } ";
  return s + "} ";
}
inline std::string ints_tensor(const Shape& dims, const std::vector<int64_t>& v) {
  std::string s = "dtype: DT_INT32 " + dims_text(dims);
  for (int64_t x : v) s += "int_val: " + std::to_string(x) + " ";
  return s;
}
inline std::string floats_tensor(const Shape& dims, const std::vector<double>& v) {
  std::string s = "dtype: DT_FLOAT " + dims_text(dims);
  for (double x : v) s += "float_val: " + std::to_string(x) + " ";
  return s;
}

// A shaped op computed on the device (no compile-time value).
inline OpPtr device_op(const std::string& name, const Shape& shape, const std::string& type = "Relu") {
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->set_type(type);
  op->_device = "npu";
  op->_shape = shape;
  op->_size = 4;
  return op;
}

// A compile-time value that no Const can give (an empty tensor, say).
inline OpPtr prepared_op(const std::string& name, const Shape& shape, NdArray value) {
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->_shape = shape;
  op->_value = std::move(value);
  op->_content_prepared = true;
  return op;
}

// `consumer` reads `inputs` in slot order; each input lists it once per slot.
inline void feed(const OpPtr& consumer, const OpList& inputs) {
  for (const OpPtr& in : inputs) {
    consumer->_input_ops.push_back(in);
    in->_output_ops.push_back(consumer);
  }
}

inline std::vector<std::string> names(const OpList& ops) {
  std::vector<std::string> out;
  for (const OpPtr& o : ops) out.push_back(o->name());
  return out;
}

// Shape inference and folding as the pipeline runs them: sweeps of
// gen_shape over the pending ops, prepare_content right after each success.
// Model inputs take `input_shape`/`input_data`. Ops numbered in list order.
inline void infer(const OpList& ops, const quarlix::Value& input_shape = quarlix::Value(),
                  const quarlix::Value& input_data = quarlix::Value()) {
  for (const OpPtr& op : ops)
    if (!quarlix::OpsBase::OPS_SEQUENCE.position(op.get())) op->gen_op_id();
  std::vector<OpPtr> pending = ops;
  for (int sweep = 0; sweep < 10 && !pending.empty(); ++sweep) {
    std::vector<OpPtr> left;
    for (const OpPtr& op : pending) {
      bool done;
      if (auto* ph = dynamic_cast<quarlix::OpsPlaceholder*>(op.get()))
        done = ph->gen_shape(input_shape, input_data);
      else
        done = op->gen_shape();
      if (done)
        op->prepare_content();
      else
        left.push_back(op);
    }
    pending = left;
  }
  ASSERT_TRUE(pending.empty()) << "ops left without a shape";
}

// Command generation for one group as the pipeline runs it: roles already
// set by the caller (io_type), data of the data-level ops first, then
// commands and op records in list order.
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

inline int64_t cursor(const char* key) { return quarlix::AddrManager::get_all_addr().at(key); }

// The value's elements as doubles (bool 0/1); empty when there is none.
inline std::vector<double> values(const OpPtr& op) {
  const quarlix::OpValue& v = op->value();
  return v ? v->to_doubles() : std::vector<double>{};
}

// The text of the CompileError `step` throws ("" when it throws none).
inline std::string error_of(const std::function<void()>& step) { return qtest::error_text<quarlix::CompileError>(step); }

}  // namespace optest
