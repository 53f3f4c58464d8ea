// The real program and the file it writes: a target that is no regular file
// (a device, a FIFO, a process's standard output) is written into and stays
// what it was; one that can't take the bytes safely is refused in one line;
// an output that is one of the run's own inputs is refused before anything
// is written, the input left as it was; and so is a file name holding a NUL.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_folder.h"
#include "other_user.h"
#include "test_helper.h"

namespace {

namespace fs = std::filesystem;

std::string config_writing(const std::string& output, const std::string& type = "raw") {
  return "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\nINPUT_OPS: {input: [2, 3]}\n"
         "OUTPUT_OPS: [out]\nOUTPUT_TYPE: " + type + "\nOUTPUT_FILE: " + output + "\n";
}

// What the e2e_shapes model compiles to in a regular file, as `type`.
std::string expected_output(const std::string& type) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
  qtest::write_config(dir, config_writing("out.bin", type));
  const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return qtest::read_file(dir.file("out.bin"));
}

qtest::RunResult compile(const qtest::TempDir& dir) {
  // Not run_quarlix: its whole-program check would read the output back.
  return qtest::run_program(qtest::bin_dir() + "/quarlix", {"compile", "net.yaml"}, dir.path());
}

mode_t kind_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// A FIFO whose reading end is open here, with room for a whole output:
// what the program writes waits in it until take() reads it.
class ReadFifo {
 public:
  explicit ReadFifo(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  }
  ~ReadFifo() { ::close(fd_); }
  std::string take() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
};

// A compile into each kind of file that is not replaced: the bytes arrive,
// the node stays of its kind, and nothing else appears beside it.
TEST(OutputTargets, FilesThatAreNotRegularAreWrittenInto) {
  const bool root = ::geteuid() == 0;
  for (const std::string type : {"raw", "c_code"}) {
    const std::string expected = expected_output(type);
    ASSERT_FALSE(expected.empty());
    {
      // A character device made here: the same kind as /dev/null.
      qtest::TempDir dir;
      if (root && ::mknod(dir.file("zero").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
        qtest::write_config(dir, config_writing("zero", type));
        const auto before = qtest::tree_snapshot(dir.path());
        const qtest::RunResult r = compile(dir);
        EXPECT_EQ(r.status, 0) << type << r.out << r.err;
        EXPECT_EQ(kind_of(dir.file("zero")), S_IFCHR) << type;
        EXPECT_EQ(qtest::tree_snapshot(dir.path()), before) << type;
      }
    }
    {
      qtest::TempDir dir;
      qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
      qtest::write_config(dir, config_writing("pipe", type));
      ReadFifo reader(dir.file("pipe"));
      const auto before = qtest::tree_snapshot(dir.path());
      const qtest::RunResult r = compile(dir);
      EXPECT_EQ(r.status, 0) << type << r.out << r.err;
      EXPECT_EQ(reader.take(), expected) << type;
      EXPECT_EQ(kind_of(dir.file("pipe")), S_IFIFO) << type;
      EXPECT_EQ(qtest::tree_snapshot(dir.path()), before) << type;
    }
    // A link to the program's standard output, a pipe or a file: the bytes
    // come in order with what the compile prints there.
    for (const char* shell : {"\"$0\" compile net.yaml | cat > printed", "\"$0\" compile net.yaml > printed"}) {
      qtest::TempDir dir;
      qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
      qtest::write_config(dir, config_writing("stdout", type));
      fs::create_symlink("/proc/self/fd/1", dir.file("stdout"));
      const qtest::RunResult r = qtest::run_program("sh", {"-c", shell, qtest::bin_dir() + "/quarlix"}, dir.path());
      EXPECT_EQ(r.status, 0) << type << shell << r.out << r.err;
      const std::string printed = qtest::read_file(dir.file("printed"));
      EXPECT_NE(printed.find(expected), std::string::npos) << type << shell << printed;
      EXPECT_NE(printed.find("Compile OK.\n", printed.find(expected)), std::string::npos) << type << shell << printed;
      EXPECT_EQ(fs::read_symlink(dir.file("stdout")), "/proc/self/fd/1") << type << shell;
    }
  }
}

// /dev/null checks a model for any user: one without the right to write in
// /dev compiles into it as root does. (A build that user can't reach, in a
// folder only its owner may enter, is run from a copy it can.)
TEST(OutputTargets, DevNullForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as uid " << qtest_app::kOtherUid;
  qtest::TempDir reachable;
  std::string why;
  const std::string program = qtest_app::program_for_user(qtest_app::kOtherUid, reachable, &why);
  if (program.empty()) GTEST_SKIP() << "uid " << qtest_app::kOtherUid << " can't run quarlix: " << why;
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
  qtest::write_config(dir, config_writing("/dev/null"));
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  for (const char* f : {"model.pb", "net.yaml"}) ::chmod(dir.file(f).c_str(), 0644);
  const std::string uid = std::to_string(qtest_app::kOtherUid);
  const qtest::RunResult r = qtest::run_program(
      "setpriv", {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", program, "compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(qtest::without_progress_dots(r.out).find("Compile OK.\n"), std::string::npos) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
}

// A target that can't take the bytes safely: one error line, status 1, the
// node as it was and nothing beside it.
TEST(OutputTargets, TargetsThatCantTakeTheOutputAreRefused) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;  // false: can't be made here
    std::string error;
  } cases[] = {
      {"a FIFO nobody reads", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "no program has the FIFO open for reading"},
      {"a socket",
       [](const std::string& p) {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (p.size() >= sizeof addr.sun_path) return false;
         std::strcpy(addr.sun_path, p.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         ::close(fd);
         return made;
       },
       "it is a socket"},
      // A number no driver has: even a write would reach no disk.
      {"a block device",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFBLK | 0600, ::makedev(240, 0)) == 0; },
       "it is a block device, which is never written into"},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    if (!c.make(dir.file("target"))) continue;
    qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
    qtest::write_config(dir, config_writing("target"));
    const mode_t kind = kind_of(dir.file("target"));
    const auto before = qtest::tree_snapshot(dir.path());
    const qtest::RunResult r = compile(dir);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(qtest::without_progress_dots(r.out),
              "[ERROR] can't write target: " + c.error + "\nError! Now Exit...\n")
        << c.what;
    EXPECT_EQ(kind_of(dir.file("target")), kind) << c.what;
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), before) << c.what;
  }
}

