// The configuration and model errors of a compile, each with the one
// "[ERROR] ..." line it ends with. The configuration test runs every case in
// process (Config's loading, as the program runs it); the program's test
// runs the cases marked through_binary through the quarlix program, where
// the line goes to stdout and the status is 1.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_helper.h"

namespace qtest {

// The cases below are aggregate-initialized by position, so the field order matters: what,
// config_name, yaml, line, model, through_binary. A case that gives only four values keeps model
// "good" and through_binary false.
struct BadInputCase {
  const char* what;
  std::string config_name;  // as given to the compile (the working directory: the case's folder)
  // lay_out_bad_input writes this text only when config_name is "net.yaml" or "cfg/net.yaml". For
  // "absent.yaml" or "no/such/net.yaml" nothing is written, and "adir" names the folder made for
  // every case. An empty yaml with net.yaml still writes an empty file.
  std::string yaml;         // written unless config_name names something else
  std::string line;         // the one line, without its line break
  // Any value other than good, truncated, garbage or dir writes no model, so "none" leaves
  // model.pb absent. The model goes into cfg when config_name starts with "cfg/".
  std::string model = "good";  // model.pb beside the config: good, none, dir, truncated or garbage
  bool through_binary = false;
};

// The table is a function-local static, built once on the first call; every caller gets a
// reference to the same vector.
inline const std::vector<BadInputCase>& bad_input_cases() {
  // kValid passes every check with the good model. Cases build bad input from it by appending a
  // line: a second NPU_UNIT makes a duplicate key, and a second copy after "---" makes a second
  // document.
  static const std::string kValid =
      "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
      "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n";
  // Two cases pin down order and paths. "model error comes before bad settings" expects the
  // PB_FILE line even though NPU_UNIT and SECURE are also wrong, so the model is checked before
  // those settings. "model beside a config in a folder" expects cfg/model.pb, so PB_FILE is
  // resolved against the config's own folder rather than the working directory.
  static const std::vector<BadInputCase> cases{
      {"missing file", "absent.yaml", "", "[ERROR] can't open config file: \"absent.yaml\"", "good", true},
      {"missing file in a folder", "no/such/net.yaml", "", "[ERROR] can't open config file: \"no/such/net.yaml\""},
      {"a directory", "adir", "", "[ERROR] can't open config file: \"adir\""},
      {"empty file", "net.yaml", "", "[ERROR] parse yaml error"},
      {"only comments", "net.yaml", "# nothing here\n", "[ERROR] parse yaml error"},
      {"invalid UTF-8", "net.yaml", "NPU_UNIT: NPU\xff\n", "[ERROR] parse yaml error"},
      {"YAML syntax error", "net.yaml", "NPU_UNIT: [NPU32\n", "[ERROR] parse yaml error"},
      {"tab indentation", "net.yaml", "INPUT_OPS:\n\tinput: [1]\n", "[ERROR] parse yaml error"},
      {"several documents", "net.yaml", kValid + "---\n" + kValid, "[ERROR] parse yaml error", "good", true},
      {"top level is a list", "net.yaml", "- NPU_UNIT: NPU32\n", "[ERROR] parse yaml error"},
      {"top level is a text", "net.yaml", "NPU32\n", "[ERROR] parse yaml error"},
      {"top level is null", "net.yaml", "~\n", "[ERROR] parse yaml error"},
      {"duplicate key", "net.yaml", kValid + "NPU_UNIT: NPU16\n", "[ERROR] parse yaml error"},
      {"foreign tag", "net.yaml", kValid + "X: !!python/object/apply:os.system [ls]\n", "[ERROR] parse yaml error"},
      {"NPU_UNIT number", "net.yaml", "NPU_UNIT: 32\nPB_FILE: model.pb\n",
       "[ERROR] config NPU_UNIT error, must be a value of \"NPU16\", \"NPU32\", \"NPU64\"", "good", true},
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
      {"truncated model", "net.yaml", kValid, "[ERROR] PB_FILE error: model.pb", "truncated", true},
      {"garbage model", "net.yaml", kValid, "[ERROR] PB_FILE error: model.pb", "garbage"},
      {"model error comes before bad settings", "net.yaml", "NPU_UNIT: bad\nSECURE: 1\nPB_FILE: model.pb\n",
       "[ERROR] PB_FILE can't be found: model.pb", "none"},
      {"model beside a config in a folder", "cfg/net.yaml", kValid, "[ERROR] PB_FILE can't be found: cfg/model.pb",
       "none", true},
      {"missing graph file", "net.yaml", "INPUT_GRAPH: g.meta\nINPUT_CKPT: m.ckpt\nOUTPUT_OPS: [out]\n",
       "[ERROR] GRAPH_FILE can't be found: g.meta", "good", true},
  };
  return cases;
}

// Every path below `dir`, to see that a failed run wrote nothing.
inline std::set<std::string> listing(const std::string& dir) {
  // A std::set sorts the paths, so two listings taken before and after a run compare equal with ==
  // whatever order the iterator visits them in.
  std::set<std::string> names;
  // Folders are listed as well as files, each path with the dir prefix as given. The iterator
  // throws if dir does not exist.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

// Lays out the case's folder: the folders adir and cfg, the configuration
// file and the model as the case says.
inline void lay_out_bad_input(const TempDir& dir, const BadInputCase& c) {
  // The good model bytes are read from the "minimal" fixture once and shared by every later call.
  static const std::string good_pb = read_file(fixture("minimal"));
  // adir and cfg are made for every case: adir lets "a directory" open a folder as its config, and
  // cfg lets cfg/net.yaml be written. create_directory returns false rather than throwing when the
  // folder already exists.
  std::filesystem::create_directory(dir.file("adir"));
  std::filesystem::create_directory(dir.file("cfg"));
  // rfind with position 0 is a prefix test. Among the cases only "cfg/net.yaml" starts with
  // "cfg/", so only its model is placed in dir/cfg.
  const std::string cfg_dir = c.config_name.rfind("cfg/", 0) == 0 ? dir.file("cfg") : dir.path();
  if (c.config_name == "net.yaml" || c.config_name == "cfg/net.yaml") write_file(dir.file(c.config_name), c.yaml);
  const std::string model = cfg_dir + "/model.pb";
  if (c.model == "good") write_file(model, good_pb);
  // Dropping the last three bytes of the good model leaves a file that exists but does not parse,
  // which gives the "PB_FILE error" line.
  if (c.model == "truncated") write_file(model, good_pb.substr(0, good_pb.size() - 3));
  if (c.model == "garbage") write_file(model, "\x0a\xff\xff\xff\xff\x0f garbage");
  // A folder named model.pb exists at the path but is no file; its expected line is the same
  // "can't be found" as a missing model.
  if (c.model == "dir") std::filesystem::create_directory(model);
}

}  // namespace qtest
