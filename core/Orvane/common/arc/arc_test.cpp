/*
 * Checks an ARC cache by comparing its four internal lists with expected text after each step, and
 * by testing size rules over long random runs. A peer struct reads the private lists: Dump renders
 * them for exact comparison, CheckInvariants asserts what must hold between operations. A ghost is
 * an entry that keeps its key on a list but does not count as a stored value.
 */
#include "common/arc/arc.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvane::arc {

struct ArcTestPeer {
  template <class A>
  static std::string Dump(A& a) {
    static const char* names[] = {"t1", "b1", "t2", "b2"};
    static const int order[] = {0, 2, 1, 3};  // t1 t2 b1 b2
    std::string out;
    for (int w : order) {
      out += names[w];
      out += "[";
      bool first = true;
      // Iteration starts at the most recently used entry: setting a, then b, prints t1[b,a].
      for (auto* e : a.lists_[w]) {
        if (!first) out += ",";
        first = false;
        out += e->key;
        if (e->ghost) out += "*";
      }
      out += "] ";
    }
    out += "p=" + std::to_string(a.p_) + " len=" + std::to_string(a.len_);
    return out;
  }
  // A failed ASSERT_* leaves only this helper, so the caller has to test HasFatalFailure() to
  // stop.
  template <class A>
  static void CheckInvariants(A& a, ptrdiff_t c) {
    auto n = [&](int w) { return static_cast<ptrdiff_t>(a.lists_[w].size()); };
    ASSERT_LE(n(0) + n(2), c);
    ASSERT_LE(n(0) + n(1), c);
    ASSERT_LE(n(0) + n(1) + n(2) + n(3), 2 * c);
    ASSERT_EQ(static_cast<ptrdiff_t>(a.cache_.size()), n(0) + n(1) + n(2) + n(3));
    ASSERT_GE(a.p_, 0);
    ASSERT_LE(a.p_, c);
    ptrdiff_t values = 0;
    for (int w = 0; w < 4; ++w) {
      for (auto* e : a.lists_[w]) {
        values += e->ghost ? 0 : 1;
        ASSERT_EQ(e->ll, w);
        // t2 may hold both kinds, because a Get that hits a ghost moves it there before a Set
        // supplies the value.
        if (w == 1 || w == 3) { ASSERT_TRUE(e->ghost); }
        if (w == 0) { ASSERT_FALSE(e->ghost); }
      }
    }
    ASSERT_EQ(values, a.len_);
  }
};

namespace {

using Cache = ARC<std::string, int>;
using TP = std::chrono::system_clock::time_point;

TEST(ArcTest, StepTrace) {
  Cache a({Cache::WithSize(2)});
  struct Step {
    const char* op;
    const char* key;
    bool found;
    const char* state;
  };
  // Capacity is 2. "set c" drops a without a ghost, so the later "get a" misses and changes
  // nothing. "set d" turns c into a ghost in b1; "get c" then reports a miss, yet raises p from 0
  // to 1 and pushes b out to b2. The next Set fills c in place.
  const Step steps[] = {
      {"set", "a", false, "t1[a] t2[] b1[] b2[] p=0 len=1"},
      {"set", "b", false, "t1[b,a] t2[] b1[] b2[] p=0 len=2"},
      {"set", "c", false, "t1[c,b] t2[] b1[] b2[] p=0 len=2"},
      {"get", "b", true, "t1[c] t2[b] b1[] b2[] p=0 len=2"},
      {"set", "d", false, "t1[d] t2[b] b1[c*] b2[] p=0 len=2"},
      {"get", "c", false, "t1[d] t2[c*] b1[] b2[b*] p=1 len=1"},
      {"set", "c", false, "t1[d] t2[c] b1[] b2[b*] p=1 len=2"},
      {"get", "a", false, "t1[d] t2[c] b1[] b2[b*] p=1 len=2"},
      {"set", "e", false, "t1[e,d] t2[] b1[] b2[c*,b*] p=1 len=2"},
      {"get", "d", true, "t1[e] t2[d] b1[] b2[c*,b*] p=1 len=2"},
  };
  int v = 0;
  for (const auto& s : steps) {
    if (std::string(s.op) == "set") {
      a.Set(s.key, ++v);
    } else {
      EXPECT_EQ(a.Get(s.key).second, s.found) << s.op << " " << s.key;
    }
    EXPECT_EQ(ArcTestPeer::Dump(a), s.state) << s.op << " " << s.key;
  }
}

TEST(ArcTest, ExpiryIsOnlyStored) {
  Cache a({Cache::WithSize(4)});
  TP past = TP(std::chrono::seconds(1000));
  // The expiry is long past and the entry is still found; the fraction is cut off, so 1000.7 s
  // reads back as 1000 s.
  a.SetWithExpire("x", 1, past + std::chrono::milliseconds(700));
  auto r = a.GetWithExpire("x");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.expires, past);
  a.Set("y", 2);
  EXPECT_EQ(a.GetWithExpire("y").expires, TP{});
  std::string before = ArcTestPeer::Dump(a);
  EXPECT_FALSE(a.Get("missing").second);
  EXPECT_EQ(ArcTestPeer::Dump(a), before);
}

