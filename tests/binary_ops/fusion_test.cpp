// Fusion of an Add or an NCHW BiasAdd into the convolution before it.
#include <gmock/gmock.h>

#include "op_test_util.h"

namespace {

using namespace optest;
using quarlix::OpsBase;

// Parses attribute text into a map with the given data_format, VALID padding and a stride of 1 on
// all four axes. With the 1x1 filter below, VALID padding keeps the 4x4 planes at 4x4.
const quarlix::AttrMap* conv_attrs(const std::string& fmt) {
  return attrs("attr { key: \"data_format\" value { s: \"" + fmt +
               "\" } } attr { key: \"padding\" value { s: \"VALID\" } } "
               "attr { key: \"strides\" value { list { i: 1 i: 1 i: 1 i: 1 } } }");
}

// A real 1x1 convolution of 3 into 2 channels over 4x4 planes:
// NCHW [1, 3, 4, 4] -> [1, 2, 4, 4], NHWC [1, 4, 4, 3] -> [1, 4, 4, 2].
OpPtr conv(const std::string& fmt) {
  // Only the place of the three channels differs: axis 1 for NCHW, the last axis for NHWC.
  const Shape data = fmt == "NCHW" ? Shape{1, 3, 4, 4} : Shape{1, 4, 4, 3};
  // The filter shape reads as a 1x1 window from 3 input to 2 output channels, so its six values
  // fill it exactly (1*1*3*2 = 6).
  OpPtr op = op_of("Conv2D", {placed_op("data", data), const_op("filter", {1, 1, 3, 2}, {1, 2, 3, 4, 5, 6})},
                   conv_attrs(fmt), "conv");
  // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
  // return void.
  EXPECT_TRUE(shape_and_fold(op));
  return op;
}

OpPtr constant(const Shape& shape) {
  const int64_t n = quarlix::numerics::get_shape_num(shape);
  return const_op("k", shape, std::vector<double>(static_cast<std::size_t>(n), 0.5));
}

// The op must be in the global sequence, since the looked-up position is dereferenced as it is.
int64_t place(const OpPtr& op) { return static_cast<int64_t>(*OpsBase::OPS_SEQUENCE.position(op.get())); }

TEST(AddFusion, WhenAnAddIsFused) {
  // One fusion question: the addend's shape, whether it is a constant, whether the convolution is
  // the Add's first input, and the expected answer.
  struct Case {
    std::string what;
    std::string conv_format;
    Shape addend;
    bool addend_const;
    bool conv_first;
    bool expected;
  };
  // Broadcasting lines shapes up from the right against the NCHW result [1, 2, 4, 4]. {2, 1, 1}
  // falls on channel, height and width and so gives one value per channel, the only pattern
  // accepted here, with or without a leading 1 and in either operand order. {2, 4, 4} and {2, 1,
  // 4} vary across the planes, and a rank 5 addend would make a rank 5 sum.
  const std::vector<Case> cases = {
      {"per-channel constant", "NCHW", {2, 1, 1}, true, true, true},
      {"operands swapped", "NCHW", {2, 1, 1}, true, false, true},
      {"NHWC convolution", "NHWC", {4, 1, 1}, true, true, false},
      // A vector lines up with the width of an NCHW result, not its channels.
      {"rank 1 constant", "NCHW", {4}, true, true, false},
      {"height not 1", "NCHW", {2, 4, 4}, true, true, false},
      {"rank 4 per-channel constant", "NCHW", {1, 2, 1, 1}, true, true, true},
      {"rank 4 per-channel constant, swapped", "NCHW", {1, 2, 1, 1}, true, false, true},
      {"width not 1", "NCHW", {2, 1, 4}, true, true, false},
      {"along the width", "NCHW", {1, 1, 1, 4}, true, true, false},
      {"per batch item and channel", "NCHW", {1, 2, 4, 1}, true, true, false},
      {"rank 5", "NCHW", {1, 1, 2, 1, 1}, true, true, false},
      {"computed addend", "NCHW", {2, 1, 1}, false, true, false},
      // One value for two channels would add the same value to both.
      {"one value for all channels", "NCHW", {1, 1, 1}, true, true, false},
  };
  Session s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh convolution per case: reusing one would leave earlier Adds among its consumers, and
    // a convolution feeding more than one op is refused, as the next test shows.
    OpPtr cv = conv(c.conv_format);
    OpPtr k = c.addend_const ? constant(c.addend) : placed_op("k", c.addend);
    OpPtr add = op_of("Add", c.conv_first ? OpList{cv, k} : OpList{k, cv}, nullptr, "add");
    // Shapes and folding come first; can_be_merged is asked only afterwards.
    ASSERT_TRUE(shape_and_fold(add));
    EXPECT_EQ(add->can_be_merged(), c.expected);
  }
}

