/*
 * Checks the curves, stretches, entrances and spring against fixed numbers where these are simple,
 * and otherwise against values built from the curve function itself. The latter prove how a
 * transition combines its curves, not the shape of the curves, which the first test covers by end
 * points and inequalities. The spring is checked by its start, its derivative, its overshoot and
 * its settling.
 */
#include "app/widgets/motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace velora::widgets {
namespace {

TEST(CurveTest, EndsAreExactAndShapesDiffer) {
  // Walks the enum by number, so it relies on emphasizedDecelerate being the last enumerator; a
  // curve added after it would not be visited.
  for (int c = 0; c <= int(Curve::emphasizedDecelerate); ++c) {
    EXPECT_EQ(transform(Curve(c), 0), 0) << c;
    EXPECT_EQ(transform(Curve(c), 1), 1) << c;
    EXPECT_EQ(transform(Curve(c), -3), 0) << c;
    EXPECT_EQ(transform(Curve(c), 7), 1) << c;
  }
  EXPECT_DOUBLE_EQ(transform(Curve::linear, 0.3), 0.3);
  // Decelerating curves are ahead of linear, accelerating ones behind.
  EXPECT_GT(transform(Curve::emphasizedDecelerate, 0.25), 0.6);
  EXPECT_LT(transform(Curve::easeIn, 0.25), 0.25);
  // ease-out-back overshoots 1 before settling.
  EXPECT_GT(transform(Curve::easeOutBack, 0.7), 1.0);
  // ease-in-out is symmetric about the middle.
  EXPECT_NEAR(transform(Curve::easeInOut, 0.5), 0.5, 1e-6);
  EXPECT_NEAR(flipped(Curve::standardAccelerate, 0.3),
              1 - transform(Curve::standardAccelerate, 0.7), 1e-12);
}

TEST(IntervalTest, ZeroBeforeOneAfterScaledBetween) {
  struct Case {
    double begin, end, t, want;
  };
  // The last two rows have an empty stretch, which acts as a step: 0 at 0.1 and 1 at 0.3.
  const Case cases[] = {{0, 0.25, 0, 0},    {0, 0.25, 0.125, 0.5}, {0, 0.25, 0.25, 1},
                        {0, 0.25, 0.9, 1},  {0.5, 1, 0.25, 0},     {0.5, 1, 0.75, 0.5},
                        {0.2, 0.2, 0.1, 0}, {0.2, 0.2, 0.3, 1}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(interval(c.begin, c.end, c.t), c.want)
        << c.begin << "-" << c.end << "@" << c.t;
  }
}

TEST(TransitionTest, ValuesAtZeroQuarterAndOne) {
  const double d = 20;
  const double quarterRest = 1 - transform(Curve::emphasizedDecelerate, 0.25);
  // Makes sure the quarter-way rows below catch the slide in motion; with nothing left to travel
  // they would also pass for a slide that had already ended.
  ASSERT_GT(quarterRest, 0.01);
  struct Slide {
    double t;
    bool horizontal;
    FadeSlide want;
  };
  const Slide slides[] = {
      {0, true, {0, -d, 0}},
      {0, false, {0, 0, d}},
      // Fully opaque at a quarter, still on its way.
      {0.25, true, {1, -d * quarterRest, 0}},
      {0.25, false, {1, 0, d * quarterRest}},
      {1, true, {1, 0, 0}},
      {1, false, {1, 0, 0}},
  };
  for (const auto& c : slides) {
    auto v = fadeSlideEnter(c.t, d, c.horizontal);
    EXPECT_DOUBLE_EQ(v.opacity, c.want.opacity) << c.t << c.horizontal;
    EXPECT_NEAR(v.dx, c.want.dx, 1e-9) << c.t << c.horizontal;
    EXPECT_NEAR(v.dy, c.want.dy, 1e-9) << c.t << c.horizontal;
  }

  struct Scale {
    double t;
    double opacity, scale;
  };
  // The middle row lies inside the fade, which ends at 0.3, so its opacity is 0.25 / 0.3, about
  // 0.83, while the scale follows its own curve over the full time.
  const Scale scales[] = {
      {0, 0, 0.7},  // invisible and at 0.7
      {0.25, 0.25 / 0.3, 0.7 + 0.3 * transform(Curve::legacyDecelerate, 0.25)},
      {1, 1, 1},
  };
  for (const auto& c : scales) {
    auto v = fadeScaleEnter(c.t);
    EXPECT_NEAR(v.opacity, c.opacity, 1e-12) << c.t;
    EXPECT_NEAR(v.scale, c.scale, 1e-12) << c.t;
  }
  EXPECT_GT(fadeScaleEnter(0.3).opacity, 0.999);

  struct Popup {
    double t;
    double opacity, scale, slide;
  };
  const double back = transform(Curve::easeOutBack, 0.25);
  const Popup popups[] = {
      {0, 0, 0, -0.02},
      {0.25, transform(Curve::easeOut, 0.25), back, -0.02 * (1 - back)},
      {1, 1, 1, 0},
  };
  for (const auto& c : popups) {
    auto v = popupEnter(c.t);
    EXPECT_NEAR(v.opacity, c.opacity, 1e-12) << c.t;
    EXPECT_NEAR(v.scale, c.scale, 1e-12) << c.t;
    EXPECT_NEAR(v.slideY, c.slide, 1e-12) << c.t;
  }
}

TEST(SpringTest, LoadingMorphSpringStartsMovingOvershootsAndSettles) {
  const Spring s;  // mass 1, stiffness 200, damping ratio 0.6, 0 -> 1 at velocity 5
  EXPECT_NEAR(s.x(0), 0, 1e-12);
  EXPECT_NEAR(s.dx(0), 5, 1e-9);
  // The derivative agrees with the position.
  for (double t : {0.05, 0.1, 0.2, 0.4}) {
    // A central difference over two microseconds stands in for the derivative; the tolerance
    // leaves room for its rounding error.
    EXPECT_NEAR(s.dx(t), (s.x(t + 1e-6) - s.x(t - 1e-6)) / 2e-6, 1e-4) << t;
  }
  // Under-damped: it passes its end before coming back, by a few per cent.
  double highest = 0;
  // Samples every millisecond of the first second, which is fine enough to catch the peak.
  for (double t = 0; t < 1; t += 0.001) highest = std::max(highest, s.x(t));
  EXPECT_GT(highest, 1.02);
  EXPECT_LT(highest, 1.2);
  // At 0.3 s the spring is at about 1.08, past its end and still outside the tolerance.
  EXPECT_FALSE(s.isDone(0.3));
  EXPECT_TRUE(s.isDone(1.5));
  EXPECT_NEAR(s.x(3), 1, 1e-9);
  // Critically and over-damped springs never pass the end.
  Spring critical{.damping = 2 * std::sqrt(200.0), .velocity = 0};
  // Damping 60 gives a ratio of about 2.12 and so the two-exponential form. The critical spring's
  // damping is the same expression the ratio is divided by, which makes the ratio exactly 1, as
  // the equality test in termsOf requires.
  Spring over{.damping = 60, .velocity = 0};
  for (double t = 0; t < 2; t += 0.01) {
    EXPECT_LE(critical.x(t), 1 + 1e-12) << t;
    EXPECT_LE(over.x(t), 1 + 1e-12) << t;
  }
  // Only the critical spring is checked for arrival: the over-damped one has a slow root of about
  // -3.5 per second and is still some 0.0009 short after two seconds.
  EXPECT_NEAR(critical.x(2), 1, 1e-6);
}

TEST(MotionDurationTest, ZeroWhenAnimationsAreOff) {
  EXPECT_EQ(motionDuration(300, false), 300);
  EXPECT_EQ(motionDuration(300, true), 0);
  EXPECT_EQ(motionDuration(150, true), 0);
}

}  // namespace
}  // namespace velora::widgets
