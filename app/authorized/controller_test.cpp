/*
 * Drives the session controller against a fake account service, with a clock the tests move by
 * hand and storage they can fill, empty or make fail. A typical case scripts an endpoint with
 * service->route, brings a controller up with start() or signedIn(), waits for futures with
 * runSync or for background work with waitUntil, then compares the state, the stored keys and the
 * requests the service saw. Cases that loop destroy the old controller before they clear the
 * storage, because the controller works on that storage by reference. The real-keychain case runs
 * only when an environment variable names its phase, and the last test covers the WebDAV password
 * key without a controller.
 */
#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QTimer>

#include "app/authorized/authorized_testing.h"
#include "app/authorized/secure_storage.h"
#include "app/models/config.h"

namespace velora::authorized::testing {
namespace {

using Reply = FakeAccountService::Reply;
using std::chrono::hours;
using std::chrono::seconds;

// Turns the storage's coroutine into a future that runSync can wait for. The storage is taken by
// reference, so it must outlive the read; the callers here wait within the same expression.
app::Future<std::optional<std::string>> spawnRead(SecureStorage& s, const char* key) {
  return app::spawn(s.read(key));
}

class ControllerTest : public AccountFixture {
 protected:
  // With hold set the service keeps the request open until releaseHeld supplies the answer, which
  // lets a test act while the request is in flight.
  Reply held() {
    Reply r;
    r.hold = true;
    return r;
  }
  // Times (seconds on the clock) at which the service saw each heartbeat.
  std::vector<int64_t> recordHeartbeats(Reply reply) {
    // Replaces the heartbeat route from here on. The reply is captured by value because the
    // handler is called long after this function has returned.
    service->route("POST", "/client/heartbeat", [this, reply](const auto&) {
      beats.push_back(std::chrono::duration_cast<seconds>(clock.now()).count());
      return reply;
    });
    return {};
  }
  // Moves the clock a second at a time; whenever a check fired, waits for its outcome.
  void runUntil(seconds end) {
    // Steps of one second let a check fire at its own second, so the recorded times are exact and
    // can be compared with the expected schedule.
    while (clock.now() < end) {
      clock.advance(1s);
      if (!controller->checkScheduled()) {
        // The answer arrives through the event loop while the manual clock stands still. Moving on
        // before the next check is scheduled would count its delay from a later time and shift the
        // beats that follow. A blocked session schedules nothing more, so that phase has to end
        // the wait too.
        waitUntil([&] {
          return controller->checkScheduled() || controller->current().phase == AuthPhase::blocked;
        });
      }
    }
  }
  // Seconds since the clock's origin, in order of arrival. They are added by the route's handler,
  // so heartbeats sent before recordHeartbeats, such as the one of the sign-in, are not in it.
  std::vector<int64_t> beats;
};

TEST_F(ControllerTest, LoginThenHeartbeatAuthorizesAndStoresTheSession) {
  auto& c = signedIn();
  const auto& s = c.current();
  EXPECT_EQ(s.username, "alice");
  // An accepted heartbeat leaves an empty reason, which is not the same as no reason at all; the
  // comparison would fail on nullopt.
  EXPECT_EQ(s.reason, std::optional<std::string>(""));
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.busy);
  ASSERT_TRUE(s.expiresAt);
  EXPECT_EQ(s.plans.size(), 1u);
  EXPECT_EQ(storage.values[keys::kSessionToken], c.sessionToken());
  EXPECT_EQ(storage.values[keys::kUsername], "alice");
  // The clock has not moved since the start, so the confirmation carries the origin's own time.
  EXPECT_EQ(storage.values[keys::kLastCheck], models::formatIso8601(origin()));
  EXPECT_EQ(storage.values[keys::kDeviceId].size(), 22u);
  // The sign-in's request (the heartbeat and the plans that follow it may come in either order).
  const auto found = std::find_if(service->requests.rbegin(), service->requests.rend(),
                                  [](const auto& r) { return r.path == "/client/login"; });
  ASSERT_NE(found, service->requests.rend());
  const auto& login = *found;
  const auto body = login.object();
  EXPECT_EQ(body.at("deviceId").as_string(), c.deviceId());
  EXPECT_EQ(body.at("deviceName").as_string(), "test-host");
  EXPECT_EQ(body.at("devicePlatform").as_string(), "windows");

