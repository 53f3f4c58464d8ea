// The real quarlix program run in a hostile setting or interrupted: closed
// standard streams, a file-size limit, stop signals while it holds its
// temporary files, a crash between any two steps of replacing a checkpoint,
// a target that is a link or has set-id bits, and the longest names a folder
// takes. Whatever happens, a target holds the old file or the new one, and
// nothing of the run is left behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlix/tfcompat/checkpoint.h"
#include "quarlix/core/cleanup.h"
#include "test_helper.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// How the program is started.
struct Start {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;  // NAME=value, added to this process's own
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  long long file_size_limit = -1;  // RLIMIT_FSIZE; SIGXFSZ keeps its default action
  bool hup_ignored = false;        // started with SIGHUP ignored, as nohup does
};

// A running quarlix program.
class Program {
 public:
  explicit Program(const Start& s) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto redirect = [&](int fd, bool closed, const std::string& path, int flags) {
      if (closed)
        posix_spawn_file_actions_addclose(&actions, fd);
      else
        posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), flags, 0600);
    };
    redirect(0, s.close_stdin, "/dev/null", O_RDONLY);
    redirect(1, s.close_stdout, capture_.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
    redirect(2, s.close_stderr, capture_.file("err"), O_WRONLY | O_CREAT | O_TRUNC);
    if (!s.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, s.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGXFSZ, SIGTERM, SIGINT, SIGPIPE, SIGHUP})
      if (sig != SIGHUP || !s.hup_ignored) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), s.env.begin(), s.env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = qtest::bin_dir() + "/quarlix";
    std::vector<std::string> args_text = s.args;
    std::vector<char*> argv{program.data()};
    for (std::string& a : args_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child inherits the limit and an ignored SIGHUP; this process gets
    // its own back as soon as the child exists.
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    if (s.file_size_limit >= 0) {
      rlimit limit = old_limit;
      limit.rlim_cur = static_cast<rlim_t>(s.file_size_limit);
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    struct sigaction ignore {}, old_hup {};
    ignore.sa_handler = SIG_IGN;
    if (s.hup_ignored) ::sigaction(SIGHUP, &ignore, &old_hup);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (s.hup_ignored) ::sigaction(SIGHUP, &old_hup, nullptr);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "can't start " << program;
      pid_ = -1;
    }
  }
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits until the program stops itself (true) or ends (false).
  bool stopped() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    while (::waitpid(pid_, &st, WUNTRACED) < 0) {
    }
    if (WIFSTOPPED(st)) return true;
    status_ = decode(st);
    return false;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Waits for the end: the exit status, or 128 + the signal that ended it.
  int wait() {
    if (pid_ <= 0) return -1;
    while (status_ < 0) {
      int st = 0;
      if (::waitpid(pid_, &st, 0) < 0) continue;
      if (!WIFSTOPPED(st)) status_ = decode(st);
    }
    return status_;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_capture("out"); }
  std::string err() const { return read_capture("err"); }

 private:
  static int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }
  std::string read_capture(const std::string& name) const {
    return qtest::file_exists(capture_.file(name)) ? qtest::read_file(capture_.file(name)) : "";
  }

  qtest::TempDir capture_;
  pid_t pid_ = -1;
  int status_ = -1;
};

int run(const Start& s) {
  Program p(s);
  return p.wait();
}

// The three command files of the compile with process id `pid` that exist.
std::vector<std::string> command_files(pid_t pid) {
  std::vector<std::string> found;
  for (const char* kind : {"npu", "cpu", "op"}) {
    const std::string p = "/tmp/" + std::string(kind) + "_" + std::to_string(pid) + ".bin";
    if (qtest::file_exists(p)) found.push_back(p);
  }
  return found;
}

// A compile of the small shape graph into `output` (raw or c_code).
void setup_compile(const qtest::TempDir& dir, const std::string& output, const std::string& type = "raw") {
  qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
  qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
                           "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: " +
                               output + "\nOUTPUT_TYPE: " + type + "\n");
}

Start start(std::vector<std::string> args, const std::string& cwd) {
  Start s;
  s.args = std::move(args);
  s.cwd = cwd;
  return s;
}

Start compile_in(const qtest::TempDir& dir) { return start({"compile", "net.yaml"}, dir.path()); }

