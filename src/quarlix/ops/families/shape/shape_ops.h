// Constants, model inputs and the ops that only reinterpret, copy or
// rearrange data or that are evaluated while compiling:
//
//   OpsConst        "Const"        the node's tensor, decoded at creation
//   OpsPlaceholder  "Placeholder"  a model input; shape (and optional data)
//                                  from the configuration
//   OpsIdentity     "Identity"     pass-through alias of input 0
//   OpsReshape      "Reshape"      alias of input 0 under a new shape
//   OpsExpandDims   "ExpandDims"   alias of input 0 with one more unit axis
//   OpsSqueeze      "Squeeze"      alias of input 0 without unit axes
//   OpsValueCopy    "ValueCopy"    a buffer of its own, filled by one MCU copy
//   OpsTranspose    "Transpose"    an alias, one NPU matrix transpose or one
//                                  MCU command
//   OpsCast         "Cast"         folded with TensorFlow's Cast rules
//   OpsShape        "Shape"        input 0's shape, folded
//   OpsRank         "Rank"         input 0's rank, folded
//   OpsFill         "Fill"         a tensor of one value, folded
//   OpsRange        "Range"        an integer sequence, folded
//
// Compile-time values of these ops are flat 1-D arrays in row-major order;
// the op's shape says how to read them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarlix/cmdlink/records.h"
#include "quarlix/core/value.h"
#include "quarlix/ops/core/ops_base.h"
#include "quarlix/ops/core/ops_ref_base.h"

namespace quarlix {

class OpsConst : public OpsBase {
 public:
  OpsConst(const std::string& name, const AttrMap* attrs);
  // Decodes the "value" attribute into _shape and _value (and, in the 16-bit
  // mode, _hard_value: the tensor's own 16-bit patterns). A
  // tensor that cannot be decoded is reported on one line, "parse error: "
  // and the failure; the fields keep what was set before the failure.
  void _parse_attrs();
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
  // The device array of the constant's device value (a command's data), made
  // straight from the float data where the device value is made from it
  // (without the device value's copy in doubles).
  cmdlink::DeviceArray device_array();
  // The constant's own 32-bit data where device_array would be a copy of it
  // (the 32-bit mode with 32-bit device elements): a command can carry it as
  // held. Null otherwise.
  const std::vector<float>* held_device_floats() const;

 private:
  // The tensor's own 16-bit patterns are kept as the device value.
  bool _keeps_patterns = false;
};

class OpsPlaceholder : public OpsBase {
 public:
  OpsPlaceholder(std::string name, const AttrMap* attrs);
  // The configured shape (a list of integers) and data (a number or nested
  // lists of numbers; null for none). A model input waits for nothing.
  bool gen_shape(const Value& shape, const Value& data);
  // A model input is only shaped through gen_shape(shape, data).
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
  void _calc_prepared_addr() override;

  // True once gen_shape was given data.
  bool _const = false;
};

class OpsIdentity : public OpsRefBase {
 public:
  OpsIdentity(const std::string& name, const AttrMap* attrs);
  // Once linked, the target's (asked anew at every read).
  bool content_prepared() const override;
  // The prepared state follows the target through pass-throughs.
  const OpsBase* alias_step(AliasChain chain) const override;
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_prepared_addr() override;
  // The alias address rule: the target's CPU addresses, nothing booked.
  void _calc_common_addr(int need_append) override;

 protected:
  // A pass-through of another type (Enter, Exit, ...): its type set once.
  OpsIdentity(const std::string& name, const AttrMap* attrs, const OpText& type);
};

class OpsReshape : public OpsRefBase {
 public:
  OpsReshape(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_prepared_addr() override;
  void _calc_common_addr(int need_append) override;
};

class OpsExpandDims : public OpsRefBase {
 public:
  OpsExpandDims(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_prepared_addr() override;
  void _calc_common_addr(int need_append) override;
};

class OpsSqueeze : public OpsRefBase {
 public:
  OpsSqueeze(std::string name, const AttrMap* attrs);
  // Reads "squeeze_dims"; on failure prints "parse error: ..." and leaves
  // _squeeze_dims absent.
  void _parse_attrs();
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_prepared_addr() override;
  void _calc_common_addr(int need_append) override;

  // The axes to remove; empty removes every axis of size 1.
  std::optional<std::vector<int64_t>> _squeeze_dims;
};

class OpsValueCopy : public OpsBase {
 public:
  OpsValueCopy(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsTranspose : public OpsBase {
 public:
  OpsTranspose(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

 private:
  // The placements tried in turn; each returns true when it placed the op.
  bool transpose_omit();
  bool transpose_by_ds(int need_append);
  // The permutation of input 1 as integers (checked by gen_shape).
  std::vector<int64_t> perm() const;
};

class OpsCast : public OpsBase {
 public:
  OpsCast(std::string name, const AttrMap* attrs);
  // Reads "SrcT" and "DstT"; on failure prints "parse error: ..." and
  // leaves that field and the following one unset.
  void _parse_attrs();
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

  // TensorFlow DataType enumerators as the attributes hold them.
  std::optional<int> _src_format;
  std::optional<int> _dst_format;
};

class OpsShape : public OpsBase {
 public:
  OpsShape(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsRank : public OpsBase {
 public:
  OpsRank(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsFill : public OpsBase {
 public:
  OpsFill(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsRange : public OpsBase {
 public:
  OpsRange(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

}  // namespace quarlix
