/*
 * These tests check AddrManager, which keeps four running offsets (CPU common, CPU in, CPU out,
 * NPU) shared across calls. assign_size takes a map of *_SIZE counts and advances the matching
 * *_OFFS value. advance does the same with a typed record, and offsets and get_all_addr/get_addr
 * read the same state back. Any call that would move an offset outside the signed 32-bit range is
 * refused with a CompileError, and no region changes. to_addr32 narrows a single value under the
 * same rule and puts the caller's label in the message.
 */
#include "quarlix/support/memmap.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "quarlix/core/errors.h"

namespace quarlix {
namespace {

using AddrMap = AddrManager::AddrMap;

// This is the expected snapshot, with all four offset keys set.
AddrMap offsets(int64_t common, int64_t in, int64_t out, int64_t npu) {
  return {{"CPU_COMMON_OFFS", common}, {"CPU_IN_OFFS", in}, {"CPU_OUT_OFFS", out}, {"NPU_OFFS", npu}};
}

// The offsets as the typed read gives them, in the map's form.
AddrMap typed_offsets() {
  const AddrManager::Offsets o = AddrManager::offsets();
  return offsets(o.cpu_common, o.cpu_in, o.cpu_out, o.npu);
}

// The counts of a size map in the typed form (a missing key counts 0).
AddrManager::Offsets counts_of(const AddrMap& sizes) {
  // Absent keys count 0, so the typed advance leaves those regions where they are, as assign_size
  // does.
  auto count = [&](const char* key) {
    auto it = sizes.find(key);
    return it == sizes.end() ? int64_t{0} : it->second;
  };
  return {count("CPU_COMMON_SIZE"), count("CPU_IN_SIZE"), count("CPU_OUT_SIZE"), count("NPU_SIZE")};
}

// Each test runs in a process of its own, so the map starts at 0 every time.

TEST(AddrManager, StartsAtZero) {
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(0, 0, 0, 0));
}

TEST(AddrManager, SizesAdvanceTheirOwnRegionsUnaligned) {
  // The counts are added exactly as given, with no rounding to an alignment: 24 and 16.
  AddrManager::assign_size({{"NPU_SIZE", 24}, {"CPU_COMMON_SIZE", 16}});
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(16, 0, 0, 24));

  AddrManager::assign_size({{"CPU_IN_SIZE", 3}});
  // Repeated sizes accumulate, so 3 + 5 gives CPU_IN_OFFS 8.
  AddrManager::assign_size({{"CPU_IN_SIZE", 5}});
  AddrManager::assign_size({{"CPU_OUT_SIZE", 7}, {"NPU_SIZE", 1}});
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(16, 8, 7, 25));

  // Counts of any sign are taken as they are.
  AddrManager::assign_size({{"CPU_OUT_SIZE", -2}, {"CPU_COMMON_SIZE", 0}});
  // The out offset falls by 2, from 7 to 5, and the zero count leaves common at 16.
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(16, 8, 5, 25));

  // The typed forms read and advance the same offsets.
  EXPECT_EQ(typed_offsets(), offsets(16, 8, 5, 25));
  // The typed fields run common, in, out, npu, so the offsets become 16+1, 8+2, 5−3 and 25+4.
  AddrManager::advance({1, 2, -3, 4});
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(17, 10, 2, 29));
  EXPECT_EQ(typed_offsets(), offsets(17, 10, 2, 29));
}

TEST(AddrManager, ForeignAndOffsetKeysChangeNothing) {
  // Keys match exactly: offset keys, wrong case, a trailing space and an empty key are all
  // ignored.
  AddrManager::assign_size({{"NPU_OFFS", 5},
                            {"CPU_COMMON_OFFS", 5},
                            {"npu_size", 5},
                            {"NPU_SIZE ", 5},
                            {"", 5}});
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(0, 0, 0, 0));
  AddrManager::assign_size({});
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(0, 0, 0, 0));
}

TEST(AddrManager, GetAddrGivesOnlyKnownOffsetKeys) {
  AddrManager::assign_size({{"NPU_SIZE", 40}, {"CPU_OUT_SIZE", 12}});
  // Only offset keys are returned. The size key is dropped, and a repeated name yields one entry.
  EXPECT_EQ(AddrManager::get_addr({"NPU_OFFS", "NPU_SIZE"}), (AddrMap{{"NPU_OFFS", 40}}));
  EXPECT_EQ(AddrManager::get_addr({"NPU_OFFS", "NPU_SIZE", "NPU_OFFS"}), (AddrMap{{"NPU_OFFS", 40}}));
  // Unknown names are skipped, while a known offset that is still 0 is returned.
  EXPECT_EQ(AddrManager::get_addr({"CPU_OUT_OFFS", "CPU_IN_OFFS", "bogus"}),
            (AddrMap{{"CPU_OUT_OFFS", 12}, {"CPU_IN_OFFS", 0}}));
  EXPECT_EQ(AddrManager::get_addr({}), AddrMap{});
}

