// The quarlix program end to end: its command line, and every configuration
// or model error printed as exactly one "[ERROR] ..." line with status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bad_input_cases.h"
#include "test_helper.h"

namespace {

const std::string kValid =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
    "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n";

}  // namespace

TEST(AppCli, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;  // stdout starts with this ("" = stdout empty)
    bool err_has_usage;
  } cases[] = {
      {{"--help"}, 0, "usage: quarlix compile CONFIG_FILE [--verbose]", false},
      {{"--version"}, 0, "quarlix 1.0.3\n", false},
      {{}, 2, "", true},
      {{"compile"}, 2, "", true},
      {{"compile", "a.yaml", "b.yaml"}, 2, "", true},
      {{"compile", "--bogus", "a.yaml"}, 2, "", true},
      {{"build", "a.yaml"}, 2, "", true},
      {{"--help", "extra"}, 2, "", true},
      {{"--version", "x"}, 2, "", true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto r = qtest::run_quarlix(c.args);
    EXPECT_EQ(r.status, c.status) << shown;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    } else {
      EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << shown;
    }
    EXPECT_EQ(r.err.find("usage: quarlix") != std::string::npos, c.err_has_usage) << shown << r.err;
  }
  EXPECT_EQ(qtest::run_quarlix({"--version"}).out, "quarlix 1.0.3\n");
}

TEST(AppCli, ValidConfigurationCompiles) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
  qtest::write_config(dir,
                      "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
                      "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"compile", "net.yaml"},
                                        std::vector<std::string>{"compile", "--verbose", "net.yaml"},
                                        std::vector<std::string>{"compile", "net.yaml", "--verbose"},
                                        std::vector<std::string>{"compile", "--", "net.yaml"}}) {
    std::filesystem::remove(dir.file("out.bin"));
    auto r = qtest::run_quarlix(args, dir.path());
    EXPECT_EQ(r.status, 0) << args.back() << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Compile OK.\n"), std::string::npos) << r.out;
    EXPECT_EQ(qtest::read_file(dir.file("out.bin")).substr(0, 4), "NPUB");
  }
}

// The configuration test runs the whole table in process; through the
// program, a case of each kind of failure.
TEST(AppBadInput, EachErrorIsOneLineOnStdoutAndStatusOne) {
  for (const qtest::BadInputCase& c : qtest::bad_input_cases()) {
    if (!c.through_binary) continue;
    qtest::TempDir dir;
    qtest::lay_out_bad_input(dir, c);
    auto before = qtest::listing(dir.path());
    auto r = qtest::run_quarlix({"compile", c.config_name}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, c.line + "\n") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(qtest::listing(dir.path()), before) << c.what << ": wrote something";
  }
}

TEST(AppBadInput, UnreadableConfigFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  qtest::TempDir dir;
  std::string path = qtest::write_config(dir, kValid);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto r = qtest::run_quarlix({"compile", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[ERROR] can't open config file: \"" + path + "\"\n");
  EXPECT_EQ(r.err, "");
}

TEST(AppBadInput, ErrorsThatReachTheCallerGoToStderr) {
  struct Case {
    const char* what;
    std::string yaml;
  } cases[] = {
      {"no model named", "NPU_UNIT: NPU32\nOUTPUT_OPS: [out]\n"},
      {"model path not a text", "PB_FILE: [model.pb]\n"},
      {"graph that can't be frozen", "INPUT_GRAPH: adir\nINPUT_CKPT: m.ckpt\nOUTPUT_OPS: [out]\n"},
  };
  for (const auto& c : cases) {
    qtest::TempDir dir;
    std::filesystem::create_directory(dir.file("adir"));
    qtest::write_config(dir, c.yaml);
    auto r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out.find("[ERROR] GRAPH_FILE"), std::string::npos) << c.what;
    EXPECT_NE(r.err, "") << c.what;
  }
}
