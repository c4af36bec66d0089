/*
 * Maps reason codes to the keys of the messages shown for them, through one fixed table. Several
 * codes may share a key, so the code can't be recovered from the result. What comes back is a key,
 * not a text to show.
 */
#include "app/shell/auth_view.h"

#include <QHash>

namespace velora::ui {

QString authorizationReasonKey(const QString& code) {
  // Built at the first call and kept for later ones. The lookup is case-sensitive, so
  // "username_taken" would not find its entry.
  static const QHash<QString, QString> keys = {
      {"INVITE_INVALID", "inviteInvalid"},
      {"USERNAME_TAKEN", "usernameTaken"},
      {"DEVICE_IN_USE", "deviceMismatch"},
      {"DEVICE_MISMATCH", "deviceMismatch"},
      {"INVALID_CREDENTIALS", "invalidCredentials"},
      {"ACCOUNT_LOCKED", "accountLocked"},
      {"DEVICE_RESET_REQUIRED", "deviceResetRequired"},
      {"RATE_LIMITED", "passwordResetRateLimited"},
      {"ACCOUNT_PENDING", "waitingAuthorizationTip"},
      {"ACCOUNT_SUSPENDED", "accountDisabled"},
      {"ACCOUNT_DISABLED", "accountDisabled"},
      {"AUTHORIZATION_EXPIRED", "authorizationExpired"},
      // The service no longer knows the stored session (signed out elsewhere, reset): only a new
      // sign-in helps, whatever the plan.
      {"AUTHORIZATION_REQUIRED", "sessionEndedTip"},
      {"OFFLINE_GRACE_EXPIRED", "offlineGraceExpired"},
      {"PAYMENT_CREATE_FAILED", "paymentLaunchFailed"},
      {"PAYMENT_SUBMIT_FAILED", "paymentLaunchFailed"},
      {"PAYMENT_ORDER_INVALID", "paymentLaunchFailed"},
      {"QELPAY_UNAVAILABLE", "paymentLaunchFailed"},
      {"QELPAY_NOT_READY", "paymentLaunchFailed"},
      {"QELPAY_PLAN_CHANGED", "paymentLaunchFailed"},
      {"QELPAY_PURCHASE_PENDING", "paymentLaunchFailed"},
      {"ORDER_NOT_PAYABLE", "paymentLaunchFailed"},
      {"QELPAY_PENDING_ORDER", "paymentPendingOrder"},
      {"NETWORK_ERROR", "networkError"},
      {"ANSWER_LOST", "answerLost"},
      {"REGISTER_UNCONFIRMED", "registrationUnconfirmed"},
      {"PAYMENT_MONITOR_OFFLINE", "paymentMonitorOffline"},
      {"PAYMENT_NOT_CONFIGURED", "paymentMonitorOffline"},
      {"PAYMENT_BUSY", "paymentBusy"},
      {"PAYMENT_CLIENT_UPDATE_REQUIRED", "paymentClientUpdateRequired"},
  };
  // The fallback equals the key of ACCOUNT_PENDING, and an empty code gets it too. A new code
  // without an entry therefore reads as waiting for authorization, even if it reports a failed
  // payment.
  return keys.value(code, QStringLiteral("waitingAuthorizationTip"));
}

}  // namespace velora::ui
