#include "app/managers/status_manager.h"

#include <gtest/gtest.h>

#include "app/common/common.h"

namespace velora::shell {
namespace {

using namespace std::chrono_literals;
using L = MessageLevel;

class Notices : public ::testing::Test {
 protected:
  Notices() {
    previous_ = common::setLogSink([this](std::string_view line, common::LogLevel) {
      logs_.emplace_back(line);
    });
  }
  ~Notices() override { common::setLogSink(previous_); }

  StatusManager& mgr() {
    if (!mgr_) {
      mgr_.emplace(StatusManager::Options{
          &clock_, [this] { return "m" + std::to_string(++ids_); }, [this] { return mobile_; },
          [this] { ++changes_; }});
    }
    return *mgr_;
  }
  // The texts of the shown notices, newest first.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& e : mgr().entries()) {
      if (e.visible) out.push_back(e.message.text);
    }
    return out;
  }

  common::ManualClock clock_;
  bool mobile_ = false;
  int ids_ = 0;
  int changes_ = 0;
  std::vector<std::string> logs_;
  common::LogSink previous_;
  std::optional<StatusManager> mgr_;
};

using V = std::vector<std::string>;

TEST_F(Notices, FourShownAtOnceTheFifthWhenTheFirstHides) {
  for (const char* t : {"a", "b", "c", "d", "e"}) mgr().message(t);
  EXPECT_EQ(shown(), (V{"d", "c", "b", "a"}));
  EXPECT_EQ(mgr().waiting(), 1u);
  clock_.advance(2999ms);
  EXPECT_EQ(shown(), (V{"d", "c", "b", "a"}));
  clock_.advance(1ms);
  EXPECT_EQ(shown(), (V{"e"}));  // all four were shown together, so they hide together
  EXPECT_EQ(mgr().waiting(), 0u);
  // Hidden notices stay for their exit animation until the card removes them.
  EXPECT_EQ(mgr().entries().size(), 5u);
  for (const char* id : {"m1", "m2", "m3", "m4", "unknown"}) mgr().removeMessage(id);
  EXPECT_EQ(mgr().entries().size(), 1u);
}

TEST_F(Notices, TheNarrowLayoutShowsTwo) {
  mobile_ = true;
  for (const char* t : {"a", "b", "c"}) mgr().message(t);
  EXPECT_EQ(shown(), (V{"b", "a"}));
}

TEST_F(Notices, RepeatsMergeIntoOneCardWithItsTimerRestarted) {
  mgr().message("boom", std::nullopt, L::error);
  clock_.advance(5s);
  mgr().message("boom", std::nullopt, L::error);
  clock_.advance(5s);
  mgr().message("boom", std::nullopt, L::error);
  ASSERT_EQ(mgr().entries().size(), 1u);
  EXPECT_EQ(mgr().entries()[0].message.id, "m1");  // the shown one keeps its id
  clock_.advance(5999ms);
  EXPECT_EQ(shown(), (V{"boom"}));
  clock_.advance(1ms);
  EXPECT_EQ(shown(), V{});
  // Same text at another level is another notice; a repeat of a waiting one is dropped.
  for (const char* t : {"a", "b", "c", "d"}) mgr().message(t);
  mgr().message("e");
  mgr().message("e");
  mgr().message("a", std::nullopt, L::warning);
  EXPECT_EQ(mgr().waiting(), 2u);
}

TEST_F(Notices, AnErrorPushesOutTheOldestHarmlessNotice) {
  for (const char* t : {"a", "b", "c", "d"}) mgr().message(t);
  mgr().message("bad", std::nullopt, L::error);
  EXPECT_EQ(shown(), (V{"bad", "d", "c", "b"}));
  mgr().message("later");
  EXPECT_EQ(mgr().waiting(), 1u);
  EXPECT_EQ(shown(), (V{"bad", "d", "c", "b"}));
}

