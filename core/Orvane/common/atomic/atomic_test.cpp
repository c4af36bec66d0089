#include "common/atomic/atomic.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::atomic {
namespace {

TEST(Int64, BitOpsAddAndText) {
  Int64 v(12);
  EXPECT_EQ(v.And(10), 12);
  EXPECT_EQ(v.Load(), 8);
  EXPECT_EQ(v.Or(1), 8);
  EXPECT_EQ(v.Load(), 9);
  EXPECT_EQ(v.Add(-10), -1);
  EXPECT_EQ(v.String(), "-1");
  EXPECT_EQ(v.MarshalJSON(), "-1");
  EXPECT_EQ(v.Swap(5), -1);
  EXPECT_FALSE(v.CompareAndSwap(4, 7));
  EXPECT_TRUE(v.CompareAndSwap(5, 7));
  struct Case {
    std::string_view text;
    bool ok;
    int64_t after;
  };
  for (const Case& tc : {Case{"42", true, 42}, Case{"-9223372036854775808", true, INT64_MIN},
                         Case{"\"7\"", false, 7}, Case{"1.5", false, 7}, Case{"{", false, 7},
                         Case{"true", false, 7}}) {
    SCOPED_TRACE(tc.text);
    Int64 x(7);
    EXPECT_EQ(x.UnmarshalJSON(tc.text).has_value(), tc.ok);
    EXPECT_EQ(x.Load(), tc.after) << "a failed decode keeps the value";
  }
}

TEST(Int64, ConcurrentAdds) {
  Int64 v;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; i++) v.Add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.Load(), 80000);
}

TEST(Bool, SwapCasAndJSON) {
  Bool b(true);
  EXPECT_TRUE(b.Swap(false));
  EXPECT_FALSE(b.CompareAndSwap(true, false));
  EXPECT_EQ(b.String(), "false");
  EXPECT_TRUE(b.UnmarshalJSON("true").has_value());
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.UnmarshalJSON("1").has_value());
  EXPECT_TRUE(b.Load());
  EXPECT_EQ(b.MarshalJSON(), "true");
}

TEST(TypedValue, UnsetStoreAndCompareAndSwap) {
  TypedValue<std::string> s;
  EXPECT_EQ(s.Load(), "");
  EXPECT_EQ(s.LoadOk(), std::make_pair(std::string(), false));
  EXPECT_EQ(s.MarshalJSON(), "\"\"");
  s.Store("");
  EXPECT_EQ(s.LoadOk(), std::make_pair(std::string(), true));

  TypedValue<std::string> c;
  EXPECT_FALSE(c.CompareAndSwap("x", "y"));
  EXPECT_EQ(c.LoadOk().second, false);
  EXPECT_TRUE(c.CompareAndSwap("", "y")) << "unset compares as the zero value";
  EXPECT_EQ(c.Load(), "y");
  EXPECT_EQ(c.Swap("z"), "y");

  EXPECT_FALSE(c.UnmarshalJSON("{bad").has_value());
  EXPECT_EQ(c.Load(), "z");
  EXPECT_TRUE(c.UnmarshalJSON("\"w\"").has_value());
  EXPECT_EQ(c.Load(), "w");
}

TEST(TypedValue, ReadersSeeWholeValuesWhileWritersReplace) {
  TypedValue<std::string> v(std::string(64, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = v.Load();
      if (s.size() != 64 || s.find_first_not_of(s[0]) != std::string::npos) torn++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; i++) {
        auto cur = v.Load();
        v.CompareAndSwap(cur, std::string(64, static_cast<char>('b' + (i + w) % 20)));
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

enum class Mode : int32_t { kRule, kGlobal, kDirect };

TEST(Int32Enum, LoadStore) {
  Int32Enum<Mode> m(Mode::kGlobal);
  EXPECT_EQ(m.Load(), Mode::kGlobal);
  m.Store(Mode::kDirect);
  EXPECT_EQ(m.Load(), Mode::kDirect);
}

}  // namespace
}  // namespace orvane::atomic