  // Without nextCheckSeconds the next heartbeat comes an hour later.
  recordHeartbeats(FakeAccountService::jsonReply(
      200,
      json::object{{"ok", true}, {"expiresAt", isoAt(hours(30 * 24))}, {"nextCheckSeconds", 120}}));
  // The sign-in's heartbeat at 0 s named no interval, so the next comes at 3600 s. That answer
  // asks for 120 s, which gives 3720 s and then 3840 s, the last second of this run.
  runUntil(seconds(3600 + 120 + 120));
  EXPECT_EQ(beats, (std::vector<int64_t>{3600, 3720, 3840}));
  // A check that the caller does not force is answered from the state.
  EXPECT_TRUE(runSync(c.ensureAuthorized()));
  EXPECT_EQ(beats.size(), 3u);
}

TEST_F(ControllerTest, OfflineRetriesBackOffWithinTheGraceAndThenBlock) {
  auto& c = signedIn();
  recordHeartbeats(FakeAccountService::jsonReply(503, json::object{{"ok", false}}));
  // The end lies about a hundred seconds past the block, so a retry that wrongly followed it would
  // show up in the list.
  runUntil(seconds(43300));
  // The delay doubles from 60 s: 3600 + 60 = 3660, + 120 = 3780, + 240 = 4020, and so on up to +
  // 1920 = 7380. The next doubling would be 3840 s and is capped at 3600 s. After 39780 a full
  // delay would reach 43380, past the grace, so the check is pulled forward to 43200. An age of
  // exactly twelve hours still counts, hence one more beat at 43201, which blocks.
  EXPECT_EQ(beats,
            (std::vector<int64_t>{3600, 3660, 3780, 4020, 4500, 5460, 7380, 10980, 14580, 18180,
                                  21780, 25380, 28980, 32580, 36180, 39780, 43200, 43201}));
  const auto& s = c.current();
  EXPECT_EQ(s.phase, AuthPhase::blocked);
  EXPECT_TRUE(s.offline);
  EXPECT_EQ(s.reason, std::optional<std::string>("OFFLINE_GRACE_EXPIRED"));
  // The error tells that the last check had no usable answer, while the reason tells why the
  // session is blocked; the two are set independently.
  EXPECT_EQ(s.error, std::optional<std::string>("OFFLINE_GRACE"));
  EXPECT_FALSE(c.checkScheduled());
  // The session stays stored: only logout drops it.
  EXPECT_FALSE(storage.values[keys::kSessionToken].empty());
}

TEST_F(ControllerTest, OfflineRetriesStopAtThePlanExpiry) {
  auto& c = signedIn(isoAt(seconds(3700)));
  // The first check comes at the expiry's side of an hour: 3600 s, before 3700 s.
  recordHeartbeats(FakeAccountService::jsonReply(502, json::object{}));
  runUntil(seconds(4000));
  // The second retry would wait 120 s and come at 3780, so it is moved to the expiry at 3700. At
  // that very second the plan already counts as expired, unlike the grace, whose last second is
  // still good.
  EXPECT_EQ(beats, (std::vector<int64_t>{3600, 3660, 3700}));
  EXPECT_EQ(c.current().phase, AuthPhase::blocked);
  EXPECT_EQ(c.current().reason, std::optional<std::string>("AUTHORIZATION_EXPIRED"));
}

TEST_F(ControllerTest, EveryHeartbeatAnswerReachesItsState) {
  // keepsLastCheck tells whether the time of the last confirmation must still be stored after the
  // reply.
  struct Case {
    Reply reply;
    AuthPhase phase;
    std::optional<std::string> reason;
    bool offline;
    bool keepsLastCheck;
  };
  const auto future = isoAt(hours(48));
  // Only a JSON true for "ok" together with an expiry in the future authorizes; the text "true" is
  // a refusal, and a missing expiry counts as one that has passed. A refusal without a reason gets
  // AUTHORIZATION_REQUIRED, and ACCOUNT_PENDING is the one reason here that leads to pending
  // instead of blocked. A 503, or a body that is not an object, is no verdict on the account, so
  // the earlier confirmation stands.
  const std::vector<Case> cases = {
      {FakeAccountService::jsonReply(200, json::object{{"ok", true}, {"expiresAt", future}}),
       AuthPhase::authorized, "", false, true},
      {FakeAccountService::jsonReply(200,
                                     json::object{{"ok", true}, {"expiresAt", isoAt(-seconds(1))}}),
       AuthPhase::blocked, "AUTHORIZATION_EXPIRED", false, false},
      {FakeAccountService::jsonReply(200, json::object{{"ok", true}}), AuthPhase::blocked,
       "AUTHORIZATION_EXPIRED", false, false},
      {FakeAccountService::jsonReply(401, json::object{{"ok", false}}), AuthPhase::blocked,
       "AUTHORIZATION_REQUIRED", false, false},
      {FakeAccountService::jsonReply(200, json::object{{"ok", "true"}, {"expiresAt", future}}),
       AuthPhase::blocked, "AUTHORIZATION_REQUIRED", false, false},
      {FakeAccountService::jsonReply(403,
                                     json::object{{"ok", false}, {"reason", "ACCOUNT_PENDING"}}),
       AuthPhase::pending, "ACCOUNT_PENDING", false, false},
      {FakeAccountService::jsonReply(403,
                                     json::object{{"ok", false}, {"reason", "DEVICE_MISMATCH"}}),
       AuthPhase::blocked, "DEVICE_MISMATCH", false, false},
      // No usable answer: the stored confirmation (an hour old at most) carries on.
      {FakeAccountService::jsonReply(503, json::object{{"reason", "SERVER_ERROR"}}),
       AuthPhase::authorized, "", true, true},
      {FakeAccountService::jsonReply(200, json::array{}), AuthPhase::authorized, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    controller.reset();
    storage.values.clear();
    // The route of the previous case is still installed and would answer this sign-in, so a good
    // heartbeat has to be put back first.
    service->route("POST", "/client/heartbeat", [](const auto&) {
      return FakeAccountService::jsonReply(
          200, json::object{{"ok", true}, {"expiresAt", isoAt(hours(48))}});
    });
    auto& ctl = signedIn();
    // Installed only after the sign-in, so the case starts from an authorized session with a fresh
    // confirmation.
    service->route("POST", "/client/heartbeat", [&](const auto&) { return c.reply; });
    const bool authorized = runSync(ctl.ensureAuthorized(true));
    const auto& s = ctl.current();
    EXPECT_EQ(authorized, c.phase == AuthPhase::authorized);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.offline, c.offline);
    EXPECT_EQ(s.error, c.offline ? std::optional<std::string>("OFFLINE_GRACE") : std::nullopt);
    // A refusal removes the stored confirmation, so the next start cannot open the session from
    // the cache. A missing answer must leave it, or the offline grace would not survive a restart.
    EXPECT_EQ(storage.values.count(keys::kLastCheck), c.keepsLastCheck ? 1u : 0u);
    // Only an authorized session, offline or not, keeps a check scheduled; pending and blocked
    // ones wait for a forced check or an action of the user.
    EXPECT_EQ(ctl.checkScheduled(), c.phase == AuthPhase::authorized);
  }
}

// Numbers of the service made integers: in range they keep their integer part; another kind, or a
// number outside the 64-bit range (which a plain conversion would turn into INT64_MIN), fails the
// heartbeat (not the offline path) and refuses a plan.
TEST_F(ControllerTest, ServiceNumbersOfAnotherKindOrOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    json::value number;
    std::optional<int64_t> read;  // none: refused
  };
  // The doubles just below 2^63 lie 1024 apart, so 9223372036854774784 is the largest that fits.
  // INT64_MAX itself rounds up to 2^63 as a double, so a check of "not above INT64_MAX" done in
  // doubles would let 2^63 through; that case guards the boundary.
  const std::vector<Case> cases = {
      {"integer", json::value(7), 7},
      {"fraction cut", json::value(7.9), 7},
      {"negative fraction cut", json::value(-7.9), -7},
      {"largest double below 2^63", json::value(9223372036854774784.0), 9223372036854774784},
      {"2^63", json::value(9223372036854775808.0), std::nullopt},
      {"4e40", json::value(4e40), std::nullopt},
      {"-4e40", json::value(-4e40), std::nullopt},
      {"unsigned above the signed range", json::value(uint64_t(18446744073709551615u)), std::nullopt},
      {"text", json::value("7"), std::nullopt},
  };
  // One controller serves the whole table, so a heartbeat that throws must also leave the session
  // able to run the next one.
  auto& c = signedIn();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    service->route("POST", "/client/heartbeat", [&](const auto&) {
      return FakeAccountService::jsonReply(
          200, json::object{{"ok", true}, {"expiresAt", isoAt(hours(48))}, {"profileRevision", k.number}});
    });
    if (k.read) {
      EXPECT_TRUE(runSync(c.ensureAuthorized(true)));
      EXPECT_EQ(c.current().profileRevision, k.read);
    } else {
      // The failure travels through the future to the caller; it is not turned into a false
      // result.
      EXPECT_ANY_THROW(runSync(c.ensureAuthorized(true)));
    }
    EXPECT_FALSE(c.current().offline);

