// The freezer (libsolidify): graph file + checkpoint -> frozen GraphDef.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include "quarlix/tfcompat/checkpoint.h"
#include "solidify/solidify.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "error_text.h"
#include "test_helper.h"

namespace tf = tensorflow;
namespace ck = quarlix::tfcompat;
using google::protobuf::util::MessageDifferencer;

namespace {

// Copies the floats' raw in-memory bytes, 4 per value, which is the form the checkpoint writer and
// tensor_content comparisons use.
std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

// kW fills the {2,3} variable w and kB the {3} variable b. Tests compare frozen constants against
// these bytes.
const std::string kW = floats({1, 2, 3, 4, 5, 6});
const std::string kB = floats({0.5f, -0.5f, 0.25f});

// The checkpoint of the ckpt_vars fixture, as a training run would leave it.
std::string write_vars_checkpoint(const qtest::TempDir& dir, bool with_scale = true) {
  // The entries are added in sorted name order. global_step and w/Momentum are saved alongside the
  // model's variables, as a training run's checkpoint would hold them.
  const std::string prefix = dir.file("ckpt/model.ckpt-10");
  ck::CheckpointWriter w(prefix);
  w.add("b", tf::DT_FLOAT, {3}, kB);
  w.add("global_step", tf::DT_INT32, {}, std::string("\x0a\0\0\0", 4));
  // with_scale false leaves out "scale", which the "variable missing" case in FailuresWriteNothing
  // relies on.
  if (with_scale) w.add("scale", tf::DT_FLOAT, {}, floats({2.0f}));
  w.add("w", tf::DT_FLOAT, {2, 3}, kW);
  w.add("w/Momentum", tf::DT_FLOAT, {2, 3}, kW);
  // The data file that finish writes is read, damaged and restored by FailuresWriteNothing under
  // the name prefix + ".data-00000-of-00001".
  w.finish();
  return prefix;
}

tf::GraphDef read_graph(const std::string& path) {
  tf::GraphDef g;
  // A parse failure is recorded as a test failure, and whatever was parsed is still returned.
  EXPECT_TRUE(g.ParseFromString(qtest::read_file(path))) << path;
  return g;
}

std::vector<std::string> names_of(const tf::GraphDef& g) {
  std::vector<std::string> names;
  // Names are kept in file order, so tests can check both which nodes the freezer kept and their
  // order.
  for (const auto& n : g.node()) names.push_back(n.name());
  return names;
}

const tf::NodeDef& node(const tf::GraphDef& g, const std::string& name) {
  for (const auto& n : g.node()) {
    if (n.name() == name) return n;
  }
  // A missing node records a failure and returns a shared empty NodeDef, so the caller gets a
  // valid reference instead of crashing.
  static tf::NodeDef none;
  ADD_FAILURE() << "no node " << name;
  return none;
}

// Turns a step that throws quarlix::Error into its message text, so tests can search it with find.
template <class F>
std::string error_of(F&& step) { return qtest::error_text<quarlix::Error>(std::forward<F>(step)); }

// Every node of `golden` appears in `ours` exactly as TensorFlow froze it.
void expect_same_nodes(const tf::GraphDef& ours, const tf::GraphDef& golden) {
  // Nodes are matched by name, so node order does not matter here; only the count and each node's
  // full contents are compared.
  std::map<std::string, const tf::NodeDef*> by_name;
  for (const auto& n : ours.node()) by_name[n.name()] = &n;
  EXPECT_EQ(ours.node_size(), golden.node_size());
  for (const auto& g : golden.node()) {
    auto it = by_name.find(g.name());
    // ASSERT_NE returns only from this helper, ending the comparison at the first golden node that
    // has no match.
    ASSERT_NE(it, by_name.end()) << "missing " << g.name();
    std::string diff;
    // A fresh differencer for each node keeps the printed diff to that node alone.
    MessageDifferencer d;
    d.ReportDifferencesToString(&diff);
    EXPECT_TRUE(d.Compare(*it->second, g)) << g.name() << ":\n" << diff;
  }
}

}  // namespace

