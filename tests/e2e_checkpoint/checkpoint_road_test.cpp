// The checkpoint road end to end: a graph whose variables live in a
// checkpoint we write in TensorFlow's format, frozen while the configuration
// loads and compiled by the real program.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarlix/tfcompat/checkpoint.h"
#include "container_decode.h"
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
  // The reference evaluates frozen models only (PB_FILE); this model is a
  // graph with a checkpoint, so there is nothing to compare with yet.
  const qtest::WithoutNumericCheck skip("the reference reads no checkpoints");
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