    // The same number goes through the plan parser. The other fields are valid, so only
    // duration_days can cause a refusal.
    const json::object plan{{"id", "p"}, {"name", "P"}, {"duration_days", k.number}, {"price_cents", 100}};
    if (k.read) {
      EXPECT_EQ(AuthPlan::fromJson(plan).durationDays, *k.read);
    } else {
      EXPECT_ANY_THROW(AuthPlan::fromJson(plan));
    }
  }
}

TEST_F(ControllerTest, ConcurrentForcedChecksShareOneHeartbeat) {
  auto& c = signedIn();
  // The sign-in has already sent heartbeats, so the test counts from here and not from zero.
  const size_t before = service->count("/client/heartbeat");
  service->route("POST", "/client/heartbeat", [this](const auto&) { return held(); });
  // Both calls are made before the event loop can deliver an answer, so the second finds the first
  // one's heartbeat still running and has to join it.
  auto a = c.ensureAuthorized(true);
  auto b = c.ensureAuthorized(true);
  ASSERT_TRUE(waitUntil([&] { return service->held() == 1; }));
  service->releaseHeld(FakeAccountService::jsonReply(
      200, json::object{{"ok", true}, {"expiresAt", isoAt(hours(48))}}));
  EXPECT_TRUE(runSync(a));
  EXPECT_TRUE(runSync(b));
  EXPECT_EQ(service->count("/client/heartbeat"), before + 1);
}

TEST_F(ControllerTest, LogoutDuringAHeartbeatStaysSignedOut) {
  auto& c = signedIn();
  service->route("POST", "/client/heartbeat", [this](const auto&) { return held(); });
  auto beat = c.ensureAuthorized(true);
  ASSERT_TRUE(waitUntil([&] { return service->held() == 1; }));
  // The logout completes although the heartbeat is still open; it does not wait for the answer.
  runSync(c.logout());
  EXPECT_EQ(c.current().phase, AuthPhase::signedOut);
  // This late answer would authorize the session if it were applied. The heartbeat must notice
  // that its session has ended, report false and write nothing back to the state or the storage.
  service->releaseHeld(FakeAccountService::jsonReply(
      200, json::object{{"ok", true}, {"expiresAt", isoAt(hours(48))}}));
  EXPECT_FALSE(runSync(beat));
  const auto& s = c.current();
  EXPECT_EQ(s.phase, AuthPhase::signedOut);
  EXPECT_TRUE(s.username.empty());
  EXPECT_FALSE(s.expiresAt);
  EXPECT_EQ(s.plans.size(), 1u);  // plans survive a logout
  EXPECT_FALSE(c.checkScheduled());
  for (const char* k : {keys::kSessionToken, keys::kUsername, keys::kExpiresAt, keys::kLastCheck}) {
    EXPECT_EQ(storage.values.count(k), 0u) << k;
  }
  // The device id does not belong to the session. It stays, so that a later login from this
  // installation names the same device.
  EXPECT_EQ(storage.values.count(keys::kDeviceId), 1u);
}

