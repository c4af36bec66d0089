// Qt Quick Test runner of the application's screens: an account state the tests set, the shell
// bridge with the English catalogue, and the kit on a manual clock.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QCoreApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTranslator>

#include "app/common/clock.h"
#include "app/shell/auth_view.h"
#include "app/shell/notices.h"
#include "app/shell/payment_flow.h"
#include "app/shell/shell_bridge.h"
#include "app/widgets/environment.h"
#include "app/widgets/kit.h"

Q_IMPORT_QML_PLUGIN(Velora_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Velora_ShellPlugin)

// An account state that a test sets field by field; it records the operations called on it.
class TestAuthView final : public velora::ui::AuthView {
  Q_OBJECT
  Q_PROPERTY(QStringList calls MEMBER calls_)

 public:
  QString phase() const override { return v_.value("phase", "signedOut").toString(); }
  QString username() const override { return v_.value("username").toString(); }
  QDateTime expiresAt() const override { return v_.value("expiresAt").toDateTime(); }
  QString reason() const override { return v_.value("reason").toString(); }
  QString error() const override { return v_.value("error").toString(); }
  bool busy() const override { return v_.value("busy").toBool(); }
  QVariantMap announcement() const override { return v_.value("announcement").toMap(); }
  bool offline() const override { return v_.value("offline").toBool(); }
  QString referralCode() const override { return v_.value("referralCode").toString(); }
  QVariantList plans() const override { return v_.value("plans").toList(); }
  void refresh() override { calls_ << "refresh"; }
  void logout() override { calls_ << "logout"; }
  void createPaymentOrder(const QString& p) override { calls_ << "order " + p; }
  void checkPayment(const QString& o) override { calls_ << "check " + o; }
  void submitPayment(const QString& o) override { calls_ << "submit " + o; }
  void watchPayment(const QString& o) override { calls_ << "watch " + o; }
  void fetchSupportMessages() override { calls_ << "support fetch"; }
  void sendSupportMessage(const QString& c, const QString& m) override {
    calls_ << "support send " + c + "|" + m;
  }
  // The support thread's answers, as the account would give them.
  Q_INVOKABLE void answerSupport(const QVariantList& messages) { emit supportMessages(messages); }
  Q_INVOKABLE void failSupport(const QString& operation, const QString& reason) {
    emit supportFailed(operation, reason);
  }
  void login(const QString& u, const QString& p) override { calls_ << "login " + u + " " + p; }
  void registerAccount(const QString& u, const QString& p, const QString& i) override {
    calls_ << "register " + u + " " + p + " " + i;
  }
  void resetPassword(const QString& u, const QString& p) override {
    calls_ << "reset " + u + " " + p;
  }
  Q_INVOKABLE void set(const QVariantMap& v) {
    v_ = v;
    calls_.clear();
    emit changed();
  }

 private:
  QVariantMap v_;
  QStringList calls_;
};

class TestShell : public QObject {
  Q_OBJECT
 public:
  explicit TestShell(velora::ui::ShellBridge* b, QObject* parent) : QObject(parent), b_(b) {}
  Q_INVOKABLE void setAnimatePages(bool on) { b_->setAnimatePages(on); }
  Q_INVOKABLE void setRunning(bool running, bool hasProfile) {
    b_->setRunning(running, hasProfile);
  }
  // samples: [[up, down], ...]
  Q_INVOKABLE void setTraffic(const QVariantList& samples) {
    std::vector<velora::models::Traffic> t;
    for (const auto& s : samples) {
      const QVariantList pair = s.toList();
      t.push_back({pair.value(0).toDouble(), pair.value(1).toDouble()});
    }
    b_->setTraffic(t);
  }

 private:
  velora::ui::ShellBridge* b_;
};

class TestClock : public QObject {
  Q_OBJECT
 public:
  TestClock(velora::common::ManualClock& c, QObject* parent) : QObject(parent), c_(c) {}
  Q_INVOKABLE void advance(int ms) { c_.advance(std::chrono::milliseconds(ms)); }

 private:
  velora::common::ManualClock& c_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    auto* english = new QTranslator(qApp);
    if (english->load(QStringLiteral(":/i18n/velora_en.qm"))) qApp->installTranslator(english);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    auto* env = new velora::widgets::KitEnvironment(clock_, engine);
    velora::widgets::installKit(*engine, *env, nullptr);
    auto* bridge = new velora::ui::ShellBridge(QStringLiteral("en_US"), {}, engine);
    auto* auth = new TestAuthView;
    auth->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("shell"), bridge);
    engine->rootContext()->setContextProperty(QStringLiteral("auth"), auth);
    auto* notices = new velora::ui::NoticeModel(
        clock_, [] { return false; }, engine);
    engine->rootContext()->setContextProperty(QStringLiteral("notices"), notices);
    engine->rootContext()->setContextProperty(QStringLiteral("TestClock"),
                                              new TestClock(clock_, engine));
    auto* payment = new velora::ui::PaymentFlow(
        clock_, *auth, [](const QString&) { return false; }, [] { return int64_t(0); }, engine);
    engine->rootContext()->setContextProperty(QStringLiteral("payment"), payment);
    engine->rootContext()->setContextProperty(QStringLiteral("testShell"),
                                              new TestShell(bridge, engine));
  }

 private:
  velora::common::ManualClock clock_;
};

QUICK_TEST_MAIN_WITH_SETUP(velora_ui, Setup)

#include "qmltest_main.moc"
