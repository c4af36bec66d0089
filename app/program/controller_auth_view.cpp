/*
 * Puts the account controller's state and operations into Qt's terms for the screens. The getters
 * convert the controller's current state at each call and cache nothing, so changed() carries no
 * data and readers simply ask again. An operation that waits for an answer passes its future to
 * whenDone, whose callback emits a signal or, where the state already tells the outcome, does
 * nothing. The destructor cuts off both ways back into this object, the state watch and the
 * pending callbacks.
 */
#include "app/program/controller_auth_view.h"

namespace velora::ui {

namespace {
// Parts of a millisecond are cut off, and the result is in local time, the default of
// fromMSecsSinceEpoch.
QDateTime toQt(const models::DateTime& t) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ControllerAuthView::ControllerAuthView(authorized::AuthController& controller, QObject* parent)
    : AuthView(parent), controller_(controller) {
  watch_ = controller_.state().watch([this](const authorized::AuthStatePtr&) { emit changed(); });
}

ControllerAuthView::~ControllerAuthView() {
  *alive_ = false;
  // The watch's lambda holds a bare `this`, so it must not outlive the view. Callbacks still
  // pending in whenDone are stopped by the flag lowered just before.
  controller_.state().unwatch(watch_);
}

template <class T, class Fn>
void ControllerAuthView::whenDone(const app::Future<T>& f, Fn cb) {
  // Held weakly, so a pending future does not keep the flag alive: after the view is gone lock()
  // gives null, and during its destruction the flag reads false. Either way cb, which may hold
  // `this`, is not run.
  std::weak_ptr<bool> alive = alive_;
  f.onComplete([alive, f, cb = std::move(cb)] {
    if (auto a = alive.lock(); a && *a) cb(f);
  });
}

QString ControllerAuthView::phase() const {
  return QString::fromLatin1(authorized::phaseName(s().phase));
}
QString ControllerAuthView::username() const { return q(s().username); }
QDateTime ControllerAuthView::expiresAt() const {
  // Without an expiry the result is an invalid QDateTime, which isValid() tells from a real date.
  return s().expiresAt ? toQt(*s().expiresAt) : QDateTime();
}
QString ControllerAuthView::reason() const { return q(s().reason.value_or("")); }
QString ControllerAuthView::error() const { return q(s().error.value_or("")); }
bool ControllerAuthView::busy() const { return s().busy; }
bool ControllerAuthView::offline() const { return s().offline; }
QString ControllerAuthView::referralCode() const { return q(s().referralCode); }

QVariantMap ControllerAuthView::announcement() const {
  // An empty map stands for no announcement.
  if (!s().announcement) return {};
  const auto& a = *s().announcement;
  return {{QStringLiteral("title"), q(a.title)},
          {QStringLiteral("content"), q(a.body)},
          {QStringLiteral("endsAt"), toQt(a.endsAt)}};
}

QVariantList ControllerAuthView::plans() const {
  QVariantList out;
  for (const auto& p : s().plans) {
    // The casts fix the QVariant's type whatever integer type the fields have. The price goes out
    // undivided: 1999 stays 1999.
    out << QVariantMap{{QStringLiteral("id"), q(p.id)},
                       {QStringLiteral("name"), q(p.name)},
                       {QStringLiteral("durationDays"), qint64(p.durationDays)},
                       {QStringLiteral("priceCents"), qint64(p.priceCents)}};
  }
  return out;
}

QVariantMap ControllerAuthView::orderMap(const authorized::PaymentOrder& o) {
  QVariantMap m{{QStringLiteral("orderNo"), q(o.orderNo)},
                {QStringLiteral("paymentMode"), q(o.paymentMode)},
                {QStringLiteral("quotaReady"), o.quotaReady}};
  // Optional fields that are not set leave their key out, so a reader can test for the key instead
  // of for an empty value.
  if (o.paymentUrl) m.insert(QStringLiteral("paymentUrl"), q(*o.paymentUrl));
  if (o.paymentQr) m.insert(QStringLiteral("paymentQr"), q(*o.paymentQr));
  // A number of milliseconds here, unlike the announcement's endsAt, which stays a QDateTime.
  if (o.expiresAt) m.insert(QStringLiteral("expiresAt"), toQt(*o.expiresAt).toMSecsSinceEpoch());
  return m;
}

// The controller puts the outcome of the user's operations into its state (busy, error); the
// futures' own failures carry nothing more for the screens.
void ControllerAuthView::login(const QString& username, const QString& password) {
  whenDone(controller_.login(username.toStdString(), password.toStdString()), [](const auto&) {});
}

void ControllerAuthView::registerAccount(const QString& username, const QString& password,
                                         const QString& inviteCode) {
  whenDone(controller_.registerAccount(username.toStdString(), password.toStdString(),
                                       inviteCode.toStdString()),
           [](const auto&) {});
}

void ControllerAuthView::resetPassword(const QString& username, const QString& newPassword) {
  // hasError() is asked first, so get() is not called on a failed future; a failure and an answer
  // of false both arrive as false.
  whenDone(controller_.resetPassword(username.toStdString(), newPassword.toStdString()),
           [this](const app::Future<bool>& f) { emit resetFinished(!f.hasError() && f.get()); });
}

void ControllerAuthView::refresh() {
  // Comes before the call, so that refreshEnded() cannot overtake it even if the future is already
  // complete. The callback ignores the outcome, so a failed refresh is ended too.
  refreshStarted();
  whenDone(controller_.ensureAuthorized(true), [this](const auto&) { refreshEnded(); });
}

void ControllerAuthView::logout() {
  whenDone(controller_.logout(), [](const auto&) {});
}

void ControllerAuthView::createPaymentOrder(const QString& planId) {
  whenDone(controller_.createPaymentOrder(planId.toStdString()),
           [this](const app::Future<std::optional<authorized::PaymentOrder>>& f) {
             // A failure and an answer without an order look the same to the receiver: an empty
             // map.
             if (f.hasError() || !f.get()) {
               emit orderCreated({});
             } else {
               emit orderCreated(orderMap(*f.get()));
             }
           });
}

void ControllerAuthView::checkPayment(const QString& orderNo) {
  // The order number travels with the callback, so answers of overlapping checks can be told
  // apart. False means either not paid or a check that failed.
  whenDone(controller_.checkPayment(orderNo.toStdString()),
           [this, orderNo](const app::Future<bool>& f) {
             emit paymentChecked(orderNo, !f.hasError() && f.get());
           });
}

void ControllerAuthView::submitPayment(const QString& orderNo) {
  whenDone(controller_.submitPayment(orderNo.toStdString()),
           [this, orderNo](const app::Future<bool>& f) {
             emit paymentSubmitted(orderNo, !f.hasError() && f.get());
           });
}

void ControllerAuthView::watchPayment(const QString& orderNo) {
  // No callback is attached, so this method emits no answer signal itself.
  controller_.watchPayment(orderNo.toStdString());
}

namespace {
QVariantList threadList(const std::vector<authorized::SupportMessage>& messages) {
  QVariantList out;
  for (const auto& m : messages) {
    out << QVariantMap{{QStringLiteral("mine"), m.isClient()},
                       {QStringLiteral("body"), QString::fromStdString(m.body)}};
  }
  return out;
}
}  // namespace

void ControllerAuthView::fetchSupportMessages() {
  whenDone(controller_.fetchSupportMessages(),
           [this](const app::Future<std::vector<authorized::SupportMessage>>& f) {
             if (f.hasError()) {
               // Loading and sending share this signal; the first argument tells which of them
               // failed.
               emit supportFailed(QStringLiteral("load"), q(app::errorText(f.error())));
             } else {
               emit supportMessages(threadList(f.get()));
             }
           });
}

void ControllerAuthView::sendSupportMessage(const QString& contactName, const QString& message) {
  // Text of spaces alone reaches the controller as an empty string. A successful send answers
  // through the same signal as a load, so one handler can show both.
  whenDone(controller_.sendSupportMessage(contactName.trimmed().toStdString(),
                                          message.trimmed().toStdString()),
           [this](const app::Future<std::vector<authorized::SupportMessage>>& f) {
             if (f.hasError()) {
               emit supportFailed(QStringLiteral("send"), q(app::errorText(f.error())));
             } else {
               emit supportMessages(threadList(f.get()));
             }
           });
}

}  // namespace velora::ui