// Rebuild settings: `old.yaml` writes layer/bias, `new.yaml` layer/bias and
// layer/kernel, both at `prefix`.
void setup_rebuild(const qtest::TempDir& dir, const std::string& prefix = "ckpt/weights.ckpt") {
  qtest::copy_fixture(dir, "weightpack_model", "model.pb");
  const std::string common = "graph_file: model.pb\nnpu_unit: [2, 4]\ncompress_type: LINEAR\nquant_block_size: -1\n"
                             "mode: float16\nmode_bits: 5\noutput_data_type: float32\noutput_ckpt: " +
                             prefix + "\n";
  qtest::write_file(dir.file("old.yaml"), common + "expected_ops_name: {dense/bias: layer/bias}\n");
  qtest::write_file(dir.file("new.yaml"),
                    common + "expected_ops_name: {dense/bias: layer/bias, dense/kernel: layer/kernel}\n");
}

Start rebuild_in(const qtest::TempDir& dir, const std::string& settings) {
  return start({"rebuild", settings}, dir.path());
}

// A run whose target is there already, written by the same run before: the
// compile (into out.bin) or the rebuild (new.yaml over old.yaml's
// checkpoint). No arguments when the first run failed.
Start second_run(const qtest::TempDir& dir, bool rebuild) {
  if (rebuild) {
    setup_rebuild(dir);
    if (run(rebuild_in(dir, "old.yaml")) != 0) return {};
    return rebuild_in(dir, "new.yaml");
  }
  setup_compile(dir, "out.bin");
  if (run(compile_in(dir)) != 0) return {};
  return compile_in(dir);
}

// The files a run may leave beside its targets, by their names.
std::vector<std::string> leftovers(const Tree& tree) {
  std::vector<std::string> found;
  for (const auto& [name, content] : tree)
    if (name.find(".tmp") != std::string::npos || name.find(".old") != std::string::npos ||
        name.find(".journal") != std::string::npos)
      found.push_back(name);
  return found;
}

// Makes `dir` hold exactly `tree` (files only). A journal gets the mode the
// compiler creates it with (0600), whatever the umask: one that others may
// write to is refused, and a umask of 002 would otherwise leave it 0664.
void restore(const std::string& dir, const Tree& tree) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [name, content] : tree) {
    const std::string path = dir + "/" + name;
    qtest::write_file(path, content);
    if (name.find(".journal") != std::string::npos)
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
}

std::string describe(const Tree& tree) {
  std::string text;
  for (const auto& [name, content] : tree) text += " " + name + "(" + std::to_string(content.size()) + ")";
  return text;
}

// ---------------------------------------------------------------------------

// With standard streams closed (`quarlix compile c.yaml <&- >&- 2>&-`) the
// numbers 0-2 are never given to the command files or the output: while the
// command files are open they are /dev/null, and a whole run writes the same
// files as one with the streams open.
TEST(Interrupt, ClosedStandardStreamsNeverBecomeFiles) {
  qtest::TempDir seen;
  setup_compile(seen, "out.bin");
  ASSERT_EQ(run(compile_in(seen)), 0);
  const Tree good = qtest::tree_snapshot(seen.path());

  struct Case {
    const char* what;
    bool in, out, err;
  } cases[] = {
      {"stdout", false, true, false},
      {"stdin and stdout", true, true, false},
      {"all three", true, true, true},
  };
  for (const Case& c : cases) {
    auto closed_in = [&](const qtest::TempDir& dir) {
      setup_compile(dir, "out.bin");
      Start s = compile_in(dir);
      s.close_stdin = c.in;
      s.close_stdout = c.out;
      s.close_stderr = c.err;
      return s;
    };
    // Where the test points are built in: the streams as the process holds them.
    if (quarlix::test_points::kBuiltIn) {
      qtest::TempDir dir;
      Start s = closed_in(dir);
      s.env = {"QUARLIX_TEST_STOP_AT=command-files"};
      Program p(s);
      ASSERT_TRUE(p.stopped()) << c.what << ": " << p.out() << p.err();
      EXPECT_EQ(command_files(p.pid()).size(), 3u) << c.what;
      for (int fd : {0, 1, 2}) {
        if (!(fd == 0 ? c.in : fd == 1 ? c.out : c.err)) continue;
        std::error_code ec;
        const fs::path held = fs::read_symlink("/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(held.string(), "/dev/null") << c.what << ", descriptor " << fd;
      }
      p.signal(SIGKILL);
      p.wait();
      for (const std::string& f : command_files(p.pid())) fs::remove(f);
    }
    qtest::TempDir dir;
    Program p(closed_in(dir));
    EXPECT_EQ(p.wait(), 0) << c.what;
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), good) << c.what;
    EXPECT_TRUE(command_files(p.pid()).empty()) << c.what;
  }
}