// Runs the program with `args` in `dir` through the shell, which first
// runs `first` (when given: "mount ... && "), then makes `link` (when
// given: "NAME TO", TO expanded by the shell, so that $$ is the program's
// own process id) and then starts it with the redirection `closing`
// (">&-", "2>&-", "<&-": that stream starts closed). With `own_mounts` the
// shell runs in a mount namespace of its own, its mounts private to it.
qtest::RunResult run_through_shell(const std::string& first, const std::string& link, const std::string& closing,
                                   const std::vector<std::string>& args, const qtest::TempDir& dir,
                                   bool own_mounts) {
  const std::string make_link = link.empty() ? "" : "ln -sfn " + link.substr(link.find(' ') + 1) + " " +
                                                        link.substr(0, link.find(' ')) + " && ";
  std::vector<std::string> shell = {"-c", first + make_link + "exec \"$0\" \"$@\" " + closing,
                                    qtest::bin_dir() + "/quarlix"};
  shell.insert(shell.end(), args.begin(), args.end());
  if (!own_mounts) return qtest::run_program("sh", shell, dir.path());
  shell.insert(shell.begin(), {"-m", "sh"});
  return qtest::run_program("unshare", shell, dir.path());
}

qtest::RunResult run_with_closed(const std::string& link, const std::string& closing,
                                 const std::vector<std::string>& args, const qtest::TempDir& dir) {
  return run_through_shell("", link, closing, args, dir, false);
}

// Makes `name` in `dir` the first of a chain of links ending at `end`:
// each link's text is short, a detour through the folder x on the way to
// the next link beside it, but the texts joined to their folders make a
// path longer than the system takes (PATH_MAX).
void make_long_chain(const qtest::TempDir& dir, const std::string& name, const std::string& end) {
  fs::remove(dir.file(name));
  fs::create_directory(dir.file("x"));
  std::string detour;
  for (int i = 0; i < 200; ++i) detour += "x/../";
  const std::size_t links = PATH_MAX / detour.size() + 2;
  for (std::size_t i = 0; i < links; ++i) {
    const std::string next = "chain" + std::to_string(i + 1);
    fs::create_symlink(i + 1 < links ? detour + next : end, dir.file(i == 0 ? name : "chain" + std::to_string(i)));
  }
}

