// The gate's preparation against recorded steps: the order and progress of bringing the
// application up, what a cached or offline authorization skips, a failure shown as the sync
// error, and the stop for the other phases.
#include "app/shell/gate.h"

#include <gtest/gtest.h>

#include "app/authorized/authorized_testing.h"
#include "app/config/desktop/script_evaluator.h"
#include "app/corelink/desktop/async.h"
#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/launch_policy.h"
#include "app/corelink/desktop/launchers.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/rpc.h"

#include <algorithm>
#include <map>

namespace {

using velora::app::Future;
using velora::authorized::AuthPhase;
using velora::authorized::AuthState;

void drain() {
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
}

struct Recorder {
  std::vector<std::string> calls;
  std::vector<double> progress;
  bool failFetch = false;
  // A failure for the step of that name.
  std::map<std::string, std::exception_ptr> failures;
  template <class T>
  Future<T> answer(const std::string& step, T value) {
    calls.push_back(step);
    if (auto it = failures.find(step); it != failures.end()) return Future<T>::failure(it->second);
    return Future<T>::value(std::move(value));
  }
  Future<void> answer(const std::string& step) {
    calls.push_back(step);
    if (auto it = failures.find(step); it != failures.end()) return Future<void>::failure(it->second);
    return Future<void>::value();
  }
  // When set, the core's start answers only once the test completes it.
  std::optional<velora::app::Completer<void>> heldStartCore;
  std::optional<velora::app::Completer<void>> heldInitStatus;
  // When set, stops answer only once the test completes it.
  std::optional<velora::app::Completer<void>> heldStop;
  std::string profile = "mixed-port: 7890";
  velora::ui::Gate gate{steps()};

  velora::ui::Gate::Steps steps() {
    velora::ui::Gate::Steps s;
    s.attach = [this] { return answer("attach", velora::app::AttachOutcome::attached); };
    s.startCore = [this] {
      if (heldStartCore) {
        calls.push_back("startCore");
        return heldStartCore->future();
      }
      return answer("startCore");
    };
    s.fetchProfile = [this] {
      calls.push_back("fetchProfile");
      if (auto it = failures.find("fetchProfile"); it != failures.end())
        return Future<std::string>::failure(it->second);
      if (failFetch) {
        return Future<std::string>::failure(
            std::make_exception_ptr(std::runtime_error("NETWORK_ERROR")));
      }
      return Future<std::string>::value(profile);
    };
    s.installProfile = [this](std::string text) {
      if (auto it = failures.find("installProfile"); it != failures.end())
        return Future<void>::failure(it->second);
      calls.push_back("install " + text);
      return Future<void>::value();
    };
    s.initStatus = [this] {
      if (heldInitStatus) {
        calls.push_back("initStatus");
        return heldInitStatus->future();
      }
      return answer("initStatus");
    };
    s.stopForAuthorization = [this] {
      calls.push_back("stop");
      if (heldStop) return heldStop->future();
      return Future<void>::value();
    };
    return s;
  }
  Recorder() {
    QObject::connect(&gate, &velora::ui::Gate::changed, [this] {
      if (progress.empty() || progress.back() != gate.progress())
        progress.push_back(gate.progress());
    });
  }
  void state(AuthPhase phase, bool cached = false, bool offline = false,
             std::optional<int64_t> revision = std::nullopt) {
    AuthState s;
    s.phase = phase;
    s.checkingCachedAuthorization = cached;
    s.offline = offline;
    s.profileRevision = revision;
    gate.onState(s);
    drain();
  }
};

TEST(GateTest, AuthorizedBringsTheApplicationUpInOrder) {
  Recorder r;
  r.state(AuthPhase::initializing);
  EXPECT_TRUE(r.calls.empty());
  r.state(AuthPhase::authorized);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"attach", "startCore", "fetchProfile",
                                               "install mixed-port: 7890", "initStatus"}));
  EXPECT_EQ(r.progress, (std::vector<double>{0.08, 0.22, 0.42, 0.6, 0.78, 0.9, 1}));
  EXPECT_FALSE(r.gate.preparing());
  EXPECT_TRUE(r.gate.syncError().isEmpty());
}