TEST_F(ControllerTest, RegistrationOutcomes) {
  struct Case {
    std::function<Reply()> reply;
    AuthPhase phase;
    std::optional<std::string> error;
  };
  // A refusal passes its reason on, or REGISTER_FAILED when it has none. A 500 gives
  // REGISTER_UNCONFIRMED even though it names a reason, because the account may have been created
  // before the failure. A reply with a token and status "pending" opens a session that waits for
  // approval.
  const std::vector<Case> cases = {
      {[] {
         return FakeAccountService::jsonReply(
             200,
             json::object{
                 {"ok", true}, {"token", "tok-p"}, {"status", "pending"}, {"referralCode", "R1"}});
       },
       AuthPhase::pending, std::nullopt},
      {[] {
         return FakeAccountService::jsonReply(
             409, json::object{{"ok", false}, {"reason", "USERNAME_TAKEN"}});
       },
       AuthPhase::signedOut, "USERNAME_TAKEN"},
      {[] {
         return FakeAccountService::jsonReply(400, json::object{{"ok", false}});
       },
       AuthPhase::signedOut, "REGISTER_FAILED"},
      {[] {
         return FakeAccountService::jsonReply(
             500, json::object{{"ok", false}, {"reason", "SERVER_ERROR"}});
       },
       AuthPhase::signedOut, "REGISTER_UNCONFIRMED"},
      // An account made active at once: the login that follows decides.
      {[] {
         return FakeAccountService::jsonReply(200, json::object{{"ok", true}});
       },
       AuthPhase::authorized, std::nullopt},
  };
  for (const auto& c : cases) {
    controller.reset();
    storage.values.clear();
    // The registration itself is scripted, so the fake needs the account only for the login that
    // follows in the last case.
    service->accounts["bob"] = {"pw", isoAt(hours(48)), false};
    service->route("POST", "/client/register", [&](const auto&) { return c.reply(); });
    auto& ctl = start();
    // The spaces around the invite code must be gone by the time it is sent as referralCode.
    runSync(ctl.registerAccount("bob", "pw", "  INV1 "));
    const auto& s = ctl.current();
    SCOPED_TRACE(phaseName(s.phase));
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.busy);
    // Searches from the front and returns a reference into the service's list, so reg may be used
    // only until the list is cleared at the end of the round. A missing registration throws and
    // fails the test instead of leaving nothing to refer to.
    const auto& reg = [&]() -> const FakeAccountService::Request& {
      for (const auto& r : service->requests) {
        if (r.path == "/client/register") return r;
      }
      throw std::runtime_error("no registration");
    }();
    EXPECT_EQ(reg.object().at("referralCode").as_string(), "INV1");
    EXPECT_EQ(reg.object().at("sessionProtocol").as_int64(), 1);
    if (c.phase == AuthPhase::pending) {
      EXPECT_EQ(s.reason, std::optional<std::string>("ACCOUNT_PENDING"));
      EXPECT_EQ(s.referralCode, "R1");
      EXPECT_EQ(storage.values[keys::kSessionToken], "tok-p");
    }
    // Without this the search in the next round would find the registration of this one.
    service->requests.clear();
  }
}

TEST_F(ControllerTest, ARegistrationPast15SecondsIsUnconfirmedAndItsLateAnswerIsDropped) {
  service->route("POST", "/client/register", [this](const auto&) { return held(); });
  auto& c = start();
  auto f = c.registerAccount("carol", "pw", "");
  ASSERT_TRUE(waitUntil([&] { return service->held() == 1; }));
  EXPECT_TRUE(c.current().busy);
  // Exactly kRegisterLimit: the limit takes effect at the fifteenth second, not after it.
  clock.advance(seconds(15));
  runSync(f);
  EXPECT_EQ(c.current().error, std::optional<std::string>("REGISTER_UNCONFIRMED"));
  EXPECT_FALSE(c.current().busy);
  // If this answer were still taken, the phase would turn to pending and "late" would become the
  // session token; the checks below look for both.
  service->releaseHeld(FakeAccountService::jsonReply(
      200, json::object{{"ok", true}, {"token", "late"}, {"status", "pending"}}));
  app::testing::drain();
  // The condition never holds, so this simply runs the event loop for 200 ms of real time. That
  // something does not happen can only be shown by giving the late answer time to arrive.
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(c.current().phase, AuthPhase::signedOut);
  EXPECT_TRUE(c.sessionToken().empty());
}