// A standard stream the program found closed takes no output, whichever
// way the target reaches it: the compile or the rebuild is refused in one
// line on the stream that is open, with status 1, and nothing is written.
TEST(OutputTargets, AStreamClosedAtStartIsNoTarget) {
  struct Case {
    const char* what;
    bool rebuild;
    std::string target;  // OUTPUT_FILE; for a rebuild, one of its files
    const char* to;      // made a link to this first, or null
    const char* closing;
    std::string stream;
    bool long_chain = false;  // the link to `to` is a long chain (make_long_chain)
  } cases[] = {
      {"/dev/stdout", false, "/dev/stdout", nullptr, ">&-", "output"},
      {"/proc/self/fd/1", false, "/proc/self/fd/1", nullptr, ">&-", "output"},
      {"/dev/stderr", false, "/dev/stderr", nullptr, "2>&-", "error"},
      {"/dev/stdin", false, "/dev/stdin", nullptr, "<&-", "input"},
      {"a link to /proc/PID/fd/1", false, "out.bin", "/proc/$$/fd/1", ">&-", "output"},
      {"a link to /dev/fd/2", false, "out.bin", "/dev/fd/2", "2>&-", "error"},
      {"the rebuild's index, a link to /dev/stdout", true, "wt.index", "/dev/stdout", ">&-", "output"},
      {"the rebuild's state file, a link to /proc/self/fd/2", true, "checkpoint", "/proc/self/fd/2", "2>&-", "error"},
      {"a long chain of links to /dev/stdout", false, "out.bin", "/dev/stdout", ">&-", "output", true},
      {"a long chain of links to /proc/self/fd/2", false, "out.bin", "/proc/self/fd/2", "2>&-", "error", true},
      {"the rebuild's index, a long chain of links to /dev/stdin", true, "wt.index", "/dev/stdin", "<&-", "input",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qtest::TempDir dir;
    if (c.rebuild) {
      qtest_app::checkpoint_folder(dir);
    } else {
      qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
      qtest::write_config(dir, config_writing(c.target));
    }
    if (c.long_chain) make_long_chain(dir, c.target, c.to);
    auto expected_tree = qtest::tree_snapshot(dir.path());
    if (c.to != nullptr) expected_tree[c.target] = "<link>";
    const qtest::RunResult r =
        run_with_closed(c.to == nullptr || c.long_chain ? "" : c.target + " " + c.to, c.closing,
                        c.rebuild ? std::vector<std::string>{"rebuild", "rebuild.yaml"}
                                  : std::vector<std::string>{"compile", "net.yaml"},
                        dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string line = "[ERROR] can't write " + c.target + ": it is the program's standard " + c.stream +
                             ", which was closed when it started\n";
    // A compile prints its failures on standard output, a rebuild on
    // standard error: the line goes to the other one when that is closed.
    const bool on_stdout = c.rebuild ? c.stream == "error" : c.stream != "output";
    EXPECT_EQ(r.out, on_stdout ? line : "");
    EXPECT_EQ(r.err, on_stdout ? "" : line);
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), expected_tree);
  }
}

