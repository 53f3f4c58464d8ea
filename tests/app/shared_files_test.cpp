// Files the program reads that others can plant, share or change while it
// reads them, tried through the real program: a replace journal beside a
// checkpoint that is not the user's own (or names other files), a FIFO in
// its place, a checkpoint replaced by a rebuild while a compile reads it, a
// checkpoint whose rebuild was interrupted in a folder the compile can't
// write, a model cut short while it is read, a temporary command file that
// is already there. Each ends in a whole result or in one clear line, never
// in another file removed or overwritten, a hang or a death by signal.
//
// Another user is played by uid 65534 when the suite runs as root (the
// files are handed to that uid, and a compile is run as it); without root
// the cases that need a second user say so and are left out, and so does a
// case whose compile that user can't run (program_for_user).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlix/tfcompat/checkpoint.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "checkpoint_folder.h"
#include "other_user.h"
#include "quarlix/core/cleanup.h"
#include "test_helper.h"

namespace {

namespace fs = std::filesystem;
namespace ck = quarlix::tfcompat;
using qtest_app::kOtherUid;
using qtest_app::lines_with;
using qtest_app::program_for_user;
using qtest_app::record;
using qtest_app::write_checkpoint;
using Tree = std::map<std::string, std::string>;

bool is_root() { return ::geteuid() == 0; }

// The quarlix program run in a child process that the test can stop, plant
// files for and continue.
class Child {
 public:
  struct Options {
    std::vector<std::string> env;  // NAME=value, added to the test's own
    uid_t uid = 0;                 // run as this user (as root only); 0: as the test
    bool stop_before_exec = false; // stopped with its process id known, before it runs
    std::string program = {};      // the quarlix program to run; empty: the build's
  };

  Child(const std::vector<std::string>& args, const std::string& cwd, const Options& o) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), o.env.begin(), o.env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = o.program.empty() ? qtest::bin_dir() + "/quarlix" : o.program;
    std::vector<std::string> args_text = args;
    std::vector<char*> argv{program.data()};
    for (std::string& a : args_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = capture_.file("out"), err = capture_.file("err");
    if (o.uid != 0) ::chmod(capture_.path().c_str(), 0777);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int o1 = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int o2 = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (in < 0 || o1 < 0 || o2 < 0 || ::dup2(in, 0) < 0 || ::dup2(o1, 1) < 0 || ::dup2(o2, 2) < 0) ::_exit(126);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (o.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(o.uid) != 0 || ::setuid(o.uid) != 0)) ::_exit(126);
      if (o.stop_before_exec) ::raise(SIGSTOP);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until it stops (true) or ends (false); a minute at most.
  bool stopped() { return wait(true) == kStopped; }
  // Continues it as often as it stops, until it ends; its exit status, 128 +
  // the signal that ended it, or -1 when it ran for more than a minute (it
  // is killed then).
  int end() {
    for (;;) {
      if (stopped_) resume();
      const int r = wait(false);
      if (r != kStopped) return r;
    }
  }
  void resume() {
    ::kill(pid_, SIGCONT);
    stopped_ = false;
  }
  int stops() const { return stops_; }
  std::string out() const { return qtest::read_file(capture_.file("out")); }
  std::string err() const { return qtest::read_file(capture_.file("err")); }

 private:
  static constexpr int kStopped = -2;

