// Helpers of the op tests: a loaded configuration and command library
// session in a private directory, hand-built ops and links, node attribute
// texts, small drivers that run the compile steps over a list of ops as the
// pipeline does, and the decoded files the library wrote.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode.h"
#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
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

// The series bounds a command carries, as 32-bit floats or (16-bit data)
// as 16-bit patterns.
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
  for (double x : v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", x);  // nine digits: every float exactly
    s += std::string("float_val: ") + text + " ";
  }
  return s;
}

// Attribute entry texts, for attrs().
inline std::string str_attr(const std::string& key, const std::string& v) {
  return "attr { key: \"" + key + "\" value { s: \"" + v + "\" } } ";
}
inline std::string ints_attr(const std::string& key, const std::vector<int64_t>& v) {
  std::string s = "attr { key: \"" + key + "\" value { list { ";
  for (int64_t x : v) s += "i: " + std::to_string(x) + " ";
  return s + "} } } ";
}
inline std::string bool_attr_text(const std::string& key, bool v) {
  return "attr { key: \"" + key + "\" value { b: " + (v ? "true" : "false") + " } } ";
}
inline const quarlix::AttrMap* bool_attr(const std::string& key, bool v) { return attrs(bool_attr_text(key, v)); }
inline const quarlix::AttrMap* format_attr(const std::string& fmt) { return attrs(str_attr("data_format", fmt)); }

