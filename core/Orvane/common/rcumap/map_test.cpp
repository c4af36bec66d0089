/*
 * Exercises a concurrent hash map from its tag-byte arithmetic up to resizes under many threads.
 * Most single-threaded layout tests use keys that act as their own hash, so a test chooses the
 * root bucket and tag of an entry and can predict chain lengths, slot order and the exact store
 * that triggers a resize. A peer struct reads the table's seed, shape and resize bit, which the
 * tests compare with the statistics the map reports. The threaded tests count mismatches in
 * atomics or keep results per thread, and check them after joining.
 */
#include "common/rcumap/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane::rcumap {

// Declared outside the unnamed namespace, so it has one name across translation units that the map
// can refer to.
struct MapTestPeer {
  template <class M>
  static uint64_t Seed(M& m) {
    // The pointer from table_ is dereferenced unchecked below, so a table has to exist by then;
    // this call comes first for that reason.
    m.Size();
    return m.table_.load()->seed;
  }
  // Reads one flag and never touches the table, so a test can poll it from another thread while a
  // resize is running.
  template <class M>
  static bool Resizing(M& m) {
    return (m.resize_ctl_.load() & detail::kResizeBit) != 0;
  }
  template <class M>
  static std::pair<size_t, size_t> Shape(M& m) {
    m.Size();
    // The pointer is loaded once, so both numbers describe the same table even if a resize
    // replaces it in between.
    auto* t = m.table_.load();
    return {t->n, t->nstripes};
  }
};

namespace {

// The key is its own hash: bits 7 and up pick the root bucket, the low 7 bits are the tag.
struct IdentityHasher {
  // The first argument is ignored, so placement depends on the key alone and stays predictable
  // whatever is passed there.
  uint64_t operator()(uint64_t, uint64_t k) const { return k; }
};
using IdMap = Map<uint64_t, int, IdentityHasher>;

// The bucket number has bits 7 to 19, so it must stay below 8192 or it runs into the serial. Keys
// that differ only in serial share a root bucket, before and after a growth from 32 to 64 roots.
// For example, KeyIn(3, 1, 0x15) is 0x100000 | 0x180 | 0x15 = 0x100195.
uint64_t KeyIn(uint64_t bucket, uint64_t serial, uint8_t tag = 1) {
  return (serial << 20) | (bucket << 7) | tag;
}

TEST(MapTagTest, CandidatesAndEmptySlots) {
  // Slots 0..4 hold tags 0x92, 0x95, empty, 0x95, empty.
  uint64_t w = 0x92ull | (0x95ull << 8) | (0x95ull << 24);
  // XOR turns each byte equal to 0x95 into zero: slots 0 to 4 become 0x07, 0, 0x95, 0, 0x95, so
  // slots 1 and 3 are marked.
  uint64_t marks = detail::MarkZeroBytes(w ^ detail::Broadcast(0x95));
  std::vector<int> cand;
  // marks &= marks - 1 clears the lowest set bit, so candidates come out in ascending slot order.
  for (; marks; marks &= marks - 1) cand.push_back(detail::FirstMarkedByteIndex(marks));
  EXPECT_EQ(cand, (std::vector<int>{1, 3}));
  // Used slots have their top bit set and an empty one is zero, so inverting the word leaves that
  // bit set in empty slots; slot 2 is the first of them.
  EXPECT_EQ(detail::FirstMarkedByteIndex(~w & detail::kMetaMask), 2);

  // 0x94 just above a true 0x95 match is marked too (a false positive confirmed by key).
  uint64_t w2 = 0x95ull | (0x94ull << 8);
  // XOR leaves 0x00 in byte 0 and 0x01 in byte 1, and a 0x01 directly above a zero byte is marked
  // along with it.
  marks = detail::MarkZeroBytes(w2 ^ detail::Broadcast(0x95));
  cand.clear();
  for (; marks; marks &= marks - 1) cand.push_back(detail::FirstMarkedByteIndex(marks));
  EXPECT_EQ(cand, (std::vector<int>{0, 1}));

  // Index 0 is the least significant byte, so index 2 is the 0x33.
  EXPECT_EQ(detail::SetByte(0x1122334455ull, 0xAB, 2), 0x1122AB4455ull);
}

// Repeats the false mark through the public calls: a lookup has to compare keys and go on to the
// next candidate instead of trusting the mark.
TEST(MapTagTest, FalseMarkRejectedByKey) {
  IdMap m;
  uint64_t a = KeyIn(3, 1, 0x15);  // tag 0x95
  uint64_t b = KeyIn(3, 2, 0x14);  // tag 0x94, lands in slot 1 above a
  m.Store(a, 1);
  m.Store(b, 2);
  EXPECT_EQ(m.Load(a), std::make_pair(1, true));
  EXPECT_EQ(m.Load(b), std::make_pair(2, true));
  // Same bucket and tag as a, so its slot is a candidate, yet the key differs and the lookup must
  // report a miss.
  EXPECT_EQ(m.Load(KeyIn(3, 3, 0x15)), std::make_pair(0, false));
}

TEST(MapTest, FreshMapStatsText) {
  Map<std::string, int> m;
  auto [v, ok] = m.Load("absent");
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 0);
  // The capacity is 32 root buckets times 5 slots. The comparison is on the whole text, so a
  // change in spacing or field order fails here too.
  EXPECT_EQ(m.Stats().ToString(),
            "MapStats{\n"
            "RootBuckets:  32\n"
            "TotalBuckets: 32\n"
            "EmptyBuckets: 32\n"
            "Capacity:     160\n"
            "Size:         0\n"
            "Counter:      0\n"
            "CounterLen:   8\n"
            "MinEntries:   0\n"
            "MaxEntries:   0\n"
            "TotalGrowths: 0\n"
            "TotalShrinks: 0\n"
            "}\n");
}

