/*
 * Checks the id generator with clocks the tests control, and the text, size, Base64 and path
 * helpers with fixed inputs and their exact results.
 */
#include "app/common/common.h"

#include <gtest/gtest.h>

namespace velora::common {
namespace {

TEST(SnowflakeTest, LayoutSequenceAndWaitForNextMillisecond) {
  int64_t now = Snowflake::kEpochMillis + 1000;
  int reads = 0;
  Snowflake sf([&] {
    ++reads;
    return now;
  });
  auto first = sf.id();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (int64_t(1000) << 22) | 4096);
  int64_t last = *first;
  // The first id had sequence 0, so these 4095 draws use up 1 to 4095 without the clock moving.
  for (int i = 1; i < 4096; ++i) {
    auto id = sf.id();
    ASSERT_TRUE(id);
    EXPECT_GT(*id, last);
    last = *id;
  }
  EXPECT_EQ(last & 0xfff, 4095);
  // The sequence is used up: the generator waits until the clock moves on.
  bool armed = false;
  // Once armed, the clock stands still for four reads and moves on at the fifth. The first read
  // finds the sequence used up, the next ones happen in the waiting loop, and the id then starts
  // at offset 1001 with sequence 0.
  int waited = 0;
  Snowflake::Clock moving = [&] {
    if (!armed) return now;
    return ++waited < 5 ? now : now + 1;
  };
  Snowflake sf2(moving);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(sf2.id());
  armed = true;
  auto next = sf2.id();
  EXPECT_GE(waited, 5);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (int64_t(1001) << 22) | 4096);
}

TEST(SnowflakeTest, ClockBackwardsFails) {
  int64_t now = Snowflake::kEpochMillis + 50;
  Snowflake sf([&] { return now; });
  ASSERT_TRUE(sf.id());
  // The last id was drawn at offset 50 and the clock now says 43, hence the 7 in the message.
  now -= 7;
  auto id = sf.id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "Clock moved backwards. Refusing to generate id for 7 milliseconds");
}

// Covers the carry into a new digit, empty brackets, and a trailing space, which keeps "(1)" from
// being the end of the label so that a second number is added.
TEST(TextHelpersTest, OverwriteLabel) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Work", "Work(1)"},   {"Work(1)", "Work(2)"}, {"Work(9)", "Work(10)"},
               {"(3)", "(4)"},        {"Work()", "Work()(1)"}, {"Work(1) ", "Work(1) (1)"},
               {"a(99)", "a(100)"},   {"", "(1)"}};
  for (const auto& c : cases) EXPECT_EQ(getOverwriteLabel(c.in), c.out) << c.in;
}

TEST(TextHelpersTest, TakeFirstValid) {
  EXPECT_EQ(takeFirstValid(std::string("  a "), {std::string("b")}), "a");
  // The blank text, the missing candidate and the blank candidate are all passed over, and the
  // result is trimmed.
  EXPECT_EQ(takeFirstValid(std::string("   "), {std::nullopt, std::string(" "), std::string(" 5")}),
            "5");
  EXPECT_EQ(takeFirstValid(std::nullopt, {}), "");
}

TEST(TextHelpersTest, TrafficAndFixed) {
  struct Case {
    double v;
    const char* show;
  } cases[] = {{0, "0B"},           {1536, "1.5KB"},       {1048576, "1MB"}, {1023, "1023B"},
               {1099511627776.0, "1TB"}, {2048 * 1099511627776.0, "2048TB"}};
  for (const auto& c : cases) EXPECT_EQ(traffic(c.v).show(), c.show) << c.v;
  EXPECT_EQ(fixed(1.0), "1");
  EXPECT_EQ(fixed(0.0), "0");
  // 1.25 is exact in binary, so it is a true tie and rounds to the even digit, 2.
  EXPECT_EQ(fixed(1.25), "1.2");
}

TEST(TextHelpersTest, Base64AndDataUrl) {
  // The two bytes split into the values 62, 63 and 60. The first two are where the alphabets
  // differ, "+/" against "-_", so the pair shows which one was used.
  EXPECT_EQ(base64Encode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64Decode("aGk="), std::optional<std::string>("hi"));
  // Missing padding, padding in the middle and letters of the other alphabet are all refused
  // rather than decoded in part.
  EXPECT_FALSE(base64Decode("aGk"));
  EXPECT_FALSE(base64Decode("a=Gk"));
  EXPECT_FALSE(base64Decode("-_8=", false));
  EXPECT_EQ(getBase64("data:image/png;base64,aGk=\nrest"), std::optional<std::string>("hi"));
  EXPECT_FALSE(getBase64("https://x/icon.png"));
  EXPECT_FALSE(getBase64("data:image/png;base64,"));
  EXPECT_FALSE(getBase64("data:image/png;base64,!!!!"));
}

TEST(PathsTest, DatabaseAndScript) {
  // One home directory comes without a trailing slash and one with it; both give exactly one slash
  // before the next part.
  EXPECT_EQ(databasePath("/home/u/app"), "/home/u/app/database.sqlite");
  EXPECT_EQ(getScriptPath("/home/u/app/", "42"), "/home/u/app/scripts/42.js");
}

}  // namespace
}  // namespace velora::common
