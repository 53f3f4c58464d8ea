/*
 * Writes a settings YAML built from defaults with per-key overrides and omissions, and turns raw
 * output bytes into floats or hex text for comparison.
 */
#include "common.h"

#include <cstdio>
#include <cstring>

namespace wptest {

std::string write_settings(const qtest::TempDir& dir, const std::vector<Setting>& changes,
                           const std::set<std::string>& drop) {
  std::vector<Setting> entries = {
      {"graph_file", qtest::fixture("weightpack_model")},
      {"expected_ops_name", "{dense/bias: bias}"},
      {"mode", "float16"},
      {"mode_bits", "5"},
      {"npu_unit", "[2, 4]"},
      {"compress_type", "LINEAR"},
      {"quant_block_size", "-1"},
      {"output_data_type", "float32"},
      {"output_ckpt", dir.file("out/model.ckpt")},
  };
  // A changed key overwrites its default in place, which keeps the default order; a key with no
  // default is appended after the defaults.
  for (const auto& [key, value] : changes) {
    bool replaced = false;
    for (auto& e : entries)
      if (e.first == key) e.second = value, replaced = true;
    if (!replaced) entries.emplace_back(key, value);
  }
  std::string yaml;
  for (const auto& [key, value] : entries)
    if (!drop.count(key)) yaml += key + ": " + value + "\n";
  const std::string path = dir.file("settings.yaml");
  qtest::write_file(path, yaml);
  return path;
}

std::vector<float> floats_of(const std::string& bytes) {
  // Trailing bytes that do not make a whole float are ignored.
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

float bits_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::string hex(const std::string& bytes) {
  std::string s;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

}  // namespace wptest