TEST(MapTest, PointOperations) {
  Map<std::string, int> m;
  // The flag tells whether the key was already there: the first call stores 1, the second returns
  // that 1 and discards its 2.
  EXPECT_EQ(m.LoadOrStore("a", 1), std::make_pair(1, false));
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));
  // With no old value the new one is returned with false; on the second call the old 5 comes back
  // although 6 is now stored.
  EXPECT_EQ(m.LoadAndStore("b", 5), std::make_pair(5, false));
  EXPECT_EQ(m.LoadAndStore("b", 6), std::make_pair(5, true));
  EXPECT_EQ(m.Load("b"), std::make_pair(6, true));

  int calls = 0;
  auto fn = [&] {
    ++calls;
    return 9;
  };
  EXPECT_EQ(m.LoadOrStoreFn("a", fn), std::make_pair(1, true));
  EXPECT_EQ(m.LoadOrStoreFn("c", fn), std::make_pair(9, false));
  // The function ran for "c" but not for "a", which was present.
  EXPECT_EQ(calls, 1);

  // A true flag from the callback cancels the store, so the 4 is dropped and the key stays absent.
  EXPECT_EQ(m.LoadOrCompute("d", [] { return std::make_pair(4, true); }), std::make_pair(0, false));
  EXPECT_EQ(m.Load("d"), std::make_pair(0, false));
  EXPECT_EQ(m.LoadOrCompute("d", [] { return std::make_pair(4, false); }),
            std::make_pair(4, false));

  EXPECT_EQ(m.LoadAndDelete("d"), std::make_pair(4, true));
  EXPECT_EQ(m.LoadAndDelete("d"), std::make_pair(0, false));
  m.Delete("c");
  EXPECT_EQ(m.Load("c"), std::make_pair(0, false));
  EXPECT_EQ(m.Size(), 2);
}

// The rows share one map and must run in this order: "p" goes from 1 to 7 and is then deleted. A
// delete hands back the removed value with false, while a keep ignores the value the callback
// gives. Keep and delete on an absent key leave it absent.
TEST(MapTest, ComputeDecisions) {
  Map<std::string, int> m;
  m.Store("p", 1);
  struct Case {
    const char* key;
    ComputeOp op;
    int give;
    std::pair<int, bool> want;
    std::pair<int, bool> after;
  };
  const Case cases[] = {
      {"p", ComputeKeep, 7, {1, true}, {1, true}},
      {"p", ComputeStore, 7, {7, true}, {7, true}},
      {"p", ComputeDelete, 0, {7, false}, {0, false}},
      {"q", ComputeStore, 3, {3, true}, {3, true}},
      {"r", ComputeKeep, 3, {0, false}, {0, false}},
      {"s", ComputeDelete, 3, {0, false}, {0, false}},
  };
  for (const auto& c : cases) {
    auto got = m.Compute(c.key, [&](int old, bool) { return std::make_pair(c.give, c.op); });
    EXPECT_EQ(got, c.want) << c.key << " op " << c.op;
    EXPECT_EQ(m.Load(c.key), c.after) << c.key;
  }
}

