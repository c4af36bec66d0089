/*
 * Covers the error value's identity, wrapping, joining and code lookup, and its use as the failing
 * side of Result. Texts are compared exactly, while relations between errors are checked through
 * Is, IsCode and Timeout.
 */
#include "common/errors/error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Error, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "");
  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_NE(e, Error::New("boom")) << "identity, not text, makes two errors equal";
}

TEST(Error, ErrorfWrapsOnlyPercentW) {
  Error base = Error::New("i/o timeout", Error::kTimeout);
  // This one is passed to %v, so its text appears in the message but it does not join the chain.
  Error other = Error::New("other");
  Error e = Errorf("dial %s: %w (also %v)", "1.2.3.4:80", base, other);
  EXPECT_EQ(e.Text(), "dial 1.2.3.4:80: i/o timeout (also other)");
  EXPECT_TRUE(Is(e, base));
  EXPECT_FALSE(Is(e, other));
  EXPECT_TRUE(e.Timeout());
  // Wrapping a second time puts base two levels down, which Is must reach by recursion.
  Error outer = Errorf("outer: %w", e);
  EXPECT_TRUE(Is(outer, base));
}

TEST(Error, JoinDropsNilAndJoinsWithNewlines) {
  Error a = Error::New("a"), b = Error::New("b");
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

TEST(Error, CodesAlongTheChain) {
  Error e = Error::Wrap("connect", Error::FromCode(std::make_error_code(std::errc::connection_refused)));
  EXPECT_EQ(e.Code(), std::make_error_code(std::errc::connection_refused));
  EXPECT_TRUE(IsCode(e, std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(IsCode(e, std::make_error_code(std::errc::timed_out)));
  // FromCode sets the timeout flag itself for this code; no flag is passed in.
  EXPECT_TRUE(Error::FromCode(std::make_error_code(std::errc::timed_out)).Timeout());
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("odd value %d", v));
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  // An even input travels as the value, an odd one as the error built by Fail.
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd value 3");
}

}  // namespace
}  // namespace orvane
