// The pipeline's helpers: ordering a list by program positions (the result
// of a stable sort by key, whether the keys are counted or compared) and
// finding op names among the configured outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/pipeline/pipeline_util.h"

using quarlix::pipeline_detail::OutputName;
using quarlix::pipeline_detail::OutputNameIndex;
using quarlix::pipeline_detail::stable_by_key;

namespace {

// What std::stable_sort gives for items "i" (their place) with `keys`.
std::vector<std::string> reference(const std::vector<int64_t>& keys) {
  std::vector<std::pair<int64_t, std::string>> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(keys[i], std::to_string(i));
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& p : pairs) out.push_back(p.second);
  return out;
}

std::vector<std::string> ordered(const std::vector<int64_t>& keys) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < keys.size(); ++i) items.push_back(std::to_string(i));
  return stable_by_key(std::move(items), keys);
}

}  // namespace

TEST(StableByKey, SmallCases) {
  const std::vector<std::vector<int64_t>> cases = {
      {},
      {7},
      {0, 1, 2, 3},
      {3, 2, 1, 0},
      {2, 0, 2, 1, 0, 2},                   // equal keys keep their order
      {5, -3, 0, -3},                       // negative keys
      {0, 1000000000000, 5, -7, 5},         // a range far wider than the list
      {INT64_MAX, INT64_MIN, 0, INT64_MAX}, // the widest range there is
  };
  for (const auto& keys : cases) {
    std::string shown;
    for (int64_t k : keys) shown += std::to_string(k) + " ";
    EXPECT_EQ(ordered(keys), reference(keys)) << "keys " << shown;
  }
}

// Many lists, their keys drawn from ranges narrower and wider than the
// list (both ways of ordering), with many repeats in the narrow ones.
TEST(StableByKey, AgreesWithAStableSort) {
  std::mt19937_64 random(29);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 2 + random() % 300;
    const int64_t width = round % 3 == 0 ? 1 + static_cast<int64_t>(random() % 8)
                          : round % 3 == 1 ? static_cast<int64_t>(4 * n + 64)
                                           : static_cast<int64_t>(1000 * n);
    std::vector<int64_t> keys(n);
    for (int64_t& k : keys) k = 100 + static_cast<int64_t>(random() % static_cast<uint64_t>(width));
    ASSERT_EQ(ordered(keys), reference(keys)) << "round " << round << ", " << n << " keys below " << width;
  }
}

// Few names (compared one by one) and many (hashed): every name once, in
// order of first mention, the entries that are no names left out; a name
// that differs only in length or in its last character is not found, nor
// one whose length is 64 or 128 away from a configured name's (a long
// configured name is found all the same).
TEST(OutputNameIndex, FindsEachConfiguredNameOnce) {
  const std::string long_name = "out/" + std::string(66, 'x');  // 70 characters
  for (const int count : {1, 3, 8, 9, 40}) {
    std::vector<OutputName> outputs;
    for (int i = 0; i < count; ++i) {
      outputs.push_back({"out" + std::to_string(i), true});
      outputs.push_back({"0", false});                      // an index, no name
      if (i % 3 == 0) outputs.push_back({"out0", true});  // mentioned again
    }
    outputs.push_back({long_name, true});
    const OutputNameIndex index(outputs);
    ASSERT_EQ(index.size(), static_cast<std::size_t>(count) + 1) << count << " names";
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(index.find("out" + std::to_string(i)), static_cast<std::size_t>(i)) << count << " names";
    EXPECT_EQ(index.find(long_name), static_cast<std::size_t>(count)) << count << " names";
    const std::string far_lengths[] = {"out0" + std::string(64, 'x'), "out0" + std::string(128, 'x'),
                                       "out/xx", long_name + std::string(64, 'x')};
    for (const std::string& absent : far_lengths)
      EXPECT_EQ(index.find(absent), OutputNameIndex::npos) << count << " names, " << absent;
    for (const char* absent : {"out", "out0x", "0", "", "ouT0"})
      EXPECT_EQ(index.find(absent), OutputNameIndex::npos) << count << " names, " << absent;
  }
}
