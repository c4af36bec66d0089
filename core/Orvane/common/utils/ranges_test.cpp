/*
 * Exercises the range lists from text to use: parsing and printing, refused input, the limit on
 * parts, membership, walking and merging. Most cases use 16-bit numbers, where the top value 65535
 * is easy to reach; 8-bit and 64-bit lists cover the limits of other widths. Expected ranges are
 * compared in list order, so a change that sorted or joined ranges while parsing would fail here.
 */
#include "common/utils/ranges.h"

#include <gtest/gtest.h>

namespace orvane::utils {
namespace {

using R16 = Range<uint16_t>;

TEST(IntRanges, ParseTable) {
  struct C {
    const char* in;
    std::vector<R16> want;
    const char* text;
  };
  // An item with no characters is skipped, but one holding a single space is not: it trims to
  // blank and becomes 0-0, hence the extra 0 from "80, ,443". Ends written backwards are swapped,
  // and equal ends print as one number.
  const C cases[] = {
      {"", {}, "*"},
      {"*", {}, "*"},
      {"  *  ", {}, "*"},
      {"80", {{80, 80}}, "80"},
      {"[1000-2000]", {{1000, 2000}}, "1000-2000"},
      {" 1000 - 2000 ", {{1000, 2000}}, "1000-2000"},
      {"2000-1000", {{1000, 2000}}, "1000-2000"},
      {"443,8443-8450", {{443, 443}, {8443, 8450}}, "443/8443-8450"},
      {"443/8443-8450", {{443, 443}, {8443, 8450}}, "443/8443-8450"},
      {"80,,443", {{80, 80}, {443, 443}}, "80/443"},
      {"80, ,443", {{80, 80}, {0, 0}, {443, 443}}, "80/0/443"},
      {"0-65535", {{0, 65535}}, "0-65535"},
      {"9000-9000", {{9000, 9000}}, "9000"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->ranges(), c.want) << c.in;
    EXPECT_EQ(r->String(), c.text) << c.in;
  }
}

TEST(IntRanges, ParseErrors) {
  // A leading or trailing dash leaves an empty end, which is not a number, so "-5" and "5-" fail.
  // In a list the message quotes just the bad item, as with "80,abc".
  const std::pair<const char*, const char*> cases[] = {
      {"1-2-3", "invalid range: 1-2-3"},
      {"abc", "invalid range: abc"},
      {"-5", "invalid range: -5"},
      {"+5", "invalid range: +5"},
      {"5-", "invalid range: 5-"},
      {"80,abc", "invalid range: abc"},
      {"1-2-3-4-5", "invalid range: 1-2-3-4-5"},
      {"0x10", "invalid range: 0x10"},
      // Bounds above the type's maximum are refused instead of keeping their low bits.
      {"70000", "invalid range: 70000"},
      {"1-65536", "invalid range: 1-65536"},
      {"18446744073709551616", "invalid range: 18446744073709551616"},
  };
  for (const auto& [in, want] : cases) {
    auto r = NewUnsignedRanges<uint16_t>(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
  auto dscp = NewUnsignedRanges<uint8_t>("300");
  ASSERT_FALSE(dscp);
  EXPECT_EQ(dscp.error().Text(), "invalid range: 300");
  EXPECT_TRUE(NewUnsignedRanges<uint8_t>("255"));
  auto big = NewUnsignedRange<uint64_t>("18446744073709551615");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->End(), 18446744073709551615ULL);
}

TEST(IntRanges, AtMost28Parts) {
  std::string s;
  for (int i = 1; i <= 28; ++i) s += (i > 1 ? "/" : "") + std::to_string(i);
  auto ok = NewUnsignedRanges<uint16_t>(s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 28u);
  // The added comma brings no number but still makes a 29th part, so it fails just as "/29" does.
  for (const std::string& bad : {s + "/29", s + ","}) {
    auto r = NewUnsignedRanges<uint16_t>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(),
              "intRanges error, too many ranges to use, maximum support 28 ranges");
    EXPECT_TRUE(Is(r.error(), ErrIntRanges()));
  }
  // The list form has no such limit and skips empty items.
  std::vector<std::string> items(40, "7");
  items.push_back("");
  auto list = NewUnsignedRangesFromList<uint16_t>(items);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 40u);
  // Reading ends at "x", so the message never mentions "y".
  auto bad_item = NewUnsignedRangesFromList<uint16_t>(std::vector<std::string>{"1", "x", "y"});
  ASSERT_FALSE(bad_item);
  EXPECT_EQ(bad_item.error().Text(), "invalid range: x");
}

TEST(IntRanges, MembershipAndContains) {
  // A single value is the range 80-80, and each half-open test leaves out one end, so neither can
  // hold 80.
  auto single = *NewUnsignedRange<uint16_t>("80");
  EXPECT_TRUE(single.Contains(80));
  EXPECT_FALSE(single.LeftContains(80));
  EXPECT_FALSE(single.RightContains(80));
  R16 r(10, 20);
  EXPECT_TRUE(r.LeftContains(10));
  EXPECT_FALSE(r.LeftContains(20));
  EXPECT_FALSE(r.RightContains(10));
  EXPECT_TRUE(r.RightContains(20));

  auto list = *NewUnsignedRanges<uint16_t>("1-3/7-9");
  EXPECT_FALSE(list.Check(5));
  EXPECT_TRUE(list.Check(3));
  EXPECT_TRUE(list.Check(7));
  EXPECT_FALSE(list.Check(10));
  auto any = *NewUnsignedRanges<uint16_t>("");
  for (uint16_t v : {0, 5, 65535}) EXPECT_TRUE(any.Check(v));
}

TEST(IntRanges, RangeVisitsAndStops) {
  // The second range starts below the first, which shows that the walk follows list order. Ending
  // at 255 matters because an 8-bit counter would step from 255 to 0 and never pass the end.
  auto top = *NewUnsignedRanges<uint8_t>("250-255/1");
  std::vector<int> seen;
  top.Range([&](uint8_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{250, 251, 252, 253, 254, 255, 1})) << "no wrap past 255";
  seen.clear();
  top.Range([&](uint8_t v) {
    seen.push_back(v);
    return v != 252;
  });
  EXPECT_EQ(seen, (std::vector<int>{250, 251, 252})) << "a false ends the whole walk";
}

TEST(IntRanges, Merge) {
  struct C {
    std::vector<R16> in, want;
  };
  // Ranges join when the next start is at most one past the current end: 1-3 and 4-6 become 1-6,
  // while 1-3 and 5-6 stay apart. In 1-10 with 2-3 the larger end has to survive. In the last case
  // 65535 plus one would wrap to 0 in 16 bits, so an end at the maximum is handled before the
  // addition.
  const C cases[] = {
      {{}, {}},
      {{{5, 10}, {1, 4}, {20, 30}, {8, 12}}, {{1, 12}, {20, 30}}},
      {{{1, 3}, {4, 6}}, {{1, 6}}},
      {{{1, 3}, {5, 6}}, {{1, 3}, {5, 6}}},
      {{{1, 10}, {2, 3}}, {{1, 10}}},
      {{{65000, 65535}, {65535, 65535}, {0, 1}}, {{0, 1}, {65000, 65535}}},
  };
  for (const auto& c : cases) {
    IntRanges<uint16_t> list(c.in);
    // Merge sorts the list it is called on, so the failure label is built from a fresh copy of the
    // input to show the order as written.
    EXPECT_EQ(list.Merge().ranges(), c.want) << IntRanges<uint16_t>(c.in).String();
  }
}

}  // namespace
}  // namespace orvane::utils