TEST_F(ControllerTest, TheStartDecidesFromWhatIsStored) {
  struct Case {
    const char* name;
    bool token;
    bool device;
    std::optional<std::chrono::microseconds> lastCheckAge;  // before now
    AuthPhase phase;
    bool checking;
  };
  using std::chrono::microseconds;
  const auto grace = std::chrono::duration_cast<microseconds>(AuthController::kGrace);
  // A stored confirmation opens the session at once when its age is between zero and the full
  // twelve hours, both included. A time in the future, as after the system clock was set back, is
  // not accepted, and neither is a session whose device id is gone. Such sessions stay
  // initializing until the heartbeat decides. The microsecond cases also need the stored time to
  // keep its microseconds.
  const std::vector<Case> cases = {
      {"no session", false, true, microseconds(0), AuthPhase::signedOut, false},
      {"checked 12 h ago exactly", true, true, grace, AuthPhase::authorized, true},
      {"a microsecond older", true, true, grace + microseconds(1), AuthPhase::initializing, false},
      {"checked in the future", true, true, -microseconds(1), AuthPhase::initializing, false},
      {"never checked", true, true, std::nullopt, AuthPhase::initializing, false},
      {"device id missing", true, false, microseconds(0), AuthPhase::initializing, false},
  };
  // Hold the confirming heartbeat so that the start's own decision can be seen.
  service->route("POST", "/client/heartbeat", [this](const auto&) { return held(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.reset();
    // Answers the request left over from the previous round after its controller is gone, so no
    // one acts on it. It also brings the held count back to zero, which the wait below relies on
    // to recognise this round's heartbeat.
    service->releaseHeld(FakeAccountService::jsonReply(503, json::object{}));
    storage.values.clear();
    if (c.token) storage.values[keys::kSessionToken] = "tok-stored";
    if (c.device) storage.values[keys::kDeviceId] = "AAAAAAAAAAAAAAAAAAAAAA";
    // Moves 13 h a round, so the ages come out right only if the controller takes its time as the
    // wall origin plus the clock, not as the origin alone.
    clock.advance(std::chrono::duration_cast<app::Duration>(grace) + hours(1));
    const DateTime wallNow = origin() + std::chrono::duration_cast<microseconds>(clock.now());
    storage.values[keys::kUsername] = "alice";
    // The expiry lies well ahead in every round, so that the age of the last check alone decides.
    storage.values[keys::kExpiresAt] = models::formatIso8601(wallNow + hours(24));
    if (c.lastCheckAge) {
      storage.values[keys::kLastCheck] = models::formatIso8601(wallNow - *c.lastCheckAge);
    }
    // The start confirms a stored session with the heartbeat that is held here, so the state is
    // examined without waiting for the start to end.
    auto& ctl = start(/*waitForStart=*/false);
    // A change of phase shows a decision made from storage. A session that cannot use the cache
    // keeps its phase and shows only through its held heartbeat, so both signs are needed.
    ASSERT_TRUE(waitUntil([&] {
      return ctl.current().phase != AuthPhase::initializing || service->held() > 0 ||
             ctl.initialized().isCompleted();
    }));
    EXPECT_EQ(ctl.current().phase, c.phase);
    EXPECT_EQ(ctl.current().checkingCachedAuthorization, c.checking);
    // The stored name is restored even without a session, so it is there in the signed-out state
    // as well.
    EXPECT_EQ(ctl.current().username, "alice");
    if (!c.device) {
      // A missing id is replaced by a new random one, and the new one is stored.
      EXPECT_NE(storage.values[keys::kDeviceId], "AAAAAAAAAAAAAAAAAAAAAA");
      EXPECT_EQ(storage.values[keys::kDeviceId].size(), 22u);
      EXPECT_EQ(storage.values[keys::kDeviceId].find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    }
  }
  controller.reset();
  service->releaseHeld(FakeAccountService::jsonReply(503, json::object{}));
}

TEST_F(ControllerTest, UnreadableStorageOrAMissingAddressEndsTheStartSignedOut) {
  storage.failReads = true;
  auto& c = start();
  EXPECT_EQ(c.current().phase, AuthPhase::signedOut);
  EXPECT_TRUE(c.current().error && !c.current().error->empty());

  // The controller holds a reference to its client, so it has to go before the client is replaced
  // below.
  controller.reset();
  storage.failReads = false;
  storage.values[keys::kSessionToken] = "tok";
  storage.values[keys::kDeviceId] = "AAAAAAAAAAAAAAAAAAAAAA";
  client = makeClient("");
  auto& unconfigured = start();
  EXPECT_EQ(unconfigured.current().phase, AuthPhase::signedOut);
  EXPECT_EQ(unconfigured.current().error,
            std::optional<std::string>("AUTH_API_BASE_URL is not configured"));
  // The failure ends up in the state's error and the future completes normally, so runSync does
  // not throw.
  runSync(unconfigured.login("alice", "pw"));
  EXPECT_EQ(unconfigured.current().error,
            std::optional<std::string>("AUTH_API_BASE_URL is not configured"));
  EXPECT_TRUE(service->requests.empty());
}

// A keychain that cannot be reached (reads and writes fail): the start is a clean signed-out
// one, the sign-in authorizes with the session held in memory, and the cause is reported once.
// Straight on the failing keychain the start ends with its failure as the error and the login
// with "NETWORK_ERROR".
TEST_F(ControllerTest, WithoutAKeychainTheSessionLivesInMemoryForTheRun) {
  storage.failReads = true;
  storage.failWrites = true;
  std::vector<std::string> causes;
  // Wraps the failing storage and reports the cause when it changes over to memory.
  FallbackSecureStorage fallback(storage, [&](const std::string& c) { causes.push_back(c); });
  store = &fallback;
  service->accounts["alice"] = {"pw", isoAt(hours(24 * 30)), false};
  auto& c = start();
  EXPECT_EQ(c.current().phase, AuthPhase::signedOut);
  EXPECT_FALSE(c.current().error) << *c.current().error;
  EXPECT_TRUE(fallback.memoryOnly());
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0], "secure storage unavailable");

  runSync(c.login("alice", "pw"));
  EXPECT_EQ(c.current().phase, AuthPhase::authorized);
  EXPECT_FALSE(c.current().error) << *c.current().error;
  EXPECT_EQ(causes.size(), 1u);
  // Nothing reached the keychain, although the login had a session to store.
  EXPECT_TRUE(storage.values.empty());
  // The session of this run is read back from memory.
  EXPECT_EQ(runSync(spawnRead(fallback, keys::kSessionToken)), c.sessionToken());

  // A keychain that reads but refuses a write: what was read stays, the rest goes to memory.
  storage.failReads = false;
  storage.values = {{keys::kDeviceId, "AAAAAAAAAAAAAAAAAAAAAA"}};
  std::vector<std::string> later;
  FallbackSecureStorage writesFail(storage, [&](const std::string& c) { later.push_back(c); });
  EXPECT_EQ(runSync(spawnRead(writesFail, keys::kDeviceId)),
            std::optional<std::string>("AAAAAAAAAAAAAAAAAAAAAA"));
  // A read that succeeds does not change the mode; the refused write below does.
  EXPECT_FALSE(writesFail.memoryOnly());
  runSync(app::spawn(writesFail.write(keys::kUsername, "alice")));
  EXPECT_TRUE(writesFail.memoryOnly());
  EXPECT_EQ(later.size(), 1u);
  // From here the keychain cannot answer, so the device id can only come from the copy kept when
  // it was read, and the user name from the write that was diverted.
  storage.failReads = true;
  EXPECT_EQ(runSync(spawnRead(writesFail, keys::kDeviceId)),
            std::optional<std::string>("AAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_EQ(runSync(spawnRead(writesFail, keys::kUsername)), std::optional<std::string>("alice"));
}

TEST_F(ControllerTest, MalformedRepliesGiveTheirCodesNeverACrash) {
  struct Case {
    std::string path;
    Reply reply;
    std::string error;
  };
  // For a login, "ok" without a usable token fails while the reply is read and gives
  // NETWORK_ERROR, as do broken JSON and raw bytes. An "ok" of 1 is not true, so it is a refusal
  // and gets LOGIN_FAILED. A numeric reason is shown as its text, "42". The raw body is built with
  // an explicit length because its first byte is a NUL, which would otherwise end the string.
  const std::vector<Case> cases = {
      {"/client/login", FakeAccountService::jsonReply(200, json::object{{"ok", true}}),
       "NETWORK_ERROR"},
      {"/client/login",
       FakeAccountService::jsonReply(200, json::object{{"ok", true}, {"token", 5}}),
       "NETWORK_ERROR"},
      {"/client/login", FakeAccountService::jsonReply(200, json::object{{"ok", 1}}),
       "LOGIN_FAILED"},
      {"/client/login",
       FakeAccountService::jsonReply(401, json::object{{"ok", false}, {"reason", 42}}), "42"},
      {"/client/login", Reply{200, "{\"ok\":tru", "application/json", false}, "NETWORK_ERROR"},
      {"/client/login", Reply{200, std::string("\0\xff\xfe", 3), "application/json", false},
       "NETWORK_ERROR"},
      {"/client/forgot-password", FakeAccountService::jsonReply(200, json::object{{"ok", false}}),
       "PASSWORD_RESET_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.reply.body);
    controller.reset();
    storage.values.clear();
    service->route("POST", c.path, [&](const auto&) { return c.reply; });
    auto& ctl = start();
    if (c.path == "/client/login") {
      runSync(ctl.login("alice", "pw"));
    } else {
      EXPECT_FALSE(runSync(ctl.resetPassword("alice", "new")));
    }
    EXPECT_EQ(ctl.current().error, std::optional<std::string>(c.error));
    EXPECT_EQ(ctl.current().phase, AuthPhase::signedOut);
    EXPECT_FALSE(ctl.current().busy);
    // The cases use different paths, so a route left behind would stay active in later rounds.
    service->clearRoute("POST", c.path);
  }
}

TEST_F(ControllerTest, ThePlanListSkipsNonObjectsAndRefusesABadPlanWhole) {
  // The 7 is not an object and is passed over without harming its neighbour, and the duration of
  // 365.5 is cut to 365.
  service->route("GET", "/client/plans", [](const auto&) {
    return FakeAccountService::jsonReply(
        200, json::object{{"items", json::array{7, json::object{{"id", "y1"},
                                                                {"name", "Year"},
                                                                {"duration_days", 365.5},
                                                                {"price_cents", 9900}}}}});
  });
  auto& c = start();
  ASSERT_TRUE(waitUntil([&] { return !c.current().plans.empty(); }));
  EXPECT_EQ(c.current().plans, (std::vector<AuthPlan>{{"y1", "Year", 365, 9900}}));

  controller.reset();
  // A price sent as text makes the plan invalid. The list is then refused and the plans stay
  // empty.
  service->route("GET", "/client/plans", [](const auto&) {
    return FakeAccountService::jsonReply(
        200, json::object{{"items", json::array{json::object{{"id", "y1"},
                                                             {"name", "Year"},
                                                             {"duration_days", 365},
                                                             {"price_cents", "9900"}}}}});
  });
  auto& bad = start();
  // The service still remembers the request of the first controller, so the second one's makes
  // two. The count rises when the request arrives, before its reply is handled, hence the drain
  // before the check.
  ASSERT_TRUE(waitUntil([&] { return service->count("/client/plans") == 2; }));
  app::testing::drain();
  EXPECT_TRUE(bad.current().plans.empty());
}

TEST_F(ControllerTest, APaymentWatchPollsEveryTenSecondsUntilItsDeadlineThenOnceOnResume) {
  auto& c = signedIn();
  const std::string order = "O-9";
  c.watchPayment(order);
  const std::string path = "/client/orders/" + order;
  // The first poll goes out at once and the others every 10 s, at 0, 10, ... 590 s, which makes 60
  // before the deadline at 600 s. The five further rounds move the clock past the deadline and
  // must add none.
  for (int i = 0; i < 65; ++i) {
    const size_t expected = static_cast<size_t>(std::min(i + 1, 60));
    // Waiting for the poll to finish as well keeps the next tick from meeting one that is still in
    // progress.
    ASSERT_TRUE(
        waitUntil([&] { return service->count(path) == expected && !c.paymentPollRunning(); }));
    clock.advance(seconds(10));
  }
  EXPECT_EQ(service->count(path), 60u);
  // The deadline stops the polling but does not forget the order; resume needs it for its one late
  // look.
  EXPECT_EQ(c.watchedOrder(), std::optional<std::string>(order));
  // The order was paid meanwhile: the next return to the foreground finds it and ends the watch.
  service->paidOrders.insert(order);
  c.resume();
  ASSERT_TRUE(waitUntil([&] { return !c.watchedOrder().has_value(); }));
  EXPECT_EQ(service->count(path), 61u);
}

TEST_F(ControllerTest, APaidOrderConfirmedOnlyOfflineKeepsTheWatchGoing) {
  auto& c = signedIn();
  service->paidOrders.insert("O-1");
  service->route("POST", "/client/heartbeat",
                 [](const auto&) { return FakeAccountService::jsonReply(503, json::object{}); });
  // The order is paid, but the heartbeat that should confirm the new plan got no usable answer.
  // Being authorized by the offline grace is not enough for a true result.
  EXPECT_FALSE(runSync(c.checkPayment("O-1")));
  c.watchPayment("O-1");
  // Two requests: one from the direct check above and one from the first poll of the watch.
  ASSERT_TRUE(waitUntil(
      [&] { return service->count("/client/orders/O-1") == 2 && !c.paymentPollRunning(); }));
  EXPECT_EQ(c.watchedOrder(), std::optional<std::string>("O-1"));
  // With the scripted route gone the fake answers heartbeats itself again, so the next poll can
  // confirm the payment online and end the watch.
  service->clearRoute("POST", "/client/heartbeat");
  clock.advance(seconds(10));
  ASSERT_TRUE(waitUntil([&] { return !c.watchedOrder().has_value(); }));
  EXPECT_FALSE(c.current().offline);
  // Online and without a watched order, a return to the foreground sends nothing.
  const size_t before = service->requests.size();
  c.resume();
  app::testing::drain();
  EXPECT_EQ(service->requests.size(), before);
}

TEST_F(ControllerTest, OrderFailuresLandInTheStateAndOrderNumbersStayInTheirSegment) {
  auto& c = signedIn();
  // The reply says ok but asks for an amount of zero, so the order is refused as invalid instead
  // of being shown to the user.
  service->route("POST", "/client/orders", [](const auto&) {
    return FakeAccountService::jsonReply(
        200,
        json::object{
            {"ok", true}, {"orderNo", "1"}, {"paymentMode", "vmq_monitor"}, {"payableCents", 0}});
  });
  EXPECT_FALSE(runSync(c.createPaymentOrder("m1")));
  EXPECT_EQ(c.current().error, std::optional<std::string>("PAYMENT_ORDER_INVALID"));
  service->route("POST", "/client/orders", [](const auto&) {
    return FakeAccountService::jsonReply(200, json::object{{"ok", false}});
  });
  EXPECT_FALSE(runSync(c.createPaymentOrder("m1")));
  EXPECT_EQ(c.current().error, std::optional<std::string>("PAYMENT_CREATE_FAILED"));
  // The slashes and the question mark are percent-encoded, so the number stays one path segment.
  // Sent as it is, it could lead the request to another endpoint or turn part of the number into a
  // query.
  EXPECT_TRUE(runSync(c.submitPayment("../../login?x")));
  EXPECT_EQ(service->requests.back().path, "/client/orders/..%2F..%2Flogin%3Fx/submitted");
  EXPECT_FALSE(c.current().busy);
}

// Plans the start could not read (the service was away) come with the next heartbeat the
// service answers, and are not read again once they are there.
TEST_F(ControllerTest, PlansMissedAtTheStartComeWithTheNextAnsweredHeartbeat) {
  service->route("GET", "/client/plans", [](const FakeAccountService::Request&) {
    return FakeAccountService::jsonReply(503, json::object{{"ok", false}});
  });
  // A failed read of the plans does not hold up the sign-in.
  auto& c = signedIn();
  EXPECT_TRUE(c.current().plans.empty());
  service->clearRoute("GET", "/client/plans");
  runSync(c.ensureAuthorized(true));
  // The heartbeat's future does not cover the plans, which are read in the background, so they
  // need a wait of their own.
  ASSERT_TRUE(waitUntil([&] { return !c.current().plans.empty(); }));
  const size_t fetched = service->count("/client/plans");
  runSync(c.ensureAuthorized(true));
  app::testing::drain();
  EXPECT_EQ(service->count("/client/plans"), fetched);
}

TEST_F(ControllerTest, SupportWithoutAnAccountThenWithOne) {
  auto& c = start();
  // With neither a session nor a support token there is no thread to ask for, so the result is
  // empty and no request is sent.
  EXPECT_TRUE(runSync(c.fetchSupportMessages()).empty());
  EXPECT_EQ(service->count("/client/support/public") + service->count("/client/support/messages"),
            0u);
  // The first message opens a public thread. The token that comes back is what later calls use to
  // find it, so it is stored as well as kept in memory.
  auto thread = runSync(c.sendSupportMessage("Dana", "hello"));
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0].body, "hello");
  EXPECT_FALSE(c.supportToken().empty());
  EXPECT_EQ(storage.values[keys::kSupportToken], c.supportToken());
  // Sending posts the message and then reads the thread again, so the last two requests are the
  // post and the read.
  runSync(c.sendSupportMessage("", "again"));
  EXPECT_EQ(service->requests[service->requests.size() - 2].path,
            "/client/support/public/messages");
  EXPECT_EQ(service->requests.back().path, "/client/support/public");

  service->accounts["alice"] = {"pw", isoAt(hours(48)), false};
  runSync(c.login("alice", "pw"));
  // The login drops the token of the public thread, and from then on support goes through the
  // account's own path.
  EXPECT_TRUE(c.supportToken().empty());
  EXPECT_EQ(storage.values.count(keys::kSupportToken), 0u);
  runSync(c.fetchSupportMessages());
  EXPECT_EQ(service->requests.back().path, "/client/support/messages");
  service->route("POST", "/client/support/messages", [](const auto&) {
    return FakeAccountService::jsonReply(429, json::object{{"ok", false}});
  });
  // Support failures are thrown to the caller and not only left in the state. The refusal carries
  // no reason, so the fallback code is expected.
  try {
    runSync(c.sendSupportMessage("", "x"));
    ADD_FAILURE() << "sent";
  } catch (const app::StateError& e) {
    EXPECT_EQ(e.message(), "SUPPORT_SEND_FAILED");
  }
}

TEST_F(ControllerTest, NoLogLineCarriesTheDeviceIdOrATokenOrAPassword) {
  // Set up before the sign-in, so that the lines of the login are captured too.
  app::testing::LogCapture logs;
  auto& c = signedIn();
  service->route("POST", "/client/heartbeat",
                 [](const auto&) { return FakeAccountService::jsonReply(503, json::object{}); });
  // Reaches the scheduled check, whose failure starts the offline path and sets the first retry 60
  // s later.
  clock.advance(seconds(3600));
  waitUntil([&] { return c.current().offline; });
  // The revision is text, so the retry fails with an exception. A scheduled check has no caller to
  // receive it, and it is logged instead, which is the line waited for below.
  service->route("POST", "/client/heartbeat", [](const auto&) {
    return FakeAccountService::jsonReply(
        200, json::object{{"ok", true}, {"expiresAt", isoAt(hours(48))}, {"profileRevision", "x"}});
  });
  clock.advance(seconds(60));
  ASSERT_TRUE(waitUntil([&] { return logs.contains("scheduled heartbeat failed"); }));
  runSync(c.sendSupportMessage("", "hi"));
  // With no lines captured, the loop below would pass without having checked anything.
  EXPECT_FALSE(logs.lines().empty());
  const std::string token = c.sessionToken();
  const std::string device = c.deviceId();
  ASSERT_FALSE(token.empty());
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(device), std::string::npos) << line;
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  }
}

