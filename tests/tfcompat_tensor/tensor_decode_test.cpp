// Decoding of TensorProto messages: packed and listed forms, TensorFlow's
// rule for listed values, and the refusals with their kinds.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "quarlix/tfcompat/tensor.h"

namespace tf = quarlix::tfcompat;
using quarlix::DType;
using quarlix::NdArray;

namespace {

// A failed parse records a test failure but still returns the message.
tensorflow::TensorProto parse(const std::string& text) {
  tensorflow::TensorProto t;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &t)) << text;
  return t;
}

// One dim block per size; an empty list gives an empty tensor_shape, a scalar.
std::string shape_text(const std::vector<int64_t>& dims) {
  std::string s;
  for (int64_t d : dims) s += "dim { size: " + std::to_string(d) + " } ";
  return "tensor_shape { " + s + "}";
}

// Bytes of little-endian float32 values, as text-format escapes.
std::string packed_floats(const std::vector<float>& v) {
  // Each float's bit pattern becomes four octal escapes, lowest byte first, giving little-endian
  // bytes; for example 1.5f (0x3FC00000) becomes \000\000\300\077. buf holds the four characters
  // of an escape plus the NUL.
  std::string out;
  char buf[8];
  for (float f : v) {
    const uint32_t b = std::bit_cast<uint32_t>(f);
    for (int k = 0; k < 4; ++k) {
      std::snprintf(buf, sizeof buf, "\\%03o", (b >> (8 * k)) & 0xFF);
      out += buf;
    }
  }
  return "tensor_content: \"" + out + "\"";
}

struct Good {
  const char* label;
  std::string text;
  DType kind;
  std::vector<double> values;  // expected elements, as doubles (bool 0/1)
};

}  // namespace

