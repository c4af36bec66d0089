#include "common/strings/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/strings/percent.h"

namespace orvane::strings {
namespace {

TEST(Trim, CutsetsAndAsciiSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\t\n "), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // only ASCII space
  EXPECT_EQ(Trim("..a.b..", "."), "a.b");
  EXPECT_EQ(TrimLeft("  x  ", " "), "x  ");
  EXPECT_EQ(TrimRight("  x  ", " "), "  x");
  EXPECT_EQ(Trim("", " "), "");
}

TEST(Case, FoldsAsciiLettersOnly) {
  EXPECT_EQ(ToLower("Hello, WORLD-09 \xc3\x89"), "hello, world-09 \xc3\x89");
  EXPECT_EQ(ToUpper("Hello, world-09 \xc3\xa9"), "HELLO, WORLD-09 \xc3\xa9");
  EXPECT_EQ(ToLower('@'), '@');
  EXPECT_EQ(ToLower('['), '[');
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit but are no letters
}

TEST(Percent, EscapesEachPartByItsRules) {
  const std::string in = "a b/c?d=e&f+g~h;i@j:k%l\xff";
  struct Case {
    PercentMode mode;
    std::string want;
  } cases[] = {
      {PercentMode::kQueryComponent, "a+b%2Fc%3Fd%3De%26f%2Bg~h%3Bi%40j%3Ak%25l%FF"},
      {PercentMode::kPathSegment, "a%20b%2Fc%3Fd=e&f+g~h%3Bi@j:k%25l%FF"},
      {PercentMode::kPath, "a%20b/c%3Fd=e&f+g~h;i@j:k%25l%FF"},
      {PercentMode::kUserPassword, "a%20b%2Fc%3Fd=e&f+g~h;i%40j%3Ak%25l%FF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(Escape(in, tc.mode), tc.want);
    auto back = Unescape(tc.want, tc.mode);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
}

TEST(Percent, UnescapeRefusesBadEscapes) {
  EXPECT_EQ(QueryUnescape("a+b%41").value_or("?"), "a bA");
  EXPECT_EQ(PathUnescape("a+b%41").value_or("?"), "a+bA");
  struct Case {
    std::string in;
    PercentMode mode;
    std::string err;
  } cases[] = {
      {"%zz", PercentMode::kQueryComponent, "invalid URL escape \"%zz\""},
      {"ab%4", PercentMode::kQueryComponent, "invalid URL escape \"%4\""},
      {"ab%", PercentMode::kPathSegment, "invalid URL escape \"%\""},
      {"a b", PercentMode::kHost, "invalid character \" \" in host name"},
      {"%41", PercentMode::kHost, "invalid URL escape \"%41\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = Unescape(tc.in, tc.mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.err);
  }
  EXPECT_TRUE(ValidEncoded("/a%20b!$&'()*+,;=:@[]", PercentMode::kPath));
  EXPECT_FALSE(ValidEncoded("/a b", PercentMode::kPath));
}

}  // namespace
}  // namespace orvane::strings
