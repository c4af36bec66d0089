// The message catalogue against the screens: every key a screen or the shell looks up has an
// English text, and the Chinese locales get their fixed page title.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTranslator>

#include "app/shell/auth_view.h"
#include "app/shell/shell_bridge.h"

namespace {

QStringList keysUsedBy(const QString& dir, const QStringList& filters) {
  QStringList keys;
  const QRegularExpression lookup(QString::fromLatin1(R"re(qs?t?TrId\("([A-Za-z]+)"\))re"));
  for (const QString& name : QDir(dir).entryList(filters, QDir::Files)) {
    QFile f(dir + "/" + name);
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(f.readAll());
    for (auto it = lookup.globalMatch(text); it.hasNext();) keys << it.next().captured(1);
  }
  keys.removeDuplicates();
  return keys;
}

TEST(CatalogueTest, EveryKeyLookedUpHasAnEnglishText) {
  QTranslator english;
  ASSERT_TRUE(english.load(QStringLiteral(":/i18n/velora_en.qm")));
  const QString source = QString::fromLocal8Bit(qgetenv("VELORA_SOURCE_DIR")) + "/app/shell";
  QStringList keys = keysUsedBy(source + "/qml", {"*.qml"}) + keysUsedBy(source, {"*.cpp"});
  // The reason codes' texts are looked up by the key the table gives.
  for (const char* code :
       {"INVITE_INVALID", "USERNAME_TAKEN", "DEVICE_IN_USE", "INVALID_CREDENTIALS",
        "ACCOUNT_LOCKED", "DEVICE_RESET_REQUIRED", "RATE_LIMITED", "ACCOUNT_PENDING",
        "ACCOUNT_DISABLED", "AUTHORIZATION_EXPIRED", "OFFLINE_GRACE_EXPIRED",
        "PAYMENT_CREATE_FAILED", "QELPAY_PENDING_ORDER", "NETWORK_ERROR", "REGISTER_UNCONFIRMED",
        "PAYMENT_NOT_CONFIGURED", "PAYMENT_BUSY", "PAYMENT_CLIENT_UPDATE_REQUIRED", "NOT_A_CODE"}) {
    keys << velora::ui::authorizationReasonKey(QString::fromLatin1(code));
  }
  ASSERT_GT(keys.size(), 30);
  QTranslator additions;
  ASSERT_TRUE(additions.load(QStringLiteral(":/i18n/velora_en_additions.qm")));
  for (const QString& key : keys) {
    QString text = additions.translate(nullptr, key.toUtf8().constData());
    if (text.isEmpty()) text = english.translate(nullptr, key.toUtf8().constData());
    EXPECT_FALSE(text.isEmpty()) << key.toStdString();
  }
}

TEST(CatalogueTest, ReasonCodesAreComparedAsExactTexts) {
  struct Case {
    const char* code;
    const char* key;
  } cases[] = {
      {"DEVICE_IN_USE", "deviceMismatch"},
      {"DEVICE_MISMATCH", "deviceMismatch"},
      {"ACCOUNT_SUSPENDED", "accountDisabled"},
      {"ORDER_NOT_PAYABLE", "paymentLaunchFailed"},
      {"PAYMENT_MONITOR_OFFLINE", "paymentMonitorOffline"},
      {"invalid_credentials", "waitingAuthorizationTip"},
      {"", "waitingAuthorizationTip"},
      {"NETWORK_ERROR ", "waitingAuthorizationTip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velora::ui::authorizationReasonKey(QString::fromLatin1(c.code)),
              QString::fromLatin1(c.key))
        << c.code;
  }
}

TEST(CatalogueTest, PageTitlesByLocale) {
  QTranslator english;
  ASSERT_TRUE(english.load(QStringLiteral(":/i18n/velora_en.qm")));
  QCoreApplication::installTranslator(&english);
  struct Case {
    const char* locale;
    const char* label;
    QString title;
  } cases[] = {
      {"en_US", "dashboard", "Dashboard"},          {"en_US", "proxies", "Proxies"},
      {"en_US", "account", "Account & Plans"},      {"zh_CN", "proxies", QStringLiteral("代理")},
      {"zh_TW", "proxies", QStringLiteral("代理")}, {"ja_JP", "proxies", "Proxies"},
  };
  for (const auto& c : cases) {
    velora::ui::ShellBridge bridge(QString::fromLatin1(c.locale), {});
    EXPECT_EQ(bridge.pageTitle(QString::fromLatin1(c.label)), c.title)
        << c.locale << " " << c.label;
  }
  QCoreApplication::removeTranslator(&english);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