// Under a file-size limit (ulimit -f) a write beyond it fails like any other
// failed write: one error, exit status 1, the old target as it was, and no
// temporary file left; never a silent death by SIGXFSZ (status 153).
TEST(Interrupt, FileSizeLimitFailsCleanly) {
  qtest::TempDir sizes;
  setup_compile(sizes, "out.bin");
  ASSERT_EQ(run(compile_in(sizes)), 0);
  const long long output_size = static_cast<long long>(fs::file_size(sizes.file("out.bin")));

  struct Case {
    const char* what;
    bool rebuild;
    long long limit;
    std::string message;  // a line of stdout (compile) or stderr (rebuild)
  } cases[] = {
      {"compile, output beyond the limit", false, output_size - 1, "[Errno 27] File too large: 'out.bin'"},
      // (Standard output is a file here, cut at the limit too.)
      {"compile, command files beyond the limit", false, 8, "[ERROR]"},
      {"rebuild over a checkpoint", true, 100, "[ERROR] "},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    Start s = second_run(dir, c.rebuild);
    ASSERT_FALSE(s.args.empty()) << c.what;
    const Tree before = qtest::tree_snapshot(dir.path());
    s.file_size_limit = c.limit;
    Program p(s);
    EXPECT_EQ(p.wait(), 1) << c.what << ": " << p.out() << p.err();
    const std::string printed = c.rebuild ? p.err() : p.out();
    EXPECT_NE(printed.find(c.message), std::string::npos) << c.what << ": " << printed;
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), before) << c.what;
    EXPECT_TRUE(command_files(p.pid()).empty()) << c.what;
  }
}

// SIGTERM, SIGINT and SIGHUP while a run holds its temporary files (the
// command files, the output written beside its target, a checkpoint's new
// files) remove them and end the run with 128 + the signal's number; the
// target stays as it was.
TEST(Interrupt, StopSignalsRemoveTheRunsFiles) {
  if (!quarlix::test_points::kBuiltIn) GTEST_SKIP() << "the test points are built into the sanitizer builds only";
  struct Case {
    const char* what;
    bool rebuild;
    const char* point;
    int sig;
  } cases[] = {
      {"compile holding its command files, SIGTERM", false, "command-files", SIGTERM},
      {"compile holding its command files, SIGINT", false, "command-files", SIGINT},
      {"compile holding its command files, SIGHUP", false, "command-files", SIGHUP},
      {"compile with its output written, SIGTERM", false, "file-written", SIGTERM},
      {"compile with its output written, SIGHUP", false, "file-written", SIGHUP},
      {"rebuild with its checkpoint written, SIGTERM", true, "checkpoint-written", SIGTERM},
      {"rebuild with its checkpoint written, SIGINT", true, "checkpoint-written", SIGINT},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    Start s = second_run(dir, c.rebuild);
    ASSERT_FALSE(s.args.empty()) << c.what;
    const Tree before = qtest::tree_snapshot(dir.path());
    s.env = {"QUARLIX_TEST_STOP_AT=" + std::string(c.point)};
    Program p(s);
    ASSERT_TRUE(p.stopped()) << c.what << ": " << p.out() << p.err();
    // The run's own files are there now.
    if (std::string(c.point) == "command-files")
      EXPECT_EQ(command_files(p.pid()).size(), 3u) << c.what;
    else
      EXPECT_FALSE(leftovers(qtest::tree_snapshot(dir.path())).empty()) << c.what;
    p.signal(c.sig);
    p.signal(SIGCONT);
    EXPECT_EQ(p.wait(), 128 + c.sig) << c.what;
    EXPECT_TRUE(command_files(p.pid()).empty()) << c.what;
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), before) << c.what;
  }
}

