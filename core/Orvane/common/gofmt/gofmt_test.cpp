#include "common/gofmt/gofmt.h"

#include <gtest/gtest.h>

namespace orvane::gofmt {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%q", "a\"b\n\x01"), R"("a\"b\n\x01")"},
      {Sprintf("%q", std::string("\xff")), R"("\xff")"},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%05d|%-4d|%4s|", 42, 7, "ab"), "00042|7   |  ab|"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA 1)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v %v", 1.0 / 0.0, -1.0 / 0.0), "+Inf -Inf"},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatDuration, GoForms) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},          {1100ns, "1.1µs"},       {2200us, "2.2ms"},
      {3300ms, "3.3s"},   {-1500ms, "-1.5s"},    {90s, "1m30s"},          {1h, "1h0m0s"},
      {100ms, "100ms"},   {4h + 5min + 6s + 700ms, "4h5m6.7s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(WrapIndices, CountsArgumentsNotPercents) {
  EXPECT_EQ(WrapIndices("%d%% %s: %w"), (std::vector<size_t>{2}));
  EXPECT_TRUE(WrapIndices("%v").empty());
}

}  // namespace
}  // namespace orvane::gofmt