TEST(MapTest, CollidingKeysAreDistinct) {
  IdMap m;
  // Same root bucket and same tag: only the key comparison tells them apart.
  uint64_t a = KeyIn(4, 1, 7), b = KeyIn(4, 2, 7);
  m.Store(a, 1);
  m.Store(b, 2);
  // Overwriting a must find its own slot and not that of b, which has the same tag.
  m.Store(a, 3);
  EXPECT_EQ(m.Load(a), std::make_pair(3, true));
  EXPECT_EQ(m.Load(b), std::make_pair(2, true));
  m.Delete(a);
  EXPECT_EQ(m.Load(a), std::make_pair(0, false));
  EXPECT_EQ(m.Load(b), std::make_pair(2, true));
}

// Returns the keys in the order the walk meets them, which exposes slot positions along a chain.
std::vector<uint64_t> RelaxedOrder(IdMap& m) {
  std::vector<uint64_t> out;
  m.RangeRelaxed([&](uint64_t k, int) {
    out.push_back(k);
    return true;
  });
  return out;
}

TEST(MapTest, FreedSlotIsReusedFirst) {
  IdMap m;
  std::vector<uint64_t> keys;
  // Six keys need a second bucket, since a bucket has five slots. There are then free slots in the
  // second bucket as well as the one freed below, and the new key must take the earlier one.
  for (int i = 0; i < 6; ++i) keys.push_back(KeyIn(0, i));
  for (auto k : keys) m.Store(k, 0);
  m.Delete(keys[2]);
  uint64_t g = KeyIn(0, 99);
  m.Store(g, 0);
  EXPECT_EQ(RelaxedOrder(m),
            (std::vector<uint64_t>{keys[0], keys[1], g, keys[3], keys[4], keys[5]}));
}

TEST(MapTest, GrowthThreshold) {
  // Bucket 0 holds 115 entries in 23 full buckets; other buckets bring the count to 120 or 121.
  struct Case {
    int others;
    size_t want_roots;
  };
  for (Case c : {Case{5, 32}, Case{6, 64}}) {
    IdMap m;
    // Bucket 0 is filled first on purpose: the stores that find its chain full then happen at
    // counts of at most 110, too low to grow. The later keys go to empty root buckets, where a
    // slot is free.
    for (int i = 0; i < 115; ++i) m.Store(KeyIn(0, i), i);
    for (int i = 0; i < c.others; ++i) m.Store(KeyIn(1 + i, 0), i);
    EXPECT_EQ(MapTestPeer::Shape(m).first, 32u);
    uint64_t seed = MapTestPeer::Seed(m);
    // The count before this store decides: with 115 + 5 = 120 entries the chain gets another
    // bucket, with 115 + 6 = 121 the table doubles to 64 roots.
    m.Store(KeyIn(0, 500), 1);  // chain 0 is full
    auto st = m.Stats();
    EXPECT_EQ(static_cast<size_t>(st.RootBuckets), c.want_roots) << c.others;
    EXPECT_EQ(st.Size, 116 + c.others);
    EXPECT_EQ(m.Size(), 116 + c.others);
    EXPECT_EQ(st.TotalGrowths, c.want_roots == 64 ? 1 : 0);
    EXPECT_EQ(st.CounterLen, 8);
    // Growing must keep the seed, unlike clearing.
    EXPECT_EQ(MapTestPeer::Seed(m), seed);
    for (int i = 0; i < 115; ++i) EXPECT_TRUE(m.Load(KeyIn(0, i)).second);
  }
}

TEST(MapTest, FreeSlotNeverGrows) {
  IdMap m;
  for (int i = 0; i < 119; ++i) m.Store(KeyIn(0, i), i);  // 24 buckets, last has one free slot
  // i / 5 puts five keys each in buckets 5 and 6, which fills their root buckets exactly without a
  // sixth key that would look for room.
  for (int i = 0; i < 10; ++i) m.Store(KeyIn(5 + i / 5, i), i);  // count 129, no chain full
  m.Store(KeyIn(0, 1000), 0);  // free slot in chain 0: no growth despite count 129
  EXPECT_EQ(m.Stats().RootBuckets, 32);
}

