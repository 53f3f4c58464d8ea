/*
 * Checks the binary container that PackHeadJsonBinary::package writes to the path in
 * Config::OUTPUT_FILE. The container is the magic "NPUB", a four-byte big-endian length, the JSON
 * head, a NUL byte, the section bytes, four 0xFF bytes, and any appended debug information.
 * package_raw points the global output path at a temporary directory, runs the packager with
 * stdout captured and reads the file back. split then cuts that file apart for the JSON and byte
 * checks. Other tests cover the JSON text writer, refusal of bad parcels before the output file is
 * opened, and errors on the output path.
 */
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack_util.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/json_text.h"
#include "quarlix/pack/pack_json_binary.h"

using namespace quarlix;
using namespace qtest;

namespace {

// The head JSON that an empty_head parcel with one group at offset 0 must produce, key for key and
// in this order. Its 328 characters set the length field checked in MinimalIsByteExact.
const std::string kEmptyJson =
    "{\"ops\": [], \"groups\": [{\"npu_addr\": 0}], \"input_num\": 0, \"output_num\": 0, "
    "\"group_num\": 1, \"npu_content_len\": 0, \"cpu_content_len\": 0, \"cpu_prepared_len\": 0, "
    "\"ops_content_len\": 0, \"cpu_in_len\": 0, \"cpu_out_len\": 0, \"tmp_content_len\": 0, "
    "\"secure\": false, \"compress\": false, \"compress_bits\": null, \"version\": \"1.0.3\", "
    "\"pb_md5\": \"\"}";

// Splits a container into its JSON text and what follows the 00 byte.
struct Container {
  // The head's JSON text, bytes 8 up to 8 + len.
  std::string json;
  // Everything after the NUL that ends the JSON: the section bytes, the four 0xFF bytes and any
  // appended debug bytes.
  std::string rest;
};
// Reads the length from bytes 4 to 7, most significant byte first; length bytes 00 00 01 48 give 1
// * 256 + 0x48 = 328. The 13-byte minimum is the 8-byte header, the NUL and the four 0xFF bytes.
Container split(const std::string& file) {
  EXPECT_GE(file.size(), 13u);
  EXPECT_EQ(file.substr(0, 4), "NPUB");
  const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(file[i])); };
  const uint32_t len = b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7);
  EXPECT_EQ(file[8 + len], '\0');
  return {file.substr(8, len), file.substr(9 + len)};
}

// Sets the global Config::OUTPUT_FILE, which other tests also overwrite, so it must be set just
// before each package call. Captured stdout holds the memory report and is handed back through
// report when one is given.
std::string package_raw(const Parcel& parcel, const TempDir& dir, std::string* report = nullptr) {
  Config::OUTPUT_FILE = Value(dir.file("model.bin"));
  testing::internal::CaptureStdout();
  PackHeadJsonBinary().package(parcel);
  const std::string out = testing::internal::GetCapturedStdout();
  if (report) *report = out;
  return read_file(dir.file("model.bin"));
}

}  // namespace

// The whole file is fixed: 8 header bytes + 328 JSON bytes + the NUL + four 0xFF bytes = 341. The
// printed report must start with the memory allocation heading.
TEST(Container, MinimalIsByteExact) {
  TempDir dir;
  std::string report;
  const std::string file = package_raw(Parcel(empty_head(), groups_at({0}), {}, ""), dir, &report);
  ASSERT_EQ(kEmptyJson.size(), 328u);
  const std::string expected =
      std::string("NPUB\x00\x00\x01\x48", 8) + kEmptyJson + std::string("\0\xFF\xFF\xFF\xFF", 5);
  EXPECT_EQ(file, expected);
  EXPECT_EQ(file.size(), 341u);
  EXPECT_EQ(report.rfind("Memory allocation info:\n", 0), 0u);
}