// Only the way through the closed stream's descriptor is refused: /dev/null
// named as such or by a link of the user's takes the output as always, and
// so does the stream that is open.
TEST(OutputTargets, TargetsBesideAClosedStreamAreWritten) {
  struct Case {
    std::string output;
    const char* to;  // OUTPUT_FILE made a link to this first, or null
    const char* closing;
    int output_on;  // the stream the output bytes come out of: 1, 2, or 0 for none
  } cases[] = {
      {"/dev/null", nullptr, ">&-", 0},
      {"sink", "/dev/null", ">&-", 0},
      {"/dev/null", nullptr, "2>&-", 0},
      {"/dev/stdout", nullptr, "2>&-", 1},
      {"/proc/self/fd/2", nullptr, ">&-", 2},
  };
  const std::string expected = expected_output("raw");
  ASSERT_FALSE(expected.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " with " + c.closing);
    qtest::TempDir dir;
    qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
    qtest::write_config(dir, config_writing(c.output));
    const qtest::RunResult r =
        run_with_closed(c.to == nullptr ? "" : c.output + " " + c.to, c.closing, {"compile", "net.yaml"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Standard output, when open, ends with "Compile OK."; the output comes
    // whole out of the stream it is written to, and out of no other.
    const std::size_t ok = r.out.find("Compile OK.\n");
    EXPECT_EQ(ok != std::string::npos, c.closing != std::string(">&-")) << r.out;
    EXPECT_EQ(r.out.find(expected) < ok, c.output_on == 1) << r.out;
    EXPECT_EQ(r.err.find(expected) != std::string::npos, c.output_on == 2) << r.err;
    EXPECT_EQ(r.err.size(), c.output_on == 2 ? expected.size() : 0u) << r.err;
  }
}

// The descriptor folder reached through another mount of proc is the same
// folder: a stream closed at start is no target there either, and one that
// is open on a regular file is written through, as by /proc. Each run
// mounts proc at proc2 in a mount namespace of its own.
TEST(OutputTargets, AnotherMountOfProcLeadsToTheSameStreams) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount proc";
  {
    qtest::TempDir probe;
    fs::create_directory(probe.file("proc2"));
    const qtest::RunResult r =
        qtest::run_program("unshare", {"-m", "mount", "-t", "proc", "proc", "proc2"}, probe.path());
    if (r.status != 0) GTEST_SKIP() << "can't mount proc in a mount namespace of its own: " << r.out << r.err;
  }
  struct Case {
    std::string output;  // OUTPUT_FILE
    const char* to;      // made a link to this first, or null
    const char* redirection;
    std::string stream;  // the stream refused, or "" where the output goes to the file `printed`
  } cases[] = {
      {"proc2/self/fd/1", nullptr, ">&-", "output"},
      {"out.bin", "proc2/thread-self/fd/2", "2>&-", "error"},
      {"out.bin", "proc2/$$/task/$$/fd/0", "<&-", "input"},
      {"proc2/self/fd/2", nullptr, "2>printed", ""},
  };
  const std::string expected = expected_output("raw");
  ASSERT_FALSE(expected.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + (c.to == nullptr ? "" : std::string(" to ") + c.to) + " with " + c.redirection);
    qtest::TempDir dir;
    qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
    qtest::write_config(dir, config_writing(c.output));
    fs::create_directory(dir.file("proc2"));
    auto expected_tree = qtest::tree_snapshot(dir.path());
    if (c.to != nullptr) expected_tree[c.output] = "<link>";
    if (c.stream.empty()) expected_tree["printed"] = expected;
    const qtest::RunResult r = run_through_shell("mount -t proc proc proc2 && ",
                                                 c.to == nullptr ? "" : c.output + " " + c.to, c.redirection,
                                                 {"compile", "net.yaml"}, dir, true);
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), expected_tree);
    if (c.stream.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(qtest::without_progress_dots(r.out).find("Compile OK.\n"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string line = "[ERROR] can't write " + c.output + ": it is the program's standard " + c.stream +
                             ", which was closed when it started\n";
    EXPECT_EQ(r.out, c.stream != "output" ? line : "");
    EXPECT_EQ(r.err, c.stream != "output" ? "" : line);
  }
}

// Every input of a compile named as its output, however the path gets
// there: refused in one line before anything is read or written.
TEST(OutputTargets, AnInputAsTheOutputIsRefused) {
  struct Case {
    const char* output;
    bool checkpoint;  // the model comes as INPUT_GRAPH and INPUT_CKPT
    const char* ckpt;
    std::string input;  // as the message names it
  } cases[] = {
      {"model.pb", false, "", "PB_FILE model.pb"},
      {"sub/../model.pb", false, "", "PB_FILE model.pb"},
      {"link.pb", false, "", "PB_FILE model.pb"},
      {"hard.pb", false, "", "PB_FILE model.pb"},
      {"net.yaml", false, "", "the configuration file net.yaml"},
      {"graph.pb", true, "wt", "INPUT_GRAPH graph.pb"},
      {"wt.index", true, "wt", "the checkpoint file wt.index of INPUT_CKPT"},
      {"wt.data-00000-of-00001", true, "wt", "the checkpoint file wt.data-00000-of-00001 of INPUT_CKPT"},
      {"ck/checkpoint", true, "ck", "the checkpoint state file ck/checkpoint of INPUT_CKPT"},
      {"ck/wt.index", true, "ck", "the checkpoint file ck/wt.index of INPUT_CKPT"},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    qtest_app::checkpoint_folder(dir);
    fs::create_directory(dir.file("sub"));
    fs::create_symlink("model.pb", dir.file("link.pb"));
    fs::create_hard_link(dir.file("model.pb"), dir.file("hard.pb"));
    fs::create_directory(dir.file("ck"));
    qtest_app::write_checkpoint(dir.file("ck/wt"), {3, 2});
    qtest::write_file(dir.file("ck/checkpoint"), "model_checkpoint_path: \"wt\"\n");
    const std::string model = c.checkpoint ? std::string("INPUT_GRAPH: graph.pb\nINPUT_CKPT: ") + c.ckpt + "\n"
                                           : "PB_FILE: model.pb\n";
    qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nINPUT_OPS: {input: [2, 3]}\n"
                             "OUTPUT_OPS: [out]\n" + model + "OUTPUT_FILE: " + c.output + "\n");
    const auto before = qtest::tree_snapshot(dir.path());
    const qtest::RunResult r = compile(dir);
    EXPECT_EQ(r.status, 1) << c.output;
    EXPECT_EQ(qtest::without_progress_dots(r.out), "[ERROR] config OUTPUT_FILE error, " + std::string(c.output) +
                                                       " is the same file as " + c.input + ", an input of this compile\n")
        << c.output;
    EXPECT_EQ(r.err, "") << c.output;
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), before) << c.output;
  }
}

