/*
 * Binds the compression library's two functions once, then carries every selected weight through
 * three steps that must run in order on one CompressManagment. get_op_data fills _expected_ops
 * with the values of the named DT_FLOAT constants of a binary GraphDef. compress_op_data passes
 * each record through the mode's function, which sets output_data and then frees data. gen_ckpt
 * checks every record's output_data against its shape before writing anything, then writes all of
 * them as 32-bit or half floats. Both mode functions throw Error while float_compress or
 * quant_compress is still null, so load() has to come first.
 */
#include "quarlix/weightpack/func.h"

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "quarlix/core/file_read.h"
#include "quarlix/core/file_unchanged.h"
#include "quarlix/core/shared_library.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "quarlix/tfcompat/tensor.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace quarlix::weightpack {

namespace func {

// These pin the records to the library's C layout (8-byte pointers, then the 32-bit fields); if
// the layout changed, the library would read the wrong fields, so the build stops here instead.
static_assert(sizeof(FloatCompressedContent) == 24);
static_assert(offsetof(FloatCompressedContent, dest_addr) == 0);
static_assert(offsetof(FloatCompressedContent, source_addr) == 8);
static_assert(offsetof(FloatCompressedContent, num) == 16);
static_assert(offsetof(FloatCompressedContent, exp_bits) == 20);
static_assert(sizeof(QuantCompressedContent) == 32);
static_assert(offsetof(QuantCompressedContent, dest_addr) == 0);
static_assert(offsetof(QuantCompressedContent, source_addr) == 8);
static_assert(offsetof(QuantCompressedContent, num) == 16);
static_assert(offsetof(QuantCompressedContent, compress_bits) == 20);
static_assert(offsetof(QuantCompressedContent, compress_type) == 24);

// Null until load_library binds them; the mode functions check for null before every call.
int32_t (*float_compress)(FloatCompressedContent*) = nullptr;
int32_t (*quant_compress)(QuantCompressedContent*) = nullptr;

namespace {
dynlib::LoadOnce g_load_once;
}  // namespace

// The address of this very function lies inside this module, which is how dynlib is pointed at the
// module's own file.
std::string module_dir() { return dynlib::module_dir(reinterpret_cast<void*>(&module_dir), "weightpack"); }

std::string lib_path() { return module_dir() + "/c_support/libsqueezer.so"; }

void load_library(const std::string& absolute_path) {
  dynlib::Library lib(absolute_path, "weightpack");
  // Both symbols are bound into locals, and the globals are set only after both binds and keep()
  // return, so a throw at any step leaves both pointers as they were.
  decltype(float_compress) f = nullptr;
  decltype(quant_compress) q = nullptr;
  lib.bind("FloatCompress", f);
  lib.bind("QuantCompress", q);
  lib.keep();
  float_compress = f;
  quant_compress = q;
}

void load() {
  g_load_once.run([] { load_library(lib_path()); });
}

// Overflow is checked at each multiply, e.g. [3, 4, 5] gives 60 and [2, 0] gives 0, while [2^32,
// 2^32] throws. Negative sizes are not checked here; read_float_values refuses them first.
int64_t get_shape_num(const std::vector<int64_t>& shape) {
  if (shape.empty()) return 1;
  int64_t n = shape[0];
  for (std::size_t i = 1; i < shape.size(); ++i) {
    if (__builtin_mul_overflow(n, shape[i], &n)) throw RebuildError("[ERROR] shape element count overflows");
  }
  return n;
}

}  // namespace func

namespace {

// The records' num field is int32_t, so no element count above this can be passed to the library.
constexpr int64_t kMaxLibraryCount = INT32_MAX;

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Python's floor division, for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so -7 / 2 is -3; the remainder test lowers it to Python's
  // -4.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int32_t setting_int32(int64_t value, const char* name) {
  // Narrowed for an int32_t record field; an out-of-range setting is refused rather than wrapped.
  if (value < INT32_MIN || value > INT32_MAX)
    throw RebuildError(std::string("[ERROR] setting ") + name + " " + std::to_string(value) +
                       " is out of the 32-bit range");
  return static_cast<int32_t>(value);
}

