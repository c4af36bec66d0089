// The user's session with the account service: restored from secure storage at start, confirmed
// by heartbeats on a schedule, kept usable for twelve hours without network, and the login,
// registration, reset and logout that change it; plus plans, payment orders with their watch,
// and the support thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/authorized/client.h"
#include "app/authorized/records.h"
#include "app/authorized/secure_storage.h"
#include "app/corelink/desktop/async.h"
#include "app/providers/state.h"

namespace velora::authorized {

enum class AuthPhase { initializing, signedOut, pending, authorized, blocked };
const char* phaseName(AuthPhase p);

struct AuthState {
  AuthPhase phase = AuthPhase::initializing;
  std::string username;
  std::optional<DateTime> expiresAt;
  std::vector<AuthPlan> plans;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  bool busy = false;
  bool offline = false;
  bool checkingCachedAuthorization = false;
  std::optional<int64_t> profileRevision;
  std::string referralCode;
  std::optional<AuthAnnouncement> announcement;
};
// Every new state is a new value: watchers are told of each one, equal or not.
using AuthStatePtr = std::shared_ptr<const AuthState>;

// The keys of the session in secure storage.
namespace keys {
inline constexpr const char* kDeviceId = "authorized.device_id";
inline constexpr const char* kSessionToken = "authorized.session_token";
inline constexpr const char* kSupportToken = "authorized.support_token";
inline constexpr const char* kUsername = "authorized.username";
inline constexpr const char* kExpiresAt = "authorized.expires_at";
inline constexpr const char* kLastCheck = "authorized.last_check";
}  // namespace keys

// 16 random bytes, base64url without padding: 22 characters.
std::string randomDeviceId();

// The reason code of a failure: a state failure's message, the "reason" of an HTTP-layer failure
// that carried a JSON object, "ANSWER_LOST" for a request that went out and got no answer (it may
// have been carried out), else "NETWORK_ERROR".
std::string errorReason(const std::exception_ptr& failure);

class AuthController {
 public:
  static constexpr std::chrono::seconds kGrace{43200};
  static constexpr std::chrono::seconds kFirstRetry{60};
  static constexpr std::chrono::seconds kMaxRetry{3600};
  static constexpr std::chrono::seconds kDefaultNextCheck{3600};
  static constexpr std::chrono::seconds kRegisterLimit{15};
  static constexpr std::chrono::seconds kPaymentWatch{600};
  static constexpr std::chrono::seconds kPaymentPoll{10};

  struct Options {
    AuthorizedClient* client = nullptr;
    SecureStorage* storage = nullptr;
    Clock* clock = nullptr;
    // Wall time at the clock's origin; now = origin + clock.now(). Default: the system's time.
    std::optional<DateTime> wallOrigin;
    std::string deviceName;  // default: the computer's host name
  };
  // build: the initial state, then initialize queued on the event loop.
  explicit AuthController(Options options);
  ~AuthController();
  AuthController(const AuthController&) = delete;
  AuthController& operator=(const AuthController&) = delete;

  providers::State<AuthStatePtr>& state() { return state_; }
  const AuthState& current() const { return *state_.get(); }
  // Completes when the start (initialize) has ended.
  app::Future<void> initialized() const { return initialized_.future(); }

  app::Future<bool> ensureAuthorized(bool force = false);
  void resume();
  app::Future<void> login(std::string username, std::string password);
  app::Future<void> registerAccount(std::string username, std::string password,
                                    std::string inviteCode);
  app::Future<bool> resetPassword(std::string username, std::string newPassword);
  app::Future<void> logout();
  app::Future<std::string> fetchProfile();

  // Plans, payments and support.
  app::Future<std::optional<PaymentOrder>> createPaymentOrder(std::string planId);
  app::Future<bool> submitPayment(std::string orderNo);
  app::Future<bool> checkPayment(std::string orderNo);
  void watchPayment(std::string orderNo);
  app::Future<std::vector<SupportMessage>> fetchSupportMessages();
  app::Future<std::vector<SupportMessage>> sendSupportMessage(std::string contactName,
                                                              std::string message);

  DateTime now() const;
  // For tests and diagnostics: what the controller keeps outside its state.
  const std::string& sessionToken() const { return sessionToken_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& supportToken() const { return supportToken_; }
  std::optional<std::string> watchedOrder() const { return paymentOrderNo_; }
  bool checkScheduled() const { return checkTimerArmed_; }
  bool paymentPollRunning() const { return pollInProgress_; }

 private:
  using Alive = std::shared_ptr<bool>;
  void setState(AuthState next);
  // A request of the user's starts: busy, the last error cleared. It ends: not busy, with the
  // failure's reason when it failed.
  void beginBusy();
  void endBusy(std::optional<std::string> error = std::nullopt);
  AuthState copy() const { return *state_.get(); }

  QCoro::Task<void> initialize();
  bool canUseCachedAuthorization(DateTime now, const std::optional<DateTime>& expiresAt) const;
  QCoro::Task<bool> doEnsureAuthorized(bool force);
  QCoro::Task<bool> refreshAuthorization(std::string token);
  QCoro::Task<bool> applyHeartbeat(json::object reply);
  bool applyOfflineFallback(DateTime now);
  void scheduleCheck(int64_t seconds);
  void cancelCheck();
  QCoro::Task<void> doLogin(std::string username, std::string password);
  QCoro::Task<void> loginSteps(std::string username, std::string password);
  QCoro::Task<void> doRegister(std::string username, std::string password, std::string invite);
  QCoro::Task<void> registerSteps(std::string username, std::string password, std::string invite);
  QCoro::Task<bool> doResetPassword(std::string username, std::string newPassword);
  QCoro::Task<void> doLogout();
  QCoro::Task<void> acceptSession(std::string username, const json::object& reply);
  QCoro::Task<void> refreshPlans();

  QCoro::Task<std::optional<PaymentOrder>> doCreatePaymentOrder(std::string planId);
  QCoro::Task<bool> doSubmitPayment(std::string orderNo);
  QCoro::Task<bool> doCheckPayment(std::string orderNo);
  QCoro::Task<void> pollPayment(bool resumed);
  bool paymentWatchActive() const;
  void stopWatchingPayment();
  QCoro::Task<std::vector<SupportMessage>> doFetchSupport();
  QCoro::Task<std::vector<SupportMessage>> doSendSupport(std::string contactName,
                                                         std::string message);

  Options options_;
  AuthorizedClient& client_;
  SecureStorage& storage_;
  Clock& clock_;
  DateTime wallOrigin_;
  Alive alive_ = std::make_shared<bool>(true);
  providers::State<AuthStatePtr> state_;
  app::Completer<void> initialized_;

  std::string sessionToken_;
  std::string deviceId_;
  std::string supportToken_;
  std::optional<DateTime> lastGoodCheck_;
  int64_t retrySeconds_ = kFirstRetry.count();
  app::TimerHandle checkTimer_;
  bool checkTimerArmed_ = false;
  std::optional<app::Future<bool>> heartbeat_;
  // The plans were read once in this run; until then an answered heartbeat asks again.
  bool plansLoaded_ = false;
  bool plansFetching_ = false;

  std::optional<std::string> paymentOrderNo_;
  std::optional<DateTime> paymentDeadline_;
  app::TimerHandle pollTimer_;
  bool pollInProgress_ = false;
};

}  // namespace velora::authorized