TEST_F(Notices, FourErrorsMakeAFifthWait) {
  for (const char* t : {"e1", "e2", "e3", "e4", "e5"}) mgr().message(t, std::nullopt, L::error);
  EXPECT_EQ(shown(), (V{"e4", "e3", "e2", "e1"}));
  EXPECT_EQ(mgr().waiting(), 1u);
  clock_.advance(6s);
  EXPECT_EQ(shown(), (V{"e5"}));
}

TEST_F(Notices, TheQueueKeepsEightDroppingTheOldestHarmlessOnes) {
  for (const char* t : {"s1", "s2", "s3", "s4"}) mgr().message(t, std::nullopt, L::error);
  // Four errors are shown, so a waiting error cannot push one out: everything below waits.
  mgr().message("E0", std::nullopt, L::error);
  for (const char* t : {"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"}) mgr().message(t);
  V waiting;
  for (const auto& m : mgr().queue()) waiting.push_back(m.text);
  EXPECT_EQ(waiting, (V{"E0", "x3", "x4", "x5", "x6", "x7", "x8", "x9"}));

  // When every waiting message is an error, the oldest of them goes.
  StatusManager::Options o{&clock_, [this] { return "n" + std::to_string(++ids_); }, nullptr,
                           nullptr};
  StatusManager all(o);
  for (int i = 0; i < 13; ++i) all.message("err" + std::to_string(i), std::nullopt, L::error);
  ASSERT_EQ(all.waiting(), 8u);
  EXPECT_EQ(all.queue().front().text, "err5");
}

TEST_F(Notices, DurationsByLevelAndAction) {
  struct Case {
    L level;
    bool action;
    std::chrono::milliseconds d;
  } cases[] = {{L::info, false, 3s},    {L::success, false, 3s}, {L::warning, false, 5s},
               {L::error, false, 6s},   {L::warning, true, 6s},  {L::info, true, 6s}};
  for (const auto& c : cases) {
    EXPECT_EQ(StatusManager::durationFor(c.level, c.action), c.d)
        << static_cast<int>(c.level) << c.action;
  }
  mgr().message("w", MessageAction{"Undo", [] {}}, L::warning);
  clock_.advance(5999ms);
  EXPECT_EQ(shown(), (V{"w"}));
  clock_.advance(1ms);
  EXPECT_EQ(shown(), V{});
  // A text longer than the short rule covers, counted in characters (a Chinese sign counts
  // once), stays until it is dismissed.
  const auto signs = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "文";
    return t;
  };
  const struct Long {
    std::string text;
    L level;
    bool action;
    std::chrono::milliseconds d;
  } longs[] = {{std::string(100, 'a'), L::error, false, 6s},
               {std::string(100, 'a'), L::info, false, 3s},
               {std::string(101, 'a'), L::error, false, StatusManager::kUntilDismissed},
               {std::string(101, 'a'), L::info, true, StatusManager::kUntilDismissed},
               {std::string(1000, 'a'), L::success, false, StatusManager::kUntilDismissed},
               {signs(100), L::warning, false, 5s},
               {signs(101), L::warning, false, StatusManager::kUntilDismissed}};
  for (const auto& l : longs) {
    EXPECT_EQ(StatusManager::durationFor(l.level, l.action, l.text), l.d)
        << l.text.size() << " bytes, level " << static_cast<int>(l.level);
  }
}

// A long notice (a folder the user must copy) never times out: not alone, not after a drag
// ends, not when the same text comes again; it holds its place among the four until the user
// swipes it away, and only then does a waiting one show.
TEST_F(Notices, ALongNoticeStaysUntilDismissed) {
  const std::string path =
      "The log file /home/user/.local/share/Velora/logs/velora.log has the "
      "details of what went wrong; send it to support.";
  ASSERT_GT(path.size(), StatusManager::kShortText);
  mgr().message(path, std::nullopt, L::error);
  for (const char* t : {"a", "b", "c"}) mgr().message(t);
  mgr().message("waiting");
  EXPECT_EQ(clock_.pending(), 3u) << "no timer for the long one";
  clock_.advance(3s);
  EXPECT_EQ(shown(), (V{"waiting", path}));
  mgr().setDragging("m5", true);
  mgr().setDragging("m5", false);
  mgr().message(path, std::nullopt, L::error);  // merged into the shown card
  clock_.advance(1h);
  EXPECT_EQ(shown(), (V{path}));
  EXPECT_EQ(clock_.pending(), 0u);
  mgr().cancelMessage("m1", true);
  EXPECT_EQ(shown(), V{});
}

