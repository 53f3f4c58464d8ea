// freeze_pb: choosing the freezer by framework version and calling it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "quarlix/config/snapshot.h"
#include "quarlix/core/errors.h"
#include "quarlix/tfcompat/checkpoint.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "error_text.h"
#include "test_helper.h"

namespace tf = tensorflow;
namespace ck = quarlix::tfcompat;
using quarlix::Value;
using quarlix::snapshot::freeze_pb;
using quarlix::snapshot::match_version;

namespace {

// The ckpt_vars fixture's checkpoint at `prefix`.
void write_checkpoint(const std::string& prefix) {
  const float w[6] = {1, 2, 3, 4, 5, 6}, b[3] = {1, 1, 1}, s = 3;
  ck::CheckpointWriter wr(prefix);
  wr.add("w", tf::DT_FLOAT, {2, 3}, std::string(reinterpret_cast<const char*>(w), sizeof w));
  wr.add("b", tf::DT_FLOAT, {3}, std::string(reinterpret_cast<const char*>(b), sizeof b));
  wr.add("scale", tf::DT_FLOAT, {}, std::string(reinterpret_cast<const char*>(&s), sizeof s));
  wr.finish();
}

// Runs `f` in `dir` as the working directory.
template <typename F>
void in_directory(const std::string& dir, F&& f) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  try {
    f();
  } catch (...) {
    std::filesystem::current_path(old);
    throw;
  }
  std::filesystem::current_path(old);
}

// Sets the framework version text for one test and puts it back after.
class VersionOverride {
 public:
  explicit VersionOverride(const std::string& v) : saved_(ck::framework_version()) {
    ck::set_framework_version(v);
  }
  void set(const std::string& v) { ck::set_framework_version(v); }
  ~VersionOverride() { ck::set_framework_version(saved_); }

 private:
  std::string saved_;
};

template <class F>
std::string error_of(F&& step) { return qtest::error_text<quarlix::Error>(std::forward<F>(step)); }

}  // namespace

TEST(FreezeVersion, BuildVersionIs130) { EXPECT_EQ(ck::framework_version(), "1.3.0"); }

// Keys are tried at the start of the version text, "." matching any character.
TEST(FreezeVersion, Selection) {
  const struct {
    const char* version;
    const char* freezer;  // nullptr: unsupported
  } cases[] = {
      {"1.3.0", "freeze_graph_1_3_0"},   {"0.12.1", "freeze_graph_0_12_0"},
      {"1.0.0-rc1", "freeze_graph_1_0_0"}, {"1.13.1", "freeze_graph_1_1_0"},
      {"1.10.0", "freeze_graph_1_1_0"},  {"1.2.1", "freeze_graph_1_2_0"},
      {"1-3", "freeze_graph_1_3_0"},     {"1.4.0", nullptr},
      {"2.0.0", nullptr},                {"0.11.0", nullptr},
      {"v1.3.0", nullptr},               {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto* e = match_version(c.version);
    if (c.freezer == nullptr) {
      EXPECT_EQ(e, nullptr) << c.version;
    } else {
      ASSERT_NE(e, nullptr) << c.version;
      EXPECT_STREQ(e->freezer, c.freezer) << c.version;
    }
  }
}

TEST(FreezePb, UnsupportedVersionPrintsAndReturnsFalse) {
  qtest::TempDir dir;
  VersionOverride override_version("");
  for (const char* version : {"1.4.0", "2.0.0"}) {
    override_version.set(version);
    testing::internal::CaptureStdout();
    bool ok = freeze_pb(qtest::fixture("ckpt_vars"), dir.file("m"), dir.file("out.pb"),
                        Value::seq({"out"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("[ERROR] Unsupported tensorflow version: ") + version +
                  ", please use v0.12/v1.0/v1.1/v1.2/v1.3\n");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(qtest::file_exists(dir.file("out.pb")));
  }
}

// A missing, empty or malformed output list fails before the version is
// looked at: no line, no freezer, no file.
TEST(FreezePb, OutputListErrors) {
  qtest::TempDir dir;
  VersionOverride unsupported("2.0.0");
  const struct {
    const char* what;
    Value ops;
    const char* message;
  } cases[] = {
      {"empty", Value::seq({}), "OUTPUT_OPS is empty"},
      {"none", Value(), "must be a list"},
      {"text", Value("out"), "must be a list"},
      {"number item", Value::seq({"out", 3}), "item 1 must be a text"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    std::string err = error_of([&] {
      freeze_pb(qtest::fixture("ckpt_vars"), dir.file("m"), dir.file("out.pb"), c.ops);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_FALSE(qtest::file_exists(dir.file("out.pb")));
  }
}

// A relative checkpoint path is handed on as "./path", an absolute one as it
// is; both reach the checkpoint. The names are joined with ",".
TEST(FreezePb, FreezesWithRelativeAndAbsoluteCheckpoints) {
  qtest::TempDir dir;
  write_checkpoint(dir.file("cfg/model.ckpt"));
  in_directory(dir.path(), [&] {
    EXPECT_TRUE(freeze_pb(qtest::fixture("ckpt_vars"), "cfg/model.ckpt", "__1.5.pb",
                          Value::seq({"add", "other"})));
  });
  EXPECT_TRUE(freeze_pb(qtest::fixture("ckpt_vars"), dir.file("cfg/model.ckpt"),
                        dir.file("abs.pb"), Value::seq({"add", "other"})));
  tf::GraphDef g;
  ASSERT_TRUE(g.ParseFromString(qtest::read_file(dir.file("__1.5.pb"))));
  EXPECT_EQ(g.node(g.node_size() - 1).name(), "other");
  EXPECT_EQ(qtest::read_file(dir.file("__1.5.pb")), qtest::read_file(dir.file("abs.pb")));
}

// The freezer's failure reaches the caller unchanged; it leaves no file.
TEST(FreezePb, FreezerFailurePassesThrough) {
  qtest::TempDir dir;
  write_checkpoint(dir.file("model.ckpt"));
  std::string err = error_of([&] {
    freeze_pb(qtest::fixture("ckpt_vars"), dir.file("model.ckpt"), dir.file("out.pb"),
              Value::seq({"missing_op"}));
  });
  EXPECT_NE(err.find("output node \"missing_op\" is not in the graph"), std::string::npos) << err;
  EXPECT_FALSE(qtest::file_exists(dir.file("out.pb")));
}
