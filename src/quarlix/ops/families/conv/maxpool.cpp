// OpsMaxPool: attributes, shape, expansion into a layout converter and the
// pooling command, with the padding hand-off into a convolution's input.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/ops/families/conv/conv_util.h"
#include "quarlix/ops/families/device_texts.h"
#include "quarlix/ops/families/node_attrs.h"
#include "quarlix/support/shape.h"

namespace quarlix {

using convops::input;
using convops::need_shape;

OpsMaxPool::OpsMaxPool(std::string name, const AttrMap* attrs) : OpsBase(std::move(name), attrs) {
  _input_num = 1;
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"MaxPool">());
  _parse_attrs();
}

void OpsMaxPool::_parse_attrs() {
  // (Found in one walk over the node's attributes, then read in order: the
  // first one missing fails, leaving it and those after it unread.)
  const auto found = nodeattrs::find_all<4>(_attrs, {"padding", "ksize", "strides", "data_format"});
  convops::read_settings([&] {
    _padding = convops::attr_text(found[0], "padding");
    _ksize = convops::attr_ints(found[1], "ksize");
    _strides = convops::attr_ints(found[2], "strides");
    _data_format = convops::attr_text(found[3], "data_format");
  });
}

bool OpsMaxPool::gen_shape() {
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != static_cast<std::size_t>(_input_num)) throw CompileError("[ERROR] MaxPool input num error");
  const Shape& s = need_shape(*this, *_input_ops[0]);
  if (s.size() != 4) throw CompileError("[ERROR] MaxPool input0 shape error");
  // (Made only for a message.)
  auto head = [&] { return "[ERROR] MaxPool " + _name + ": "; };
  if (!_data_format) throw CompileError(head() + "attribute data_format missing");
  if (!_ksize) throw CompileError(head() + "attribute ksize missing");
  if (!_strides) throw CompileError(head() + "attribute strides missing");
  if (!_padding) throw CompileError(head() + "attribute padding missing");
  const bool nhwc = *_data_format == "NHWC";
  if (!nhwc && *_data_format != "NCHW")
    throw CompileError(head() + "data format " + convops::bytes_text(*_data_format) + " is not supported");
  const bool same = *_padding == "SAME";
  if (!same && *_padding != "VALID")
    throw CompileError(head() + "padding " + convops::bytes_text(*_padding) + " is not supported");
  if (_ksize->size() != 4 || _strides->size() != 4)
    throw CompileError(head() + "ksize " + convops::list_text(*_ksize) + " and strides " +
                       convops::list_text(*_strides) + " must have 4 entries");

  // The window and its steps run over height and width only: pooling across
  // items or channels is not what the command computes.
  const std::size_t ci = nhwc ? 3 : 1;
  for (const auto& [what, list] : {std::pair{"ksize", &*_ksize}, std::pair{"strides", &*_strides}})
    if ((*list)[0] != 1 || (*list)[ci] != 1)
      throw CompileError(head() + what + " " + convops::list_text(*list) +
                         " must be 1 on the batch and channel axes of data format " +
                         convops::bytes_text(*_data_format));

  const std::size_t hi = nhwc ? 1 : 2, wi = nhwc ? 2 : 3;
  const int64_t in_height = s[hi], in_width = s[wi], channel = nhwc ? s[3] : s[1];
  const int64_t k_height = (*_ksize)[hi], k_width = (*_ksize)[wi];
  const int64_t s_height = (*_strides)[hi], s_width = (*_strides)[wi];
  if (k_height < 1 || k_width < 1 || s_height < 1 || s_width < 1)
    throw CompileError(head() + "window sizes and strides must be positive: ksize " + convops::list_text(*_ksize) +
                       ", strides " + convops::list_text(*_strides));
  // The pooling command takes 32-bit window sizes and strides; larger ones
  // are refused before any arithmetic on them.
  constexpr int64_t kMax32 = INT32_MAX;
  if (k_height > kMax32 || k_width > kMax32 || s_height > kMax32 || s_width > kMax32)
    throw CompileError(head() + "window sizes and strides must fit in 32 bits: ksize " + convops::list_text(*_ksize) +
                       ", strides " + convops::list_text(*_strides));

  int64_t out_height, out_width;
  convops::Pads pads{0, 0, 0, 0};
  if (same) {
    out_height = static_cast<int64_t>(std::ceil(static_cast<double>(in_height) / static_cast<double>(s_height)));
    out_width = static_cast<int64_t>(std::ceil(static_cast<double>(in_width) / static_cast<double>(s_width)));
    std::tie(pads.top, pads.bottom) = convops::same_pads(in_height, out_height, k_height, s_height);
    std::tie(pads.left, pads.right) = convops::same_pads(in_width, out_width, k_width, s_width);
  } else {
    out_height = static_cast<int64_t>(static_cast<double>(in_height - k_height + s_height) / static_cast<double>(s_height));
    out_width = static_cast<int64_t>(static_cast<double>(in_width - k_width + s_width) / static_cast<double>(s_width));
  }
  if (out_height < 0 || out_width < 0)
    throw CompileError(head() + "the window " + convops::list_text(*_ksize) + " does not fit the input " +
                       convops::list_text(s));
  Shape shape = nhwc ? Shape{s[0], out_height, out_width, channel} : Shape{s[0], channel, out_height, out_width};
  const int64_t size = numerics::get_shape_bytes(shape, Config::FLOAT_SIZE);

  _nhwc = nhwc ? 1 : 0;
  convops::set_pads(*this, pads);
  _shape = std::move(shape);
  _size = size;
  const bool partial_window = in_height % k_height != 0 || in_width % k_width != 0;
  // Any "SAME" padding is made by the MCU pre-pass: the pooling command
  // never reads outside its input.
  const bool padded = pads.top + pads.bottom + pads.left + pads.right > 0;
  if ((same && (partial_window || padded)) || (channel > 1 && nhwc)) _device = devtext::cpu_npu();
  if (channel > 1 && nhwc) _need_expand = true;
  _extra_info = convops::settings_text(*_data_format, *_strides, &*_ksize, *_padding);
  return true;
}

