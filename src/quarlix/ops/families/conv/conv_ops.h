// Convolution, pooling, matrix product and padding ops, and the MCU layout
// converters that follow an NHWC convolution or max pooling:
//
//   OpsPadBase     base of the ops that copy their input into padded planes
//   OpsConv2D      "Conv2D"     one NPU convolution command (the filter
//                               travels in the command), after an MCU
//                               pre-pass or a padding copy of the input
//   OpsConv2DAdd   "Conv2DAdd"  an NCHW convolution merged with the
//                               per-channel addition that consumes it
//   OpsNCHW2NHWC   base of the layout converters
//   OpsConv2D_1    "Conv2D_1"   MCU step: NCHW result of a convolution to NHWC
//   OpsMaxPool_1   "MaxPool_1"  MCU step: NCHW result of a pooling to NHWC
//   OpsMaxPool     "MaxPool"    one NPU pooling command, after an MCU
//                               pre-pass where the input needs one
//   OpsMatMul      "MatMul"     one NPU matrix product (weights in the command)
//   OpsPad         "Pad"        one matrix copy per plane into padded planes
//
// The accelerator convolves and pools NCHW-ordered planes: an NHWC op keeps
// its model shape while its result lies in NCHW order until its converter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class OpsPadBase : public OpsBase {
 public:
  OpsPadBase(std::string name, const AttrMap* attrs);

  // Address map of a padding copy: "INPUT_ADDR_TYPE", "INPUT_ADDR",
  // "OUTPUT_ADDR_TYPE", "OUTPUT_ADDR" (and "OUTPUT_SIZE", not read).
  using AddrDict = std::map<std::string, int64_t>;

  // Copies the [N, C, H, W] planes of the source one by one into planes grown
  // by the pads (the block at row _pad_top, column _pad_left); one chained
  // matrix copy per plane from `npu_offs` on, the first with `need_append`.
  // Returns the bytes of all copy commands (0 when none was written).
  int64_t _padding_copy(const AddrDict& addr_dict, int64_t npu_offs, const std::vector<int64_t>& input_shape,
                        int need_append);

  // Pad widths in elements.
  int64_t _pad_top = 0;
  int64_t _pad_left = 0;
  int64_t _pad_bottom = 0;
  int64_t _pad_right = 0;
};

class OpsConv2D : public OpsPadBase {
 public:
  OpsConv2D(std::string name, const AttrMap* attrs);

  // Reads "padding", "strides" and "data_format" (and "dilations", which
  // must be all 1 when given); a failure is reported on one line, "parse
  // error: " and the failure, and leaves that field and the following ones
  // without a value.
  void _parse_attrs();
  bool gen_shape() override;
  // A convolution is never folded.
  void prepare_content() override;
  // An NHWC result with more than one channel: one OpsConv2D_1 after the op.
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;

  // The HWIO filter's values in OIHW order (`new_shape` is [O, I, H, W]),
  // rounded to float32.
  std::vector<float> filter_transfer(const OpsBase& filter_op, const std::vector<int64_t>& new_shape) const;
  // Hands the padding copy over to the max pooling that feeds this op:
  // [padded height, padded width, _pad_top, _pad_left], after which this op
  // copies nothing; an empty list when there is no copy to hand over.
  std::vector<int64_t> padding_optimize();

  // Attribute byte strings and strides, in the data format's order.
  std::optional<OpText> _padding;
  std::optional<std::vector<int64_t>> _strides;
  std::optional<OpText> _data_format;
  // "dilations" when the node has it.
  std::optional<std::vector<int64_t>> _dilations;
  // The input must first be copied into padded planes by this op.
  bool _need_ds_padding_copy = false;
  // 1 for NHWC, 0 for NCHW; set by gen_shape.
  std::optional<int64_t> _nhwc;

  // The settings a merge takes over, answered from the fields: "padding",
  // "strides" and "data_format" once all three were read; "pad_top",
  // "pad_bottom", "pad_left", "pad_right", "extra_info" and
  // "need_ds_padding_copy" (as gen_shape left it) once shaped.
  Value extra_attr(const std::string& name) const override;

