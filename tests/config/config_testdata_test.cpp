// Our GraphDef schema reads the real TensorFlow models of the test data
// folder through PB_FILE, with the node counts their sources give.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config_test_util.h"
#include "tensorflow/core/framework/graph.pb.h"

using quarlix::Config;

TEST(ConfigTestdata, RealModelsLoadThroughPbFile) {
  QUARLIX_REQUIRE_TESTDATA();
  struct Case {
    const char* file;
    int nodes;
    const char* some_node;
    const char* its_op;
  } cases[] = {
      {"mnist_mlp/mnist.pb", 21, "softmax_linear/add", "Add"},
      {"cifar_conv/frozen_model.pb", 13, "Output", "MatMul"},
      {"tiny_mlp/model.pb", 16, "x", "Placeholder"},
      {"cnn_im2vec/graph_im2vec.pb", 65, "output_layer/Softmax", "Softmax"},
      {"fcn_im2im/graph_im2im.pb", 38, "output_layer/Relu", "Relu"},
      {"keras_sru/graph.pb", 549, "input_4", "Placeholder"},
      {"kws_lstm/LSTM_S.pb", 117, "labels_softmax", "Softmax"},
      {"char_rnn/frozen_model_mobile.pb", 71, "probs", "Softmax"},
      {"mnist_resvar/model.pb", 267, "prediction", "Identity"},
  };
  qtest::TempDir dir;
  for (const auto& c : cases) {
    std::string model = qtest::testdata(c.file);
    // The test-data path is quoted so it is read as a text whatever characters it contains.
    std::string path = qtest::write_config(dir, "PB_FILE: \"" + model + "\"\n");
    // Both steps run inside one exit_text, so an error text from either shows up as a non-empty
    // result.
    ASSERT_EQ(cfgtest::exit_text([&] {
                Config::parse_config(path, cfgtest::para());
                Config::parse_para();
              }),
              "")
        << c.file;
    ASSERT_NE(Config::GRAPH_DEF, nullptr);
    EXPECT_EQ(Config::GRAPH_DEF->node_size(), c.nodes) << c.file;
    std::map<std::string, std::string> ops;
    for (const auto& n : Config::GRAPH_DEF->node()) ops[n.name()] = n.op();
    EXPECT_EQ(ops[c.some_node], c.its_op) << c.file;
    // Run without a working directory, since the model path is used as given.
    auto md5 = qtest::run_program("md5sum", {model});
    ASSERT_EQ(md5.status, 0);
    EXPECT_EQ(Config::PB_MD5, md5.out.substr(0, 32)) << c.file;
  }
}

TEST(ConfigTestdata, CheckpointRoadFreezesInTheWorkingDirectoryAndCleansUp) {
  QUARLIX_REQUIRE_TESTDATA();
  qtest::TempDir work;
  qtest::TempDir cfg;
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  // Relative model paths: the configuration's folder holds a link to the
  // checkpoint folder, and the configuration is named relative to the cwd.
  std::filesystem::create_directory_symlink(qtest::testdata("mnist_mlp/tf_mnist/logs"), cfg.file("logs"));
  qtest::write_file(cfg.file("net.yaml"),
                    "INPUT_GRAPH: logs/model.ckpt-1999.meta\n"
                    "INPUT_CKPT: logs/model.ckpt-1999\n"
                    "OUTPUT_OPS: [softmax_linear/add]\n");
  // The configuration is named relative to the working directory, so CONFIG_DIR is a relative
  // path, and the graph and checkpoint are joined onto it.
  std::string rel_config = std::filesystem::relative(cfg.file("net.yaml"), work.path()).string();
  ASSERT_EQ(cfgtest::exit_text([&] { Config::parse_config(rel_config, cfgtest::para()); }), "");
  // A stale digest is set on purpose; the checkpoint road must clear it rather than keep it.
  Config::PB_MD5 = "0123456789abcdef0123456789abcdef";  // left by an earlier load
  ASSERT_EQ(cfgtest::exit_text([] { Config::parse_para(); }), "");
  std::map<std::string, std::string> ops;
  for (const auto& n : Config::GRAPH_DEF->node()) ops[n.name()] = n.op();
  EXPECT_EQ(ops["softmax_linear/add"], "Add");
  // After freezing, the weights are stored as constants in the loaded graph.
  EXPECT_EQ(ops["hidden1/weights"], "Const");
  EXPECT_EQ(Config::PB_MD5, "") << "a frozen model has no MD5 identity";
  EXPECT_EQ(Config::FLOAT_SIZE, 4);
  // Temporary models are named with a "__" prefix; rfind at position 0 tests for that prefix, so
  // neither directory may keep such an entry.
  for (const auto& dir : {work.path(), cfg.path()})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string().rfind("__", 0), 0u) << "left behind: " << e.path();
}
