// The checkpoint road end to end: a graph whose variables live in a
// checkpoint we write in TensorFlow's format, frozen while the configuration
// loads and compiled by the real program.
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarlix/tfcompat/checkpoint.h"
#include "container_decode.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace {

std::string int32s(std::initializer_list<int32_t> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

void write_checkpoint(const std::string& prefix, std::initializer_list<int32_t> target_shape) {
  quarlix::tfcompat::CheckpointWriter w(prefix);
  w.add("target_shape", tensorflow::DT_INT32, {2}, int32s(target_shape));
  w.finish();
}

nlohmann::json container_head(const std::string& file) { return qtest::decode_container(file).head; }

bool has_frozen_leftover(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("__", 0) == 0 && name.size() > 5 && name.substr(name.size() - 3) == ".pb") return true;
  }
  return false;
}

const std::string kSettings =
    "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\n"
    "INPUT_OPS: {input: [2, 3]}\nOUTPUT_OPS: [out]\n";

// The variable's value comes from the checkpoint, not from its initialiser:
// the checkpoint says [3, 2], so the output is [2, 3]; the initialiser's
// [6, 1] would give [1, 6].
TEST(CheckpointRoad, CompilesWithTheCheckpointsValues) {
  qtest::TempDir dir;
  std::filesystem::create_directory(dir.file("cfg"));
  std::filesystem::create_directory(dir.file("work"));
  qtest::copy_fixture(dir, "ckpt_e2e", "cfg/graph.pb");
  write_checkpoint(dir.file("cfg/train/model.ckpt-7"), {3, 2});
  qtest::write_config(dir,
                      kSettings + "INPUT_GRAPH: graph.pb\nINPUT_CKPT: train/model.ckpt-7\n"
                                  "OUTPUT_FILE: out.bin\n",
                      "cfg/net.yaml");

  auto r = qtest::run_quarlix({"compile", "../cfg/net.yaml"}, dir.file("work"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK.\n"), std::string::npos) << r.out;

  const auto head = container_head(qtest::read_file(dir.file("work/out.bin")));
  EXPECT_EQ(head["pb_md5"], "");  // a frozen model has no file identity
  ASSERT_EQ(head["ops"].size(), 2u);
  EXPECT_EQ(head["ops"][1]["op_name"], "out");
  EXPECT_EQ(head["ops"][1]["shape"], nlohmann::json::array({2, 3}));
  // The temporary frozen model lived in the working directory and is gone.
  EXPECT_FALSE(has_frozen_leftover(dir.file("work")));
  EXPECT_FALSE(has_frozen_leftover(dir.file("cfg")));
}

// Training graphs as TensorFlow's saver wrote them (a MetaGraphDef) with
// their real checkpoints: found by prefix, or as the latest checkpoint of a
// folder. TensorFlow froze each into the model beside it; the numeric check
// compares the program with the graph evaluated with the checkpoint's values.
TEST(CheckpointRoad, RealTrainingGraphsWithTheirCheckpoints) {
  QUARLIX_REQUIRE_TESTDATA();
  struct Case {
    const char* graph;
    const char* checkpoint;
    const char* io;
  } cases[] = {
      {"mnist_mlp/tf_mnist/logs/model.ckpt-1999.meta", "mnist_mlp/tf_mnist/logs",
       "INPUT_OPS: {Placeholder: [100, 784]}\nOUTPUT_OPS: [softmax_linear/add]\n"},
      {"cifar_conv/model.ckpt.meta", "cifar_conv/model.ckpt", "INPUT_OPS: {Input: [1, 32, 32, 3]}\nOUTPUT_OPS: [Output]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    qtest::TempDir dir;
    qtest::write_config(dir, std::string("NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\n") + c.io +
                                 "INPUT_GRAPH: " + qtest::testdata(c.graph) + "\nINPUT_CKPT: " +
                                 qtest::testdata(c.checkpoint) + "\nOUTPUT_FILE: out.bin\n");
    auto r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Compile OK.\n"), std::string::npos) << r.out;
  }
}

// Weights compressed by the rebuild tool: the MLP's three matrices are
// quantised into a checkpoint, the graph reads them as variables, and the
// program compiled from both computes with the quantised values (the
// numeric check's reference reads the same checkpoint).
TEST(CheckpointRoad, WeightsCompressedByTheRebuildTool) {
  QUARLIX_REQUIRE_TESTDATA();
  qtest::TempDir dir;
  const char* const weights[] = {"hidden1/weights", "hidden2/weights", "softmax_linear/weights"};
  tensorflow::GraphDef graph;
  ASSERT_TRUE(graph.ParseFromString(qtest::read_file(qtest::testdata("mnist_mlp/mnist.pb"))));
  std::map<std::string, std::string> original;
  for (tensorflow::NodeDef& node : *graph.mutable_node()) {
    if (std::find(std::begin(weights), std::end(weights), node.name()) == std::end(weights)) continue;
    const tensorflow::TensorProto value = node.attr().at("value").tensor();
    original[node.name()] = value.tensor_content();
    node.set_op("VariableV2");
    node.clear_attr();
    (*node.mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
    *(*node.mutable_attr())["shape"].mutable_shape() = value.tensor_shape();
  }
  ASSERT_EQ(original.size(), 3u);
  qtest::write_file(dir.file("graph.pb"), graph.SerializeAsString());
  std::string names;
  for (const char* w : weights) names += std::string("  ") + w + ": " + w + "\n";
  qtest::write_file(dir.file("rebuild.yaml"), "graph_file: " + qtest::testdata("mnist_mlp/mnist.pb") +
                                                   "\nexpected_ops_name:\n" + names +
                                                   "npu_unit: [16, 16]\ncompress_type: GAUSSIAN\n"
                                                   "quant_block_size: -1\nmode: quant\nmode_bits: 6\n"
                                                   "output_data_type: float32\noutput_ckpt: ckpt/weights.ckpt\n");
  const qtest::RunResult rebuilt = qtest::run_quarlix({"rebuild", "rebuild.yaml"}, dir.path());
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  quarlix::tfcompat::CheckpointReader reader(dir.file("ckpt/weights.ckpt"));
  for (const char* w : weights) EXPECT_NE(reader.read(w), original[w]) << w << " was not quantised";

  qtest::write_config(dir, kSettings.substr(0, kSettings.find("COMPRESS")) +
                               "COMPRESS: true\nCOMPRESS_QUANT_BITS: 6\nCOMPRESS_TYPE: GAUSSIAN\n"
                               "INPUT_OPS: {Placeholder: [100, 784]}\nOUTPUT_OPS: [softmax_linear/add]\n"
                               "INPUT_GRAPH: graph.pb\nINPUT_CKPT: ckpt\nOUTPUT_FILE: out.bin\n");
  auto r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK.\n"), std::string::npos) << r.out;
}

// A checkpoint without the variable the graph needs fails the configuration
// call; the error reaches the caller (stderr, exit 1) and nothing is left.
TEST(CheckpointRoad, MissingVariableFailsWithoutLeftovers) {
  qtest::TempDir dir;
  qtest::copy_fixture(dir, "ckpt_e2e", "graph.pb");
  quarlix::tfcompat::CheckpointWriter w(dir.file("model.ckpt"));
  w.add("something_else", tensorflow::DT_INT32, {1}, int32s({1}));
  w.finish();
  qtest::write_config(dir, kSettings + "INPUT_GRAPH: graph.pb\nINPUT_CKPT: model.ckpt\nOUTPUT_FILE: out.bin\n");

  auto r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("target_shape"), std::string::npos) << r.err;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  EXPECT_FALSE(has_frozen_leftover(dir.path()));
}

}  // namespace