TEST(Container, SectionsAndDebugInformation) {
  struct Case {
    Value debug;
    std::string external;
    bool appended;
  };
  // Debug information is appended only when debug_info_enable is truthy and the external bytes are
  // non-empty; the string "yes" counts as truthy here.
  const std::vector<Case> cases = {{Value(true), "zlibbytes", true},
                                   {Value(false), "zlibbytes", false},
                                   {Value(true), "", false},
                                   {Value("yes"), "z", true}};
  for (const auto& c : cases) {
    TempDir dir;
    ParcelHead h = empty_head();
    h.debug_info_enable = c.debug;
    set_content(h.npu_content, h.npu_content_len, std::string("\x01\x00\x02", 3));
    set_content(h.cpu_prepared_content, h.cpu_prepared_len, "cpu");
    set_content(h.ops_content, h.ops_content_len, "ops!");
    // A length with no content bytes: 4096 reaches the JSON but adds nothing to the file.
    h.cpu_content_len = 4096;
    const Parcel parcel(h, groups_at({0}), {}, c.external);
    const std::string file = package_raw(parcel, dir);
    // package and build must give the same bytes, so build can be checked without writing a file.
    EXPECT_EQ(file, PackHeadJsonBinary().build(parcel));
    const Container parts = split(file);
    const std::string body = std::string("\x01\x00\x02", 3) + "cpu" + "ops!" + "\xFF\xFF\xFF\xFF";
    EXPECT_EQ(parts.rest, body + (c.appended ? c.external : ""));
    // The 13 fixed bytes plus the 3 + 3 + 4 = 10 section bytes, plus the external bytes when they
    // are appended.
    EXPECT_EQ(file.size(), 13 + parts.json.size() + 10 + (c.appended ? c.external.size() : 0));
    auto j = nlohmann::json::parse(parts.json);
    EXPECT_EQ(j["npu_content_len"], 3);
    EXPECT_EQ(j["cpu_prepared_len"], 3);
    EXPECT_EQ(j["cpu_content_len"], 4096);
    EXPECT_EQ(j["ops_content_len"], 4);
    // The debug flag steers the appended bytes but never appears in the head.
    EXPECT_FALSE(j.contains("debug_info_enable"));
  }
}

TEST(Container, OpEntriesAndEscaping) {
  TempDir dir;
  // Mixes multi-byte UTF-8 sequences, DEL and a tab to exercise escaping in op names.
  const std::string odd_name = "caf\xC3\xA9/\xF0\x9F\x98\x80\x7F\t";
  auto early_alias = io_op("alias_of_out", "fake_out", Shape{2});
  auto in = io_op("input", "in", Shape{1, 4}, 0);
  auto fake_in = io_op("in_alias", "fake_in", Shape{1, 4});
  auto plain = io_op("plain", "", std::nullopt);
  // An empty Shape is written as an empty list, unlike the std::nullopt given to plain.
  auto out = io_op(odd_name, "out", Shape{}, 64);
  early_alias->set_real_output_op(out);
  ParcelHead h = empty_head();
  h.group_num = 7;  // copied as it is
  h.compress = Value(true);
  h.compress_bits = Value(8);
  h.pb_md5 = "0123456789abcdef0123456789abcdef";
  const std::string file =
      package_raw(Parcel(h, groups_at({0, 320}), {early_alias, in, fake_in, plain, out}, ""), dir);
  const Container parts = split(file);
  EXPECT_NE(parts.json.find("{\"op_name\": \"input\", \"op_id\": 1, \"cpu_addr\": 0, \"shape\": "
                            "[1, 4], \"shape_len\": 2, \"io_type\": 0}"),
            std::string::npos)
      << parts.json;
  EXPECT_NE(parts.json.find("\"op_name\": \"caf\\u00e9/\\ud83d\\ude00\\u007f\\t\", \"op_id\": 4, "
                            "\"cpu_addr\": 64, \"shape\": [], \"shape_len\": 0, \"io_type\": 1"),
            std::string::npos)
      << parts.json;
  for (unsigned char ch : parts.json) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);
  auto j = nlohmann::json::parse(parts.json);
  // Only the in and out roles become op entries. The fake_in, fake_out and role-less ops are left
  // out, so 5 ops give 2 entries.
  ASSERT_EQ(j["ops"].size(), 2u);
  EXPECT_EQ(j["ops"][1]["op_name"], odd_name);
  EXPECT_EQ(j["input_num"], 1);
  EXPECT_EQ(j["output_num"], 1);
  EXPECT_EQ(j["groups"], nlohmann::json::parse(R"([{"npu_addr": 0}, {"npu_addr": 320}])"));
  // group_num is written from the head even though groups has 2 entries.
  EXPECT_EQ(j["group_num"], 7);
  EXPECT_EQ(j["compress"], true);
  EXPECT_EQ(j["compress_bits"], 8);
  EXPECT_EQ(j["pb_md5"], h.pb_md5);
}

