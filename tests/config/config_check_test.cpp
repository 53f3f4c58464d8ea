// Validation of the loaded configuration: order of the checks, their exact
// messages, and what each one lets through.
#include <string>

#include <gtest/gtest.h>

#include "config_test_util.h"

using cfgtest::load_all;
using cfgtest::para;
using cfgtest::Settings;
using cfgtest::valid_settings;
using cfgtest::yaml_of;

namespace {

// Compares the text that configuration loading returns with exact expected lines, an empty string
// meaning the configuration passes. Most cases go through run_cases: it writes a YAML file built
// from valid_settings with some keys overridden, beside a copy of the minimal fixture named
// model.pb, and calls load_all. The constants are the error lines expected. The tests cover each
// setting's accepted and refused values, the fixed order of the checks (only the first failure is
// reported), the model being loaded before any setting is checked, and where integers wider than
// 64 bits are refused.
const std::string kNpuUnit = "[ERROR] config NPU_UNIT error, must be a value of \"NPU16\", \"NPU32\", \"NPU64\"";
const std::string kSecure = "[ERROR] config SECURE error, must be bool type";
const std::string kCompress = "[ERROR] config COMPRESS error, must be bool type";
const std::string kQuantBits = "[ERROR] config COMPRESS_QUANT_BITS error, must be a value in 4 - 10";
const std::string kCompressType =
    "[ERROR] config COMPRESS_TYPE error, must be \"LINEAR\", \"TRIANGLE\" or \"GAUSSIAN\"";
const std::string kFloat16 = "[ERROR] config FLOAT16 error, must be bool type";
const std::string kFloat16Compress = "[ERROR] config FLOAT16 error, FLOAT16 is not supported when compress enabled";
const std::string kBlock = "[ERROR] config QUANT_BLOCK_SIZE error, QUANT_BLOCK_SIZE should be >0 or -1";
const std::string kExpBits = "[ERROR] config FLOAT16_EXP_BITS error, must be a value in 1 - 8";
const std::string kOutputType = "[ERROR] config OUTPUT_TYPE error, must be raw type";
const std::string kFixCache = "[ERROR] config FIX_CACHE error, FIX_CACHE should be a bool";
const std::string kZrk = "[ERROR] config ZRK error, must be bool type";
const std::string kAct = "[ERROR] config ACT_FUNC_USE_NPU error, must be bool type";
const std::string kVerbose = "[ERROR] config VERBOSE error, must be bool type";
const std::string kInputOpsMap = "[ERROR] config INPUT_OPS error, must be a map of op name to shape";
// The key is shown as the loader prints it, which is why the boolean and null key rows expect
// "True" and "None".
std::string no_input(const std::string& name) {
  return "[ERROR] config INPUT_OPS error, no input op called \"" + name + "\"";
}

// Both pairs are valid, so a case that adds one more pair tests only that pair; the rows show that
// the value given later is the one checked (bits 3 after bits 8 fails).
const Settings kCompressOn = {{"COMPRESS", "true"}, {"COMPRESS_QUANT_BITS", "8"}};
const Settings kFloat16On = {{"FLOAT16", "true"}, {"FLOAT16_EXP_BITS", "5"}};

// a is taken by value, so the shared constants stay unchanged; b's entries follow a's even when a
// key repeats.
Settings with(Settings a, const Settings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* what;
  Settings overrides;
  // The expected line, compared exactly with what load_all returns.
  std::string want;  // "" = passes
};

// One directory and one model serve all cases; each case writes net.yaml again over the previous
// one, and c.what names the failing row.
void run_cases(const std::vector<Case>& cases) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "minimal", "model.pb");
  for (const auto& c : cases) {
    std::string path = qtest::write_config(dir, yaml_of(valid_settings(), c.overrides));
    EXPECT_EQ(load_all(path), c.want) << c.what;
  }
}

}  // namespace

// Besides passing, the loaded values must be readable through quarlix::Config afterwards.
TEST(ConfigCheck, ValidConfigurationPassesAndChangesNothing) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "minimal", "model.pb");
  std::string path = qtest::write_config(dir, yaml_of(valid_settings()));
  EXPECT_EQ(load_all(path), "");
  EXPECT_EQ(quarlix::Config::NPU_UNIT.as_str(), "NPU32");
  EXPECT_EQ(quarlix::Config::QUANT_BLOCK_SIZE.as_int(), -1);
  EXPECT_EQ(quarlix::Config::FLOAT_SIZE, 4);
}

