#include "common/bufpool/bufpool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

namespace orvane::bufpool {
namespace {

TEST(Pool, GetPicksTheSmallestClass) {
  struct Case {
    std::ptrdiff_t size;
    size_t cap;
    bool pooled;
  };
  for (const Case& tc : {Case{1, 64, true}, Case{64, 64, true}, Case{65, 128, true},
                         Case{1000, 1024, true}, Case{16384, 16384, true}, Case{16385, 32768, true},
                         Case{65536, 65536, true}, Case{65537, 65537, false}}) {
    SCOPED_TRACE(tc.size);
    auto a = NewAllocator();
    Block b = a->Get(tc.size);
    EXPECT_EQ(b.size(), static_cast<size_t>(tc.size));
    EXPECT_EQ(b.capacity(), tc.cap);
    EXPECT_EQ(b.Pooled(), tc.pooled);
  }
  auto a = NewAllocator();
  Block empty = a->Get(0);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_TRUE(a->Put(std::move(empty)).has_value());
  try {
    a->Get(-1);
    FAIL() << "negative size must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "alloc.Get: len out of range");
  }
}

TEST(Pool, PutRulesByCapacity) {
  struct Case {
    const char* name;
    size_t cap;
    bool issued;   // made by the allocator's Get
    bool error;    // "allocator Put() incorrect buffer size"
    int lands_in;  // class whose free list grows, -1 for none
  };
  for (const Case& tc : {
           Case{"issued 4096", 4096, true, false, 6},
           Case{"issued 64", 64, true, false, 0},
           Case{"issued 65536", 65536, true, false, 10},
           Case{"not a power of two", 100, false, true, -1},
           Case{"power of two below 64", 32, false, false, -1},
           Case{"above the largest class", 131072, false, false, -1},
           // Foreign storage of a class size is refused: handing it out later would give two
           // owners the same memory.
           Case{"foreign 4096", 4096, false, false, -1},
       }) {
    SCOPED_TRACE(tc.name);
    auto a = NewAllocator();
    Block b = tc.issued ? a->Get(static_cast<std::ptrdiff_t>(tc.cap)) : Block::Unpooled(10, tc.cap);
    ASSERT_EQ(b.capacity(), tc.cap);
    uint8_t* p = b.data();
    Status st = a->Put(std::move(b));
    EXPECT_EQ(!st.has_value(), tc.error);
    if (tc.error) {
      EXPECT_EQ(st.error().Text(), "allocator Put() incorrect buffer size");
    }
    for (int c = 0; c < static_cast<int>(kClassCount); c++) {
      EXPECT_EQ(a->FreeCount(c), c == tc.lands_in ? 1u : 0u) << "class " << c;
    }
    if (tc.lands_in >= 0) {
      Block again = a->Get(static_cast<std::ptrdiff_t>(tc.cap));
      EXPECT_EQ(again.data(), p) << "the returned block is reused";
    }
  }
}

TEST(Pool, BlocksFromAnotherAllocatorAreNotAdopted) {
  auto a = NewAllocator();
  auto other = NewAllocator();
  Block b = other->Get(2048);
  EXPECT_TRUE(a->Put(std::move(b)).has_value());
  EXPECT_EQ(a->FreeCount(5), 0u);
  EXPECT_EQ(other->FreeCount(5), 1u) << "it went home to its own allocator";
}

TEST(Pool, ReuseKeepsOldBytesAndDestructorReturns) {
  auto a = NewAllocator();
  uint8_t* p;
  {
    Block b = a->Get(100);
    std::memset(b.data(), 0xAB, b.size());
    p = b.data();
  }  // released by its destructor
  EXPECT_EQ(a->FreeCount(1), 1u);
  Block b = a->Get(128);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.data()[99], 0xAB) << "blocks are not cleared on reuse";
}

// After a burst the shared lists hold the peak; Trim frees all but a cache's worth of each class
// (4 blocks of 64 KiB, 64 of 64 bytes), and what is kept is still handed out again.
TEST(Pool, TrimGivesTheBurstBack) {
  auto a = NewAllocator();
  {
    std::vector<Block> burst;
    for (int i = 0; i < 100; i++) burst.push_back(a->Get(65536));
    for (int i = 0; i < 100; i++) burst.push_back(a->Get(64));
  }
  ASSERT_EQ(a->FreeCount(10), 100u);
  ASSERT_EQ(a->FreeCount(0), 100u);
  EXPECT_EQ(a->Trim(), 96u * 65536 + 36u * 64);
  EXPECT_EQ(a->FreeCount(10), 4u);
  EXPECT_EQ(a->FreeCount(0), 64u);
  EXPECT_EQ(a->Trim(), 0u) << "nothing beyond the kept blocks";
  Block b = a->Get(65536);
  EXPECT_EQ(a->FreeCount(10), 3u) << "a kept block is reused";
}

TEST(Pool, DefaultAllocatorReusesOnTheSameThreadAndIsThreadSafe) {
  uint8_t* p;
  {
    Block b = Get(16384);
    p = b.data();
  }
  Block again = Get(16000);
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again.capacity(), 16384u);

  // Blocks made on one thread and released on another: every block ends up back exactly once
  // (a double free or a lost block shows up under the sanitizers).
  std::vector<Block> handed;
  for (int i = 0; i < 2000; i++) handed.push_back(Get(64 << (i % 11)));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    std::vector<Block> mine;
    for (size_t i = t; i < handed.size(); i += 8) mine.push_back(std::move(handed[i]));
    ts.emplace_back([m = std::move(mine)]() mutable {
      m.clear();
      for (int i = 0; i < 5000; i++) {
        Block b = Get(1 + (i * 37) % 65536);
        b.data()[0] = static_cast<uint8_t>(i);
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST(Pool, GrowableBuffersComeBackEmpty) {
  ByteBuffer* raw;
  {
    ByteBufferPtr b = GetBuffer();
    b->WriteString("hello");
    uint8_t two[2];
    EXPECT_EQ(b->Read(two), 2u);
    raw = b.get();
    PutBuffer(std::move(b));
  }
  ByteBufferPtr b = GetBuffer();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b->Len(), 0u);
  b->WriteString("x");
  EXPECT_EQ(b->Bytes().size(), 1u);
  EXPECT_EQ(b->Bytes()[0], 'x');
}

}  // namespace
}  // namespace orvane::bufpool
