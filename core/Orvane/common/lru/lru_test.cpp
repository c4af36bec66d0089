/*
 * Drives LruCache through its public methods, mostly under a hand-moved clock, so that expiry,
 * sweeping and eviction happen at exact seconds without sleeping. The single-cache tests store
 * entries, advance the clock and read back values, expiry times and eviction order. Two tests
 * cover caches joined by CloneTo, one of them from several threads. The last test runs random
 * operations against a plain list that models the same recency and expiry rules.
 */
#include "common/lru/lru.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvane::lru {
namespace {

using Cache = LruCache<std::string, int>;
using TP = std::chrono::system_clock::time_point;

// Fn hands out the same clock object that Advance moves, so a cache sees time change after it was
// built. The start lies half a second past a whole second, so both sides must round down:
// 1000000000500 ms counts as second 1000000000.
struct ManualClock {
  std::shared_ptr<clock::ManualClock> c =
      std::make_shared<clock::ManualClock>(TP(std::chrono::milliseconds(1000000000500)));
  clock::ClockPtr Fn() const { return c; }
  int64_t Second() const {
    return std::chrono::floor<std::chrono::seconds>(c->WallNow().time_since_epoch()).count();
  }
  void Advance(int64_t s) { c->Advance(std::chrono::seconds(s)); }
};

// Exist neither moves an entry in the recency order nor drops an expired one, so looking does not
// disturb the cache. The result keeps the order of the candidates, not that of the cache.
std::vector<std::string> Keys(Cache& c, std::vector<std::string> candidates) {
  std::vector<std::string> out;
  for (auto& k : candidates) {
    if (c.Exist(k)) out.push_back(k);
  }
  return out;
}

TEST(LruTest, AgeBoundaryAndRenewal) {
  ManualClock clk;
  {
    Cache c({Cache::WithAge(600), Cache::WithClock(clk.Fn())});
    int64_t s = clk.Second();
    c.Set("a", 1);
    // The entry expires at s + 600. At s + 599 it is still live; one second later now >= expires
    // holds and Get drops it.
    clk.Advance(599);
    EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
    auto ge = c.GetWithExpire("a");
    EXPECT_EQ(ge.expires, TP(std::chrono::seconds(s + 600)));
    clk.Advance(1);
    EXPECT_TRUE(c.Exist("a"));  // no expiry check
    EXPECT_EQ(c.Get("a"), std::make_pair(0, false));
    EXPECT_FALSE(c.Exist("a"));
  }
  struct Case {
    int64_t read_after;
    bool found;
  };
  // A read after 9 seconds renews the expiry to s + 9 + 10 = s + 19. A read after 10 comes too
  // late, as expiry is checked before renewal.
  for (Case cs : {Case{9, true}, Case{10, false}}) {
    ManualClock k;
    Cache c({Cache::WithAge(10), Cache::WithUpdateAgeOnGet(), Cache::WithClock(k.Fn())});
    int64_t s = k.Second();
    c.Set("a", 1);
    k.Advance(cs.read_after);
    auto ge = c.GetWithExpire("a");
    EXPECT_EQ(ge.found, cs.found);
    if (cs.found) { EXPECT_EQ(ge.expires, TP(std::chrono::seconds(s + 19))); }
  }
}

TEST(LruTest, NoAgeAndStaleMode) {
  ManualClock clk;
  Cache plain({Cache::WithClock(clk.Fn())});
  TP past = TP(std::chrono::seconds(clk.Second() - 100));
  // Without an age the given expiry is stored and reported but does not stop a read.
  plain.SetWithExpire("p", 1, past);
  EXPECT_EQ(plain.Get("p"), std::make_pair(1, true));
  EXPECT_EQ(plain.GetWithExpire("p").expires, past);
  plain.Set("q", 2);
  EXPECT_EQ(plain.GetWithExpire("q").expires, TP{});  // the Unix epoch

  Cache stale({Cache::WithAge(5), Cache::WithStale(true), Cache::WithClock(clk.Fn())});
  stale.Set("a", 1);
  stale.SetWithExpire("b", 2, past);
  clk.Advance(100);
  stale.Set("c", 3);  // would sweep a and b if not stale
  EXPECT_EQ(stale.Get("a"), std::make_pair(1, true));
  auto b = stale.GetWithExpire("b");
  EXPECT_TRUE(b.found);
  EXPECT_EQ(b.expires, past);
  EXPECT_EQ(stale.Len(), 3u);
}

TEST(LruTest, SizeEviction) {
  Cache c({Cache::WithSize(2)});
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);
  EXPECT_EQ(Keys(c, {"a", "b", "c"}), (std::vector<std::string>{"b", "c"}));