// The values of a selected node: a 32-bit float constant whose stored
// values (packed, or listed with TensorFlow's repeat-the-last rule) are
// exactly its shape's element count.
std::vector<float> read_float_values(const tensorflow::NodeDef& node, std::vector<int64_t>& shape) {
  const auto& attrs = node.attr();
  const auto it = attrs.find("value");
  if (it == attrs.end() || !it->second.has_tensor() || it->second.tensor().dtype() != tensorflow::DT_FLOAT)
    throw RebuildError("[ERROR] " + node.name() + " is not a DT_FLOAT constant");
  const tensorflow::TensorProto& tensor = it->second.tensor();
  // `shape` is an output and is rebuilt from the proto; negative sizes are refused before
  // get_shape_num multiplies them.
  shape.clear();
  for (const auto& dim : tensor.tensor_shape().dim()) {
    if (dim.size() < 0) throw RebuildError("[ERROR] " + node.name() + " has a negative dimension");
    shape.push_back(dim.size());
  }
  const int64_t num = func::get_shape_num(shape);
  if (num > kMaxLibraryCount)
    throw RebuildError("[ERROR] " + node.name() + " has " + std::to_string(num) +
                       " elements, more than the compression library takes");
  const std::string& content = tensor.tensor_content();
  auto count_error = [&](std::size_t count) {
    return RebuildError("[ERROR] " + node.name() + " holds " + std::to_string(count) +
                        " values but its shape " + shape_text(shape) + " has " + std::to_string(num) +
                        " elements");
  };
  // An empty tensor_content counts as the listed form, so a tensor with no packed bytes and no
  // float_val decodes as num zeros.
  if (!content.empty()) {
    if (content.size() % 4 != 0)
      throw RebuildError("[ERROR] " + node.name() + ": tensor_content of " + std::to_string(content.size()) +
                         " bytes is not a whole number of 32-bit floats");
    // The packed form must match exactly: a [2, 3] tensor needs 24 bytes, and 20 or 28 bytes are
    // refused.
    if (static_cast<int64_t>(content.size() / 4) != num) throw count_error(content.size() / 4);
    return tfcompat::packed_floats(content.data(), content.size() / 4);
  }
  std::vector<float> values;
  const auto& listed = tensor.float_val();
  if (listed.size() > num) throw count_error(listed.size());
  values.assign(listed.begin(), listed.end());
  // Short lists are padded with the last value: shape [4] with float_val {1, 2} gives {1, 2, 2,
  // 2}. A scalar has num 1, and a zero dimension with any listed value is refused at the check
  // above.
  values.resize(num, listed.empty() ? 0.0f : listed[listed.size() - 1]);
  return values;
}

// Names TensorFlow accepts for a variable.
bool valid_variable_name(const std::string& name) {
  // The first character must be a letter, digit or dot, and later ones may also be '_', '-' or
  // '/': "layer1/w" passes, "_w" does not.
  static const std::regex kValid("^[A-Za-z0-9.][A-Za-z0-9_.\\-/]*$");
  return std::regex_match(name, kValid);
}

}  // namespace

// quant_block_size is read here whatever the mode, so a setting that can't be read fails even a
// float16 run.
CompressManagment::CompressManagment(const CompressedConfig& config)
    : mode_to_func_{{"float16", &CompressManagment::_float_func}, {"quant", &CompressManagment::_quant_func}},
      _config(config),
      quant_block_size_setting_(config.quant_block_size()) {}