TEST(Freezer, VariablesBecomeConstantsAndTheRestIsPruned) {
  qtest::TempDir dir;
  const std::string ckpt = write_vars_checkpoint(dir);
  const std::string out = dir.file("frozen.pb");
  // Only "out" is requested, so only nodes it reaches through data or control inputs are kept.
  solidify::freeze(qtest::fixture("ckpt_vars"), ckpt, out, "out");

  tf::GraphDef g = read_graph(out);
  // Original order; no initialiser, Assign, unused variable or unused output.
  EXPECT_EQ(names_of(g), (std::vector<std::string>{"x", "w", "w/read", "b", "b/read", "scale",
                                                   "ready", "matmul", "add", "out"}));
  EXPECT_FALSE(g.has_versions());
  const auto& w = node(g, "w");
  EXPECT_EQ(w.op(), "Const");
  // A frozen variable keeps exactly two attributes, dtype and value, and no inputs.
  EXPECT_EQ(w.attr_size(), 2);
  EXPECT_EQ(w.input_size(), 0);
  EXPECT_EQ(w.attr().at("dtype").type(), tf::DT_FLOAT);
  const auto& wt = w.attr().at("value").tensor();
  EXPECT_EQ(wt.dtype(), tf::DT_FLOAT);
  ASSERT_EQ(wt.tensor_shape().dim_size(), 2);
  EXPECT_EQ(wt.tensor_shape().dim(1).size(), 3);
  EXPECT_EQ(wt.tensor_content(), kW);
  EXPECT_EQ(node(g, "b").attr().at("value").tensor().tensor_content(), kB);
  // A scalar is written as a one-value list, as TensorFlow makes it.
  const auto& st = node(g, "scale").attr().at("value").tensor();
  EXPECT_EQ(st.tensor_content(), "");
  ASSERT_EQ(st.float_val_size(), 1);
  EXPECT_EQ(st.float_val(0), 2.0f);
  EXPECT_EQ(st.tensor_shape().dim_size(), 0);
  // Everything else is copied, without device placement.
  for (const auto& n : g.node()) EXPECT_EQ(n.device(), "") << n.name();
  // The colocation attribute _class is copied unchanged, even though its loc:@w still names the
  // former variable.
  EXPECT_EQ(node(g, "w/read").attr().at("_class").list().s(0), "loc:@w");
  // The control input ^ready is kept, which is why "ready" survives pruning.
  EXPECT_EQ(node(g, "add").input(2), "^ready");

  struct stat sb {};
  ASSERT_EQ(::stat(out.c_str(), &sb), 0);
  // The new file is created with mode 0600.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// The graph may come as binary, text or meta graph, and the checkpoint as its
// directory: the frozen model is the same.
TEST(Freezer, GraphAndCheckpointForms) {
  qtest::TempDir dir;
  const std::string ckpt = write_vars_checkpoint(dir);
  ck::write_checkpoint_state(ckpt);
  // Outputs are a comma-separated list; the requested "other" ends up as the last node.
  solidify::freeze(qtest::fixture("ckpt_vars"), ckpt, dir.file("binary.pb"), "add,other");
  const std::string binary = qtest::read_file(dir.file("binary.pb"));
  EXPECT_EQ(names_of(read_graph(dir.file("binary.pb"))).back(), "other");

  solidify::freeze(qtest::fixture_source("ckpt_vars"), ckpt, dir.file("text.pb"), "add,other");
  // The text form of the same graph must freeze to byte-identical output.
  EXPECT_EQ(qtest::read_file(dir.file("text.pb")), binary);
  solidify::freeze(qtest::fixture("ckpt_vars"), dir.file("ckpt"), dir.file("bydir.pb"),
                   "add,other");
  EXPECT_EQ(qtest::read_file(dir.file("bydir.pb")), binary);

  // The meta graph holds the same graph without the extras.
  solidify::freeze(qtest::fixture("ckpt_vars.meta"), ckpt, dir.file("meta.pb"), "add");
  solidify::freeze(qtest::fixture_source("ckpt_vars.meta"), ckpt, dir.file("meta_text.pb"), "add");
  tf::GraphDef meta = read_graph(dir.file("meta.pb"));
  EXPECT_EQ(names_of(meta),
            (std::vector<std::string>{"x", "w", "w/read", "b", "b/read", "matmul", "add"}));
  EXPECT_EQ(node(meta, "w").attr().at("value").tensor().tensor_content(), kW);
  EXPECT_EQ(qtest::read_file(dir.file("meta_text.pb")), qtest::read_file(dir.file("meta.pb")));
}

TEST(Freezer, ResourceVariables) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("res");
  // Filler contents of 8 bytes per double: 4 values for the {2,2} kernel and 2 for the bias.
  const std::string kernel(4 * 8, '\x11'), bias(2 * 8, '\x22');
  {
    ck::CheckpointWriter w(prefix);
    w.add("dense/bias", tf::DT_DOUBLE, {2}, bias);
    w.add("dense/kernel", tf::DT_DOUBLE, {2, 2}, kernel);
    w.finish();
  }
  solidify::freeze(qtest::fixture("ckpt_resvar"), prefix, dir.file("f.pb"), "prediction");
  tf::GraphDef g = read_graph(dir.file("f.pb"));
  EXPECT_EQ(names_of(g), (std::vector<std::string>{
                             "x", "dense/kernel", "dense/kernel/Read/ReadVariableOp", "dense/bias",
                             "dense/bias/handle", "dense/MatMul/ReadVariableOp", "dense/MatMul",
                             "dense/BiasAdd/ReadVariableOp", "dense/BiasAdd", "prediction"}));
  EXPECT_EQ(node(g, "dense/kernel").op(), "Const");
  EXPECT_EQ(node(g, "dense/kernel").attr_size(), 2);
  EXPECT_EQ(node(g, "dense/kernel").attr().at("value").tensor().tensor_content(), kernel);
  EXPECT_EQ(node(g, "dense/bias").attr().at("value").tensor().tensor_content(), bias);
  const auto& read = node(g, "dense/MatMul/ReadVariableOp");
  EXPECT_EQ(read.op(), "Identity");
  // The read's former inputs are reduced to the variable alone.
  EXPECT_EQ(read.input_size(), 1);  // only the variable, as TensorFlow keeps it
  EXPECT_EQ(read.input(0), "dense/kernel");
  EXPECT_EQ(read.attr().at("T").type(), tf::DT_DOUBLE);
  EXPECT_EQ(read.attr().at("_class").list().s(0), "loc:@dense/kernel");
  EXPECT_EQ(read.attr_size(), 2);
  // The resource-typed Identity between carries the value type now.
  EXPECT_EQ(node(g, "dense/bias/handle").attr().at("T").type(), tf::DT_DOUBLE);
  EXPECT_EQ(node(g, "dense/BiasAdd/ReadVariableOp").op(), "Identity");

  // An output that reaches a resource op other than a read can't be frozen.
  std::string err = error_of(
      [&] { solidify::freeze(qtest::fixture("ckpt_resvar"), prefix, dir.file("g.pb"), "is_ready"); });
  EXPECT_NE(err.find("uses resource variable \"dense/kernel\""), std::string::npos) << err;
  EXPECT_FALSE(qtest::file_exists(dir.file("g.pb")));
}

