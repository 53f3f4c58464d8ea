// Helpers shared by the configuration tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "test_helper.h"

namespace cfgtest {

inline quarlix::Value para(quarlix::Value verbose = false) {
  quarlix::Mapping m;
  m.set("VERBOSE", std::move(verbose));
  return quarlix::Value(std::move(m));
}

// Runs `step` and returns the text of the ExitError it threw, or "" when it
// returned. Any other exception fails the test.
inline std::string exit_text(const std::function<void()>& step) {
  try {
    step();
  } catch (const quarlix::ExitError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return "<unexpected exception>";
  }
  return "";
}

// parse_config + parse_para + check_config, as Config::config runs them,
// returning the text of the first ExitError or "".
inline std::string load_all(const std::string& config_file, const quarlix::Value& p = para()) {
  return exit_text([&] {
    quarlix::Config::parse_config(config_file, p);
    quarlix::Config::parse_para();
    quarlix::Config::check_config();
  });
}

// The YAML text of a settings list; entries with the value "<absent>" are
// left out. Later entries with the same key replace earlier ones in place.
using Settings = std::vector<std::pair<std::string, std::string>>;
inline std::string yaml_of(const Settings& base, const Settings& overrides = {}) {
  Settings merged = base;
  for (const auto& [k, v] : overrides) {
    bool found = false;
    for (auto& e : merged)
      if (e.first == k) {
        e.second = v;
        found = true;
      }
    if (!found) merged.emplace_back(k, v);
  }
  std::string text;
  for (const auto& [k, v] : merged)
    if (v != "<absent>") text += k + ":" + (v.empty() ? "" : " " + v) + "\n";
  return text;
}

// A configuration that passes every check with the "minimal" fixture as
// model.pb beside it.
inline const Settings& valid_settings() {
  static const Settings s = {
      {"NPU_UNIT", "NPU32"},      {"SECURE", "false"},         {"COMPRESS", "false"},
      {"PB_FILE", "model.pb"},    {"INPUT_OPS", "{input: [1, 4]}"}, {"OUTPUT_OPS", "[out]"},
      {"OUTPUT_FILE", "out.bin"},
  };
  return s;
}

}  // namespace cfgtest
