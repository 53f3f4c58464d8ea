// The settings reader: a YAML file read when the object is made, each
// setting checked when it is asked for.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "compressed_config.h"

namespace {

using compressed_config::CompressedConfig;
using compressed_config::SettingsError;

// Every setting is given, and each accessor must return the parsed value. expected_ops_name comes
// back as pairs in the order the file lists them, "b" before "a", not sorted by key.
TEST(WeightpackSettings, ReadsEveryAttribute) {
  qtest::TempDir dir;
  // Each value is YAML source text rather than a plain string, so "{b: second, a: first}" is a
  // mapping and "[16, 32]" is a list. The failure cases below rely on this when they quote
  // "\"5\"".
  const std::string path = wptest::write_settings(
      dir, {{"expected_ops_name", "{b: second, a: first}"}, {"mode", "quant"}, {"mode_bits", "8"},
            {"npu_unit", "[16, 32]"}, {"compress_type", "GAUSSIAN"}, {"quant_block_size", "12"},
            {"output_data_type", "float16"}, {"output_ckpt", "out/w.ckpt"}, {"graph_file", "m.pb"}});
  CompressedConfig c(path);
  EXPECT_EQ(c.graph_file(), "m.pb");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(c.expected_ops_name(), (Pairs{{"b", "second"}, {"a", "first"}}));
  EXPECT_EQ(c.mode(), "quant");
  EXPECT_EQ(c.mode_bits(), 8);
  EXPECT_EQ(c.npu_unit(), (std::vector<int64_t>{16, 32}));
  EXPECT_EQ(c.compress_type(), "GAUSSIAN");
  EXPECT_EQ(c.quant_block_size(), 12);
  EXPECT_EQ(c.output_data_type(), "float16");
  EXPECT_EQ(c.output_ckpt(), "out/w.ckpt");
}

TEST(WeightpackSettings, MissingOrMalformedSettingsFailWhenAskedFor) {
  // changes overrides the values of settings, drop leaves settings out, and ask calls the one
  // accessor that must throw. "5.5" and the quoted "\"5\"" both fail for mode_bits, so neither a
  // float nor a string is turned into an integer. npu_unit needs exactly two entries, both
  // positive.
  struct Case {
    std::vector<wptest::Setting> changes;
    std::set<std::string> drop;
    std::function<void(const CompressedConfig&)> ask;
    std::string message;  // part of what()
  } cases[] = {
      {{}, {"mode"}, [](const CompressedConfig& c) { c.mode(); }, "missing setting mode"},
      {{}, {"quant_block_size"}, [](const CompressedConfig& c) { c.quant_block_size(); },
       "missing setting quant_block_size"},
      {{{"mode_bits", "5.5"}}, {}, [](const CompressedConfig& c) { c.mode_bits(); },
       "setting mode_bits must be an integer"},
      {{{"mode_bits", "\"5\""}}, {}, [](const CompressedConfig& c) { c.mode_bits(); },
       "setting mode_bits must be an integer"},
      {{{"quant_block_size", "all"}}, {}, [](const CompressedConfig& c) { c.quant_block_size(); },
       "setting quant_block_size must be an integer"},
      {{{"npu_unit", "[2]"}}, {}, [](const CompressedConfig& c) { c.npu_unit(); },
       "npu_unit must be a list of two positive integers"},
      {{{"npu_unit", "[2, 0]"}}, {}, [](const CompressedConfig& c) { c.npu_unit(); },
       "npu_unit must be a list of two positive integers"},
      {{{"expected_ops_name", "[a, b]"}}, {}, [](const CompressedConfig& c) { c.expected_ops_name(); },
       "expected_ops_name must be a mapping"},
      {{{"mode", "[a]"}}, {}, [](const CompressedConfig& c) { c.mode(); }, "setting mode must be a text"},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    const std::string path = wptest::write_settings(dir, c.changes, c.drop);
    // Missing or malformed settings don't stop construction; the error only comes from the
    // accessor.
    CompressedConfig config(path);  // reading the file succeeds
    try {
      c.ask(config);
      // This line is reached only when the accessor returned without throwing.
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // Besides naming the setting, the message must contain the file's path, so the user can tell
      // which file is wrong.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

// Faults in the file as a whole are caught at construction: a missing file, a top level that is a
// list, a repeated key and YAML that does not parse.
TEST(WeightpackSettings, UnreadableOrMalformedFilesFailAtConstruction) {
  qtest::TempDir dir;
  const std::string list = dir.file("list.yaml"), dup = dir.file("dup.yaml"), bad = dir.file("bad.yaml");
  qtest::write_file(list, "- a\n- b\n");
  // Here a repeated key is an error; the later value does not win.
  qtest::write_file(dup, "mode: quant\nmode: float16\n");
  qtest::write_file(bad, "mode: [unclosed\n");
  struct Case {
    std::string path, message;
  } cases[] = {
      {dir.file("absent.yaml"), "cannot read the file"},
      {list, "must be a mapping"},
      {dup, "setting mode given twice"},
      {bad, "not valid YAML"},
  };
  // Each constructor call must throw, so the object is never used.
  for (const Case& c : cases) {
    try {
      CompressedConfig config(c.path);
      ADD_FAILURE() << "no failure for " << c.path;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