// Boolean settings accept only real YAML booleans: quoted "false", 0 and yes are refused.
// COMPRESS_TYPE may be absent but not null, and lower-case linear is refused even with compression
// off, so its value is checked whatever COMPRESS says; COMPRESS_ENABLE does not stand in for
// COMPRESS.
TEST(ConfigCheck, UnitSecureCompressAndType) {
  run_cases({
      {"NPU_UNIT absent", {{"NPU_UNIT", "<absent>"}}, kNpuUnit},
      {"NPU_UNIT null", {{"NPU_UNIT", ""}}, kNpuUnit},
      {"NPU_UNIT lower case", {{"NPU_UNIT", "npu16"}}, kNpuUnit},
      {"NPU_UNIT number", {{"NPU_UNIT", "32"}}, kNpuUnit},
      {"NPU16", {{"NPU_UNIT", "NPU16"}}, ""},
      {"NPU64", {{"NPU_UNIT", "NPU64"}}, ""},
      {"SECURE absent", {{"SECURE", "<absent>"}}, kSecure},
      {"SECURE text", {{"SECURE", "\"false\""}}, kSecure},
      {"SECURE 0", {{"SECURE", "0"}}, kSecure},
      {"SECURE yes", {{"SECURE", "yes"}}, kSecure},
      {"SECURE true", {{"SECURE", "true"}}, ""},
      {"COMPRESS absent", {{"COMPRESS", "<absent>"}}, kCompress},
      {"COMPRESS 1", {{"COMPRESS", "1"}}, kCompress},
      {"COMPRESS_ENABLE instead of COMPRESS", {{"COMPRESS", "<absent>"}, {"COMPRESS_ENABLE", "false"}}, kCompress},
      {"COMPRESS_TYPE absent", {{"COMPRESS_TYPE", "<absent>"}}, ""},
      {"COMPRESS_TYPE null", {{"COMPRESS_TYPE", "~"}}, kCompressType},
      {"COMPRESS_TYPE lower case, compression off", {{"COMPRESS_TYPE", "linear"}}, kCompressType},
      {"COMPRESS_TYPE list", {{"COMPRESS_TYPE", "[LINEAR]"}}, kCompressType},
      {"TRIANGLE", {{"COMPRESS_TYPE", "TRIANGLE"}}, ""},
      {"GAUSSIAN", {{"COMPRESS_TYPE", "GAUSSIAN"}}, ""},
  });
}

TEST(ConfigCheck, CompressionBits) {
  run_cases({
      {"off, bits absent", {{"COMPRESS_QUANT_BITS", "<absent>"}}, ""},
      {"off, bits out of range", {{"COMPRESS_QUANT_BITS", "99"}}, ""},
      {"off, bits text", {{"COMPRESS_QUANT_BITS", "x"}}, ""},
      {"on, bits absent", {{"COMPRESS", "true"}}, kQuantBits},
      {"on, bits 3", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "3"}}), kQuantBits},
      {"on, bits 4", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "4"}}), ""},
      {"on, bits 10", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "10"}}), ""},
      {"on, bits 11", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "11"}}), kQuantBits},
      {"on, bits text", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "\"8\""}}), kQuantBits},
      {"on, bits list", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "[8]"}}), kQuantBits},
      {"on, bits 5.0", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "5.0"}}), ""},
      {"on, bits 5.5", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "5.5"}}), kQuantBits},
      {"on, bits nan", with(kCompressOn, {{"COMPRESS_QUANT_BITS", ".nan"}}), kQuantBits},
      {"on, bits inf", with(kCompressOn, {{"COMPRESS_QUANT_BITS", ".inf"}}), kQuantBits},
      {"on, bits true (1)", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "true"}}), kQuantBits},
      {"on, bits 12 and FLOAT16: the bits are reported", with(kCompressOn, {{"COMPRESS_QUANT_BITS", "12"}, {"FLOAT16", "true"}}), kQuantBits},
      {"on, good bits and FLOAT16", with(kCompressOn, kFloat16On), kFloat16Compress},
  });
}

