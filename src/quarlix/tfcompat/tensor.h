// Decoding of TensorFlow TensorProto messages into host values.
//
// A tensor of 32-bit floats, 32-bit integers or booleans is read either from
// its packed bytes (tensor_content, little-endian, elements without gaps) or
// from its repeated value field (float_val, int_val, bool_val) with
// TensorFlow's own rule for listed values: for a shape of n elements,
// k == n values are taken as they are, k == 1 is repeated n times,
// 1 < k < n is padded with the last value, k == 0 gives n zeros. More
// values than elements, or packed bytes that are not exactly the shape's
// elements, are refused. Every other data type is refused.
//
// Failures are TensorDecodeError: a CompileError that also names its kind
// the way the constant decoder reports it on its "parse error: " line
// (ValueError('dtype is not supportted')).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/ndarray.h"
#include "tensorflow/core/framework/tensor.pb.h"

namespace quarlix::tfcompat {

// TensorFlow DataType enumerators used by the decoder and the Cast rules.
namespace dt {
inline constexpr int INVALID = 0;
inline constexpr int FLOAT = 1;
inline constexpr int DOUBLE = 2;
inline constexpr int INT32 = 3;
inline constexpr int UINT8 = 4;
inline constexpr int INT16 = 5;
inline constexpr int INT8 = 6;
inline constexpr int STRING = 7;
inline constexpr int COMPLEX64 = 8;
inline constexpr int INT64 = 9;
inline constexpr int BOOL = 10;
inline constexpr int BFLOAT16 = 14;
inline constexpr int UINT16 = 17;
inline constexpr int HALF = 19;
inline constexpr int UINT32 = 22;
inline constexpr int UINT64 = 23;
}  // namespace dt

// A failure while decoding; kind() is "ValueError", "AssertionError", ...
class TensorDecodeError : public CompileError {
 public:
  TensorDecodeError(std::string kind, const std::string& message);
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The text that follows "parse error: " for a failure: its kind and its
// message as Python writes an exception, e.g. ValueError('dtype is not
// supportted'). A TensorDecodeError names its own kind; any other
// CompileError is an AssertionError, any other exception an Exception.
std::string failure_repr(const std::exception& e);

// The decoded elements of a tensor.
struct DecodedTensor {
  // Flat row-major elements as a 1-D array: float64 holding the 32-bit float
  // values (in their 4-byte form, NdArray::from_float32) for DT_FLOAT, int64 for DT_INT32, bool for DT_BOOL.
  NdArray values;
  // The 32-bit float bit pattern of every element: for DT_FLOAT the stored
  // bits themselves, for integers and booleans the value converted to the
  // nearest 32-bit float (true 1.0, false 0.0). Empty when not asked for.
  std::vector<uint32_t> float32_bits;
};

// The dimension sizes of the tensor's shape, outermost first; empty for a
// scalar. Never fails.
std::vector<int64_t> tensor_dims(const tensorflow::TensorProto& tensor);

// The first `count` little-endian 32-bit floats at `bytes`, made straight
// from the bytes (the vector is never cleared first).
std::vector<float> packed_floats(const char* bytes, std::size_t count);

// Decodes the elements of `tensor`. Refuses, in this order: a data type
// other than DT_FLOAT, DT_INT32 and DT_BOOL (ValueError "dtype is not
// supportted"); a negative dimension (ValueError); a zero dimension in the
// repeated form (AssertionError "[ERROR] shape num 0 is not supported");
// packed bytes that are not a whole number of elements or not exactly the
// shape's element count, and more listed values than elements (ValueError).
// The bit patterns are made only `with_float32_bits`; without `float_values`
// the values of DT_FLOAT data are not made (left an empty float64 array)
// where only their bit patterns are needed.
DecodedTensor decode_tensor(const tensorflow::TensorProto& tensor, bool with_float32_bits = true,
                            bool float_values = true);
// The same for a caller that has the tensor's dimensions already: `dims`
// must be tensor_dims(tensor).
DecodedTensor decode_tensor(const tensorflow::TensorProto& tensor, const std::vector<int64_t>& dims,
                            bool with_float32_bits, bool float_values);

}  // namespace quarlix::tfcompat
