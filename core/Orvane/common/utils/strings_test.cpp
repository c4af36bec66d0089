/*
 * Pins down the text helpers with tables of inputs and exact results. The bandwidth and list
 * conversions include the inputs they refuse, and the byte views are checked by address as well as
 * by content.
 */
#include "common/utils/strings.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace orvane::utils {
namespace {

TEST(StringToBps, Table) {
  // Expected values are bytes per second: "1 Kbps" is 1000 / 8 = 125. Spaces are accepted between
  // number and unit but not around the text.
  const std::pair<const char*, uint64_t> cases[] = {
      {"100 Mbps", 12'500'000},
      {"100Mbps", 12'500'000},
      {"100", 12'500'000},
      {"+100", 12'500'000},
      {"1 Kbps", 125},
      {"10 MBps", 10'000'000},
      {"2 Gbps", 250'000'000},
      {"1 Tbps", 125'000'000'000},
      {"1 TBps", 1'000'000'000'000},
      {"12 bps", 1},
      {"12 Bps", 12},
      {"100  \t Mbps", 12'500'000},
      {"100 mbps", 0},
      {"1.5 Mbps", 0},
      {" 100 Mbps", 0},
      {"100 Mbps ", 0},
      {"-5", 0},
      {"", 0},
      {"Mbps", 0},
      {"100 Mbit", 0},
      // Values beyond 64 bits read as 0 instead of wrapping.
      {"18446744073709551615 Bps", 18446744073709551615ULL},
      {"18446744073709551616 Bps", 0},
      {"20000000 TBps", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StringToBps(in), want) << "\"" << in << "\"";
}

TEST(ToStringSlice, Table) {
  auto one = ToStringSlice(boost::json::value("a.com"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"a.com"});
  auto mixed = ToStringSlice(boost::json::parse(R"(["x", 1, -2, true, 1.5, null])"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::string>{"x", "1", "-2", "true", "1.5", "<nil>"}));
  auto empty = ToStringSlice(boost::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A lone number, boolean, null or object is refused, although each is accepted as an element
  // inside a list.
  for (const auto& bad : {boost::json::value(5), boost::json::value(boost::json::object{{"a", 1}}),
                          boost::json::value(nullptr), boost::json::value(true)}) {
    auto r = ToStringSlice(bad);
    ASSERT_FALSE(r) << boost::json::serialize(bad);
    EXPECT_EQ(r.error().Text(), "value format error, must be string or array");
  }
}

TEST(Reverse, CodePointsStayWhole) {
  EXPECT_EQ(Reverse("abc"), "cba");
  EXPECT_EQ(Reverse(""), "");
  // The two bytes C3 A9 form one character and must keep their order; a plain byte reversal would
  // break them.
  EXPECT_EQ(Reverse("a\xc3\xa9z"),
            "z\xc3\xa9"
            "a");
  EXPECT_EQ(Reverse("\xf0\x9f\x98\x80!"), "!\xf0\x9f\x98\x80");
  EXPECT_EQ(Reverse("moc.elpmaxe"), "example.com");
  EXPECT_EQ(Reverse("a\xff"),
            "\xef\xbf\xbd"
            "a")
      << "an invalid byte reads as U+FFFD";
}

TEST(ByteViews, ShareTheBytes) {
  std::string s = "token";
  auto b = ImmutableBytesFromString(s);
  // The cast lets pointers to different element types be compared, which proves that nothing was
  // copied.
  EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(s.data()));
  // On char pointers EXPECT_EQ compares addresses, so the content needs its own check below.
  EXPECT_EQ(StringFromImmutableBytes(b).data(), s.data());
  EXPECT_EQ(StringFromImmutableBytes(b), "token");
}

}  // namespace
}  // namespace orvane::utils
