/*
 * Holds the account's session and publishes it as a series of immutable states: sign-in,
 * authorization by heartbeat, plans, payment orders and support messages. An operation copies the
 * current state, changes the copy and publishes it whole. The stored session is read first, and a
 * heartbeat then decides the phase; its answer also sets the timer for the next one. When the
 * service cannot be reached, the last good check carries the authorization for a limited grace
 * period. Since any wait may outlast the controller or the session, code that touches members
 * after one first checks the shared alive flag and, where it matters, that the token is still the
 * same.
 */
#include "app/authorized/controller.h"

#include <openssl/rand.h>

#include <QSysInfo>
#include <QUrl>
#include <algorithm>

#include "app/common/common.h"
#include "app/models/codec.h"

namespace velora::authorized {

using app::Future;
using app::spawn;
using app::StateError;
using namespace std::chrono;

// The switch has no default, so a compiler can warn when a phase is added without a name. The
// final return serves a value outside the enumeration.
const char* phaseName(AuthPhase p) {
  switch (p) {
    case AuthPhase::initializing:
      return "initializing";
    case AuthPhase::signedOut:
      return "signedOut";
    case AuthPhase::pending:
      return "pending";
    case AuthPhase::authorized:
      return "authorized";
    case AuthPhase::blocked:
      return "blocked";
  }
  return "?";
}

// Encodes 16 random bytes as text: base64 makes 24 characters of them, the last two being padding,
// and without those 22 remain. It throws when the generator fails, so that a predictable id is not
// used in its place.
std::string randomDeviceId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source");
  std::string id =
      common::base64Encode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes), true);
  id.erase(std::remove(id.begin(), id.end(), '='), id.end());
  return id;
}

// Turns a failure into one reason code for the user interface. The service's own reason comes
// before the lost-answer mark, and both before the general code. A 503 with reason "BUSY" gives
// "BUSY"; the same status without a body, or a malformed reply, gives "NETWORK_ERROR".
std::string errorReason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StateError& e) {
    return e.message();
  } catch (const AuthHttpError& e) {
    if (e.body()) {
      if (auto reason = textOf(*e.body(), "reason")) return *reason;
    }
    if (e.answerLost()) return "ANSWER_LOST";
    return "NETWORK_ERROR";
  } catch (...) {
    return "NETWORK_ERROR";
  }
}

namespace {
// The text kept in `error` when the start fails: a reason code where there is one, else the
// failure's own text.
std::string startFailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StateError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A service number made an integer; none when missing; a value of another kind, or a number
// outside the 64-bit range, fails.
std::optional<int64_t> optionalNumber(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // An explicit null counts as missing, so the caller's default applies to both.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    throw std::runtime_error("heartbeat field " + std::string(key) + " is not a number");
  }
  auto n = models::Codec<int64_t>::read(*v);
  if (!n) throw std::runtime_error("heartbeat field " + std::string(key) + " is out of range");
  return *n;
}

// Keeps an order number within one path segment: "a/b" becomes "a%2Fb" and cannot lead to another
// address.
std::string pathSegment(const std::string& s) {
  return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString();
}

// For heartbeats that no caller waits for, whose failure would otherwise go unseen. The text is
// kept as a bare pointer until the future completes, so it has to be a literal or live as long.
void logFailure(const char* what, const Future<bool>& f) {
  f.onComplete([f, what] {
    if (f.hasError()) {
      common::log(std::string(what) + " failed: " + app::errorText(f.error()),
                  common::LogLevel::warning);
    }
  });
}
}  // namespace

// The client, the storage and the clock must be set in the options, since references to them are
// taken here.
AuthController::AuthController(Options options)
    : options_(std::move(options)),
      client_(*options_.client),
      storage_(*options_.storage),
      clock_(common::requireClock(options_.clock, "AuthController")),
      state_(std::make_shared<const AuthState>()) {
  // The origin is the wall time at which the clock read zero, and now() adds the clock to it. With
  // a wall time of 12:00:00 and a clock at 30 s the origin is 11:59:30, so at 90 s now() gives
  // 12:01:00. A later change of the system time does not move it.
  if (options_.wallOrigin) {
    wallOrigin_ = *options_.wallOrigin;
  } else {
    wallOrigin_ = time_point_cast<microseconds>(system_clock::now()) -
                  duration_cast<microseconds>(clock_.now());
  }
  if (options_.deviceName.empty()) options_.deviceName = QSysInfo::machineHostName().toStdString();
  auto alive = alive_;
  // Starting is put off until the constructor has returned. The flag is captured by value because
  // the controller may be gone by the time the posted call runs.
  app::post([this, alive] {
    if (*alive) spawn(initialize());
  });
}

