#include "app/providers/theme.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velora::providers {
namespace {

// A fixed-pitch engine: each character is half the font size wide, a line is the font size
// times the style's line height (1.2 when the style leaves it to the font).
struct FixedPitch {
  int calls = 0;
  TextLayout layout() {
    return [this](const std::string& text, const TextStyle& style, std::optional<int> maxLines,
                  double maxWidth) {
      ++calls;
      const double charWidth = style.fontSize / 2;
      const double lineHeight = style.fontSize * (style.lineHeight > 0 ? style.lineHeight : 1.2);
      const double full = charWidth * static_cast<double>(text.size());
      const int perLine = std::isinf(maxWidth)
                              ? static_cast<int>(text.size())
                              : std::max(1, static_cast<int>(maxWidth / charWidth));
      int lines = std::max(1, static_cast<int>((text.size() + perLine - 1) / perLine));
      const bool exceeded = maxLines && lines > *maxLines;
      if (maxLines) lines = std::min(lines, *maxLines);
      return TextLayoutResult{{std::min(full, maxWidth), lines * lineHeight}, exceeded};
    };
  }
};

TEST(MeasureTest, SizesFollowTheScaleAndAreCachedPerMeasurer) {
  FixedPitch engine;
  const TextStyle body{10, 1.5, 400};
  auto normal = Measure::of(engine.layout(), 1.0);
  auto large = Measure::of(engine.layout(), 1.4);
  EXPECT_EQ(normal->computeTextSize({"abcd", body, 1}), (TextSize{20, 15}));
  EXPECT_EQ(large->computeTextSize({"abcd", body, 1}), (TextSize{28, 21}));
  EXPECT_DOUBLE_EQ(large->bodyMediumHeight(), 14 * 1.4 * 1.43);
  const int laidOut = engine.calls;
  // The same question again is answered from the cache of that measurer.
  EXPECT_EQ(normal->computeTextSize({"abcd", body, 1}), (TextSize{20, 15}));
  EXPECT_DOUBLE_EQ(large->bodyMediumHeight(), 14 * 1.4 * 1.43);
  EXPECT_EQ(engine.calls, laidOut);
  // A new measurer starts with empty caches.
  auto again = Measure::of(engine.layout(), 1.0);
  again->computeTextSize({"abcd", body, 1});
  EXPECT_EQ(engine.calls, laidOut + 1);
}

TEST(MeasureTest, OverflowMeansMoreLinesThanTheControlMayTake) {
  FixedPitch engine;
  auto m = Measure::of(engine.layout(), 1.0);
  const TextStyle body{10, 1.5, 400};
  struct Case {
    std::string text;
    std::optional<int> maxLines;
    double width;
    bool overflow;
  };
  const std::vector<Case> cases = {
      {"abcd", 1, 20, false},                  // exactly fits
      {"abcde", 1, 20, true},                  // one character too many
      {"abcdefgh", 2, 20, false},              // two full lines
      {"abcdefghi", 2, 20, true},              // a third line
      {"abcdefghi", std::nullopt, 20, false},  // no limit on lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
    EXPECT_EQ(m->computeTextIsOverflow({c.text, body, c.maxLines}, c.width), c.overflow);
  }
  // At a larger scale the text that fit no longer does.
  auto large = Measure::of(engine.layout(), 1.25);
  EXPECT_TRUE(large->computeTextIsOverflow({"abcd", body, 1}, 20));
}

TEST(MeasureTest, TheCachesAreBounded) {
  FixedPitch engine;
  auto m = Measure::of(engine.layout(), 1.0);
  const TextStyle body;
  for (size_t i = 0; i <= Measure::kCacheLimit; ++i)
    m->computeTextSize({std::to_string(i), body, 1});
  const int calls = engine.calls;
  m->computeTextSize({std::to_string(Measure::kCacheLimit), body, 1});  // the newest is kept
  EXPECT_EQ(engine.calls, calls);
  m->computeTextSize({"0", body, 1});  // the oldest went
  EXPECT_EQ(engine.calls, calls + 1);
}

}  // namespace
}  // namespace velora::providers