// Bad input: every failure is a clear error, and no output file appears.
TEST(Freezer, FailuresWriteNothing) {
  qtest::TempDir dir;
  const std::string ckpt = write_vars_checkpoint(dir);
  qtest::TempDir other;
  const std::string no_scale = write_vars_checkpoint(other, false);
  // The single data shard of the checkpoint; cases damage it and the loop restores it.
  const std::string data = ckpt + ".data-00000-of-00001";
  const std::string good_data = qtest::read_file(data);
  std::string flipped = good_data;
  // b is the first tensor written, so byte 2 of the data file lies within its contents and must
  // fail its checksum.
  flipped[2] ^= 0x10;  // inside "b"
  const std::string graph = qtest::fixture("ckpt_vars");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string graph, ckpt, outputs;
    const char* message;
  };
  // "no index" names a step with no checkpoint, "empty output name" relies on the trailing comma
  // giving an empty name, and "directory without state" passes a directory in which
  // write_checkpoint_state was never called.
  const std::vector<Case> cases = {
      {"variable missing", [] {}, graph, no_scale, "out",
       "variable \"scale\" is not in the checkpoint"},
      {"unknown output", [] {}, graph, ckpt, "add,nothere", "output node \"nothere\" is not in"},
      {"empty output name", [] {}, graph, ckpt, "add,", "output node \"\" is not in"},
      {"no index", [] {}, graph, dir.file("ckpt/model.ckpt-99"), "out",
       "can't open checkpoint index"},
      {"truncated data", [&] { qtest::write_file(data, good_data.substr(0, 20)); }, graph, ckpt,
       "out", "is truncated"},
      {"crc mismatch", [&] { qtest::write_file(data, flipped); }, graph, ckpt, "out",
       "checksum mismatch in tensor \"b\""},
      {"no data file", [&] { std::filesystem::remove(data); }, graph, ckpt, "out",
       "can't open checkpoint data file"},
      {"no graph", [] {}, dir.file("nothing.pb"), ckpt, "out", "can't open graph file"},
      {"graph is a directory", [] {}, dir.path(), ckpt, "out", "is not a file"},
      {"graph is garbage", [&] { qtest::write_file(dir.file("junk.pb"), "\x0a\xff{{"); },
       dir.file("junk.pb"), ckpt, "out", "is neither a GraphDef nor a MetaGraphDef"},
      {"directory without state", [] {}, graph, dir.path(), "out", "names no checkpoint"},
  };
  for (const auto& c : cases) {
    // Restoring the good data first keeps one case's damage or deletion from affecting the next
    // one.
    qtest::write_file(data, good_data);
    c.prepare();
    const std::string out = dir.file("frozen.pb");
    std::string err = error_of([&] { solidify::freeze(c.graph, c.ckpt, out, c.outputs); });
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    // Every failure leaves no output file, including those detected only after the checkpoint has
    // been read.
    EXPECT_FALSE(qtest::file_exists(out)) << c.what;
  }
}

