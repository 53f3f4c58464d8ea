// Fuzz target: tensor decoding. The input is a serialized TensorProto, as a
// Const node's value carries it; decode_tensor either returns its elements or
// refuses with a TensorDecodeError. Its elements and their bit patterns
// agree in number.
#include <cstddef>
#include <cstdint>

#include "quarlix/tfcompat/tensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tensorflow::TensorProto tensor;
  if (!tensor.ParseFromArray(data, static_cast<int>(size))) return 0;
  // Tensors of more than 2^16 elements take the same paths, only slower: one
  // with a few listed values fills all of its elements.
  int64_t elements = 1;
  for (const int64_t d : quarlix::tfcompat::tensor_dims(tensor)) {
    if (d > 0 && elements > (int64_t{1} << 16) / d) return 0;
    elements *= d > 0 ? d : 1;
  }
  try {
    const quarlix::tfcompat::DecodedTensor t = quarlix::tfcompat::decode_tensor(tensor);
    if (static_cast<size_t>(t.values.size()) != t.float32_bits.size()) __builtin_trap();
  } catch (const quarlix::tfcompat::TensorDecodeError&) {
  }
  return 0;
}