// Run by keychain_test.sh inside a D-Bus session with gnome-keyring: the first run signs in, the
// second (a new process) finds the session in the keychain and confirms it.
TEST_F(ControllerTest, RealKeychainPhase) {
  const QString phase = QProcessEnvironment::systemEnvironment().value("VELORA_KEYCHAIN_PHASE");
  if (phase.isEmpty()) GTEST_SKIP() << "run by keychain_test.sh";
  KeychainStorage keychain(QStringLiteral("VeloraTest"));
  AuthController::Options o;
  o.client = client.get();
  o.storage = &keychain;
  o.clock = &clock;
  o.wallOrigin = origin();
  service->accounts["alice"] = {"pw", isoAt(hours(48)), false};
  // The two runs hand out different tokens: a session of tok-500 in the second run cannot come
  // from a new login, only from the keychain.
  service->nextToken = phase == "write" ? 500 : 900;
  // The fake service lives in the process, so the second run has to be told about the session that
  // the first one opened.
  if (phase == "read") service->sessions["tok-500"] = "alice";
  controller = std::make_unique<AuthController>(o);
  auto& c = *controller;
  runSync(c.initialized());
  if (phase == "write") {
    EXPECT_EQ(c.current().phase, AuthPhase::signedOut);
    runSync(c.login("alice", "pw"));
    EXPECT_EQ(c.current().phase, AuthPhase::authorized);
    EXPECT_EQ(runSync(keychain.read(keys::kSessionToken)), std::optional<std::string>("tok-500"));
  } else {
    EXPECT_EQ(c.sessionToken(), "tok-500");
    EXPECT_EQ(c.current().username, "alice");
    EXPECT_EQ(c.current().phase, AuthPhase::authorized);
    // The heartbeat carries the stored token (the plans read after it may come last).
    const auto heartbeat =
        std::find_if(service->requests.begin(), service->requests.end(),
                     [](const auto& r) { return r.path == "/client/heartbeat"; });
    ASSERT_NE(heartbeat, service->requests.end());
    EXPECT_EQ(heartbeat->header("authorization"), "Bearer tok-500");
    // Removes the session from the real keychain again and checks on the way that the device id
    // outlasts the logout.
    runSync(c.logout());
    EXPECT_EQ(runSync(keychain.read(keys::kSessionToken)), std::nullopt);
    EXPECT_TRUE(runSync(keychain.read(keys::kDeviceId)).has_value());
  }
}