TEST(Freezer, CheckpointThatDisagreesWithTheGraph) {
  qtest::TempDir dir;
  const struct {
    const char* what;
    tf::DataType dtype;
    std::vector<int64_t> shape;
    const char* message;
  } cases[] = {
      {"type", tf::DT_INT32, {3}, "is DT_FLOAT in the graph but DT_INT32 in the checkpoint"},
      {"shape", tf::DT_FLOAT, {4}, "has another shape in the checkpoint"},
  };
  for (const auto& c : cases) {
    // A separate prefix per case keeps the two checkpoints apart.
    const std::string prefix = dir.file(std::string("m_") + c.what);
    {
      ck::CheckpointWriter w(prefix);
      w.add("w", tf::DT_FLOAT, {2, 3}, kW);
      // The byte count of 4 × shape[0] fits both int32 and float elements, so only the declared
      // type or shape differs from the graph.
      w.add("b", c.dtype, c.shape, std::string(static_cast<size_t>(4 * c.shape[0]), '\0'));
      w.add("scale", tf::DT_FLOAT, {}, floats({1}));
      w.finish();
    }
    std::string err = error_of(
        [&] { solidify::freeze(qtest::fixture("ckpt_vars"), prefix, dir.file("f.pb"), "out"); });
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_FALSE(qtest::file_exists(dir.file("f.pb")));
  }
}

// The output file is created new: an existing file (or a link planted in its
// place) is never written through.
TEST(Freezer, NeverReplacesAnExistingFile) {
  qtest::TempDir dir;
  const std::string ckpt = write_vars_checkpoint(dir);
  // The freezer must refuse a name that already exists rather than truncate the file.
  qtest::write_file(dir.file("taken.pb"), "precious");
  std::string err = error_of(
      [&] { solidify::freeze(qtest::fixture("ckpt_vars"), ckpt, dir.file("taken.pb"), "out"); });
  EXPECT_NE(err.find("can't create frozen model"), std::string::npos) << err;
  EXPECT_EQ(qtest::read_file(dir.file("taken.pb")), "precious");

  // The link is dangling: following it would create "target", so the target's absence shows that
  // the link was not written through.
  std::filesystem::create_symlink(dir.file("target"), dir.file("link.pb"));
  err = error_of(
      [&] { solidify::freeze(qtest::fixture("ckpt_vars"), ckpt, dir.file("link.pb"), "out"); });
  EXPECT_NE(err.find("can't create frozen model"), std::string::npos) << err;
  EXPECT_FALSE(qtest::file_exists(dir.file("target")));
}

