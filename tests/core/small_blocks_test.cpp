#include "quarlix/core/small_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace {

using quarlix::small_blocks::kChunk;
using quarlix::small_blocks::kChunkHeader;
using quarlix::small_blocks::kGrain;
using quarlix::small_blocks::kLargest;
using quarlix::small_blocks::kStep;
using quarlix::small_blocks::obtain;
using quarlix::small_blocks::OnFailure;
using quarlix::small_blocks::Pool;

bool aligned(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

TEST(SmallBlocks, EachSizeGetsABlockOfItsClassOrIsRefused) {
  struct Case {
    std::size_t n;
    std::size_t block;  // 0: the pool refuses it
  };
  const Case cases[] = {
      {0, 16},      {1, 16},      {15, 16},     {16, 16},     {17, 32},
      {32, 32},     {33, 48},     {240, 240},   {241, 256},   {1024, 1024},
      {1025, 1040}, {kLargest - 16, kLargest - 16}, {kLargest - 15, kLargest}, {kLargest, kLargest},
      {kLargest + 1, 0}, {4 * kLargest, 0},
  };
  Pool pool(kStep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    void* p = pool.allocate(c.n);
    if (c.block == 0) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, kGrain));
    EXPECT_TRUE(pool.owns(p));
    EXPECT_EQ(pool.block_size(p), c.block);
    // The whole block is usable.
    std::memset(p, 0xab, c.block);
    EXPECT_TRUE(pool.release(p));
  }
}

// Blocks of every class, taken in turn, freed in part and taken again: none
// overlaps another, and each keeps what was written into it.
TEST(SmallBlocks, BlocksNeverOverlap) {
  Pool pool(4 * kStep);
  struct Held {
    unsigned char* p;
    std::size_t n;
    unsigned char mark;
  };
  std::vector<Held> held;
  unsigned char mark = 0;
  auto take = [&](std::size_t n) {
    auto* p = static_cast<unsigned char*>(pool.allocate(n));
    ASSERT_NE(p, nullptr);
    ++mark;
    std::memset(p, mark, n);
    held.push_back({p, n, mark});
  };
  for (int round = 0; round < 3000; ++round) take(static_cast<std::size_t>(round * 37) % (kLargest + 1));
  // Every third block back; the same number taken again, sizes shuffled.
  std::vector<Held> kept;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i % 3 == 0) {
      EXPECT_TRUE(pool.release(held[i].p));
    } else {
      kept.push_back(held[i]);
    }
  }
  held = kept;
  for (int round = 0; round < 1000; ++round) take(static_cast<std::size_t>(round * 53) % (kLargest + 1));
  for (const Held& h : held) {
    for (std::size_t i = 0; i < h.n; ++i) ASSERT_EQ(h.p[i], h.mark) << "block of " << h.n << " overwritten";
  }
}

// A block given back is the next one of its class, found from its address
// alone, and of no other class.
TEST(SmallBlocks, AReleasedBlockIsReusedByItsOwnClass) {
  struct Case {
    std::size_t first;   // the block given back
    std::size_t second;  // the next request
    bool same;
  };
  const Case cases[] = {
      {48, 48, true}, {48, 33, true}, {16, 0, true}, {256, 241, true},
      {48, 32, false}, {48, 64, false}, {16, 17, false}, {256, 240, false},
  };
  Pool pool(kStep);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    void* a = pool.allocate(c.first);
    void* other = pool.allocate(kLargest - c.first + kGrain);  // some other class, kept
    ASSERT_TRUE(pool.release(a));
    void* b = pool.allocate(c.second);
    EXPECT_EQ(a == b, c.same);
    pool.release(b);
    pool.release(other);
  }
}

TEST(SmallBlocks, OtherPointersAreNotThePools) {
  Pool pool(kStep);
  void* ours = pool.allocate(64);
  ASSERT_NE(ours, nullptr);
  void* from_malloc = std::malloc(64);
  int on_stack = 0;
  static int in_data = 0;
  for (void* p : {from_malloc, static_cast<void*>(&on_stack), static_cast<void*>(&in_data),
                  static_cast<void*>(nullptr)}) {
    EXPECT_FALSE(pool.owns(p));
    EXPECT_FALSE(pool.release(p));
  }
  std::free(from_malloc);
  // A pool that has not reserved its range yet owns nothing either.
  Pool fresh(kStep);
  EXPECT_FALSE(fresh.owns(ours));
  EXPECT_FALSE(fresh.release(ours));
  EXPECT_FALSE(fresh.release(nullptr));
  EXPECT_TRUE(pool.release(ours));
}

// When the range is used up, a class still serves what was given back to it.
TEST(SmallBlocks, AFullPoolRefusesButStillReusesWhatIsGivenBack) {
  Pool pool(kStep);
  const std::size_t per_chunk = (kChunk - kChunkHeader) / kLargest;
  std::vector<void*> all;
  while (void* p = pool.allocate(kLargest)) all.push_back(p);
  EXPECT_EQ(all.size(), kStep / kChunk * per_chunk);
  EXPECT_EQ(pool.allocate(16), nullptr);
  ASSERT_TRUE(pool.release(all[100]));
  EXPECT_EQ(pool.allocate(kLargest), all[100]);
  EXPECT_EQ(pool.allocate(kLargest), nullptr);
  const std::set<void*> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
}

