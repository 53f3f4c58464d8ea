/*
 * Covers the shared Pack base: the memory report printed by print_parcel_len, the factory that
 * picks a packager by name, the base package that writes nothing, and dump_content's raw files. It
 * also round-trips the group listing through zlib and checks that it ends the container as debug
 * information.
 */
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "pack_util.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/pack/pack_ccode.h"
#include "quarlix/pack/pack_json_binary.h"

using namespace quarlix;
using namespace qtest;

TEST(MemoryReport, LinesAndTotal) {
  struct Case {
    int64_t ops, cpu, npu, in, out, tmp, prepared;
    std::string total;
  };
  // The total adds ops, cpu, npu, in, out and tmp but leaves out prepared. For example, 100 + 2048
  // + 512 + 64 + 16 + 0 = 2740 with the 999 prepared bytes ignored, and 4 + 8 + 16 + 32 + 64 + 128
  // = 252.
  for (const Case& c : {Case{0, 0, 0, 0, 0, 0, 0, "0"}, Case{100, 2048, 512, 64, 16, 0, 999, "2740"},
                        Case{4, 8, 16, 32, 64, 128, 1, "252"}}) {
    ParcelHead h = empty_head();
    h.ops_content_len = c.ops;
    h.cpu_content_len = c.cpu;
    h.npu_content_len = c.npu;
    h.cpu_in_len = c.in;
    h.cpu_out_len = c.out;
    h.tmp_content_len = c.tmp;
    h.cpu_prepared_len = c.prepared;
    testing::internal::CaptureStdout();
    Pack().print_parcel_len(h);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Memory allocation info:\nMem0(ops): " + std::to_string(c.ops) +
                       "\nMem1(data): " + std::to_string(c.cpu) +
                       "\nMem2(instruction): " + std::to_string(c.npu) +
                       "\nMem3(in): " + std::to_string(c.in) + "\nMem4(out): " + std::to_string(c.out) +
                       "\nMem5(tmp content): " + std::to_string(c.tmp) +
                       "\nTotal Memory Size: " + c.total + "\n------------------------\n");
  }
}

TEST(PackFactory, ChoosesByExactType) {
  auto raw = PackFactory::get_packager();
  EXPECT_NE(dynamic_cast<PackHeadJsonBinary*>(raw.get()), nullptr);
  auto raw2 = PackFactory::get_packager("raw");
  EXPECT_NE(dynamic_cast<PackHeadJsonBinary*>(raw2.get()), nullptr);
  // No argument means raw, and each call builds a new packager object.
  EXPECT_NE(raw.get(), raw2.get());
  EXPECT_NE(dynamic_cast<PackCCode*>(PackFactory::get_packager("c_code").get()), nullptr);
  // Names must match exactly: case, surrounding spaces and a dash all make the lookup return null.
  for (const char* other : {"RAW", " raw", "raw ", "c-code", ""})
    EXPECT_EQ(PackFactory::get_packager(other), nullptr) << other;
}

TEST(Pack, BasePackageDoesNothing) {
  TempDir dir;
  Config::OUTPUT_FILE = Value(dir.file("out.bin"));
  Parcel parcel(empty_head(), groups_at({0}), {}, "x");
  testing::internal::CaptureStdout();
  // The base class prints nothing and writes no file, even with external bytes set.
  Pack().package(parcel);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(file_exists(dir.file("out.bin")));
}

TEST(Pack, DumpContentWritesThreeRawFiles) {
  TempDir dir;
  // dump_content writes 0.bin, 1.bin and 2.bin relative to the working directory, so the test
  // moves into the temporary one.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  write_file("0.bin", "a much longer old content");
  ParcelHead h = empty_head();
  set_content(h.ops_content, h.ops_content_len, std::string("op\0s", 4));
  set_content(h.npu_content, h.npu_content_len, "npu");
  // Running twice over a longer old file shows each dump replaces its file whole, leaving no tail
  // of the old content.
  for (int round = 0; round < 2; ++round) Pack().dump_content(h);
  EXPECT_EQ(read_file(dir.file("0.bin")), std::string("op\0s", 4));
  // 1.bin comes from a content that this head leaves empty.
  EXPECT_EQ(read_file(dir.file("1.bin")), "");
  EXPECT_EQ(read_file(dir.file("2.bin")), "npu");
}

TEST(GroupListing, CompressedListingRoundTrip) {
  auto x = new_op("x");
  GroupList groups = groups_at({0});
  groups[0]->ops().push_back(x);
  const std::string listing = groups_listing(groups);
  EXPECT_EQ(listing, "Group index: 1, extended: 1, device: ignore\n" + x->str() +
                         "\n\ntotal groups: 1\n");
  const std::string z = compress_group_listing(listing);
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0xDA);  // level 9
  // Sixteen spare bytes give uncompress room; back_len then shrinks to the real length.
  std::string back(listing.size() + 16, '\0');
  uLongf back_len = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_len,
                       reinterpret_cast<const Bytef*>(z.data()), z.size()),
            Z_OK);
  back.resize(back_len);
  EXPECT_EQ(back, listing);

  // Carried as the container's debug information, it is everything behind
  // the check field.
  TempDir dir;
  Config::OUTPUT_FILE = Value(dir.file("model.bin"));
  ParcelHead h = empty_head();
  h.debug_info_enable = Value(true);
  testing::internal::CaptureStdout();
  PackHeadJsonBinary().package(Parcel(h, groups, {x}, z));
  testing::internal::GetCapturedStdout();
  const std::string file = read_file(dir.file("model.bin"));
  // The JSON is printable text and this head's contents are empty, so the first four 0xFF bytes
  // are the check field.
  const std::size_t tail = file.find("\xFF\xFF\xFF\xFF");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(file.substr(tail + 4), z);
}
