/*
 * Checks that seeds are non-zero and vary, and that Comparable hashes equal text equally whatever
 * its string type, while another seed or text changes the result.
 */
#include "common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvane::maphash {
namespace {

TEST(MaphashTest, SeedsAreNonZeroAndVary) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) {
    uint64_t s = MakeSeed();
    EXPECT_NE(s, 0u);
    seen.insert(s);
  }
  EXPECT_GT(seen.size(), 60u);
}

TEST(MaphashTest, EqualKeysHashEquallyUnderOneSeed) {
  std::string a = "example.com", b = "example.com";
  EXPECT_EQ(Comparable(7, a), Comparable(7, b));
  EXPECT_EQ(Comparable(7, a), Comparable(7, std::string_view("example.com")));
  EXPECT_NE(Comparable(7, a), Comparable(8, a));
  EXPECT_NE(Comparable(7, a), Comparable(7, std::string("example.org")));
  // Both the low 7 bits and the upper bits vary across keys.
  std::set<uint64_t> low, high;
  for (int i = 0; i < 256; ++i) {
    uint64_t h = Comparable(99, std::to_string(i));
    low.insert(h & 0x7f);
    // The shift leaves the top 7 bits, so each set holds at most 128 values, of which 256 keys
    // must reach over 100.
    high.insert(h >> 57);
  }
  EXPECT_GT(low.size(), 100u);
  EXPECT_GT(high.size(), 100u);
}

}  // namespace
}  // namespace orvane::maphash
