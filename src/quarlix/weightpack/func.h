// The weight-rebuild tool's working module: the binding of the compression
// library, the weight record OP and the manager CompressManagment, which
// selects the named weights of a GraphDef, passes them through the device's
// weight compression and writes them as a new TensorFlow checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compressed_config.h"
#include "quarlix/core/errors.h"

namespace quarlix::weightpack {

using compressed_config::CompressedConfig;

// A failure of the tool itself ("[ERROR] ...", "No variables to save").
class RebuildError : public Error {
 public:
  using Error::Error;
};

namespace func {

// Records of the compression library, laid out as its C interface has them.
struct FloatCompressedContent {
  float* dest_addr;
  float* source_addr;
  int32_t num;
  int32_t exp_bits;
};
struct QuantCompressedContent {
  float* dest_addr;
  float* source_addr;
  int32_t num;
  int32_t compress_bits;
  char* compress_type;
};

// The library functions, bound by load(); null before.
extern int32_t (*float_compress)(FloatCompressedContent*);
extern int32_t (*quant_compress)(QuantCompressedContent*);

// Directory of this module's own file (the weightpack sub-package).
std::string module_dir();
// module_dir() + "/c_support/libsqueezer.so"
std::string lib_path();
// Opens the library at lib_path() and binds both functions, once per
// process; throws Error with the loader's message when that fails (and
// again on every later call).
void load();
// Opens the library at `absolute_path` and binds both functions (load()'s
// work, for a given path); all or nothing.
void load_library(const std::string& absolute_path);

// Element count of a shape: 1 for an empty list, else the product (0 when a
// size is 0).
int64_t get_shape_num(const std::vector<int64_t>& shape);

}  // namespace func

// One selected weight tensor.
struct OP {
  std::string name;                 // node name in the model
  std::string output_name;          // variable name in the checkpoint
  std::vector<int64_t> shape;       // outermost first; empty for a scalar
  std::vector<float> data;          // values in stored (row-major) order
  std::vector<float> output_data;   // values after compression
  std::optional<std::vector<float>> compress_data;  // never used
};

class CompressManagment {
 public:
  using ModeFunc = void (CompressManagment::*)(OP&);

  // Reads the setting quant_block_size (in every mode).
  explicit CompressManagment(const CompressedConfig& config);

  // Selects the nodes named by expected_ops_name in model order, printing
  // "Get op: <name>" for each, and reads their values.
  void get_op_data();
  // Passes every record through the function of the configured mode.
  void compress_op_data();
  // Writes the records as the variables of a checkpoint at output_ckpt and
  // prints "Model saved in file: <prefix>".
  void gen_ckpt();

  // "float16" mode: the whole tensor through FloatCompress in one call.
  void _float_func(OP& op);
  // [rows, cols] rounded up to whole tiles of npu_unit.
  std::vector<int64_t> _adapt_to_unit_shape(const std::vector<int64_t>& shape) const;
  // Pads every row with 0.0 to expected_shape[1] values, then appends rows
  // of zeros up to expected_shape[0] rows; returns `data`.
  static std::vector<std::vector<float>>& _padding(std::vector<std::vector<float>>& data,
                                                   const std::vector<int64_t>& expected_shape);
  // "quant" mode: a matrix through QuantCompress tile block by tile block.
  void _quant_func(OP& op);

  const std::vector<std::pair<std::string, ModeFunc>>& MODE_TO_FUNC() const { return mode_to_func_; }
  const CompressedConfig& config() const { return _config; }
  std::vector<OP>& expected_ops() { return _expected_ops; }
  int64_t QUANT_BLOCK_SIZE() const { return quant_block_size_setting_; }
  std::optional<int64_t> quant_block_size() const { return quant_block_size_; }

 private:
  std::vector<std::pair<std::string, ModeFunc>> mode_to_func_;
  const CompressedConfig& _config;
  std::vector<OP> _expected_ops;
  int64_t quant_block_size_setting_;
  std::optional<int64_t> quant_block_size_;
};

}  // namespace quarlix::weightpack
