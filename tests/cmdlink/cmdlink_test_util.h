// Helpers of the command interface tests: a configuration loaded the way
// users load it, from a small YAML file beside a copy of a fixture model.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quarlix/config/config.h"
#include "quarlix/core/value.h"
#include "test_helper.h"

namespace cmdtest {

// Loads a configuration: the minimal model and a valid NPU16 setting, with
// `overrides` (YAML key -> YAML text) replacing or adding keys.
inline void load_config(const qtest::TempDir& dir,
                        const std::map<std::string, std::string>& overrides = {}) {
  std::map<std::string, std::string> keys = {
      {"NPU_UNIT", "NPU16"},       {"SECURE", "false"},         {"COMPRESS", "false"},
      {"PB_FILE", "model.pb"},     {"INPUT_OPS", "{input: [1, 4]}"},
      {"OUTPUT_OPS", "[out]"},     {"OUTPUT_FILE", "out.bin"},
  };
  for (const auto& [k, v] : overrides) keys[k] = v;
  std::string yaml;
  for (const auto& [k, v] : keys) yaml += k + ": " + v + "\n";
  qtest::copy_fixture(dir, "minimal", "model.pb");
  const std::string file = qtest::write_config(dir, yaml);
  quarlix::Mapping para;
  para.set("VERBOSE", false);
  quarlix::Config::parse_config(file, quarlix::Value(std::move(para)));
  quarlix::Config::parse_para();
  quarlix::Config::check_config();
}

}  // namespace cmdtest
