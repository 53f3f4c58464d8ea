// The pipeline object: its session with the command library, the three
// temporary files and their removal, reading them back, the whole-graph
// checks and the diagnostics. Every test runs in a process of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "error_text.h"
#include "graph_test_util.h"
#include "quarlix/ops/families/shape/shape_ops.h"
#include "quarlix/pipeline/ops_manager.h"

namespace {

using quarlix::OpsManager;
using quarlix::Value;

// Builds the fixed /tmp path for one of the three temporary files from the process id, so two
// managers in one process use the same three paths.
std::string pid_path(const std::string& kind) {
  return "/tmp/" + kind + "_" + std::to_string(::getpid()) + ".bin";
}

// Loads a config that names input as a [2, 3] input and out as the output; every OpsManager below
// is created under it.
void load_shapes(const qtest::TempDir& dir) {
  cfgtest::load_config(dir, std::string(cfgtest::kBaseYaml) + "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\n",
                       "e2e_shapes");
}

// Removes whatever a test leaves at the three pid paths, including a directory made in place of a
// file. lstat does not follow a planted symlink, so unlink removes the link itself.
struct TmpCleanup {
  ~TmpCleanup() {
    for (const char* k : {"npu", "cpu", "op"}) {
      const std::string p = pid_path(k);
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0) S_ISDIR(st.st_mode) ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
    }
  }
};

TEST(PipelineObject, OpensTheSessionOnPidFilesAndCloseRemovesThem) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  OpsManager m;
  // The three paths are fixed at construction, and the files already exist as regular files.
  EXPECT_EQ(m.tmp_npu_file(), pid_path("npu"));
  EXPECT_EQ(m.tmp_cpu_file(), pid_path("cpu"));
  EXPECT_EQ(m.tmp_op_file(), pid_path("op"));
  for (const std::string* p : {&m.tmp_npu_file(), &m.tmp_cpu_file(), &m.tmp_op_file()}) {
    struct stat st;
    ASSERT_EQ(::lstat(p->c_str(), &st), 0) << *p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << *p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << *p;  // nobody else reads the model's data
  }
  EXPECT_TRUE(m.ops().empty());
  EXPECT_TRUE(m.partitioner().groups().empty());
  // close removes all three files; every test here ends by calling it.
  m.close();
  for (const char* k : {"npu", "cpu", "op"}) EXPECT_FALSE(qtest::file_exists(pid_path(k))) << k;
}

TEST(PipelineObject, CloseTriesEveryRemovalAndReportsTheFirstRealFailure) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  struct Case {
    const char* what;
    const char* npu_state;  // "gone" or "dir"
    std::string error;
  } cases[] = {
      {"a file already gone counts as removed", "gone", ""},
      {"a file that cannot be removed is reported, the others still go", "dir",
       "[Errno 21] Is a directory: '" + pid_path("npu") + "'"},
  };
  for (const auto& c : cases) {
    OpsManager m;
    // Removing the npu file first makes close meet an already-missing file; the "dir" case then
    // puts a directory there, so unlink fails with EISDIR.
    ASSERT_EQ(::unlink(m.tmp_npu_file().c_str()), 0);
    if (std::string(c.npu_state) == "dir") {
      ASSERT_EQ(::mkdir(m.tmp_npu_file().c_str(), 0700), 0);
    }
    // A missing file gives no error text, while the directory gives one. In both cases close still
    // removes the cpu and op files.
    EXPECT_EQ(qtest::error_text<std::exception>([&] { m.close(); }), c.error) << c.what;
    EXPECT_FALSE(qtest::file_exists(m.tmp_cpu_file())) << c.what;
    EXPECT_FALSE(qtest::file_exists(m.tmp_op_file())) << c.what;
    ::rmdir(m.tmp_npu_file().c_str());
  }
}

TEST(PipelineObject, APlantedSymlinkIsNeverWrittenThrough) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  const std::string victim = dir.file("victim");
  qtest::write_file(victim, "keep me");
  // A symlink planted at the cpu path before construction must make the session fail to open
  // instead of writing into the file it points to.
  ASSERT_EQ(::symlink(victim.c_str(), pid_path("cpu").c_str()), 0);
  const std::string err = qtest::error_text<std::exception>([] { OpsManager m; });
  EXPECT_EQ(err.rfind("[ERROR] the command library could not open its session", 0), 0u) << err;
  EXPECT_EQ(qtest::read_file(victim), "keep me");
}

