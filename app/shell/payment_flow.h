// The payment of a chosen plan: creates the order, then either the manual flow (the provider's QR
// code, then the user reports the payment) or the automatic one (the payment page opened once
// where the order calls for it, then the order checked on the checking schedule until paid). The
// dialogs are QML; this object holds the flow and answers them.
#pragma once

#include <QObject>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "app/screens/payment.h"
#include "app/shell/auth_view.h"

namespace velora::ui {

class PaymentFlow final : public QObject {
  Q_OBJECT
  // "" (no flow), "creating", "manual" or "automatic".
  Q_PROPERTY(QString stage READ stage NOTIFY stageChanged)
  Q_PROPERTY(QVariantMap order READ order NOTIFY stageChanged)
  Q_PROPERTY(QVariantMap plan READ plan NOTIFY stageChanged)
  Q_PROPERTY(int checks READ checks NOTIFY checksChanged)
  // The manual dialog's payment QR as a PNG data address ("" when the order has none).
  Q_PROPERTY(QString qrImage READ qrImage NOTIFY stageChanged)
  Q_PROPERTY(bool savingQr READ savingQr NOTIFY savingQrChanged)
  // The automatic order's payment page could not be opened (the dialog offers to open it again).
  Q_PROPERTY(bool launchFailed READ launchFailed NOTIFY launchFailedChanged)
  // Whether the order has a payment page that can be opened again.
  Q_PROPERTY(bool canOpenPage READ canOpenPage NOTIFY stageChanged)
  // Whether the account page is still shown; follow-ups and snack bars need it.
  Q_PROPERTY(bool pageShown MEMBER pageShown_)

 public:
  // openUrl: hands an address to the system; false when it could not.
  PaymentFlow(common::Clock& clock, AuthView& auth, std::function<bool(const QString&)> openUrl,
              std::function<int64_t()> wallNowMs, QObject* parent = nullptr);
  ~PaymentFlow() override;

  QString stage() const { return stage_; }
  QVariantMap order() const { return order_; }
  QVariantMap plan() const { return plan_; }
  int checks() const { return checker_ ? checker_->checks() : 0; }
  QString qrImage() const;
  bool savingQr() const { return savingQr_; }
  bool launchFailed() const { return launchFailed_; }
  bool canOpenPage() const;
  // The file picker of the QR's save button: the path chosen for a suggested file name, empty
  // when the user cancelled.
  void setSaveFilePicker(std::function<QString(const QString& suggested)> pick) {
    pickFile_ = std::move(pick);
  }
  // The payment picture the provider ships with the application, when it has one.
  void setQrAsset(QByteArray png) { asset_ = std::move(png); }

  Q_INVOKABLE void start(const QVariantMap& plan);
  // The manual dialog's answer: true for "I have paid".
  Q_INVOKABLE void answerManual(bool paid);
  // The automatic dialog has shown its first frame.
  Q_INVOKABLE void automaticShown();
  // The user closed the automatic dialog before a check said paid.
  Q_INVOKABLE void dismissAutomatic();
  // The automatic dialog's link: the payment page handed to the system again.
  Q_INVOKABLE void openPaymentAgain();
  void setForeground(bool foreground);
  // Saves the payment QR where the user chooses; answers with qrSaved unless the user cancelled.
  Q_INVOKABLE void saveQr();

 signals:
  void stageChanged();
  void checksChanged();
  void savingQrChanged();
  void launchFailedChanged();
  void qrSaved(bool ok);
  // A snack bar of the account page, by message key.
  void snack(const QString& key);

 private:
  void onOrder(const QVariantMap& order);
  void openPayment();
  void finishAutomatic(bool paid);
  void setStage(const QString& s);
  void setLaunchFailed(bool failed);

  common::Clock& clock_;
  AuthView& auth_;
  std::function<bool(const QString&)> openUrl_;
  std::function<int64_t()> wallNowMs_;
  QString stage_;
  QVariantMap order_, plan_;
  screens::OrderView view_;
  std::unique_ptr<screens::PaymentChecker> checker_;
  std::function<void(bool)> pendingCheck_;
  bool pageShown_ = true;
  QByteArray qrBytes_, asset_;
  bool savingQr_ = false;
  bool launchFailed_ = false;
  std::function<QString(const QString&)> pickFile_;
  bool foreground_ = true;
};

}  // namespace velora::ui
