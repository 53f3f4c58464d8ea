// The compact storage of the op model: the open-addressing entry index and
// the op fields made on first write.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarlix/ops/core/address_index.h"
#include "quarlix/ops/core/lazy_fields.h"

using quarlix::EntryIndex;
using quarlix::LazyMap;
using quarlix::LazyValue;
using quarlix::OpWords;

namespace {

struct IntHash {
  std::size_t operator()(int k) const noexcept { return static_cast<std::size_t>(k); }
};
// Every key in one slot: each lookup probes past all the others.
struct OneSlot {
  std::size_t operator()(int) const noexcept { return 0; }
};

// Adds `keys` in turn (entry i stands for keys[i]) and checks every answer
// against a std::map of first entries.
template <class Hash>
void check_index(const std::vector<int>& keys) {
  EntryIndex<int, Hash> index;
  auto key_of = [&](uint32_t e) { return keys[e]; };
  std::map<int, uint32_t> first;
  for (uint32_t e = 0; e < keys.size(); ++e) {
    const auto known = first.find(keys[e]);
    const uint32_t before = index.add(e, key_of);
    if (known == first.end()) {
      EXPECT_EQ(before, index.NONE) << "entry " << e;
      first.emplace(keys[e], e);
    } else {
      EXPECT_EQ(before, known->second) << "entry " << e;
    }
  }
  EXPECT_EQ(index.size(), first.size());
  for (const auto& [key, entry] : first) EXPECT_EQ(index.find(key, key_of), entry) << "key " << key;
  for (int absent : {-1, -1000, 1 << 30}) EXPECT_EQ(index.find(absent, key_of), index.NONE);
}

}  // namespace

TEST(OpsCoreEntryIndex, FindsTheFirstEntryOfEveryKey) {
  struct Case {
    const char* what;
    std::vector<int> keys;
  };
  std::vector<int> many, repeated;
  for (int k = 0; k < 5000; ++k) many.push_back(k * 7919);
  for (int k = 0; k < 300; ++k) repeated.push_back(k % 37);
  const std::vector<Case> cases{
      {"none", {}},
      {"one", {5}},
      {"repeats", {3, 3, 4, 3, 4}},
      {"past the first table and many growths", many},
      {"more entries than keys", repeated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check_index<IntHash>(c.keys);
  }
  SCOPED_TRACE("every key in one slot");
  std::vector<int> colliding;
  for (int k = 0; k < 200; ++k) colliding.push_back(k % 150);
  check_index<OneSlot>(colliding);
}

TEST(OpsCoreEntryIndex, ReserveKeepsWhatIsRecorded) {
  std::vector<const void*> keys;
  std::vector<int> objects(100);
  for (int& o : objects) keys.push_back(&o);
  quarlix::AddressIndex index;
  auto key_of = [&](uint32_t e) { return keys[e]; };
  EXPECT_EQ(index.find(keys[0], key_of), index.NONE);
  for (uint32_t e = 0; e < 10; ++e) index.add(e, key_of);
  index.reserve(5000, key_of);
  for (uint32_t e = 10; e < keys.size(); ++e) index.add(e, key_of);
  EXPECT_EQ(index.size(), keys.size());
  for (uint32_t e = 0; e < keys.size(); ++e) EXPECT_EQ(index.find(keys[e], key_of), e);
}

// A set of addresses holds each once, through growth, nulls included.
TEST(OpsCoreAddressSet, HoldsEachAddressOnce) {
  std::vector<int> objects(5000);
  quarlix::AddressSet set;
  EXPECT_FALSE(set.contains(&objects[0]));
  for (int& o : objects) EXPECT_TRUE(set.insert(&o));
  EXPECT_TRUE(set.insert(nullptr));
  for (std::size_t i = 0; i < objects.size(); i += 3) EXPECT_FALSE(set.insert(&objects[i])) << i;
  EXPECT_FALSE(set.insert(nullptr));
  EXPECT_EQ(set.size(), objects.size() + 1);
  for (const int& o : objects) EXPECT_TRUE(set.contains(&o));
  const int outside = 0;
  EXPECT_FALSE(set.contains(&outside));
}

TEST(OpsCoreLazyFields, MapIsMadeOnlyByAWrite) {
  LazyMap<std::string, int> m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.count("a"), 0u);
  EXPECT_EQ(m.find("a"), m.end());
  EXPECT_EQ(m.begin(), m.end());
  // Reads of two unmade maps see the same empty map.
  LazyMap<std::string, int> other;
  EXPECT_EQ(&m.get(), &other.get());

  m["a"] = 1;
  m.make()["b"] = 2;
  EXPECT_FALSE(m.empty());
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.find("b")->second, 2);
  EXPECT_NE(&m.get(), &other.get());
  EXPECT_TRUE(other.empty());
}

TEST(OpsCoreLazyFields, ValueIsMadeByTheFirstNonEmptyWrite) {
  using Words = std::vector<double>;
  LazyValue<Words> v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.size(), 0u);
  v = Words{};
  EXPECT_TRUE(v.empty());
  const Words& empty_read = v;
  EXPECT_TRUE(empty_read.empty());

  v = Words{1.0, 2.0};
  EXPECT_EQ(v.size(), 2u);
  EXPECT_TRUE(v == (Words{1.0, 2.0}));
  // Once made, it stays made: a reference read earlier sees later writes.
  const Words& made = v;
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(&made, &v.get());
  EXPECT_EQ(made.capacity(), 0u);  // its memory is given back
  v = Words{};
  v = Words{3.0};
  EXPECT_EQ(made, (Words{3.0}));
}

TEST(OpsCoreLazyFields, WordsHoldTheirLengthAndCopyDeeply) {
  OpWords w;
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.begin(), w.end());
  EXPECT_TRUE(w == std::vector<int64_t>{});
  EXPECT_THROW(w.at(0), std::out_of_range);

  w = {4, -5, 6};
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1], -5);
  EXPECT_TRUE(w == (std::vector<int64_t>{4, -5, 6}));
  EXPECT_FALSE(w == (std::vector<int64_t>{4, -5}));

  OpWords copy = w;
  copy.at(0) = 40;
  EXPECT_EQ(w[0], 4);
  EXPECT_EQ(copy[0], 40);
  EXPECT_FALSE(copy == w);
  EXPECT_THROW(copy.at(3), std::out_of_range);

  const OpWords& same = copy;
  copy = same;  // assigning an op its own words keeps them
  EXPECT_EQ(copy.size(), 3u);
  const std::vector<int64_t> none;
  copy.assign(none.begin(), none.end());
  EXPECT_TRUE(copy.empty());
  w.clear();
  EXPECT_TRUE(w.empty());
  OpWords moved = OpWords{7};
  EXPECT_TRUE(moved == std::vector<int64_t>{7});

  // A range within the op's own words, and a range that can be read once.
  OpWords own = {1, 2, 3, 4};
  own.assign(own.begin() + 1, own.end() - 1);
  EXPECT_TRUE(own == (std::vector<int64_t>{2, 3}));
  std::istringstream text("8 -9 10");
  own.assign(std::istream_iterator<int64_t>(text), std::istream_iterator<int64_t>());
  EXPECT_TRUE(own == (std::vector<int64_t>{8, -9, 10}));
}
