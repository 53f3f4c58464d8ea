// Every real model the compiler handles, in every device mode: compiled by
// the real program, and (through the whole-program check that every
// successful compile gets) run on the device model and compared with the
// reference evaluation. NPU32 without options runs in e2e_real; here come
// the other unit sizes, 16-bit elements, the 16-bit float weight setting
// (alone and with 16-bit elements, whose exponent width it must not change)
// and weight compression. Every mode compiles each of them; the models the
// compiler cannot handle are refused, each with one line.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

namespace {

struct Mode {
  const char* name;
  const char* yaml;  // NPU_UNIT and COMPRESS included
};

const Mode kModes[] = {
    {"npu16", "NPU_UNIT: NPU16\nCOMPRESS: false\n"},
    {"npu32", "NPU_UNIT: NPU32\nCOMPRESS: false\n"},
    {"npu64", "NPU_UNIT: NPU64\nCOMPRESS: false\n"},
    {"zrk", "NPU_UNIT: NPU32\nCOMPRESS: false\nZRK: true\n"},
    {"float16", "NPU_UNIT: NPU32\nCOMPRESS: false\nFLOAT16: true\nFLOAT16_EXP_BITS: 8\n"},
    {"zrk_float16", "NPU_UNIT: NPU64\nCOMPRESS: false\nZRK: true\nFLOAT16: true\nFLOAT16_EXP_BITS: 8\n"},
    {"compress", "NPU_UNIT: NPU16\nCOMPRESS: true\nCOMPRESS_QUANT_BITS: 6\nCOMPRESS_TYPE: GAUSSIAN\n"},
};

struct Model {
  const char* name;
  const char* file;  // below the test data folder
  const char* io;    // INPUT_OPS and OUTPUT_OPS
  bool plain_elsewhere;  // NPU32 without options runs in e2e_real
};

const Model kModels[] = {
    {"mnist_mlp", "mnist_mlp/mnist.pb", "INPUT_OPS: {Placeholder: [100, 784]}\nOUTPUT_OPS: [softmax_linear/add]\n",
     true},
    {"cifar_conv", "cifar_conv/frozen_model.pb", "INPUT_OPS: {Input: [1, 32, 32, 3]}\nOUTPUT_OPS: [Output]\n", true},
    {"tiny_mlp", "tiny_mlp/model.pb", "INPUT_OPS: {x: [1, 5]}\nOUTPUT_OPS: [Identity]\n", true},
    {"cnn_im2vec", "cnn_im2vec/graph_im2vec.pb",
     "INPUT_OPS: {input_layer: [1, 224, 224, 3]}\nOUTPUT_OPS: [output_layer/Softmax]\n", true},
    {"fcn_im2im", "fcn_im2im/graph_im2im.pb",
     "INPUT_OPS: {input_layer: [1, 64, 64, 3]}\nOUTPUT_OPS: [output_layer/Relu]\n", true},
    {"kws_lstm", "kws_lstm/LSTM_S.pb", "INPUT_OPS: {Mfcc: [1, 25, 10]}\nOUTPUT_OPS: [labels_softmax]\n", false},
};

// The keyword-spotting LSTM without its audio front end: Mfcc, the features
// [1, 25, 10], becomes the model's input.
void write_kws_cut(const std::string& from, const std::string& to) {
  tensorflow::GraphDef graph;
  ASSERT_TRUE(graph.ParseFromString(qtest::read_file(from)));
  tensorflow::GraphDef cut;
  for (const tensorflow::NodeDef& node : graph.node()) {
    if (node.name() == "wav_data" || node.name() == "decoded_sample_data" || node.name() == "AudioSpectrogram")
      continue;
    tensorflow::NodeDef* n = cut.add_node();
    if (node.name() != "Mfcc") {
      *n = node;
      continue;
    }
    n->set_name("Mfcc");
    n->set_op("Placeholder");
    (*n->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  }
  qtest::write_file(to, cut.SerializeAsString());
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Test names and messages show the names, not the bytes.
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class ModelInMode : public ::testing::TestWithParam<std::tuple<Model, Mode>> {};

TEST_P(ModelInMode, CompilesAndComputesTheModel) {
  QUARLIX_REQUIRE_TESTDATA();
  const auto& [model, mode] = GetParam();
  qtest::TempDir dir;
  std::string pb = qtest::testdata(model.file);
  if (std::string(model.name) == "kws_lstm") {
    write_kws_cut(pb, dir.file("model.pb"));
    pb = dir.file("model.pb");
  }
  const std::string config = qtest::write_config(
      dir, std::string(mode.yaml) + "SECURE: false\nPB_FILE: " + pb + "\n" + model.io + "OUTPUT_FILE: out.bin\n");
  const qtest::RunResult r = qtest::run_quarlix({"compile", config}, dir.path());
  // Every mode compiles every one of these models and the program computes
  // the model (run_quarlix runs it on the device model and compares).
  EXPECT_LE(count(r.out, "[ERROR]"), 1) << r.out;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Compile OK.\n"), std::string::npos) << r.out;
}

std::vector<std::tuple<Model, Mode>> cases() {
  std::vector<std::tuple<Model, Mode>> out;
  for (const Model& model : kModels)
    for (const Mode& mode : kModes)
      if (!(model.plain_elsewhere && std::string(mode.name) == "npu32")) out.emplace_back(model, mode);
  return out;
}

INSTANTIATE_TEST_SUITE_P(RealModels, ModelInMode, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<std::tuple<Model, Mode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The real models the compiler cannot compile are refused with one line
// naming why, and nothing is written: a character LSTM whose lookup takes
// its indices from the model input, and a graph of double-precision
// resource variables (frozen from its checkpoint first).
TEST(RealModelsRefused, WithOneErrorLine) {
  QUARLIX_REQUIRE_TESTDATA();
  struct Refused {
    const char* model;  // the configuration's model lines, paths below the test data folder
    const char* ckpt;
    const char* io;
    const char* error;
  } cases[] = {
      {"char_rnn/frozen_model_mobile.pb", nullptr, "INPUT_OPS: {input_data: [1, 1]}\nOUTPUT_OPS: [probs]\n",
       "[ERROR] Gather input value must be prepared (node embedding_lookup)\n"},
      {"mnist_resvar/model.pb", "mnist_resvar/checkpoint", "INPUT_OPS: {input: [1, 784]}\nOUTPUT_OPS: [prediction]\n",
       "[ERROR] op dense/bias has no compile-time value to write as its data\n"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.model);
    qtest::TempDir dir;
    const std::string model = c.ckpt == nullptr ? "PB_FILE: " + qtest::testdata(c.model) + "\n"
                                                : "INPUT_GRAPH: " + qtest::testdata(c.model) +
                                                      "\nINPUT_CKPT: " + qtest::testdata(c.ckpt) + "\n";
    qtest::write_config(dir, "NPU_UNIT: NPU32\nCOMPRESS: false\nSECURE: false\n" + model + c.io +
                                 "OUTPUT_FILE: out.bin\n");
    const qtest::RunResult r = qtest::run_quarlix({"compile", "net.yaml"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.out, "[ERROR]"), 1) << r.out;
    EXPECT_NE(r.out.find(std::string(c.error) + "Error! Now Exit...\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Compile OK."), std::string::npos) << r.out;
    EXPECT_FALSE(qtest::file_exists(dir.file("out.bin")));
  }
}

}  // namespace
