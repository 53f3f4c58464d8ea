/*
 * Tests the TensorFlow-compatible checkpoint code. It covers the file-name helpers, a writer that
 * takes tensors through add/add_strings and publishes them on finish(), and a reader that decodes
 * the index, checks each tensor's checksum as it reads, and throws CheckpointError for damaged or
 * inconsistent files. Most tests write through CheckpointWriter into a qtest::TempDir, reopen the
 * prefix with CheckpointReader, and compare bytes, directory listings or error text. Real
 * TensorFlow checkpoints show that decode_index, encode_index and the writer reproduce those files
 * byte for byte. Other cases use the writer's journal file: a foreign file at its name, and two
 * writers on one prefix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "quarlix/tfcompat/checkpoint.h"
#include "quarlix/core/crc32c.h"
#include "error_text.h"
#include "test_helper.h"

namespace tf = tensorflow;
using quarlix::tfcompat::CheckpointError;
using quarlix::tfcompat::CheckpointReader;
using quarlix::tfcompat::CheckpointWriter;
namespace ck = quarlix::tfcompat;

namespace {

// Each int is narrowed to char, so values 128 to 255 become the matching raw byte; used to spell
// exact serialized bytes.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Copies the floats' in-memory bytes in host byte order, four per value (a 4-byte float is
// assumed), so {1.0f, 2.0f} gives an 8-byte string.
std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

// Names only, without their directory, sorted so comparisons don't depend on iteration order; the
// directory must exist, or directory_iterator throws.
std::vector<std::string> dir_listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `f` and returns the CheckpointError text it throws ("" when none).
template <class F>
std::string error_of(F&& step) { return qtest::error_text<CheckpointError>(std::forward<F>(step)); }

// Real checkpoints written by TensorFlow (see testdata/SOURCES.md).
struct RealCheckpoint {
  // Relative to the test data root (resolved with qtest::testdata) and without the ".index"
  // suffix.
  const char* prefix;
  // False when only the index file is kept, so WriterReproducesTensorFlowFiles skips the entry
  // while IndexRebuiltByteForByte still uses it.
  bool has_data;
};
const RealCheckpoint kRealCheckpoints[] = {
    {"mnist_mlp/tf_mnist/logs/model.ckpt-1999", true},
    {"cifar_conv/model.ckpt", true},
    {"mnist_resvar/checkpoint/train.ckpt", true},
    {"table_fixtures/tfrust_regression/variables", true},
    {"table_fixtures/mlnet_mnist_conv/variables", false},
};

}  // namespace

TEST(CheckpointNames, FileNames) {
  // The index name appends ".index" to the prefix; data names carry shard and count as five-digit
  // zero-padded numbers, so shard 3 of 12 becomes "00003-of-00012".
  EXPECT_EQ(ck::index_filename("d/model.ckpt-1999"), "d/model.ckpt-1999.index");
  EXPECT_EQ(ck::data_filename("d/model.ckpt", 0, 1), "d/model.ckpt.data-00000-of-00001");
  EXPECT_EQ(ck::data_filename("m", 3, 12), "m.data-00003-of-00012");
  // The state file is "checkpoint" in the prefix's directory; a bare prefix gives a bare name, and
  // a prefix at the root keeps its "/".
  EXPECT_EQ(ck::checkpoint_state_path("out/sub/model.ckpt"), "out/sub/checkpoint");
  EXPECT_EQ(ck::checkpoint_state_path("model.ckpt"), "checkpoint");
  EXPECT_EQ(ck::checkpoint_state_path("/model.ckpt"), "/checkpoint");
}

// The files the journal of a prefix may act on: the checkpoint's own, by
// their names in its folder; nothing else of the folder.
TEST(CheckpointNames, FilesAJournalMayReplace) {
  // checkpoint_files returns a predicate over bare names: unpadded shard numbers ("data-3-of-12")
  // are accepted, while names with a directory part, temporary suffixes, the journal itself and
  // incomplete or non-numeric data names are refused.
  const auto files = ck::checkpoint_files("d/model.ckpt-7");
  for (const char* name : {"model.ckpt-7.index", "model.ckpt-7.data-00000-of-00001", "model.ckpt-7.data-3-of-12",
                           "checkpoint"})
    EXPECT_TRUE(files(name)) << name;
  for (const char* name : {"model.ckpt-7.journal", "results.csv", "model.ckpt-7", "model.ckpt-8.index",
                           "model.ckpt-7.index.tmp0123456789abcdef", "model.ckpt-7.data-", "model.ckpt-7.data-0-of-",
                           "model.ckpt-7.data-x-of-1", "d/model.ckpt-7.index", "checkpoint.old0123456789abcdef"})
    EXPECT_FALSE(files(name)) << name;
}

// Index entries and data bytes TensorFlow writes for small tensors.
TEST(CheckpointWriter, GoldenEntriesAndData) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("golden");
  {
    // The writer lives in its own block so that it is destroyed before the reader opens the
    // prefix.
    CheckpointWriter w(prefix);
    w.add("w", tf::DT_FLOAT, {2}, floats({1.0f, 2.0f}));
    w.add("w_half", tf::DT_HALF, {2}, bytes_of({0x00, 0x3c, 0x00, 0x40}));
    w.add("global_step", tf::DT_INT32, {}, bytes_of({0x07, 0, 0, 0}));
    w.finish();
  }
  // The data file is the tensors' bytes joined in add order with no padding: 8 bytes of floats, 4
  // of halves, then 4 of the int32.
  EXPECT_EQ(qtest::read_file(prefix + ".data-00000-of-00001"),
            floats({1.0f, 2.0f}) + bytes_of({0x00, 0x3c, 0x00, 0x40, 0x07, 0, 0, 0}));
  CheckpointReader r(prefix);
  // Header and entries are compared as whole serialized messages, so dtype, shape, offset, size
  // and the masked checksum must all match TensorFlow's output.
  EXPECT_EQ(r.header().SerializeAsString(), bytes_of({0x08, 0x01, 0x1a, 0x02, 0x08, 0x01}));
  ASSERT_EQ(r.entries().size(), 3u);
  // "global_step" sorts before "w" and "w_half", so it comes first although it was added last.
  EXPECT_EQ(r.entries()[0].first, "global_step");  // key order, not add order
  EXPECT_EQ(r.entry("w").SerializeAsString(),
            bytes_of({0x08, 0x01, 0x12, 0x04, 0x12, 0x02, 0x08, 0x02, 0x28, 0x08, 0x35, 0x59,
                      0x3c, 0xe5, 0x35}));
  EXPECT_EQ(r.entry("w_half").SerializeAsString(),
            bytes_of({0x08, 0x13, 0x12, 0x04, 0x12, 0x02, 0x08, 0x02, 0x20, 0x08, 0x28, 0x04,
                      0x35, 0xc2, 0x67, 0xf7, 0x36}));
  // A scalar keeps an empty but present shape.
  std::string scalar = r.entry("global_step").SerializeAsString();
  // Only the leading bytes of the scalar's entry are pinned; the rest of its serialized form is
  // not checked here.
  EXPECT_EQ(scalar.substr(0, 6), bytes_of({0x08, 0x03, 0x12, 0x00, 0x20, 0x0c}));
  EXPECT_EQ(r.read("w"), floats({1.0f, 2.0f}));
  EXPECT_EQ(r.read("global_step"), bytes_of({0x07, 0, 0, 0}));
}

// Every element kind round-trips, with strings in TensorFlow's string layout.
TEST(CheckpointWriter, RoundTripOfEveryKind) {
  qtest::TempDir dir;
  // None of "sub/dir" exists yet; the writer creates it.
  const std::string prefix = dir.file("sub/dir/model.ckpt");  // directories are made
  const std::vector<std::string> words = {"", "a", std::string(200, 'x'), "tail"};
  // Three doubles need 3 * 8 = 24 bytes.
  const std::string doubles(3 * 8, '\x5a');
  {
    CheckpointWriter w(prefix);
    w.add("z/double", tf::DT_DOUBLE, {3}, doubles);
    w.add("bool", tf::DT_BOOL, {2, 2}, bytes_of({1, 0, 0, 1}));
    // A shape with a zero dimension holds no elements, so empty data is accepted.
    w.add("empty", tf::DT_FLOAT, {0, 5}, "");
    // Four words for a 2x2 shape; add_strings checks that count against the shape.
    w.add_strings("names", {2, 2}, words);
    w.add("i64", tf::DT_INT64, {1}, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    w.finish();
  }
  CheckpointReader r(prefix);
  std::vector<std::string> keys;
  for (const auto& [k, e] : r.entries()) keys.push_back(k);
  // Keys come back sorted, so "z/double", added first, is listed last.
  EXPECT_EQ(keys, (std::vector<std::string>{"bool", "empty", "i64", "names", "z/double"}));
  EXPECT_EQ(r.read("z/double"), doubles);
  EXPECT_EQ(r.read("bool"), bytes_of({1, 0, 0, 1}));
  EXPECT_EQ(r.read("empty"), "");
  EXPECT_EQ(r.shape("empty"), (std::vector<int64_t>{0, 5}));
  EXPECT_EQ(r.read_strings("names"), words);
  // Data follows add order: 24 bytes of doubles, 4 of bools and 0 of the empty tensor, then the
  // encoded strings. "i64" therefore starts at 28 plus the size recorded for "names".
  EXPECT_EQ(r.entry("i64").offset(), 24 + 4 + 0 + r.entry("names").size());
  // read() refuses string tensors; their values come through read_strings.
  EXPECT_NE(error_of([&] { r.read("names"); }).find("holds strings"), std::string::npos);
  EXPECT_FALSE(r.contains("nope"));
  // A missing key throws from read() with the name quoted, while contains() just returns false.
  EXPECT_NE(error_of([&] { r.read("nope"); }).find("has no tensor \"nope\""), std::string::npos);
  // Only the two checkpoint files are left, no temporary ones.
  EXPECT_EQ(dir_listing(dir.file("sub/dir")),
            (std::vector<std::string>{"model.ckpt.data-00000-of-00001", "model.ckpt.index"}));
}

// One writer meets every refused call in turn, so a refused add must leave it usable for the next
// case.
TEST(CheckpointWriter, RefusesBadTensorsAndLeavesNothingBehind) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("bad");
  {
    CheckpointWriter w(prefix);
    // "a" is added first so that the "duplicate" case has something to clash with.
    w.add("a", tf::DT_FLOAT, {1}, floats({1.0f}));
    const struct {
      const char* what;
      std::function<void()> call;
      const char* message;
    } cases[] = {
        {"duplicate", [&] { w.add("a", tf::DT_FLOAT, {1}, floats({2.0f})); }, "given twice"},
        {"empty name", [&] { w.add("", tf::DT_FLOAT, {1}, floats({2.0f})); }, "empty name"},
        {"short", [&] { w.add("b", tf::DT_FLOAT, {2}, floats({2.0f})); }, "need 8"},
        {"negative", [&] { w.add("b", tf::DT_FLOAT, {-1}, ""); }, "negative size"},
        {"string", [&] { w.add("b", tf::DT_STRING, {1}, "x"); }, "can't have type DT_STRING"},
        {"ref", [&] { w.add("b", tf::DT_FLOAT_REF, {1}, floats({1.0f})); }, "DT_FLOAT_REF"},
        {"strings", [&] { w.add_strings("b", {3}, {"x"}); }, "its shape needs 3"},
    };
    for (const auto& c : cases) {
      // Each call must throw, and its text must contain the expected fragment.
      EXPECT_NE(error_of(c.call).find(c.message), std::string::npos) << c.what;
    }
    // Abandoned without finish(): nothing stays.
  }
  // Destroying the writer without finish() leaves the whole temp directory empty: no index, data,
  // journal or temporary file remains.
  EXPECT_TRUE(dir_listing(dir.path()).empty());
}

TEST(CheckpointWriter, ReplacesAnExistingCheckpoint) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("m");
  // The second writer replaces the first checkpoint under the same prefix.
  for (float v : {1.0f, 2.0f}) {
    CheckpointWriter w(prefix);
    w.add("v", tf::DT_FLOAT, {}, floats({v}));
    w.finish();
  }
  EXPECT_EQ(CheckpointReader(prefix).read("v"), floats({2.0f}));
  // Two files means only the index and one data file remain after the replacement.
  EXPECT_EQ(dir_listing(dir.path()).size(), 2u);
}

// A file at the journal's name that is no journal of ours is never taken for
// one: a writer refuses to start (and leaves it and the checkpoint as they
// are), a reader reads the checkpoint and leaves the file alone.
TEST(CheckpointWriter, ForeignFileAtTheJournalNameIsLeftAlone) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("m");
  {
    CheckpointWriter w(prefix);
    w.add("v", tf::DT_FLOAT, {}, floats({1.0f}));
    w.finish();
  }
  // Ordinary text is placed where the prefix's journal would go.
  qtest::write_file(ck::journal_filename(prefix), "my notes\n");
  // A snapshot of the whole tree, so any change by the writer or reader shows up as a difference.
  const auto before = qtest::tree_snapshot(dir.path());
  // The writer's constructor itself throws, and its message names the journal path.
  EXPECT_NE(error_of([&] { CheckpointWriter w(prefix); }).find(ck::journal_filename(prefix)), std::string::npos);
  EXPECT_EQ(qtest::tree_snapshot(dir.path()), before);
  // The reader still serves the checkpoint and leaves the foreign file untouched.
  EXPECT_EQ(CheckpointReader(prefix).read("v"), floats({1.0f}));
  EXPECT_EQ(qtest::tree_snapshot(dir.path()), before);
}

// A reader reads the version of the checkpoint that was there when it was
// made, also after a writer has replaced the files.
TEST(CheckpointReader, KeepsTheVersionItOpened) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("m");
  // Each call runs a full writer lifecycle, from construction to finish() to destruction.
  auto write = [&](float v) {
    CheckpointWriter w(prefix);
    w.add("v", tf::DT_FLOAT, {}, floats({v}));
    w.finish();
  };
  write(1.0f);
  const CheckpointReader before(prefix);
  write(2.0f);
  EXPECT_EQ(before.read("v"), floats({1.0f}));
  EXPECT_EQ(CheckpointReader(prefix).read("v"), floats({2.0f}));
}

// While a writer holds the journal, a second writer of the same prefix waits
// for it; the checkpoint is then the second one's, whole.
TEST(CheckpointWriter, SecondWriterWaitsForTheFirst) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("m");
  // Held in a unique_ptr so that the first writer can be destroyed at a chosen point, before the
  // join.
  auto first = std::make_unique<CheckpointWriter>(prefix);
  first->add("v", tf::DT_FLOAT, {}, floats({1.0f}));
  // The second writer is constructed on its own thread and has to wait while the first one holds
  // the journal.
  std::thread second([&] {
    CheckpointWriter w(prefix);
    w.add("v", tf::DT_FLOAT, {}, floats({2.0f}));
    w.finish();
  });
  // Time for the second writer to reach the journal the first one holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first writer finishes and is destroyed, which lets the second go ahead and write 2.0 over
  // it.
  first->finish();
  first.reset();
  second.join();
  EXPECT_EQ(CheckpointReader(prefix).read("v"), floats({2.0f}));
  // No journal or temporary file is left once both writers are done.
  EXPECT_EQ(dir_listing(dir.path()), (std::vector<std::string>{"m.data-00000-of-00001", "m.index"}));
}

TEST(CheckpointState, WriteAndFindLatest) {
  qtest::TempDir dir;
  // dir.file gives an absolute path.
  const std::string prefix = dir.file("model.ckpt-7");
  {
    CheckpointWriter w(prefix);
    w.add("v", tf::DT_FLOAT, {}, floats({1.0f}));
    w.finish();
  }
  ck::write_checkpoint_state(prefix);  // absolute prefix: stays absolute
  // The state file lists the prefix twice, once as the latest path and once among all paths.
  EXPECT_EQ(qtest::read_file(dir.file("checkpoint")),
            "model_checkpoint_path: \"" + prefix + "\"\nall_model_checkpoint_paths: \"" + prefix +
                "\"\n");
  EXPECT_EQ(ck::latest_checkpoint(dir.path()), prefix);

  // A relative prefix is recorded relative to its directory, as TensorFlow reads it.
  qtest::write_file(dir.file("checkpoint"),
                    "model_checkpoint_path: \"model.ckpt-7\"\n"
                    "all_model_checkpoint_paths: \"model.ckpt-7\"\n");
  // A relative path in the state file is resolved against the directory it sits in, and a trailing
  // "/" on that directory gives the same result.
  EXPECT_EQ(ck::latest_checkpoint(dir.path()), dir.file("model.ckpt-7"));
  EXPECT_EQ(ck::latest_checkpoint(dir.path() + "/"), dir.file("model.ckpt-7"));
  qtest::write_file(dir.file("checkpoint"), "model_checkpoint_path: \"gone\"\n");
  // A recorded checkpoint whose files are missing gives "", not an error.
  EXPECT_EQ(ck::latest_checkpoint(dir.path()), "");
  qtest::write_file(dir.file("checkpoint"), "nonsense {");
  // Text that can't be parsed as a state file throws instead.
  EXPECT_NE(error_of([&] { ck::latest_checkpoint(dir.path()); }).find("can't be parsed"),
            std::string::npos);
  // A directory without a state file also gives "".
  EXPECT_EQ(ck::latest_checkpoint(dir.file("nowhere")), "");
}

TEST(CheckpointState, RelativePrefixIsWrittenByItsLastComponent) {
  qtest::TempDir dir;
  std::filesystem::path old = std::filesystem::current_path();
  // The working directory moves into the temp dir so that the relative prefix "out/model.ckpt"
  // resolves there; it is restored before the checks, which use absolute paths.
  std::filesystem::current_path(dir.path());
  {
    CheckpointWriter w("out/model.ckpt");
    w.add("v", tf::DT_FLOAT, {}, floats({1.0f}));
    w.finish();
  }
  // Only the last component, "model.ckpt", is recorded, because latest_checkpoint resolves it
  // against "out".
  ck::write_checkpoint_state("out/model.ckpt");
  std::filesystem::current_path(old);
  EXPECT_EQ(ck::latest_checkpoint(dir.file("out")), dir.file("out/model.ckpt"));
  EXPECT_EQ(qtest::read_file(dir.file("out/checkpoint")),
            "model_checkpoint_path: \"model.ckpt\"\nall_model_checkpoint_paths: \"model.ckpt\"\n");
}

// Our index encoder rebuilds TensorFlow's own index files byte for byte from
// their entries (one data block, two restart points in mlnet_mnist_conv).
TEST(RealCheckpoints, IndexRebuiltByteForByte) {
  QUARLIX_REQUIRE_TESTDATA();
  for (const auto& c : kRealCheckpoints) {
    const std::string path = qtest::testdata(c.prefix) + ".index";
    const std::string original = qtest::read_file(path);
    // Entries come back in key order along with the header.
    auto contents = ck::decode_index(original, path);
    EXPECT_GT(contents.entries.size(), 0u) << c.prefix;
    // Re-encoding what was decoded must give the exact original bytes, block layout and restart
    // points included.
    EXPECT_EQ(ck::encode_index(contents.header, contents.entries), original) << c.prefix;
  }
  auto mlnet = ck::decode_index(
      qtest::read_file(qtest::testdata("table_fixtures/mlnet_mnist_conv/variables.index")), "x");
  // The fixture's known layout: 20 entries, a fixed name at position 15, and a first tensor of
  // rank 4.
  ASSERT_EQ(mlnet.entries.size(), 20u);
  EXPECT_EQ(mlnet.entries[15].first, "Variable_7/Momentum");
  EXPECT_EQ(mlnet.entries[0].second.shape().dim_size(), 4);
}

// Writing the tensors of a real checkpoint again, in the order the saver added
// them, gives TensorFlow's index and data files byte for byte.
TEST(RealCheckpoints, WriterReproducesTensorFlowFiles) {
  QUARLIX_REQUIRE_TESTDATA();
  qtest::TempDir dir;
  for (const auto& c : kRealCheckpoints) {
    if (!c.has_data) continue;
    const std::string original = qtest::testdata(c.prefix);
    CheckpointReader r(original);
    // Entries arrive in key order; a stable sort by offset restores the order the saver wrote them
    // in. Entries with equal offsets, such as empty tensors, keep their key order.
    std::vector<ck::IndexEntry> by_offset = r.entries();
    std::stable_sort(by_offset.begin(), by_offset.end(), [](const auto& a, const auto& b) {
      return a.second.offset() < b.second.offset();
    });
    // The copy is named by the prefix's last component, so the data file names match the
    // original's pattern.
    const std::string copy = dir.file(std::filesystem::path(c.prefix).filename().string());
    {
      CheckpointWriter w(copy);
      for (const auto& [name, e] : by_offset) {
        // Each tensor is added again with its original dtype, shape and bytes.
        w.add(name, e.dtype(), r.shape(name), r.read(name));
      }
      w.finish();
    }
    EXPECT_EQ(qtest::read_file(copy + ".index"), qtest::read_file(original + ".index")) << c.prefix;
    EXPECT_EQ(qtest::read_file(copy + ".data-00000-of-00001"),
              qtest::read_file(original + ".data-00000-of-00001"))
        << c.prefix;
  }
}

// A tensor is read in parts: tensors ending just before, on and after a
// part's end, starting at an odd offset, read back whole, and a damaged byte
// in a later part is still caught by the checksum.
TEST(CheckpointReader, TensorsReadInParts) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("parts");
  // kReadChunk is the size of each part the reader reads at a time.
  const std::size_t part = ck::kReadChunk;
  // Bytes that differ from their neighbours and from one tensor to the next.
  auto pattern = [](std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The value mixes position and seed, so a part read from the wrong place or from another
    // tensor won't match.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return s;
  };
  const struct {
    const char* name;
    std::size_t bytes;
  } tensors[] = {{"a_odd", 3}, {"b_short", part - 1}, {"c_exact", part}, {"d_long", 2 * part + 5}, {"e_tail", 1}};
  {
    CheckpointWriter w(prefix);
    unsigned seed = 1;
    for (const auto& t : tensors) {
      // DT_UINT8 has one byte per element, so the shape equals the byte count.
      w.add(t.name, tf::DT_UINT8, {static_cast<int64_t>(t.bytes)}, pattern(t.bytes, seed++));
    }
    w.finish();
  }
  {
    CheckpointReader r(prefix);
    unsigned seed = 1;
    // EXPECT_TRUE on == keeps a failure from printing these large strings.
    for (const auto& t : tensors) EXPECT_TRUE(r.read(t.name) == pattern(t.bytes, seed++)) << t.name;
  }
  // One byte flipped in the last part of "d_long".
  const std::string data_file = prefix + ".data-00000-of-00001";
  std::string data = qtest::read_file(data_file);
  // The end of "d_long" is its offset plus its 2 * part + 5 bytes; byte d_end - 2, which is 2 *
  // part + 3 into the tensor, lies in its third part.
  const auto d_end = static_cast<std::size_t>(CheckpointReader(prefix).entry("d_long").offset()) + 2 * part + 5;
  data[d_end - 2] ^= 0x10;
  // The file is removed and written anew, so the reader opened afterwards sees a new file.
  std::filesystem::remove(data_file);
  qtest::write_file(data_file, data);
  CheckpointReader r(prefix);
  EXPECT_NE(error_of([&] { r.read("d_long"); }).find("checksum mismatch in tensor \"d_long\""), std::string::npos);
  // "e_tail" (seed 5) still reads, so the damage is reported only for the tensor that holds it.
  EXPECT_TRUE(r.read("e_tail") == pattern(1, 5));
}

TEST(RealCheckpoints, ReadsKnownTensors) {
  QUARLIX_REQUIRE_TESTDATA();
  CheckpointReader r(qtest::testdata("table_fixtures/tfrust_regression/variables"));
  EXPECT_EQ(r.read("b"), bytes_of({0, 0, 0, 0}));
  // The bytes of the trained variable are stored as found in the fixture.
  EXPECT_EQ(r.read("w"), bytes_of({0xdc, 0x9c, 0x5b, 0xbf}));
  CheckpointReader mnist(qtest::testdata("mnist_mlp/tf_mnist/logs/model.ckpt-1999"));
  EXPECT_EQ(mnist.shape("hidden1/weights"), (std::vector<int64_t>{784, 128}));
  EXPECT_EQ(mnist.entry("hidden1/weights").offset(), 516);
  // 784 * 128 floats * 4 bytes = 401408 bytes, starting at offset 516 in the data file.
  EXPECT_EQ(mnist.read("hidden1/weights").size(), 401408u);
  EXPECT_EQ(ck::latest_checkpoint(qtest::testdata("mnist_mlp/tf_mnist/logs")),
            qtest::testdata("mnist_mlp/tf_mnist/logs/model.ckpt-1999"));
}

// Damaged or missing files: each a clear error naming the problem.
TEST(CheckpointReader, DamagedFiles) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("m");
  {
    CheckpointWriter w(prefix);
    w.add("a", tf::DT_FLOAT, {2}, floats({1.0f, 2.0f}));
    w.add("b", tf::DT_FLOAT, {1}, floats({3.0f}));
    w.finish();
  }
  // Clean copies, so each case starts from good files.
  const std::string index = qtest::read_file(prefix + ".index");
  const std::string data = qtest::read_file(prefix + ".data-00000-of-00001");
  // remove_all is used because a case may leave a FIFO or a folder in place of a file.
  auto restore = [&] {
    std::filesystem::remove_all(prefix + ".index");
    std::filesystem::remove_all(prefix + ".data-00000-of-00001");
    qtest::write_file(prefix + ".index", index);
    qtest::write_file(prefix + ".data-00000-of-00001", data);
  };
  std::string flipped_index = index;
  // Any flipped bit in the first block must fail its checksum.
  flipped_index[12] ^= 0x01;  // inside the first data block
  std::string flipped_data = data;
  flipped_data[5] ^= 0x40;  // inside tensor "a"
  // The footer (last 48 bytes: two block handles as varints, padding, magic
  // number) rewritten so that the index block claims to be 60 GB long.
  std::string huge_index_block = index;
  {
    // The walk starts at the footer and skips three varints: the first handle's offset and size,
    // then the index block's offset; its size is what gets replaced.
    const std::size_t footer = index.size() - 48;
    std::size_t pos = footer;
    auto varint = [&] {
      while (static_cast<unsigned char>(index[pos]) & 0x80) ++pos;
      ++pos;
    };
    varint();
    varint();
    varint();  // the index block's offset
    std::string handles = index.substr(footer, pos - footer);
    // 60 << 30 is 64424509440, written as a little-endian base-128 varint: 7 bits per byte, high
    // bit set on every byte but the last.
    for (uint64_t v = uint64_t{60} << 30; ; v >>= 7) {
      handles.push_back(static_cast<char>(v >= 0x80 ? (v & 0x7f) | 0x80 : v));
      if (v < 0x80) break;
    }
    // The handles area is 40 bytes, padded with zeros; the 8 magic bytes after it stay as they
    // were.
    handles.resize(40, '\0');
    huge_index_block.replace(footer, 40, handles);
  }
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string message;
  } cases[] = {
      {"no index", [&] { std::filesystem::remove(prefix + ".index"); },
       "can't open checkpoint index"},
      {"empty index", [&] { qtest::write_file(prefix + ".index", ""); }, "is damaged"},
      {"index cut short", [&] { qtest::write_file(prefix + ".index", index.substr(0, 60)); },
       "is damaged"},
      {"index without its last byte",
       [&] { qtest::write_file(prefix + ".index", index.substr(0, index.size() - 1)); },
       "is damaged"},
      {"index bit flip", [&] { qtest::write_file(prefix + ".index", flipped_index); },
       "is damaged"},
      {"index block size beyond the file",
       [&] { qtest::write_file(prefix + ".index", huge_index_block); },
       "its index block lies outside the file"},
      {"no data file", [&] { std::filesystem::remove(prefix + ".data-00000-of-00001"); },
       "can't open checkpoint data file"},
      {"data cut short",
       [&] { qtest::write_file(prefix + ".data-00000-of-00001", data.substr(0, 6)); },
       "is truncated"},
      {"data bit flip", [&] { qtest::write_file(prefix + ".data-00000-of-00001", flipped_data); },
       "checksum mismatch in tensor \"a\""},
      // Files of another kind are refused at once, never waited on.
      {"a FIFO as the index",
       [&] {
         std::filesystem::remove(prefix + ".index");
         // An ASSERT inside the lambda returns only from the lambda; the failure is still
         // recorded.
         ASSERT_EQ(::mkfifo((prefix + ".index").c_str(), 0600), 0);
       },
       "not a regular file"},
      {"a FIFO as the data file",
       [&] {
         std::filesystem::remove(prefix + ".data-00000-of-00001");
         ASSERT_EQ(::mkfifo((prefix + ".data-00000-of-00001").c_str(), 0600), 0);
       },
       "checkpoint data file " + prefix + ".data-00000-of-00001 is not a regular file"},
      {"a folder as the index",
       [&] {
         std::filesystem::remove(prefix + ".index");
         std::filesystem::create_directory(prefix + ".index");
       },
       "not a regular file"},
  };
  // Each case starts from restored files, then opens a reader and reads "a", so errors raised both
  // when opening and when reading are caught.
  for (const auto& c : cases) {
    restore();
    c.damage();
    std::string err = error_of([&] {
      CheckpointReader r(prefix);
      r.read("a");
    });
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  // The other tensor of a file with a flipped byte still reads.
  restore();
  qtest::write_file(prefix + ".data-00000-of-00001", flipped_data);
  // Damage inside "a" doesn't stop "b" from reading, since checksums are kept per tensor.
  EXPECT_EQ(CheckpointReader(prefix).read("b"), floats({3.0f}));
}

TEST(CheckpointReader, InconsistentEntries) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("m");
  // A data file of 8 bytes holding two floats.
  qtest::write_file(prefix + ".data-00000-of-00001", floats({1.0f, 2.0f}));
  // Builds an entry whose checksum covers the first `size` bytes of that data, so each case breaks
  // exactly one rule.
  auto entry = [](tf::DataType dtype, std::vector<int64_t> shape, int64_t size, int shard) {
    tf::BundleEntryProto e;
    e.set_dtype(dtype);
    auto* s = e.mutable_shape();
    for (auto d : shape) s->add_dim()->set_size(d);
    e.set_size(size);
    e.set_shard_id(shard);
    // Entries store the masked form of the checksum.
    e.set_crc32c(quarlix::crc32c::mask(quarlix::crc32c::value(floats({1.0f, 2.0f}).substr(0, size))));
    return e;
  };
  tf::BundleEntryProto sliced = entry(tf::DT_FLOAT, {2}, 8, 0);
  // A single slice is enough to mark the entry as partitioned.
  sliced.add_slices();
  const struct {
    const char* what;
    tf::BundleEntryProto e;
    const char* message;
  } cases[] = {
      {"size off", entry(tf::DT_FLOAT, {3}, 8, 0), "doesn't fit its type and shape"},
      {"bad shard", entry(tf::DT_FLOAT, {2}, 8, 1), "names data file 1 of 1"},
      {"sliced", sliced, "partitioned"},
      {"resource", entry(tf::DT_RESOURCE, {}, 8, 0), "can't decode"},
  };
  for (const auto& c : cases) {
    // Each case rewrites the index with a single entry "t".
    qtest::write_file(prefix + ".index", ck::encode_index(ck::default_header(), {{"t", c.e}}));
    std::string err = error_of([&] { CheckpointReader(prefix).read("t"); });
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  // A header from a newer format this reader must not guess at.
  tf::BundleHeaderProto newer = ck::default_header();
  // Raising min_consumer to 2 makes the reader refuse the file as soon as it is constructed.
  newer.mutable_version()->set_min_consumer(2);
  qtest::write_file(prefix + ".index", ck::encode_index(newer, {}));
  EXPECT_NE(error_of([&] { CheckpointReader r(prefix); }).find("needs consumer version 2"),
            std::string::npos);
  // Entries handed to the encoder twice are refused.
  EXPECT_NE(error_of([&] {
              // The same key twice is rejected by encode_index itself.
              ck::encode_index(ck::default_header(), {{"t", entry(tf::DT_FLOAT, {2}, 8, 0)},
                                                      {"t", entry(tf::DT_FLOAT, {2}, 8, 0)}});
            }).find("given twice"),
            std::string::npos);
}

TEST(CheckpointReader, BigEndianDataIsSwapped) {
  qtest::TempDir dir;
  const std::string prefix = dir.file("be");
  const std::string stored = bytes_of({0x3f, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00});
  qtest::write_file(prefix + ".data-00000-of-00001", stored);
  tf::BundleHeaderProto header = ck::default_header();
  // BIG endianness makes the reader swap each element by the dtype's size.
  header.set_endianness(tf::BundleHeaderProto::BIG);
  tf::BundleEntryProto e;
  e.set_dtype(tf::DT_FLOAT);
  e.mutable_shape()->add_dim()->set_size(2);
  e.set_size(8);
  // The checksum covers the bytes as stored, before swapping.
  e.set_crc32c(quarlix::crc32c::mask(quarlix::crc32c::value(stored)));
  qtest::write_file(prefix + ".index", ck::encode_index(header, {{"v", e}}));
  EXPECT_EQ(CheckpointReader(prefix).read("v"), floats({1.0f, 2.0f}));
}