 protected:
  struct NoParse {};
  // Only the OpsPadBase part: no attributes are read (the merged op).
  OpsConv2D(std::string name, const AttrMap* attrs, NoParse);

  // The common frame of the two convolution writers. `add_op` is the addend
  // op of a merged convolution, null for a plain one.
  void emit_convolution(int need_append, const OpPtr& add_op);

 private:
  // Whether _parse_attrs read the three settings; whether gen_shape has run
  // to its end, and whether the input needed a padding copy then.
  bool _settings_read = false;
  bool _shaped = false;
  bool _copy_needed_when_shaped = false;
};

// An NCHW convolution merged with the Add or BiasAdd that consumes it:
// inputs (data, filter, addend), the addition's result and consumers.
class OpsConv2DAdd : public OpsConv2D {
 public:
  OpsConv2DAdd(std::string name, const AttrMap* attrs);

  // `material_ops` is [convolution, addition]. Takes the convolution's
  // settings and the aliases of both ops, enters the program order next to
  // `relative_op` ("AFTER" or "BEFORE"), splices itself in place of both
  // ops and takes the addition's shape and compile-time state.
  using OpsBase::init;
  void init(const OpList& material_ops, const OpPtr& relative_op, std::string_view position);
  // Links: inputs (the convolution's, then the addition's inputs that are
  // not "Conv2D"), consumers (the addition's); neighbours re-pointed in place.
  using OpsBase::insert;
  void insert(const OpPtr& conv2d_op, const OpPtr& add_op);
  // The addition's shape, once every input has one.
  bool gen_shape(const OpPtr& add_op);
  // A merged op is shaped by init only: true once shaped, else "[BUG] ...".
  bool gen_shape() override;
  // The addition's prepared mark and value.
  void prepare_content(const OpPtr& add_op);
  void prepare_content() override;
  // A merged op is never expanded.
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;
};

// A controller step that rewrites its input's NCHW-ordered data in NHWC
// order into a buffer of its own.
class OpsNCHW2NHWC : public OpsBase {
 public:
  using OpsBase::OpsBase;
  bool gen_shape() override;
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsConv2D_1 : public OpsNCHW2NHWC {
 public:
  OpsConv2D_1(std::string name, const AttrMap* attrs);
  void prepare_content() override;
};

class OpsMaxPool_1 : public OpsNCHW2NHWC {
 public:
  OpsMaxPool_1(std::string name, const AttrMap* attrs);
  void prepare_content() override;
};

class OpsMaxPool : public OpsBase {
 public:
  OpsMaxPool(std::string name, const AttrMap* attrs);

  // Reads "padding", "ksize", "strides" and "data_format"; a failure is
  // reported as by OpsConv2D::_parse_attrs.
  void _parse_attrs();
  bool gen_shape() override;
  // A pooling is never folded.
  void prepare_content() override;
  // An NHWC result with more than one channel: one OpsMaxPool_1 after the op.
  std::optional<OpList> zv_expand_ops() override;
  void _calc_common_addr(int need_append) override;

  std::optional<OpText> _padding;
  std::optional<std::vector<int64_t>> _ksize;
  std::optional<std::vector<int64_t>> _strides;
  std::optional<OpText> _data_format;
  std::optional<int64_t> _nhwc;
  int64_t _pad_top = 0;
  int64_t _pad_bottom = 0;
  int64_t _pad_left = 0;
  int64_t _pad_right = 0;
};

class OpsMatMul : public OpsBase {
 public:
  OpsMatMul(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  // Folded when both inputs are known at compile time.
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;
};

class OpsPad : public OpsPadBase {
 public:
  OpsPad(std::string name, const AttrMap* attrs);
  bool gen_shape() override;
  // A padding is never folded.
  void prepare_content() override;
  void _calc_common_addr(int need_append) override;

 private:
  // [batch, channels, height, width] of the planes the copy works on.
  std::vector<int64_t> plane_view() const;
  // The paddings as integer pairs [before, after] per dimension.
  std::vector<std::pair<int64_t, int64_t>> paddings() const;
};

}  // namespace quarlix