// FLOAT16_EXP_BITS is checked only with FLOAT16 on and must lie in 1 to 8; true counts as 1, so it
// passes here although the same 1 fails COMPRESS_QUANT_BITS. QUANT_BLOCK_SIZE is -1 or a positive
// whole number: true (1) passes, false (0), fractions, inf, nan, null and text fail.
TEST(ConfigCheck, Float16AndBlockSize) {
  run_cases({
      {"FLOAT16 absent", {}, ""},
      {"FLOAT16 null", {{"FLOAT16", ""}}, kFloat16},
      {"FLOAT16 text", {{"FLOAT16", "\"true\""}}, kFloat16},
      {"FLOAT16 on, bits absent", {{"FLOAT16", "true"}}, kExpBits},
      {"FLOAT16 on, bits 0", with(kFloat16On, {{"FLOAT16_EXP_BITS", "0"}}), kExpBits},
      {"FLOAT16 on, bits 1", with(kFloat16On, {{"FLOAT16_EXP_BITS", "1"}}), ""},
      {"FLOAT16 on, bits 8", with(kFloat16On, {{"FLOAT16_EXP_BITS", "8"}}), ""},
      {"FLOAT16 on, bits 9", with(kFloat16On, {{"FLOAT16_EXP_BITS", "9"}}), kExpBits},
      {"FLOAT16 on, bits 2.5", with(kFloat16On, {{"FLOAT16_EXP_BITS", "2.5"}}), kExpBits},
      {"FLOAT16 on, bits true (1)", with(kFloat16On, {{"FLOAT16_EXP_BITS", "true"}}), ""},
      {"FLOAT16 off, bits text", {{"FLOAT16_EXP_BITS", "five"}}, ""},
      {"block absent (-1)", {}, ""},
      {"block -1", {{"QUANT_BLOCK_SIZE", "-1"}}, ""},
      {"block 1", {{"QUANT_BLOCK_SIZE", "1"}}, ""},
      {"block 64", {{"QUANT_BLOCK_SIZE", "64"}}, ""},
      {"block 0", {{"QUANT_BLOCK_SIZE", "0"}}, kBlock},
      {"block -2", {{"QUANT_BLOCK_SIZE", "-2"}}, kBlock},
      {"block text", {{"QUANT_BLOCK_SIZE", "\"64\""}}, kBlock},
      {"block null", {{"QUANT_BLOCK_SIZE", "~"}}, kBlock},
      {"block -0.5", {{"QUANT_BLOCK_SIZE", "-0.5"}}, kBlock},
      {"block 64.5", {{"QUANT_BLOCK_SIZE", "64.5"}}, kBlock},
      {"block inf", {{"QUANT_BLOCK_SIZE", ".inf"}}, kBlock},
      {"block nan", {{"QUANT_BLOCK_SIZE", ".nan"}}, kBlock},
      {"block true (1)", {{"QUANT_BLOCK_SIZE", "true"}}, ""},
      {"block false (0)", {{"QUANT_BLOCK_SIZE", "false"}}, kBlock},
  });
}

// OUTPUT_TYPE matches case-sensitively, so RAW and null fail while absent and c_code pass.
// FIX_CACHE refuses only null (0, text and false pass), whereas ZRK and ACT_FUNC_USE_NPU need real
// booleans. The last row shows keys that are not validated accepting values of any type.
TEST(ConfigCheck, OutputFixCacheAndFlags) {
  run_cases({
      {"OUTPUT_TYPE absent (raw)", {}, ""},
      {"OUTPUT_TYPE c_code", {{"OUTPUT_TYPE", "c_code"}}, ""},
      {"OUTPUT_TYPE RAW", {{"OUTPUT_TYPE", "RAW"}}, kOutputType},
      {"OUTPUT_TYPE null", {{"OUTPUT_TYPE", ""}}, kOutputType},
      {"FIX_CACHE null", {{"FIX_CACHE", ""}}, kFixCache},
      {"FIX_CACHE 0", {{"FIX_CACHE", "0"}}, ""},
      {"FIX_CACHE text", {{"FIX_CACHE", "no"}}, ""},
      {"FIX_CACHE false", {{"FIX_CACHE", "false"}}, ""},
      {"ZRK true", {{"ZRK", "true"}}, ""},
      {"ZRK 1", {{"ZRK", "1"}}, kZrk},
      {"ZRK null", {{"ZRK", "~"}}, kZrk},
      {"ZRK text", {{"ZRK", "yes"}}, kZrk},
      {"ACT_FUNC_USE_NPU false", {{"ACT_FUNC_USE_NPU", "false"}}, ""},
      {"ACT_FUNC_USE_NPU text", {{"ACT_FUNC_USE_NPU", "\"true\""}}, kAct},
      {"unvalidated settings of any type", {{"DEBUG_INFO_ENABLE", "7"}, {"C_CODE_PREFIX", "[1]"}, {"OUTPUT_FILE", "~"},
                                            {"OUTPUT_OPS", "x"}, {"INPUT_DATA", "3"}}, ""},
  });
}

