// The account view of the screens over the application's account controller: its state as
// properties (told on every new state) and its operations, whose answers come back as signals.
#pragma once

#include <memory>

#include "app/authorized/controller.h"
#include "app/shell/auth_view.h"

namespace velora::ui {

class ControllerAuthView final : public AuthView {
  Q_OBJECT
 public:
  explicit ControllerAuthView(authorized::AuthController& controller, QObject* parent = nullptr);
  ~ControllerAuthView() override;

  QString phase() const override;
  QString username() const override;
  QDateTime expiresAt() const override;
  QString reason() const override;
  QString error() const override;
  bool busy() const override;
  QVariantMap announcement() const override;
  bool offline() const override;
  QString referralCode() const override;
  QVariantList plans() const override;

  void login(const QString& username, const QString& password) override;
  void registerAccount(const QString& username, const QString& password,
                       const QString& inviteCode) override;
  void resetPassword(const QString& username, const QString& newPassword) override;
  void refresh() override;
  void logout() override;
  void createPaymentOrder(const QString& planId) override;
  void checkPayment(const QString& orderNo) override;
  void submitPayment(const QString& orderNo) override;
  void watchPayment(const QString& orderNo) override;
  void fetchSupportMessages() override;
  void sendSupportMessage(const QString& contactName, const QString& message) override;

  // The order as the payment flow reads it.
  static QVariantMap orderMap(const authorized::PaymentOrder& o);

 private:
  const authorized::AuthState& s() const { return controller_.current(); }
  // Runs cb with the future's outcome on the event loop, unless this view has gone.
  template <class T, class Fn>
  void whenDone(const app::Future<T>& f, Fn cb);

  authorized::AuthController& controller_;
  int watch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velora::ui