// A run started with SIGHUP ignored (nohup) keeps ignoring it.
TEST(Interrupt, IgnoredHangupStaysIgnored) {
  if (!quarlix::test_points::kBuiltIn) GTEST_SKIP() << "the test points are built into the sanitizer builds only";
  qtest::TempDir dir;
  setup_compile(dir, "out.bin");
  Start s = compile_in(dir);
  s.env = {"QUARLIX_TEST_STOP_AT=command-files"};
  s.hup_ignored = true;
  Program p(s);
  ASSERT_TRUE(p.stopped());
  // A hangup that took effect would end the run first (129).
  p.signal(SIGHUP);
  p.signal(SIGTERM);
  p.signal(SIGCONT);
  EXPECT_EQ(p.wait(), 128 + SIGTERM);
  EXPECT_TRUE(command_files(p.pid()).empty());
}

// A rebuild over an existing checkpoint killed (SIGKILL: no clean-up at all)
// between any two steps of writing and replacing its files leaves a prefix
// that reads as the old checkpoint or as the new one, file for file, with
// nothing else beside it, once the next reader or rebuild of the prefix has
// recovered it: a reader in this process, a compile reading it through
// INPUT_CKPT, or a rebuild, itself killed at any step of that recovery.
TEST(Interrupt, KilledRebuildLeavesTheOldOrTheNewCheckpoint) {
  if (!quarlix::test_points::kBuiltIn) GTEST_SKIP() << "the test points are built into the sanitizer builds only";
  qtest::TempDir dir;
  setup_rebuild(dir);
  qtest::copy_fixture(dir, "rebuilt_bias", "graph.pb");
  qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nINPUT_GRAPH: graph.pb\n"
                           "INPUT_CKPT: ckpt/weights.ckpt\nINPUT_OPS: {input: [3]}\nOUTPUT_OPS: [out]\n"
                           "OUTPUT_FILE: out.bin\n");
  const std::string ckpt = dir.file("ckpt");
  ASSERT_EQ(run(rebuild_in(dir, "new.yaml")), 0);
  const Tree new_tree = qtest::tree_snapshot(ckpt);
  fs::remove_all(ckpt);
  ASSERT_EQ(run(rebuild_in(dir, "old.yaml")), 0);
  const Tree old_tree = qtest::tree_snapshot(ckpt);
  ASSERT_NE(old_tree, new_tree);

  // The prefix reads whole and holds exactly the old or the new files.
  auto expect_old_or_new = [&](const std::string& when) {
    try {
      quarlix::tfcompat::CheckpointReader reader(ckpt + "/weights.ckpt");
      for (const auto& entry : reader.entries()) reader.read(entry.first);
    } catch (const std::exception& e) {
      ADD_FAILURE() << when << ": " << e.what();
    }
    const Tree now = qtest::tree_snapshot(ckpt);
    EXPECT_TRUE(now == old_tree || now == new_tree) << when << ":" << describe(now);
  };
  auto killed_at = [&](const std::string& settings, int step) {
    Start s = rebuild_in(dir, settings);
    s.env = {"QUARLIX_TEST_KILL_AT_STEP=" + std::to_string(step)};
    return run(s) == 128 + SIGKILL;
  };

  // The first steps of a rebuild recover what it finds: opening the
  // journal, at most three moves or removals of new files, three of backups,
  // the journal's removal; then it starts a journal of its own.
  const int kRecoverySteps = 9;
  int steps = 0;
  int nested = 0;
  for (int k = 1; k < 200; ++k) {
    restore(ckpt, old_tree);
    if (!killed_at("new.yaml", k)) break;
    steps = k;
    const std::string at = "killed at step " + std::to_string(k);
    const Tree crashed = qtest::tree_snapshot(ckpt);

    // Read in this process.
    expect_old_or_new(at + ", then read");
    // Read by a compile through INPUT_CKPT, or rebuilt, every third step
    // each.
    restore(ckpt, crashed);
    if (k % 3 == 0) {
      Program compile(compile_in(dir));
      EXPECT_EQ(compile.wait(), 0) << at << ": " << compile.out() << compile.err();
      expect_old_or_new(at + ", then compiled");
    } else if (k % 3 == 1) {
      EXPECT_EQ(run(rebuild_in(dir, "new.yaml")), 0) << at;
      EXPECT_EQ(qtest::tree_snapshot(ckpt), new_tree) << at << ", then rebuilt";
    }

    // Where old files are kept aside (the replacement under way), a rebuild
    // killed at each step of its recovery; every third such state.
    const bool backups = std::any_of(crashed.begin(), crashed.end(),
                                     [](const auto& f) { return f.first.find(".old") != std::string::npos; });
    if (!backups || nested++ % 3 != 0) continue;
    for (int j = 1; j <= kRecoverySteps; ++j) {
      restore(ckpt, crashed);
      if (!killed_at("new.yaml", j)) break;
      expect_old_or_new(at + ", rebuilt and killed at step " + std::to_string(j) + ", then read");
    }
  }
  // The steps were there to be interrupted.
  EXPECT_GT(steps, 10);
  restore(ckpt, old_tree);
  ASSERT_EQ(run(rebuild_in(dir, "new.yaml")), 0);
  EXPECT_EQ(qtest::tree_snapshot(ckpt), new_tree);
}

