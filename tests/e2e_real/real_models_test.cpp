// Real frozen models made by TensorFlow, compiled end to end by the real
// program: the ones built of supported ops compile, with the interface the
// model declares; one with unsupported ops is refused by the whole-graph
// check.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "container_decode.h"
#include "test_helper.h"

namespace {

// One supported model: its file, its INPUT_OPS text, its single output op, and the shapes the
// container head must report for that input and that output.
struct RealModel {
  const char* model;   // below the test data folder
  const char* inputs;  // INPUT_OPS
  const char* output;  // the one output op
  std::vector<int> input_shape, output_shape;
};

// Decodes the whole container but keeps only its head, the JSON part the tests read for ops,
// lengths and the model checksum.
nlohmann::json head_of(const std::string& file) { return qtest::decode_container(file).head; }

// Fixed NPU32 settings with security and compression off. For example, inputs "{x: [1, 5]}" and
// output "Identity" give "INPUT_OPS: {x: [1, 5]}" and "OUTPUT_OPS: [Identity]", and the container
// always goes to out.bin in the run directory.
std::string config_for(const std::string& model, const std::string& inputs, const std::string& output) {
  return "NPU_UNIT: NPU32\nSECURE: false\nCOMPRESS: false\nPB_FILE: " + model + "\nINPUT_OPS: " + inputs +
         "\nOUTPUT_OPS: [" + output + "]\nOUTPUT_FILE: out.bin\n";
}

TEST(RealModels, SupportedModelsCompile) {
  QUARLIX_REQUIRE_TESTDATA();
  const RealModel models[] = {
      {"mnist_mlp/mnist.pb", "{Placeholder: [100, 784]}", "softmax_linear/add", {100, 784}, {100, 10}},
      {"cifar_conv/frozen_model.pb", "{Input: [1, 32, 32, 3]}", "Output", {1, 32, 32, 3}, {1, 10}},
      {"tiny_mlp/model.pb", "{x: [1, 5]}", "Identity", {1, 5}, {1, 1}},
      {"cnn_im2vec/graph_im2vec.pb", "{input_layer: [1, 224, 224, 3]}", "output_layer/Softmax",
       {1, 224, 224, 3}, {1, 10}},
      {"fcn_im2im/graph_im2im.pb", "{input_layer: [1, 64, 64, 3]}", "output_layer/Relu", {1, 64, 64, 3},
       {1, 16, 16, 3}},
  };
  // Each model compiles in a fresh temporary directory, so an out.bin left by one model cannot
  // satisfy the checks of the next.
  for (const RealModel& m : models) {
    SCOPED_TRACE(m.model);
    qtest::TempDir dir;
    qtest::write_config(dir, config_for(qtest::testdata(m.model), m.inputs, m.output));
    auto r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Compile OK.\n"), std::string::npos) << r.out;
    const auto head = head_of(qtest::read_file(dir.file("out.bin")));
    // The head lists exactly two ops, the input first (io_type 0) and the output second (io_type
    // 1). For mnist_mlp, for example, the shapes are [100, 784] and [100, 10].
    ASSERT_EQ(head["ops"].size(), 2u);
    EXPECT_EQ(head["ops"][0]["io_type"], 0);
    EXPECT_EQ(head["ops"][0]["shape"], nlohmann::json(m.input_shape));
    EXPECT_EQ(head["ops"][1]["op_name"], m.output);
    EXPECT_EQ(head["ops"][1]["io_type"], 1);
    EXPECT_EQ(head["ops"][1]["shape"], nlohmann::json(m.output_shape));
    EXPECT_GT(head["npu_content_len"].get<int64_t>(), 0);
    // An MD5 digest written in hex has 32 characters.
    EXPECT_EQ(head["pb_md5"].get<std::string>().size(), 32u);
  }
}

TEST(RealModels, UnsupportedOpTypesAreNamed) {
  QUARLIX_REQUIRE_TESTDATA();
  qtest::TempDir dir;
  qtest::write_config(dir, config_for(qtest::testdata("keras_sru/graph.pb"), "{input_4: [1, 5, 12]}", "output_node0"));
  auto r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // The progress dots are removed so the messages can be matched as whole lines.
  const std::string out = qtest::without_progress_dots(r.out);
  // The unsupported op type (Maximum) is named on its own line before the summary line and the
  // exit line.
  EXPECT_NE(out.find("Maximum is not supported!\n"), std::string::npos) << r.out;
  EXPECT_NE(out.find("Some op types are not supported!\nError! Now Exit...\n"), std::string::npos) << r.out;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
}

// The bundled example that `make demo` compiles.
TEST(BundledExample, CompilesToAContainer) {
  qtest::TempDir dir;
  const std::string examples = qtest::source_dir() + "/examples";
  // The example is stored as text, so pbtxt2pb first turns it into a binary tensorflow.GraphDef
  // next to the configuration.
  auto conv = qtest::run_program(qtest::bin_dir() + "/pbtxt2pb",
                                 {"tensorflow.GraphDef", examples + "/small_cnn.pbtxt", dir.file("small_cnn.pb")});
  ASSERT_EQ(conv.status, 0) << conv.err;
  qtest::write_file(dir.file("small_cnn.yaml"), qtest::read_file(examples + "/small_cnn.yaml"));
  // The bundled configuration sets the output file itself, and the test expects it to be
  // small_cnn.bin.
  auto r = qtest::run_quarlix({"compile", "small_cnn.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto head = head_of(qtest::read_file(dir.file("small_cnn.bin")));
  ASSERT_EQ(head["ops"].size(), 2u);
  EXPECT_EQ(head["ops"][0]["shape"], nlohmann::json::array({1, 8, 8, 1}));
  EXPECT_EQ(head["ops"][1]["op_name"], "probabilities");
  EXPECT_EQ(head["ops"][1]["shape"], nlohmann::json::array({1, 10}));
}

}  // namespace
