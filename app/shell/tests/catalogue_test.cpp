// The message catalogue against the screens: every key a screen, the shell or the tray looks up
// has an English and a Chinese text, the Chinese locales get their fixed page title, and the
// language follows the environment.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTranslator>
#include <map>
#include <string>

#include "app/managers/tray.h"
#include "app/shell/auth_view.h"
#include "app/shell/message_locale.h"
#include "app/shell/shell_bridge.h"

namespace {

// Works on the source as plain text: it finds literal keys that stand directly after the opening
// parenthesis of qTrId, qsTrId, qtTrId or withLogFile. So qsTrId("daysAgo", n) yields daysAgo,
// while a key picked by an expression or held in a variable goes unseen. Only files directly in
// dir are read, not those in its subfolders.
QStringList keysUsedBy(const QString& dir, const QStringList& filters) {
  QStringList keys;
  // The key must be ASCII letters only and end at a comma or closing parenthesis; a key with a
  // digit or underscore would not be collected. The re delimiter is needed because the pattern
  // itself contains a parenthesis followed by a quote.
  const QRegularExpression lookup(
      QString::fromLatin1(R"re((?:qs?t?TrId|withLogFile)\("([A-Za-z]+)"[,)])re"));
  for (const QString& name : QDir(dir).entryList(filters, QDir::Files)) {
    QFile f(dir + "/" + name);
    // An unreadable file adds no keys and raises no error here; the caller's minimum count is what
    // notices a large loss.
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(f.readAll());
    for (auto it = lookup.globalMatch(text); it.hasNext();) keys << it.next().captured(1);
  }
  keys.removeDuplicates();
  return keys;
}

// The tray builds its menu outside the view tree, from keys of its own.
class NoNative : public velora::shell::TrayNative {
 public:
  // Each call reports success and does nothing, so the menu can be built without a desktop tray.
  orvane::Result<bool> show(const boost::json::object&) override { return true; }
  orvane::Status hide() override { return orvane::Ok(); }
  orvane::Status openMenu() override { return orvane::Ok(); }
};

// Records keys instead of translating: the function given to AppTray notes every key it is asked
// for and hands it back as the text. The list is declared before app because that function holds a
// reference to it.
QStringList trayKeys() {
  NoNative native;
  velora::shell::Tray tray(native, "Velora", [](std::string_view a) { return std::string(a); });
  QStringList keys;
  velora::shell::AppTray app(tray, {}, [&](std::string_view key) {
    // A string_view need not end in a null character, so the length is passed along.
    keys << QString::fromUtf8(key.data(), static_cast<int>(key.size()));
    return std::string(key);
  });
  // Both values of isStart are tried so that a key looked up in only one of them is still
  // recorded. The built menu itself is dropped.
  for (bool running : {false, true}) {
    velora::shell::TrayState state;
    state.isStart = running;
    app.spec(state);
  }
  keys.removeDuplicates();
  return keys;
}

// With the variable unset the paths begin at "/app/shell", the key lists come back nearly empty
// and the size checks in the tests fail.
QString sourceDir() { return QString::fromLocal8Bit(qgetenv("VELORA_SOURCE_DIR")); }

// Every key the application looks up: the screens', the shell's, the tray's and the reason
// codes' (whose texts are looked up by the key the table gives).
QStringList keysLookedUp() {
  const QString source = sourceDir() + "/app/shell";
  QStringList keys = keysUsedBy(source + "/qml", {"*.qml"}) + keysUsedBy(source, {"*.cpp"});
  keys << trayKeys();
  // NOT_A_CODE stands for an unrecognised code, so the fallback text's key is checked as well.
  // Several codes may share one key; the repeats are removed below.
  for (const char* code :
       {"INVITE_INVALID", "USERNAME_TAKEN", "DEVICE_IN_USE", "INVALID_CREDENTIALS",
        "ACCOUNT_LOCKED", "DEVICE_RESET_REQUIRED", "RATE_LIMITED", "ACCOUNT_PENDING",
        "ACCOUNT_DISABLED", "AUTHORIZATION_EXPIRED", "OFFLINE_GRACE_EXPIRED",
        "PAYMENT_CREATE_FAILED", "QELPAY_PENDING_ORDER", "NETWORK_ERROR", "REGISTER_UNCONFIRMED",
        "PAYMENT_NOT_CONFIGURED", "PAYMENT_BUSY", "PAYMENT_CLIENT_UPDATE_REQUIRED", "AUTHORIZATION_REQUIRED", "ANSWER_LOST", "NOT_A_CODE"}) {
    keys << velora::ui::authorizationReasonKey(QString::fromLatin1(code));
  }
  keys.removeDuplicates();
  return keys;
}

// The keys of a catalogue file.
QStringList catalogueKeys(const QString& file) {
  // Reads the .ts source by pattern, so id has to be the first attribute of its message element. A
  // file that cannot be opened gives an empty list.
  QFile f(sourceDir() + "/app/shell/i18n/" + file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList keys;
  const QRegularExpression id(QString::fromLatin1(R"re(<message id="([A-Za-z]+)")re"));
  for (auto it = id.globalMatch(QString::fromUtf8(f.readAll())); it.hasNext();)
    keys << it.next().captured(1);
  return keys;
}

TEST(CatalogueTest, EveryKeyLookedUpHasAnEnglishAndAChineseText) {
  // The two translators are asked directly and never installed, so a text missing in one cannot be
  // filled in from the other.
  QTranslator english, chinese;
  ASSERT_TRUE(english.load(QStringLiteral(":/i18n/velora_en.qm")));
  ASSERT_TRUE(chinese.load(QStringLiteral(":/i18n/velora_zh_CN.qm")));
  const QStringList keys = keysLookedUp();
  // Without this an empty key list would pass, since the loop below would run zero times.
  ASSERT_GT(keys.size(), 100);
  ASSERT_TRUE(keys.contains("copyEnvVar") && keys.contains("daysAgo") && keys.contains("start"));
  for (const QString& key : keys) {
    const QByteArray k = key.toUtf8();
    // Counted texts are found only with a count; 2 gives the plural form in English.
    auto text = [&](const QTranslator& t) {
      // Texts are stored by id, so there is no context and the key takes the place of the source
      // text. An empty result means not found.
      const QString plain = t.translate(nullptr, k.constData());
      return plain.isEmpty() ? t.translate(nullptr, k.constData(), nullptr, 2) : plain;
    };
    EXPECT_FALSE(text(english).isEmpty()) << k.constData();
    const QString zh = text(chinese);
    EXPECT_FALSE(zh.isEmpty()) << k.constData();
    // A Chinese text is written in Chinese (a few names such as TUN stay as they are).
    if (key != "tun") {
      // One Chinese character is enough: mixed text passes, a text left wholly in English fails.
      EXPECT_TRUE(
          zh.contains(QRegularExpression(QString::fromLatin1(R"re([\x{4e00}-\x{9fff}])re"))))
          << k.constData() << " " << zh.toStdString();
    }
  }
}

TEST(CatalogueTest, TheChineseCatalogueHasEveryEnglishKey) {
  const QStringList english = catalogueKeys("velora_en.ts");
  const QStringList chinese = catalogueKeys("velora_zh_CN.ts");
  // Only the English list needs a minimum: an empty Chinese one already fails the first loop for
  // each English key.
  ASSERT_GT(english.size(), 100);
  for (const QString& key : english) EXPECT_TRUE(chinese.contains(key)) << key.toStdString();
  for (const QString& key : chinese) EXPECT_TRUE(english.contains(key)) << key.toStdString();
}

TEST(CatalogueTest, LanguageFollowsTheEnvironment) {
  struct Case {
    // Empty means the user has chosen no language, which leaves the decision to the variables.
    const char* setting;
    std::map<std::string, QString> env;
    const char* locale;
  } cases[] = {
      {"", {}, "en"},
      {"", {{"LANG", "zh_CN.UTF-8"}}, "zh_CN"},
      {"", {{"LANG", "zh_TW.UTF-8"}}, "zh_CN"},
      {"", {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "zh_CN"},
      {"", {{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "en"},
      {"", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}, "zh_CN"},
      {"", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:zh_CN"}}, "zh_CN"},
      // LANGUAGE is not consulted under the C locale.
      {"", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}, "en"},
      {"", {{"LANG", "POSIX"}, {"LANGUAGE", "zh_CN"}}, "en"},
      {"", {{"LANG", "de_DE.UTF-8"}}, "en"},
      {"", {{"LANG", "ja_JP.eucJP"}}, "ja"},
      {"", {{"LANG", "zh_CN.UTF-8@stroke"}}, "zh_CN"},
      // The user's setting comes first.
      {"en", {{"LANG", "zh_CN.UTF-8"}}, "en"},
      {"zh_CN", {{"LANG", "en_US.UTF-8"}}, "zh_CN"},
  };
  for (const auto& c : cases) {
    // The variables come from the case's own map, and a name missing there reads as unset. For
    // example, LC_ALL=en_GB.UTF-8 wins over LC_MESSAGES=zh_CN.UTF-8 and gives en, while
    // LANGUAGE=fr:zh_CN passes over fr and gives zh_CN.
    const QString got =
        velora::ui::messageLocale(QString::fromLatin1(c.setting), [&](const char* n) {
          auto it = c.env.find(n);
          return it == c.env.end() ? QString() : it->second;
        });
    EXPECT_EQ(got, QString::fromLatin1(c.locale)) << c.setting << " " << c.env.size();
  }
}

// Neither case nor spaces are forgiven: "invalid_credentials" in lower case and "NETWORK_ERROR "
// with a trailing space both get the fallback key.
TEST(CatalogueTest, ReasonCodesAreComparedAsExactTexts) {
  struct Case {
    const char* code;
    const char* key;
  } cases[] = {
      {"DEVICE_IN_USE", "deviceMismatch"},
      {"DEVICE_MISMATCH", "deviceMismatch"},
      {"AUTHORIZATION_REQUIRED", "sessionEndedTip"},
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
  // English stays installed for all the cases, so the Chinese title expected for zh_CN and zh_TW
  // can only come from the bridge's locale, not from the catalogue.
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
    // Empty hooks will do: the bridge tests each one before calling it.
    velora::ui::ShellBridge bridge(QString::fromLatin1(c.locale), {});
    EXPECT_EQ(bridge.pageTitle(QString::fromLatin1(c.label)), c.title)
        << c.locale << " " << c.label;
  }
  // Installed translators are shared by the whole process, so this one is taken out before later
  // tests run.
  QCoreApplication::removeTranslator(&english);
}

}  // namespace

int main(int argc, char** argv) {
  // The file pickers' tests make widgets; no display is needed for them.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Created after the platform is chosen, because Qt reads that variable during construction, and
  // before the tests, which need an application object for widgets and translators.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
