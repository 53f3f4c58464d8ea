// The quarlix program end to end: its command line, and every configuration
// or model error printed as exactly one "[ERROR] ..." line with status 1.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bad_input_cases.h"
#include "test_helper.h"

namespace {

// A complete compile configuration, so that in the unreadable-file test the file's permission bits
// are the only thing wrong.
const std::string kValid =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
    "INPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n";

// The inputs of a good compile (net.yaml) and a good rebuild (rebuild.yaml)
// in `dir`.
void lay_out_compile_and_rebuild(const qtest::TempDir& dir) {
  qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
  // The same configuration that ValidConfigurationCompiles shows compiling the e2e_shapes model;
  // its INPUT_OPS shape is [2, 3], not kValid's [1, 4].
  qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
                           "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n");
  qtest::copy_fixture(dir, "weightpack_model", "weights.pb");
  // output_ckpt lies under ckpt/, so a rebuild that succeeds leaves ckpt/weights.ckpt.index, the
  // output the library test checks for.
  qtest::write_file(dir.file("rebuild.yaml"),
                    "graph_file: weights.pb\nexpected_ops_name: {dense/bias: b, dense/kernel: k}\n"
                    "npu_unit: [2, 4]\ncompress_type: LINEAR\nquant_block_size: -1\n"
                    "mode: float16\nmode_bits: 5\noutput_data_type: float32\noutput_ckpt: ckpt/weights.ckpt\n");
}

// Where the program header table of the ELF file `bytes` ends.
std::size_t program_headers_end(const std::string& bytes) {
  // Assumes `bytes` holds at least a whole 64-bit ELF header; the header is copied out rather than
  // cast in place.
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // The table starts at e_phoff and holds e_phnum entries of e_phentsize bytes each; for example
  // 64 + 9 * 56 = 568. The product is taken in std::size_t.
  return header.e_phoff + std::size_t{header.e_phnum} * header.e_phentsize;
}

}  // namespace

TEST(AppCli, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // 0 for --help and --version, 2 for every usage error.
    int status;
    std::string out_prefix;  // stdout starts with this ("" = stdout empty)
    // Whether standard error must carry the usage line: never for help or version, always for a
    // usage error.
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
    // The arguments joined, to name the case in a failure message.
    for (const auto& a : c.args) shown += a + " ";
    auto r = qtest::run_quarlix(c.args);
    EXPECT_EQ(r.status, c.status) << shown;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    } else {
      // Only the prefix is compared, so the rest of the help text may change without breaking this
      // test.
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
  // --verbose before or after the file name, and "--" ending the options before it.
  for (std::vector<std::string> args : {std::vector<std::string>{"compile", "net.yaml"},
                                        std::vector<std::string>{"compile", "--verbose", "net.yaml"},
                                        std::vector<std::string>{"compile", "net.yaml", "--verbose"},
                                        std::vector<std::string>{"compile", "--", "net.yaml"}}) {
    // Removing out.bin before each run makes the NPUB check prove that this run wrote it, not an
    // earlier one.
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
    // The remaining cases are covered only by the in-process configuration test.
    if (!c.through_binary) continue;
    qtest::TempDir dir;
    qtest::lay_out_bad_input(dir, c);
    auto before = qtest::listing(dir.path());
    auto r = qtest::run_quarlix({"compile", c.config_name}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    // All of standard output is the case's line plus one newline: exactly one line, nothing before
    // or after it.
    EXPECT_EQ(r.out, c.line + "\n") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(qtest::listing(dir.path()), before) << c.what << ": wrote something";
  }
}

TEST(AppBadInput, UnreadableConfigFile) {
  // Mode 0 stops only a non-root reader, so as root the file would open and the case would test
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  qtest::TempDir dir;
  std::string path = qtest::write_config(dir, kValid);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Run without a working folder, so the config file is named by the path write_config returned,
  // and the message quotes that same path.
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
    // Made in every case, but only the third names it, as INPUT_GRAPH: a directory where a graph
    // file is expected.
    std::filesystem::create_directory(dir.file("adir"));
    qtest::write_config(dir, c.yaml);
    auto r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    // These errors must not come out as a GRAPH_FILE line on standard output; standard error must
    // carry something.
    EXPECT_EQ(r.out.find("[ERROR] GRAPH_FILE"), std::string::npos) << c.what;
    EXPECT_NE(r.err, "") << c.what;
  }
}

// A run-time library cut short is one line on standard error and status 1,
// before anything is written: the system loader would map the segments past
// the file's end, and the first touch of them would end the program with
// SIGBUS and no word.
TEST(AppBadInput, ALibraryCutShortIsOneLineAndStatusOne) {
  qtest::TempDir package;
  std::error_code ec;
  const std::string program = qtest::copy_program(package.path(), true, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The library folder of the copied package, resolved through any links, so that it matches the
  // path in the expected message.
  const std::string lib_dir = std::filesystem::canonical(package.file("lib/quarlix")).string();
  struct Case {
    std::vector<std::string> args;
    std::string library;  // below the package folder
    std::string output;
  } cases[] = {
      {{"compile", "net.yaml"}, "gen_cmd/output/libquarlix.so", "out.bin"},
      {{"rebuild", "rebuild.yaml"}, "weightpack/c_support/libsqueezer.so", "ckpt/weights.ckpt.index"},
  };
  for (const Case& c : cases) {
    // The whole library, read from the build's package, not from the copy whose file is cut below.
    const std::string whole = qtest::read_file(qtest::package_dir() + "/" + c.library);
    const std::string lib = lib_dir + "/" + c.library;
    // Two cuts: 3000 bytes, and exactly the end of the program header table, where the headers are
    // whole but the segments they describe lie past the file's end.
    for (const std::size_t length : {std::size_t{3000}, program_headers_end(whole)}) {
      const std::string what = c.args[0] + " with " + c.library + " cut to " + std::to_string(length) + " bytes";
      // A length that is not shorter than the library would cut nothing, and the case would prove
      // nothing.
      ASSERT_LT(length, whole.size()) << what;
      // Removing first makes write_file create a new file instead of writing through a link into
      // the build's own library.
      std::filesystem::remove(lib);  // a link to the build's own, maybe
      qtest::write_file(lib, whole.substr(0, length));
      qtest::TempDir dir;
      // Both configurations are laid out in every folder, so either command finds its inputs.
      lay_out_compile_and_rebuild(dir);
      const auto before = qtest::listing(dir.path());
      const qtest::RunResult r = qtest::run_program(program, c.args, dir.path());
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.out, "") << what;
      // The message names the full path of the cut library under lib_dir.
      EXPECT_EQ(r.err, lib + ": file too short\n") << what;
      EXPECT_EQ(qtest::listing(dir.path()), before) << what << ": wrote something";
    }
    // The same run with the library whole writes its output.
    std::filesystem::remove(lib);
    // Putting the whole library back shows that the cut was the only cause of the failure.
    qtest::write_file(lib, whole);
    qtest::TempDir dir;
    lay_out_compile_and_rebuild(dir);
    const qtest::RunResult r = qtest::run_program(program, c.args, dir.path());
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(qtest::file_exists(dir.file(c.output))) << c.args[0];
  }
}