TEST(GateTest, ACachedAuthorizationSkipsTheProfileUntilConfirmed) {
  Recorder r;
  r.state(AuthPhase::authorized, /*cached=*/true);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"attach", "startCore", "initStatus"}));
  r.calls.clear();
  r.state(AuthPhase::authorized, /*cached=*/false);  // the heartbeat confirmed it
  EXPECT_EQ(r.calls, (std::vector<std::string>{"fetchProfile", "install mixed-port: 7890"}));
  r.calls.clear();
  r.state(AuthPhase::authorized, false, false, 7);  // a new revision of the profile
  EXPECT_EQ(r.calls, (std::vector<std::string>{"fetchProfile", "install mixed-port: 7890"}));
  r.calls.clear();
  r.state(AuthPhase::authorized, false, false, 7);  // the same revision again: nothing
  EXPECT_TRUE(r.calls.empty());
}

// A restart with a stored session: the heartbeat confirms it (with the profile's revision) while
// the core is still starting. The profile is fetched once, by the preparation under way; a
// change that comes once the preparation is past its fetch brings exactly one more, after it.
TEST(GateTest, AConfirmationDuringTheStartFetchesTheProfileOnce) {
  {
    Recorder r;
    r.heldStartCore.emplace();
    r.state(AuthPhase::authorized, /*cached=*/true);
    r.state(AuthPhase::authorized, false, false, 3);
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "fetchProfile"), 0);
    r.heldStartCore->complete();
    drain();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"attach", "startCore", "fetchProfile",
                                                 "install mixed-port: 7890", "initStatus"}));
    EXPECT_FALSE(r.gate.preparing());
  }
  Recorder r;
  r.heldInitStatus.emplace();
  r.state(AuthPhase::authorized, false, false, 2);
  r.state(AuthPhase::authorized, false, false, 3);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "fetchProfile"), 1);
  r.heldInitStatus->complete();
  drain();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"attach", "startCore", "fetchProfile",
                                               "install mixed-port: 7890", "initStatus",
                                               "fetchProfile", "install mixed-port: 7890"}));
}

TEST(GateTest, AFailureIsTheSyncErrorAndRetryRunsAgain) {
  Recorder r;
  r.failFetch = true;
  r.state(AuthPhase::authorized);
  EXPECT_EQ(r.gate.syncError(), "profileFetchFailed");
  EXPECT_EQ(r.calls.back(), "fetchProfile");  // nothing after the failed step
  r.failFetch = false;
  r.calls.clear();
  r.gate.retry();
  drain();
  EXPECT_TRUE(r.gate.syncError().isEmpty());
  EXPECT_EQ(r.calls.back(), "initStatus");
}

