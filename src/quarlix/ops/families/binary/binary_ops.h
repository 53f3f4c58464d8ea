// Binary elementwise arithmetic and logic ops:
//
//   OpsArith              base of the NPU arithmetic ops (two inputs,
//                         broadcasting, optional MCU broadcast pre-pass)
//     OpsAdd              "Add"      (fuses into a preceding NCHW Conv2D)
//     OpsSub              "Sub"
//     OpsMul              "Mul"
//     OpsBiasAdd          "BiasAdd"  (NHWC on its own; NCHW only fused)
//   OpsAddN               "AddN"     a chain of NPU additions
//   OpsMcuTwoInputs       base of the two-input ops the MCU carries out
//     OpsLogicalAnd/Or/Xor, OpsLess, OpsEqual, OpsSquaredDifference
//     OpsDiv              "Div"      (scalar divisor: NPU multiplication
//       OpsRealDiv        "RealDiv"   bracketed by Div_1 and Div_2)
//   OpsLogicalNot         "LogicalNot"  one MCU command
//   OpsDiv_1, OpsDiv_2    the two MCU steps of the scalar-divisor division
//
// Compile-time values are flat arrays in row-major order of the op's shape.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/core/ops_ref_base.h"

namespace quarlix {

// ------------------------------------------------------------------ arithmetic

class OpsArith : public OpsBase {
 public:
  OpsArith(const std::string& name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  // "npu": one command per repetition of the smaller input; "cpu_npu": the
  // MCU broadcast pre-pass, then one command over the whole output.
  void _calc_common_addr(int need_append) override;

  // BiasAdd's layout attribute as raw bytes; none for the others (and for a
  // BiasAdd without a readable attribute).
  std::optional<OpText> _data_format;
};

class OpsAdd : public OpsArith {
 public:
  OpsAdd(const std::string& name, const AttrMap* attrs);
  // True for an addition of a per-channel constant to the output of an NCHW
  // convolution that nothing else reads.
  bool can_be_merged() override;
  std::pair<OpPtr, OpList> merge() override;

  OpPtr _conv2d_op;
  OpPtr _other_op;
};

class OpsSub : public OpsArith {
 public:
  OpsSub(const std::string& name, const AttrMap* attrs);
};

class OpsMul : public OpsArith {
 public:
  OpsMul(const std::string& name, const AttrMap* attrs);
};

class OpsBiasAdd : public OpsArith {
 public:
  // Reads "data_format"; when it is missing or unreadable prints one line
  // "parse error: ..." and leaves _data_format unset.
  void _parse_attrs();
  OpsBiasAdd(const std::string& name, const AttrMap* attrs);
  // False for a BiasAdd that is not NCHW; an NCHW BiasAdd can only run fused,
  // so one that cannot be fused fails with a message saying why.
  bool can_be_merged() override;
  std::pair<OpPtr, OpList> merge() override;

  OpPtr _conv2d_op;
  OpPtr _other_op;
};

// ------------------------------------------------------------------ AddN

class OpsAddN : public OpsBase {
 public:
  OpsAddN(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

// ------------------------------------------------------------------ MCU two-input ops

class OpsMcuTwoInputs : public OpsBase {
 public:
  bool gen_shape() override;
  void prepare_content() override;
  // One MCU command; a buffer of the output's size for each input that must
  // be broadcast, and three private words telling the MCU where to read.
  void _calc_common_addr(int need_append) override;

 protected:
  OpsMcuTwoInputs(std::string name, const AttrMap* attrs, std::string type, std::string_view device);
};

class OpsLogicalAnd : public OpsMcuTwoInputs {
 public:
  OpsLogicalAnd(std::string name, const AttrMap* attrs);
};

class OpsLogicalOr : public OpsMcuTwoInputs {
 public:
  OpsLogicalOr(std::string name, const AttrMap* attrs);
};

class OpsLogicalXor : public OpsMcuTwoInputs {
 public:
  OpsLogicalXor(std::string name, const AttrMap* attrs);
};

// True: 1.0, False: 0.0.
class OpsLess : public OpsMcuTwoInputs {
 public:
  OpsLess(std::string name, const AttrMap* attrs);
};

// True: 1.0, False: 0.0.
class OpsEqual : public OpsMcuTwoInputs {
 public:
  OpsEqual(std::string name, const AttrMap* attrs);
};

class OpsSquaredDifference : public OpsMcuTwoInputs {
 public:
  OpsSquaredDifference(std::string name, const AttrMap* attrs);
};

class OpsDiv : public OpsMcuTwoInputs {
 public:
  OpsDiv(std::string name, const AttrMap* attrs);
  // Marks a division by one element under an output of 9 or more elements
  // for the scalar-divisor expansion.
  bool gen_shape() override;
  // A folded division is not expanded.
  void prepare_content() override;
  // A division that never runs is not expanded.
  bool set_exe_info() override;
  void _calc_common_addr(int need_append) override;
  // [Div_1, Div_2].
  std::optional<OpList> zv_expand_ops() override;

 protected:
  OpsDiv(std::string name, const AttrMap* attrs, std::string type);
};

class OpsRealDiv : public OpsDiv {
 public:
  OpsRealDiv(std::string name, const AttrMap* attrs);
};

class OpsLogicalNot : public OpsBase {
 public:
  OpsLogicalNot(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

// Move 1/divisor to conv2d filter and point to next cmd. (Its type is
// optype::kDiv_1, by which the sequencer knows the step.)
class OpsDiv_1 : public OpsBase {
 public:
  OpsDiv_1(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void _calc_common_addr(int need_append) override;
  // Links the command to itself, whatever op executes next.
  void set_next_exec_op(const OpPtr& op) override;
  // Where the stream goes on after the command (-1 before it is written):
  // the command there takes the reciprocal.
  int64_t command_end() const { return _command_end; }

 private:
  int64_t _command_end = -1;
};

// Point Div_1 next cmd to itself.
class OpsDiv_2 : public OpsRefBase {
 public:
  OpsDiv_2(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void _calc_common_addr(int need_append) override;
};

}  // namespace quarlix