TEST(Container, JsonText) {
  struct Case {
    Value v;
    std::string text;
  };
  Mapping m;
  m.set(Value("k"), Value(Sequence{}));
  m.set(Value(3), Value(Mapping{}));
  const std::vector<Case> cases = {
      {Value(), "null"},
      {Value(-12), "-12"},
      {Value(0.1), "0.1"},
      {Value(5.0), "5.0"},
      {Value(1e16), "1e+16"},
      {Value("a\"b\\c\r\n\b\f\x01"), "\"a\\\"b\\\\c\\r\\n\\b\\f\\u0001\""},
      {Value(Sequence{Value(1), Value("x"), Value(true)}), "[1, \"x\", true]"},
      {Value(m), "{\"k\": [], \"3\": {}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::json_dumps(c.v), c.text);
}

TEST(Container, RefusedBeforeTheFileIsTouched) {
  // Each parcel cannot make a valid container; an existing output file keeps
  // its content and no report is printed.
  struct Case {
    std::string what;
    std::function<void(ParcelHead&, OpList&)> spoil;
  };
  // Each case must be caught before the output file is opened: a non-finite float, a length
  // unequal to its content, a name that is not valid UTF-8, and an output op with no shape.
  const std::vector<Case> cases = {
      {"NaN compress_bits", [](ParcelHead& h, OpList&) { h.compress_bits = Value(std::nan("")); }},
      {"infinite compress_bits", [](ParcelHead& h, OpList&) { h.compress_bits = Value(HUGE_VAL); }},
      {"length differs from content",
       [](ParcelHead& h, OpList&) {
         h.npu_content = "abc";
         h.npu_content_len = 2;
       }},
      {"op name not UTF-8",
       [](ParcelHead&, OpList& ops) { ops.push_back(io_op("bad\xFF", "in", Shape{1})); }},
      {"output op without shape",
       [](ParcelHead&, OpList& ops) { ops.push_back(io_op("y", "out", std::nullopt)); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Config::OUTPUT_FILE = Value(dir.file("model.bin"));
    write_file(dir.file("model.bin"), "old");
    ParcelHead h = empty_head();
    OpList ops;
    c.spoil(h, ops);
    testing::internal::CaptureStdout();
    try {
      PackHeadJsonBinary().package(Parcel(h, groups_at({0}), ops, ""));
      // Reaching this line means the bad parcel was accepted.
      ADD_FAILURE() << c.what;
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[ERROR] ", 0), 0u) << c.what << ": " << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_EQ(read_file(dir.file("model.bin")), "old") << c.what;
  }
}

// Open failures must be CompileErrors worded "[Errno N] text: 'path'". Stdout is captured once
// around every case, so no case may print the memory report.
TEST(Container, OutputFileErrors) {
  TempDir dir;
  Parcel parcel(empty_head(), groups_at({0}), {}, "");
  // A directory at the output path gives EISDIR when it is opened for writing.
  ASSERT_EQ(::mkdir(dir.file("a_dir").c_str(), 0700), 0);
  const std::vector<std::pair<std::string, std::string>> paths = {
      {dir.file("no/such/dir/model.bin"), "[Errno 2] No such file or directory"},
      {dir.file("a_dir"), "[Errno 21] Is a directory"},
  };
  testing::internal::CaptureStdout();
  for (const auto& [path, error] : paths) {
    Config::OUTPUT_FILE = Value(path);
    try {
      PackHeadJsonBinary().package(parcel);
      ADD_FAILURE() << path;
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()), error + ": '" + path + "'");
    }
  }
  // A path that is not text (an absent key, a number) is refused, never used
  // as a file descriptor.
  for (const Value& v : {Value(), Value(1)}) {
    Config::OUTPUT_FILE = v;
    EXPECT_THROW(PackHeadJsonBinary().package(parcel), CompileError);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Container, ExistingFileReplacedWhole) {
  TempDir dir;
  // The 5000 old bytes outnumber the new 341, so any leftover tail would show in the size.
  write_file(dir.file("model.bin"), std::string(5000, 'x'));
  const std::string file = package_raw(Parcel(empty_head(), groups_at({0}), {}, ""), dir);
  EXPECT_EQ(file.size(), 341u);
}