TEST(PipelineObject, ParcelAssemblyReadsTheFilesWithoutFollowingSymlinks) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  const std::string secret = dir.file("secret");
  qtest::write_file(secret, "not for the parcel");
  OpsManager m;
  ASSERT_EQ(::unlink(m.tmp_op_file().c_str()), 0);
  // The op file is swapped for a symlink after the session opened, so only the read in
  // pack_into_parcel meets it.
  ASSERT_EQ(::symlink(secret.c_str(), m.tmp_op_file().c_str()), 0);
  const std::string err = qtest::error_text<std::exception>([&] { m.pack_into_parcel(); });
  // Errno 40 (ELOOP) shows the symlink was refused rather than followed, so the secret's bytes
  // never reach the parcel.
  EXPECT_EQ(err, "[Errno 40] Too many levels of symbolic links: '" + m.tmp_op_file() + "'");
  m.close();
  // close removes the symlink itself and leaves its target alone.
  EXPECT_FALSE(qtest::file_exists(m.tmp_op_file()));
  EXPECT_EQ(qtest::read_file(secret), "not for the parcel");
}

TEST(PipelineObject, EmptyCompileGivesAConsistentParcel) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  OpsManager m;
  tensorflow::GraphDef g;
  // An empty GraphDef with no configured inputs and no outputs still yields one group.
  m.process_ops(g.node(), Value::map(), Value(quarlix::Sequence{}));
  ASSERT_EQ(m.partitioner().groups().size(), 1u);
  quarlix::Parcel p = m.pack_into_parcel();
  EXPECT_EQ(p.head.group_num, 1);
  // Each length must equal the size of its content, which the container packager refuses
  // otherwise.
  EXPECT_EQ(p.head.npu_content_len, static_cast<int64_t>(p.head.npu_content.size()));
  EXPECT_EQ(p.head.cpu_prepared_len, static_cast<int64_t>(p.head.cpu_prepared_content.size()));
  EXPECT_EQ(p.head.ops_content_len, static_cast<int64_t>(p.head.ops_content.size()));
  EXPECT_EQ(p.head.version, "1.0.3");
  // The parcel shares the partitioner's group objects rather than copies of them.
  EXPECT_EQ(p.groups.front().get(), m.partitioner().groups().front().get());
  m.close();
}

// ---------------------------------------------------------------- checks

