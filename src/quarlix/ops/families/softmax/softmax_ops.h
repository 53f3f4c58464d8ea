// Softmax and the steps of its expansion:
//
//   OpsSoftmax          "Softmax"          the exponentials e^(x - max) of each row
//   OpsSoftmaxSum       "Softmax_1"        one sum per row of the exponentials
//   OpsSoftmaxMcu       "Softmax_2"        MCU hand-over of the row sums
//   OpsSoftmaxDiv       "Softmax_3"        one division per row
//   OpsSoftmaxMcu2      "Softmax_4"        MCU closing step, alias of Softmax_3
//
// On the NPU a Softmax node becomes a chain of five ops, each created by the
// expansion of the one before it and numbered right after it; all five carry
// the node's name and attributes. The node's readers end on the last link,
// which aliases the quotients of the fourth. With the activation functions
// on the MCU the head op is a single MCU command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/core/ops_ref_base.h"
#include "quarlix/ops/families/unary/maclaurin_series.h"

namespace quarlix {

// ------------------------------------------------------------------ Softmax

class OpsSoftmax : public OpsMaclaurinSeries {
 public:
  OpsSoftmax(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
};

class OpsSoftmaxSum : public OpsBase {
 public:
  OpsSoftmaxSum(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
};

class OpsSoftmaxMcu : public OpsBase {
 public:
  OpsSoftmaxMcu(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
  // Links the MCU command to itself, whatever op follows; the MCU re-points
  // the link at run time.
  void set_next_exec_op(const OpPtr& op) override;
};

class OpsSoftmaxDiv : public OpsBase {
 public:
  OpsSoftmaxDiv(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
};

class OpsSoftmaxMcu2 : public OpsRefBase {
 public:
  OpsSoftmaxMcu2(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void _calc_common_addr(int need_append) override;
};

}  // namespace quarlix