void CompressManagment::get_op_data() {
  const std::string graph_file = _config.graph_file();
  // A device, a FIFO or a directory is refused before it is read, and so is a
  // file of more than 2 GiB, which can't be a GraphDef. One written over
  // while it is read is refused: what was read may be parts of two graphs.
  std::string bytes;
  bool changed = false;
  // Each failing status has its own message; a file that changed during the read is refused even
  // though its bytes were read.
  const files::ReadResult read = files::read_unchanged_file(graph_file, bytes, &changed);
  if (read.status == files::ReadStatus::CantOpen)
    throw RebuildError("[ERROR] cannot open graph_file " + graph_file + ": " + read.reason());
  if (read.status == files::ReadStatus::TooLarge)
    throw RebuildError("[ERROR] " + graph_file + " is not a binary GraphDef: " + read.reason());
  if (read.status != files::ReadStatus::Ok)
    throw RebuildError("[ERROR] cannot read graph_file " + graph_file + ": " + read.reason());
  if (changed) throw RebuildError("[ERROR] cannot read graph_file " + graph_file + ": it changed while it was read");
  tensorflow::GraphDef graph;
  if (!graph.ParseFromString(bytes)) throw RebuildError("[ERROR] " + graph_file + " is not a binary GraphDef");
  // Swapping with an empty string releases the buffer, which clear() would keep, before the graph
  // is scanned.
  std::string().swap(bytes);  // the file's bytes are not read again

  std::map<std::string, std::string> wanted;
  // emplace keeps the first mapping when the settings name a node twice; settings names that no
  // node has are skipped without a message.
  for (const auto& [node_name, var_name] : _config.expected_ops_name()) wanted.emplace(node_name, var_name);
  // Records follow graph order, not settings order. A node name that appears twice in the graph
  // gives two records, and their shared output name is refused in gen_ckpt.
  for (const tensorflow::NodeDef& node : graph.node()) {
    const auto it = wanted.find(node.name());
    if (it == wanted.end()) continue;
    std::cout << "Get op: " << node.name() << std::endl;
    OP op;
    op.name = node.name();
    op.output_name = it->second;
    op.data = read_float_values(node, op.shape);
    _expected_ops.push_back(std::move(op));
  }
}

void CompressManagment::compress_op_data() {
  const std::string mode = _config.mode();
  ModeFunc f = nullptr;
  for (const auto& [name, func] : mode_to_func_)
    if (name == mode) f = func;
  // An unknown mode is printed as well as thrown, before any record is touched.
  if (f == nullptr) {
    const std::string text = "[ERROR] no such mode: " + mode;
    std::cout << text << std::endl;
    throw RebuildError(text);
  }
  for (OP& op : _expected_ops) {
    (this->*f)(op);
    // Swapping with an empty vector frees each input right after its compression, so at most one
    // record holds both copies at a time.
    std::vector<float>().swap(op.data);  // only the compressed values are written
  }
}