// What the sync error says for each kind of failure: a sentence for a core that cannot start or
// does not answer, for a profile that cannot be fetched and for one the core refused (the raw
// failure goes to the log).
TEST(GateTest, TheSyncErrorIsASentenceAndTheDetailGoesToTheLog) {
  using velora::app::CoreMethodException;
  using velora::app::DesktopCoreFailure;
  using velora::app::DesktopCorePhase;
  auto startFailed = std::make_exception_ptr(DesktopCoreFailure(
      "start_failed", DesktopCorePhase::starting, 1, nullptr, nullptr, std::nullopt,
      std::make_exception_ptr(std::runtime_error("execvp: No such file or directory"))));
  // A launch the system's policy refused (its error number given).
  auto blocked = std::make_exception_ptr(DesktopCoreFailure(
      "start_failed", DesktopCorePhase::starting, 1, nullptr, nullptr, std::nullopt,
      std::make_exception_ptr(velora::app::ProcessException("VeloraCore", "refused", 1260))));
  struct Case {
    const char* step;
    std::exception_ptr failure;
    QString shown;
  } cases[] = {
      {"startCore", startFailed, "coreStartFailed"},
      {"startCore", blocked, "coreBlockedByPolicyTip"},
      {"attach", std::make_exception_ptr(std::runtime_error("helper gone")), "coreStartFailed"},
      // The refusal of a start for want of a plan is shown as it is worded.
      {"startCore", std::make_exception_ptr(velora::app::MessageException("Purchase and activate a plan first")),
       "Purchase and activate a plan first"},
      {"installProfile",
       std::make_exception_ptr(CoreMethodException("no_response", "Core did not answer setupConfig")),
       "coreNotResponding"},
      {"initStatus",
       std::make_exception_ptr(CoreMethodException("transport_disconnected", "pipe closed")),
       "coreNotResponding"},
      {"fetchProfile",
       std::make_exception_ptr(velora::app::StateError("PROFILE_UNAVAILABLE")),
       "profileFetchFailed"},
      {"installProfile", std::make_exception_ptr(std::runtime_error("yaml: line 1: bad indent")),
       "profileUnreadable"},
      // A sentence of the application's own (a geographic database it could not get) stays.
      {"initStatus", std::make_exception_ptr(std::runtime_error("Need GeoSite.dat.")),
       "Need GeoSite.dat."},
      // The helper's own message, without its code and details.
      {"initStatus",
       std::make_exception_ptr(velora::app::HelperException(
           "transportError", "Helper start request failed", boost::json::value("refused"))),
       "Helper start request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<std::string> logged;
    velora::common::setLogSink(
        [&](std::string_view line, velora::common::LogLevel) { logged.emplace_back(line); });
    Recorder r;
    r.failures[c.step] = c.failure;
    r.state(AuthPhase::authorized);
    velora::common::setLogSink(nullptr);
    EXPECT_EQ(r.gate.syncError(), c.shown);
    EXPECT_FALSE(r.gate.syncError().contains("Exception") || r.gate.syncError().contains("("));
    const std::string detail = velora::app::errorText(c.failure);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
      return l.find(std::string("failed at ") + c.step) != std::string::npos &&
             l.find(detail) != std::string::npos;
    })) << detail;
  }
  // With the reputation-based control on, the text names it instead.
  auto saved = velora::app::smartAppControlStateReader();
  velora::app::smartAppControlStateReader() = [] {
    return velora::app::SmartAppControlState::on;
  };
  EXPECT_EQ(velora::ui::syncFailureText("startCore", blocked), "coreBlockedBySmartAppControlTip");
  velora::app::smartAppControlStateReader() = saved;
}

// The gate over the real account controller and the fake account service: a restart with the
// session a sign-in of an earlier run stored. The heartbeat that confirms it (with the profile's
// revision) is answered while the core is still starting, or once the start is done; either way
// the service is asked for the profile once and the core is given it once.
class GateOverTheAccountTest : public velora::authorized::testing::AccountFixture {};

