#include "app/common/utils.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace velora::common {
namespace {

using namespace std::chrono_literals;

TEST(UtilsTest, UuidV4CarriesVersionAndVariantAndDiffers) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuidV4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UtilsTest, LastUpdateTimeDescriptions) {
  // The lookup echoes the key and its arguments, so the test sees exactly what was chosen.
  Messages messages = [](std::string_view key, const std::vector<std::string>& args) {
    std::string out(key);
    for (const auto& a : args) out += " " + a;
    return out;
  };
  const WallTime now = std::chrono::system_clock::from_time_t(1'750'000'000);
  struct Case {
    std::chrono::seconds ago;
    const char* text;
  } cases[] = {
      {45s, "justNow"},
      {59s, "justNow"},
      {60s, "minutesAgo 1"},
      {59min, "minutesAgo 59"},
      {60min, "hoursAgo 1"},
      {23h + 59min, "hoursAgo 23"},
      {24h, "daysAgo 1"},
      {std::chrono::days(29), "daysAgo 29"},
      {std::chrono::days(30), "monthsAgo 1"},
      {std::chrono::days(364), "monthsAgo 12"},
      {std::chrono::days(365), "yearsAgo 1"},
      {std::chrono::days(400), "yearsAgo 1"},
      {std::chrono::days(800), "yearsAgo 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getLastUpdateTimeDesc(now - c.ago, messages, now), c.text) << c.ago.count();
  }
  EXPECT_EQ(getLastUpdateTimeDesc(WallTime{}, messages, now), "unknown");
  EXPECT_EQ(
      getLastUpdateTimeDesc(std::chrono::system_clock::from_time_t(-86400 * 400), messages, now),
      "unknown");
}

TEST(UtilsTest, DatesLocalesAndScale) {
  EXPECT_EQ(show(std::chrono::system_clock::from_time_t(1'750'000'000)).size(), 10u);
  const WallTime now = std::chrono::system_clock::from_time_t(1'750'000'000);
  EXPECT_TRUE(isBeforeNow(now - 1s, now));
  EXPECT_FALSE(isBeforeNow(now + 1s, now));

  struct Case {
    std::optional<std::string> text;
    std::optional<Locale> locale;
  } cases[] = {
      {"en", Locale{"en", std::nullopt, std::nullopt}},
      {"zh_CN", Locale{"zh", std::nullopt, "CN"}},
      {"zh_Hans_CN", Locale{"zh", "Hans", "CN"}},
      {"a_b_c_d", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getLocaleForString(c.text), c.locale) << c.text.value_or("-");

  EXPECT_DOUBLE_EQ(ap(16, 1.0), 16);
  EXPECT_DOUBLE_EQ(ap(16, 2.0), 24);
  EXPECT_DOUBLE_EQ(mAp(16, 2.0), 16);
  EXPECT_DOUBLE_EQ(mAp(16, 0.5), 8);
  EXPECT_TRUE(isSvg("icon.svg"));
  EXPECT_FALSE(isSvg("icon.svg.png"));
}

TEST(UtilsTest, ListAndMapHelpers) {
  std::vector<int> v{1, 2, 3, 4, 5};
  truncate(v, 3);
  EXPECT_EQ(v, (std::vector<int>{3, 4, 5}));
  truncate(v, 0);
  EXPECT_EQ(v.size(), 3u);

  auto even = [](int x) { return x % 2 == 0; };
  EXPECT_EQ(copyAndPut(std::vector<int>{1, 2, 4}, 9, even), (std::vector<int>{1, 9, 4}));
  const std::vector<int> odd{1, 3};
  EXPECT_EQ(copyAndPut(odd, 8, even), (std::vector<int>{8, 1, 3}));
  EXPECT_EQ(odd, (std::vector<int>{1, 3}));

  struct Traffic {
    double up = 0, down = 0;
  };
  EXPECT_EQ(safeLast(std::vector<Traffic>{}).up, 0);
  EXPECT_EQ(safeLast(std::vector<Traffic>{{1, 2}, {3, 4}}).down, 4);

  std::map<std::string, int> cache;
  int computed = 0;
  auto compute = [&] { return ++computed * 10; };
  EXPECT_EQ(updateCacheValue(cache, std::string("a"), compute), 10);
  EXPECT_EQ(updateCacheValue(cache, std::string("a"), compute), 10);
  EXPECT_EQ(computed, 1);

  EXPECT_EQ(chunks(std::vector<int>{1, 2, 3, 4, 5}, 2),
            (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
  EXPECT_TRUE(chunks(std::vector<int>{}, 2).empty());
  EXPECT_EQ(separated(std::vector<int>{1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
  EXPECT_TRUE(separated(std::vector<int>{}, 0).empty());
  auto filler = [](size_t i) { return -static_cast<int>(i); };
  EXPECT_EQ(fill(std::vector<int>{7, 8}, 4, filler), (std::vector<int>{7, 8, -2, -3}));
  EXPECT_EQ(fill(std::vector<int>{7, 8, 9}, 2, filler), (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace velora::common
