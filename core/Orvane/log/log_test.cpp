#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>
#include <future>
#include <regex>

namespace orvane::log {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Restores the level and ends the subscription whatever the test did.
struct Scope {
  LogLevel saved = Level();
  Subscription sub;
  ~Scope() {
    if (sub) UnSubscribe(sub);
    SetLevel(saved);
  }
};

TEST(LogLevelTest, Words) {
  struct Case {
    int64_t value;
    std::string_view word;
  };
  for (const auto& c : std::vector<Case>{{0, "debug"},
                                         {1, "info"},
                                         {2, "warning"},
                                         {3, "error"},
                                         {4, "silent"},
                                         {7, "unknown"},
                                         {-1, "unknown"}}) {
    EXPECT_EQ(String(static_cast<LogLevel>(c.value)), c.word);
    EXPECT_EQ(MarshalText(static_cast<LogLevel>(c.value)), c.word);
  }
  LogLevel level = LogLevel::kError;
  ASSERT_TRUE(UnmarshalText("WARNING", &level));
  EXPECT_EQ(level, LogLevel::kWarning);
  for (std::string_view bad : {"warn", "", "unknown"}) {
    auto st = UnmarshalText(bad, &level);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "invalid log-level");
    EXPECT_EQ(level, LogLevel::kWarning);  // unchanged
  }
}

TEST(LogTest, PrintsAtOrAboveTheLevelAndPublishesEverything) {
  Scope scope;
  scope.sub = Subscribe();
  SetLevel(LogLevel::kWarning);
  testing::internal::CaptureStdout();
  Infoln("x");
  Errorln("[DNS] resolve %s error: %s", "example.org", Error::New("timeout"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\"x\"")));
  EXPECT_THAT(out, HasSubstr("level=error msg=\"[DNS] resolve example.org error: timeout\""));
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)")re")))
      << out;

  auto first = scope.sub->ReceiveFor(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->level, LogLevel::kInfo);
  EXPECT_EQ(first->payload, "x");
  EXPECT_EQ(boost::json::serialize(first->ToJson()), R"({"LogLevel":"info","Payload":"x"})");
  auto second = scope.sub->ReceiveFor(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type(), "error");

  SetLevel(LogLevel::kSilent);
  testing::internal::CaptureStdout();
  Errorln("quiet %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto third = scope.sub->ReceiveFor(5s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->payload, "quiet 1");
}

// A subscriber that stops reading never makes a log call wait: its buffer fills, then the
// fan-out's queue, and the events beyond are dropped and counted. What was not dropped arrives in
// order once the reader goes on, with one warning in the stream that says how many were lost.
TEST(LogTest, ASubscriberThatStoppedReadingNeverMakesALogCallWait) {
  Scope scope;
  SetLevel(LogLevel::kSilent);
  scope.sub = Subscribe();
  const uint64_t dropped_before = DroppedEvents();
  constexpr int kEvents = 200 + 4096 + 3000;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kEvents; ++i) Infoln("event %d", i);
  });
  if (logging.wait_for(10s) != std::future_status::ready) {
    UnSubscribe(scope.sub);  // releases a waiting logger, so that the test ends
    FAIL() << "a log call waited";
  }
  const uint64_t dropped = DroppedEvents() - dropped_before;
  EXPECT_GE(dropped, 3000u - 1);  // at most one more event than the queue waits in the fan-out
  // The stream says how many it lost, where the gap is.
  const std::string report =
      "[Log] " + std::to_string(dropped) + " log events were dropped: a reader fell behind";
  std::vector<int> got;
  int reports = 0;
  while (got.size() + dropped < static_cast<size_t>(kEvents)) {
    auto ev = scope.sub->ReceiveFor(5s);
    if (!ev) break;
    if (ev->payload.starts_with("[Log] ")) {
      EXPECT_EQ(ev->payload, report);
      EXPECT_EQ(ev->level, LogLevel::kWarning);
      ++reports;
      continue;
    }
    got.push_back(std::stoi(ev->payload.substr(6)));
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(got.size() + dropped, static_cast<size_t>(kEvents));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 0);
  // Logging goes on normally afterwards.
  Infoln("after %d", 1);
  auto after = scope.sub->ReceiveFor(5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "after 1");
}

// A worker thread that logs heavily while the only worker is busy: the consumer drains on its
// own thread and merely posts to the worker, so the log call never waits for the worker.
TEST(LogTest, ALogCallOnABusyWorkerNeverWaitsForThatWorker) {
  Scope scope;
  SetLevel(LogLevel::kSilent);
  scope.sub = Subscribe();
  boost::asio::io_context worker;
  std::atomic<int> forwarded{0};
  std::thread consumer([&, sub = scope.sub] {
    while (auto ev = sub->Receive()) {
      boost::asio::post(worker, [&] { forwarded.fetch_add(1); });
    }
  });
  std::promise<void> logged;
  boost::asio::post(worker, [&] {
    for (int i = 0; i < 2000; ++i) Warnln("[TCP] dial %d", i);  // 10 times the buffer
    logged.set_value();
  });
  // Keep the worker running while it is idle between forwarded events.
  auto work = boost::asio::make_work_guard(worker);
  std::thread runner([&] { worker.run_for(20s); });
  EXPECT_EQ(logged.get_future().wait_for(10s), std::future_status::ready);
  // A log call returns once the fan-out has taken its event, which may still be on its way to
  // the buffer: wait for delivery before ending the subscription.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       forwarded.load() < 2000 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  UnSubscribe(scope.sub);
  consumer.join();
  work.reset();
  worker.stop();
  runner.join();
  EXPECT_EQ(forwarded.load(), 2000);
}

TEST(LogTest, FatalPrintsAndExitsWithStatusOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    SetLevel(LogLevel::kSilent);  // ignored by fatal
    Fatalln("can't open %s: %s", "Country.mmdb", "no such file");
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(out, HasSubstr("level=fatal msg=\"can't open Country.mmdb: no such file\""));
}

TEST(LogTest, LibraryAdaptersJoinValuesAndDemoteInfo) {
  EXPECT_EQ(SingLogger::Join("outbound/", "vless", 1, 2, "x", 3.5, true),
            "outbound/vless1 2x3.5 true");
  Scope scope;
  scope.sub = Subscribe();
  SetLevel(LogLevel::kInfo);
  testing::internal::CaptureStdout();
  kSingInfoToDebugLogger.Info("mux ", "session ", 7, " opened");
  kSingLogger.Info("tun ", "started");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("mux session 7 opened")));
  EXPECT_THAT(out, HasSubstr("level=info msg=\"tun started\""));
  auto demoted = scope.sub->ReceiveFor(5s);
  ASSERT_TRUE(demoted);
  EXPECT_EQ(demoted->level, LogLevel::kDebug);
  EXPECT_EQ(demoted->payload, "mux session 7 opened");

  SetLevel(LogLevel::kDebug);
  testing::internal::CaptureStdout();
  kSingInfoToDebugLogger.Info("percent %d stays");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("level=debug msg=\"percent %d stays\""));
}

}  // namespace
}  // namespace orvane::log