// Listed rule traced: one value fills the whole shape, fewer values are padded with the last one,
// and no values give zeros. Listed floats pass through float32. A packed bool byte of 2 reads as
// true. Whatever the shape, the values come back flattened to rank 1 ({2,3} gives 6 elements).
TEST(TensorDecode, DecodesEveryFormOfTheThreeTypes) {
  const std::vector<Good> cases = {
      {"float scalar listed", "dtype: DT_FLOAT tensor_shape {} float_val: 2.5", DType::Float64, {2.5}},
      {"float one value repeated", "dtype: DT_FLOAT " + shape_text({2, 3}) + " float_val: 0", DType::Float64,
       {0, 0, 0, 0, 0, 0}},
      {"float all values", "dtype: DT_FLOAT " + shape_text({3}) + " float_val: [1, 2, 3]", DType::Float64, {1, 2, 3}},
      {"float padded with the last", "dtype: DT_FLOAT " + shape_text({4}) + " float_val: [1, 2]", DType::Float64,
       {1, 2, 2, 2}},
      {"float no values gives zeros", "dtype: DT_FLOAT " + shape_text({2}), DType::Float64, {0, 0}},
      {"float scalar without values", "dtype: DT_FLOAT", DType::Float64, {0}},
      {"float packed", "dtype: DT_FLOAT " + shape_text({2}) + " " + packed_floats({1.5f, -0.1f}), DType::Float64,
       {1.5, static_cast<double>(-0.1f)}},
      {"float listed is float32", "dtype: DT_FLOAT tensor_shape {} float_val: 0.1", DType::Float64,
       {static_cast<double>(0.1f)}},
      {"int listed", "dtype: DT_INT32 " + shape_text({3}) + " int_val: [1, -2, 3]", DType::Int64, {1, -2, 3}},
      {"int repeated", "dtype: DT_INT32 " + shape_text({2, 2}) + " int_val: 7", DType::Int64, {7, 7, 7, 7}},
      {"int packed", "dtype: DT_INT32 " + shape_text({2}) + " tensor_content: \"\\001\\000\\000\\000\\376\\377\\377\\377\"",
       DType::Int64, {1, -2}},
      {"bool packed", "dtype: DT_BOOL " + shape_text({3}) + " tensor_content: \"\\000\\002\\001\"", DType::Bool,
       {0, 1, 1}},
      {"bool listed padded", "dtype: DT_BOOL " + shape_text({3}) + " bool_val: [false, true]", DType::Bool, {0, 1, 1}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.label);
    tf::DecodedTensor d = tf::decode_tensor(parse(c.text));
    EXPECT_EQ(d.values.dtype(), c.kind);
    EXPECT_EQ(d.values.rank(), 1);
    EXPECT_EQ(d.values.to_doubles(), c.values);
    // Every element, integer and bool included, gets the bit pattern of its value as a float32.
    ASSERT_EQ(d.float32_bits.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(d.float32_bits[i], std::bit_cast<uint32_t>(static_cast<float>(c.values[i])));
    // Without the patterns the values are the same.
    tf::DecodedTensor plain = tf::decode_tensor(parse(c.text), /*with_float32_bits=*/false);
    EXPECT_TRUE(plain.values == d.values);
    EXPECT_TRUE(plain.float32_bits.empty());
    // Without the float values the patterns are the same; other values are made.
    tf::DecodedTensor bits_only = tf::decode_tensor(parse(c.text), true, /*float_values=*/false);
    EXPECT_EQ(bits_only.float32_bits, d.float32_bits);
    EXPECT_EQ(bits_only.values.to_doubles(), c.kind == DType::Float64 ? std::vector<double>{} : c.values);
    // With the dimensions read beforehand the result is the same.
    const tensorflow::TensorProto t = parse(c.text);
    // Dimensions read by tensor_dims and passed in must give the same result as letting
    // decode_tensor read them.
    tf::DecodedTensor given = tf::decode_tensor(t, tf::tensor_dims(t), true, true);
    EXPECT_TRUE(given.values == d.values);
    EXPECT_EQ(given.float32_bits, d.float32_bits);
  }
}

TEST(TensorDecode, PackedFloatKeepsItsBitsExactly) {
  // A NaN with a payload: the bit pattern handed on is the stored one.
  const std::string text = "dtype: DT_FLOAT " + shape_text({1}) + " tensor_content: \"\\001\\000\\300\\177\"";
  // Bytes 01 00 C0 7F read little-endian give 0x7FC00001; the pattern survives exactly, while
  // values only holds a NaN.
  tf::DecodedTensor d = tf::decode_tensor(parse(text));
  ASSERT_EQ(d.float32_bits.size(), 1u);
  EXPECT_EQ(d.float32_bits[0], 0x7FC00001u);
  EXPECT_TRUE(std::isnan(d.values.floats()[0]));
}

TEST(TensorDecode, TensorDimsAreReadWhateverTheType) {
  // Dimensions are read even for a type decode_tensor refuses, and a missing shape gives none.
  EXPECT_EQ(tf::tensor_dims(parse("dtype: DT_INT64 " + shape_text({2, 5}))), (std::vector<int64_t>{2, 5}));
  EXPECT_TRUE(tf::tensor_dims(parse("dtype: DT_FLOAT")).empty());
}

// Each refusal is a TensorDecodeError that failure_repr renders as an exception kind and a quoted
// message. A zero dimension is reported differently by form: the listed form gives the shape-count
// AssertionError, while the packed form first fails its element-count comparison. A 2^40-element
// shape is refused outright.
TEST(TensorDecode, RefusesWhatItCannotDecodeWithKindAndMessage) {
  struct Bad {
    const char* label;
    std::string text;
    std::string repr_prefix;
  };
  const std::vector<Bad> cases = {
      {"int64", "dtype: DT_INT64 " + shape_text({1}) + " int64_val: 3", "ValueError('dtype is not supportted')"},
      {"double packed", "dtype: DT_DOUBLE " + shape_text({1}) + " tensor_content: \"12345678\"",
       "ValueError('dtype is not supportted')"},
      {"string", "dtype: DT_STRING string_val: \"a\"", "ValueError('dtype is not supportted')"},
      {"zero dimension listed", "dtype: DT_FLOAT " + shape_text({0}),
       "AssertionError('[ERROR] shape num 0 is not supported')"},
      {"zero dimension packed", "dtype: DT_FLOAT " + shape_text({2, 0}) + " " + packed_floats({1}),
       "ValueError('[ERROR] tensor content holds 1 elements where its shape [2, 0] has 0')"},
      {"negative dimension", "dtype: DT_FLOAT " + shape_text({-1, 3}) + " float_val: 1",
       "ValueError('[ERROR] tensor shape [-1, 3] has a negative dimension')"},
      {"ragged packed", "dtype: DT_FLOAT " + shape_text({2}) + " tensor_content: \"123456\"",
       "ValueError('[ERROR] tensor content of 6 bytes is not a whole number of 4-byte elements')"},
      {"packed count differs", "dtype: DT_FLOAT " + shape_text({3}) + " " + packed_floats({1, 2}),
       "ValueError('[ERROR] tensor content holds 2 elements where its shape [3] has 3')"},
      {"too many listed values", "dtype: DT_INT32 " + shape_text({2}) + " int_val: [1, 2, 3]",
       "ValueError('[ERROR] tensor lists 3 values for its shape [2] of 2 elements')"},
      {"huge shape", "dtype: DT_FLOAT " + shape_text({1 << 20, 1 << 20}) + " float_val: 1",
       "ValueError('[ERROR] tensor shape [1048576, 1048576] holds too many elements')"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      tf::decode_tensor(parse(c.text));
      ADD_FAILURE() << "decoded";
    } catch (const tf::TensorDecodeError& e) {
      // Both decode routes, with or without given dimensions, must give the same kind and text.
      EXPECT_EQ(tf::failure_repr(e), c.repr_prefix);
    }
    // The same refusal with the dimensions read beforehand.
    const tensorflow::TensorProto t = parse(c.text);
    try {
      tf::decode_tensor(t, tf::tensor_dims(t), true, true);
      ADD_FAILURE() << "decoded with the dimensions given";
    } catch (const tf::TensorDecodeError& e) {
      EXPECT_EQ(tf::failure_repr(e), c.repr_prefix);
    }
  }
}

TEST(TensorDecode, FailureReprOfOtherFailures) {
  // A CompileError is rendered as AssertionError, any other exception as Exception. The
  // runtime_error's text contains a single quote, and its message is rendered in double quotes.
  EXPECT_EQ(tf::failure_repr(quarlix::CompileError("[ERROR] shape num 0 is not supported")),
            "AssertionError('[ERROR] shape num 0 is not supported')");
  EXPECT_EQ(tf::failure_repr(std::runtime_error("it's")), "Exception(\"it's\")");
}