TEST(WholeGraphChecks, PrintTheirFindingsAndAnswer) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  OpsManager m;
  using quarlix::Sequence;
  // Each case runs the type check and then the input check on the same graph, comparing what each
  // prints and returns.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> nodes;  // name, type
    Value inputs;
    bool types_ok;
    std::string types_out;
    bool inputs_ok;
    std::string inputs_out;
  } cases[] = {
      {"each unsupported type once, in first-occurrence order",
       {{"a", "Foo"}, {"x", "Placeholder"}, {"b", "Bar"}, {"c", "Foo"}},
       Value(quarlix::Mapping{{"x", Value::seq({1})}}),
       false, "Foo is not supported!\nBar is not supported!\n", true, ""},
      {"a Placeholder not configured and a configured non-Placeholder",
       {{"x", "Placeholder"}, {"y", "Const"}},
       Value(quarlix::Mapping{{"y", Value::seq({1})}}),
       true, "", false,
       "[ERROR] config INPUT_OPS error, expected input ops ['x'] are not in config file.\n"
       "[ERROR] config INPUT_OPS error, input ops ['y'] in config file are not in pb file.\n"},
      {"no Placeholder and no configured input", {{"y", "Const"}}, Value::map(), true, "", true, ""},
  };
  for (const auto& c : cases) {
    tensorflow::GraphDef g;
    for (const auto& [name, type] : c.nodes) graphtest::add_node(g, name, type);
    testing::internal::CaptureStdout();
    // check_ops_type prints one line per unsupported type, once per type in the order first seen,
    // so the second Foo adds nothing.
    const bool types_ok = m.check_ops_type(g.node());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.types_out) << c.what;
    EXPECT_EQ(types_ok, c.types_ok) << c.what;
    testing::internal::CaptureStdout();
    // The input check compares Placeholder nodes with the configured input names both ways and
    // prints one line for each side that has extras. In the first case Placeholder x is matched by
    // config x, so it passes.
    const bool inputs_ok = m.check_input_ops(g.node(), c.inputs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.inputs_out) << c.what;
    EXPECT_EQ(inputs_ok, c.inputs_ok) << c.what;
  }

  // The output check stops at the first missing name.
  quarlix::OpList ops;
  tensorflow::GraphDef g;
  graphtest::add_node(g, "k", "Const");
  struct OutCase {
    Value outputs;
    bool ok;
    std::string out;
  } out_cases[] = {
      {Value(Sequence{}), true, ""},
      {Value::seq({"nope", "gone"}), false,
       "[ERROR] config OUTPUT_OPS error, output ops nope in config file are not in pb file.\n"},
  };
  for (const auto& c : out_cases) {
    testing::internal::CaptureStdout();
    // Only "nope" is reported: the check returns at the first configured output that no op in the
    // list carries, so "gone" is never looked at.
    EXPECT_EQ(m.check_output_ops(ops, c.outputs), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
  m.close();
}

TEST(WholeGraphChecks, AFailedCheckStopsTheCompileBeforeAnyOpExists) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  OpsManager m;
  struct Case {
    std::vector<std::pair<std::string, std::string>> nodes;
    std::string error;
    std::string out;
  } cases[] = {
      // The input check does not run after a failed type check.
      {{{"a", "Foo"}, {"x", "Placeholder"}}, "Some op types are not supported!", "Foo is not supported!\n"},
      {{{"x", "Placeholder"}}, "Some input_ops are mismatch!",
       "[ERROR] config INPUT_OPS error, expected input ops ['x'] are not in config file.\n"},
  };
  for (const auto& c : cases) {
    tensorflow::GraphDef g;
    for (const auto& [name, type] : c.nodes) graphtest::add_node(g, name, type);
    testing::internal::CaptureStdout();
    // The same manager is reused across cases: a failed check throws before any op is built, so
    // m.ops() stays empty. In the second case no input is configured for Placeholder x, so the
    // input check fails.
    const std::string err = qtest::error_text<std::exception>([&] { m.process_ops(g.node(), Value::map(), Value::seq({"x"})); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(err, c.error);
    EXPECT_TRUE(m.ops().empty());
  }
  m.close();
}

TEST(Diagnostics, EmptyOpListDumpAndStatistics) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  OpsManager m;
  testing::internal::CaptureStdout();
  m.ops_dump();
  m.statistics();
  // Together the two calls print only this banner and a zero count for an empty op list.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "-----------OPS----------\ntotal ops: 0\n------------------------\n");
  m.close();
}

// ---------------------------------------------------------------- moments scopes

TEST(MomentsScope, NameMatchesThePatternFromTheStart) {
  // The scope name is what the pattern's two groups and "/" give; the table
  // is checked against the regular expression itself as well.
  struct Case {
    std::string name;
    std::string scope;  // "" = no match
  } cases[] = {
      {"moments/sufficient_statistics/Sub", "moments/"},  // the shortest name that matches
      {"oments/sufficient_statistics/Sub", ""},
      {"net/moments_2/sufficient_statistics/Sub", "net/moments_2/"},
      {"a/moments/b/moments_1/sufficient_statistics/Sub", "a/moments/b/moments_1/"},
      {"mymoments/sufficient_statistics/Sub", "mymoments/"},
      {"x/moments/sufficient_statistics/Sub_1", "x/moments/"},
      {"moments_/sufficient_statistics/Sub", ""},
      {"moments_12x/sufficient_statistics/Sub", ""},
      {"moments/sufficient_statistics/SquaredDifference", ""},
      {"m/moments/sufficient_statistics/Sub/moments_7/sufficient_statistics/Sub",
       "m/moments/sufficient_statistics/Sub/moments_7/"},
      {"a\nmoments/sufficient_statistics/Sub", ""},
      {"moments/sufficient_statistics/Sub\nmoments/sufficient_statistics/Sub", "moments/"},
      {"", ""},
  };
  // match_continuous anchors the match at the start of the name, and [^\n]* lets the prefix run up
  // to, but not across, a newline. Being greedy, it takes the longest prefix, so the later
  // moments_7 wins when two scopes share a line.
  const std::regex pattern("([^\\n]*)(moments|moments_[0-9]+)/sufficient_statistics/Sub");
  for (const auto& c : cases) {
    auto got = quarlix::pipeline::moments_scope_name(c.name);
    EXPECT_EQ(got.value_or(""), c.scope) << c.name;
    std::smatch m;
    const bool re = std::regex_search(c.name, m, pattern, std::regex_constants::match_continuous);
    // The scope is the prefix plus the moments part plus "/", as in "net/" + "moments_2" + "/".
    EXPECT_EQ(re ? m[1].str() + m[2].str() + "/" : "", c.scope) << c.name;
  }
}

}  // namespace