AuthController::~AuthController() {
  *alive_ = false;
  // The flag is already false here, so a callback or a suspended coroutine that still holds its
  // copy leaves the members alone.
  checkTimer_.cancel();
  pollTimer_.cancel();
}

DateTime AuthController::now() const {
  return wallOrigin_ + duration_cast<microseconds>(clock_.now());
}

// Also clears the last error, so an old message does not stay beside a new attempt.
void AuthController::beginBusy() {
  AuthState s = copy();
  s.busy = true;
  s.error.reset();
  setState(std::move(s));
}

// Without an error the one in the state is left as it is; nothing is cleared here.
void AuthController::endBusy(std::optional<std::string> error) {
  AuthState s = copy();
  s.busy = false;
  if (error) s.error = std::move(error);
  setState(std::move(s));
}

// A reader that holds an earlier state keeps it unchanged, since a new object takes its place and
// nothing is edited in place.
void AuthController::setState(AuthState next) {
  state_.set(std::make_shared<const AuthState>(std::move(next)));
}

// Needs an expiry still ahead and a good check no older than the grace period, the limit itself
// included. A check dated later than now is refused: after the system time was set back its age
// would be negative and would pass the comparison.
bool AuthController::canUseCachedAuthorization(DateTime t,
                                               const std::optional<DateTime>& expiresAt) const {
  return expiresAt && *expiresAt > t && lastGoodCheck_ && *lastGoodCheck_ <= t &&
         t - *lastGoodCheck_ <= duration_cast<microseconds>(kGrace);
}

QCoro::Task<void> AuthController::initialize() {
  auto alive = alive_;
  try {
    // The order matters: the values below are taken by position, 0 for the device id up to 5 for
    // the last check. A new key belongs at the end.
    const char* all[] = {keys::kDeviceId, keys::kSessionToken, keys::kSupportToken,
                         keys::kUsername, keys::kExpiresAt,    keys::kLastCheck};
    std::vector<Future<std::optional<std::string>>> reads;
    // All reads are started before the first is awaited, so they need not wait for one another.
    for (const char* k : all) reads.push_back(spawn(storage_.read(k)));
    std::vector<std::optional<std::string>> values;
    for (auto& f : reads) {
      auto v = co_await f;
      values.push_back(std::move(v));
    }
    if (!*alive) co_return;

    deviceId_ = values[0].value_or("");
    // Remembers whether the id came from storage. With a newly made id the stored session is not
    // shown as authorized from the cache; the service has to confirm it first.
    const bool deviceFound = !deviceId_.empty();
    if (!deviceFound) {
      deviceId_ = randomDeviceId();
      co_await storage_.write(keys::kDeviceId, deviceId_);
      if (!*alive) co_return;
    }
    sessionToken_ = values[1].value_or("");
    supportToken_ = values[2].value_or("");
    // An unreadable date counts as missing, which rules out the cached authorization but does not
    // fail the start.
    auto parse = [](const std::optional<std::string>& text) -> std::optional<DateTime> {
      if (!text) return std::nullopt;
      auto t = models::parseIso8601(*text);
      if (!t) return std::nullopt;
      return *t;
    };
    const std::optional<DateTime> expiresAt = parse(values[4]);
    lastGoodCheck_ = parse(values[5]);
    const bool usable =
        !sessionToken_.empty() && deviceFound && canUseCachedAuthorization(now(), expiresAt);

    AuthState s;
    // Three ways to start: no token means signed out, a token with a recent good check is shown as
    // authorized at once, and any other token stays in initializing until the heartbeat answers.
    s.phase = sessionToken_.empty() ? AuthPhase::signedOut
              : usable              ? AuthPhase::authorized
                                    : AuthPhase::initializing;
    s.username = values[3].value_or("");
    s.expiresAt = expiresAt;
    s.checkingCachedAuthorization = usable;
    setState(std::move(s));

    // Not awaited, so a slow plan list does not hold back the authorization.
    spawn(refreshPlans());
    if (!sessionToken_.empty()) {
      // Forced, because the cached authorization just published would otherwise satisfy the check
      // and the service would not be asked.
      auto f = ensureAuthorized(true);
      co_await f;
    }
  } catch (...) {
    // Storage failures and an exception from the first heartbeat both end here. They replace the
    // whole state with a signed-out one that carries the text.
    const auto failure = std::current_exception();
    if (*alive) {
      AuthState s;
      s.phase = AuthPhase::signedOut;
      s.error = startFailureText(failure);
      setState(std::move(s));
    }
  }
  // Completed after a failure as well, so that whoever waits for the start is not left waiting.
  if (*alive) initialized_.complete();
}