TEST(MapTest, ShrinkRules) {
  IdMap m;
  std::vector<uint64_t> keys;
  // The first 160 keys put five in each of the 32 root buckets. Key 160 then finds bucket 0 full
  // at a count above 120, and the table doubles.
  for (uint64_t i = 0; i < 200; ++i) keys.push_back(KeyIn(i, 0));
  for (auto k : keys) m.Store(k, 1);
  ASSERT_EQ(MapTestPeer::Shape(m).first, 64u);
  // Every key sits alone in its root bucket (bucket i & 63 has keys i, i+64, ...); remove all
  // but three, then one more: only a removal that leaves at most 2 entries shrinks.
  for (size_t i = 3; i < keys.size(); ++i) m.Delete(keys[i]);
  EXPECT_EQ(MapTestPeer::Shape(m).first, 64u);
  EXPECT_EQ(m.Size(), 3);
  // Takes the map from three entries to two, the point at which 64 roots halve to 32.
  m.Delete(keys[2]);
  EXPECT_EQ(MapTestPeer::Shape(m).first, 32u);
  EXPECT_EQ(m.Stats().TotalShrinks, 1);
  EXPECT_TRUE(m.Load(keys[0]).second);
  EXPECT_TRUE(m.Load(keys[1]).second);
  // At 32 root buckets nothing shrinks further.
  m.Delete(keys[1]);
  m.Delete(keys[0]);
  EXPECT_EQ(MapTestPeer::Shape(m).first, 32u);
}

TEST(MapTest, StripesFollowRootBuckets) {
  Map<uint32_t, uint32_t> m;
  std::set<std::pair<size_t, size_t>> shapes;
  // Enough entries to pass through 8192, 16384 and 32768 roots, where the stripe count goes 8, 16,
  // 32.
  const uint32_t n = 140000;
  for (uint32_t i = 0; i < n; ++i) {
    m.Store(i, i);
    // Sampling every 1024 stores is frequent enough to catch each table size checked below.
    if ((i & 1023) == 0) shapes.insert(MapTestPeer::Shape(m));
  }
  shapes.insert(MapTestPeer::Shape(m));
  for (auto [roots, stripes] : shapes) {
    // One stripe per 1024 roots, held between 8 and 32: 16384 >> 10 gives 16, while 32 >> 10 gives
    // 0 and is raised to 8.
    EXPECT_EQ(stripes, std::clamp<size_t>(roots >> 10, 8, 32)) << roots;
  }
  EXPECT_TRUE(shapes.count({8192, 8}));
  EXPECT_TRUE(shapes.count({16384, 16}));
  EXPECT_TRUE(shapes.count({32768, 32}));
  EXPECT_EQ(m.Size(), n);
  EXPECT_EQ(m.Stats().Size, n);
  std::set<std::pair<size_t, size_t>> down;
  for (uint32_t i = 0; i < n; ++i) {
    m.Delete(i);
    if ((i & 255) == 0) down.insert(MapTestPeer::Shape(m));
  }
  for (auto [roots, stripes] : down) {
    EXPECT_EQ(stripes, std::clamp<size_t>(roots >> 10, 8, 32)) << roots;
  }
  // Deleting everything brings both numbers back to those of a fresh map.
  EXPECT_EQ(MapTestPeer::Shape(m), std::make_pair(size_t{32}, size_t{8}));
  EXPECT_EQ(m.Size(), 0);
}

std::atomic<bool> g_slow_hash{false};
// While the flag is set each hash takes at least a millisecond, which stretches a resize long
// enough for another thread to observe it. Tests fill the map before setting the flag to keep
// setup quick.
struct SlowIdentityHasher {
  uint64_t operator()(uint64_t, uint64_t k) const {
    if (g_slow_hash) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return k;
  }
};

TEST(MapTest, ClearDuringGrowWaitsAndRemovesNothing) {
  Map<uint64_t, int, SlowIdentityHasher> m;
  for (int i = 0; i < 115; ++i) m.Store(KeyIn(0, i), i);
  for (int i = 0; i < 6; ++i) m.Store(KeyIn(1 + i, 0), i);
  g_slow_hash = true;  // the transfer rehashes 121 keys: it takes a while
  // With 121 entries and chain 0 full, this store has to grow the table first. The main thread
  // goes on once it sees the resize bit, so the clear below starts during the transfer.
  std::thread grower([&] { m.Store(KeyIn(0, 500), 1); });
  while (!MapTestPeer::Resizing(m)) std::this_thread::yield();
  m.Clear();
  EXPECT_FALSE(MapTestPeer::Resizing(m));
  EXPECT_EQ(MapTestPeer::Shape(m).first, 64u);  // the grow finished; the clear did nothing
  // The grower's own key may go in after the resize ends, so the total of 121 + 1 is checked after
  // the join.
  grower.join();
  g_slow_hash = false;
  EXPECT_EQ(m.Size(), 122);
  EXPECT_TRUE(m.Load(KeyIn(0, 7)).second);
}