// Three refusals: the convolution has a second consumer; the convolution has an alias while the
// consumer lists name only the Add; and the Add's input is no convolution at all.
TEST(AddFusion, NotWhenTheConvolutionFeedsMore) {
  Session s;
  {
    OpPtr cv = conv("NCHW");
    OpPtr add = op_of("Add", {cv, constant({2, 1, 1})});
    OpPtr other = placed_op("other", {1});
    feed(other, {cv});
    ASSERT_TRUE(shape_and_fold(add));
    EXPECT_FALSE(add->can_be_merged());
  }
  {
    OpPtr cv = conv("NCHW");
    OpPtr add = op_of("Add", {cv, constant({2, 1, 1})});
    OpPtr alias = op_of("Identity", {cv});
    ASSERT_TRUE(alias->gen_shape());
    // With the alias's consumers emptied and the convolution's reset to the Add alone, only the
    // alias link remains as a second reader, and that still blocks fusion.
    alias->_output_ops.clear();
    cv->_output_ops = {add};
    ASSERT_TRUE(shape_and_fold(add));
    EXPECT_FALSE(add->can_be_merged());
  }
  {
    // A placeholder with the convolution's result shape: the addend fits, yet input 0 is no
    // convolution.
    OpPtr add = op_of("Add", {placed_op("a", {1, 2, 4, 4}), constant({2, 1, 1})});
    ASSERT_TRUE(shape_and_fold(add));
    EXPECT_FALSE(add->can_be_merged());
  }
}

// Restores the configured outputs when it goes.
class Outputs {
 public:
  // Replaces the configured outputs by a sequence of the given names for the life of this object.
  // The destructor also runs when an assertion returns early, so the setting never leaks into
  // later tests.
  explicit Outputs(std::vector<std::string> names) : saved_(quarlix::Config::OUTPUT_OPS) {
    quarlix::Sequence seq;
    for (auto& n : names) seq.push_back(quarlix::Value(std::move(n)));
    quarlix::Config::OUTPUT_OPS = quarlix::Value(std::move(seq));
  }
  ~Outputs() { quarlix::Config::OUTPUT_OPS = saved_; }

 private:
  quarlix::Value saved_;
};

TEST(Fusion, AConfiguredOutputIsNeverFusedAway) {
  Session s;
  // Either op of the pair as a model output blocks fusion, since the merged op replaces both.
  for (const std::string output : {"conv", "add"}) {
    SCOPED_TRACE(output);
    // Declared inside the loop, so each pass restores the outputs before the next one sets its
    // own.
    const Outputs outputs({"other", output});
    OpPtr cv = conv("NCHW");
    OpPtr add = op_of("Add", {cv, constant({2, 1, 1})}, nullptr, "add");
    ASSERT_TRUE(shape_and_fold(add));
    EXPECT_FALSE(add->can_be_merged());

    // An NCHW bias addition has no form of its own: it is refused; as the
    // output itself, the refusal names the output that gives its value.
    OpPtr cv2 = conv("NCHW");
    // The BiasAdd is also named add, so the output name add hits it just as it hits the Add.
    OpPtr bias = op_of("BiasAdd", {cv2, constant({2})}, format_attr("NCHW"), "add");
    ASSERT_TRUE(shape_and_fold(bias));
    // Only the ending of the message is checked; it differs with the output that was hit.
    EXPECT_THAT(error_of([&] { bias->can_be_merged(); }),
                testing::EndsWith(output == "conv" ? "cannot be fused: conv is a model output"
                                                   : "cannot be fused: add is a model output; name the output "
                                                     "\"add(merged)\" to take the fused result"));
  }
  // "add(merged)" names the merged op, not the addition.
  const Outputs outputs({"add(merged)"});
  // With the merged name as the output, neither conv nor add is an output, so the same graph
  // fuses.
  OpPtr cv = conv("NCHW");
  OpPtr add = op_of("Add", {cv, constant({2, 1, 1})}, nullptr, "add");
  ASSERT_TRUE(shape_and_fold(add));
  EXPECT_TRUE(add->can_be_merged());
}