void CompressManagment::gen_ckpt() {
  // output_data_type is read before the empty check, so a setting that can't be read fails ahead
  // of "No variables to save".
  const bool half = _config.output_data_type() == "float16";
  if (_expected_ops.empty()) throw RebuildError("No variables to save");
  std::set<std::string> names;
  // Names, duplicates and counts are all checked before the writer is created, so a bad record
  // leaves no checkpoint files behind.
  for (const OP& op : _expected_ops) {
    if (!valid_variable_name(op.output_name))
      throw RebuildError("[ERROR] '" + op.output_name + "' is not a valid variable name (for " + op.name + ")");
    if (!names.insert(op.output_name).second)
      throw RebuildError("[ERROR] duplicate output name: " + op.output_name);
    const int64_t num = tfcompat::num_elements(op.shape);
    if (static_cast<int64_t>(op.output_data.size()) != num)
      throw RebuildError("[ERROR] " + op.name + ": " + std::to_string(op.output_data.size()) +
                         " output values for shape " + shape_text(op.shape) + " of " + std::to_string(num) +
                         " elements");
  }
  const std::string prefix = _config.output_ckpt();
  tfcompat::CheckpointWriter writer(prefix);
  for (const OP& op : _expected_ops) {
    if (!half) {
      // The values as they are: little-endian 32-bit floats.
      static_assert(std::endian::native == std::endian::little);
      // The floats' memory is written as it is, which is little-endian only because of the assert
      // above.
      writer.add(op.output_name, tensorflow::DT_FLOAT, op.shape,
                 std::string_view(reinterpret_cast<const char*>(op.output_data.data()), op.output_data.size() * 4));
      continue;
    }
    std::string bytes(op.output_data.size() * 2, '\0');
    for (std::size_t i = 0; i < op.output_data.size(); ++i) {
      // Eigen::half rounds each value to the nearest half, and the bits go low byte first: 1.0f
      // becomes 0x3C00, stored as 00 3C.
      const uint16_t bits = Eigen::numext::bit_cast<uint16_t>(Eigen::half(op.output_data[i]));
      bytes[2 * i] = static_cast<char>(bits & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(bits >> 8);
    }
    writer.add(op.output_name, tensorflow::DT_HALF, op.shape, bytes);
  }
  writer.finish(true);
  std::cout << "Model saved in file: " << prefix << std::endl;
}

void CompressManagment::_float_func(OP& op) {
  const int64_t num = func::get_shape_num(op.shape);
  if (num < 0 || num > kMaxLibraryCount)
    throw RebuildError("[ERROR] " + op.name + ": element count " + std::to_string(num) +
                       " out of the compression library's range");
  // Records from get_op_data hold exactly num values, but records put in through expected_ops()
  // may not, so the count is checked again here.
  if (static_cast<int64_t>(op.data.size()) > num)
    throw RebuildError("[ERROR] " + op.name + " holds " + std::to_string(op.data.size()) +
                       " values, more than its shape's " + std::to_string(num) + " elements");
  // A tensor holding fewer values than its shape is passed padded with zeros.
  std::vector<float> padded;
  float* source = op.data.data();
  if (static_cast<int64_t>(op.data.size()) < num) {
    padded.assign(static_cast<std::size_t>(num), 0.0f);
    std::copy(op.data.begin(), op.data.end(), padded.begin());
    source = padded.data();
  }
  // dest is assigned to output_data only when FloatCompress returns 0, so a failure leaves the
  // record's output unchanged.
  std::vector<float> dest(static_cast<std::size_t>(num), 0.0f);
  func::FloatCompressedContent record{dest.data(), source, static_cast<int32_t>(num),
                                      setting_int32(_config.mode_bits(), "mode_bits")};
  if (func::float_compress == nullptr) throw Error("weightpack: the compression library is not loaded");
  const int32_t result = func::float_compress(&record);
  if (result != 0)
    throw RebuildError("[ERROR] FloatCompress failed for " + op.name + " with result " + std::to_string(result));
  op.output_data = std::move(dest);
}

std::vector<int64_t> CompressManagment::_adapt_to_unit_shape(const std::vector<int64_t>& shape) const {
  const std::vector<int64_t> unit = _config.npu_unit();
  // Every size is rounded up to whole units: [5, 7] with npu_unit [4, 4] gives (5 + 3) / 4 * 4 = 8
  // and (7 + 3) / 4 * 4 = 8, so [8, 8]. Both the add and the multiply are checked for overflow.
  if (unit.size() != 2 || unit[0] <= 0 || unit[1] <= 0)
    throw RebuildError("[ERROR] npu_unit must be two positive integers");
  if (shape.size() != 2) throw RebuildError("[ERROR] shape " + shape_text(shape) + " is not a matrix's");
  std::vector<int64_t> padded(2);
  for (int i = 0; i < 2; ++i) {
    int64_t sum;
    if (__builtin_add_overflow(shape[i], unit[i] - 1, &sum) ||
        __builtin_mul_overflow(floor_div(sum, unit[i]), unit[i], &padded[i]))
      throw RebuildError("[ERROR] shape " + shape_text(shape) + " too large for npu_unit");
  }
  return padded;
}

std::vector<std::vector<float>>& CompressManagment::_padding(std::vector<std::vector<float>>& data,
                                                             const std::vector<int64_t>& expected_shape) {
  const auto cols = static_cast<std::size_t>(expected_shape[1]);
  for (auto& row : data)
    if (row.size() < cols) row.resize(cols, 0.0f);
  while (data.size() < static_cast<std::size_t>(expected_shape[0])) data.emplace_back(cols, 0.0f);
  return data;
}

void CompressManagment::_quant_func(OP& op) {
  if (op.shape.size() != 2) throw RebuildError("[ERROR] " + op.name + " shape length must be 2!!");
  const int64_t rows = op.shape[0], cols = op.shape[1];
  // A data size equal to rows * cols bounds that product, and the size of `compressed` below
  // relies on it.
  if (rows < 0 || cols < 0 || static_cast<int64_t>(op.data.size()) != func::get_shape_num(op.shape))
    throw RebuildError("[ERROR] " + op.name + " holds " + std::to_string(op.data.size()) +
                       " values, not the " + shape_text(op.shape) + " matrix's");
  const std::vector<int64_t> data_shape = _adapt_to_unit_shape(op.shape);
  int64_t padded_count;
  // padded_count bounds every call's num, since a call covers at most all T tiles of tile values
  // each.
  if (__builtin_mul_overflow(data_shape[0], data_shape[1], &padded_count) || padded_count > kMaxLibraryCount)
    throw RebuildError("[ERROR] " + op.name + " padded to " + shape_text(data_shape) +
                       " is too large for the compression library");
  const std::vector<int64_t> unit = _config.npu_unit();
  const int64_t u0 = unit[0], u1 = unit[1];
  // R and C count tiles: [5, 7] on [4, 4] units pads to [8, 8], giving R = 2, C = 2, T = 4.
  const int64_t R = data_shape[0] / u0, C = data_shape[1] / u1, T = R * C;

  // -1 sends all T tiles in one call. The effective value is kept for quant_block_size(); when T
  // is 0, no tile loop runs and no check applies.
  const int64_t B = QUANT_BLOCK_SIZE() == -1 ? T : QUANT_BLOCK_SIZE();
  quant_block_size_ = B;
  if (T > 0 && B <= 0)
    throw RebuildError("[ERROR] quant_block_size must be -1 or a positive number of tiles, not " +
                       std::to_string(B));

  const std::string type = _config.compress_type();
  std::vector<char> compress_type(type.begin(), type.end());
  // Without the terminator, the library would read past the name.
  compress_type.push_back('\0');  // the library reads the name up to a zero byte
  char* compress_type_ptr = compress_type.data();

  // Tiles are read straight from the values in stored order, the rows and
  // columns past the matrix's own reading as zeros, and each compressed
  // tile's part inside the matrix is written straight to the output.
  const int64_t tile = u0 * u1;
  std::vector<float> compressed(static_cast<std::size_t>(rows * cols), 0.0f);
  std::vector<std::pair<int64_t, int64_t>> temp_data;  // pending tiles (r, c)
  std::vector<float> in_data, out_data;
  int64_t count_num = 0;
  for (int64_t r = 0; r < R; ++r) {
    for (int64_t c = 0; c < C; ++c) {
      temp_data.emplace_back(r, c);
      ++count_num;
      // A call is made when a block fills or at the last tile. With T = 4 and B = 3 that is at
      // counts 3 and 4, and the second call carries 4 % 3 = 1 tile.
      if (count_num % B != 0 && count_num != T) continue;
      int64_t quant_num = count_num % B;
      if (quant_num == 0) quant_num = B;
      const int64_t in_data_num = quant_num * tile;
      // Refilled with zeros on every call, so rows and columns past the matrix read as 0.0.
      in_data.assign(static_cast<std::size_t>(in_data_num), 0.0f);
      for (int64_t j = 0; j < quant_num; ++j) {
        const auto [tr, tc] = temp_data[static_cast<std::size_t>(j)];
        // Each tile is laid out row-major at j * tile, row y at y * u1. For tile (1, 1) of [5, 7]
        // on [4, 4], only row 4 is inside the matrix, and n = min(4, 7 - 4) = 3 values are copied.
        for (int64_t y = 0; y < u0 && tr * u0 + y < rows; ++y) {
          const int64_t x0 = tc * u1, n = std::min(u1, cols - x0);
          if (n > 0) std::copy_n(op.data.begin() + (tr * u0 + y) * cols + x0, n, in_data.begin() + j * tile + y * u1);
        }
      }
      out_data.assign(static_cast<std::size_t>(in_data_num), 0.0f);
      func::QuantCompressedContent info{out_data.data(), in_data.data(), static_cast<int32_t>(in_data_num),
                                        setting_int32(_config.mode_bits(), "mode_bits"), compress_type_ptr};
      if (func::quant_compress == nullptr) throw Error("weightpack: the compression library is not loaded");
      const int32_t result = func::quant_compress(&info);
      if (result != 0)
        throw RebuildError("[ERROR] QuantCompress failed for " + op.name + " with result " +
                           std::to_string(result));
      // Only each tile's part inside the matrix is copied back; the library's output for the
      // padding is dropped.
      for (int64_t j = 0; j < quant_num; ++j) {
        const auto [tr, tc] = temp_data[static_cast<std::size_t>(j)];
        for (int64_t y = 0; y < u0 && tr * u0 + y < rows; ++y) {
          const int64_t x0 = tc * u1, n = std::min(u1, cols - x0);
          if (n > 0)
            std::copy_n(out_data.begin() + j * tile + y * u1, n, compressed.begin() + (tr * u0 + y) * cols + x0);
        }
      }
      temp_data.clear();
    }
  }
  // output_data always holds rows * cols values, the count gen_ckpt checks against the shape.
  op.output_data = std::move(compressed);
}

}  // namespace quarlix::weightpack