TEST_F(GateOverTheAccountTest, ARestartWithAStoredSessionFetchesTheProfileOnce) {
  using velora::fakes::FakeAccountService;
  using velora::authorized::testing::isoAt;
  using velora::authorized::testing::waitUntil;
  for (const bool duringTheStart : {true, false}) {
    SCOPED_TRACE(duringTheStart ? "confirmed while the core starts" : "confirmed after the start");
    controller.reset();
    service->clearRoute("POST", "/client/heartbeat");
    storage.values.clear();
    service->accounts["alice"] = {"pw", isoAt(std::chrono::hours(24 * 30)), false};
    velora::app::testing::runSync(start().login("alice", "pw"));
    ASSERT_EQ(controller->current().phase, AuthPhase::authorized);
    controller.reset();
    velora::app::testing::drain();
    service->requests.clear();
    service->route("POST", "/client/heartbeat", [](const FakeAccountService::Request&) {
      auto r = FakeAccountService::jsonReply(
          200, boost::json::object{{"ok", true},
                                   {"expiresAt", isoAt(std::chrono::hours(24 * 30))},
                                   {"profileRevision", 5}});
      r.hold = true;
      return r;
    });

    std::vector<std::string> installed;
    std::optional<velora::app::Completer<void>> coreStart;
    if (duringTheStart) coreStart.emplace();
    velora::ui::Gate::Steps steps;
    steps.attach = [] { return Future<velora::app::AttachOutcome>::value(velora::app::AttachOutcome::attached); };
    steps.startCore = [&] { return coreStart ? coreStart->future() : Future<void>::value(); };
    steps.fetchProfile = [this] { return controller->fetchProfile(); };
    steps.installProfile = [&](std::string text) {
      installed.push_back(std::move(text));
      return Future<void>::value();
    };
    steps.initStatus = [] { return Future<void>::value(); };
    steps.stopForAuthorization = [] { return Future<void>::value(); };
    velora::ui::Gate gate(std::move(steps));

    auto& c = start(/*waitForStart=*/false);
    c.state().watch([&gate](const velora::authorized::AuthStatePtr& st) {
      if (st) gate.onState(*st);
    });
    ASSERT_TRUE(waitUntil([&] { return service->held() > 0; }));
    EXPECT_TRUE(c.current().checkingCachedAuthorization) << "the stored session is used at once";
    if (!duringTheStart) {
      ASSERT_TRUE(waitUntil([&] { return !gate.preparing(); }));
      EXPECT_TRUE(installed.empty()) << "nothing fetched before the confirmation";
    }
    service->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !c.current().checkingCachedAuthorization; }));
    if (coreStart) coreStart->complete();
    ASSERT_TRUE(waitUntil([&] { return !installed.empty() && !gate.preparing(); }));
    velora::app::testing::runSync(c.initialized());
    velora::app::testing::drain();
    EXPECT_EQ(service->count("/client/profile"), 1u);
    EXPECT_EQ(installed, std::vector<std::string>{service->profileText});
    EXPECT_TRUE(gate.syncError().isEmpty()) << gate.syncError().toStdString();
    controller.reset();
  }
}

TEST(GateTest, OtherPhasesStopWhatRanAndPendingOrBlockedAttach) {
  struct Case {
    AuthPhase phase;
    std::vector<std::string> afterAuthorized;  // calls after a run was brought up
    std::vector<std::string> atStart;          // calls when nothing ran yet
  } cases[] = {
      {AuthPhase::signedOut, {"stop"}, {}},
      {AuthPhase::pending, {"stop", "attach"}, {"attach"}},
      {AuthPhase::blocked, {"stop", "attach"}, {"attach"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(velora::authorized::phaseName(c.phase));
    Recorder r;
    r.state(AuthPhase::authorized);
    r.calls.clear();
    r.state(c.phase);
    EXPECT_EQ(r.calls, c.afterAuthorized);
    Recorder fresh;
    fresh.state(AuthPhase::initializing);
    fresh.state(c.phase);
    EXPECT_EQ(fresh.calls, c.atStart);
  }
}

// Signed out after a run, then signed in again while the stop is still waiting for the proxy to
// be switched off: the core is started only after that stop has ended, so the stop cannot end
// the core that the new sign-in brings up.
TEST(GateTest, SigningInWaitsForTheStopOfTheSignedOutPhase) {
  Recorder r;
  r.state(AuthPhase::authorized);
  r.calls.clear();
  r.heldStop.emplace();
  r.state(AuthPhase::signedOut);
  r.state(AuthPhase::authorized);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"stop"}));
  EXPECT_TRUE(r.gate.preparing());
  r.heldStop->complete();
  drain();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"stop", "attach", "startCore", "fetchProfile",
                                               "install mixed-port: 7890", "initStatus"}));
  EXPECT_FALSE(r.gate.preparing());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
