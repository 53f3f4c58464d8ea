#include "quarlix/core/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quarlix::CompileError;
using quarlix::name_the_node;

// A failure of a kind derived from CompileError (as the tensor decoder raises).
class DerivedError : public CompileError {
 public:
  using CompileError::CompileError;
};

TEST(NameTheNode, ARefusalThatDoesNotNameItsNodeGetsItAppended) {
  struct Case {
    const char* text;
    const char* node;
    const char* want;
  };
  const Case cases[] = {
      {"[ERROR] Cast input value must be prepared", "cast_4", "[ERROR] Cast input value must be prepared (node cast_4)"},
      // Named already, as a whole word (also inside a scope path, or before a colon).
      {"[ERROR] Div cond/div_19: integer division", "cond/div_19", "[ERROR] Div cond/div_19: integer division"},
      {"[ERROR] op x is wrong", "x", "[ERROR] op x is wrong"},
      // Only part of a longer word: not the node.
      {"[ERROR] max_pool failed", "max", "[ERROR] max_pool failed (node max)"},
      {"[ERROR] see a/x", "x", "[ERROR] see a/x (node x)"},
      // A fused op stands for the node whose name it bears.
      {"[ERROR] Conv2DAdd can't support filter shape: [3, 1, 1, 1]", "c/bias(merged)",
       "[ERROR] Conv2DAdd can't support filter shape: [3, 1, 1, 1] (node c/bias)"},
      // Texts that are not refusals are left alone.
      {"[BUG] op a has no address", "b", "[BUG] op a has no address"},
      {"broadcasting error", "b", "broadcasting error"},
      {"[ERROR] anything", "", "[ERROR] anything"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_the_node(c.text, c.node), c.want) << c.text;
}

TEST(NameTheNode, AStageNamesItsNodeInTheRefusalItRaisesAndPassesOtherFailuresOn) {
  auto message = [](auto&& step) -> std::string {
    try {
      quarlix::on_node("pad_11", step);
    } catch (const CompileError& e) {
      return std::string(typeid(e) == typeid(CompileError) ? "" : "derived: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "none";
  };
  EXPECT_EQ(message([] { throw CompileError("[ERROR] Pad 4D only support NCHW and NHWC"); }),
            "[ERROR] Pad 4D only support NCHW and NHWC (node pad_11)");
  EXPECT_EQ(message([] { throw CompileError("[ERROR] Pad pad_11: no"); }), "[ERROR] Pad pad_11: no");
  // A failure of another kind keeps its kind and its text.
  EXPECT_EQ(message([] { throw DerivedError("[ERROR] shape num 0 is not supported"); }),
            "derived: [ERROR] shape num 0 is not supported");
  EXPECT_EQ(message([] { throw std::runtime_error("[ERROR] x"); }), "other: [ERROR] x");
  EXPECT_EQ(quarlix::on_node("n", [] { return 7; }), 7);
}

}  // namespace