namespace {

TEST(MomentsScope, MatchingOpsAreMarkedAndAnUnfusedScopeStaysAsItIs) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  OpsManager m;
  tensorflow::GraphDef g;
  graphtest::add_node(g, "net/moments_2/sufficient_statistics/Sub", "Placeholder");
  graphtest::add_node(g, "net/moments_2/Reshape", "Identity", {"net/moments_2/sufficient_statistics/Sub"});
  graphtest::add_node(g, "other", "Identity", {"net/moments_2/Reshape"});
  const Value inputs(quarlix::Mapping{{"net/moments_2/sufficient_statistics/Sub", Value::seq({2})}});
  // preprocess builds ops from the nodes; only the node whose name matches the pattern gets the
  // scope as its merge name.
  quarlix::OpList list = m.preprocess(g.node(), inputs, Value::map());
  const quarlix::OpList before = list;
  m.merge_ops(list);
  EXPECT_EQ(list, before);  // members are missing: nothing is fused
  EXPECT_EQ(list[0]->rare()._merge_name, "net/moments_2/");
  EXPECT_EQ(list[1]->rare()._merge_name, "");
  m.close();
}

}  // namespace

namespace {

TEST(Roles, AnOutputNameBorneByTwoOpsGoesToTheLaterInProgramOrder) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  OpsManager m;
  using quarlix::OpsBase;
  auto first = quarlix::make_op<OpsBase>("dup", nullptr);
  first->gen_op_id();
  auto placed_before = quarlix::make_op<OpsBase>("dup", nullptr);
  // gen_op_id(first, "BEFORE") places this op ahead of first in program order, although it follows
  // first in the list.
  placed_before->gen_op_id(first, "BEFORE");
  auto after = quarlix::make_op<OpsBase>("twin", nullptr);
  after->gen_op_id();
  auto twin = quarlix::make_op<OpsBase>("twin", nullptr);
  twin->gen_op_id();
  // List order and program order disagree for "dup" and agree for "twin".
  quarlix::OpList list{first, placed_before, after, twin};
  // Each output name goes to the op with that name that comes last in program order: first for dup
  // and twin for twin. The other bearers get no role and a common CPU address.
  m.set_io_type(list, Value::seq({"dup", "twin"}));
  EXPECT_EQ(first->io_type(), "out");
  EXPECT_EQ(placed_before->io_type(), "");
  EXPECT_EQ(after->io_type(), "");
  EXPECT_EQ(twin->io_type(), "out");
  // The out role also gives the op the CPU output address type.
  EXPECT_EQ(first->cpu_addr_type(), quarlix::cmdlink::CPU_OUT_ADDR);
  EXPECT_EQ(placed_before->cpu_addr_type(), quarlix::cmdlink::CPU_COMMON_ADDR);
  m.close();
}

// The aliases of a model input are all marked, through ops reached twice, an
// op not (yet) in the program order and a loop back among them, and each
// walk ends.
TEST(Roles, EveryAliasOfAnInputIsMarkedOnceWhateverTheLinks) {
  qtest::TempDir dir;
  load_shapes(dir);
  TmpCleanup cleanup;
  OpsManager m;
  using quarlix::OpsBase;
  // in is an OpsPlaceholder, so it is the model input whose aliases are walked.
  const quarlix::OpPtr in = quarlix::make_op<quarlix::OpsPlaceholder>("in", nullptr);
  auto a = quarlix::make_op<OpsBase>("a", nullptr), b = quarlix::make_op<OpsBase>("b", nullptr);
  auto c = quarlix::make_op<OpsBase>("c", nullptr), unplaced = quarlix::make_op<OpsBase>("unplaced", nullptr);
  auto other = quarlix::make_op<OpsBase>("other", nullptr);
  // unplaced gets no op id, so it stays outside the program order while still being linked.
  for (const quarlix::OpPtr& op : {in, a, b, c, other}) op->gen_op_id();
  in->set_ops_ref_self({a, b});
  a->set_ops_ref_self({c});
  b->set_ops_ref_self({c, unplaced});
  c->set_ops_ref_self({unplaced});
  // unplaced links back to c and to in, closing two loops that the walk must still get out of.
  unplaced->set_ops_ref_self({c, in});
  quarlix::OpList list{in, a, b, c, other};
  m.set_io_type(list, Value::seq({"other"}));
  EXPECT_EQ(in->io_type(), "in");
  // Every op reached from in through the links is marked fake_in, unplaced included, while in
  // keeps its own role.
  for (const quarlix::OpPtr& op : {a, b, c, unplaced}) EXPECT_EQ(op->io_type(), "fake_in") << op->name();
  EXPECT_EQ(other->io_type(), "out");
  m.close();
}

}  // namespace
