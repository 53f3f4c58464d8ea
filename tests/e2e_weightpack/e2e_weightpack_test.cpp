// `quarlix rebuild SETTINGS_FILE` end to end: a GraphDef with float
// constants and a settings file in, a TensorFlow checkpoint out, read back
// with our checkpoint reader; failures, and a package moved elsewhere.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlix/tfcompat/checkpoint.h"
#include "test_helper.h"

namespace {

using quarlix::tfcompat::CheckpointReader;

std::vector<float> floats_of(const std::string& bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Settings with paths relative to the working directory `dir`.
void write_settings(const qtest::TempDir& dir, const std::string& mode_lines) {
  qtest::copy_fixture(dir, "weightpack_model", "model.pb");
  qtest::write_file(dir.file("rebuild.yaml"),
                    "graph_file: model.pb\n"
                    "expected_ops_name:\n"
                    "  dense/bias: layer/bias\n"
                    "  dense/kernel: layer/kernel\n"
                    "npu_unit: [2, 4]\n"
                    "compress_type: LINEAR\n"
                    "quant_block_size: -1\n"
                    "output_ckpt: ckpt/weights.ckpt\n" +
                        mode_lines);
}

TEST(E2eWeightpack, Float16RebuildWritesHalfVariables) {
  qtest::TempDir dir;
  write_settings(dir, "mode: float16\nmode_bits: 5\noutput_data_type: float16\n");
  const qtest::RunResult r = qtest::run_quarlix({"rebuild", "rebuild.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Get op: dense/kernel\nGet op: dense/bias\nModel saved in file: ckpt/weights.ckpt\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(qtest::read_file(dir.file("ckpt/checkpoint")),
            "model_checkpoint_path: \"weights.ckpt\"\nall_model_checkpoint_paths: \"weights.ckpt\"\n");

  CheckpointReader reader(dir.file("ckpt/weights.ckpt"));
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entry("layer/kernel").dtype(), tensorflow::DT_HALF);
  EXPECT_EQ(reader.shape("layer/kernel"), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(reader.shape("layer/bias"), (std::vector<int64_t>{3}));
  // binary16 patterns: 3 -> 0x4200, -3 -> 0xc200, 1.2 -> 0x3ccd, 0 -> 0, 2 -> 0x4000
  const std::string kernel = reader.read("layer/kernel");
  ASSERT_EQ(kernel.size(), 30u);
  const uint16_t want[] = {0x4200, 0xc200, 0x3ccd, 0x0000, 0x4000};
  for (int i = 0; i < 5; ++i) {
    const uint16_t got = static_cast<uint16_t>(static_cast<unsigned char>(kernel[2 * i]) |
                                               (static_cast<unsigned char>(kernel[2 * i + 1]) << 8));
    EXPECT_EQ(got, want[i]) << i;
  }
  EXPECT_EQ(reader.read("layer/bias"), std::string("\x00\x3c\x00\x40\x00\x42", 6));
}

TEST(E2eWeightpack, QuantRebuildWritesQuantisedFloats) {
  qtest::TempDir dir;
  write_settings(dir, "mode: quant\nmode_bits: 3\noutput_data_type: float32\n");
  // dense/bias is not a matrix: quant mode refuses it after the kernel.
  const qtest::RunResult refused = qtest::run_quarlix({"rebuild", "rebuild.yaml"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "[ERROR] dense/bias shape length must be 2!!\n");
  EXPECT_FALSE(qtest::file_exists(dir.file("ckpt")));

  qtest::write_file(dir.file("rebuild.yaml"),
                    "graph_file: model.pb\nexpected_ops_name: {dense/kernel: k}\nnpu_unit: [2, 4]\n"
                    "compress_type: LINEAR\nquant_block_size: 1\noutput_ckpt: ckpt/weights.ckpt\n"
                    "mode: quant\nmode_bits: 3\noutput_data_type: float32\n");
  const qtest::RunResult r = qtest::run_quarlix({"rebuild", "rebuild.yaml"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Get op: dense/kernel\nModel saved in file: ckpt/weights.ckpt\n");
  CheckpointReader reader(dir.file("ckpt/weights.ckpt"));
  EXPECT_EQ(reader.entry("k").dtype(), tensorflow::DT_FLOAT);
  // One tile per call, each scaled by its own largest magnitude (3 levels a
  // side): tile (0,0) max 3, (0,1) max 2 (E, J), (1,0) max 2, (1,1) max 0.4.
  const std::vector<float> got = floats_of(reader.read("k"));
  const std::vector<float> want = {3, -3, 1, 0, 2, -2, 0, 3, -3, 0, 1.3333334f, 2, -1.3333334f, 0.6666667f, -0.4f};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << i;
}

TEST(E2eWeightpack, FailuresExitWithStatusOne) {
  struct Case {
    std::string mode_lines, out, err;
  } cases[] = {
      {"mode: Float16\nmode_bits: 5\noutput_data_type: float32\n", "Get op: dense/kernel\nGet op: dense/bias\n"
                                                                   "[ERROR] no such mode: Float16\n",
       "[ERROR] no such mode: Float16\n"},
      {"mode: float16\nmode_bits: 11\noutput_data_type: float32\n", "Get op: dense/kernel\nGet op: dense/bias\n",
       "[ERROR] FloatCompress failed for dense/kernel with result -2\n"},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    write_settings(dir, c.mode_lines);
    const qtest::RunResult r = qtest::run_quarlix({"rebuild", "rebuild.yaml"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(qtest::file_exists(dir.file("ckpt")));
  }
  qtest::TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rebuild"}, {"rebuild", "a.yaml", "b.yaml"}, {"rebuild", "--fast", "a.yaml"}}) {
    const qtest::RunResult r = qtest::run_quarlix(args, dir.path());
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_NE(r.err.find("usage: quarlix"), std::string::npos) << r.err;
  }
  const qtest::RunResult missing = qtest::run_quarlix({"rebuild", "absent.yaml"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("absent.yaml: cannot read the file"), std::string::npos) << missing.err;
}

// The package carried to another place keeps finding its compression
// library beside the tool's modules, and can't run without it.
TEST(E2eWeightpack, MovedPackageFindsItsLibraryAndNeedsIt) {
  qtest::TempDir moved, work;
  std::error_code ec;
  const std::string program = qtest::copy_program(moved.path(), true, ec);
  ASSERT_FALSE(ec) << ec.message();
  write_settings(work, "mode: float16\nmode_bits: 5\noutput_data_type: float32\n");
  qtest::RunResult r = qtest::run_program(program, {"rebuild", "rebuild.yaml"}, work.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CheckpointReader(work.file("ckpt/weights.ckpt")).entries().size(), 2u);

  // The settings module: the sub-package's own first, a top-level one only
  // when the sub-package has none, and no start without either. (Only
  // directory entries change here: the copy may share its files with the
  // build tree.)
  const std::string pkg = moved.path() + "/lib/quarlix";
  qtest::write_file(pkg + "/libcompressed_config.so", "not a library");
  auto rebuild_in_fresh_dir = [&] {
    qtest::TempDir w;
    write_settings(w, "mode: float16\nmode_bits: 5\noutput_data_type: float32\n");
    return qtest::run_program(program, {"rebuild", "rebuild.yaml"}, w.path());
  };
  r = rebuild_in_fresh_dir();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(qtest::run_program("/bin/mv", {"-f", pkg + "/weightpack/libcompressed_config.so", pkg + "/"}).status, 0);
  r = rebuild_in_fresh_dir();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(qtest::run_program("/bin/rm", {pkg + "/libcompressed_config.so"}).status, 0);
  r = rebuild_in_fresh_dir();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("libcompressed_config.so"), std::string::npos) << r.err;
  ASSERT_EQ(qtest::run_program("/bin/cp", {"-a", qtest::package_dir() + "/weightpack/libcompressed_config.so",
                                           pkg + "/weightpack/"}).status, 0);

  const std::string lib = moved.path() + "/lib/quarlix/weightpack/c_support/libsqueezer.so";
  ASSERT_TRUE(qtest::file_exists(lib));
  ASSERT_EQ(qtest::run_program("/bin/rm", {lib}).status, 0);
  qtest::TempDir work2;
  write_settings(work2, "mode: float16\nmode_bits: 5\noutput_data_type: float32\n");
  r = qtest::run_program(program, {"rebuild", "rebuild.yaml"}, work2.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(lib), std::string::npos) << r.err;
  EXPECT_FALSE(qtest::file_exists(work2.file("ckpt")));
}

}  // namespace

namespace {

// A run that fails while writing leaves the checkpoint that was at the prefix
// whole (or no new file where there was none): the failures hit the files
// one by one, before any file is moved, after the data file was moved, and
// after data file and index were moved.
TEST(E2eWeightpack, FailedWriteKeepsTheOldCheckpoint) {
  struct Case {
    std::string what;
    bool old_checkpoint;
    std::vector<std::string> dirs_in_the_way;  // replaced by empty directories
    long long file_size_limit;
  } cases[] = {
      {"index name taken by a directory", false, {"ckpt/weights.ckpt.index"}, -1},
      {"index name taken, old data file", true, {"ckpt/weights.ckpt.index"}, -1},
      {"state file name taken, old checkpoint", true, {"ckpt/checkpoint"}, -1},
      {"data file name taken, old checkpoint", true, {"ckpt/weights.ckpt.data-00000-of-00001"}, -1},
      {"disk full while writing", true, {}, 100},
      {"disk full, no old checkpoint", false, {}, 100},
  };
  for (const Case& c : cases) {
    qtest::TempDir dir;
    if (c.old_checkpoint) {
      // The old checkpoint holds 32-bit values, the new run 16-bit ones.
      write_settings(dir, "mode: float16\nmode_bits: 5\noutput_data_type: float32\n");
      ASSERT_EQ(qtest::run_quarlix({"rebuild", "rebuild.yaml"}, dir.path()).status, 0) << c.what;
    }
    write_settings(dir, "mode: float16\nmode_bits: 5\noutput_data_type: float16\n");
    std::filesystem::create_directories(dir.file("ckpt"));
    for (const std::string& d : c.dirs_in_the_way) {
      std::filesystem::remove(dir.file(d));
      std::filesystem::create_directories(dir.file(d));
    }
    const auto before = qtest::tree_snapshot(dir.file("ckpt"));
    qtest::RunOptions options;
    options.file_size_limit = c.file_size_limit;
    const qtest::RunResult r =
        qtest::run_program(qtest::bin_dir() + "/quarlix", {"rebuild", "rebuild.yaml"}, dir.path(), options);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.out << r.err;
    EXPECT_EQ(r.err.rfind("[ERROR] ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_EQ(qtest::tree_snapshot(dir.file("ckpt")), before) << c.what;
  }
}

}  // namespace
