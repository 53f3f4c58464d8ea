/*
 * Implements the shared test helpers: temporary directories, whole-file reads and writes, fixture
 * and test-data paths, byte readers for containers, and running child programs through posix_spawn
 * with captured output, an optional file-size limit and an optional kill timeout. run_quarlix adds
 * a whole-program check on top of run_program: after a compile that printed "Compile OK." it finds
 * the configuration argument and calls check_compiled_program. That function recompiles the same
 * configuration with debug information into a TempDir, reads both containers, and turns the
 * program check's and numeric check's faults into gtest failures. WithoutNumericCheck and
 * numeric_faults share one file-local pointer, so nested instances restore the previous reason in
 * reverse order.
 */
#include "test_helper.h"

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "program_check.h"

// Declared so that posix_spawnp can hand this process's environment to the child unchanged,
// including the QUARLIX_PYTHON_DIR that numeric_faults sets.
extern char** environ;

namespace qtest {
namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place, which is why tmpl is a mutable string whose
// data() is passed; the directory it creates is private to the owner.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quarlix-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps the destructor from throwing; a directory that cannot be removed
// is left behind without notice.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

// The stream state is tested only after the write, so a file that fails to open and a write that
// fails end in the same exception; trunc drops any previous content.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("can't write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> tree_snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not descend through directory links by default, so a link to a directory is
  // one "<link>" entry and its target is not listed; the std::map keeps keys sorted, so iteration
  // order cannot make two snapshots differ.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Lexically: a link is named by its own path, never by the file it leads to.
    const std::string rel = entry.path().lexically_relative(dir).string();
    // The link test must come first because is_directory and is_regular_file follow links; without
    // it a link to a file would be recorded with its target's contents.
    if (entry.is_symlink())
      out[rel] = "<link>";
    else if (entry.is_directory())
      out[rel] = "<dir>";
    else if (entry.is_regular_file())
      out[rel] = read_file(entry.path().string());
    else
      out[rel] = "<other>";
  }
  return out;
}

// Example: tag "s", member "a", offset 4, bytes 2 gives "typedef char s_a_at[offsetof(struct s, a)
// == 4 ? 1 : -1];" plus a matching s_a_size line; a wrong offset or size makes an array of size
// -1, which a C compiler rejects.
std::string c_member_check(const std::string& tag, const std::string& member, long offset, long bytes) {
  const std::string name = tag + "_" + member;
  return "typedef char " + name + "_at[offsetof(struct " + tag + ", " + member + ") == " +
         std::to_string(offset) + " ? 1 : -1];\n" + "typedef char " + name + "_size[sizeof(((struct " + tag +
         " *)0)->" + member + ") == " + std::to_string(bytes) + " ? 1 : -1];\n";
}

// symlink_status does not follow links, so a dangling link counts as existing; a status that
// cannot be read sets ec and yields false instead of throwing.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A name without a dot gets ".pb" ("conv" becomes conv.pb, "x.meta" stays); a missing file adds a
// non-fatal failure, yet the path is still returned, so the caller carries on.
std::string fixture(const std::string& name) {
  std::string file = name.find('.') == std::string::npos ? name + ".pb" : name;
  std::string path = std::string(QUARLIX_FIXTURE_DIR) + "/" + file;
  if (!file_exists(path)) ADD_FAILURE() << "fixture not built: " << path;
  return path;
}

std::string fixture_source(const std::string& name) {
  return std::string(QUARLIX_FIXTURE_SRC_DIR) + "/" + name + ".pbtxt";
}

std::string write_config(const TempDir& dir, const std::string& yaml, const std::string& name) {
  std::string path = dir.file(name);
  write_file(path, yaml);
  return path;
}

std::string copy_fixture(const TempDir& dir, const std::string& fixture_name,
                         const std::string& dest) {
  std::string path = dir.file(dest);
  write_file(path, read_file(fixture(fixture_name)));
  return path;
}