TEST(MapTest, ClearKeepsCountsAndReseeds) {
  Map<uint32_t, int> m;
  for (uint32_t i = 0; i < 1000; ++i) m.Store(i, 1);
  // Taken before the clear, because the growth total is expected to carry over while the entry
  // counter returns to zero.
  auto before = m.Stats();
  ASSERT_GT(before.TotalGrowths, 0);
  uint64_t seed = MapTestPeer::Seed(m);
  m.Clear();
  auto st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.CounterLen, 8);
  EXPECT_EQ(st.Counter, 0);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(st.TotalGrowths, before.TotalGrowths);
  EXPECT_NE(MapTestPeer::Seed(m), seed);
  EXPECT_FALSE(m.Load(5).second);
}

TEST(MapRangeTest, NeverUsedMap) {
  IdMap m;
  int calls = 0;
  // The comma expression counts the call and then returns true, so a walk that found anything
  // would continue and be counted.
  m.Range([&](uint64_t, int) { return ++calls, true; });
  m.RangeRelaxed([&](uint64_t, int) { return ++calls, true; });
  EXPECT_EQ(m.DeleteMatching([&](uint64_t, int) { return ++calls, std::make_pair(true, false); }),
            0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.Stats().RootBuckets, 32);
}

TEST(MapRangeTest, StopDeleteAndInsertDuringWalk) {
  IdMap m;
  for (uint64_t b = 0; b < 20; ++b) m.Store(KeyIn(b, 0), 1);
  int seen = 0;
  // Returning false stops the walk after the entry just handed over.
  m.Range([&](uint64_t, int) { return ++seen, false; });
  EXPECT_EQ(seen, 1);

  // Keys stored from the callback: later root buckets are visited, earlier/current ones are not.
  std::set<uint64_t> got;
  // Relative to bucket 10, where the callback does its stores: 25 lies ahead, 2 is already done,
  // and the third key joins the chain being walked. Its absence from got shows that entries added
  // to the current chain during its callbacks are not handed out.
  uint64_t later = KeyIn(25, 0), earlier = KeyIn(2, 1), current = KeyIn(10, 1);
  m.Range([&](uint64_t k, int) {
    got.insert(k);
    if (k == KeyIn(10, 0)) {
      m.Store(later, 2);
      m.Store(earlier, 2);
      m.Store(current, 2);
    }
    return true;
  });
  EXPECT_TRUE(got.count(later));
  EXPECT_FALSE(got.count(earlier));
  EXPECT_FALSE(got.count(current));

  // A callback that removes every entry it is handed empties the map.
  int visits = 0;
  m.Range([&](uint64_t k, int) {
    ++visits;
    m.Delete(k);
    return true;
  });
  // The 20 original keys plus the 3 stored during the previous walk. Deleting the current entry
  // must not make the walk skip others.
  EXPECT_EQ(visits, 23);
  EXPECT_EQ(m.Size(), 0);
}

TEST(MapRangeTest, LongChainAndOrder) {
  IdMap m;
  std::vector<uint64_t> keys;
  // The 100 keys take 20 buckets, and the count stays below the growth threshold of 32 roots, so
  // the chain is not split.
  for (int i = 0; i < 100; ++i) keys.push_back(KeyIn(0, i));  // one chain of 100 (> 80)
  for (auto k : keys) m.Store(k, 1);
  ASSERT_EQ(m.Stats().RootBuckets, 32);
  std::vector<uint64_t> ranged;
  m.Range([&](uint64_t k, int) { return ranged.push_back(k), true; });
  EXPECT_EQ(ranged, keys);  // chain order = insertion order here
  EXPECT_EQ(RelaxedOrder(m), keys);

  // The returned function can be called repeatedly: both runs start again at keys[0] and end when
  // the callback returns false on its second key.
  auto all = m.All();
  for (int run = 0; run < 2; ++run) {
    std::vector<uint64_t> two;
    all([&](uint64_t k, int) {
      two.push_back(k);
      return two.size() < 2;
    });
    EXPECT_EQ(two, (std::vector<uint64_t>{keys[0], keys[1]}));
  }
  int relaxed = 0;
  m.AllRelaxed()([&](uint64_t, int) { return ++relaxed, true; });
  EXPECT_EQ(relaxed, 100);
}

