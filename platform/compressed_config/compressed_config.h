// CompressedConfig: the settings of the weight-rebuild tool, read from one
// YAML file (see README.md). The file is read and parsed when the object is
// made; each setting is looked up and checked when it is asked for, so a
// missing or malformed setting fails only the step that needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace compressed_config {

// A settings file that can't be read, or a setting that is missing or of the
// wrong kind; what() names the file and the setting.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CompressedConfig {
 public:
  explicit CompressedConfig(const std::string& file_name);
  ~CompressedConfig();
  CompressedConfig(const CompressedConfig&) = delete;
  CompressedConfig& operator=(const CompressedConfig&) = delete;

  const std::string& file_name() const { return file_name_; }

  std::string graph_file() const;
  // Node name -> variable name, in the order of the file.
  std::vector<std::pair<std::string, std::string>> expected_ops_name() const;
  std::string mode() const;
  int64_t mode_bits() const;
  // [tile rows, tile columns], both positive.
  std::vector<int64_t> npu_unit() const;
  std::string compress_type() const;
  int64_t quant_block_size() const;
  std::string output_data_type() const;
  std::string output_ckpt() const;

 private:
  struct Impl;
  std::string file_name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace compressed_config