TEST(AddrManager, ReturnedMapsAreSnapshots) {
  AddrManager::assign_size({{"NPU_SIZE", 8}});
  // Both maps are copies, so later calls leave them at the values they had when taken.
  const AddrMap one = AddrManager::get_addr({"NPU_OFFS"});
  const AddrMap all = AddrManager::get_all_addr();
  AddrManager::assign_size({{"NPU_SIZE", 16}, {"CPU_COMMON_SIZE", 4}});
  EXPECT_EQ(one.at("NPU_OFFS"), 8);
  EXPECT_EQ(all, offsets(0, 0, 0, 8));
  // NPU grows by 8 + 16 = 24 in the live state, while the earlier copies keep 8.
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(4, 0, 0, 24));
}

TEST(AddrManager, OffsetsBeyondThe32BitRangeAreRefusedWithoutChange) {
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  AddrManager::assign_size({{"CPU_COMMON_SIZE", kMax32 - 1}, {"NPU_SIZE", 4}});
  // Reaching the last representable offset is fine.
  AddrManager::assign_size({{"CPU_COMMON_SIZE", 1}});
  EXPECT_EQ(AddrManager::get_all_addr(), offsets(kMax32, 0, 0, 4));

  struct Case {
    AddrMap sizes;
    const char* error;
  } cases[] = {
      {{{"CPU_COMMON_SIZE", 1}, {"NPU_SIZE", 4}},
       "[ERROR] CPU_COMMON_OFFS 2147483648 exceeds the 32-bit address range"},
      {{{"NPU_SIZE", 4}, {"CPU_IN_SIZE", int64_t{1} << 32}},
       "[ERROR] CPU_IN_OFFS 4294967296 exceeds the 32-bit address range"},
      {{{"CPU_OUT_SIZE", std::numeric_limits<int64_t>::min()}},
       "[ERROR] CPU_OUT_OFFS -9223372036854775808 exceeds the 32-bit address range"},
      {{{"CPU_COMMON_SIZE", std::numeric_limits<int64_t>::max()}},
       "[ERROR] CPU_COMMON_OFFS 2147483647 + 9223372036854775807 exceeds the 32-bit address range"},
      // Regions before the one refused would move: none does.
      {{{"CPU_COMMON_SIZE", -8}, {"CPU_OUT_SIZE", 12}, {"NPU_SIZE", kMax32}},
       "[ERROR] NPU_OFFS 2147483651 exceeds the 32-bit address range"},
  };
  // Both forms of the call refuse alike: the first region that overflows,
  // in the order of the size keys, is named, and nothing changes.
  for (const Case& c : cases) {
    // Each case goes through both entry points, assign_size and advance.
    for (const bool typed : {false, true}) {
      try {
        if (typed)
          AddrManager::advance(counts_of(c.sizes));
        else
          AddrManager::assign_size(c.sizes);
        ADD_FAILURE() << "no error for " << c.error;
      } catch (const CompileError& e) {
        EXPECT_STREQ(e.what(), c.error) << (typed ? "advance" : "assign_size");
      }
      // After each refusal every offset is unchanged, which keeps the next case's start fixed.
      EXPECT_EQ(AddrManager::get_all_addr(), offsets(kMax32, 0, 0, 4));
    }
  }
}

TEST(AddrManager, ToAddr32) {
  EXPECT_EQ(AddrManager::to_addr32(0, "x"), 0);
  // The whole signed 32-bit range is accepted, negatives included.
  EXPECT_EQ(AddrManager::to_addr32(-1, "x"), -1);
  EXPECT_EQ(AddrManager::to_addr32(std::numeric_limits<int32_t>::max(), "x"),
            std::numeric_limits<int32_t>::max());
  EXPECT_EQ(AddrManager::to_addr32(std::numeric_limits<int32_t>::min(), "x"),
            std::numeric_limits<int32_t>::min());
  try {
    // 2^31 is one past the maximum, and the caller's label appears in the message.
    AddrManager::to_addr32(int64_t{1} << 31, "cpu size of op a/b");
    ADD_FAILURE() << "no error";
  } catch (const CompileError& e) {
    EXPECT_STREQ(e.what(), "[ERROR] cpu size of op a/b 2147483648 exceeds the 32-bit address range");
  }
  // The value one below the minimum is refused too.
  EXPECT_THROW(AddrManager::to_addr32(std::numeric_limits<int32_t>::min() - int64_t{1}, "x"),
               CompileError);
}

}  // namespace
}  // namespace quarlix
