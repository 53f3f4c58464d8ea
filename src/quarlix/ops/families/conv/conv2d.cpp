// OpsConv2D: attributes, shape, expansion into a layout converter, the filter
// layout, the padding hand-off and the command writer shared with the merged
// convolution.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <tuple>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/core/ops_factory.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/ops/families/conv/conv_util.h"
#include "quarlix/ops/families/node_attrs.h"
#include "quarlix/support/numerics.h"
#include "quarlix/support/shape.h"
#include "quarlix/support/typetable.h"

namespace quarlix {

using convops::input;
using convops::need_shape;

namespace {

constexpr std::string_view SAME = "SAME";
constexpr std::string_view VALID = "VALID";
constexpr std::string_view NHWC = "NHWC";
constexpr std::string_view NCHW = "NCHW";

// Builds a sequence Value from an integer list; extra_attr answers "strides" through it, and
// value_ints turns it back into a list in OpsConv2DAdd::init.
Value ints_value(const std::vector<int64_t>& v) {
  Sequence s;
  for (int64_t x : v) s.emplace_back(x);
  return Value(std::move(s));
}

// Reads each element with as_int, so every entry of the sequence must be an integer.
std::vector<int64_t> value_ints(const Value& v) {
  std::vector<int64_t> out;
  for (const Value& x : v.as_seq()) out.push_back(x.as_int());
  return out;
}

// Output extent of one axis: in / s rounded up ("SAME"), or
// (in - f + 1) / s rounded up ("VALID"); a negative extent is refused.
int64_t out_extent(const OpsBase& op, bool same, int64_t in, int64_t f, int64_t s) {
  // A zero stride would divide by zero below, so it is refused here; negative strides are refused
  // earlier by gen_shape.
  if (s == 0) throw CompileError("float division");
  // The quotient is taken in doubles and rounded up: in=7, f=3, s=2 gives ceil(3.5)=4 for SAME and
  // ceil(5/2)=3 for VALID.
  const double q = same ? static_cast<double>(in) / static_cast<double>(s)
                        : static_cast<double>(in - f + 1) / static_cast<double>(s);
  const auto out = static_cast<int64_t>(std::ceil(q));
  // Only VALID can go negative, when the filter is wider than the input by two or more (in=3, f=6
  // gives ceil(-2/s)).
  if (out < 0)
    throw CompileError("[ERROR] " + op.type() + " " + op.name() + ": the filter of " + std::to_string(f) +
                       " does not fit an input extent of " + std::to_string(in));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- set-up

OpsConv2D::OpsConv2D(std::string name, const AttrMap* attrs, NoParse) : OpsPadBase(std::move(name), attrs) {}

OpsConv2D::OpsConv2D(std::string name, const AttrMap* attrs) : OpsPadBase(std::move(name), attrs) {
  _input_num = 2;
  // NPU is the default placement; gen_shape moves an NHWC convolution with several input channels
  // to CPU_NPU.
  _device = kept_text<opvocab::kNpu>();
  set_type(kept_text<"Conv2D">());
  _parse_attrs();
  // Cleared here; gen_shape sets it for a SAME convolution that gets no MCU pre-pass.
  _need_ds_padding_copy = false;
}

void OpsConv2D::_parse_attrs() {
  // (All four found in one walk over the node's attributes. The settings are
  // read in order: the first one missing fails, leaving it and those after
  // it unread.)
  const auto found = nodeattrs::find_all<4>(_attrs, {"padding", "strides", "data_format", "dilations"});
  // _settings_read becomes true only when read_settings reports success, so extra_attr answers the
  // three settings only when all of them hold a value.
  if (convops::read_settings([&] {
        _padding = convops::attr_text(found[0], "padding");
        _strides = convops::attr_ints(found[1], "strides");
        _data_format = convops::attr_text(found[2], "data_format");
      }))
    _settings_read = true;
  // Not one of the convolution's settings: a dilated convolution cannot be
  // compiled and is refused by gen_shape.
  try {
    // Any failure while reading "dilations" leaves it empty, so a malformed entry is treated like
    // an absent one and gen_shape does not refuse it.
    _dilations = convops::attr_ints_opt(found[3]);
  } catch (const std::exception&) {
    _dilations.reset();
  }
}

bool OpsConv2D::gen_shape() {
  // False, not an error, while an input is still unshaped, so shaping can be retried later.
  if (!_input_op_shape_prepared()) return false;
  if (_input_ops.size() != static_cast<std::size_t>(_input_num)) throw CompileError("[ERROR] input num error");
  const Shape& data = need_shape(*this, *_input_ops[0]);
  const Shape& filt = need_shape(*this, *_input_ops[1]);
  if (data.size() != 4) throw CompileError("[ERROR] input0 shape error");
  if (filt.size() != 4) throw CompileError("[ERROR] input1 shape error");
  // (Made only for a message.)
  auto head = [&] { return "[ERROR] Conv2D " + _name + ": "; };
  if (!_data_format) throw CompileError(head() + "attribute data_format missing");
  const bool nhwc = *_data_format == NHWC;
  if (!nhwc && *_data_format != NCHW)
    throw CompileError(head() + "data format " + convops::bytes_text(*_data_format) + " is not supported");
  if (!_strides) throw CompileError(head() + "attribute strides missing");
  if (_strides->size() != 4) throw CompileError(head() + "strides " + convops::list_text(*_strides) + " must have 4 entries");
  if (!_padding) throw CompileError(head() + "attribute padding missing");
  const bool same = *_padding == SAME;
  if (!same && *_padding != VALID)
    throw CompileError(head() + "padding " + convops::bytes_text(*_padding) + " is not supported");
  if (_dilations)
    for (int64_t d : *_dilations)
      if (d != 1) throw CompileError(head() + "dilations " + convops::list_text(*_dilations) + " are not supported");

  // The data's channel axis must match the filter's input-channel axis (HWIO index 2).
  const int64_t channel = nhwc ? data[3] : data[1];
  if (channel != filt[2]) throw CompileError("[ERROR] in channel error");
  const int64_t in_height = nhwc ? data[1] : data[2];
  const int64_t in_width = nhwc ? data[2] : data[3];
  const int64_t in_channel = channel;
  const int64_t out_channel = filt[3];
  // Strides are read at the data format's height and width positions; a zero stride is refused
  // inside out_extent.
  const int64_t s_height = nhwc ? (*_strides)[1] : (*_strides)[2];
  const int64_t s_width = nhwc ? (*_strides)[2] : (*_strides)[3];
  if (s_height < 0 || s_width < 0) throw CompileError(head() + "negative strides " + convops::list_text(*_strides));
  const int64_t filter_height = filt[0];
  const int64_t filter_width = filt[1];

  const int64_t out_height = out_extent(*this, same, in_height, filter_height, s_height);
  const int64_t out_width = out_extent(*this, same, in_width, filter_width, s_width);
  convops::Pads pads{0, 0, 0, 0};
  if (same) {
    // SAME pads split the shortfall with the odd element at the bottom or right; VALID keeps all
    // four at zero.
    std::tie(pads.top, pads.bottom) = convops::same_pads(in_height, out_height, filter_height, s_height);
    std::tie(pads.left, pads.right) = convops::same_pads(in_width, out_width, filter_width, s_width);
  }
  Shape shape = nhwc ? Shape{data[0], out_height, out_width, out_channel}
                           : Shape{data[0], out_channel, out_height, out_width};
  const int64_t size = numerics::get_shape_bytes(shape, Config::FLOAT_SIZE);

  _nhwc = nhwc ? 1 : 0;
  convops::set_pads(*this, pads);
  _shape = std::move(shape);
  _size = size;
  // Placement rule: NHWC with more than one input channel needs the MCU pre-pass (CPU_NPU), which
  // also pads; otherwise SAME padding takes a separate padding copy.
  if (in_channel > 1 && nhwc)
    _device = kept_text<opvocab::kCpuNpu>();
  else if (same)
    _need_ds_padding_copy = true;
  // The accelerator writes NCHW planes, so an NHWC result with several output channels needs the
  // layout converter added by zv_expand_ops.
  if (out_channel > 1 && nhwc) _need_expand = true;
  _extra_info = convops::settings_text(*_data_format, *_strides, nullptr, *_padding);
  // Kept apart because padding_optimize may later clear _need_ds_padding_copy; extra_attr reports
  // this value as it stood at shaping.
  _copy_needed_when_shaped = _need_ds_padding_copy;
  _shaped = true;
  return true;
}

Value OpsConv2D::extra_attr(const std::string& name) const {
  // The fields are dereferenced only behind these marks, so an unread or unshaped op falls through
  // to OpsBase::extra_attr.
  if (_settings_read) {
    if (name == "padding") return Value(_padding->str());
    if (name == "strides") return ints_value(*_strides);
    if (name == "data_format") return Value(_data_format->str());
  }
  if (_shaped) {
    if (name == "pad_top") return Value(_pad_top);
    if (name == "pad_bottom") return Value(_pad_bottom);
    if (name == "pad_left") return Value(_pad_left);
    if (name == "pad_right") return Value(_pad_right);
    if (name == "extra_info") return Value(_extra_info.str());
    if (name == "need_ds_padding_copy") return Value(_copy_needed_when_shaped);
  }
  return OpsBase::extra_attr(name);
}

void OpsConv2D::prepare_content() {}

std::optional<OpList> OpsConv2D::zv_expand_ops() {
  // The converter takes this op's name and attributes.
  return _expand_after(make_op<OpsConv2D_1>(_name, _attrs));
}

// ---------------------------------------------------------------- filter and hand-off

std::vector<float> OpsConv2D::filter_transfer(const OpsBase& filter_op, const std::vector<int64_t>& new_shape) const {
  // The filter is laid out as HWIO: [height, width, in, out].
  const Shape& fs = need_shape(*this, filter_op);
  if (fs.size() != 4) throw CompileError("[ERROR] input1 shape error");
  const int64_t h = fs[0], w = fs[1], in = fs[2], o = fs[3];
  const OpValue& value = filter_op.value();
  if (!value)
    throw CompileError("[ERROR] " + _type + " " + _name + ": filter " + filter_op.name() + " has no compile-time value");
  // 32-bit data is read as held (widening it would double its memory).
  const std::vector<float>* f32 = value->float32_data();
  std::vector<double> converted;
  const std::vector<double>* f64 = nullptr;
  // Float64 data is read in place; any other non-float32 type is converted into `converted`, which
  // lives until the function returns.
  if (!f32) f64 = value->dtype() == DType::Float64 ? &value->floats() : &(converted = value->to_doubles());
  const std::size_t count = f32 ? f32->size() : f64->size();
  // Both the held values and `new_shape` must match h*w*in*o, so a mismatched value or shape is
  // refused before any indexing.
  if (static_cast<int64_t>(count) != h * w * in * o || new_shape.size() != 4 ||
      new_shape[0] * new_shape[1] * new_shape[2] * new_shape[3] != h * w * in * o)
    throw CompileError("[ERROR] " + _type + " " + _name + ": filter " + filter_op.name() + " holds " +
                       std::to_string(count) + " values for the shape " + convops::list_text(fs));
  // [h, w, in, o] to [o, in, h, w], eight output channels at a time: the
  // reads run along the source's rows, the writes along eight rows of the
  // result. Each value is rounded to float32 on the way, as the device holds
  // it: no copy in doubles.
  std::vector<float> out(count);
  const int64_t hw = h * w, row = in * hw;
  // Source index ((y*w+x)*in+ii)*o+oo goes to ((oo*in+ii)*h+y)*w+x. With h=w=3, in=2, o=4 the
  // value at y=1, x=2, ii=1, oo=3 (k=5) moves from 47 to (3*2+1)*9+5=68.
  auto transpose = [&](const auto* src) {
    for (int64_t o0 = 0; o0 < o; o0 += 8) {
      // The last block is short when o is not a multiple of eight (o=10 gives blocks of 8 and 2).
      const int64_t block = std::min<int64_t>(8, o - o0);
      for (int64_t ii = 0; ii < in; ++ii) {
        for (int64_t k = 0; k < hw; ++k) {
          const auto* from = src + (k * in + ii) * o + o0;
          float* to = out.data() + (o0 * in + ii) * hw + k;
          for (int64_t j = 0; j < block; ++j) to[j * row] = numerics::round_to_float32(from[j]);
        }
      }
    }
  };
  if (f32)
    transpose(f32->data());
  else
    transpose(f64->data());
  return out;
}

std::vector<int64_t> OpsConv2D::padding_optimize() {
  // Empty when there is nothing to hand over, including after an earlier call has cleared the
  // flag, so the copy is handed over at most once.
  if (!_need_ds_padding_copy) return {};
  const Shape& data = need_shape(*this, *input(*this, 0));
  if (data.size() != 4 || !_data_format || (*_data_format != NHWC && *_data_format != NCHW)) return {};
  _need_ds_padding_copy = false;
  const bool nhwc = *_data_format == NHWC;
  const int64_t h = nhwc ? data[1] : data[2];
  const int64_t w = nhwc ? data[2] : data[3];
  // For an input 7 high with pads 1 and 1, the padded height is 9; top and left give where the
  // unpadded block starts.
  return {h + _pad_top + _pad_bottom, w + _pad_left + _pad_right, _pad_top, _pad_left};
}

// ---------------------------------------------------------------- commands

void OpsConv2D::_calc_common_addr(int need_append) { emit_convolution(need_append, nullptr); }

namespace {

// The input copied into padded planes at the start of the op's common area
// (`area`): one chained matrix copy per plane from `npu_offs` on.
convops::WindowInput copied_input(OpsConv2D& op, const OpsBase& data, const convops::Dims4& dims,
                                  const convops::Pads& pads, int64_t area, int64_t npu_offs, int need_append) {
  // Scratch holds the whole padded input, [N, C, H+top+bottom, W+left+right] floats.
  const int64_t scratch = convops::padded_bytes(dims, pads);
  const OpsPadBase::AddrDict addr_dict = {{"INPUT_ADDR_TYPE", data.cpu_addr_type()},
                                          {"INPUT_ADDR", data.cpu_addr()},
                                          {"OUTPUT_ADDR_TYPE", cmdlink::CPU_COMMON_ADDR},
                                          {"OUTPUT_ADDR", area},
                                          {"OUTPUT_SIZE", scratch}};
  const int64_t bytes =
      op._padding_copy(addr_dict, npu_offs, std::vector<int64_t>(dims.begin(), dims.end()), need_append);
  // The convolution then reads the padded copy from the common area; staged marks that copy
  // commands were written ahead of it.
  return {cmdlink::CPU_COMMON_ADDR, area, scratch, bytes, true};
}

}  // namespace

void OpsConv2D::emit_convolution(int need_append, const OpPtr& add_op) {
  const bool merged = add_op != nullptr;
  const OpPtr& data_op = input(*this, 0);
  const OpPtr& filter_op = input(*this, 1);
  // The filter must be prepared at compile time, since its values travel in the command, and this
  // op must be its only consumer.
  if (!filter_op->content_prepared() || filter_op->output_ops().size() != 1)
    throw CompileError(merged ? "[ERROR] Conv2DAdd input1 must be prepared" : "[ERROR] Conv2D input op1 must be prepared");

  // (Made only for a message.)
  auto head = [&] { return "[ERROR] " + _type + " " + _name + ": "; };
  const Shape& data_shape = need_shape(*this, *data_op);
  const Shape& filter_src = need_shape(*this, *filter_op);
  if (data_shape.size() != 4 || !_shape || _shape->size() != 4) throw CompileError(head() + "input shape error");
  if (filter_src.size() != 4) throw CompileError("[ERROR] input1 shape error");
  if (!_strides || _strides->size() != 4) throw CompileError(head() + "strides must have 4 entries");
  if (!_data_format) throw CompileError(head() + "attribute data_format missing");
  const bool nhwc = *_data_format == NHWC;

  const Addr addr = _start_addr();
  int64_t npu_offs = _npu_start_addr;

  convops::Dims4 input_shape = convops::nchw_dims(data_shape, nhwc);
  const convops::Dims4 output_shape = convops::nchw_dims(*_shape, nhwc);
  const convops::Dims4 strides_shape = convops::nchw_dims(*_strides, nhwc);
  // HWIO to OIHW: [out, in, height, width], the order filter_transfer writes.
  const std::vector<int64_t> filter_shape = {filter_src[3], filter_src[2], filter_src[0], filter_src[1]};

  const int64_t kh = filter_shape[2], kw = filter_shape[3];
  // The command takes kernels only from 2 to 11 in each direction, so a 1x1 filter is refused.
  if (kh < 2 || kh > 11 || kw < 2 || kw > 11)
    throw CompileError(std::string(merged ? "[ERROR] Conv2DAdd" : "[ERROR] Conv2D") +
                       " can't support filter shape: " + convops::list_text(filter_shape));

  cmdlink::DeviceArray filter_data = numerics::device_array_of_floats(filter_transfer(*filter_op, filter_shape));
  DeviceValue add_value;
  if (merged) {
    add_value = input(*this, 2)->hard_value();
    // One addend value per output channel is what the command adds.
    if (static_cast<int64_t>(add_value.size()) != filter_shape[0])
      throw CompileError("[BUG] Conv2DAdd " + _name + ": the addend holds " + std::to_string(add_value.size()) +
                         " values for " + std::to_string(filter_shape[0]) + " output channels");
  }

  const convops::Pads pads = convops::pads_of(*this);
  convops::WindowInput source;
  // Same three-way choice as gen_shape made: MCU pre-pass, padding copy, or the producer's buffer
  // as it lies.
  if (_device == opvocab::CPU_NPU)
    source = convops::mcu_padded_input(*this, _nhwc.value_or(0), pads, input_shape, addr.common, npu_offs, need_append);
  else if (_need_ds_padding_copy)
    source = copied_input(*this, *data_op, input_shape, pads, addr.common, npu_offs, need_append);
  else
    source = convops::input_in_place(*data_op);
  // The convolution command is written after the pre-pass commands in the NPU area.
  npu_offs += source.npu_bytes;
  // A written pre-pass makes the convolution command chain onto it.
  if (source.staged) need_append = 1;

  // Scratch for the padded copy is placed with the result, and _size grows by it.
  const DataPlace place = _data_place(addr, source.scratch, _size);
  _size += source.scratch;
  // For SAME the command reads the padded planes; VALID pads are zero, so its shape stays as is.
  if (_padding && *_padding == SAME) input_shape = convops::padded(input_shape, pads);

  cmdlink::CmdArray4D in = convops::cpu_array(source.addr_type, source.addr, input_shape, "input dims");
  cmdlink::CmdArray4D filter = convops::npu_array(filter_data.data(), filter_shape, "filter dims");
  int32_t strides_dims[4];
  convops::fill_dims(strides_dims, strides_shape, "strides");
  cmdlink::CmdArray4D out = convops::cpu_array(_cpu_addr_type, place.addr, output_shape, "output dims");
  // The command is placed after the pre-pass, at the advanced npu_offs.
  cmdlink::CmdContent content = opcmd::placement(*this, npu_offs, need_append);
  int64_t content_size;
  if (merged) {
    cmdlink::DeviceArray add_data = numerics::device_array_of(add_value);
    // The command takes one value per output channel as dims [C, 1, 1, 0],
    // whatever shape the graph gave the addend ([C], [C, 1, 1], [1, C, 1, 1]).
    const int64_t addend_dims[] = {filter_shape[0], 1, 1};
    cmdlink::CmdArray4D addend = convops::npu_array(add_data.data(), addend_dims, "addend dims");
    content_size = convops::written(cmdlink::zvnet_conv2d_add(&in, &filter, strides_dims, &addend, &out, &content),
                                    *this, "convolution");
  } else {
    content_size =
        convops::written(cmdlink::zvnet_conv2d(&in, &filter, strides_dims, &out, &content), *this, "convolution");
  }
  // NPU bytes are the convolution command plus any pre-pass commands.
  _end_addr(place.addr, place.cpu_size, place.cpu_common_size, content_size + source.npu_bytes);
}

// ---------------------------------------------------------------- merged convolution

OpsConv2DAdd::OpsConv2DAdd(std::string name, const AttrMap* attrs) : OpsConv2D(std::move(name), attrs, NoParse{}) {
  // Inputs are data, filter and addend, in the order insert builds them.
  _input_num = 3;
  _device = kept_text<opvocab::kNpu>();
  // No attributes are parsed here; init takes the settings from the convolution it replaces.
  set_type(kept_text<"Conv2DAdd">());
}

void OpsConv2DAdd::init(const OpList& material_ops, const OpPtr& relative_op, std::string_view position) {
  if (material_ops.size() < 2)
    throw CompileError("[BUG] Conv2DAdd " + _name + ": material ops must be [convolution, addition]");
  const OpPtr conv2d_op = material_ops[0];
  const OpPtr add_op = material_ops[1];
  const Value need_copy = conv2d_op->extra_attr("need_ds_padding_copy");
  // Before the convolution is shaped, extra_attr falls through to OpsBase, and anything not a bool
  // counts as no copy.
  _need_ds_padding_copy = need_copy.is_bool() && need_copy.as_bool();
  auto int_of = [&](const char* key) {
    const Value v = conv2d_op->extra_attr(key);
    // Pads the convolution does not report count as zero.
    return v.is_int() ? v.as_int() : 0;
  };
  _pad_top = int_of("pad_top");
  _pad_bottom = int_of("pad_bottom");
  _pad_left = int_of("pad_left");
  _pad_right = int_of("pad_right");
  const Value padding = conv2d_op->extra_attr("padding");
  if (padding.is_str()) _padding = padding.as_str();
  const Value strides = conv2d_op->extra_attr("strides");
  if (strides.is_seq()) _strides = value_ints(strides);
  const Value data_format = conv2d_op->extra_attr("data_format");
  if (data_format.is_str()) _data_format = data_format.as_str();
  const Value extra_info = conv2d_op->extra_attr("extra_info");
  if (extra_info.is_str()) _extra_info = extra_info.as_str();

  // Order matters: insert builds the inputs and consumers that gen_shape and prepare_content then
  // read.
  replace_ref_target_op(conv2d_op);
  // The addition's aliases read the addition's result, which this op now
  // delivers: they alias this op from here on.
  adopt_aliases_of(add_op);

  gen_op_id(relative_op, position);
  insert(conv2d_op, add_op);
  // Its result (false while an input is unshaped) is not checked here.
  gen_shape(add_op);
  prepare_content(add_op);
}

void OpsConv2DAdd::insert(const OpPtr& conv2d_op, const OpPtr& add_op) {
  OpPtr me = self();
  OpList inputs = conv2d_op->_input_ops;
  OpList addends;
  // Inputs of the addition that are "Conv2D" are dropped, leaving the addend(s) after data and
  // filter.
  for (const OpPtr& in : add_op->_input_ops)
    if (in->type() != "Conv2D") {
      inputs.push_back(in);
      addends.push_back(in);
    }
  OpList outputs = add_op->_output_ops;
  _input_ops = inputs;
  _output_ops = outputs;
  // Neighbours are matched by pointer, so every link to either old op is re-pointed to this op in
  // place.
  for (const OpPtr& producer : conv2d_op->_input_ops)
    for (OpPtr& entry : producer->_output_ops)
      if (entry.get() == conv2d_op.get()) entry = me;
  for (const OpPtr& producer : addends)
    for (OpPtr& entry : producer->_output_ops)
      if (entry.get() == add_op.get()) entry = me;
  for (const OpPtr& consumer : _output_ops)
    for (OpPtr& slot : consumer->_input_ops)
      if (slot.get() == add_op.get()) slot = me;
}

bool OpsConv2DAdd::gen_shape(const OpPtr& add_op) {
  if (!_input_op_shape_prepared()) return false;
  // False while the addition is still unshaped, leaving this op unshaped too.
  if (!add_op->shape()) return false;
  _shape = *add_op->shape();
  _size = numerics::get_shape_bytes(*_shape, Config::FLOAT_SIZE);
  return true;
}

bool OpsConv2DAdd::gen_shape() {
  // A merged op is shaped only through gen_shape(add_op) during init.
  if (_shape) return true;
  throw CompileError("[BUG] Conv2DAdd " + _name + " is shaped only when it is merged");
}

void OpsConv2DAdd::prepare_content(const OpPtr& add_op) {
  // Copies the addition's compile-time state as it stands.
  _content_prepared = add_op->content_prepared();
  _value = add_op->value();
}

void OpsConv2DAdd::prepare_content() {}

std::optional<OpList> OpsConv2DAdd::zv_expand_ops() { return std::nullopt; }

void OpsConv2DAdd::_calc_common_addr(int need_append) {
  if (_input_ops.size() < 3) throw CompileError("[BUG] Conv2DAdd " + _name + " has no addend");
  // The third input is the addend, as insert placed it.
  emit_convolution(need_append, _input_ops[2]);
}

QUARLIX_REGISTER_OP("Conv2D", OpsConv2D);

}  // namespace quarlix
