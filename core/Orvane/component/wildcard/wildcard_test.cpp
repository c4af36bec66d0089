/*
 * Runs a table of pattern and text pairs through Match; the two-byte UTF-8 letter at its end shows
 * that "?" counts bytes, not characters.
 */
#include "component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace orvane::component::wildcard {
namespace {

TEST(Wildcard, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"*.abc", "x.abc", true},
      {"*.abc", "x.y.abc", true},
      {"*.abc", ".abc", true},
      {"*.abc", "abc", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"ABC", "abc", false},
      {"**", "", true},
      {"a*", "a", true},
      {"*a*a", "aaXa", true},
      {"?", "\xc3\xa9", false},
      {"??", "\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    // Match settles empty patterns, "*" and equal texts itself, so only the other rows, such as
    // "**" on "", reach MatchByString.
    EXPECT_EQ(Match(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
  }
}

}  // namespace
}  // namespace orvane::component::wildcard
