// What the screens read of the account and the operations they call on it. The account controller
// of the application satisfies it; the screens never talk to the account service themselves.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace velora::ui {

class AuthView : public QObject {
  Q_OBJECT
  // "initializing", "signedOut", "pending", "authorized" or "blocked".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString username READ username NOTIFY changed)
  Q_PROPERTY(QDateTime expiresAt READ expiresAt NOTIFY changed)
  Q_PROPERTY(QString reason READ reason NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // A refresh asked for on the account page is running (a heartbeat may take long).
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(bool offline READ offline NOTIFY changed)
  Q_PROPERTY(QString referralCode READ referralCode NOTIFY changed)
  // The plans that can be bought: {id, name, durationDays, priceCents} each.
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
  // {title, content, endsAt} or empty.
  Q_PROPERTY(QVariantMap announcement READ announcement NOTIFY changed)
  // The system keychain could not be reached: the session of this run is not remembered.
  Q_PROPERTY(bool sessionOnly READ sessionOnly NOTIFY changed)
  // The last user name of this run, kept after a log-out or an ended session: the sign-in form
  // starts with it.
  Q_PROPERTY(QString lastUsername READ lastUsername NOTIFY changed)

 public:
  explicit AuthView(QObject* parent = nullptr) : QObject(parent) {
    connect(this, &AuthView::changed, this, [this] {
      const QString u = username();
      if (!u.isEmpty()) lastUsername_ = u;
    });
  }
  QString lastUsername() const { return lastUsername_; }
  virtual QString phase() const = 0;
  virtual QString username() const = 0;
  virtual QDateTime expiresAt() const = 0;
  virtual QString reason() const = 0;
  virtual QString error() const = 0;
  virtual bool busy() const = 0;
  virtual QVariantMap announcement() const = 0;
  virtual bool offline() const = 0;
  virtual QString referralCode() const = 0;
  virtual QVariantList plans() const = 0;
  virtual bool refreshing() const { return refreshing_ > 0; }
  bool sessionOnly() const { return sessionOnly_; }
  void setSessionOnly(bool on) {
    if (sessionOnly_ == on) return;
    sessionOnly_ = on;
    emit changed();
  }

  Q_INVOKABLE virtual void login(const QString& username, const QString& password) = 0;
  Q_INVOKABLE virtual void registerAccount(const QString& username, const QString& password,
                                           const QString& inviteCode) = 0;
  // Answers through resetFinished.
  Q_INVOKABLE virtual void resetPassword(const QString& username, const QString& newPassword) = 0;
  // Asks the account service again now (the account page's refresh).
  Q_INVOKABLE virtual void refresh() = 0;
  Q_INVOKABLE virtual void logout() = 0;
  // The payment of a plan. Each answers through its signal below; a failed order answers an
  // empty order and leaves its reason in error.
  virtual void createPaymentOrder(const QString& planId) = 0;
  virtual void checkPayment(const QString& orderNo) = 0;
  virtual void submitPayment(const QString& orderNo) = 0;
  // Goes on checking the order in the background for a while.
  virtual void watchPayment(const QString& orderNo) = 0;
  // The support conversation. Both answer through supportMessages, or supportFailed with the
  // operation ("load" or "send") and the reason.
  Q_INVOKABLE virtual void fetchSupportMessages() = 0;
  // message trimmed and not empty; the contact name is needed only without an account.
  Q_INVOKABLE virtual void sendSupportMessage(const QString& contactName,
                                              const QString& message) = 0;

 signals:
  void changed();
  void resetFinished(bool ok);
  // {orderNo, paymentMode, paymentUrl, expiresAt (ms since the epoch), paymentQr, quotaReady}.
  void orderCreated(const QVariantMap& order);
  void paymentChecked(const QString& orderNo, bool paid);
  void paymentSubmitted(const QString& orderNo, bool ok);
  // The thread in order: {mine (the user's own message), body} each.
  void supportMessages(const QVariantList& messages);
  void supportFailed(const QString& operation, const QString& reason);

 protected:
  // Counts the refreshes of the account page that run.
  void refreshStarted() {
    if (refreshing_++ == 0) emit changed();
  }
  void refreshEnded() {
    if (refreshing_ > 0 && --refreshing_ == 0) emit changed();
  }

 private:
  int refreshing_ = 0;
  bool sessionOnly_ = false;
  QString lastUsername_;
};

// The message key of an account or payment reason code (exact texts; unknown codes wait).
QString authorizationReasonKey(const QString& code);

}  // namespace velora::ui