std::string testdata_setting() {
  const char* env = std::getenv("QUARLIX_TESTDATA_DIR");
  // A variable that is set but empty falls back to the build's setting, exactly as when it is
  // unset.
  return env != nullptr && *env != '\0' ? env : QUARLIX_TESTDATA_DIR;
}

std::string testdata_dir() {
  const std::string setting = testdata_setting();
  if (setting == "none") return "";
  std::error_code ec;
  fs::path p(setting);
  // Both "none" and a path that is not a directory give ""; canonical makes the result absolute
  // with links resolved, and on failure it also yields "".
  if (!fs::is_directory(p, ec)) return "";
  return fs::canonical(p, ec).string();
}

std::string testdata(const std::string& rel) {
  std::string dir = testdata_dir();
  return dir.empty() ? "" : dir + "/" + rel;
}

uint32_t be32(const std::string& s, std::size_t at) {
  // s.at throws std::out_of_range when fewer than four bytes remain; bytes 00 00 01 02 give 258.
  return (uint32_t(uint8_t(s.at(at))) << 24) | (uint32_t(uint8_t(s.at(at + 1))) << 16) |
         (uint32_t(uint8_t(s.at(at + 2))) << 8) | uint32_t(uint8_t(s.at(at + 3)));
}

std::vector<uint8_t> bytes(const std::string& s, std::size_t at, std::size_t n) {
  // at <= size is checked first, so size - at cannot wrap and at + n cannot overflow; at == size
  // with n == 0 gives an empty vector.
  if (at > s.size() || n > s.size() - at) throw std::runtime_error("bytes outside the file");
  return std::vector<uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(at),
                              s.begin() + static_cast<std::ptrdiff_t>(at + n));
}

std::string package_dir() { return QUARLIX_PACKAGE_DIR; }
std::string bin_dir() { return QUARLIX_BIN_DIR; }
std::string source_dir() { return QUARLIX_SOURCE_DIR; }

std::string copy_program(const std::string& into, bool hard_links, std::error_code& ec) {
  namespace fs = std::filesystem;
  const fs::path to(into);
  // Two copies are made, the program file and the whole package folder, laid out under `into` as
  // in the build.
  const std::pair<std::string, fs::path> copies[] = {{bin_dir() + "/quarlix", to / "bin/quarlix"},
                                                     {package_dir(), to / "lib/quarlix"}};
  const auto plain = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  for (const auto& [from, dest] : copies) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return "";
    if (hard_links) {
      fs::copy(from, dest, plain | fs::copy_options::create_hard_links, ec);
      if (!ec) continue;
      // A failed linking copy (for example across file systems) may leave part of dest, so dest is
      // removed and then copied plainly; the plain copy's result decides ec.
      fs::remove_all(dest, ec);
    }
    fs::copy(from, dest, plain, ec);
    if (ec) return "";
  }
  return (to / "bin/quarlix").string();
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const RunOptions& options) {
  TempDir capture;
  std::string out_path = capture.file("stdout");
  std::string err_path = capture.file("stderr");

  int pipe_fds[2] = {-1, -1};
  if (options.closed_stdout) {
    // The reading end is closed before the spawn, so the child's writes to standard output hit a
    // pipe without a reader; O_CLOEXEC keeps the writing end out of the child except as fd 1,
    // because dup2's copy does not inherit close-on-exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(pipe_fds[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that reads input sees end of file at once. Output goes
  // to files rather than pipes, so a child with much output cannot block while the parent waits in
  // wait4.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.closed_stdout)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The directory change happens only in the child; the test's own working directory stays as it
  // was.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> argv;
  // The argv pointers borrow from program and args, which outlive the spawn call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child inherits the limit and the ignored signal; this process gets
  // its own back as soon as the child exists.
  rlimit old_limit{};
  void (*old_xfsz)(int) = SIG_DFL;
  if (options.file_size_limit >= 0) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    // Only the soft limit changes; rlim_max is kept. With a limit of 1000, a write past byte 1000
    // fails with EFBIG instead of killing the child.
    limit.rlim_cur = static_cast<rlim_t>(options.file_size_limit);
    old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  }
  pid_t pid = 0;
  // posix_spawnp searches PATH when program holds no slash; rc is an error number, not -1 with
  // errno.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  if (options.file_size_limit >= 0) {
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_xfsz);
  }
  // The parent closes its copy of the writing end, leaving the child as the only writer.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  result.pid = pid;
  if (rc != 0) {
    result.err = "spawn failed: " + program;
    return result;
  }
  int wstatus = 0;
  rusage usage{};
  // The deadline matters only when timeout_seconds > 0; with 0, wait4 below blocks until the child
  // ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  for (;;) {
    // With a timeout, wait4 polls with WNOHANG every 10 ms and returns 0 while the child runs.
    // After SIGKILL the loop keeps waiting until the child is reaped, so status becomes 137;
    // timed_out keeps the kill from being sent twice, and EINTR is retried.
    const pid_t done = ::wait4(pid, &wstatus, options.timeout_seconds > 0 ? WNOHANG : 0, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("wait4 failed");
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The rusage is the one wait4 returned for this child alone.
  result.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // Example: a child killed by SIGKILL (9) gets status 137, the same number a shell reports.
    result.status = 128 + WTERMSIG(wstatus);
  }
  // With closed_stdout no file was opened for standard output, so out stays empty.
  if (!options.closed_stdout) result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// Example: "..Compile OK.\n.x.y\n." becomes "Compile OK.\nx.y\n": dots are dropped only while