// The key of the stored WebDAV password: made and kept in the keychain at the first start, the
// same one read at the next, so a password sealed in one run opens in the next; a damaged key is
// replaced; without a keychain no key is installed and a password cannot be saved at all.
TEST(DavPasswordKeyTest, TheKeychainKeepsTheKeyAcrossStartsAndWithoutItNothingIsSaved) {
  app::ManualClock clock;
  MemorySecureStorage keychain;
  // The password key is global to the process. The destructor clears it even when an ASSERT leaves
  // the test early, so other tests do not inherit it.
  struct Reset {
    ~Reset() { models::setDavPasswordKey(std::nullopt); }
  } reset;
  ASSERT_TRUE(runSync(installDavPasswordKey(keychain, clock, 10s)));
  ASSERT_EQ(keychain.values.count(kDavPasswordKeyName), 1u);
  const std::string first = keychain.values[kDavPasswordKeyName];
  // The stored form is base64 and must decode to a key of exactly 32 bytes.
  EXPECT_EQ(common::base64Decode(first, true).value_or("").size(), 32u);
  const std::string sealed = models::encodeDavPassword("secret-pw");
  EXPECT_EQ(sealed.rfind("v2.", 0), 0u);

  // The next start: the same key, so the stored form opens again.
  models::setDavPasswordKey(std::nullopt);
  ASSERT_TRUE(runSync(installDavPasswordKey(keychain, clock, 10s)));
  EXPECT_EQ(keychain.values[kDavPasswordKeyName], first);
  EXPECT_EQ(models::decodeDavPassword(sealed), "secret-pw");

  // Replacing the damaged key costs what was sealed with the old one: that password now decodes to
  // an empty string, without an exception, and has to be entered again.
  keychain.values[kDavPasswordKeyName] = "not a key";
  ASSERT_TRUE(runSync(installDavPasswordKey(keychain, clock, 10s)));
  EXPECT_NE(keychain.values[kDavPasswordKeyName], first);
  EXPECT_EQ(models::decodeDavPassword(sealed), "");

  // Either failure alone must prevent the installation. The storage starts empty, so with failing
  // writes a new key could be made but not kept, and passwords sealed with it would be lost at the
  // next start.
  const struct Case {
    bool failReads, failWrites;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    models::setDavPasswordKey(std::nullopt);
    MemorySecureStorage broken;
    broken.failReads = c.failReads;
    broken.failWrites = c.failWrites;
    EXPECT_FALSE(runSync(installDavPasswordKey(broken, clock, 10s))) << c.failReads;
    // Without a key the encoding throws, so the password cannot reach the configuration in an
    // unprotected form.
    EXPECT_THROW(models::encodeDavPassword("secret-pw"), models::DavPasswordNotProtected);
  }
}

}  // namespace
}  // namespace velora::authorized::testing
