// Reading the configuration file into Config, and loading the model it names.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config_test_util.h"
#include "quarlix/config/config_util.h"
#include "tensorflow/core/framework/graph.pb.h"

using cfgtest::exit_text;
using cfgtest::para;
using quarlix::Config;
using quarlix::ElementType;
using quarlix::Value;

namespace {

::testing::AssertionResult same(const Value& got, const Value& want) {
  // Kind is compared before value, so an integer 1 never matches a float 1.0 or a boolean true,
  // even if the Value equality operator equates them.
  if (got.kind() == want.kind() && got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.kind_name() << " " << got.to_json() << ", want "
                                       << want.kind_name() << " " << want.to_json();
}

// Pairs a display name with the address of one static Config member, so a single loop can check
// every member against a table.
struct Field {
  const char* name;
  const Value* field;
};

// Order matters: the expectation arrays in the tests below, and kKeys, are indexed in step with
// this table, so an entry added here must be added to each of them at the same position.
const Field kFields[] = {
    {"NPU_UNIT", &Config::NPU_UNIT},
    {"DEBUG_INFO_ENABLE", &Config::DEBUG_INFO_ENABLE},
    {"COMPRESS_ENABLE", &Config::COMPRESS_ENABLE},
    {"COMPRESS_QUANT_BITS", &Config::COMPRESS_QUANT_BITS},
    {"COMPRESS_TYPE", &Config::COMPRESS_TYPE},
    {"QUANT_BLOCK_SIZE", &Config::QUANT_BLOCK_SIZE},
    {"FLOAT16_ENABLE", &Config::FLOAT16_ENABLE},
    {"FLOAT16_EXP_BITS", &Config::FLOAT16_EXP_BITS},
    {"SECURE_ENABLE", &Config::SECURE_ENABLE},
    {"OUTPUT_TYPE", &Config::OUTPUT_TYPE},
    {"C_CODE_PREFIX", &Config::C_CODE_PREFIX},
    {"OUTPUT_FILE", &Config::OUTPUT_FILE},
    {"INPUT_OPS", &Config::INPUT_OPS},
    {"OUTPUT_OPS", &Config::OUTPUT_OPS},
    {"INPUT_DATA", &Config::INPUT_DATA},
    {"PB_FILE", &Config::PB_FILE},
    {"INPUT_GRAPH", &Config::INPUT_GRAPH},
    {"INPUT_CKPT", &Config::INPUT_CKPT},
    {"FIX_CACHE", &Config::FIX_CACHE},
    {"ZRK", &Config::ZRK},
    {"ACT_FUNC_USE_NPU", &Config::ACT_FUNC_USE_NPU},
};

// The YAML keys, in the order of kFields.
const char* const kKeys[] = {"NPU_UNIT", "DEBUG_INFO_ENABLE", "COMPRESS", "COMPRESS_QUANT_BITS", "COMPRESS_TYPE",
                             "QUANT_BLOCK_SIZE", "FLOAT16", "FLOAT16_EXP_BITS", "SECURE", "OUTPUT_TYPE",
                             "C_CODE_PREFIX", "OUTPUT_FILE", "INPUT_OPS", "OUTPUT_OPS", "INPUT_DATA", "PB_FILE",
                             "INPUT_GRAPH", "INPUT_CKPT", "FIX_CACHE", "ZRK", "ACT_FUNC_USE_NPU"};

// exit_text returns whatever ending text the call produces, so an empty string means parse_config
// completed. An ASSERT failure here ends only this helper, not the calling test, so the caller
// goes on to check fields after a failed parse.
void parse(const std::string& path, const Value& p = para()) {
  std::string err = exit_text([&] { Config::parse_config(path, p); });
  ASSERT_EQ(err, "");
}

}  // namespace

TEST(ConfigParse, ValuesBeforeLoading) {
  const Value none;
  // One entry per kFields entry, 21 in all. Unset members are null, while others such as
  // COMPRESS_TYPE "LINEAR", INPUT_OPS an empty map and OUTPUT_OPS an empty sequence already hold
  // values before any file is read.
  const Value want[] = {"",   false, false, 0,    "LINEAR", none,  false,          0,    false, "",   none,
                        "",   Value::map(), Value(quarlix::Sequence()), none, "",  "", "", none, false, true};
  for (std::size_t i = 0; i < std::size(kFields); ++i) EXPECT_TRUE(same(*kFields[i].field, want[i])) << kFields[i].name;
  EXPECT_EQ(Config::VERSION, "1.0.3");
  EXPECT_TRUE(same(Config::VERBOSE, false));
  EXPECT_EQ(Config::CONFIG_DIR, "");
  EXPECT_EQ(Config::GRAPH_DEF, nullptr);
  EXPECT_EQ(Config::PB_MD5, "");
  EXPECT_EQ(Config::FLOAT_SIZE, -1);
  EXPECT_EQ(Config::FLOAT_ELEMENT_TYPE, ElementType::Float32);
}

TEST(ConfigParse, AbsentKeysTakeDefaultsButNullStoresNoValue) {
  qtest::TempDir dir;
  const Value none;
  // Values after reading a file that names none of the keys. Some differ from the pre-load state:
  // NPU_UNIT and OUTPUT_FILE become null, QUANT_BLOCK_SIZE -1, OUTPUT_TYPE "raw", INPUT_DATA a map
  // and FIX_CACHE true.
  const Value absent[] = {none, false, none, none, "LINEAR", -1,          false, none, none, "raw", "",
                          none, none,  none, Value::map(), none, none, none, true,  false, true};
  parse(qtest::write_config(dir, "UNRELATED: 1\n"));
  for (std::size_t i = 0; i < std::size(kFields); ++i)
    EXPECT_TRUE(same(*kFields[i].field, absent[i])) << "absent " << kFields[i].name;
  // Even with no model loaded, parse_config leaves a graph object in place.
  EXPECT_NE(Config::GRAPH_DEF, nullptr);
  EXPECT_EQ(Config::VERSION, "1.0.3");

  // Every key present with a null value: no value, also where a default exists.
  std::string text;
  // Even indices write "KEY:" and odd ones "KEY: ~", so both YAML spellings of null are covered
  // across the 21 keys.
  for (std::size_t i = 0; i < std::size(kKeys); ++i) text += std::string(kKeys[i]) + (i % 2 ? ": ~\n" : ":\n");
  parse(qtest::write_config(dir, text));
  for (const auto& f : kFields) EXPECT_TRUE(same(*f.field, none)) << "null " << f.name;
}

TEST(ConfigParse, ValuesAreStoredAsTypedAndKeysMatchExactly) {
  qtest::TempDir dir;
  // para(false) supplies VERBOSE from the caller; the VERBOSE line in the file is there to show it
  // has no effect.
  parse(qtest::write_config(dir,
                            "NPU_UNIT: 32\n"
                            "COMPRESS_QUANT_BITS: \"5\"\n"
                            "QUANT_BLOCK_SIZE: 2.5\n"
                            "INPUT_OPS: {b: [1], a: [2, 3]}\n"
                            "OUTPUT_OPS: out\n"
                            "ZRK: yes\n"
                            "npu_unit: NPU16\n"
                            "COMPRESS_ENABLE: true\n"
                            "FLOAT16_ENABLE: true\n"
                            "SECURE_ENABLE: true\n"
                            "VERBOSE: true\n"),
        para(false));
  // The integer 32 is kept even though "npu_unit: NPU16" appears later, because keys match only
  // with exact case.
  EXPECT_TRUE(same(Config::NPU_UNIT, 32));
  // Quoting in YAML keeps "5" a text, and no conversion to integer happens on storing.
  EXPECT_TRUE(same(Config::COMPRESS_QUANT_BITS, "5"));
  EXPECT_TRUE(same(Config::QUANT_BLOCK_SIZE, 2.5));
  // INPUT_OPS keeps file order: "b" comes first even though "a" would sort first.
  EXPECT_EQ(Config::INPUT_OPS.as_map().entries().front().first.as_str(), "b");
  EXPECT_TRUE(same(Config::OUTPUT_OPS, "out"));
  EXPECT_TRUE(same(Config::ZRK, "yes"));
  // Field-spelled keys, a differently cased key and VERBOSE in the file are ignored.
  EXPECT_TRUE(Config::COMPRESS_ENABLE.is_null());
  // FLOAT16_ENABLE is filled only from the YAML key FLOAT16, so a file key spelled like the member
  // leaves the absent-key default, false here and null for COMPRESS_ENABLE and SECURE_ENABLE.
  EXPECT_TRUE(same(Config::FLOAT16_ENABLE, false));
  EXPECT_TRUE(Config::SECURE_ENABLE.is_null());
  EXPECT_TRUE(same(Config::VERBOSE, false));
  // Unmatched keys are not dropped: the raw parsed document still holds them.
  EXPECT_TRUE(Config::_yaml_config.as_map().contains("npu_unit"));
}

TEST(ConfigParse, VerboseComesOnlyFromTheCallerUnchanged) {
  qtest::TempDir dir;
  std::string path = qtest::write_config(dir, "VERBOSE: false\n");
  parse(path, para(true));
  EXPECT_TRUE(same(Config::VERBOSE, true));
  // The caller's value is stored as given, so an integer 1 stays an integer rather than being made
  // a boolean.
  parse(path, para(1));
  EXPECT_TRUE(same(Config::VERBOSE, 1));  // refused later by check 14
}

TEST(ConfigParse, MissingVerboseReachesTheCallerAfterTheFileIsRead) {
  qtest::TempDir dir;
  std::string path = qtest::write_config(dir, "NPU_UNIT: NPU64\n");
  // Called outside exit_text, so the KeyError reaches the test directly. An empty map carries no
  // VERBOSE entry.
  EXPECT_THROW(Config::parse_config(path, Value::map()), quarlix::KeyError);
  // NPU_UNIT is already set, which shows the file was read and applied before the missing VERBOSE
  // was looked up.
  EXPECT_TRUE(same(Config::NPU_UNIT, "NPU64"));
  // A sequence in place of the mapping also ends in KeyError.
  EXPECT_THROW(Config::parse_config(path, Value::seq({true})), quarlix::KeyError);
}

TEST(ConfigParse, ConfigDirIsTheTextualDirectoryPart) {
  struct Case {
    const char* config_file;
    const char* dir;
  } cases[] = {
      {"net.yaml", ""},          {"/net.yaml", "/"},         {"a//b/net.yaml", "a//b"},
      {"a/b//net.yaml", "a/b"},  {"//net.yaml", "//"},       {"cfg/", "cfg"},
      {"./net.yaml", "."},       {"../x/net.yaml", "../x"},  {"/abs/dir/net.yaml", "/abs/dir"},
  };
  for (const auto& c : cases) {
    // Set before the file is opened, so a missing file still shows it.
    Config::CONFIG_DIR = "<unset>";
    // None of these paths names a readable file, so each parse must end with an error text. The
    // point is only what CONFIG_DIR holds by then.
    EXPECT_NE(exit_text([&] { Config::parse_config(c.config_file, para()); }), "");
    EXPECT_EQ(Config::CONFIG_DIR, c.dir) << c.config_file;
    // The stored directory and config_util::dirname must agree for every case.
    EXPECT_EQ(quarlix::config_util::dirname(c.config_file), c.dir) << c.config_file;
  }
}

TEST(ConfigParse, PathJoiningIsTextual) {
  using quarlix::config_util::join_path;
  struct Case {
    const char* dir;
    const char* path;
    const char* want;
  } cases[] = {
      {"", "model.pb", "model.pb"},       {"cfg", "model.pb", "cfg/model.pb"},   {"/", "model.pb", "/model.pb"},
      {"cfg", "/abs/m.pb", "/abs/m.pb"},  {"a//b", "../m.pb", "a//b/../m.pb"},  {"cfg/", "m.pb", "cfg/m.pb"},
      {"cfg", "", "cfg/"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.path), c.want) << c.dir << " + " << c.path;
}

TEST(ConfigParse, TemporaryModelNameHasTheTimeInShortestFixedPoint) {
  using quarlix::config_util::temp_model_name;
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {
      {1702450000.0, "__1702450000.0.pb"},
      {1702450000.5, "__1702450000.5.pb"},
      {1702450000.25, "__1702450000.25.pb"},
      {1702450000.123456, "__1702450000.123456.pb"},
      {1702450000.1, "__1702450000.1.pb"},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_model_name(c.seconds), c.want);
}

// --- model loading -------------------------------------------------------

TEST(ConfigModel, PbFileIsReadBesideTheConfigAndDigested) {
  qtest::TempDir dir;
  // Relative paths in this test resolve against the temporary directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  std::filesystem::create_directory("cfg");
  qtest::copy_fixture(dir, "minimal", "cfg/model.pb");
  // INPUT_GRAPH names a file that doesn't exist; the load still succeeds, since a PB_FILE is given
  // and the checkpoint files are not consulted.
  qtest::write_file("cfg/net.yaml", "PB_FILE: model.pb\nINPUT_GRAPH: missing.meta\n");
  parse("cfg/net.yaml");
  // PB_FILE is then looked up as "cfg/model.pb", the configuration's directory joined with the
  // given name.
  EXPECT_EQ(Config::CONFIG_DIR, "cfg");
  ASSERT_EQ(exit_text([] { Config::parse_para(); }), "");
  ASSERT_NE(Config::GRAPH_DEF, nullptr);
  ASSERT_EQ(Config::GRAPH_DEF->node_size(), 3);
  EXPECT_EQ(Config::GRAPH_DEF->node(2).name(), "out");
  // The digest agrees with the system's own md5sum of the file.
  auto md5 = qtest::run_program("md5sum", {"cfg/model.pb"}, dir.path());
  ASSERT_EQ(md5.status, 0);
  // md5sum prints the 32-digit hex digest first, followed by the file name.
  EXPECT_EQ(Config::PB_MD5, md5.out.substr(0, 32));
  // With ZRK absent, elements are 4-byte Float32.
  EXPECT_EQ(Config::FLOAT_SIZE, 4);
}

TEST(ConfigModel, EmptyModelIsAnEmptyGraph) {
  qtest::TempDir dir;
  // A zero-byte file parses as a graph with no nodes, not as an error.
  qtest::write_file(dir.file("model.pb"), "");
  parse(qtest::write_config(dir, "PB_FILE: model.pb\n"));
  ASSERT_EQ(exit_text([] { Config::parse_para(); }), "");
  EXPECT_EQ(Config::GRAPH_DEF->node_size(), 0);
  // The expected digest is the MD5 of zero bytes, matching the empty file just written.
  EXPECT_EQ(Config::PB_MD5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ConfigModel, ModelFileErrors) {
  qtest::TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  std::string good = qtest::read_file(qtest::fixture("minimal"));
  // Keeping only the first half of a valid model gives a file that exists but can't be parsed.
  qtest::write_file("truncated.pb", good.substr(0, good.size() / 2));
  qtest::write_file("garbage.pb", "\xff\xff\xff\xff garbage");
  qtest::write_file("badname.pb", std::string("\x0a\x03\x0a\x01\xff", 5));  // node name not UTF-8
  std::filesystem::create_directory("adir");
  std::string abs_missing = dir.file("nowhere/model.pb");
  struct Case {
    std::string config_file;
    std::string pb_file;
    std::string want;
  } cases[] = {
      {"net.yaml", "missing.pb", "[ERROR] PB_FILE can't be found: missing.pb"},
      {"sub/net.yaml", "missing.pb", "[ERROR] PB_FILE can't be found: sub/missing.pb"},
      {"net.yaml", abs_missing, "[ERROR] PB_FILE can't be found: " + abs_missing},
      {"net.yaml", "adir", "[ERROR] PB_FILE can't be found: adir"},
      {"net.yaml", "truncated.pb", "[ERROR] PB_FILE error: truncated.pb"},
      {"net.yaml", "garbage.pb", "[ERROR] PB_FILE error: garbage.pb"},
      {"net.yaml", "badname.pb", "[ERROR] PB_FILE error: badname.pb"},
  };
  // The second case writes its configuration into "sub", so the folder must exist before the loop.
  std::filesystem::create_directory("sub");
  for (const auto& c : cases) {
    // ZRK true would make FLOAT_SIZE 2, so any derivation after a failed load would be seen as a
    // change from -1.
    qtest::write_file(c.config_file, "PB_FILE: \"" + c.pb_file + "\"\nZRK: true\n");
    // Reset before each case, so the checks after the load show whether this load wrote them.
    Config::FLOAT_SIZE = -1;
    Config::PB_MD5 = "";
    parse(c.config_file);
    EXPECT_EQ(exit_text([] { Config::parse_para(); }), c.want);
    EXPECT_EQ(Config::FLOAT_SIZE, -1) << "derived after a failed load";
    EXPECT_EQ(Config::PB_MD5, "");
    // A failed load still leaves a graph object, and it has no nodes.
    ASSERT_NE(Config::GRAPH_DEF, nullptr);
    EXPECT_EQ(Config::GRAPH_DEF->node_size(), 0) << "nodes of a model that failed to load";
  }
}

TEST(ConfigModel, ElementSizeFollowsTheTruthOfZrk) {
  qtest::TempDir dir;
  // The model is empty so that only ZRK varies between cases.
  qtest::write_file(dir.file("model.pb"), "");
  struct Case {
    const char* zrk;
    int64_t size;
    ElementType type;
  } cases[] = {
      {"ZRK: true\n", 2, ElementType::UInt16},  {"ZRK: false\n", 4, ElementType::Float32},
      {"", 4, ElementType::Float32},            {"ZRK:\n", 4, ElementType::Float32},
      {"ZRK: yes\n", 2, ElementType::UInt16},   {"ZRK: 0\n", 4, ElementType::Float32},
  };
  for (const auto& c : cases) {
    parse(qtest::write_config(dir, std::string("PB_FILE: model.pb\n") + c.zrk));
    ASSERT_EQ(exit_text([] { Config::parse_para(); }), "");
    EXPECT_EQ(Config::FLOAT_SIZE, c.size) << c.zrk;
    EXPECT_EQ(Config::FLOAT_ELEMENT_TYPE, c.type) << c.zrk;
  }
}

TEST(ConfigModel, CheckpointRoadChecksTheGraphFileFirst) {
  qtest::TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // PB_FILE "" or absent takes the checkpoint road.
  for (const char* pb : {"PB_FILE: \"\"\n", ""}) {
    qtest::write_file("net.yaml", std::string(pb) + "INPUT_GRAPH: g.meta\nINPUT_CKPT: m.ckpt\nOUTPUT_OPS: [out]\n");
    parse("net.yaml");
    // m.ckpt is missing too, but the error names the graph file, so the graph is checked first.
    EXPECT_EQ(exit_text([] { Config::parse_para(); }), "[ERROR] GRAPH_FILE can't be found: g.meta");
  }
  std::filesystem::create_directory("cfg");
  qtest::write_file("cfg/net.yaml", "INPUT_GRAPH: g.meta\nINPUT_CKPT: m.ckpt\nOUTPUT_OPS: [out]\n");
  parse("cfg/net.yaml");
  // The graph path is joined with the configuration's directory, so the message shows
  // "cfg/g.meta".
  EXPECT_EQ(exit_text([] { Config::parse_para(); }), "[ERROR] GRAPH_FILE can't be found: cfg/g.meta");
}

TEST(ConfigModel, CheckpointRoadHandsTheFreezerTheGraphAndFailsToTheCaller) {
  qtest::TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // A directory passes the existence check and goes on to the freezer,
  // whose failure reaches the caller instead of ending the process.
  std::filesystem::create_directory("graphdir");
  qtest::write_file("net.yaml", "INPUT_GRAPH: graphdir\nINPUT_CKPT: m.ckpt\nOUTPUT_OPS: [out]\n");
  parse("net.yaml");
  // The ExitError handler comes before the std::exception one, so an error text that would end the
  // process is reported as a test failure rather than accepted as the expected error.
  try {
    Config::parse_para();
    FAIL() << "a directory can't be frozen";
  } catch (const quarlix::ExitError& e) {
    FAIL() << "ended the process: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_STRNE(e.what(), "");
  }
  // No element size is derived when freezing fails.
  EXPECT_EQ(Config::FLOAT_SIZE, -1);
}

TEST(ConfigModel, PathsThatCantBeFormedReachTheCaller) {
  qtest::TempDir dir;
  struct Case {
    const char* yaml;
  } cases[] = {
      {"OUTPUT_OPS: [out]\n"},                                   // no model named at all
      {"INPUT_GRAPH: g.pb\nOUTPUT_OPS: [out]\n"},                // no checkpoint
      {"INPUT_GRAPH:\nINPUT_CKPT: c\n"},                         // null graph
      {"PB_FILE: 123\n"},                                        // not a text
      {"PB_FILE: [a.pb]\n"},
      {"PB_FILE: 0\nINPUT_GRAPH: 5\nINPUT_CKPT: c\n"},           // 0 is "not set"; 5 is no text
  };
  for (const auto& c : cases) {
    // Each configuration reads cleanly. Only parse_para fails, and with TypeError rather than an
    // error text that ends the process.
    parse(qtest::write_config(dir, c.yaml));
    EXPECT_THROW(Config::parse_para(), quarlix::TypeError) << c.yaml;
  }
}
