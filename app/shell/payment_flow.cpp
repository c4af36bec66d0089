/*
 * Takes one payment at a time through the stages "creating", then "manual" or "automatic", then
 * back to empty. AuthView makes the requests and answers by signals, while the checker of an
 * automatic order calls back through hooks to check, open the page and close. Steps test the stage
 * before acting, so answers that come after the flow has moved on are dropped.
 */
#include "app/shell/payment_flow.h"

#include "app/shell/payment_qr.h"

namespace velora::ui {

PaymentFlow::PaymentFlow(common::Clock& clock, AuthView& auth,
                         std::function<bool(const QString&)> openUrl,
                         std::function<int64_t()> wallNowMs, QObject* parent)
    : QObject(parent),
      clock_(clock),
      auth_(auth),
      openUrl_(std::move(openUrl)),
      wallNowMs_(std::move(wallNowMs)) {
  connect(&auth_, &AuthView::orderCreated, this, &PaymentFlow::onOrder);
  connect(&auth_, &AuthView::paymentChecked, this, [this](const QString& orderNo, bool paid) {
    // An answer for another order, or one that arrives after the waiting callback was dropped, is
    // ignored.
    if (orderNo != view_.orderNo.c_str() || !pendingCheck_) return;
    // Taken out of the member before it is called, because the callback may end the flow or ask
    // for another check, which stores a new one there.
    auto answer = std::move(pendingCheck_);
    pendingCheck_ = nullptr;
    answer(paid);
    emit checksChanged();
  });
  connect(&auth_, &AuthView::paymentSubmitted, this, [this](const QString& orderNo, bool ok) {
    if (orderNo != view_.orderNo.c_str()) return;
    if (ok && pageShown_) emit snack(QStringLiteral("paymentSubmitted"));
  });
}

PaymentFlow::~PaymentFlow() = default;

// The order, plan, QR image and canOpenPage share stageChanged, so their data must be stored
// before this is called. A real change of stage also clears the launch failure of the previous
// one.
void PaymentFlow::setStage(const QString& s) {
  if (s != stage_) setLaunchFailed(false);
  stage_ = s;
  emit stageChanged();
}

void PaymentFlow::start(const QVariantMap& plan) {
  if (!stage_.isEmpty()) return;  // one payment at a time
  plan_ = plan;
  setStage(QStringLiteral("creating"));
  auth_.createPaymentOrder(plan.value(QStringLiteral("id")).toString());
}

void PaymentFlow::onOrder(const QVariantMap& order) {
  if (stage_ != QLatin1String("creating")) return;
  // An empty order, or an account page that has gone, ends the flow before a dialog is shown.
  if (order.isEmpty() || !pageShown_) {
    setStage({});
    return;
  }
  order_ = order;
  // Reset whole, so an address or expiry of the previous order cannot carry over when the new one
  // has none.
  view_ = {};
  view_.orderNo = order.value(QStringLiteral("orderNo")).toString().toStdString();
  const QString mode = order.value(QStringLiteral("paymentMode")).toString();
  view_.paymentMode = mode.isEmpty() ? "manual_qr" : mode.toStdString();
  const QString url = order.value(QStringLiteral("paymentUrl")).toString();
  if (!url.isEmpty()) view_.paymentUrl = url.toStdString();
  // A missing expiry is left unset; converting it would give 0, a real point in time.
  if (order.contains(QStringLiteral("expiresAt"))) {
    view_.expiresAtMs = order.value(QStringLiteral("expiresAt")).toLongLong();
  }
  view_.quotaReady = order.value(QStringLiteral("quotaReady")).toBool();
  if (screens::flowFor(view_) == screens::PaymentFlow::manual) {
    qrBytes_ = paymentQrBytes(order_, asset_);
    setStage(QStringLiteral("manual"));
    return;
  }
  screens::PaymentChecker::Hooks h;
  h.check = [this](std::function<void(bool)> answer) {
    // Stored before the request goes out, so that even an immediate answer finds it.
    pendingCheck_ = std::move(answer);
    auth_.checkPayment(QString::fromStdString(view_.orderNo));
  };
  h.open = [this] { openPayment(); };
  h.close = [this](bool paid) { finishAutomatic(paid); };
  h.wallNowMs = wallNowMs_;
  checker_ = std::make_unique<screens::PaymentChecker>(clock_, view_, std::move(h));
  // The foreground state may have changed before this checker existed, so the remembered one is
  // passed on.
  checker_->setForeground(foreground_);
  qrBytes_ = orderQrBytes(order_);
  setStage(QStringLiteral("automatic"));
}

void PaymentFlow::openPayment() {
  // A monitored order has no page to open here, and this does not count as a failed launch.
  if (screens::isMonitored(view_)) return;
  // Only an address of a scheme we allow is handed to the system; anything else counts as a
  // page that could not be opened.
  const bool opened = view_.paymentUrl && screens::openablePaymentUrl(*view_.paymentUrl) &&
                      openUrl_ && openUrl_(QString::fromStdString(*view_.paymentUrl));
  // The snack bar lies under the open dialog: the dialog says it too.
  setLaunchFailed(!opened);
  if (!opened && pageShown_) emit snack(QStringLiteral("paymentLaunchFailed"));
}

void PaymentFlow::openPaymentAgain() {
  if (stage_ == QLatin1String("automatic")) openPayment();
}

bool PaymentFlow::canOpenPage() const {
  return stage_ == QLatin1String("automatic") && !screens::isMonitored(view_) && view_.paymentUrl &&
         screens::openablePaymentUrl(*view_.paymentUrl);
}

void PaymentFlow::setLaunchFailed(bool failed) {
  if (launchFailed_ == failed) return;
  launchFailed_ = failed;
  emit launchFailedChanged();
}

void PaymentFlow::automaticShown() {
  if (checker_) checker_->firstFrame();
}

void PaymentFlow::setForeground(bool foreground) {
  foreground_ = foreground;
  if (checker_) checker_->setForeground(foreground);
}

void PaymentFlow::finishAutomatic(bool paid) {
  // Both the checker's close hook and the user's dismissal end here; whichever comes second finds
  // the stage changed and does nothing.
  if (stage_ != QLatin1String("automatic")) return;
  const QString orderNo = QString::fromStdString(view_.orderNo);
  // The waiting callback belongs to the checker that is about to go, so a late answer must not
  // reach it.
  pendingCheck_ = nullptr;
  // The checker is in the middle of its own call; it goes once that call has returned.
  QMetaObject::invokeMethod(
      this, [this] { checker_.reset(); }, Qt::QueuedConnection);
  setStage({});
  if (!pageShown_) return;
  if (paid) {
    emit snack(QStringLiteral("paymentConfirmed"));
  } else {
    // The dialog is closed but the order is still unpaid, so AuthView is asked to go on watching
    // it.
    auth_.watchPayment(orderNo);
  }
}

void PaymentFlow::dismissAutomatic() { finishAutomatic(false); }

void PaymentFlow::answerManual(bool paid) {
  if (stage_ != QLatin1String("manual")) return;
  setStage({});
  // Answering false closes the dialog and sends nothing. The result of a submission comes back
  // through paymentSubmitted.
  if (paid && pageShown_) auth_.submitPayment(QString::fromStdString(view_.orderNo));
}

QString PaymentFlow::qrImage() const {
  // The bytes outlive the flow, so the stage must be tested too, or an old code would still be
  // offered.
  if ((stage_ != QLatin1String("manual") && stage_ != QLatin1String("automatic")) ||
      qrBytes_.isEmpty()) {
    return {};
  }
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(qrBytes_.toBase64());
}

void PaymentFlow::saveQr() {
  // The flag stays set while the picker is open, so a second press in that time does not open
  // another.
  if (savingQr_ || qrBytes_.isEmpty() || !pickFile_) return;
  savingQr_ = true;
  emit savingQrChanged();
  // Order number A17 suggests "payment-A17.png".
  const QString suggested =
      QStringLiteral("payment-%1.png").arg(order_.value("orderNo").toString());
  const QString path = pickFile_(suggested);
  // Cancelling skips the signal, but the flag below is still cleared, so saving can be tried
  // again.
  if (!path.isEmpty()) emit qrSaved(saveQrBytes(path, qrBytes_));
  savingQr_ = false;
  emit savingQrChanged();
}

}  // namespace velora::ui
