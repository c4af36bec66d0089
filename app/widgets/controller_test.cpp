/*
 * Steps a manual clock through whole animations and checks value, status and signal counts just
 * before and exactly at each end. Nothing waits for real time, so the millisecond limits are
 * exact. An empty clock at the end shows that both the end timer and the frame ticker were
 * released.
 */
#include "app/widgets/controller.h"

#include <gtest/gtest.h>

#include "app/common/clock.h"
#include "app/widgets/environment.h"

namespace velora::widgets {
namespace {

using std::chrono::milliseconds;

TEST(MotionControllerTest, RunsForwardAndBackOnTheClockWithOwnDurations) {
  common::ManualClock clock;
  KitEnvironment env(clock);
  MotionController c(env, 300, 200);
  int frames = 0, completed = 0, dismissed = 0;
  QObject::connect(&c, &MotionController::valueChanged, [&] { ++frames; });
  QObject::connect(&c, &MotionController::completed, [&] { ++completed; });
  QObject::connect(&c, &MotionController::dismissed, [&] { ++dismissed; });

  c.forward();
  EXPECT_EQ(c.status(), MotionController::Forward);
  // 75 of 300 ms gives 0.25. Ticks at 16, 32, 48 and 64 ms plus the signal at the start make five
  // notifications.
  clock.advance(milliseconds(75));
  EXPECT_DOUBLE_EQ(c.value(), 0.25);
  EXPECT_GE(frames, 4);  // told once per 16 ms frame
  // 75 + 224 = 299 ms, one short of the end.
  clock.advance(milliseconds(224));
  EXPECT_LT(c.value(), 1.0);
  EXPECT_EQ(completed, 0);
  clock.advance(milliseconds(1));
  EXPECT_EQ(c.value(), 1.0);
  EXPECT_EQ(c.status(), MotionController::Completed);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(clock.pending(), 0u);  // no frames while at rest

  c.reverse();  // 200 ms back
  clock.advance(milliseconds(100));
  EXPECT_DOUBLE_EQ(c.value(), 0.5);
  // Turning around half way takes half the forward duration.
  c.forward();
  // Half the distance at 300 ms leaves 150 ms, so 149 is not yet enough.
  clock.advance(milliseconds(149));
  EXPECT_LT(c.value(), 1.0);
  clock.advance(milliseconds(1));
  EXPECT_EQ(c.status(), MotionController::Completed);
  c.reverse();
  clock.advance(milliseconds(199));
  EXPECT_EQ(dismissed, 0);
  clock.advance(milliseconds(1));
  EXPECT_EQ(c.value(), 0.0);
  EXPECT_EQ(c.status(), MotionController::Dismissed);
  EXPECT_EQ(dismissed, 1);
}

TEST(MotionControllerTest, ZeroDurationAndJumpsFinishAtOnce) {
  common::ManualClock clock;
  KitEnvironment env(clock);
  MotionController c(env, 0);
  int completed = 0;
  QObject::connect(&c, &MotionController::completed, [&] { ++completed; });
  // Completes inside the call, without the clock moving.
  c.forward();
  EXPECT_EQ(c.value(), 1.0);
  EXPECT_EQ(c.status(), MotionController::Completed);
  EXPECT_EQ(completed, 1);
  c.jumpTo(0.4);
  EXPECT_EQ(c.value(), 0.4);
  EXPECT_FALSE(c.running());
  c.setDuration(100);
  c.forward();
  // 30 of 100 ms adds 0.3 to the 0.4 set by the jump.
  clock.advance(milliseconds(30));
  c.stop();
  EXPECT_DOUBLE_EQ(c.value(), 0.7);
  clock.advance(milliseconds(500));
  EXPECT_DOUBLE_EQ(c.value(), 0.7);
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace velora::widgets
