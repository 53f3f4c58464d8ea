/*
 * Tests the shape helpers: element count, byte size, the broadcast result shape and whether a
 * broadcast is needed. Most tests are tables of cases. An empty error string means the call must
 * return the expected value; a non-empty one means it must throw a CompileError with exactly that
 * text. The byte-size helper passes on the element-count failures word for word, and the broadcast
 * helper must leave its arguments untouched and return a shape of its own.
 */
#include "quarlix/support/shape.h"

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"

namespace quarlix::numerics {
namespace {

// The largest int64; doubling it forces the overflow cases.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Counting rules traced: an empty shape counts 1, negative dimensions multiply through (-1 × 3 =
// -3, -1 × -2 = 2), and any zero is refused. The zero is reported even after an overflow, which
// shows the zero check wins. 2^31 × 2^31 = 2^62 still fits, while four dimensions of 2^20 give
// 2^80 and fail.
TEST(GetShapeNum, Table) {
  struct Case {
    Shape shape;
    int64_t num;       // expected result when error is empty
    const char* error;  // expected CompileError text, or empty
  } cases[] = {
      {{}, 1, ""},
      {{7}, 7, ""},
      {{2, 3, 4}, 24, ""},
      {{1, 1, 1}, 1, ""},
      {{-1, 3}, -3, ""},
      {{-1, -2}, 2, ""},
      {{2, 0, 3}, 0, "[ERROR] shape num 0 is not supported"},
      {{0}, 0, "[ERROR] shape num 0 is not supported"},
      // An overflow before the 0 still reports the 0.
      {{kMax, 2, 0}, 0, "[ERROR] shape num 0 is not supported"},
      {{kMax, 2}, 0, "[ERROR] shape num of [9223372036854775807, 2] exceeds the 64-bit integer range"},
      {{1 << 20, 1 << 20, 1 << 20, 1 << 20}, 0,
       "[ERROR] shape num of [1048576, 1048576, 1048576, 1048576] exceeds the 64-bit integer range"},
      {{int64_t{1} << 31, int64_t{1} << 31}, int64_t{1} << 62, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    // An empty string picks the success branch; error is never null in these tables.
    if (*c.error == '\0') {
      EXPECT_EQ(get_shape_num(c.shape), c.num);
    } else {
      try {
        get_shape_num(c.shape);
        // ADD_FAILURE records the miss without leaving the loop, so the remaining cases still run.
        ADD_FAILURE() << "no error";
      } catch (const CompileError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

// Bytes are count × element size, and an empty shape is one element ({} × 4 = 4). 536870911 × 4 =
// 2147483644 passes while 536870912 × 4 = 2147483648 fails, so the limit lies just below 2^31.
// Even sizes that overflow 64 bits (2^61 × 4 = 2^63) or are negative (-2^62 × 4 = -2^64) are
// reported at full value.
TEST(GetShapeBytes, SizesBeyondTheAddressRangeFail) {
  struct Case {
    Shape shape;
    int64_t element_bytes;
    int64_t bytes;      // expected result when error is empty
    const char* error;  // expected CompileError text, or empty
  } cases[] = {
      {{}, 4, 4, ""},
      {{2, 3}, 2, 12, ""},
      {{536870911}, 4, 2147483644, ""},
      {{1073741823}, 2, 2147483646, ""},
      {{536870912}, 4, 0, "[ERROR] x: shape [536870912] takes 2147483648 bytes, beyond the 32-bit address range"},
      // 2^61 elements: the byte size does not even fit 64 bits.
      {{int64_t{1} << 61}, 4, 0,
       "[ERROR] x: shape [2305843009213693952] takes 9223372036854775808 bytes, beyond the 32-bit address range"},
      {{-(int64_t{1} << 62)}, 4, 0,
       "[ERROR] x: shape [-4611686018427387904] takes -18446744073709551616 bytes, beyond the 32-bit address "
       "range"},
      {{kMax, 2}, 4, 0, "[ERROR] shape num of [9223372036854775807, 2] exceeds the 64-bit integer range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    if (*c.error == '\0') {
      EXPECT_EQ(get_shape_bytes(c.shape, c.element_bytes, "x"), c.bytes);
    } else {
      try {
        get_shape_bytes(c.shape, c.element_bytes, "x");
        ADD_FAILURE() << "no error";
      } catch (const CompileError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
  // With no shape and no name, the result is the element size alone.
  EXPECT_EQ(get_shape_bytes(std::optional<Shape>(), 2), 2);
}

TEST(GetShapeNum, AbsentShapeCountsOne) {
  // An absent shape counts one; a present one goes through the same zero check.
  EXPECT_EQ(get_shape_num(std::optional<Shape>()), 1);
  EXPECT_EQ(get_shape_num(std::optional<Shape>(Shape{2, 5})), 10);
  EXPECT_THROW(get_shape_num(std::optional<Shape>(Shape{3, 0})), CompileError);
}

// Dimensions align from the right: {8,1,6,1} with {7,1,5} gives {8,7,6,5}. In these cases a 0
// yields to the other side like a 1 ({0} with {5} gives {5}), and a negative dimension fails
// against 2.
TEST(GetBroadcastShape, Table) {
  struct Case {
    Shape shape0, shape1;
    Shape expected;  // ignored when fails
    bool fails;
  } cases[] = {
      {{2, 1, 3}, {4, 3}, {2, 4, 3}, false},
      {{4, 3}, {2, 1, 3}, {2, 4, 3}, false},
      {{5}, {5}, {5}, false},
      {{1, 4}, {3, 1}, {3, 4}, false},
      {{0}, {5}, {5}, false},
      {{0}, {1}, {1}, false},
      {{5}, {0}, {5}, false},
      {{}, {3}, {3}, false},
      {{3}, {}, {3}, false},
      {{}, {}, {}, false},
      {{7, 1, 6}, {1}, {7, 1, 6}, false},
      {{8, 1, 6, 1}, {7, 1, 5}, {8, 7, 6, 5}, false},
      {{2, 3}, {3, 2}, {}, true},
      {{3}, {4}, {}, true},
      {{2, 1}, {8, 4, 3}, {}, true},
      {{-1, 3}, {2, 3}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape0) + " vs " + ::testing::PrintToString(c.shape1));
    // Copies taken so the test can prove the call leaves both inputs as they were.
    const Shape before0 = c.shape0, before1 = c.shape1;
    if (!c.fails) {
      EXPECT_EQ(get_broadcast_shape(c.shape0, c.shape1), c.expected);
    } else {
      try {
        get_broadcast_shape(c.shape0, c.shape1);
        ADD_FAILURE() << "no error";
      } catch (const CompileError& e) {
        EXPECT_STREQ(e.what(), "broadcasting error");
      }
    }
    EXPECT_EQ(c.shape0, before0);
    EXPECT_EQ(c.shape1, before1);
  }
}

// Changing the result, even when both inputs are equal, must not reach either input.
TEST(GetBroadcastShape, ResultIsANewShape) {
  Shape a{2, 3};
  Shape b{2, 3};
  Shape result = get_broadcast_shape(a, b);
  result[0] = 99;
  result.push_back(1);
  EXPECT_EQ(a, (Shape{2, 3}));
  EXPECT_EQ(b, (Shape{2, 3}));
}

// Padding with leading ones is not counted as a broadcast ({3} to {1,3}, {} to {1,1}), and an
// empty target never needs one.
TEST(NeedBroadcast, Table) {
  struct Case {
    Shape input_shape, shape;
    bool expected;
  } cases[] = {
      {{3}, {1, 3}, false},
      {{3}, {2, 3}, true},
      {{1, 3}, {1, 3}, false},
      {{}, {4}, true},
      {{}, {1, 1}, false},
      {{}, {}, false},
      {{2, 5}, {5}, true},
      {{5, 9}, {5}, false},  // a longer input is compared on its leading part
      {{5}, {}, false},
      {{4, 1}, {4, 3}, true},
      {{2, 4, 3}, {2, 4, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input_shape) + " to " + ::testing::PrintToString(c.shape));
    EXPECT_EQ(need_broadcast(c.input_shape, c.shape), c.expected);
  }
}

}  // namespace
}  // namespace quarlix::numerics