// The frozen model is written from the graph through a buffer: its bytes are
// the graph's deterministic form, and a write cut short (here by a file-size
// limit, half-way) is an error naming the file, whose part written is gone.
TEST(Freezer, WrittenWholeOrNotAtAll) {
  qtest::TempDir dir;
  const std::string ckpt = write_vars_checkpoint(dir);
  solidify::freeze(qtest::fixture("ckpt_vars"), ckpt, dir.file("whole.pb"), "out");
  const std::string whole = qtest::read_file(dir.file("whole.pb"));
  std::string again;
  {
    google::protobuf::io::StringOutputStream stream(&again);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Re-serializing the parsed output deterministically must reproduce the written bytes exactly.
    coded.SetSerializationDeterministic(true);
    ASSERT_TRUE(read_graph(dir.file("whole.pb")).SerializeToCodedStream(&coded));
  }
  EXPECT_TRUE(again == whole);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // A soft file-size limit of half the model makes the write fail part of the way through.
  limit.rlim_cur = static_cast<rlim_t>(whole.size() / 2);
  // With SIGXFSZ ignored, an oversized write returns an error ("File too large") instead of
  // killing the test process.
  const auto old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string err =
      error_of([&] { solidify::freeze(qtest::fixture("ckpt_vars"), ckpt, dir.file("cut.pb"), "out"); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_xfsz);
  EXPECT_NE(err.find("can't write frozen model " + dir.file("cut.pb") + ": File too large"), std::string::npos)
      << err;
  EXPECT_FALSE(qtest::file_exists(dir.file("cut.pb")));
}

// TensorFlow's own frozen models: ours holds the same nodes, byte for byte
// the same constants.
TEST(Freezer, ReproducesTensorFlowFrozenModels) {
  // Skips the test when the external model data is not available.
  QUARLIX_REQUIRE_TESTDATA();
  const struct {
    const char* meta;
    const char* ckpt;
    const char* output;
    const char* golden;
  } cases[] = {
      {"mnist_mlp/tf_mnist/logs/model.ckpt-1999.meta", "mnist_mlp/tf_mnist/logs/model.ckpt-1999",
       "softmax_linear/add", "mnist_mlp/mnist.pb"},
      {"cifar_conv/model.ckpt.meta", "cifar_conv/model.ckpt", "Output",
       "cifar_conv/frozen_model.pb"},
  };
  qtest::TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    const std::string out = dir.file("frozen" + std::to_string(i++) + ".pb");
    // This second entry point is used with meta graphs and checkpoint prefixes taken from
    // TensorFlow training runs.
    solidify::freeze_graph_1_3_0::start(qtest::testdata(c.meta), qtest::testdata(c.ckpt), out,
                                        c.output);
    tf::GraphDef ours = read_graph(out);
    tf::GraphDef golden = read_graph(qtest::testdata(c.golden));
    expect_same_nodes(ours, golden);
    int consts = 0;
    for (const auto& n : golden.node()) {
      if (n.op() != "Const") continue;
      ++consts;
      // Only constants whose names are checkpoint variables are checked against the checkpoint
      // bytes; other constants were already compared as whole nodes.
      ck::CheckpointReader r(qtest::testdata(c.ckpt));
      if (r.contains(n.name())) {
        EXPECT_EQ(node(ours, n.name()).attr().at("value").tensor().tensor_content(),
                  r.read(n.name()))
            << n.name();
      }
    }
    // Golden models with hardly any constants would make the byte checks above nearly empty.
    EXPECT_GT(consts, 2) << c.golden;
  }
}

TEST(Freezer, RealResourceVariableModel) {
  QUARLIX_REQUIRE_TESTDATA();
  qtest::TempDir dir;
  // The checkpoint given as its directory: the state file names train.ckpt.
  solidify::freeze(qtest::testdata("mnist_resvar/model.pb"), qtest::testdata("mnist_resvar/checkpoint"),
                   dir.file("f.pb"), "prediction");
  tf::GraphDef g = read_graph(dir.file("f.pb"));
  // The same checkpoint that the state file in the directory names, opened directly, supplies the
  // expected bytes.
  ck::CheckpointReader r(qtest::testdata("mnist_resvar/checkpoint/train.ckpt"));
  std::map<std::string, int> ops;
  for (const auto& n : g.node()) {
    ++ops[n.op()];
    EXPECT_EQ(n.device(), "") << n.name();
    if (n.op() == "Const" && r.contains(n.name())) {
      EXPECT_EQ(n.attr().at("value").tensor().tensor_content(), r.read(n.name())) << n.name();
      EXPECT_EQ(n.attr().at("dtype").type(), tf::DT_DOUBLE);
    }
    if (n.name().find("ReadVariableOp") != std::string::npos) {
      EXPECT_EQ(n.op(), "Identity") << n.name();
      EXPECT_EQ(n.attr().at("T").type(), tf::DT_DOUBLE) << n.name();
    }
  }
  // No resource or saver op may survive: handles become constants and reads become Identity.
  EXPECT_EQ(ops.count("VarHandleOp"), 0u);
  EXPECT_EQ(ops.count("ReadVariableOp"), 0u);
  EXPECT_EQ(ops.count("AssignVariableOp"), 0u);
  EXPECT_EQ(ops.count("SaveV2"), 0u);
  EXPECT_EQ(ops["MatMul"], 3);
  EXPECT_EQ(ops["Placeholder"], 1);
  // 784 is the first dimension of the dense/kernel variable as stored in this model's checkpoint.
  EXPECT_EQ(node(g, "dense/kernel").attr().at("value").tensor().tensor_shape().dim(0).size(), 784);
}