  int wait(bool until_stopped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
      if (r == pid_ && WIFSTOPPED(status)) {
        ++stops_;
        stopped_ = true;
        return kStopped;
      }
      if (r == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
        ADD_FAILURE() << "still running after a minute" << (until_stopped ? " (waiting for it to stop)" : "");
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  qtest::TempDir capture_;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool stopped_ = false;
  int stops_ = 0;
};

int run(const std::vector<std::string>& args, const std::string& cwd, std::string* printed,
        const Child::Options& o = {}) {
  Child c(args, cwd, o);
  const int status = c.end();
  *printed = c.out() + c.err();
  return status;
}

// --- a checkpoint at prefix "wt" and a compile reading it ----------------

// A folder as a user leaves it: the graph, a compile configuration reading
// checkpoint "wt", rebuild settings writing it, and two files of their own.
void setup(const qtest::TempDir& dir) {
  qtest_app::checkpoint_folder(dir);
  qtest::write_file(dir.file("results.csv"), "run,loss\n1,0.25\n");
  qtest::write_file(dir.file("notes.txt"), "keep me\n");
}

Tree without(Tree tree, std::initializer_list<const char*> names) {
  for (const char* n : names) tree.erase(n);
  return tree;
}

// --- journals ------------------------------------------------------------

const std::string& kMagic = qtest_app::kJournalMagic;
const std::string kNewIndex = "wt.index.tmp0123456789abcdef";

// The journal of a committed replacement of wt.index by kNewIndex: obeyed,
// it would move the planted kNewIndex over the index.
const std::string kCommittedIndex = kMagic + record('N', kNewIndex, "wt.index") + record('B', "wt.index") + record('C');

// Planted at wt.journal, each is left alone by a compile (one warning line)
// and refused by a rebuild (one error line); no file of the folder changes.
TEST(SharedFiles, PlantedJournalsAreNeverObeyed) {
  struct Case {
    const char* what;
    std::string journal;  // its bytes
    enum { Own, OtherUser, WritableByOthers, Link, Fifo } how;
  } cases[] = {
      {"a new file that is results.csv", kMagic + record('N', "results.csv", "wt.index"), Case::Own},
      {"a backup of notes.txt, from the data file",
       kMagic + record('B', "notes.txt", "wt.data-00000-of-00001"), Case::Own},
      {"notes.txt as the index's backup", kMagic + record('B', "wt.index", "notes.txt"), Case::Own},
      {"a new file of the index beside another target",
       kMagic + record('N', kNewIndex, "results.csv") + record('C'), Case::Own},
      {"a record of an unknown kind", kMagic + record('R', "results.csv"), Case::Own},
      {"another user's journal of the checkpoint's own files", kCommittedIndex, Case::OtherUser},
      {"a journal others may write to", kCommittedIndex, Case::WritableByOthers},
      {"a symbolic link to a journal", kCommittedIndex, Case::Link},
      {"a FIFO", "", Case::Fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.how == Case::OtherUser && !is_root()) {
      std::cout << "not run without root (no second user to own the journal): " << c.what << "\n";
      continue;
    }
    for (const bool rebuild : {false, true}) {
      SCOPED_TRACE(rebuild ? "rebuild" : "compile");
      qtest::TempDir dir;
      setup(dir);
      qtest::write_file(dir.file(kNewIndex), "not an index");
      const std::string journal = dir.file("wt.journal");
      switch (c.how) {
        case Case::Link:
          qtest::write_file(dir.file("elsewhere.journal"), c.journal);
          ::chmod(dir.file("elsewhere.journal").c_str(), 0600);
          fs::create_symlink("elsewhere.journal", journal);
          break;
        case Case::Fifo:
          ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
          break;
        default:
          qtest::write_file(journal, c.journal);
          ASSERT_EQ(::chmod(journal.c_str(), c.how == Case::WritableByOthers ? 0666 : 0600), 0);
          if (c.how == Case::OtherUser) {
            ASSERT_EQ(::chown(journal.c_str(), kOtherUid, kOtherUid), 0);
          }
      }
      const Tree before = qtest::tree_snapshot(dir.path());
      std::string printed;
      const int status =
          run(rebuild ? std::vector<std::string>{"rebuild", "rebuild.yaml"} : std::vector<std::string>{"compile", "net.yaml"},
              dir.path(), &printed);
      if (rebuild) {
        EXPECT_EQ(status, 1) << printed;
        const auto errors = lines_with(printed, "[ERROR]");
        ASSERT_EQ(errors.size(), 1u) << printed;
        EXPECT_EQ(errors[0].rfind("[ERROR] can't use the journal wt.journal: ", 0), 0u) << errors[0];
        EXPECT_EQ(qtest::tree_snapshot(dir.path()), before);
      } else {
        EXPECT_EQ(status, 0) << printed;
        EXPECT_NE(printed.find("Compile OK."), std::string::npos) << printed;
        const auto warnings = lines_with(printed, "[WARNING]");
        ASSERT_EQ(warnings.size(), 1u) << printed;
        EXPECT_EQ(warnings[0].rfind("[WARNING] left the journal ./wt.journal alone: ", 0), 0u) << warnings[0];
        EXPECT_EQ(without(qtest::tree_snapshot(dir.path()), {"out.bin"}), before);
      }
    }
  }
}

// --- one version of a checkpoint -----------------------------------------

// A compile that has read the index when a rebuild replaces the checkpoint
// reads the new one whole (the output has the new target shape), never the
// old index with the new data file.
TEST(SharedFiles, ACompileReadsOneVersionOfACheckpoint) {
  if (!quarlix::test_points::kBuiltIn) GTEST_SKIP() << "the test points are built into the sanitizer builds only";
  qtest::TempDir dir;
  setup(dir);
  Child compile({"compile", "net.yaml"}, dir.path(), {{"QUARLIX_TEST_STOP_AT=checkpoint-index-read"}});
  ASSERT_TRUE(compile.stopped()) << compile.out() << compile.err();
  write_checkpoint(dir.file("wt"), {1, 6});  // replaces the checkpoint while the compile holds the old index
  EXPECT_EQ(compile.end(), 0) << compile.out() << compile.err();
  EXPECT_NE(compile.out().find("Compile OK."), std::string::npos) << compile.out() << compile.err();
  EXPECT_EQ(compile.stops(), 2) << "the checkpoint was read again";
  // The new target shape [1, 6] gives the output shape [6, 1].
  std::string printed;
  ASSERT_EQ(run({"compile", "net.yaml"}, dir.path(), &printed), 0) << printed;
  const std::string again = qtest::read_file(dir.file("out.bin"));
  qtest::TempDir fresh;
  setup(fresh);
  write_checkpoint(fresh.file("wt"), {1, 6});
  ASSERT_EQ(run({"compile", "net.yaml"}, fresh.path(), &printed), 0) << printed;
  EXPECT_EQ(again, qtest::read_file(fresh.file("out.bin")));
}

// --- a folder the compile can't write --------------------------------------

// A rebuild killed after it has linked its backups and before it commits
// leaves the old checkpoint whole beside its journal. A compile that can't
// write the folder reads it: the backups are the targets' own files and
// need no move. (As root the compile runs as the second user, who owns the
// checkpoint's files but can't write the folder; otherwise the folder is
// made read-only.)
TEST(SharedFiles, InterruptedRebuildInAFolderTheCompileCantWrite) {
  if (!quarlix::test_points::kBuiltIn) GTEST_SKIP() << "the test points are built into the sanitizer builds only";
  qtest::TempDir reachable;  // a copy of the program, when the second user can't reach the build's
  Child::Options as;
  if (is_root()) {
    std::string why;
    as.uid = kOtherUid;
    as.program = program_for_user(kOtherUid, reachable, &why);
    if (as.program.empty()) GTEST_SKIP() << "not run: uid " << kOtherUid << " can't run quarlix: " << why;
  }
  qtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directory(dir.file("ckpt"));
  fs::create_directory(dir.file("work"));
  qtest::copy_fixture(dir, "weightpack_model", "model.pb");
  qtest::copy_fixture(dir, "rebuilt_bias", "graph.pb");
  const std::string common = "graph_file: model.pb\nnpu_unit: [2, 4]\ncompress_type: LINEAR\nquant_block_size: -1\n"
                             "mode: float16\nmode_bits: 5\noutput_data_type: float32\noutput_ckpt: ckpt/weights.ckpt\n";
  qtest::write_file(dir.file("old.yaml"), common + "expected_ops_name: {dense/bias: layer/bias}\n");
  qtest::write_file(dir.file("new.yaml"),
                    common + "expected_ops_name: {dense/bias: layer/bias, dense/kernel: layer/kernel}\n");
  qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nINPUT_GRAPH: " + dir.file("graph.pb") +
                               "\nINPUT_CKPT: " + dir.file("ckpt/weights.ckpt") +
                               "\nINPUT_OPS: {input: [3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n",
                      "work/net.yaml");
  std::string printed;
  ASSERT_EQ(run({"rebuild", "old.yaml"}, dir.path(), &printed), 0) << printed;
  const Tree old_tree = qtest::tree_snapshot(dir.file("ckpt"));

  // The first step of the new rebuild at which backups exist.
  Tree crashed;
  for (int step = 1; step < 100 && crashed.empty(); ++step) {
    fs::remove_all(dir.file("ckpt"));
    fs::create_directory(dir.file("ckpt"));
    for (const auto& [name, content] : old_tree) qtest::write_file(dir.file("ckpt/" + name), content);
    ASSERT_EQ(run({"rebuild", "new.yaml"}, dir.path(), &printed, {{"QUARLIX_TEST_KILL_AT_STEP=" + std::to_string(step)}}),
              128 + SIGKILL)
        << "the rebuild ended before it made backups";
    const Tree now = qtest::tree_snapshot(dir.file("ckpt"));
    for (const auto& [name, content] : now)
      if (name.find(".old") != std::string::npos) crashed = now;
  }
  ASSERT_FALSE(crashed.empty());
  for (const auto& [name, content] : old_tree) EXPECT_EQ(crashed.at(name), content) << name;

  if (is_root()) {
    for (const auto& e : fs::directory_iterator(dir.file("ckpt")))
      ASSERT_EQ(::lchown(e.path().c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(::chown(dir.file("work").c_str(), kOtherUid, kOtherUid), 0);
  } else {
    ASSERT_EQ(::chmod(dir.file("ckpt").c_str(), 0555), 0);
  }
  const int status = run({"compile", "net.yaml"}, dir.file("work"), &printed, as);
  ::chmod(dir.file("ckpt").c_str(), 0755);
  EXPECT_EQ(status, 0) << printed;
  EXPECT_NE(printed.find("Compile OK."), std::string::npos) << printed;
  EXPECT_EQ(qtest::tree_snapshot(dir.file("ckpt")), crashed);
}

// --- texts of damaged checkpoints ------------------------------------------

// Rewrites the index of checkpoint `prefix` with `change` applied to its entry.
template <typename F>
void change_entry(const std::string& prefix, F change) {
  const std::string path = ck::index_filename(prefix);
  ck::IndexContents index = ck::decode_index(qtest::read_file(path), path);
  change(&index.entries.at(0).second);
  qtest::write_file(path, ck::encode_index(index.header, index.entries));
}

// An entry's offset near 2^63 and a type number that names no type are
// refused with one line that says what they are.
TEST(SharedFiles, DamagedEntriesAreNamedPlainly) {
  struct Case {
    const char* what;
    void (*change)(tensorflow::BundleEntryProto*);
    std::string line;
  } cases[] = {
      {"offset near 2^63", [](tensorflow::BundleEntryProto* e) { e->set_offset(INT64_MAX - 3); },
       "[ERROR] checkpoint data file ./wt.data-00000-of-00001 is truncated: tensor \"target_shape\" of checkpoint "
       "./wt lies at bytes 9223372036854775804..9223372036854775812 but the file has 8"},
      {"unknown type number", [](tensorflow::BundleEntryProto* e) { e->set_dtype(static_cast<tensorflow::DataType>(1234)); },
       "[ERROR] variable \"target_shape\" is DT_INT32 in the graph but DataType 1234 in the checkpoint ./wt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qtest::TempDir dir;
    setup(dir);
    change_entry(dir.file("wt"), c.change);
    std::string printed;
    EXPECT_EQ(run({"compile", "net.yaml"}, dir.path(), &printed), 1) << printed;
    EXPECT_EQ(lines_with(printed, "[ERROR]"), std::vector<std::string>{c.line}) << printed;
  }
}

// --- the model ---------------------------------------------------------------

// A model of 32 MiB or more (read through a mapping) cut short while it is
// parsed, as a copy over it or a new export does: one line, status 1, never
// SIGBUS.
TEST(SharedFiles, AModelCutShortWhileItIsReadIsRefused) {
  if (!quarlix::test_points::kBuiltIn) GTEST_SKIP() << "the test points are built into the sanitizer builds only";
  qtest::TempDir dir;
  tensorflow::GraphDef graph;
  auto* node = graph.add_node();
  node->set_name("big");
  node->set_op("Const");
  auto& value = (*node->mutable_attr())["value"];
  value.mutable_tensor()->set_dtype(tensorflow::DT_FLOAT);
  value.mutable_tensor()->set_tensor_content(std::string(std::size_t{40} << 20, '\1'));
  qtest::write_file(dir.file("model.pb"), graph.SerializeAsString());
  qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
                           "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n");
  Child compile({"compile", "net.yaml"}, dir.path(), {{"QUARLIX_TEST_STOP_AT=model-mapped"}});
  ASSERT_TRUE(compile.stopped()) << compile.out() << compile.err();
  fs::resize_file(dir.file("model.pb"), 4096);
  EXPECT_EQ(compile.end(), 1);
  EXPECT_EQ(compile.out() + compile.err(), "[ERROR] PB_FILE error: model.pb\n");
}

// --- the command library's temporary files ----------------------------------

// A temporary command file name that is taken already (another user's file,
// a link) fails the compile as any failure inside it does: its line and
// "Error! Now Exit..." on standard output, status 1, the file left alone.
TEST(SharedFiles, ATakenCommandFileNameFailsLikeAnyCompileFailure) {
  struct Case {
    const char* what;
    bool link;
  } cases[] = {{"a link", true}, {"another user's file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.link && !is_root()) {
      std::cout << "not run without root (no second user to own the file): " << c.what << "\n";
      continue;
    }
    qtest::TempDir dir;
    qtest::copy_fixture(dir, "e2e_shapes", "model.pb");
    qtest::write_config(dir, "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
                             "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n");
    Child compile({"compile", "net.yaml"}, dir.path(), {{}, 0, true});
    ASSERT_TRUE(compile.stopped());
    const std::string taken = "/tmp/cpu_" + std::to_string(compile.pid()) + ".bin";
    if (c.link) {
      fs::create_symlink(dir.file("victim"), taken);
    } else {
      qtest::write_file(taken, "theirs");
      ASSERT_EQ(::chown(taken.c_str(), kOtherUid, kOtherUid), 0);
    }
    compile.resume();
    const int status = compile.end();
    const std::string out = qtest::without_progress_dots(compile.out());
    fs::remove(taken);
    EXPECT_EQ(status, 1);
    const auto errors = lines_with(out, "[ERROR]");
    ASSERT_EQ(errors.size(), 1u) << out;
    EXPECT_EQ(errors[0].rfind("[ERROR] the command library could not open its session", 0), 0u) << errors[0];
    EXPECT_NE(out.find(errors[0] + "\nError! Now Exit...\n"), std::string::npos) << out;
    EXPECT_EQ(lines_with(compile.err(), "[ERROR]").size(), 0u) << compile.err();
    EXPECT_FALSE(qtest::file_exists(dir.file("victim")));
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  }
}

}  // namespace
