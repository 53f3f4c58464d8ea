// Unary elementwise ops and the power op:
//
//   OpsSigmoid     "Sigmoid"     series command or one MCU command
//   OpsTanh        "Tanh"        series command or one MCU command
//   OpsRelu        "Relu"        series command or one MCU command
//   OpsSqrt        "Sqrt"        series command or one MCU command
//   OpsRsqrt       "Rsqrt"       series command or one MCU command
//   OpsLog         "Log"         series command (then the update step
//                                OpsLogUpdate, "Log_1", outside the 16-bit
//                                mode) or one MCU command
//   OpsPow         "Pow"         one series command per run of equal
//                                exponents, fitted per exponent, or one MCU
//                                command; OpsPow_1 ("Pow_1") broadcasts the
//                                base first where the exponent widens it
//   OpsNeg         "Neg"         NPU multiplication by -1 from 9 elements on,
//                                else one MCU command
//   OpsReciprocal  "Reciprocal"  one MCU command
//   OpsSquare      "Square"      NPU square in the 16-bit mode, else one MCU
//                                command
//
// Every one of them folds itself when its input values are known while
// compiling; a folded op writes no command. The device of the series ops
// and the power op is chosen once, in the constructor, from
// Config::ACT_FUNC_USE_NPU: only the boolean true gives "npu".
#pragma once

#include <array>
#include <string>
#include <vector>

#include "quarlix/cmdlink/records.h"
#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/core/ops_ref_base.h"
#include "quarlix/ops/families/unary/maclaurin_series.h"

namespace quarlix {

class OpsSigmoid : public OpsMaclaurinSeries {
 public:
  OpsSigmoid(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsTanh : public OpsMaclaurinSeries {
 public:
  OpsTanh(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsRelu : public OpsMaclaurinSeries {
 public:
  OpsRelu(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsRsqrt : public OpsMaclaurinSeries {
 public:
  OpsRsqrt(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsSqrt : public OpsMaclaurinSeries {
 public:
  OpsSqrt(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

// Natural logarithm. On the NPU outside the 16-bit mode an unfolded Log
// expands into an update step that works in place on its result.
class OpsLog : public OpsMaclaurinSeries {
 public:
  OpsLog(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
  std::optional<OpList> zv_expand_ops() override;
};

// The Log's in-place MCU step: an alias of the Log's data that takes over the
// Log's consumers and aliases, and writes one MCU command of type "Log_1".
class OpsLogUpdate : public OpsRefBase {
 public:
  OpsLogUpdate(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void _calc_common_addr(int need_append) override;
};

// base ** exponent with broadcasting; the exponent must be known while
// compiling.
class OpsPow : public OpsBase {
 public:
  OpsPow(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
  // One series command per run of equal consecutive exponents.
  void _calc_pow_maclarin_addr(int need_append);
  // The exponent of every output element, in row-major order. An exponent
  // the NPU cannot compute (any but the whole ones from 0 to 11) fails with
  // one "[ERROR] Pow <name>: exponent ..." line; prepare_content asks this of
  // every Pow the NPU computes, before any op is expanded.
  NdArray exponents_per_element() const;

  // The series table of x ** exp: bounds in the device number format, the
  // 36 least-squares coefficients (degree 11 per interval, lowest order
  // first) as 32-bit floats, and the rank (12). An exponent that cannot be
  // approximated (not finite, or giving values or coefficients that are not
  // finite) fails with an "[ERROR]" naming the op.
  struct SeriesTable {
    std::vector<double> span;
    std::array<float, 3 * cmdlink::MACLARIN_PARA_LEN> p_value{};
    int32_t rank = 0;
  };
  SeriesTable _gen_maclaurin_para(double exp) const;
};

// The power op's MCU step that makes its base available at the output shape.
class OpsPow_1 : public OpsBase {
 public:
  OpsPow_1(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void _calc_common_addr(int need_append) override;
  // input_ops: [base, exponent]; output_ops: [the Pow].
  void insert(const OpList& input_ops, const OpList& output_ops) override;
};

class OpsNeg : public OpsBase {
 public:
  OpsNeg(const std::string& name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsReciprocal : public OpsBase {
 public:
  OpsReciprocal(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsSquare : public OpsBase {
 public:
  OpsSquare(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

}  // namespace quarlix