// The callback returns a pair of delete and stop. The two are independent, and a delete still
// takes effect on the entry where the walk stops.
TEST(MapRangeTest, DeleteMatching) {
  auto fill = [](IdMap& m) {
    for (uint64_t b = 0; b < 10; ++b) m.Store(KeyIn(b, 0), static_cast<int>(b));
  };
  {
    IdMap m;
    fill(m);
    EXPECT_EQ(m.DeleteMatching([](uint64_t, int) { return std::make_pair(true, false); }), 10);
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.Stats().RootBuckets, 32);
  }
  {
    IdMap m;
    fill(m);
    int calls = 0;
    // The first entry visited is in bucket 0; it is removed, then the walk ends with nine left.
    EXPECT_EQ(m.DeleteMatching([&](uint64_t, int) { return ++calls, std::make_pair(true, true); }),
              1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m.Size(), 9);
    EXPECT_FALSE(m.Load(KeyIn(0, 0)).second);
  }
  {
    IdMap m;
    fill(m);
    int calls = 0;
    EXPECT_EQ(m.DeleteMatching([&](uint64_t, int) { return ++calls, std::make_pair(false, true); }),
              0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m.Size(), 10);
  }
  {
    IdMap m;
    fill(m);
    // The values 0 to 9 match their bucket numbers, so the five even ones go and the odd ones must
    // remain.
    EXPECT_EQ(m.DeleteMatching([](uint64_t, int v) { return std::make_pair(v % 2 == 0, false); }),
              5);
    for (uint64_t b = 0; b < 10; ++b) EXPECT_EQ(m.Load(KeyIn(b, 0)).second, b % 2 == 1);
  }
}

TEST(MapConcurrencyTest, OneConstructorRunsPerKey) {
  // Repeated with a new map each time to give the two threads many chances to overlap.
  for (int round = 0; round < 50; ++round) {
    Map<std::string, int> m;
    std::atomic<int> runs{0};
    std::pair<int, bool> res[2];
    std::thread t[2];
    for (int i = 0; i < 2; ++i) {
      t[i] =
          std::thread([&, i] { res[i] = m.LoadOrStoreFn("k", [&] { return ++runs * 10 + i; }); });
    }
    for (auto& th : t) th.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(res[0].first, res[1].first);
    EXPECT_NE(res[0].second, res[1].second);
  }
}

TEST(MapConcurrencyTest, SlowComputeDoesNotBlockReaders) {
  Map<std::string, int> m;
  m.Store("other", 1);
  std::atomic<bool> in{false}, release{false};
  // The callback is held open until release is set, and the main thread waits for in, so both
  // loads below run while the compute is in progress. A load that waited for the compute would
  // hang the test, because release is set after them.
  std::thread w([&] {
    m.Compute("slow", [&](int, bool) {
      in = true;
      while (!release) std::this_thread::yield();
      return std::make_pair(1, ComputeStore);
    });
  });
  while (!in) std::this_thread::yield();
  EXPECT_EQ(m.Load("other"), std::make_pair(1, true));
  // The new value must stay invisible until the callback has returned.
  EXPECT_EQ(m.Load("slow"), std::make_pair(0, false));
  release = true;
  w.join();
  EXPECT_EQ(m.Load("slow"), std::make_pair(1, true));
}