// Blocks taken in one thread and given back in another return to their
// class, also while threads take and give back at once.
TEST(SmallBlocks, BlocksMayBeGivenBackByAnotherThread) {
  Pool pool(32 * kStep);
  std::vector<void*> taken;
  for (int i = 0; i < 500; ++i) taken.push_back(pool.allocate(96));
  std::thread([&] {
    for (void* p : taken) EXPECT_TRUE(pool.release(p));
  }).join();
  std::set<void*> again;
  for (int i = 0; i < 500; ++i) again.insert(pool.allocate(96));
  EXPECT_EQ(again, std::set<void*>(taken.begin(), taken.end()));

  // Four threads each take blocks, mark them, and hand them to the next
  // thread to check and give back.
  constexpr int kThreads = 4;
  constexpr int kBlocks = 2000;
  std::vector<std::vector<unsigned char*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::size_t n = 1 + static_cast<std::size_t>(i * 7 + t) % kLargest;
        auto* p = static_cast<unsigned char*>(pool.allocate(n));
        std::memset(p, t + 1, n);
        made[t].push_back(p);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int from = (t + 1) % kThreads;
      for (int i = 0; i < kBlocks; ++i) {
        unsigned char* p = made[from][i];
        EXPECT_EQ(p[0], from + 1);
        EXPECT_TRUE(pool.release(p));
        void* q = pool.allocate(static_cast<std::size_t>(i) % kLargest);
        EXPECT_TRUE(pool.release(q));
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

// operator new's contract over a pool and a stand-in for malloc that fails
// as often as told to.
struct Other {
  static inline int failures_left = 0;
  static inline int calls = 0;
  static inline std::size_t last_align = 0;
  static inline int handler_calls = 0;
  static inline int handler_frees_after = 0;  // the handler call that "frees memory"
  static inline bool handler_throws = false;
  static inline unsigned char memory[16 * 1024];

  static void* allocate(std::size_t n, std::size_t align) {
    ++calls;
    last_align = align;
    if (failures_left > 0) {
      --failures_left;
      return nullptr;
    }
    return n <= sizeof memory ? memory : nullptr;
  }
  static void handler() {
    ++handler_calls;
    if (handler_throws) throw std::bad_alloc();
    if (handler_calls >= handler_frees_after) failures_left = 0;
  }
  static void reset(int failures, int frees_after, bool throws) {
    failures_left = failures;
    calls = 0;
    last_align = 0;
    handler_calls = 0;
    handler_frees_after = frees_after;
    handler_throws = throws;
  }
};

class SmallBlocksObtain : public ::testing::Test {
 protected:
  void TearDown() override { std::set_new_handler(nullptr); }
};

TEST_F(SmallBlocksObtain, SmallBlocksComeFromThePoolAndTheRestFromTheOther) {
  struct Case {
    std::size_t n;
    std::size_t align;
    bool from_pool;
  };
  const Case cases[] = {
      {0, 16, true}, {8, 8, true}, {kLargest, 16, true}, {kLargest + 1, 16, false}, {4 * kLargest, 16, false},
      // Aligned beyond a block's alignment: never the pool's.
      {16, 32, false}, {64, 64, false}, {256, 4096, false},
  };
  Pool pool(kStep);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " aligned to " << c.align);
    Other::reset(0, 0, false);
    void* p = obtain<OnFailure::kThrow>(pool, c.n, c.align, Other::allocate);
    EXPECT_EQ(pool.owns(p), c.from_pool);
    EXPECT_EQ(Other::calls, c.from_pool ? 0 : 1);
    if (!c.from_pool) {
      EXPECT_EQ(p, Other::memory);
      EXPECT_EQ(Other::last_align, c.align);
    }
  }
}

TEST_F(SmallBlocksObtain, WhenNothingIsLeftTheHandlerRunsOrTheAnswerIsAFailure) {
  struct Case {
    const char* name;
    bool handler;
    int frees_after;  // handler calls until memory comes free
    bool handler_throws;
    // What the throwing and the nothrow form do.
    bool throws;
    bool null;
    int handler_calls;
  };
  const Case cases[] = {
      {"no handler", false, 0, false, true, true, 0},
      {"handler frees memory at once", true, 1, false, false, false, 1},
      {"handler frees memory on its third call", true, 3, false, false, false, 3},
      {"handler gives up with bad_alloc", true, 0, true, true, true, 1},
  };
  // A full pool: every request goes on to the other.
  Pool pool(kStep);
  while (pool.allocate(16) != nullptr) {
  }
  for (const Case& c : cases) {
    for (const OnFailure form : {OnFailure::kThrow, OnFailure::kNull}) {
      SCOPED_TRACE(::testing::Message() << c.name << (form == OnFailure::kThrow ? " (throwing)" : " (nothrow)"));
      std::set_new_handler(c.handler ? Other::handler : nullptr);
      Other::reset(1000, c.frees_after, c.handler_throws);
      void* p = nullptr;
      bool threw = false;
      try {
        p = form == OnFailure::kThrow ? obtain<OnFailure::kThrow>(pool, 16, 16, Other::allocate)
                                      : obtain<OnFailure::kNull>(pool, 16, 16, Other::allocate);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      if (form == OnFailure::kThrow) {
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(p == nullptr, c.throws);
      } else {
        EXPECT_FALSE(threw);
        EXPECT_EQ(p == nullptr, c.null);
      }
      if (p != nullptr) {
        EXPECT_EQ(p, Other::memory);
      }
      EXPECT_EQ(Other::handler_calls, c.handler_calls);
    }
  }
}

// After the handler has run, a block given back to the pool meanwhile is
// found again.
TEST_F(SmallBlocksObtain, AfterTheHandlerThePoolIsTriedAgain) {
  static Pool pool(kStep);
  static void* spare = nullptr;
  std::vector<void*> all;
  while (void* p = pool.allocate(32)) all.push_back(p);
  spare = all.back();
  std::set_new_handler([] {
    pool.release(spare);
    std::set_new_handler(nullptr);
  });
  Other::reset(1000, 0, false);
  EXPECT_EQ(obtain<OnFailure::kThrow>(pool, 32, 16, Other::allocate), spare);
}

}  // namespace