// VERBOSE comes from the caller's para argument: the true in the file does not help when para
// holds 1, text or an empty Value, and both booleans pass.
TEST(ConfigCheck, VerboseMustBeABooleanFromTheCaller) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "minimal", "model.pb");
  std::string path = qtest::write_config(dir, yaml_of(valid_settings(), {{"VERBOSE", "true"}}));
  EXPECT_EQ(load_all(path, para(true)), "");
  EXPECT_EQ(load_all(path, para(false)), "");
  EXPECT_EQ(load_all(path, para(1)), kVerbose);
  EXPECT_EQ(load_all(path, para("true")), kVerbose);
  EXPECT_EQ(load_all(path, para(quarlix::Value())), kVerbose);
}

// Keys must match node names of the minimal model exactly and case-sensitively; neither a prefix
// (ou) nor a name of the same length (inpus) counts. The first unknown key in map order is
// reported (zz, not aa), non-string keys are shown converted, and anything but a map gives
// kInputOpsMap.
TEST(ConfigCheck, InputOpsNameNodesOfTheModel) {
  run_cases({
      {"the Placeholder", {{"INPUT_OPS", "{input: [1, 4]}"}}, ""},
      {"any node", {{"INPUT_OPS", "{shape: [2], out: [1]}"}}, ""},
      {"empty map", {{"INPUT_OPS", "{}"}}, ""},
      {"case differs", {{"INPUT_OPS", "{input: [1, 4], Input: [1, 4]}"}}, no_input("Input")},
      {"first unknown in map order", {{"INPUT_OPS", "{zz: [1], input: [1], aa: [1]}"}}, no_input("zz")},
      {"every node, the last one first", {{"INPUT_OPS", "{out: [1], shape: [2], input: [1, 4]}"}}, ""},
      {"as long as two nodes' names", {{"INPUT_OPS", "{input: [1, 4], inpus: [1]}"}}, no_input("inpus")},
      {"unknown after every node", {{"INPUT_OPS", "{input: [1], shape: [2], out: [1], ou: [1]}"}}, no_input("ou")},
      {"longer than any node's name",
       {{"INPUT_OPS", "{input: [1, 4], " + std::string(70, 'n') + ": [1]}"}},
       no_input(std::string(70, 'n'))},
      {"integer key", {{"INPUT_OPS", "{123: [1]}"}}, no_input("123")},
      {"boolean key", {{"INPUT_OPS", "{true: [1]}"}}, no_input("True")},
      {"null key", {{"INPUT_OPS", "{~: [1]}"}}, no_input("None")},
      {"float key", {{"INPUT_OPS", "{1.5: [1]}"}}, no_input("1.5")},
      {"absent", {{"INPUT_OPS", "<absent>"}}, kInputOpsMap},
      {"null", {{"INPUT_OPS", ""}}, kInputOpsMap},
      {"a list of names", {{"INPUT_OPS", "[input]"}}, kInputOpsMap},
      {"a text", {{"INPUT_OPS", "input"}}, kInputOpsMap},
  });
}