// The rebuild's checkpoint files never replace its settings or its graph,
// and never a file that is not a regular one.
TEST(OutputTargets, RebuildTargetsThatAreInputsOrNotRegularAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const qtest::TempDir&)> prepare;
    const char* settings;
    std::string error;
  } cases[] = {
      {"graph_file as the index",
       [](const qtest::TempDir& d) {
         fs::remove(d.file("wt.index"));
         fs::copy_file(d.file("model.pb"), d.file("wt.index"));
         const std::string settings = qtest::read_file(d.file("rebuild.yaml"));
         qtest::write_file(d.file("rebuild.yaml"), "graph_file: wt.index\n" + settings.substr(settings.find('\n') + 1));
       },
       "rebuild.yaml",
       "output_ckpt error, wt.index is the same file as graph_file wt.index, an input of this rebuild"},
      {"the settings as the state file",
       [](const qtest::TempDir& d) { fs::copy_file(d.file("rebuild.yaml"), d.file("checkpoint")); }, "checkpoint",
       "output_ckpt error, checkpoint is the same file as the settings file checkpoint, an input of this rebuild"},
      {"a FIFO as the index",
       [](const qtest::TempDir& d) {
         fs::remove(d.file("wt.index"));
         ::mkfifo(d.file("wt.index").c_str(), 0600);
       },
       "rebuild.yaml",
       "can't write wt.index: it is not a regular file, and files replaced together are only ever regular files"},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    qtest_app::checkpoint_folder(dir);
    c.prepare(dir);
    const auto before = qtest::tree_snapshot(dir.path());
    const qtest::RunResult r = qtest::run_program(qtest::bin_dir() + "/quarlix", {"rebuild", c.settings}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what << r.out;
    EXPECT_EQ(r.err, "[ERROR] " + c.error + "\n") << c.what << r.out;
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), before) << c.what;
  }
}

// The settings of checkpoint_folder's compile and rebuild with the given
// lines naming their files.
std::string compile_naming(const std::string& model, const std::string& output) {
  return "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nINPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\n" + model +
         output;
}
std::string rebuild_naming(const std::string& graph, const std::string& ckpt) {
  return "graph_file: " + graph + "\noutput_ckpt: " + ckpt +
         "\nnpu_unit: [2, 4]\ncompress_type: LINEAR\nquant_block_size: -1\nmode: float16\nmode_bits: 5\n"
         "output_data_type: float32\nexpected_ops_name: {dense/bias: layer/bias}\n";
}