// The number of elements of `s`.
inline int64_t count(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// Constants: a 1-D int32 one, a bool scalar, a float one of `shape` holding
// start, start + 1, ...
inline OpPtr ints(const std::string& name, const std::vector<int64_t>& v) {
  return konst(name, ints_tensor({static_cast<int64_t>(v.size())}, v));
}
inline quarlix::OpRef<quarlix::OpsConst> bool_const(const std::string& name, bool v) {
  return konst(name, std::string("dtype: DT_BOOL tensor_shape { } bool_val: ") + (v ? "true" : "false"));
}
inline OpPtr iota_const(const std::string& name, const Shape& shape, double start = 0) {
  std::vector<double> v;
  for (int64_t i = 0; i < count(shape); ++i) v.push_back(start + static_cast<double>(i));
  return konst(name, floats_tensor(shape, v));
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

// An op with no shape yet (a Relu).
inline OpPtr unshaped_op(const std::string& name) {
  auto op = quarlix::make_op<quarlix::OpsBase>(name, nullptr);
  op->set_type("Relu");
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

// An op of factory type `type`.
inline OpPtr make(const std::string& type, const std::string& name, const quarlix::AttrMap* a = nullptr) {
  quarlix::OpMaker maker = quarlix::OpsFactory::get_op_by_type(type);
  EXPECT_NE(maker, nullptr) << type;
  return maker(name, a);
}

// A shaped op computed on the device whose data lies at `addr` (its start
// too).
inline OpPtr data_at(const std::string& name, const Shape& shape, int64_t addr) {
  OpPtr op = device_op(name, shape);
  op->_cpu_addr = addr;
  op->_cpu_start_addr = addr;
  return op;
}

// A numbered device op whose data lies at `addr` of region `addr_type`.
inline OpPtr placed_op(const std::string& name, const Shape& shape, int64_t addr = 0,
                       int64_t addr_type = quarlix::cmdlink::CPU_COMMON_ADDR) {
  OpPtr op = device_op(name, shape);
  op->_cpu_addr = addr;
  op->_cpu_addr_type = addr_type;
  op->gen_op_id();
  return op;
}

// A numbered compile-time constant of `shape`, placed as placed_op places.
inline OpPtr const_op(const std::string& name, const Shape& shape, NdArray value, int64_t addr = 0) {
  OpPtr op = placed_op(name, shape, addr);
  op->set_type("Const");
  op->_device = "ignore";
  op->_value = std::move(value);
  op->_content_prepared = true;
  return op;
}
inline OpPtr const_op(const std::string& name, const Shape& shape, std::vector<double> values, int64_t addr = 0) {
  return const_op(name, shape, NdArray::from_list(std::move(values)), addr);
}

// `consumer` reads `inputs` in slot order; each input lists it once per slot.
inline void feed(const OpPtr& consumer, const OpList& inputs) {
  for (const OpPtr& in : inputs) {
    consumer->_input_ops.push_back(in);
    in->_output_ops.push_back(consumer);
  }
}

// A new numbered op of factory type `type` reading `inputs`.
inline OpPtr op_of(const std::string& type, const OpList& inputs, const quarlix::AttrMap* a = nullptr,
                   const std::string& name = "op") {
  OpPtr op = make(type, name, a);
  feed(op, inputs);
  op->gen_op_id();
  return op;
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

// gen_shape, then prepare_content when it succeeded.
inline bool shape_and_fold(const OpPtr& op) {
  if (!op->gen_shape()) return false;
  op->prepare_content();
  return true;
}

// Writes one op's commands and record as the pipeline does.
inline void emit(const OpPtr& op, int need_append) {
  op->confirm_cpu_addr_type();
  op->write_op_cmd(need_append);
  op->write_op_info();
}

// Execution marking as the pipeline runs it: set_exe_info until it answers.
inline void mark(const OpList& ops) {
  std::vector<OpPtr> pending = ops;
  for (int sweep = 0; sweep < 10 && !pending.empty(); ++sweep) {
    std::vector<OpPtr> left;
    for (const OpPtr& op : pending)
      if (!op->set_exe_info()) left.push_back(op);
    pending = left;
  }
}

// The expansion pass as the pipeline runs it: each op that needs it is
// expanded, and the single op an expansion makes is expanded in turn while
// it needs it; the new ops follow their origin.
inline OpList expand(const OpList& ops) {
  OpList out;
  for (const OpPtr& op : ops) {
    out.push_back(op);
    OpPtr cur = op;
    while (cur->need_expand()) {
      std::optional<OpList> made = cur->zv_expand_ops();
      if (!made) {
        ADD_FAILURE() << cur->name() << " needs expanding but has no expansion";
        break;
      }
      out.insert(out.end(), made->begin(), made->end());
      if (made->size() != 1) break;
      cur = made->front();
    }
  }
  return out;
}

// The ops in program order (by op id; every op must be numbered).
inline OpList in_op_order(OpList ops) {
  std::stable_sort(ops.begin(), ops.end(), [](const OpPtr& a, const OpPtr& b) { return a->op_id() < b->op_id(); });
  return ops;
}

// Moves the cursor of `size_key` by `bytes`, so addresses are not 0.
inline void advance(const char* size_key, int64_t bytes) { quarlix::AddrManager::assign_size({{size_key, bytes}}); }

inline int64_t cursor(const char* key) { return quarlix::AddrManager::get_all_addr().at(key); }

// The value's elements as doubles (bool 0/1); empty when there is none.
inline std::vector<double> values(const OpPtr& op) {
  const quarlix::OpValue& v = op->value();
  return v ? v->to_doubles() : std::vector<double>{};
}

// The op record written for `op` (fails the test when there is none).
inline qxfile::OpRecord record_of(const Output& out, const OpPtr& op) {
  for (const qxfile::OpRecord& r : out.ops.records)
    if (r.op_id == op->op_id()) return r;
  ADD_FAILURE() << "no op record for " << op->name();
  return {};
}

// The command at `offset` of `cmds`, or nullptr.
inline const qxfile::Command* command_at(const std::vector<qxfile::Command>& cmds, int64_t offset) {
  for (const qxfile::Command& c : cmds)
    if (c.offset == offset) return &c;
  return nullptr;
}

// The commands of one kind that lie in [from, to) of the NPU stream, in
// stream order.
inline std::vector<qxfile::Command> of_kind(const std::vector<qxfile::Command>& cmds, const std::string& name,
                                            int64_t from = INT64_MIN, int64_t to = INT64_MAX) {
  std::vector<qxfile::Command> out;
  for (const qxfile::Command& c : cmds)
    if (c.name == name && c.offset >= from && c.offset < to) out.push_back(c);
  return out;
}

// The MCU op type ids of all commands, in stream order (0 for an NPU one).
inline std::vector<uint32_t> mcu_types(const Output& out) {
  std::vector<uint32_t> v;
  for (const qxfile::Command& c : out.npu) v.push_back(c.name == "Mcu" ? c.aux : 0);
  return v;
}

// Operand fields, as one comparable value.
struct Vec {
  uint32_t addr_type;
  int64_t offset;
  uint32_t length;
  bool operator==(const Vec&) const = default;
};
inline Vec vec_of(const qxfile::Operand& o) { return Vec{o.addr_type, o.offset, o.length}; }
inline std::ostream& operator<<(std::ostream& os, const Vec& v) {
  return os << "{" << v.addr_type << ", " << v.offset << ", " << v.length << "}";
}
inline std::vector<int32_t> dims(const qxfile::Operand& o) { return {o.dims.begin(), o.dims.end()}; }

// Words as an op record carries them (32-bit two's complement).
inline std::vector<uint32_t> words(const std::vector<int64_t>& v) {
  std::vector<uint32_t> out;
  for (int64_t x : v) out.push_back(static_cast<uint32_t>(x));
  return out;
}

// The text of the CompileError `step` throws ("" when it throws none).
inline std::string error_of(const std::function<void()>& step) { return qtest::error_text<quarlix::CompileError>(step); }

}  // namespace optest
