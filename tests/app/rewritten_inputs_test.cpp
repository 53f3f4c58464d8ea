// Inputs written over while the program reads them: a model read through a
// mapping, and the files read in parts (the graph and the checkpoint of a
// compile from a checkpoint, the graph a rebuild reads). A copy over the
// file (cut, then written), a write over it in place and one that then sets
// its modification time back each give the program parts of two versions;
// it refuses them with one line naming the file, status 1, and writes
// nothing. The rewrite comes from a library preloaded into the program
// (rewrite_shim.cpp) at a chosen point of the reading.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_folder.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace {

// The program run with the rewrite library preloaded and `env` set; what it
// printed on both outputs.
qtest::RunResult run_rewritten(const std::vector<std::string>& args, const std::string& cwd,
                               const std::vector<std::string>& env) {
  // The library is not built with the sanitizers: the runtime of a
  // sanitizer build needn't come first, and the library's fault handler
  // takes the faults of its guarded page only.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> line = {"LD_PRELOAD=" QX_REWRITE_SHIM,
                                   "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                       ":verify_asan_link_order=0:allow_user_segv_handler=1"};
  line.insert(line.end(), env.begin(), env.end());
  line.push_back(qtest::bin_dir() + "/quarlix");
  line.insert(line.end(), args.begin(), args.end());
  qtest::RunOptions options;
  options.timeout_seconds = 300;
  return qtest::run_program("env", line, cwd, options);
}

// A file's bytes, read in one go (the stream reader of the helpers takes
// seconds for a model of 40 MiB in a sanitizer build).
std::string bytes_of(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    out.resize(static_cast<std::size_t>(std::max(0L, std::ftell(f))));
    std::fseek(f, 0, SEEK_SET);
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
  }
  return out;
}