// A file name holding a NUL (written "\0" in YAML) names no file: the system
// would take it up to the NUL. Each setting naming a file is refused in one
// line that names the setting and shows the whole name, with status 1,
// before anything is read or written, and before the checks of the output
// look at the name cut short (a standard stream closed at start, an input).
TEST(OutputTargets, FileNamesHoldingANulAreRefused) {
  const std::string graph = "INPUT_GRAPH: graph.pb\nINPUT_CKPT: wt\n", output = "OUTPUT_FILE: out.bin\n";
  struct Case {
    const char* what;
    bool rebuild;
    std::string settings;
    const char* closing;  // the stream closed at start, or ""
    std::string out, err;
  } cases[] = {
      {"OUTPUT_FILE", false, compile_naming(graph, "OUTPUT_FILE: \"o.bin\\0.txt\"\n"), "",
       "[ERROR] config OUTPUT_FILE error, the file name o.bin\\0.txt holds a NUL character\n", ""},
      {"OUTPUT_FILE, cut the configuration file", false, compile_naming(graph, "OUTPUT_FILE: \"net.yaml\\0\"\n"), "",
       "[ERROR] config OUTPUT_FILE error, the file name net.yaml\\0 holds a NUL character\n", ""},
      // The line goes to the standard output that is closed: only the
      // status tells.
      {"OUTPUT_FILE, cut a closed standard output", false,
       compile_naming(graph, "OUTPUT_FILE: \"/proc/self/fd/1\\0\"\n"), ">&-", "", ""},
      {"OUTPUT_FILE, cut a closed standard error", false, compile_naming(graph, "OUTPUT_FILE: \"/dev/stderr\\0\"\n"),
       "2>&-", "[ERROR] config OUTPUT_FILE error, the file name /dev/stderr\\0 holds a NUL character\n", ""},
      {"PB_FILE", false, compile_naming("PB_FILE: \"graph.pb\\0x\"\n", output), "",
       "[ERROR] PB_FILE error: graph.pb\\0x\n", ""},
      {"INPUT_GRAPH", false, compile_naming("INPUT_GRAPH: \"graph.pb\\0x\"\nINPUT_CKPT: wt\n", output), "",
       "[ERROR] GRAPH_FILE can't be found: graph.pb\\0x\n", ""},
      {"INPUT_CKPT", false, compile_naming("INPUT_GRAPH: graph.pb\nINPUT_CKPT: \"wt\\0x\"\n", output), "",
       "[ERROR] config INPUT_CKPT error, the file name wt\\0x holds a NUL character\n", ""},
      {"C_CODE_PREFIX", false,
       compile_naming(graph, output + "OUTPUT_TYPE: c_code\nC_CODE_PREFIX: \"net\\0x\"\n"), "",
       "[ERROR] config C_CODE_PREFIX error, must be a C identifier\nError! Now Exit...\n", ""},
      {"graph_file", true, rebuild_naming("\"model.pb\\0x\"", "fresh"), "", "",
       "[ERROR] cannot open graph_file model.pb\\0x: the name holds a NUL character\n"},
      {"output_ckpt", true, rebuild_naming("model.pb", "\"fresh\\0x\""), "", "",
       "[ERROR] output_ckpt error, the file name fresh\\0x holds a NUL character\n"},
      {"output_ckpt, cut a closed standard output", true, rebuild_naming("model.pb", "\"/dev/stdout\\0\""), ">&-", "",
       "[ERROR] output_ckpt error, the file name /dev/stdout\\0 holds a NUL character\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qtest::TempDir dir;
    qtest_app::checkpoint_folder(dir);
    qtest::write_file(dir.file(c.rebuild ? "rebuild.yaml" : "net.yaml"), c.settings);
    const auto before = qtest::tree_snapshot(dir.path());
    const qtest::RunResult r = run_with_closed("", c.closing,
                                               c.rebuild ? std::vector<std::string>{"rebuild", "rebuild.yaml"}
                                                         : std::vector<std::string>{"compile", "net.yaml"},
                                               dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(qtest::without_progress_dots(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(qtest::tree_snapshot(dir.path()), before);
  }
}

}  // namespace