// line_start holds, so a dot after the first other character of a line stays.
std::string without_progress_dots(const std::string& out) {
  std::string kept;
  kept.reserve(out.size());
  bool line_start = true;
  for (const char c : out) {
    if (line_start && c == '.') continue;
    kept += c;
    line_start = c == '\n';
  }
  return kept;
}

RunResult run_quarlix(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options) {
  RunResult r = run_program(bin_dir() + "/quarlix", args, cwd, options);
  // Other commands, failing compiles and compiles without "Compile OK." are returned as they ran,
  // unchecked.
  if (args.empty() || args[0] != "compile" || r.status != 0 || r.out.find("Compile OK.") == std::string::npos)
    return r;
  // The configuration is the first argument that is no option; "--" ends the options.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") {
      if (i + 1 < args.size()) check_compiled_program(args[i + 1], cwd);
      break;
    }
    // rfind with position 0 is a prefix test. Example: {"compile", "-v", "net.yaml"} checks
    // net.yaml, and {"compile", "--", "-odd.yaml"} checks -odd.yaml.
    if (args[i].rfind("-", 0) != 0) {
      check_compiled_program(args[i], cwd);
      break;
    }
  }
  return r;
}

namespace {
const char* g_without_numeric_check = nullptr;  // the reason, while a WithoutNumericCheck lives
}  // namespace

// The previous reason is saved so that nested instances act as a stack; the destructor puts it
// back.
WithoutNumericCheck::WithoutNumericCheck(const char* why) : previous_(g_without_numeric_check) {
  g_without_numeric_check = why;
}
WithoutNumericCheck::~WithoutNumericCheck() { g_without_numeric_check = previous_; }

std::vector<std::string> numeric_faults(const std::string& config, const std::string& container,
                                        const std::string& cwd) {
  if (g_without_numeric_check) return {};
  // The reference evaluator finds the schema's Python modules there.
  setenv("QUARLIX_PYTHON_DIR", QUARLIX_PYTHON_DIR, 0);
  const RunResult r = run_program(QUARLIX_PYTHON, {source_dir() + "/tests/numeric/numcheck.py", "--config", config,
                                                   "--container", container, "--qxrun", QUARLIX_QXRUN},
                                  cwd);
  // Any non-zero status, including -1 when the spawn itself fails, becomes one fault holding both
  // printed streams.
  if (r.status == 0) return {};
  return {"numeric check (status " + std::to_string(r.status) + "): " + r.out + r.err};
}