std::string floats(const std::vector<float>& v) {
  std::string s(v.size() * sizeof(float), '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

tensorflow::NodeDef* add_node(tensorflow::GraphDef* g, const std::string& name, const std::string& op,
                              std::initializer_list<const char*> inputs) {
  auto* n = g->add_node();
  n->set_name(name);
  n->set_op(op);
  for (const char* i : inputs) n->add_input(i);
  if (op != "Const" && op != "Placeholder") (*n->mutable_attr())["T"].set_type(tensorflow::DT_FLOAT);
  return n;
}

void add_const(tensorflow::GraphDef* g, const std::string& name, std::vector<int64_t> shape, std::string bytes) {
  auto* n = add_node(g, name, "Const", {});
  (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  auto* t = (*n->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(tensorflow::DT_FLOAT);
  for (int64_t d : shape) t->mutable_tensor_shape()->add_dim()->set_size(d);
  t->set_tensor_content(std::move(bytes));
}

// out = x·a + b, with a 40 MiB constant (unused) between a and b in the
// file: large enough to be read through a mapping. Models made with other
// `a` and `b` have the same size, and a mix of two has the first's `a` and
// the second's `b`.
std::string mapped_model(float a, float b) {
  tensorflow::GraphDef g;
  auto* x = add_node(&g, "x", "Placeholder", {});
  (*x->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  auto* shape = (*x->mutable_attr())["shape"].mutable_shape();
  shape->add_dim()->set_size(1);
  shape->add_dim()->set_size(2);
  add_const(&g, "a", {2, 2}, floats({a, 0, 0, a}));
  add_node(&g, "mm", "MatMul", {"x", "a"});
  add_const(&g, "big", {std::int64_t{10} << 20}, std::string(std::size_t{40} << 20, '\1'));
  add_const(&g, "b", {2}, floats({b, b}));
  add_node(&g, "out", "Add", {"mm", "b"});
  return g.SerializeAsString();
}

const char kModelConfig[] =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: model.pb\n"
    "INPUT_OPS: {x: [1, 2]}\nOUTPUT_OPS: [out]\nOUTPUT_FILE: out.bin\n";

const char* const kForms[] = {"in-place", "in-place-same-times", "truncate"};

// The model compiles as it is; written over by another model of its size
// at any point of its parse (the first page, a quarter, half, the last
// page), in any form, the compile is refused and writes nothing.
TEST(RewrittenInputs, AMappedModelWrittenOverWhileParsedIsRefused) {
  qtest::TempDir dir;
  const std::string first = mapped_model(2.0f, 3.0f), second = mapped_model(5.0f, 7.0f);
  ASSERT_EQ(first.size(), second.size());
  qtest::write_file(dir.file("second.pb"), second);
  qtest::write_config(dir, kModelConfig);
  {
    SCOPED_TRACE("not written over");
    qtest::write_file(dir.file("model.pb"), first);
    const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out;
    std::remove(dir.file("out.bin").c_str());
  }
  for (const char* form : kForms) {
    for (const char* at : {"0", "250", "500", "999"}) {
      SCOPED_TRACE(std::string(form) + " at " + at + "/1000");
      qtest::write_file(dir.file("model.pb"), first);
      const qtest::RunResult r =
          run_rewritten({"compile", "net.yaml"}, dir.path(),
                        {"QX_REWRITE_FILE=model.pb", "QX_REWRITE_WITH=second.pb", std::string("QX_REWRITE_HOW=") + form,
                         std::string("QX_REWRITE_AT=") + at});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out + r.err, "[ERROR] PB_FILE error: model.pb\n");
      EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
      // The rewrite did happen: the file is the second model now.
      EXPECT_TRUE(bytes_of(dir.file("model.pb")) == second);
    }
  }
}

// A new file renamed over the model while it is parsed leaves the file the
// compile opened whole (only its link goes): the first model is compiled.
TEST(RewrittenInputs, AMappedModelReplacedByRenameIsReadWhole) {
  qtest::TempDir dir;
  const std::string first = mapped_model(2.0f, 3.0f);
  qtest::write_file(dir.file("model.pb"), first);
  qtest::write_file(dir.file("second.pb"), mapped_model(5.0f, 7.0f));
  qtest::write_config(dir, kModelConfig);
  const qtest::RunResult r = run_rewritten(
      {"compile", "net.yaml"}, dir.path(),
      {"QX_REWRITE_FILE=model.pb", "QX_REWRITE_WITH=second.pb", "QX_REWRITE_HOW=rename", "QX_REWRITE_AT=500"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK."), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(bytes_of(dir.file("model.pb")) == bytes_of(dir.file("second.pb")));
  // The container is the first model's, its digest too: a compile of that
  // model alone writes the same bytes.
  const std::string renamed_out = bytes_of(dir.file("out.bin"));
  qtest::write_file(dir.file("model.pb"), first);
  const qtest::RunResult alone = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
  EXPECT_TRUE(bytes_of(dir.file("out.bin")) == renamed_out);
}

// --- files read in parts ------------------------------------------------------

// Each input, written over by another version of it right after the program
// has read its first part: one line naming it, status 1, nothing written.
TEST(RewrittenInputs, FilesWrittenOverWhileReadAreRefused) {
  struct Case {
    const char* what;
    bool rebuild;
    const char* file;  // written over ...
    const char* with;  // ... by this one's bytes
    const char* line;  // the one [ERROR] line
  } cases[] = {
      {"the graph of a compile from a checkpoint", false, "graph.pb", "model.pb",
       "[ERROR] can't read graph file graph.pb: it changed while it was read"},
      {"the checkpoint's index", false, "wt.index", "other.index",
       "[ERROR] can't read checkpoint index ./wt.index: it changed while it was read"},
      {"the checkpoint's data file", false, "wt.data-00000-of-00001", "other.data-00000-of-00001",
       "[ERROR] can't read checkpoint data file ./wt.data-00000-of-00001: it changed while it was read"},
      {"the graph a rebuild reads", true, "model.pb", "graph.pb",
       "[ERROR] cannot read graph_file model.pb: it changed while it was read"},
  };
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild, not written over" : "compile, not written over");
    qtest::TempDir dir;
    qtest_app::checkpoint_folder(dir);
    const qtest::RunResult r = run_rewritten(
        rebuild ? std::vector<std::string>{"rebuild", "rebuild.yaml"} : std::vector<std::string>{"compile", "net.yaml"},
        dir.path(), {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  for (const Case& c : cases) {
    for (const char* form : kForms) {
      // A data file's tensors carry check values of their own: a rewrite
      // that keeps the modification time is caught by them instead.
      if (std::strcmp(c.file, "wt.data-00000-of-00001") == 0 && std::strcmp(form, "in-place-same-times") == 0)
        continue;
      SCOPED_TRACE(std::string(c.what) + ", " + form);
      qtest::TempDir dir;
      qtest_app::checkpoint_folder(dir);
      qtest_app::write_checkpoint(dir.file("other"), {6, 1});
      const std::string before = qtest::read_file(dir.file("wt.index")) + qtest::read_file(dir.file("wt.data-00000-of-00001"));
      const qtest::RunResult r = run_rewritten(
          c.rebuild ? std::vector<std::string>{"rebuild", "rebuild.yaml"} : std::vector<std::string>{"compile", "net.yaml"},
          dir.path(),
          {std::string("QX_REWRITE_FILE=") + c.file, std::string("QX_REWRITE_WITH=") + c.with,
           std::string("QX_REWRITE_HOW=") + form, "QX_REWRITE_AT=read"});
      const std::string printed = qtest::without_progress_dots(r.out) + r.err;
      EXPECT_EQ(r.status, 1) << printed;
      EXPECT_EQ(qtest_app::lines_with(printed, "[ERROR]"), std::vector<std::string>{c.line}) << printed;
      EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
      // The rewrite did happen (written in place, a longer file keeps its tail).
      const std::string with = qtest::read_file(dir.file(c.with));
      EXPECT_TRUE(qtest::read_file(dir.file(c.file)).substr(0, with.size()) == with);
      if (c.rebuild) {  // the checkpoint it would replace stays
        EXPECT_TRUE(qtest::read_file(dir.file("wt.index")) + qtest::read_file(dir.file("wt.data-00000-of-00001")) ==
                    before);
      }
    }
  }
}

}  // namespace