TEST(ConfigCheck, OnlyTheFirstFailingCheckIsReported) {
  // Each row breaks its own setting and every setting checked after it.
  const Settings all_bad = {
      {"NPU_UNIT", "x"},           {"SECURE", "x"},   {"COMPRESS", "x"},          {"COMPRESS_TYPE", "x"},
      {"FLOAT16", "x"},            {"QUANT_BLOCK_SIZE", "0"}, {"OUTPUT_TYPE", "x"}, {"FIX_CACHE", ""},
      {"ZRK", "x"},                {"ACT_FUNC_USE_NPU", "x"}, {"INPUT_OPS", "{nope: [1]}"},
  };
  const char* order[] = {"NPU_UNIT", "SECURE",    "COMPRESS", "COMPRESS_TYPE", "FLOAT16",
                         "QUANT_BLOCK_SIZE", "OUTPUT_TYPE", "FIX_CACHE", "ZRK", "ACT_FUNC_USE_NPU", "INPUT_OPS"};
  const std::string want[] = {kNpuUnit, kSecure, kCompress, kCompressType, kFloat16, kBlock,
                              kOutputType, kFixCache, kZrk, kAct, no_input("nope")};
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "minimal", "model.pb");
  // Row i breaks setting i and every later one while earlier settings stay valid, so the expected
  // line is want[i]. Example: i = 4 breaks FLOAT16 through INPUT_OPS and expects kFloat16.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    Settings overrides;
    for (std::size_t j = i; j < std::size(order); ++j) overrides.push_back(all_bad[j]);
    std::string path = qtest::write_config(dir, yaml_of(valid_settings(), overrides));
    // VERBOSE (check 14) is bad too, except in the last row: it comes before INPUT_OPS.
    EXPECT_EQ(load_all(path, i + 1 < std::size(order) ? para(1) : para(true)), want[i]) << order[i];
  }
  // With every setting good, the caller's VERBOSE is the one reported.
  std::string path = qtest::write_config(dir, yaml_of(valid_settings(), {{"INPUT_OPS", "{nope: [1]}"}}));
  // Here only INPUT_OPS and the caller's VERBOSE are bad, and the VERBOSE line wins because that
  // check runs before INPUT_OPS.
  EXPECT_EQ(load_all(path, para(1)), kVerbose);
}

TEST(ConfigCheck, ModelIsLoadedBeforeAnySettingIsChecked) {
  qtest::TempDir dir;
  // No model is copied in, so although NPU_UNIT and SECURE are bad, the missing PB_FILE is
  // reported; its path is resolved against the configuration's folder.
  std::string path = qtest::write_config(dir, "NPU_UNIT: bad\nSECURE: 3\nPB_FILE: model.pb\n", "net.yaml");
  EXPECT_EQ(load_all(path), "[ERROR] PB_FILE can't be found: " + dir.path() + "/model.pb");
}

// Keys the compiler doesn't read may hold integers too wide for 64 bits,
// anywhere in their value; a key it reads that holds one is refused by name.
TEST(ConfigCheck, WideIntegersAreRefusedOnlyWhereRead) {
  // Twenty nines exceed 18446744073709551615, the largest unsigned 64-bit value, and
  // 0x10000000000000000 is 2 to the power 64, so neither fits either way.
  const std::string wide = "99999999999999999999";
  auto refused = [&](const std::string& key, const std::string& number) {
    return "[ERROR] config " + key + " error, the integer " + number + " does not fit in 64 bits";
  };
  // Ignored keys pass whatever they hold, even a wide key name; a read key is refused by name with
  // the number as written, a minus sign included, and an earlier ignored wide value does not hide
  // it.
  run_cases({
      {"ignored key", {{"NOTES", wide}}, ""},
      {"deep in an ignored key", {{"NOTES", "{a: [1, -" + wide + "], 0x10000000000000000: b}"}}, ""},
      {"wide key", {{wide, "1"}}, ""},
      {"read key", {{"QUANT_BLOCK_SIZE", wide}}, refused("QUANT_BLOCK_SIZE", wide)},
      {"read key, tagged", {{"COMPRESS_QUANT_BITS", "!!int " + wide}}, refused("COMPRESS_QUANT_BITS", wide)},
      {"inside a read key", {{"INPUT_OPS", "{input: [1, -" + wide + "]}"}}, refused("INPUT_OPS", "-" + wide)},
      {"read key after an ignored one", {{"NOTES", "0x10000000000000000"}, {"SECURE", wide}}, refused("SECURE", wide)},
  });
}