std::vector<std::string> compiled_program_faults(const std::string& config, const std::string& cwd) {
  namespace fs = std::filesystem;
  const fs::path base = cwd.empty() ? fs::current_path() : fs::path(cwd);
  // Example: cwd "/w", config "net.yaml" and OUTPUT_FILE "out/a.bin" give /w/net.yaml and
  // /w/out/a.bin; first_output is taken before OUTPUT_FILE is replaced below.
  const fs::path config_path = fs::path(config).is_absolute() ? fs::path(config) : base / config;
  YAML::Node settings = YAML::LoadFile(config_path.string());
  std::string first_output;
  if (settings["OUTPUT_FILE"]) {
    const fs::path out = settings["OUTPUT_FILE"].as<std::string>();
    first_output = (out.is_absolute() ? out : base / out).string();
  }
  // An absent OUTPUT_TYPE counts as a container; with "c_code" the first output is not read as
  // one.
  const bool first_is_container =
      !settings["OUTPUT_TYPE"] || settings["OUTPUT_TYPE"].as<std::string>() != "c_code";

  // The model paths are relative to the configuration's folder; the second
  // configuration lives elsewhere.
  for (const char* key : {"PB_FILE", "INPUT_GRAPH", "INPUT_CKPT"})
    if (settings[key] && settings[key].IsScalar()) {
      const fs::path path = settings[key].as<std::string>();
      // Example: /w/cfg/net.yaml with PB_FILE model.pb becomes /w/cfg/model.pb, because the
      // rewritten configuration lives in the TempDir; empty and non-scalar values stay as they
      // are.
      if (!path.empty() && path.is_relative()) settings[key] = (config_path.parent_path() / path).string();
    }
  TempDir check;
  // Output goes into the TempDir, OUTPUT_TYPE is dropped so the default container is written, and
  // debug information is turned on so that the container carries the op listing.
  settings["OUTPUT_FILE"] = check.file("check.bin");
  settings.remove("OUTPUT_TYPE");
  settings["DEBUG_INFO_ENABLE"] = true;
  YAML::Emitter emitter;
  emitter << settings;
  write_file(check.file("check.yaml"), emitter.c_str());
  // The recompile runs in base, so other relative paths in the settings resolve as they did for
  // the first compile.
  const RunResult r = run_program(bin_dir() + "/quarlix", {"compile", check.file("check.yaml")}, base.string());
  if (r.status != 0)
    return {"the compile with debug information failed (" + std::to_string(r.status) + "): " + r.out + r.err};

  std::vector<std::string> faults;
  const qcheck::Program program = qcheck::read_container(read_file(check.file("check.bin")));
  if (program.listing.empty()) faults.push_back("the container carries no op listing");
  // Compared only when the first output exists and is a container; equal program parts show that
  // debug information changed nothing up to the check field.
  if (first_is_container && !first_output.empty() && file_exists(first_output) &&
      qcheck::read_container(read_file(first_output)).program_part != program.program_part)
    faults.push_back("debug information changed the program part of the container");
  for (std::string& f : qcheck::check_program(program)) faults.push_back(std::move(f));
  for (std::string& f : numeric_faults(check.file("check.yaml"), check.file("check.bin"), base.string()))
    faults.push_back(std::move(f));
  return faults;
}

void check_compiled_program(const std::string& config, const std::string& cwd) {
  std::vector<std::string> faults;
  try {
    // Exceptions from YAML loading, file reads or container parsing become one fault, so a broken
    // configuration fails the test instead of aborting it.
    faults = compiled_program_faults(config, cwd);
  } catch (const std::exception& e) {
    faults.push_back(e.what());
  }
  // ADD_FAILURE is non-fatal: every fault is reported and the test goes on.
  for (const std::string& f : faults) ADD_FAILURE() << "program check of " << config << ": " << f;
}

}  // namespace qtest
