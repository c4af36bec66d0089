#include "app/widgets/measure.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGuiApplication>

namespace velora::widgets {
namespace {

TEST(MeasureCacheTest, EmptiedWholeWhenAMissFindsMoreThan511Entries) {
  MeasureCache<int, int> cache;
  int computed = 0;
  auto compute = [&](int k) {
    return cache.cached(k, [&] {
      ++computed;
      return k * 2;
    });
  };
  for (int k = 0; k < 512; ++k) compute(k);
  EXPECT_EQ(cache.size(), 512);  // 511 entries do not clear; the 512th is stored beside them
  EXPECT_EQ(compute(7), 14);     // a hit stores nothing and clears nothing
  EXPECT_EQ(cache.size(), 512);
  EXPECT_EQ(computed, 512);
  compute(1000);  // more than 511 held: emptied, then the new answer stored
  EXPECT_EQ(cache.size(), 1);
  compute(7);  // gone with the rest
  EXPECT_EQ(computed, 514);
  EXPECT_EQ(cache.size(), 2);
}

class MeasureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "measure_test";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance()) app_ = new QGuiApplication(argc, argv);
  }
  static inline QGuiApplication* app_ = nullptr;
  QFont font_ = [] {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(14);
    return f;
  }();
};

TEST_F(MeasureTest, OverflowByWidthAndLinesCachedPerWidth) {
  Measure m;
  const QString text = QStringLiteral("A proxy name that will not fit in a small box");
  EXPECT_FALSE(m.computeTextIsOverflow(text, font_, 1, 2000));
  EXPECT_TRUE(m.computeTextIsOverflow(text, font_, 1, 60));
  EXPECT_FALSE(m.computeTextIsOverflow(text, font_, 20, 60));  // room for enough lines
  EXPECT_FALSE(m.computeTextIsOverflow(text, font_, 1, -1));   // unbounded width
  EXPECT_FALSE(m.computeTextIsOverflow(text, font_, 0, 60));   // no line limit
  EXPECT_EQ(m.layouts(), 5);
  // The same question again is answered from the cache; another width is measured anew.
  EXPECT_TRUE(m.computeTextIsOverflow(text, font_, 1, 60));
  EXPECT_EQ(m.layouts(), 5);
  EXPECT_TRUE(m.computeTextIsOverflow(text, font_, 1, 61));
  EXPECT_EQ(m.layouts(), 6);
  // A new text scale forgets every answer; a larger scale cuts what fitted before.
  const double width = QFontMetricsF(font_).horizontalAdvance(text) * 1.15;
  bool before = m.computeTextIsOverflow(text, font_, 1, width);
  m.of(1.4);
  EXPECT_EQ(m.overflowEntries(), 0);
  bool after = m.computeTextIsOverflow(text, font_, 1, width);
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
}

TEST_F(MeasureTest, LineHeightIsTheStylesOneLineHeightAndFollowsTheScale) {
  Measure m;
  const double h = m.lineHeight(font_);
  EXPECT_NEAR(h, QFontMetricsF(font_).height(), 1.0);
  m.of(1.4);
  EXPECT_GT(m.lineHeight(font_), h * 1.2);
}

TEST(EmojiTest, SplitsFlagsAndPictographsFromText) {
  struct Case {
    QString text;
    std::vector<TextRun> want;
  };
  const QString jp = QString::fromUtf8("\U0001F1EF\U0001F1F5");
  const QString us = QString::fromUtf8("\U0001F1FA\U0001F1F8");
  const QString rocket = QString::fromUtf8("\U0001F680");
  const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  const Case cases[] = {
      {QStringLiteral("plain"), {{QStringLiteral("plain"), false}}},
      {jp + QStringLiteral(" Tokyo 01"), {{jp, true}, {QStringLiteral(" Tokyo 01"), false}}},
      {QStringLiteral("HK ") + jp + QStringLiteral(" x"),
       {{QStringLiteral("HK "), false}, {jp, true}, {QStringLiteral(" x"), false}}},
      // Only emoji: one run per sequence.
      {jp + us + rocket, {{jp, true}, {us, true}, {rocket, true}}},
      {family, {{family, true}}},
      {QString(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitEmoji(c.text), c.want) << c.text.toStdString();
  }
}

}  // namespace
}  // namespace velora::widgets
