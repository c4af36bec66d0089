/*
 * Pins the order keys down by exact values where their length changes, by the wording of the
 * errors and by a strict ordering check over a long run.
 */
#include "app/common/indexing.h"

#include <gtest/gtest.h>

namespace velora::common {
namespace {

TEST(IndexingTest, RunsFromA0) {
  EXPECT_TRUE(Indexing::generateNKeysBetween(0).empty());
  EXPECT_TRUE(Indexing::generateNKeysBetween(-3).empty());
  EXPECT_EQ(Indexing::generateNKeysBetween(1), std::vector<std::string>{"a0"});
  EXPECT_EQ(Indexing::generateNKeysBetween(5),
            (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
  // The 62 keys "a0" to "az" fill indexes 0 to 61, so index 62 is the first with head 'b'.
  auto k63 = Indexing::generateNKeysBetween(63);
  EXPECT_EQ(k63[10], "aA");
  EXPECT_EQ(k63[61], "az");
  EXPECT_EQ(k63[62], "b00");
  // 62 keys with head 'a' and 62 * 62 = 3844 with head 'b' make 3906, so index 3906 is the first
  // with head 'c'.
  auto k = Indexing::generateNKeysBetween(3907);
  EXPECT_EQ(k[3905], "bzz");
  EXPECT_EQ(k[3906], "c000");
  for (size_t i = 1; i < k.size(); ++i) ASSERT_LT(k[i - 1], k[i]) << i;
}

// "b0" is too short, since head 'b' asks for three characters, and '0' is no head letter. The
// smallest integer is refused although its 27 characters fit its head.
TEST(IndexingTest, Validation) {
  struct Case {
    std::string key;
    const char* error;  // nullptr when valid
  } cases[] = {
      {"a0", nullptr},
      {"a0V", nullptr},
      {"Zz", nullptr},
      {"A" + std::string(26, '0'), "Invalid order key: A00000000000000000000000000"},
      {"a0V0", "Invalid order key: a0V0"},
      {"b0", "Invalid order key: b0"},
      {"0a", "Invalid order key head: 0"},
      {"", "Invalid order key: "},
  };
  for (const auto& c : cases) {
    auto st = Indexing::validateOrderKey(c.key);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.key;
    } else {
      ASSERT_FALSE(st) << c.key;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(IndexingTest, IncrementAndMidpoint) {
  struct Inc {
    std::string in;
    std::optional<std::string> out;
  } incs[] = {{"a0", "a1"},   {"az", "b00"}, {"Yzz", "Z0"}, {"Zz", "a0"},
              {"a9", "aA"},   {"bzz", "c000"},
              {"z" + std::string(26, 'z'), std::nullopt}};
  for (const auto& c : incs) {
    auto r = Indexing::incrementInteger(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Head 'a' takes a single digit, so the second one makes this part too long.
  auto bad = Indexing::incrementInteger("a00");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Invalid integer part of order key: a00");

  EXPECT_EQ(*Indexing::midpoint(""), "V");
  EXPECT_EQ(*Indexing::midpoint("V"), "l");
  EXPECT_EQ(*Indexing::midpoint("z"), "zV");
  auto tz = Indexing::midpoint("V0");
  ASSERT_FALSE(tz);
  EXPECT_EQ(tz.error().Text(), "Trailing zeros are not allowed: V0, null");
}

}  // namespace
}  // namespace velora::common