// A regular file being replaced passes on its permission bits only (no
// set-id or sticky bit); a symbolic link is replaced by an ordinary new file
// (0666 less the umask), and the file it pointed to stays as it was.
TEST(Interrupt, ReplacedOutputKeepsOnlyPermissionBits) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    const char* what;
    bool link;
    mode_t old_mode, new_mode;
  } cases[] = {
      {"setuid regular file", false, 04755, 0755},
      {"setgid sticky regular file", false, 03770, 0770},
      {"plain regular file", false, 0640, 0640},
      {"link to a setuid file", true, 04755, 0666 & ~mask},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    setup_compile(dir, "out.bin");
    const std::string victim = dir.file("victim");
    qtest::write_file(victim, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(victim.c_str(), c.old_mode), 0);
    if (c.link)
      fs::create_symlink("victim", dir.file("out.bin"));
    else
      fs::rename(victim, dir.file("out.bin"));
    Program p(compile_in(dir));
    ASSERT_EQ(p.wait(), 0) << c.what << ": " << p.out();
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("out.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.new_mode) << c.what;
    if (c.link) {
      ASSERT_EQ(::stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.old_mode) << c.what;
      EXPECT_EQ(qtest::read_file(victim), "#!/bin/sh\n") << c.what;
    }
  }
}

// Names as long as the folder takes (255 bytes) work as targets: an output
// (also of multi-byte characters, shortened for the temporary name on a
// character boundary) and a checkpoint whose data file name is 255 bytes,
// written and then replaced.
TEST(Interrupt, LongestNamesWork) {
  std::string utf8;
  for (int i = 0; i < 127; ++i) utf8 += "\xc3\xa9";  // é
  utf8 += "x";
  struct Case {
    const char* what;
    std::string output, type;
  } cases[] = {
      {"255 ASCII bytes", std::string(251, 'o') + ".bin", "raw"},
      {"255 bytes of two-byte characters", utf8, "raw"},
      {"C source, 255 bytes", std::string(253, 'c') + ".c", "c_code"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.output.size(), 255u);
    qtest::TempDir dir;
    setup_compile(dir, c.output, c.type);
    for (int round = 0; round < 2; ++round) {
      Program p(compile_in(dir));
      EXPECT_EQ(p.wait(), 0) << c.what << ": " << p.out();
    }
    const Tree tree = qtest::tree_snapshot(dir.path());
    EXPECT_EQ(tree.size(), 3u) << c.what << ":" << describe(tree);
    EXPECT_TRUE(tree.count(c.output)) << c.what;
  }

  qtest::TempDir dir;
  const std::string prefix = "ckpt/" + std::string(235, 'w');
  setup_rebuild(dir, prefix);
  ASSERT_EQ(quarlix::tfcompat::data_filename(prefix, 0, 1).size(), 5u + 255u);
  for (const char* settings : {"old.yaml", "new.yaml"}) {
    Program p(rebuild_in(dir, settings));
    EXPECT_EQ(p.wait(), 0) << settings << ": " << p.err();
  }
  const Tree tree = qtest::tree_snapshot(dir.file("ckpt"));
  EXPECT_EQ(tree.size(), 3u) << describe(tree);
  EXPECT_TRUE(leftovers(tree).empty()) << describe(tree);
  quarlix::tfcompat::CheckpointReader reader(dir.file(prefix));
  EXPECT_EQ(reader.entries().size(), 2u);
}

}  // namespace