TEST(AddFusion, MergeReplacesBothOps) {
  Session s;
  OpPtr cv = conv("NCHW");
  OpPtr k = constant({2, 1, 1});
  // The constant comes first here, yet the merged op lists it last, after the convolution's data
  // and filter.
  OpPtr add = op_of("Add", {k, cv}, nullptr, "add");
  OpPtr consumer = placed_op("c", {1});
  feed(consumer, {add});
  OpPtr alias = op_of("Identity", {add});
  ASSERT_TRUE(shape_and_fold(add));
  ASSERT_TRUE(alias->gen_shape());
  ASSERT_TRUE(add->can_be_merged());
  const auto [merged, material] = add->merge();
  // The replaced ops come back in the order convolution, then Add.
  EXPECT_EQ(material, (OpList{cv, add}));
  EXPECT_EQ(merged->name(), "add(merged)");
  EXPECT_EQ(merged->type(), "Conv2DAdd");
  // 8001 is the id the catalogue's internal table gives Conv2DAdd.
  EXPECT_EQ(merged->type_id(), 8001);
  EXPECT_EQ(place(merged), place(add) + 1);
  EXPECT_EQ(merged->input_ops(), (OpList{cv->input_ops()[0], cv->input_ops()[1], k}));
  EXPECT_EQ(*merged->shape(), (Shape{1, 2, 4, 4}));
  // Consumers and aliases of the Add are moved onto the merged op.
  EXPECT_EQ(consumer->input_ops(), OpList{merged});
  EXPECT_EQ(alias->ref_op(), merged);
}

TEST(BiasAddFusion, Decisions) {
  struct Case {
    std::string what;
    std::string bias_format;
    // outcome is "true" or "false" for a plain answer, or else the expected start of the error
    // that can_be_merged raises.
    std::string conv_format;  // "" : input 0 is no convolution
    bool bias_const;
    bool extra_consumer;
    std::string outcome;  // "true", "false" or the failure's start
  };
  const std::vector<Case> cases = {
      {"NHWC stays", "NHWC", "NHWC", true, false, "false"},
      {"NCHW fuses", "NCHW", "NCHW", true, false, "true"},
      {"no convolution", "NCHW", "", true, false,
       "[ERROR] BiasAdd bias: an NCHW bias addition runs only fused into the convolution before it, and it cannot "
       "be fused: its input is not a convolution"},
      {"NHWC convolution", "NCHW", "NHWC", true, false,
       "[ERROR] BiasAdd bias: an NCHW bias addition runs only fused into the convolution before it, and it cannot "
       "be fused: the convolution"},
      {"computed bias", "NCHW", "NCHW", false, false,
       "[ERROR] BiasAdd bias: an NCHW bias addition runs only fused into the convolution before it, and it cannot "
       "be fused: the bias b is not known at compile time"},
      {"shared convolution", "NCHW", "NCHW", true, true, "[ERROR] BiasAdd bias: an NCHW bias addition runs only"},
  };
  Session s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpPtr data;
    int64_t channels = 2;
    if (c.conv_format.empty()) {
      data = placed_op("a", {1, 2, 4, 4});
    } else {
      data = conv(c.conv_format);
      // An NHWC result [1, 4, 4, 2] read as NCHW has 4 on axis 1. The bias therefore needs 4
      // values to pass the shape checks and reach the convolution test in can_be_merged.
      if (c.conv_format == "NHWC" && c.bias_format == "NCHW") channels = 4;
    }
    OpPtr bias = c.bias_const ? constant({channels}) : placed_op("b", {channels});
    OpPtr op = op_of("BiasAdd", {data, bias}, format_attr(c.bias_format), "bias");
    // Added after the BiasAdd, so the convolution ends with two consumers.
    if (c.extra_consumer) feed(placed_op("other", {1}), {data});
    ASSERT_TRUE(shape_and_fold(op));
    // Read only when no error was raised.
    bool answer = false;
    const std::string err = error_of([&] { answer = op->can_be_merged(); });
    if (c.outcome == "true" || c.outcome == "false") {
      EXPECT_EQ(err, "");
      EXPECT_EQ(answer, c.outcome == "true");
    } else {
      EXPECT_THAT(err, testing::StartsWith(c.outcome));
    }
  }
}

TEST(BiasAddFusion, MergedOpIsNamedAfterTheBiasAdd) {
  Session s;
  OpPtr cv = conv("NCHW");
  // The BiasAdd's name, not the convolution's, gives the merged name; the three inputs are data,
  // filter and bias.
  OpPtr op = op_of("BiasAdd", {cv, constant({2})}, format_attr("NCHW"), "logits");
  ASSERT_TRUE(shape_and_fold(op));
  ASSERT_TRUE(op->can_be_merged());
  const auto [merged, material] = op->merge();
  EXPECT_EQ(merged->name(), "logits(merged)");
  EXPECT_EQ(material, (OpList{cv, op}));
  EXPECT_EQ(merged->input_ops().size(), 3u);
}

}  // namespace