  Cache d({Cache::WithSize(2)});
  d.Set("a", 1);
  d.Set("b", 2);
  // The read moves a to the newest end, so b is the oldest when c exceeds the limit.
  d.Get("a");
  d.Set("c", 3);
  EXPECT_EQ(Keys(d, {"a", "b", "c"}), (std::vector<std::string>{"a", "c"}));
  d.Set("a", 9);  // overwrite in a full cache removes nothing
  EXPECT_EQ(d.Len(), 2u);
  EXPECT_EQ(d.Get("a"), std::make_pair(9, true));
}

TEST(LruTest, SweepStopsAtFirstUnexpired) {
  ManualClock clk;
  std::vector<std::string> evicted;
  Cache c({Cache::WithAge(100), Cache::WithClock(clk.Fn()),
           Cache::WithEvict([&](const std::string& k, int) { evicted.push_back(k); })});
  TP now = TP(std::chrono::seconds(clk.Second()));
  // This entry is alone and so the oldest; the sweep that ends this very store already removes it.
  c.SetWithExpire("old-expired", 1, now - std::chrono::seconds(5));
  c.Set("fresh", 2);  // sweep removes old-expired
  EXPECT_EQ(evicted, (std::vector<std::string>{"old-expired"}));
  c.SetWithExpire("newer-expired", 3, now - std::chrono::seconds(5));
  EXPECT_TRUE(c.Exist("newer-expired"));  // behind an unexpired oldest entry
  // Get checks the entry itself, whatever its place in the order, so it removes it and runs the
  // evict callback.
  EXPECT_EQ(c.Get("newer-expired"), std::make_pair(0, false));
  EXPECT_EQ(evicted, (std::vector<std::string>{"old-expired", "newer-expired"}));
}

TEST(LruTest, ComputeAndGetOrStore) {
  ManualClock clk;
  Cache c({Cache::WithAge(10), Cache::WithClock(clk.Fn())});
  // Asking to delete a missing key stores nothing and returns a default value with false.
  EXPECT_EQ(c.Compute("x", [](int, bool) { return std::make_pair(0, true); }),
            std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("x"));
  c.Set("x", 1);
  clk.Advance(5);
  // loaded is true here, so !loaded means keep, and 1 + 10 = 11 is stored.
  EXPECT_EQ(c.Compute("x", [](int old, bool loaded) { return std::make_pair(old + 10, !loaded); }),
            std::make_pair(11, true));
  // Compute stores with a new default expiry, so the age counts from now and not from the Set five
  // seconds earlier.
  EXPECT_EQ(c.GetWithExpire("x").expires, TP(std::chrono::seconds(clk.Second() + 10)));
  EXPECT_EQ(c.Compute("x", [](int, bool) { return std::make_pair(0, true); }),
            std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("x"));

  c.Set("y", 1);
  clk.Advance(10);
  int built = 0;
  // y is exactly 10 seconds old and so expired: the constructor runs, and false says the value was
  // just built. The next call finds 7 and must not run its own constructor.
  EXPECT_EQ(c.GetOrStore("y", [&] { return ++built, 7; }), std::make_pair(7, false));
  EXPECT_EQ(c.GetOrStore("y", [&] { return ++built, 8; }), std::make_pair(7, true));
  EXPECT_EQ(built, 1);
}

