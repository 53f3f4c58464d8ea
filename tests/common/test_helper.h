// Shared test helpers: temporary directories, files, fixtures, and running the
// real quarlix program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace qtest {

// A fresh private directory under the system temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Everything under `dir`: relative path -> file contents, "<dir>" for a
// directory, "<link>" for a symbolic link, "<other>" for anything else. Two equal snapshots mean nothing was
// added, removed or changed.
std::map<std::string, std::string> tree_snapshot(const std::string& dir);

// Path of a built fixture: "conv" -> <build>/tests/fixtures/conv.pb,
// "x.meta" -> <build>/tests/fixtures/x.meta. Fails the test when missing.
std::string fixture(const std::string& name);
// Path of a fixture's text source: tests/fixtures/<name>.pbtxt
std::string fixture_source(const std::string& name);

// Writes `yaml` to dir/name and returns the path.
std::string write_config(const TempDir& dir, const std::string& yaml,
                         const std::string& name = "net.yaml");
// Copies the built fixture into dir/dest and returns the path.
std::string copy_fixture(const TempDir& dir, const std::string& fixture_name,
                         const std::string& dest);

// Where the real TensorFlow models are looked for: the environment's
// QUARLIX_TESTDATA_DIR when it is set, else the build's setting of that name
// (default ../shared/testdata beside the source tree). "none" means the
// tests that need them are skipped.
std::string testdata_setting();
// Folder of real TensorFlow models; empty when absent or "none".
std::string testdata_dir();
// testdata_dir() + "/" + rel, or empty when the folder is absent.
std::string testdata(const std::string& rel);

// The big-endian 32-bit number at s[at] (the container's length field).
uint32_t be32(const std::string& s, std::size_t at);
// n bytes of s from `at`, as the decoder takes them.
std::vector<uint8_t> bytes(const std::string& s, std::size_t at, std::size_t n);

// C declarations that compile only when member `member` of `struct tag` lies
// at byte `offset` and takes `bytes` bytes (offsetof and sizeof checks).
std::string c_member_check(const std::string& tag, const std::string& member, long offset, long bytes);

std::string package_dir();  // <build>/lib/quarlix
std::string bin_dir();      // <build>/bin
std::string source_dir();   // the source tree

// Copies the quarlix program and its package folder into the folder `into`
// (bin/quarlix, lib/quarlix), laid out as in the build, since the program
// finds its libraries from its own place; links kept as links. With
// `hard_links`, files are hard links to the build's where the file system
// allows (remove one before writing a file in its place). Returns the
// copy's program; on failure `ec` says why.
std::string copy_program(const std::string& into, bool hard_links, std::error_code& ec);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long pid = -1;  // the child's process id
  long max_rss_kb = -1;  // the child's peak resident memory, in KiB
  bool timed_out = false;  // killed after RunOptions::timeout_seconds
};

// How a program is run, beyond the defaults of run_program.
struct RunOptions {
  // Standard output is a pipe whose reading end is already closed (what a
  // pipeline into a reader that has gone gives).
  bool closed_stdout = false;
  // A limit on the size of any file the child writes (RLIMIT_FSIZE, in
  // bytes), with SIGXFSZ ignored so that writes beyond it fail with EFBIG;
  // negative for none.
  long long file_size_limit = -1;
  // Kills the child (SIGKILL) when it has not ended after this many seconds,
  // so that a test of something that must never block fails instead of
  // hanging; 0 for no limit.
  int timeout_seconds = 0;
};
// Runs <build>/bin/quarlix with `args` in `cwd` (the current directory when
// empty), with stdin closed, and collects what it printed. A compile that
// succeeds is then checked whole (check_compiled_program).
RunResult run_quarlix(const std::vector<std::string>& args, const std::string& cwd = "",
                      const RunOptions& options = {});
// What a compile printed with the progress dots taken out. The progress
// printer writes a dot a second while a long step runs, so on a busy machine
// dots may stand at the start of any line (or after the last one): they are
// dropped there and nowhere else.
std::string without_progress_dots(const std::string& out);

// The whole-program check of a successful `quarlix compile CONFIG` run in
// `cwd`: compiles the same configuration once more into a container with
// debug information (in a directory of its own, nothing changes in `cwd`),
// checks that its program part equals the container the first compile wrote
// (when that one is a container), and reports every fault the program check
// finds (program_check.h) and every difference the numeric check finds
// (numeric_faults) as a test failure.
void check_compiled_program(const std::string& config, const std::string& cwd = "");
// The numeric check of a compiled container: runs it on the device model
// (tests/device, qxrun) with seeded inputs and compares its outputs with the
// reference evaluation of the configured model (tests/numeric/numcheck.py).
// Empty when they agree; else one text with every difference.
std::vector<std::string> numeric_faults(const std::string& config, const std::string& container,
                                        const std::string& cwd = "");
// While one lives, numeric_faults reports nothing (the program check still
// runs). Only for a test whose graph TensorFlow itself cannot run (the
// reference refuses it), so there is nothing to compare with; `why` names
// the reason at the place of use.
class WithoutNumericCheck {
 public:
  explicit WithoutNumericCheck(const char* why);
  ~WithoutNumericCheck();
  WithoutNumericCheck(const WithoutNumericCheck&) = delete;
  WithoutNumericCheck& operator=(const WithoutNumericCheck&) = delete;

 private:
  const char* previous_;
};
// The faults check_compiled_program reports, as text; a compile that fails
// the second time is one fault.
std::vector<std::string> compiled_program_faults(const std::string& config, const std::string& cwd = "");
// Runs any program (path or name looked up in PATH) the same way.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd = "", const RunOptions& options = {});

}  // namespace qtest

// A test of the real models: it fails when their folder is not there, naming
// where it looked, and is skipped (with one line saying so) only when
// QUARLIX_TESTDATA_DIR is "none".
#define QUARLIX_REQUIRE_TESTDATA()                                                                        \
  do {                                                                                                    \
    if (::qtest::testdata_setting() == "none")                                                           \
      GTEST_SKIP() << "real-model test skipped: QUARLIX_TESTDATA_DIR is none";                            \
    if (::qtest::testdata_dir().empty())                                                                  \
      GTEST_FAIL() << "no real-model test data in " << ::qtest::testdata_setting()                        \
                   << ": point QUARLIX_TESTDATA_DIR at the folder (../shared/testdata beside the checkout, " \
                      "see the README), or set it to none to skip these tests";                         \
  } while (0)
