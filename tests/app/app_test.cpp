// The quarlix program end to end: its command line, and every configuration
// or model error printed as exactly one "[ERROR] ..." line with status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helper.h"

namespace {

const std::string kValid =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
    "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n";

// Every path below `dir`, to see that a failed run wrote nothing.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    names.insert(e.path().string());
  return names;
}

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

TEST(AppBadInput, EachErrorIsOneLineOnStdoutAndStatusOne) {
  std::string good_pb = qtest::read_file(qtest::fixture("minimal"));
  struct Case {
    const char* what;
    std::string config_name;  // as given on the command line (cwd = the temp dir)
    std::string yaml;         // written unless config_name names something else
    std::string line;         // the one stdout line, without its newline
    std::string model = "good";
  } cases[] = {
      {"missing file", "absent.yaml", "", "[ERROR] can't open config file: \"absent.yaml\""},
      {"missing file in a folder", "no/such/net.yaml", "", "[ERROR] can't open config file: \"no/such/net.yaml\""},
      {"a directory", "adir", "", "[ERROR] can't open config file: \"adir\""},
      {"empty file", "net.yaml", "", "[ERROR] parse yaml error"},
      {"only comments", "net.yaml", "# nothing here\n", "[ERROR] parse yaml error"},
      {"invalid UTF-8", "net.yaml", "NPU_UNIT: NPU\xff\n", "[ERROR] parse yaml error"},
      {"YAML syntax error", "net.yaml", "NPU_UNIT: [NPU32\n", "[ERROR] parse yaml error"},
      {"tab indentation", "net.yaml", "INPUT_OPS:\n\tinput: [1]\n", "[ERROR] parse yaml error"},
      {"several documents", "net.yaml", kValid + "---\n" + kValid, "[ERROR] parse yaml error"},
      {"top level is a list", "net.yaml", "- NPU_UNIT: NPU32\n", "[ERROR] parse yaml error"},
      {"top level is a text", "net.yaml", "NPU32\n", "[ERROR] parse yaml error"},
      {"top level is null", "net.yaml", "~\n", "[ERROR] parse yaml error"},
      {"duplicate key", "net.yaml", kValid + "NPU_UNIT: NPU16\n", "[ERROR] parse yaml error"},
      {"foreign tag", "net.yaml", kValid + "X: !!python/object/apply:os.system [ls]\n", "[ERROR] parse yaml error"},
      {"NPU_UNIT number", "net.yaml", "NPU_UNIT: 32\nPB_FILE: model.pb\n",
       "[ERROR] config NPU_UNIT error, must be a value of \"NPU16\", \"NPU32\", \"NPU64\""},
      {"SECURE text", "net.yaml", "NPU_UNIT: NPU16\nSECURE: \"true\"\nPB_FILE: model.pb\n",
       "[ERROR] config SECURE error, must be bool type"},
      {"COMPRESS number", "net.yaml", "NPU_UNIT: NPU16\nSECURE: true\nCOMPRESS: 1\nPB_FILE: model.pb\n",
       "[ERROR] config COMPRESS error, must be bool type"},
      {"COMPRESS_QUANT_BITS text, compression on", "net.yaml",
       "NPU_UNIT: NPU16\nSECURE: true\nCOMPRESS: true\nCOMPRESS_QUANT_BITS: \"6\"\nPB_FILE: model.pb\n",
       "[ERROR] config COMPRESS_QUANT_BITS error, must be a value in 4 - 10"},
      {"COMPRESS_TYPE list", "net.yaml",
       "NPU_UNIT: NPU16\nSECURE: true\nCOMPRESS: false\nCOMPRESS_TYPE: [LINEAR]\nPB_FILE: model.pb\n",
       "[ERROR] config COMPRESS_TYPE error, must be \"LINEAR\", \"TRIANGLE\" or \"GAUSSIAN\""},
      {"FLOAT16 text", "net.yaml", "NPU_UNIT: NPU16\nSECURE: true\nCOMPRESS: false\nFLOAT16: \"no\"\nPB_FILE: model.pb\n",
       "[ERROR] config FLOAT16 error, must be bool type"},
      {"FLOAT16 with compression", "net.yaml",
       "NPU_UNIT: NPU16\nSECURE: true\nCOMPRESS: true\nCOMPRESS_QUANT_BITS: 8\nFLOAT16: true\nPB_FILE: model.pb\n",
       "[ERROR] config FLOAT16 error, FLOAT16 is not supported when compress enabled"},
      {"QUANT_BLOCK_SIZE text", "net.yaml",
       "NPU_UNIT: NPU16\nSECURE: true\nCOMPRESS: false\nQUANT_BLOCK_SIZE: \"64\"\nPB_FILE: model.pb\n",
       "[ERROR] config QUANT_BLOCK_SIZE error, QUANT_BLOCK_SIZE should be >0 or -1"},
      {"FLOAT16_EXP_BITS text", "net.yaml",
       "NPU_UNIT: NPU16\nSECURE: true\nCOMPRESS: false\nFLOAT16: true\nFLOAT16_EXP_BITS: five\nPB_FILE: model.pb\n",
       "[ERROR] config FLOAT16_EXP_BITS error, must be a value in 1 - 8"},
      {"OUTPUT_TYPE number", "net.yaml", kValid + "OUTPUT_TYPE: 1\n", "[ERROR] config OUTPUT_TYPE error, must be raw type"},
      {"FIX_CACHE null", "net.yaml", kValid + "FIX_CACHE:\n", "[ERROR] config FIX_CACHE error, FIX_CACHE should be a bool"},
      {"ZRK number", "net.yaml", kValid + "ZRK: 1\n", "[ERROR] config ZRK error, must be bool type"},
      {"ACT_FUNC_USE_NPU text", "net.yaml", kValid + "ACT_FUNC_USE_NPU: \"false\"\n",
       "[ERROR] config ACT_FUNC_USE_NPU error, must be bool type"},
      {"INPUT_OPS list", "net.yaml",
       "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nINPUT_OPS: [input]\n",
       "[ERROR] config INPUT_OPS error, must be a map of op name to shape"},
      {"INPUT_OPS absent", "net.yaml", "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n",
       "[ERROR] config INPUT_OPS error, must be a map of op name to shape"},
      {"INPUT_OPS unknown op", "net.yaml",
       "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nINPUT_OPS: {Input: [1, 4]}\n",
       "[ERROR] config INPUT_OPS error, no input op called \"Input\""},
      {"missing model", "net.yaml", kValid, "[ERROR] PB_FILE can't be found: model.pb", "none"},
      {"model is a directory", "net.yaml", kValid, "[ERROR] PB_FILE can't be found: model.pb", "dir"},
      {"truncated model", "net.yaml", kValid, "[ERROR] PB_FILE error: model.pb", "truncated"},
      {"garbage model", "net.yaml", kValid, "[ERROR] PB_FILE error: model.pb", "garbage"},
      {"model error comes before bad settings", "net.yaml", "NPU_UNIT: bad\nSECURE: 1\nPB_FILE: model.pb\n",
       "[ERROR] PB_FILE can't be found: model.pb", "none"},
      {"model beside a config in a folder", "cfg/net.yaml", kValid, "[ERROR] PB_FILE can't be found: cfg/model.pb",
       "none"},
      {"missing graph file", "net.yaml", "INPUT_GRAPH: g.meta\nINPUT_CKPT: m.ckpt\nOUTPUT_OPS: [out]\n",
       "[ERROR] GRAPH_FILE can't be found: g.meta"},
  };
  for (const auto& c : cases) {
    qtest::TempDir dir;
    std::filesystem::create_directory(dir.file("adir"));
    std::filesystem::create_directory(dir.file("cfg"));
    std::string cfg_dir = c.config_name.rfind("cfg/", 0) == 0 ? dir.file("cfg") : dir.path();
    if (c.config_name == "net.yaml" || c.config_name == "cfg/net.yaml") qtest::write_file(dir.file(c.config_name), c.yaml);
    std::string model = cfg_dir + "/model.pb";
    if (c.model == "good") qtest::write_file(model, good_pb);
    if (c.model == "truncated") qtest::write_file(model, good_pb.substr(0, good_pb.size() - 3));
    if (c.model == "garbage") qtest::write_file(model, "\x0a\xff\xff\xff\xff\x0f garbage");
    if (c.model == "dir") std::filesystem::create_directory(model);
    auto before = listing(dir.path());
    auto r = qtest::run_quarlix({"compile", c.config_name}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, c.line + "\n") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(listing(dir.path()), before) << c.what << ": wrote something";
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
