// Input files that are not regular files, or are larger than any model or
// settings file can be, given for each input the program reads whole: the
// configuration file, PB_FILE, INPUT_GRAPH, the rebuild settings file and its
// graph_file. Each is refused with one "[ERROR] ..." line naming the file,
// before it is read: a FIFO without a writer must not block, /dev/zero must
// not be read until memory runs out, a sparse file of 2 GiB + 1 must not be
// read at all.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_helper.h"

namespace {

// What stands at the input's path.
enum class Kind { DevZero, Fifo, Directory, Sparse };

const struct {
  Kind kind;
  const char* name;
} kKinds[] = {
    // PREFIX {Kind::DevZero, "/dev/zero"},
    {Kind::Fifo, "a FIFO without a writer"},
    {Kind::Directory, "a directory"},
    {Kind::Sparse, "a sparse file of 2 GiB + 1"},
};

std::string make_input(const qtest::TempDir& dir, Kind kind) {
  switch (kind) {
    case Kind::DevZero:
      return "/dev/zero";
    case Kind::Fifo:
      if (::mkfifo(dir.file("in.fifo").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
      return dir.file("in.fifo");
    case Kind::Directory:
      std::filesystem::create_directory(dir.file("in.dir"));
      return dir.file("in.dir");
    case Kind::Sparse:
      qtest::write_file(dir.file("in.big"), "");
      std::filesystem::resize_file(dir.file("in.big"), (std::uintmax_t{1} << 31) + 1);
      return dir.file("in.big");
  }
  return "";
}

// One input of the program: how to run it with `path` there, and the one
// line it must print.
struct Input {
  std::function<qtest::RunResult(const qtest::TempDir& dir, const std::string& path)> run;
  std::function<std::string(const std::string& path, bool too_large)> line;
};

const qtest::RunOptions kNoHang = [] {
  qtest::RunOptions o;
  o.timeout_seconds = 60;
  return o;
}();

const char kSettings[] =
    "expected_ops_name: {dense/bias: bias}\nmode: float16\nmode_bits: 5\nnpu_unit: [2, 4]\n"
    "compress_type: LINEAR\nquant_block_size: -1\noutput_data_type: float32\noutput_ckpt: out/model.ckpt\n";

const Input kConfigFile{
    [](const qtest::TempDir& dir, const std::string& path) {
      return qtest::run_quarlix({"compile", path}, dir.path(), kNoHang);
    },
    [](const std::string& path, bool) { return "[ERROR] can't open config file: \"" + path + "\""; }};

const Input kPbFile{
    [](const qtest::TempDir& dir, const std::string& path) {
      qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: " + path +
                                   "\nINPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n");
      return qtest::run_quarlix({"compile", "net.yaml"}, dir.path(), kNoHang);
    },
    [](const std::string& path, bool too_large) {
      return (too_large ? "[ERROR] PB_FILE error: " : "[ERROR] PB_FILE can't be found: ") + path;
    }};

const Input kInputGraph{
    [](const qtest::TempDir& dir, const std::string& path) {
      qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nINPUT_GRAPH: " + path +
                                   "\nINPUT_CKPT: model.ckpt\nINPUT_OPS: {input: [1, 4]}\nOUTPUT_OPS: [out]\n"
                                   "OUTPUT_FILE: out.bin\n");
      return qtest::run_quarlix({"compile", "net.yaml"}, dir.path(), kNoHang);
    },
    [](const std::string& path, bool too_large) {
      return "[ERROR] graph file " + path + (too_large ? " is larger than 2147483647 bytes" : " is not a file");
    }};

const Input kRebuildSettings{
    [](const qtest::TempDir& dir, const std::string& path) {
      return qtest::run_quarlix({"rebuild", path}, dir.path(), kNoHang);
    },
    [](const std::string& path, bool too_large) {
      return "[ERROR] settings " + path + ": cannot read the file: " +
             (too_large ? "larger than 2147483647 bytes" : "not a regular file");
    }};

const Input kRebuildGraph{
    [](const qtest::TempDir& dir, const std::string& path) {
      qtest::write_file(dir.file("rebuild.yaml"), "graph_file: " + path + "\n" + kSettings);
      return qtest::run_quarlix({"rebuild", "rebuild.yaml"}, dir.path(), kNoHang);
    },
    [](const std::string& path, bool too_large) {
      return too_large ? "[ERROR] " + path + " is not a binary GraphDef: larger than 2147483647 bytes"
                       : "[ERROR] cannot read graph_file " + path + ": not a regular file";
    }};

// Every kind of input at `input`'s path: status 1, one line, no hang, and the
// file never read into memory.
void expect_refused(const Input& input) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    qtest::TempDir dir;
    const std::string path = make_input(dir, k.kind);
    const qtest::RunResult r = input.run(dir, path);
    ASSERT_FALSE(r.timed_out) << "still running after a minute";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, input.line(path, k.kind == Kind::Sparse) + "\n");
    EXPECT_LT(r.max_rss_kb, 1L << 20) << "peak memory " << r.max_rss_kb << " KiB: the input was read";
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
    EXPECT_FALSE(qtest::file_exists(dir.file("out")));
  }
}

TEST(InputFiles, ConfigFileMustBeARegularFile) { expect_refused(kConfigFile); }
TEST(InputFiles, PbFileMustBeARegularFileAGraphDefCanFill) { expect_refused(kPbFile); }
TEST(InputFiles, InputGraphMustBeARegularFileAGraphCanFill) { expect_refused(kInputGraph); }
TEST(InputFiles, RebuildSettingsMustBeARegularFile) { expect_refused(kRebuildSettings); }
TEST(InputFiles, RebuildGraphMustBeARegularFileAGraphDefCanFill) { expect_refused(kRebuildGraph); }

}  // namespace
