#include "component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

namespace orvane::component::geodata::strmatcher {
namespace {

TEST(Matchers, Single) {
  struct Case {
    Type t;
    const char* pattern;
    const char* name;
    bool want;
    const char* text;
  } cases[] = {
      {Type::kFull, "a.com", "a.com", true, "full:a.com"},
      {Type::kFull, "a.com", "A.com", false, "full:a.com"},
      {Type::kSubstr, "ads", "x.ads.y", true, "keyword:ads"},
      {Type::kDomain, "a.com", "x.a.com", true, "domain:a.com"},
      {Type::kDomain, "a.com", "xa.com", false, "domain:a.com"},
      {Type::kRegex, "b+c", "abbbc", true, "regexp:b+c"},
  };
  for (const auto& c : cases) {
    auto m = New(c.t, c.pattern);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->Match(c.name), c.want) << c.pattern << " " << c.name;
    EXPECT_EQ((*m)->String(), c.text);
  }
  EXPECT_FALSE(New(Type::kRegex, "(a"));
}

TEST(Hashes, KnownValues) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  EXPECT_EQ(RollingHash("ab"), 98u * 16777619u + 97u);
  EXPECT_EQ(RollingHash(".ab"), RollingHash("ab") * 16777619u + 46u);
  EXPECT_EQ(NextPow2(0), 1);
  EXPECT_EQ(NextPow2(1), 1);
  EXPECT_EQ(NextPow2(2), 4);
  EXPECT_EQ(NextPow2(3), 4);
  EXPECT_EQ(NextPow2(4), 8);
  EXPECT_EQ(NextPow2(5), 8);
  // The hash of an empty text with seed 0 is the finalizer of 0.
  EXPECT_EQ(MemHashFallback("", 0), 0u);
  // Different lengths take different paths; all must be deterministic and seed-dependent.
  for (size_t n : {1, 3, 4, 8, 9, 16, 17, 32, 33, 70}) {
    std::string s(n, 'x');
    EXPECT_EQ(MemHashFallback(s, 5), MemHashFallback(s, 5));
    EXPECT_NE(MemHashFallback(s, 5), MemHashFallback(s, 6)) << n;
  }
}

TEST(Mph, TableSizesAndEmptyGroup) {
  struct Case {
    int full, domain;
    size_t l0, l1;
  } cases[] = {{1, 0, 1, 1}, {0, 2, 1, 8}, {1, 2, 1, 8}, {0, 4, 4, 16}, {0, 8, 8, 32}};
  for (const auto& c : cases) {
    MphMatcherGroup g;
    for (int i = 0; i < c.full; ++i)
      ASSERT_TRUE(g.AddPattern("f" + std::to_string(i) + ".x", Type::kFull));
    for (int i = 0; i < c.domain; ++i)
      ASSERT_TRUE(g.AddPattern("d" + std::to_string(i) + ".x", Type::kDomain));
    ASSERT_TRUE(g.Build());
    EXPECT_EQ(g.Level0Size(), c.l0);
    EXPECT_EQ(g.Level1Size(), c.l1);
    for (int i = 0; i < c.domain; ++i) {
      EXPECT_EQ(g.Match("d" + std::to_string(i) + ".x"), std::vector<uint32_t>{1});
      EXPECT_EQ(g.Match("sub.d" + std::to_string(i) + ".x"), std::vector<uint32_t>{1});
    }
    EXPECT_TRUE(g.Match("zz.x").empty());
  }
  MphMatcherGroup empty;
  ASSERT_TRUE(empty.Build());
  EXPECT_EQ(empty.Match("empty___"), std::vector<uint32_t>{1});
  EXPECT_TRUE(empty.Match("other").empty());
}

TEST(Mph, ManyKeys) {
  MphMatcherGroup g;
  for (int i = 0; i < 20000; ++i)
    ASSERT_TRUE(g.AddPattern("host" + std::to_string(i) + ".example", Type::kDomain));
  ASSERT_TRUE(g.Build());
  for (int i = 0; i < 20000; i += 97) {
    EXPECT_FALSE(g.Match("a.host" + std::to_string(i) + ".example").empty());
  }
  EXPECT_TRUE(g.Match("host20001.example").empty());
  EXPECT_TRUE(g.Match("xhost1.example").empty());
}

TEST(ACAutomaton, SubstringsFromTheEnd) {
  ACAutomaton ac;
  ac.Add("ads", Type::kSubstr);
  ac.Add("tracker", Type::kSubstr);
  ac.Build();
  EXPECT_TRUE(ac.Match("x.ads.y"));
  EXPECT_TRUE(ac.Match("X.ADS.Y"));
  EXPECT_TRUE(ac.Match("mytracker.net"));
  EXPECT_FALSE(ac.Match("ad.s"));
  EXPECT_FALSE(ac.Match("example.com"));
  EXPECT_FALSE(ac.Match("\xff\xfe"));  // bytes outside the alphabet are read as "a"
}

}  // namespace
}  // namespace orvane::component::geodata::strmatcher
