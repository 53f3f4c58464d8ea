// Fusion of an Add or an NCHW BiasAdd into the NCHW convolution before it:
// the two become one OpsConv2DAdd, whose command convolves and adds the
// per-channel values in one step.
//
// A fusion is made only when the merged op computes exactly what the two
// ops did: the convolution feeds nothing but the addition (one edge, no
// aliases, which would otherwise lose their data when the convolution
// leaves the op list), neither op is a configured output (its name would
// leave the compile), and the addend holds one value per output channel.
#include <string>
#include <unordered_set>

#include "quarlix/config/config_outputs.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/families/binary/binary_ops.h"
#include "quarlix/ops/families/conv/conv_ops.h"
#include "quarlix/support/shape.h"

namespace quarlix {

namespace {

const std::string kNHWC = "NHWC";
const std::string kNCHW = "NCHW";

// The convolution `op` is, or null when it is none: an op of type "Conv2D"
// and of the convolution class.
const OpsConv2D* as_conv(const OpPtr& op) {
  if (!op || op->type() != "Conv2D") return nullptr;
  return dynamic_cast<const OpsConv2D*>(op.get());
}

// Whether `addend`, broadcast against the convolution's result `out` as an
// elementwise addition does (shapes aligned at their last axes), adds one
// value per output channel: the channel count on the channel axis and 1 on
// every other axis. With one channel a single value qualifies too.
bool per_channel(const Shape& addend, const Shape& out, std::size_t channel_axis) {
  if (addend.size() > out.size()) return false;
  const std::size_t lead = out.size() - addend.size();
  for (std::size_t i = 0; i < addend.size(); ++i)
    if (addend[i] != (lead + i == channel_axis ? out[channel_axis] : 1)) return false;
  return numerics::get_shape_num(addend) == out[channel_axis];
}

// The obstacle of a fusion whose op `name` is a model output.
std::string model_output_obstacle(const std::string& name) { return name + " is a model output"; }

// Why `add` (reading `conv` and `addend`) cannot be fused safely; empty
// when it can.
std::string fusion_obstacle(const OpsBase& add, const OpPtr& conv, const OpPtr& addend) {
  if (conv->_output_ops.size() != 1 || conv->_output_ops[0].get() != &add)
    return "the convolution " + conv->name() + " has other consumers";
  if (!conv->ops_ref_self().empty()) return "the convolution " + conv->name() + " has aliases";
  const std::unordered_set<std::string> outputs = configured_output_names();
  for (const std::string& name : {conv->name(), add.name()})
    if (outputs.count(name) != 0) return model_output_obstacle(name);
  const std::optional<Shape>& conv_shape = conv->shape();
  if (!conv_shape || conv_shape->size() != 4) return "the convolution " + conv->name() + " has no 4-D result";
  const std::optional<Shape>& addend_shape = addend->shape();
  if (!addend_shape || numerics::get_shape_num(*addend_shape) != (*conv_shape)[1])
    return "the addend " + addend->name() + " does not hold one value per output channel";
  if (!add.shape() || *add.shape() != *conv_shape)
    return "the addition's result has another shape than the convolution's";
  return "";
}

// The merged op in place of `conv` and `add`, placed right after `add`.
std::pair<OpPtr, OpList> fuse(const OpPtr& conv, const OpPtr& add) {
  if (!conv) throw CompileError("[BUG] op " + add->name() + " merged without a convolution");
  OpList material_ops{conv, add};
  auto merged = make_op<OpsConv2DAdd>(add->name() + "(merged)", nullptr);
  merged->init(material_ops, add, opvocab::AFTER);
  return {merged, material_ops};
}

}  // namespace

bool OpsAdd::can_be_merged() {
  if (_input_ops.size() != 2) return false;
  OpPtr conv;
  OpPtr other;
  if (as_conv(_input_ops[0])) {
    conv = _input_ops[0];
    other = _input_ops[1];
  } else if (as_conv(_input_ops[1])) {
    conv = _input_ops[1];
    other = _input_ops[0];
  } else {
    return false;
  }
  const std::optional<OpText>& conv_format = as_conv(conv)->_data_format;
  if (conv_format && *conv_format == kNHWC) return false;
  if (!other->content_prepared()) return false;
  // The merged command adds along the channels of an NCHW result.
  const std::optional<Shape>& other_shape = other->shape();
  const std::optional<Shape>& conv_shape = conv->shape();
  if (!other_shape || !conv_shape || conv_shape->size() != 4 || !per_channel(*other_shape, *conv_shape, 1))
    return false;
  if (!fusion_obstacle(*this, conv, other).empty()) return false;
  _conv2d_op = conv;
  _other_op = other;
  return true;
}

std::pair<OpPtr, OpList> OpsAdd::merge() { return fuse(_conv2d_op, self()); }

bool OpsBiasAdd::can_be_merged() {
  if (!_data_format || *_data_format != kNCHW) return false;
  auto refused = [this](const std::string& why) {
    return CompileError("[ERROR] BiasAdd " + _name +
                        ": an NCHW bias addition runs only fused into the convolution before it, and it cannot be "
                        "fused: " +
                        why);
  };
  if (_input_ops.size() != 2 || !as_conv(_input_ops[0])) throw refused("its input is not a convolution");
  const OpPtr conv = _input_ops[0];
  const OpPtr bias = _input_ops[1];
  const std::optional<OpText>& conv_format = as_conv(conv)->_data_format;
  if (!conv_format || *conv_format != kNCHW) throw refused("the convolution " + conv->name() + " is not NCHW");
  if (!bias->content_prepared()) throw refused("the bias " + bias->name() + " is not known at compile time");
  const std::string obstacle = fusion_obstacle(*this, conv, bias);
  // The fused op bears the name "<name>(merged)": as an output it gives
  // what this addition would.
  if (obstacle == model_output_obstacle(_name))
    throw refused(obstacle + "; name the output \"" + _name + "(merged)\" to take the fused result");
  if (!obstacle.empty()) throw refused(obstacle);
  _conv2d_op = conv;
  _other_op = bias;
  return true;
}

std::pair<OpPtr, OpList> OpsBiasAdd::merge() { return fuse(_conv2d_op, self()); }

}  // namespace quarlix
