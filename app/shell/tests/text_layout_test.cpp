// The Qt text engine behind the measurer: line counts, the line limit and the style's line height.
#include "app/shell/text_layout.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

namespace velora::shell {
namespace {

TEST(QtTextLayout, LinesWidthsAndTheLineLimit) {
  const auto layout = qtTextLayout();
  const providers::TextStyle style{14, 1.5, 400};
  const std::string words = "one two three four five six seven eight nine ten eleven twelve";

  auto natural = layout(words, style, std::nullopt, std::numeric_limits<double>::infinity());
  EXPECT_GT(natural.size.width, 0);
  EXPECT_DOUBLE_EQ(natural.size.height, 21);  // one line of 1.5 × 14
  EXPECT_FALSE(natural.exceededMaxLines);

  // A third of the natural width wraps onto at least three lines, none wider than the limit.
  const double narrow = natural.size.width / 3;
  auto wrapped = layout(words, style, std::nullopt, narrow);
  EXPECT_LE(wrapped.size.width, narrow);
  EXPECT_GE(wrapped.size.height, 3 * 21);

  auto limited = layout(words, style, 2, narrow);
  EXPECT_TRUE(limited.exceededMaxLines);
  EXPECT_DOUBLE_EQ(limited.size.height, 2 * 21);

  auto fits = layout("one", style, 1, narrow);
  EXPECT_FALSE(fits.exceededMaxLines);

  auto empty = layout("", style, 1, narrow);
  EXPECT_DOUBLE_EQ(empty.size.height, 21);
  EXPECT_DOUBLE_EQ(empty.size.width, 0);

  // A larger font is wider for the same text.
  auto larger = layout(words, {28, 1.5, 400}, std::nullopt, std::numeric_limits<double>::infinity());
  EXPECT_GT(larger.size.width, natural.size.width * 1.5);
}

}  // namespace
}  // namespace velora::shell

int main(int argc, char** argv) {
  // Fonts need a platform, and the test (and its listing at build time) has no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