TEST(LruTest, CloneToSharesRecords) {
  Cache src, dst({Cache::WithSize(3)});
  for (auto k : {"a", "b", "c", "d", "e"}) src.Set(k, 1);
  src.Get("a");
  dst.Set("zzz", 0);
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist("zzz"));
  EXPECT_EQ(dst.Len(), 5u);  // no size limit on the copy
  dst.Set("b", 42);
  EXPECT_EQ(src.Get("b"), std::make_pair(42, true));
  src.Set("c", 43);
  EXPECT_EQ(dst.Get("c"), std::make_pair(43, true));
  // Each cache has its own order and index, so a delete in one leaves the shared record in the
  // other.
  dst.Delete("a");
  EXPECT_TRUE(src.Exist("a"));
  // The order in dst is now d, e, b, c, since storing b and reading c moved them to the end.
  // Adding f pushes out the front entry, d.
  dst.Set("f", 1);  // 5 entries over a limit of 3: one new key removes only one
  EXPECT_EQ(dst.Len(), 4u);
  EXPECT_FALSE(dst.Exist("d"));
}

TEST(LruTest, ClonedCachesUsedFromManyThreads) {
  Cache a, b;
  for (int i = 0; i < 64; ++i) a.Set(std::to_string(i), i);
  a.CloneTo(b);
  std::vector<std::thread> th;
  for (int t = 0; t < 8; ++t) {
    th.emplace_back([&, t] {
      // Odd threads use a and even ones b. The two groups hold different cache mutexes, so only
      // the lock inside each shared record orders their access to its value.
      Cache& c = t % 2 ? a : b;
      for (int i = 0; i < 5000; ++i) {
        std::string k = std::to_string(i % 64);
        if (i % 3 == 0) {
          c.Set(k, i);
        } else {
          c.Get(k);
        }
      }
    });
  }
  for (auto& x : th) x.join();
  // Which thread wrote last is not fixed, so the test only asks that both caches agree.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a.Get(std::to_string(i)), b.Get(std::to_string(i)));
}

TEST(LruTest, RandomOperationsMatchReference) {
  for (uint32_t seed : {7u, 8u, 9u}) {
    std::mt19937 rng(seed);
    ManualClock clk;
    LruCache<int, int> c({LruCache<int, int>::WithSize(16), LruCache<int, int>::WithAge(30),
                          LruCache<int, int>::WithClock(clk.Fn())});
    // Reference: list oldest..newest of (key, value, expires).
    struct R {
      int k, v;
      int64_t exp;
    };
    std::list<R> ref;
    auto find = [&](int k) {
      return std::find_if(ref.begin(), ref.end(), [&](const R& r) { return r.k == k; });
    };
    // Looks at the front only, as the cache does. Reads move an entry to the back without renewing
    // it, so an expired entry can sit behind a live one and still count in Len.
    auto sweep = [&] {
      while (!ref.empty() && ref.front().exp <= clk.Second()) ref.pop_front();
    };
    for (int step = 0; step < 5000; ++step) {
      int k = static_cast<int>(rng() % 40), v = static_cast<int>(rng() % 100);
      switch (rng() % 4) {
        case 0: {
          auto it = find(k);
          std::pair<int, bool> want{0, false};
          if (it != ref.end()) {
            if (clk.Second() >= it->exp) {
              // A read that finds an expired entry removes it first and then sweeps from the
              // front, the same order as in the cache.
              ref.erase(it);
              sweep();
            } else {
              R r = *it;
              ref.erase(it);
              ref.push_back(r);
              want = {r.v, true};
            }
          }
          ASSERT_EQ(c.Get(k), want) << step;
          break;
        }
        case 1:
        case 2: {
          // The lookup ignores expiry, as the cache's store does: an expired key is overwritten
          // and no other entry makes room for it. Only a new key meeting 16 entries drops the
          // oldest.
          auto it = find(k);
          int64_t exp = clk.Second() + 30;
          if (it != ref.end())
            ref.erase(it);
          else if (static_cast<int>(ref.size()) == 16)
            ref.pop_front();
          ref.push_back({k, v, exp});
          sweep();
          c.Set(k, v);
          break;
        }
        case 3:
          // Passing time removes nothing by itself; expired entries stay counted until a later
          // store or failed read.
          clk.Advance(static_cast<int64_t>(rng() % 3));
          break;
      }
      ASSERT_EQ(c.Len(), ref.size()) << step;
    }
  }
}

}  // namespace
}  // namespace orvane::lru