// Thread t alone writes keys with the prefix "t" + t + "-", so its private std::map predicts each
// result exactly even though all threads share the table and its resizes.
TEST(MapConcurrencyTest, RandomOperationsAgainstPerKeyModel) {
  constexpr int kThreads = 32;
  constexpr int kKeysPerThread = 200;
  constexpr int kOps = 20000;
  Map<std::string, int64_t> m;
  // Stable keys, never touched after this, must stay visible through every resize and walk.
  for (int i = 0; i < 64; ++i) m.Store("stable-" + std::to_string(i), i);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread watcher([&] {
    while (!stop) {
      for (int i = 0; i < 64; ++i) {
        auto [v, ok] = m.Load("stable-" + std::to_string(i));
        if (!ok || v != i) failures++;
      }
      int64_t walked = 0;
      m.Range([&](const std::string& k, int64_t) {
        if (k.rfind("stable-", 0) == 0) walked++;
        return true;
      });
      // A key skipped by a walk or visited twice during a resize would move this count away from
      // 64.
      if (walked != 64) failures++;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds repeat each thread's sequence of operations, though not how the threads
      // interleave.
      std::mt19937_64 rng(1234 + t);
      std::map<std::string, int64_t> model;
      auto key = [&](int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
      for (int op = 0; op < kOps; ++op) {
        std::string k = key(static_cast<int>(rng() % kKeysPerThread));
        int64_t v = static_cast<int64_t>(rng() % 1000000);
        auto it = model.find(k);
        bool present = it != model.end();
        // Zero for an absent key matches the value the map returns on a miss, so loads and deletes
        // can be compared without a special case.
        int64_t old = present ? it->second : 0;
        switch (rng() % 6) {
          case 0:
            m.Store(k, v);
            model[k] = v;
            break;
          case 1: {
            auto r = m.LoadOrStore(k, v);
            if (r != std::make_pair(present ? old : v, present)) failures++;
            // An existing value is kept here, so the model changes only when the key was absent;
            // case 5 overwrites in both situations.
            if (!present) model[k] = v;
            break;
          }
          case 2: {
            auto r = m.LoadAndDelete(k);
            if (r != std::make_pair(old, present)) failures++;
            model.erase(k);
            break;
          }
          case 3: {
            auto r = m.Load(k);
            if (r != std::make_pair(old, present)) failures++;
            break;
          }
          case 4: {
            // Increments a present value and otherwise stores v. The flag has to be tested, since
            // a stored 0 looks the same as the default for a missing key.
            auto r = m.Compute(k, [&](int64_t o, bool loaded) {
              return loaded ? std::make_pair(o + 1, ComputeStore) : std::make_pair(v, ComputeStore);
            });
            int64_t nv = present ? old + 1 : v;
            if (r != std::make_pair(nv, true)) failures++;
            model[k] = nv;
            break;
          }
          case 5: {
            auto r = m.LoadAndStore(k, v);
            if (r != std::make_pair(present ? old : v, present)) failures++;
            model[k] = v;
            break;
          }
        }
      }
      for (auto& [k, v] : model) {
        if (m.Load(k) != std::make_pair(v, true)) failures++;
      }
    });
  }
  // Writers are joined before stop is set, so the watcher keeps checking for as long as they run.
  for (auto& th : threads) th.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t expect = 64;
  m.RangeRelaxed([&](const std::string&, int64_t) { return true; });
  auto st = m.Stats();
  // With the threads joined no update is in flight, so the two figures must agree.
  EXPECT_EQ(st.Size, st.Counter);
  EXPECT_EQ(m.Size(), st.Size);
  // The per-thread models are gone by now, so the 64 stable keys serve as a lower bound rather
  // than an exact total.
  EXPECT_GE(st.Size, expect);
  EXPECT_GT(st.TotalGrowths, 0);
}

TEST(MapConcurrencyTest, StableKeysVisibleThroughGrowShrinkAndDeleteMatching) {
  Map<uint32_t, uint32_t> m;
  // These keys start at 1000000, above the highest written below, 3 * 100000 + 19999 = 319999, so
  // the deletion can spare them by a simple comparison.
  for (uint32_t i = 0; i < 16; ++i) m.Store(1000000 + i, i);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        for (uint32_t i = 0; i < 16; ++i) {
          if (m.Load(1000000 + i) != std::make_pair(i, true)) misses++;
        }
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        // Writers use ranges 100000 apart and store 20000 keys each, so no two share a key and a
        // round adds exactly 80000.
        for (uint32_t i = 0; i < 20000; ++i) m.Store(w * 100000 + i, i);
      });
    }
    for (auto& th : writers) th.join();
    // Runs after the writers are joined, which makes the removed count exact, but while the
    // readers are still loading, so any shrink happens under their eyes.
    ptrdiff_t removed =
        m.DeleteMatching([](uint32_t k, uint32_t) { return std::make_pair(k < 1000000, false); });
    EXPECT_EQ(removed, 80000);
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(m.Size(), 16);
  EXPECT_GT(m.Stats().TotalShrinks, 0);
}

}  // namespace
}  // namespace orvane::rcumap