// A short notice whose card the user opened to read it whole stays too, even when its text
// comes again; opening a hidden or unknown one changes nothing.
TEST_F(Notices, ANoticeOpenedByTheUserStaysUntilDismissed) {
  mgr().message("first", std::nullopt, L::error);
  mgr().message("second");
  clock_.advance(2s);
  mgr().keepMessage("m1");
  EXPECT_EQ(mgr().entries().back().message.duration, StatusManager::kUntilDismissed);
  clock_.advance(1s);
  EXPECT_EQ(shown(), (V{"first"}));
  mgr().message("first", std::nullopt, L::error);
  mgr().setDragging("m1", true);
  mgr().setDragging("m1", false);
  clock_.advance(1h);
  EXPECT_EQ(shown(), (V{"first"}));
  const int before = changes_;
  for (const char* id : {"m2", "unknown"}) mgr().keepMessage(id);
  EXPECT_EQ(changes_, before);
  mgr().cancelMessage("m1", false);
  EXPECT_EQ(shown(), V{});
  EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(Notices, ADragFreezesEveryNoticeAndReleaseRestartsThemInFull) {
  mgr().message("a");
  clock_.advance(2s);
  mgr().message("b");
  mgr().setDragging("m1", true);
  for (const char* t : {"c", "d", "e"}) mgr().message(t);
  EXPECT_EQ(shown(), (V{"b", "a"})) << "nothing new shows during a drag";
  clock_.advance(1h);
  EXPECT_EQ(shown(), (V{"b", "a"}));
  mgr().setDragging("m2", false);  // not the dragged one: nothing
  mgr().setDragging("m1", false);
  EXPECT_EQ(shown(), (V{"d", "c", "b", "a"}));
  clock_.advance(2999ms);
  EXPECT_EQ(shown().size(), 4u);
  clock_.advance(1ms);
  EXPECT_EQ(shown(), (V{"e"}));
}

TEST_F(Notices, SwipingAwayShowsTheNextAtOnce) {
  for (const char* t : {"a", "b", "c", "d", "e"}) mgr().message(t);
  mgr().cancelMessage("m2", true);
  EXPECT_EQ(shown(), (V{"e", "d", "c", "a"}));
  auto it = std::find_if(mgr().entries().begin(), mgr().entries().end(),
                         [](const MessageEntry& e) { return e.message.id == "m2"; });
  ASSERT_NE(it, mgr().entries().end());
  EXPECT_FALSE(it->visible);
  EXPECT_TRUE(it->swiped);
  // Cancelling a waiting message takes it out of the queue.
  mgr().message("f");
  mgr().cancelMessage("m6", false);
  EXPECT_EQ(mgr().waiting(), 0u);
}

TEST_F(Notices, AnEmptyTextShowsAndLogsNothing) {
  mgr().message("");
  EXPECT_TRUE(mgr().entries().empty());
  EXPECT_EQ(changes_, 0);
  EXPECT_TRUE(logs_.empty());
  mgr().message("hello");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_NE(logs_[0].find("message: hello"), std::string::npos);
}

TEST_F(Notices, DisposalCancelsEveryTimer) {
  for (const char* t : {"a", "b", "c"}) mgr().message(t);
  EXPECT_EQ(clock_.pending(), 3u);
  mgr_.reset();
  EXPECT_EQ(clock_.pending(), 0u);
}

}  // namespace
}  // namespace velora::shell
