// A failure of asynchronous work that nobody looks at is logged, in a later turn of the loop;
// one that somebody awaited, read or followed is theirs and is not.
#include "app/corelink/desktop/async.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/corelink/testing/app_testing.h"

namespace velora::app {
namespace {

using testing::drain;
using testing::LogCapture;

Future<int> failed(const char* text) {
  return Future<int>::failure(std::make_exception_ptr(std::runtime_error(text)));
}

QCoro::Task<int> throwing() {
  // The co_await makes this function a coroutine, so the exception is kept in the task and
  // surfaces where spawn() awaits it; a plain function would throw at the call.
  co_await QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }());
  throw std::runtime_error("task broke");
}

TEST(UnhandledFailure, IsLoggedOnlyWhenNobodyLookedAtIt) {
  const struct {
    const char* name;
    std::function<void()> run;
    const char* logged;  // empty: nothing is logged
  } rows[] = {
      {"failed and dropped", [] { (void)failed("dropped"); }, "exception: dropped stack: "},
      {"a throwing task whose future is dropped", [] { (void)spawn(throwing()); },
       "exception: task broke stack: "},
      {"awaited", [] { EXPECT_THROW(testing::runSync(failed("awaited")), std::runtime_error); }, ""},
      {"read with get", [] { EXPECT_THROW(failed("read").get(), std::runtime_error); }, ""},
      {"its error read", [] { EXPECT_TRUE(failed("error read").error()); }, ""},
      {"asked whether it failed", [] { EXPECT_TRUE(failed("asked").hasError()); }, ""},
      {"followed", [] { failed("followed").onComplete([] {}); }, ""},
      {"succeeded and dropped", [] { (void)Future<int>::value(1); }, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture logs;
    // The row's future is gone when run() returns, so a report it causes is already queued for
    // drain().
    r.run();
    drain();
    int warnings = 0;
    // Counts a line with the prefix whatever text follows, so a second report or one with a wrong
    // text fails the row too.
    for (const auto& l : logs.lines()) warnings += l.find("exception: ") != std::string::npos;
    if (!*r.logged) {
      EXPECT_EQ(warnings, 0);
      continue;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(logs.count(r.logged, common::LogLevel::warning), 1);
  }
}

TEST(UnhandledFailure, IsLoggedInALaterTurnOfTheLoop) {
  LogCapture logs;
  (void)failed("later");
  // The discarded temporary was the last owner of the failed state, so its destructor has already
  // run; reportUnhandled() has only queued the line by now.
  EXPECT_FALSE(logs.contains("exception: later")) << "not while the dropping code runs";
  drain();
  EXPECT_TRUE(logs.contains("exception: later stack: "));
}

}  // namespace
}  // namespace velora::app