TEST(ArcTest, NonPositiveCapacityNeverEvicts) {
  for (ptrdiff_t c : {ptrdiff_t{-1}, ptrdiff_t{0}}) {
    Cache a({Cache::WithSize(c)});
    for (int i = 0; i < 50; ++i) a.Set(std::to_string(i), i);
    EXPECT_EQ(a.Len(), 50);
    EXPECT_EQ(a.Get("0"), std::make_pair(0, true));
    // The Get above moved "0" to t2, so t1 now starts with 49 and 48.
    EXPECT_EQ(ArcTestPeer::Dump(a).substr(0, 7), "t1[49,4");
  }
}

TEST(ArcTest, GhostInT2DoesNotCountAndClearKeepsCapacity) {
  Cache a({Cache::WithSize(2)});
  a.Set("a", 1);
  a.Set("b", 2);
  a.Get("b");
  a.Set("d", 3);  // a... -> b1 holds a ghost
  a.Get("a");     // ghost: moved to t2 without a value
  EXPECT_LE(a.Len(), 2);
  std::string st = ArcTestPeer::Dump(a);
  EXPECT_NE(st.find("a*"), std::string::npos) << st;
  a.Clear();
  EXPECT_EQ(a.Len(), 0);
  a.Set("x", 1);
  a.Set("y", 2);
  EXPECT_EQ(a.Len(), 2);
  // Clear also has to bring p back to 0, or this exact state would not match.
  EXPECT_EQ(ArcTestPeer::Dump(a), "t1[y,x] t2[] b1[] b2[] p=0 len=2");
}

TEST(ArcTest, RandomOperationsKeepInvariants) {
  for (uint32_t seed : {11u, 12u, 13u, 14u}) {
    std::mt19937 rng(seed);
    // Capacities come to 4, 5, 6 and 7. The 24 keys exceed even 2 * 7 = 14 entries, so some keys
    // must be forgotten entirely.
    const ptrdiff_t c = 1 + seed % 8;
    Cache a({Cache::WithSize(c)});
    std::map<std::string, int> last;  // last value stored per key
    for (int step = 0; step < 20000; ++step) {
      std::string k = std::to_string(rng() % 24);
      switch (rng() % 3) {
        case 0: {
          auto [v, ok] = a.Get(k);
          if (ok) { ASSERT_EQ(v, last.at(k)) << step; }  // a value found is the last one stored
          break;
        }
        case 1:
        case 2: {
          int v = static_cast<int>(rng() % 1000);
          a.Set(k, v);
          last[k] = v;
          ASSERT_EQ(a.Get(k), std::make_pair(v, true)) << step;  // just stored: resident
          break;
        }
      }
      ArcTestPeer::CheckInvariants(a, c);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace orvane::arc
