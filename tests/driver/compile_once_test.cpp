// One compile per process, in the process itself: after compiler::run, a
// second compiler::run and a second configuration load are refused with an
// error instead of writing a wrong program or freeing the model under the
// first compile's ops. (ctest runs each test in a process of its own.)
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/driver/compiler.h"
#include "error_text.h"
#include "test_helper.h"

namespace {

using quarlix::Config;

quarlix::Value para() {
  quarlix::Mapping m;
  m.set("VERBOSE", false);
  return quarlix::Value(std::move(m));
}

// A configuration of a small fixture in `dir`, writing dir/out.bin.
std::string minimal_config(const qtest::TempDir& dir) {
  qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
  return qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
                                  "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: " +
                                      dir.file("out.bin") + "\n");
}

// The text of the quarlix::Error that `step` throws, or "" when it returns.
template <class F>
std::string error_of(F&& step) { return qtest::error_text<quarlix::Error>(std::forward<F>(step)); }

TEST(CompileOnce, ASecondCompileIsRefusedAndTheFirstOutputStands) {
  qtest::TempDir dir;
  const std::string config = minimal_config(dir);
  Config::config(config, para());
  quarlix::compiler::run();
  const std::string first = qtest::read_file(dir.file("out.bin"));
  qtest::check_compiled_program(config);  // the first compile wrote the right program

  EXPECT_EQ(error_of([] { quarlix::compiler::run(); }),
            "[ERROR] one compile per process: compiler::run was called again, and a second compile would "
            "write a wrong program");
  EXPECT_EQ(qtest::read_file(dir.file("out.bin")), first);
}

TEST(CompileOnce, NoConfigurationLoadsAfterACompile) {
  qtest::TempDir dir, other;
  const std::string config = minimal_config(dir);
  Config::config(config, para());
  quarlix::compiler::run();
  const auto model = Config::GRAPH_DEF;
  const std::string refused =
      "[ERROR] one compile per process: the configuration can't be loaded again after a compile";
  const std::string other_config = minimal_config(other);
  EXPECT_EQ(error_of([&] { Config::config(other_config, para()); }), refused);
  EXPECT_EQ(error_of([&] { Config::parse_config(other_config, para()); }), refused);
  EXPECT_EQ(error_of([] { Config::parse_para(); }), refused);
  EXPECT_EQ(Config::GRAPH_DEF, model);
  EXPECT_EQ(Config::OUTPUT_FILE.as_str(), dir.file("out.bin"));
}

}  // namespace