void OpsMaxPool::prepare_content() {}

std::optional<OpList> OpsMaxPool::zv_expand_ops() {
  return _expand_after(make_op<OpsMaxPool_1>(_name, _attrs));
}

namespace {

// Placement: straight into the padded input planes of a single convolution
// consumer that reads `pool`'s data as its data, unless that data is a model
// output (which keeps its own plain layout). The pooled planes are the
// convolution's only when both read the data in the same format: an NCHW
// convolution of an NHWC pooling takes H as its channels. Returns the
// convolution's [padded rows, padded columns, row offset, column offset],
// or an empty list when there is none to hand the planes to.
std::vector<int64_t> handed_over_planes(OpsMaxPool& pool, bool nhwc) {
  if (convops::is_out_role(pool) || pool._output_ops.size() != 1) return {};
  const OpPtr& consumer = pool._output_ops[0];
  // (The type is asked first: it rules out most consumers without a cast.)
  const std::string& consumer_type = consumer->type();
  auto* conv = consumer_type == "Conv2D" || consumer_type == "Conv2DAdd" ? dynamic_cast<OpsConv2D*>(consumer.get())
                                                                         : nullptr;
  if (conv && !consumer->_input_ops.empty() && consumer->_input_ops[0].get() == &pool && conv->_data_format &&
      (*conv->_data_format == "NHWC") == nhwc)
    return conv->padding_optimize();
  return {};
}

}  // namespace

void OpsMaxPool::_calc_common_addr(int need_append) {
  const OpPtr& in_op = input(*this, 0);
  const Shape& s = need_shape(*this, *in_op);
  // (Made only for a message.)
  auto head = [&] { return "[ERROR] MaxPool " + _name + ": "; };
  if (s.size() != 4 || !_shape || !_ksize || !_strides || !_data_format || !_padding)
    throw CompileError(head() + "is not shaped");
  const bool nhwc = *_data_format == "NHWC";

  const Addr addr = _start_addr();
  int64_t npu_offs = _npu_start_addr;

  convops::Dims4 input_shape = convops::nchw_dims(s, nhwc);
  const convops::Dims4 output_shape = convops::nchw_dims(*_shape, nhwc);
  const convops::Dims4 ksize_shape = convops::nchw_dims(*_ksize, nhwc);
  const convops::Dims4 strides_shape = convops::nchw_dims(*_strides, nhwc);

  const convops::Pads pads = convops::pads_of(*this);
  convops::WindowInput source;
  if (_device == opvocab::CPU_NPU)
    source = convops::mcu_padded_input(*this, _nhwc.value_or(0), pads, input_shape, addr.common, npu_offs, need_append);
  else
    source = convops::input_in_place(*in_op);
  npu_offs += source.npu_bytes;
  if (source.staged) need_append = 1;

  std::vector<int64_t> bias_info = handed_over_planes(*this, nhwc);
  // Bytes of the output planes: the padded planes when handed over.
  int64_t out_bytes = _size;
  if (bias_info.empty())
    bias_info = {output_shape[2], output_shape[3], 0, 0};
  else
    out_bytes = output_shape[0] * output_shape[1] * bias_info[0] * bias_info[1] * Config::FLOAT_SIZE;

  const DataPlace place = _data_place(addr, source.scratch, out_bytes);
  _size = out_bytes + source.scratch;
  if (*_padding == "SAME") input_shape = convops::padded(input_shape, pads);

  int32_t ksize_dims[4], strides_dims[4];
  convops::fill_dims(ksize_dims, ksize_shape, "ksize");
  convops::fill_dims(strides_dims, strides_shape, "strides");
  cmdlink::CmdArray4D in = convops::cpu_array(source.addr_type, source.addr, input_shape, "input dims");
  cmdlink::CmdArray4D out = convops::cpu_array(_cpu_addr_type, place.addr, output_shape, "output dims");
  cmdlink::CmdBiasInfo bias{convops::addr32(bias_info[0], "bias rows"), convops::addr32(bias_info[1], "bias columns"),
                            convops::addr32(bias_info[2], "row offset"), convops::addr32(bias_info[3], "column offset")};
  cmdlink::CmdContent content = opcmd::placement(*this, npu_offs, need_append);
  const int64_t content_size = convops::written(
      cmdlink::zvnet_pool(&in, ksize_dims, strides_dims, &out, cmdlink::POOL_MAX, &bias, &content), *this, "pooling");
  _end_addr(place.addr, place.cpu_size, place.cpu_common_size, content_size + source.npu_bytes);
}

QUARLIX_REGISTER_OP("MaxPool", OpsMaxPool);

}  // namespace quarlix