Future<bool> AuthController::ensureAuthorized(bool force) {
  return spawn(doEnsureAuthorized(force));
}

QCoro::Task<bool> AuthController::doEnsureAuthorized(bool force) {
  // Without a token or a device id there is nothing to ask with, and the answer is no without a
  // request.
  if (sessionToken_.empty() || deviceId_.empty()) co_return false;
  // An unforced call may be answered from the state. A confirmed authorization holds until its
  // expiry; one that is offline or still being checked holds only within the grace period.
  // Anything else goes on to the service.
  if (!force) {
    const AuthState& s = current();
    const DateTime t = now();
    if (s.phase == AuthPhase::authorized && s.expiresAt && *s.expiresAt > t) {
      if (!s.offline && !s.checkingCachedAuthorization) co_return true;
      if (canUseCachedAuthorization(t, s.expiresAt)) co_return true;
    }
  }
  // One heartbeat at a time: a call that finds one in flight shares its result, a forced call
  // included. The future is copied first, because the member may be cleared during the wait.
  if (heartbeat_) {
    auto shared = *heartbeat_;
    auto r = co_await shared;
    co_return r;
  }
  auto alive = alive_;
  auto f = spawn(refreshAuthorization(sessionToken_));
  // Stored before the wait, so that calls arriving meanwhile find it.
  heartbeat_ = f;
  // The exception is held back until the heartbeat has been cleared. Thrown straight on, it would
  // leave the finished future in place, and later calls would be given the same old failure.
  std::exception_ptr failure;
  bool result = false;
  try {
    result = co_await f;
  } catch (...) {
    failure = std::current_exception();
  }
  // Compared with our own future, because a sign-out followed by a new sign-in may have put
  // another heartbeat there, which must stay.
  if (*alive && heartbeat_ && *heartbeat_ == f) heartbeat_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<bool> AuthController::refreshAuthorization(std::string token) {
  auto alive = alive_;
  AuthorizedClient::Call call;
  call.path = "/client/heartbeat";
  call.method = "POST";
  // The token is this coroutine's own copy, which is what allows the comparison with the member
  // after the reply.
  call.sessionToken = token;
  call.deviceId = deviceId_;
  json::object reply;
  bool offline = false;
  try {
    reply = co_await client_.requestJson(std::move(call));
  } catch (const AuthHttpError&) {
    // Just noted here, so that the session check below comes before the fallback too. Other
    // failures, such as a missing service address, pass on to the caller and do not count as
    // offline.
    offline = true;
  } catch (const AuthFormatError&) {
    offline = true;
  }
  // A sign-out or a new sign-in during the request makes this answer stale; applying it would
  // overwrite the state of another session.
  if (!*alive || sessionToken_ != token) co_return false;
  if (offline) co_return applyOfflineFallback(now());
  // The service answers again: plans a start without it could not read are read now.
  if (!plansLoaded_) spawn(refreshPlans());
  auto r = co_await applyHeartbeat(std::move(reply));
  co_return r;
}

QCoro::Task<bool> AuthController::applyHeartbeat(json::object reply) {
  auto alive = alive_;
  const DateTime t = now();
  const auto expiresAt = dateOf(reply, "expiresAt");
  const auto announcement = AuthAnnouncement::fromJson(reply.if_contains("announcement"));
  const std::string referral = textOf(reply, "referralCode").value_or("");
  // Any readable answer, a refusal included, starts the retry delay again from its first value.
  retrySeconds_ = kFirstRetry.count();

  AuthState s = copy();
  // A missing name keeps the old one, whereas the referral code and the announcement are replaced
  // even by nothing, so an announcement the service has withdrawn disappears.
  s.username = textOf(reply, "username").value_or(s.username);
  s.referralCode = referral;
  s.announcement = announcement;
  s.offline = false;
  s.checkingCachedAuthorization = false;
  s.error.reset();

  if (isTrue(reply, "ok") && expiresAt && *expiresAt > t) {
    // Both numbers are read before the last good check moves and before anything is published, so
    // a malformed field throws while the published state still stands.
    const auto revision = optionalNumber(reply, "profileRevision");
    const auto next = optionalNumber(reply, "nextCheckSeconds");
    lastGoodCheck_ = t;
    s.phase = AuthPhase::authorized;
    s.expiresAt = expiresAt;
    if (revision) s.profileRevision = revision;
    s.reason = std::string();
    // Published before the next check is scheduled, because scheduleCheck reads the expiry from
    // the current state.
    setState(std::move(s));
    scheduleCheck(next.value_or(kDefaultNextCheck.count()));
    // The new state is already in force; the two stored dates serve the next start. Both writes
    // are begun before either is awaited.
    auto a = spawn(storage_.write(keys::kExpiresAt, models::formatIso8601(*expiresAt)));
    auto b = spawn(storage_.write(keys::kLastCheck, models::formatIso8601(t)));
    co_await a;
    co_await b;
    co_return true;
  }

  // A reply that says ok but whose expiry is missing or past counts as expired. Otherwise the
  // service's reason is taken, with a general code when it gives none.
  const std::string code = isTrue(reply, "ok")
                               ? std::string("AUTHORIZATION_EXPIRED")
                               : textOf(reply, "reason").value_or("AUTHORIZATION_REQUIRED");
  s.phase = code == "ACCOUNT_PENDING" ? AuthPhase::pending : AuthPhase::blocked;
  if (expiresAt) s.expiresAt = expiresAt;
  s.reason = code;
  setState(std::move(s));
  cancelCheck();
  // Forgotten in memory and in storage, so that neither a later connection failure nor a restart
  // can bring the refused account back through the grace period.
  lastGoodCheck_.reset();
  co_await storage_.remove(keys::kLastCheck);
  if (!*alive) co_return false;
  co_return false;
}

bool AuthController::applyOfflineFallback(DateTime t) {
  AuthState s = copy();
  s.offline = true;
  s.checkingCachedAuthorization = false;
  if (canUseCachedAuthorization(t, s.expiresAt)) {
    s.phase = AuthPhase::authorized;
    s.error = "OFFLINE_GRACE";
    setState(std::move(s));
    // The next attempt comes no later than the end of the grace period and no sooner than one
    // second. With a retry delay of 60 s and 20 s of grace left it comes in 20 s; with 0 left, in
    // 1 s. The delay then doubles to 120 s, up to its maximum.
    const auto left = duration_cast<seconds>(*lastGoodCheck_ + kGrace - t).count();
    scheduleCheck(std::min(retrySeconds_, std::max<int64_t>(left, 1)));
    retrySeconds_ = std::min<int64_t>(retrySeconds_ * 2, kMaxRetry.count());
    return true;
  }
  s.phase = AuthPhase::blocked;
  // Tells the two causes apart: the authorization itself has run out, or it would still hold but
  // the service has been out of reach for too long.
  s.reason =
      (!s.expiresAt || *s.expiresAt <= t) ? "AUTHORIZATION_EXPIRED" : "OFFLINE_GRACE_EXPIRED";
  setState(std::move(s));
  // No timer tries again from here. The state stays marked offline, which is what makes resume()
  // ask again.
  cancelCheck();
  return false;
}

void AuthController::cancelCheck() {
  checkTimer_.cancel();
  checkTimerArmed_ = false;
}

// Replaces any earlier timer and checks no later than the expiry: with 3600 s asked for and 600 s
// left, the check comes after 600 s. An expiry already past gives a delay of zero.
void AuthController::scheduleCheck(int64_t secs) {
  cancelCheck();
  microseconds delay = duration_cast<microseconds>(seconds(secs));
  if (const auto& e = current().expiresAt) {
    const auto untilExpiry = *e - now();
    if (untilExpiry < delay) delay = untilExpiry;
  }
  if (delay < microseconds::zero()) delay = microseconds::zero();
  auto alive = alive_;
  checkTimerArmed_ = true;
  // Rounded up to whole milliseconds, so 1500 microseconds become 2 ms. Rounded down, the timer
  // could fire just before the expiry it is meant to catch.
  checkTimer_ = app::startTimer(clock_, ceil<milliseconds>(delay), [this, alive] {
    if (!*alive) return;
    checkTimerArmed_ = false;
    logFailure("scheduled heartbeat", ensureAuthorized(true));
  });
}

void AuthController::resume() {
  // A watched payment comes first, and is checked even after its deadline, since the user may have
  // paid while the program was in the background. If it was paid, that check sends a heartbeat of
  // its own.
  if (paymentOrderNo_) {
    spawn(pollPayment(true));
    return;
  }
  if (current().offline) logFailure("heartbeat on resume", ensureAuthorized(true));
}

// ---- Login, registration, reset, logout ----

QCoro::Task<void> AuthController::acceptSession(std::string username, const json::object& reply) {
  const auto* token = reply.if_contains("token");
  // Checked before anything changes, so a reply without a token leaves the previous session as it
  // was.
  if (!token || !token->is_string()) throw AuthFormatError();
  sessionToken_ = std::string(token->get_string());
  co_await storage_.write(keys::kSessionToken, sessionToken_);
  co_await storage_.write(keys::kUsername, username);
  // A signed-in user's messages go by the session, so the token of the anonymous support thread is
  // dropped from memory and storage.
  supportToken_.clear();
  co_await storage_.remove(keys::kSupportToken);
}

Future<void> AuthController::login(std::string username, std::string password) {
  return spawn(doLogin(std::move(username), std::move(password)));
}

QCoro::Task<void> AuthController::loginSteps(std::string username, std::string password) {
  auto alive = alive_;
  AuthorizedClient::Call call;
  call.path = "/client/login";
  call.method = "POST";
  call.body = json::object{{"username", username},
                           {"password", password},
                           {"deviceId", deviceId_},
                           {"deviceName", options_.deviceName},
                           {"devicePlatform", "windows"}};
  auto reply = co_await client_.requestJson(std::move(call));
  if (!*alive) co_return;
  // A refusal is an ordinary answer and becomes an exception here, so that doLogin reports it the
  // same way as a failed connection.
  if (!isTrue(reply, "ok")) throw StateError(textOf(reply, "reason").value_or("LOGIN_FAILED"));
  co_await acceptSession(username, reply);
  if (!*alive) co_return;
  AuthState s = copy();
  s.username = username;
  // The sign-in itself is done, so busy ends before the heartbeat. The phase is left to the
  // heartbeat, which knows whether the account is authorized, pending or blocked.
  s.busy = false;
  setState(std::move(s));
  auto f = ensureAuthorized(true);
  co_await f;
}

// Failures end up in the state's error and are not thrown to the caller. After a success nothing
// is left to do, as loginSteps has already cleared busy.
QCoro::Task<void> AuthController::doLogin(std::string username, std::string password) {
  auto alive = alive_;
  beginBusy();
  std::exception_ptr failure;
  try {
    co_await loginSteps(username, password);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && *alive) {
    endBusy(errorReason(failure));
  }
}

Future<void> AuthController::registerAccount(std::string username, std::string password,
                                             std::string inviteCode) {
  return spawn(doRegister(std::move(username), std::move(password), std::move(inviteCode)));
}

QCoro::Task<void> AuthController::registerSteps(std::string username, std::string password,
                                                std::string invite) {
  auto alive = alive_;
  AuthorizedClient::Call call;
  call.path = "/client/register";
  call.method = "POST";
  call.body = json::object{{"username", username},        {"password", password},
                           {"deviceId", deviceId_},       {"deviceName", options_.deviceName},
                           {"devicePlatform", "windows"}, {"referralCode", common::trim(invite)},
                           {"sessionProtocol", 1}};
  // The service is given the whole limit; a later answer is dropped, since the user has by then
  // been told that the registration may or may not have been made.
  auto request = spawn(client_.requestJson(std::move(call)));
  // The request runs as a task of its own, so giving up the wait does not cancel it.
  auto inTime = co_await app::waitFor(request, clock_, kRegisterLimit);
  if (!*alive) co_return;
  // Thrown as an HTTP failure, so that doRegister reports it as unconfirmed.
  if (!inTime) throw AuthHttpError("registration timed out");
  auto reply = request.get();
  const auto* token = reply.if_contains("token");
  // An account that awaits approval already has a session. It is taken over and the phase set from
  // this reply, with no heartbeat.
  if (isTrue(reply, "ok") && token && token->is_string() &&
      textOf(reply, "status") == std::optional<std::string>("pending")) {
    co_await acceptSession(username, reply);
    if (!*alive) co_return;
    AuthState s = copy();
    s.phase = AuthPhase::pending;
    s.username = username;
    s.reason = "ACCOUNT_PENDING";
    s.referralCode = textOf(reply, "referralCode").value_or("");
    if (auto a = AuthAnnouncement::fromJson(reply.if_contains("announcement"))) s.announcement = a;
    s.busy = false;
    setState(std::move(s));
    co_return;
  }
  if (isTrue(reply, "ok")) {
    // The account exists but this reply does not make it a pending session, so an ordinary sign-in
    // follows. doLogin puts its own failure in the state, so a sign-in that fails here is not
    // reported as an unconfirmed registration.
    co_await doLogin(username, password);
    co_return;
  }
  throw StateError(textOf(reply, "reason").value_or("REGISTER_FAILED"));
}

QCoro::Task<void> AuthController::doRegister(std::string username, std::string password,
                                             std::string invite) {
  auto alive = alive_;
  beginBusy();
  std::exception_ptr failure;
  try {
    co_await registerSteps(username, password, invite);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && *alive) {
    const std::string code = errorReason(failure);
    AuthState f = copy();
    f.busy = false;
    // After these codes the account may have been created all the same, so the user is told that
    // the outcome is unknown. A clear refusal such as "USERNAME_TAKEN" keeps its own code.
    f.error = (code == "NETWORK_ERROR" || code == "SERVER_ERROR" || code == "ANSWER_LOST")
                  ? "REGISTER_UNCONFIRMED"
                  : code;
    setState(std::move(f));
  }
}

Future<bool> AuthController::resetPassword(std::string username, std::string newPassword) {
  return spawn(doResetPassword(std::move(username), std::move(newPassword)));
}

QCoro::Task<bool> AuthController::doResetPassword(std::string username, std::string newPassword) {
  auto alive = alive_;
  beginBusy();
  std::exception_ptr failure;
  try {
    AuthorizedClient::Call call;
    call.path = "/client/forgot-password";
    call.method = "POST";
    call.body =
        json::object{{"username", username}, {"password", newPassword}, {"deviceId", deviceId_}};
    auto reply = co_await client_.requestJson(std::move(call));
    if (!*alive) co_return false;
    if (!isTrue(reply, "ok")) {
      throw StateError(textOf(reply, "reason").value_or("PASSWORD_RESET_FAILED"));
    }
    // The reply to a reset carries a new session, so the user is signed in by it without entering
    // the password again.
    co_await acceptSession(username, reply);
    if (!*alive) co_return false;
    AuthState next = copy();
    next.username = username;
    next.busy = false;
    setState(std::move(next));
    auto f = ensureAuthorized(true);
    co_await f;
    // The heartbeat's own answer is not passed on: true says that the reset was accepted and its
    // session stored, while the phase tells whether the account may be used.
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    endBusy(errorReason(failure));
  }
  co_return false;
}

Future<void> AuthController::logout() { return spawn(doLogout()); }

QCoro::Task<void> AuthController::doLogout() {
  auto alive = alive_;
  cancelCheck();
  stopWatchingPayment();
  // Let go so that the next session starts its own heartbeat and does not join the old one.
  heartbeat_.reset();
  // Cleared before the first wait: from here on, a late reply for this session finds another token
  // and is dropped. Sign-out is local, and no request tells the service.
  sessionToken_.clear();
  lastGoodCheck_.reset();
  std::vector<Future<void>> removes;
  for (const char* k : {keys::kSessionToken, keys::kUsername, keys::kExpiresAt, keys::kLastCheck}) {
    removes.push_back(spawn(storage_.remove(k)));
  }
  for (auto& f : removes) co_await f;
  if (!*alive) co_return;
  // Starts from an empty state, so the name, expiry, announcement and error all go. The plans are
  // carried over because they are read without a session.
  AuthState s;
  s.phase = AuthPhase::signedOut;
  s.plans = current().plans;
  setState(std::move(s));
}

Future<std::string> AuthController::fetchProfile() {
  // Takes copies of the id and the token as they are now, so a sign-out during the request does
  // not alter it.
  return spawn(client_.profile(deviceId_, sessionToken_));
}

// ---- Plans ----

QCoro::Task<void> AuthController::refreshPlans() {
  auto alive = alive_;
  // The start and an answered heartbeat can both ask for the plans; the second request is left out
  // while the first is running.
  if (plansFetching_) co_return;
  plansFetching_ = true;
  try {
    AuthorizedClient::Call call;
    call.path = "/client/plans";
    auto reply = co_await client_.requestJson(std::move(call));
    if (!*alive) co_return;
    auto plans = itemsOf<AuthPlan>(reply, AuthPlan::fromJson);
    AuthState s = copy();
    s.plans = std::move(plans);
    setState(std::move(s));
    // Set only after the list has been published, so a failed read leaves it unset and a later
    // answered heartbeat tries again.
    plansLoaded_ = true;
  } catch (...) {
    // The plan grid keeps what it had; the next answered heartbeat tries again.
  }
  // Reached after a failure too; otherwise one failed read would block all later ones.
  if (*alive) plansFetching_ = false;
}

// ---- Payment orders ----

Future<std::optional<PaymentOrder>> AuthController::createPaymentOrder(std::string planId) {
  return spawn(doCreatePaymentOrder(std::move(planId)));
}

QCoro::Task<std::optional<PaymentOrder>> AuthController::doCreatePaymentOrder(std::string planId) {
  auto alive = alive_;
  beginBusy();
  std::exception_ptr failure;
  try {
    AuthorizedClient::Call call;
    call.path = "/client/orders";
    call.method = "POST";
    call.sessionToken = sessionToken_;
    call.deviceId = deviceId_;
    call.body = json::object{{"planId", planId}, {"paymentProtocol", 3}};
    auto reply = co_await client_.requestJson(std::move(call));
    if (!*alive) co_return std::nullopt;
    // The number is required here because PaymentOrder::fromJson accepts some replies without one,
    // and neither the submission nor the check could name the order then.
    const auto* no = reply.if_contains("orderNo");
    if (!isTrue(reply, "ok") || !no || !no->is_string()) {
      throw StateError(textOf(reply, "reason").value_or("PAYMENT_CREATE_FAILED"));
    }
    // Throws "PAYMENT_ORDER_INVALID" for an order that its mode does not allow. Busy is still set
    // at that point, and the common failure path below ends it.
    auto order = PaymentOrder::fromJson(reply);
    endBusy();
    co_return order;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    endBusy(errorReason(failure));
  }
  co_return std::nullopt;
}

Future<bool> AuthController::submitPayment(std::string orderNo) {
  return spawn(doSubmitPayment(std::move(orderNo)));
}

// True means that the service took note of the submission, not that the payment was found;
// doCheckPayment establishes that.
QCoro::Task<bool> AuthController::doSubmitPayment(std::string orderNo) {
  auto alive = alive_;
  beginBusy();
  std::exception_ptr failure;
  try {
    AuthorizedClient::Call call;
    call.path = "/client/orders/" + pathSegment(orderNo) + "/submitted";
    call.method = "POST";
    call.sessionToken = sessionToken_;
    call.deviceId = deviceId_;
    auto reply = co_await client_.requestJson(std::move(call));
    if (!*alive) co_return false;
    if (!isTrue(reply, "ok")) {
      throw StateError(textOf(reply, "reason").value_or("PAYMENT_SUBMIT_FAILED"));
    }
    endBusy();
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    endBusy(errorReason(failure));
  }
  co_return false;
}

Future<bool> AuthController::checkPayment(std::string orderNo) {
  return spawn(doCheckPayment(std::move(orderNo)));
}

// Returns true only when the service reports the order paid and a fresh heartbeat then confirms
// the authorization. A failure gives false without touching the state's error, so a background
// check does not disturb the user.
QCoro::Task<bool> AuthController::doCheckPayment(std::string orderNo) {
  if (sessionToken_.empty()) co_return false;
  auto alive = alive_;
  const std::string token = sessionToken_;
  try {
    AuthorizedClient::Call call;
    call.path = "/client/orders/" + pathSegment(orderNo);
    call.sessionToken = token;
    call.deviceId = deviceId_;
    auto reply = co_await client_.requestJson(std::move(call));
    if (!*alive || sessionToken_ != token) co_return false;
    bool paid =
        isTrue(reply, "ok") && textOf(reply, "status") == std::optional<std::string>("paid");
    if (paid) {
      // A heartbeat already in flight may have been answered before the payment counted. It is
      // waited out first, since ensureAuthorized would otherwise share its result and no new one
      // would be sent.
      if (heartbeat_) {
        auto inFlight = *heartbeat_;
        co_await inFlight;
      }
      if (!*alive || sessionToken_ != token) co_return false;
      auto confirm = ensureAuthorized(true);
      const bool authorized = co_await confirm;
      // The grace period also makes ensureAuthorized return true without an answer, so an offline
      // result does not confirm the payment. The flag is tested before the members are read.
      paid = authorized && *alive && sessionToken_ == token && !current().offline;
    }
    if (!*alive || sessionToken_ != token) co_return false;
    // The watch may have moved to another order during the waits, and that one must go on.
    if (paid && paymentOrderNo_ == orderNo) stopWatchingPayment();
    co_return paid;
  } catch (...) {
    co_return false;
  }
}

void AuthController::watchPayment(std::string orderNo) {
  if (sessionToken_.empty()) return;
  // Replaces any order watched before. If a check of the old one is still running, the call below
  // returns at once, and that check's end sets the timer whose next round reads the new number.
  paymentOrderNo_ = std::move(orderNo);
  paymentDeadline_ = now() + duration_cast<microseconds>(kPaymentWatch);
  spawn(pollPayment(false));
}

bool AuthController::paymentWatchActive() const {
  return paymentDeadline_ && *paymentDeadline_ > now();
}

// A check in flight is not stopped. When it ends it finds no deadline and sets no further timer.
void AuthController::stopWatchingPayment() {
  pollTimer_.cancel();
  paymentOrderNo_.reset();
  paymentDeadline_.reset();
}

QCoro::Task<void> AuthController::pollPayment(bool resumed) {
  if (pollInProgress_ || !paymentOrderNo_) co_return;
  // A resumed check is let through after the deadline; a timed one is not.
  if (!resumed && !paymentWatchActive()) co_return;
  auto alive = alive_;
  pollTimer_.cancel();
  pollInProgress_ = true;
  // Copied, because the check itself clears the member once the order is paid.
  const std::string order = *paymentOrderNo_;
  co_await doCheckPayment(order);
  if (!*alive) co_return;
  // Always reached while the controller lives, since doCheckPayment turns its failures into false.
  // A flag left set would end the polling for good.
  pollInProgress_ = false;
  // No timer follows once the order is paid or the deadline has passed. After the deadline the
  // number is still kept, so resume() can look once more.
  if (paymentWatchActive()) {
    pollTimer_ = app::startTimer(clock_, kPaymentPoll, [this, alive] {
      if (*alive) spawn(pollPayment(false));
    });
  }
}

// ---- Support ----

Future<std::vector<SupportMessage>> AuthController::fetchSupportMessages() {
  return spawn(doFetchSupport());
}

QCoro::Task<std::vector<SupportMessage>> AuthController::doFetchSupport() {
  AuthorizedClient::Call call;
  // The session comes before the anonymous support token. With neither there is no thread yet, and
  // the result is empty without a request.
  if (!sessionToken_.empty()) {
    call.path = "/client/support/messages";
    call.sessionToken = sessionToken_;
    call.deviceId = deviceId_;
  } else if (!supportToken_.empty()) {
    call.path = "/client/support/public";
    call.supportToken = supportToken_;
  } else {
    co_return std::vector<SupportMessage>{};
  }
  auto reply = co_await client_.requestJson(std::move(call));
  co_return itemsOf<SupportMessage>(reply, SupportMessage::fromJson);
}

Future<std::vector<SupportMessage>> AuthController::sendSupportMessage(std::string contactName,
                                                                       std::string message) {
  return spawn(doSendSupport(std::move(contactName), std::move(message)));
}

QCoro::Task<std::vector<SupportMessage>> AuthController::doSendSupport(std::string contactName,
                                                                       std::string message) {
  auto alive = alive_;
  AuthorizedClient::Call call;
  call.method = "POST";
  if (!sessionToken_.empty()) {
    call.path = "/client/support/messages";
    call.sessionToken = sessionToken_;
    call.deviceId = deviceId_;
    call.body = json::object{{"message", message}};
  } else if (!supportToken_.empty()) {
    call.path = "/client/support/public/messages";
    call.supportToken = supportToken_;
    call.body = json::object{{"message", message}};
  } else {
    // The first message of someone not signed in: it carries a contact name and opens a thread,
    // and the reply's token gives access to it later.
    call.path = "/client/support/public";
    call.body = json::object{{"contactName", contactName}, {"message", message}};
  }
  auto reply = co_await client_.requestJson(std::move(call));
  // Throws because the caller expects a thread and an empty one would look like a real answer; the
  // code after it needs the members.
  if (!*alive) throw StateError("disposed");
  if (!isTrue(reply, "ok")) {
    throw StateError(textOf(reply, "reason").value_or("SUPPORT_SEND_FAILED"));
  }
  const auto* token = reply.if_contains("supportToken");
  // Kept in memory before it is stored, so the read below can already use it. A missing or empty
  // token leaves the present one in place.
  if (token && token->is_string() && !token->get_string().empty()) {
    supportToken_ = std::string(token->get_string());
    co_await storage_.write(keys::kSupportToken, supportToken_);
  }
  // Reads the thread back from the service, so the result also holds replies that came in
  // meanwhile.
  auto thread = co_await doFetchSupport();
  co_return thread;
}

}  // namespace velora::authorized
