// Helpers of the pipeline tests: a configuration loaded the way users load
// it (YAML + model in a temporary directory), and small node lists.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/pipeline/ops_manager.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "error_text.h"
#include "test_helper.h"

namespace pltest {

// Loads a configuration for the built fixture `fixture` (as model.pb):
// `yaml` is the whole configuration text (PB_FILE: model.pb is added).
inline void load_config(const qtest::TempDir& dir, const std::string& fixture, const std::string& yaml,
                        bool verbose = false) {
  qtest::copy_fixture(dir, fixture, "model.pb");
  const std::string file = qtest::write_config(dir, "PB_FILE: model.pb\n" + yaml);
  quarlix::Mapping para;
  para.set("VERBOSE", verbose);
  try {
    quarlix::Config::parse_config(file, quarlix::Value(std::move(para)));
    quarlix::Config::parse_para();
    quarlix::Config::check_config();
  } catch (const quarlix::ExitError& e) {
    FAIL() << "configuration refused: " << e.what();
  }
}

inline const char* kBaseYaml = "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nOUTPUT_FILE: out.bin\n";

// A node of type `op` named `name` reading `inputs`.
inline void add_node(tensorflow::GraphDef& g, const std::string& name, const std::string& op,
                     const std::vector<std::string>& inputs = {}) {
  tensorflow::NodeDef* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const auto& in : inputs) n->add_input(in);
}

// The text of the exception `f` throws ("" when it throws nothing).
template <class F>
inline std::string error_of(F&& step) { return qtest::error_text<std::exception>(std::forward<F>(step)); }

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace pltest
