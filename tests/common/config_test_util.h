// Helpers of the tests that load a configuration: the option map, the
// three loading steps as Config::config runs them, YAML from a settings list,
// and a configuration loaded the way users load one (a YAML file beside a
// copy of a fixture model).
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
template <class Overrides = Settings>
std::string yaml_of(const Settings& base, const Overrides& overrides = {}) {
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

// A configuration on NPU unit `unit` that passes every check with the
// "minimal" fixture as model.pb beside it.
inline Settings valid_settings(const std::string& unit = "NPU32") {
  return {
      {"NPU_UNIT", unit},         {"SECURE", "false"},         {"COMPRESS", "false"},
      {"PB_FILE", "model.pb"},    {"INPUT_OPS", "{input: [1, 4]}"}, {"OUTPUT_OPS", "[out]"},
      {"OUTPUT_FILE", "out.bin"},
  };
}

// The YAML of every setting a configuration needs but the model's inputs and
// outputs, with the model as model.pb.
inline const char* kBaseYaml =
    "PB_FILE: model.pb\nNPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nOUTPUT_FILE: out.bin\n";

// Loads `yaml`, the whole configuration text, from a file in `dir` beside a
// copy of fixture `fixture` as model.pb; a refusal fails the test.
inline void load_config(const qtest::TempDir& dir, const std::string& yaml, const std::string& fixture = "minimal",
                        bool verbose = false) {
  qtest::copy_fixture(dir, fixture, "model.pb");
  const std::string error = load_all(qtest::write_config(dir, yaml), para(verbose));
  EXPECT_EQ(error, "") << "configuration refused";
}

}  // namespace cfgtest
