// The whole application, end to end: the test build of the Velora program on a private X server
// with a window manager, its session in a real keychain (gnome-keyring in a private D-Bus
// session), the fake account service over local HTTPS, the real VeloraCore, two SOCKS5 relays
// (microsocks) and nginx on loopback. The test signs in through the form, sees the account's
// profile fetched and applied, turns the proxy on, moves a file through the mixed port, sees the
// dashboard's chart take the traffic, chooses the other relay in the profile's group and runs a
// delay test. It reads the program's state through the test build's remote control and grabs a
// picture of the window at each step (kept where VELORA_SCREENSHOT_DIR points).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <fstream>
#include <optional>
#include <cstring>
#include <xcb/xcb.h>

#include "app/database/sqlite.h"
#include "app/models/codec.h"
#include "app/models/config.h"
#include "tests/e2e/app/app_fixture.h"
#include "tests/e2e/app_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/xserver.h"
#include "tests/fakes/account/fake_account_service.h"

namespace {

using namespace velora;
using e2e::Child;
using e2e::TempDir;

using namespace e2e::app_fixture;

using e2e::Driver;
using e2e::spinUntil;
using e2e::text;

Child startNginx(const TempDir& d, int port) {
  std::ofstream(d / "nginx.conf") << "daemon off; master_process off; worker_processes 1; pid "
                                  << (d / "nginx.pid") << ";\n"
                                  << "error_log " << (d / "nginx.err") << ";\n"
                                  << "events { worker_connections 64; }\n"
                                  << "http {\n access_log off;\n client_body_temp_path "
                                  << (d / "body") << ";\n"
                                  << " proxy_temp_path " << (d / "px") << "; fastcgi_temp_path "
                                  << (d / "fc") << ";\n"
                                  << " uwsgi_temp_path " << (d / "uw") << "; scgi_temp_path "
                                  << (d / "sc") << ";\n"
                                  << " server {\n  listen 127.0.0.1:" << port << ";\n  root "
                                  << d.path.string() << "/www;\n"
                                  << "  location = /generate_204 { return 204; }\n }\n}\n";
  return Child({"nginx", "-c", d / "nginx.conf", "-p", d.path.string()}, d / "nginx.out");
}

// A file moved through the mixed port as an HTTP proxy; its bytes, or nothing on failure.
std::optional<QByteArray> fetchThroughProxy(int proxyPort, const QString& url) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxyPort));
  QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(url)));
  spinUntil([&] { return reply->isFinished(); }, 60000);
  std::optional<QByteArray> out;
  if (reply->isFinished() && reply->error() == QNetworkReply::NoError) out = reply->readAll();
  reply->deleteLater();
  return out;
}

// The delay test's target: answers 204 a fixed time after a request has come, so that a delay
// measured on loopback is well above a millisecond.
class SlowNoContent {
 public:
  static constexpr int kAnswerMs = 40;
  SlowNoContent() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          if (!s->peek(1 << 16).contains("\r\n\r\n") || s->property("answered").toBool()) return;
          s->setProperty("answered", true);
          QTimer::singleShot(kAnswerMs, s, [s] {
            s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            s->disconnectFromHost();
          });
        });
      }
    });
  }
  QString url() const {
    return QStringLiteral("http://127.0.0.1:%1/generate_204").arg(server_.serverPort());
  }

 private:
  QTcpServer server_;
};

TEST(VeloraEndToEnd, SignInProfileProxyOnTrafficAndAProxyChosenAndTested) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  for (const char* program : {"nginx", "microsocks", "dbus-run-session", "gnome-keyring-daemon"}) {
    if (!e2e::HaveProgram(program) && !std::filesystem::exists(std::string("/usr/sbin/") + program))
      GTEST_SKIP() << program << " not installed";
  }
  TempDir dir;
  // VELORA_KEEP_TEMP keeps the folder (program log, data directory, peers' logs) for a look.
  struct KeepDir {
    TempDir& d;
    ~KeepDir() {
      if (!std::getenv("VELORA_KEEP_TEMP")) return;
      std::fprintf(stderr, "kept %s\n", d.path.c_str());
      d.path.clear();
    }
  } keepDir{dir};
  std::filesystem::create_directories(dir.path / "www");
  // 3 MiB of a pattern that shows a cut or a shift.
  QByteArray blob;
  for (int i = 0; blob.size() < 3 * 1024 * 1024; ++i) blob += QByteArray::number(i) + ',';
  {
    QFile f(QString::fromStdString(dir / "www/blob.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(blob);
  }
  int webPort = 0, relayA = 0, relayB = 0;
  Child nginx = e2e::StartPeer([&](int p) { return startNginx(dir, p); }, &webPort);
  ASSERT_GT(nginx.pid(), 0) << readFile(dir / "nginx.err");
  Child socksA = e2e::StartPeer(
      [&](int p) {
        return Child({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)},
                     dir / "relay-a.log");
      },
      &relayA);
  Child socksB = e2e::StartPeer(
      [&](int p) {
        return Child({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)},
                     dir / "relay-b.log");
      },
      &relayB);
  ASSERT_GT(socksA.pid(), 0);
  ASSERT_GT(socksB.pid(), 0);
  const QString web = QStringLiteral("http://127.0.0.1:%1").arg(webPort);

  // The account service with one account whose profile routes everything through a group of
  // the two relays.
  const QString tlsDir = QString::fromStdString(dir / "tls");
  QDir().mkpath(tlsDir);
  fakes::TestTls tls = fakes::TestTls::make(tlsDir);
  fakes::FakeAccountService service(tls);
  ASSERT_TRUE(service.start());
  service.accounts["alice"] = fakes::FakeAccountService::Account{"s3cret-pw"};
  const int mixedPort = e2e::FreePort();
  service.profileText = "mixed-port: " + std::to_string(mixedPort) +
                        "\nproxies:\n"
                        "  - {name: relay-a, type: socks5, server: 127.0.0.1, port: " +
                        std::to_string(relayA) +
                        "}\n"
                        "  - {name: relay-b, type: socks5, server: 127.0.0.1, port: " +
                        std::to_string(relayB) +
                        "}\n"
                        "proxy-groups:\n"
                        "  - {name: Relay, type: select, proxies: [relay-a, relay-b]}\n"
                        "rules:\n  - MATCH,Relay\n";
  const std::string caFile = dir / "account-ca.pem";
  { std::ofstream(caFile) << tls.ca.toPem().toStdString(); }

  // Stored settings of a first run whose disclaimer was accepted: the mixed port and the delay
  // test's address are the test's own.
  SlowNoContent delayTarget;
  models::Config config = firstRunConfig(mixedPort);
  config.appSettingProps.testUrl = delayTarget.url().toStdString();
  writePreferences(dir, config);

  const QString shots = shotsDir(dir);
  Program program(dir, service, caFile);
  auto log = [&] { return program.log(); };
  Driver& d = program.driver;
  ASSERT_TRUE(program.connected) << log();
  auto shot = [&](const QString& name) {
    const QJsonObject r = d.ask({{"op", "shot"}, {"file", shots + "/" + name + ".png"}});
    EXPECT_TRUE(r.value("ok").toBool()) << name.toStdString() << " " << text(r);
  };
  // The same screen at the narrow size (a bottom bar instead of the sidebar), then back.
  auto narrowShot = [&](const QString& name) {
    d.ask({{"op", "set"}, {"target", ""}, {"prop", "width"}, {"value", 440}});
    d.ask({{"op", "set"}, {"target", ""}, {"prop", "height"}, {"value", 780}});
    // Once the sidebar has slid away.
    EXPECT_TRUE(d.wait("home", "sideWidth", {{"equals", 0}}, 10000).value("ok").toBool());
    shot(name);
    d.ask({{"op", "set"}, {"target", ""}, {"prop", "width"}, {"value", 1100}});
    d.ask({{"op", "set"}, {"target", ""}, {"prop", "height"}, {"value", 720}});
    const QJsonObject wide = d.wait("home", "sideWidth", {{"equals", 192}}, 10000);
    EXPECT_TRUE(wide.value("ok").toBool()) << text(wide);
  };

  // 1. Signed out: the form opens with the cursor in the user name; typed and sent with Enter.
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool())
      << log();
  ASSERT_TRUE(
      d.wait("usernameField", "activeFocus", {{"equals", true}}, 10000).value("ok").toBool());
  shot("01-sign-in");
  // The card's links show their whole texts.
  for (const char* link : {"switchRegister/label", "forgotPassword/label"}) {
    EXPECT_FALSE(d.get(link, "truncated").toBool()) << link << " " << text(d.get(link, "width"));
  }
  d.ask({{"op", "keys"}, {"text", "alice"}});
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "passwordField"}}).value("ok").toBool());
  d.ask({{"op", "keys"}, {"text", "s3cret-pw"}});
  EXPECT_EQ(d.get("usernameField", "text").toString(), "alice");
  ASSERT_TRUE(d.ask({{"op", "keys"}, {"key", "Return"}}).value("ok").toBool());

  // 2. Signed in: the home page once the account's application is ready, the profile fetched
  // once and applied (the core reports the profile's group with both relays).
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "home"}}, 90000).value("ok").toBool()) << log();
  EXPECT_EQ(d.get("ctx:auth", "phase").toString(), "authorized");
  EXPECT_EQ(d.get("ctx:auth", "username").toString(), "alice");
  ASSERT_TRUE(d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000).value("ok").toBool())
      << log();
  EXPECT_EQ(service.count("/client/profile"), 1u);
  QJsonArray groups;
  spinUntil(
      [&] {
        groups = d.command("groups").toArray();
        for (const auto& g : groups) {
          if (g.toObject().value("name") == "Relay") return true;
        }
        return false;
      },
      60000);
  QJsonObject relay;
  for (const auto& g : groups) {
    if (g.toObject().value("name") == "Relay") relay = g.toObject();
  }
  ASSERT_FALSE(relay.isEmpty()) << text(groups) << log();
  EXPECT_EQ(relay.value("all").toArray(), (QJsonArray{"relay-a", "relay-b"}));
  EXPECT_EQ(relay.value("now").toString(), "relay-a");
  shot("02-dashboard-signed-in");

  // 3. The proxy on, with the dashboard's start button.
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  ASSERT_TRUE(d.wait("ctx:shell", "running", {{"equals", true}}, 60000).value("ok").toBool())
      << log();
  EXPECT_TRUE(d.command("state").toObject().value("running").toBool());

  // 4. A real transfer through the mixed port; it went through the group's relay-a.
  std::optional<QByteArray> got;
  spinUntil(
      [&] {
        got = fetchThroughProxy(mixedPort, web + "/blob.bin");
        return got.has_value();
      },
      30000);
  ASSERT_TRUE(got) << log();
  EXPECT_EQ(QCryptographicHash::hash(*got, QCryptographicHash::Sha256),
            QCryptographicHash::hash(blob, QCryptographicHash::Sha256));
  EXPECT_NE(readFile(dir / "relay-a.log").find("connected"), std::string::npos)
      << readFile(dir / "relay-a.log");
  EXPECT_EQ(readFile(dir / "relay-b.log").find("connected"), std::string::npos);

  // 5. The dashboard's chart takes the traffic: its scale reaches at least half the file's size
  // in one second's sample. The core's traffic feed may start a moment after the proxy reports
  // running, so a transfer made before it is not counted: one more transfer is then made.
  QJsonObject chart;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) { ASSERT_TRUE(fetchThroughProxy(mixedPort, web + "/blob.bin")) << log(); }
    chart = d.wait("dashboard/networkSpeed/speedChart", "maxY", {{"above", blob.size() / 2.0}},
                   10000);
    if (chart.value("ok").toBool()) break;
  }
  EXPECT_TRUE(chart.value("ok").toBool()) << text(chart);
  EXPECT_FALSE(d.get("dashboard/networkSpeed/speedText", "text").toString().isEmpty());
  shot("03-dashboard-running-traffic");
  narrowShot("04-dashboard-running-narrow");

  // 6. relay-b chosen on the proxies page (its card clicked): the core
  // follows, and the next transfer goes through it.
  d.ask(
      {{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"proxies"}}});
  EXPECT_TRUE(d.wait("home", "currentPage", {{"equals", "proxies"}}, 10000).value("ok").toBool());
  // The page shows the profile's group once the core's groups have reached it; the card is
  // pressed as a user would, and the page marks it chosen.
  const QString card = "proxiesPage/proxyCard:Relay.relay-b";
  const QJsonObject shown = d.wait(card, "visible", {}, 30000);
  ASSERT_TRUE(shown.value("ok").toBool()) << text(shown) << log();
  const QJsonObject pressed = d.ask({{"op", "click"}, {"target", card}});
  EXPECT_TRUE(pressed.value("ok").toBool()) << text(pressed);
  EXPECT_TRUE(d.wait(card, "selected", {{"equals", true}}, 10000).value("ok").toBool());
  QString now;
  spinUntil(
      [&] {
        for (const auto& g : d.command("groups").toArray()) {
          if (g.toObject().value("name") == "Relay") now = g.toObject().value("now").toString();
        }
        return now == "relay-b";
      },
      30000);
  EXPECT_EQ(now, "relay-b");
  got = fetchThroughProxy(mixedPort, web + "/blob.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), blob.size());
  EXPECT_NE(readFile(dir / "relay-b.log").find("connected"), std::string::npos);

  // 7. A delay test of relay-b against the test's own address gives a measured value (at least
  // the time that address takes to answer).
  // The card's bolt starts it; the card then shows the measured value.
  const QJsonObject asked = d.ask({{"op", "click"}, {"target", card + "/delayTestButton"}});
  EXPECT_TRUE(asked.value("ok").toBool()) << text(asked);
  // -1 marks a test under way.
  QJsonObject delays;
  QJsonValue delay;
  spinUntil(
      [&] {
        delays = d.command("delays", {{"proxy", "relay-b"}}).toObject();
        delay = delays.value(delayTarget.url());
        return delay.isDouble() && delay.toInteger() != -1;
      },
      30000);
  EXPECT_TRUE(delay.isDouble()) << text(delays);
  EXPECT_GE(delay.toInteger(-1), SlowNoContent::kAnswerMs) << text(delays);
  EXPECT_LT(delay.toInteger(-1), 8000) << text(delays);
  const QString shownDelay = QString::number(delay.toInteger(-1)) + " ms";
  const QJsonObject onCard = d.wait(card + "/delayText", "text", {{"equals", shownDelay}}, 10000);
  EXPECT_TRUE(onCard.value("ok").toBool()) << text(onCard);
  shot("09-proxies");
  narrowShot("10-proxies-narrow");

  // The settings sheet that the page opens closes with the back action, which goes no further:
  // the window stays, and so does the proxies page.
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "proxiesPage/openSettings"}}).value("ok").toBool());
  // Shown once it has slid in whole.
  EXPECT_TRUE(d.wait("settingsSheet", "slide", {{"equals", 1}}, 10000).value("ok").toBool());
  shot("09b-proxies-settings");
  ASSERT_TRUE(d.ask({{"op", "keys"}, {"key", "Back"}}).value("ok").toBool());
  EXPECT_TRUE(d.wait("settingsSheet", "visible", {{"equals", false}}, 10000).value("ok").toBool());
  EXPECT_TRUE(d.get("home", "visible").toBool()) << log();
  EXPECT_EQ(d.get("home", "currentPage").toString(), "proxies");

  // 8. The account page, wide and narrow.
  d.ask(
      {{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"account"}}});
  EXPECT_TRUE(d.wait("home", "currentPage", {{"equals", "account"}}, 10000).value("ok").toBool());
  shot("05-account");
  narrowShot("06-account-narrow");

  // 9. Support from the account page: the dialog loads the account's thread, a message typed
  // into it reaches the service, and the thread shows it; Escape closes the dialog.
  service.thread = {{"support", "Hello alice, how can we help?"}};
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "contactSupport"}}).value("ok").toBool());
  ASSERT_TRUE(d.wait("supportDialog", "opened", {{"equals", true}}, 10000).value("ok").toBool());
  ASSERT_TRUE(
      d.wait("supportMessage", "activeFocus", {{"equals", true}}, 10000).value("ok").toBool());
  EXPECT_TRUE(d.wait("supportThread", "count", {{"equals", 1}}, 30000).value("ok").toBool());
  d.ask({{"op", "keys"}, {"text", "  Where is my invoice?  "}});
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "supportSend"}}).value("ok").toBool());
  EXPECT_TRUE(d.wait("supportThread", "count", {{"equals", 2}}, 30000).value("ok").toBool());
  EXPECT_EQ(service.thread.back(),
            (std::pair<std::string, std::string>{"client", "Where is my invoice?"}));
  EXPECT_EQ(d.get("supportMessage", "text").toString(), "");
  shot("07-support");
  d.ask({{"op", "keys"}, {"key", "Escape"}});
  EXPECT_TRUE(d.wait("supportDialog", "visible", {{"equals", false}}, 10000).value("ok").toBool());

  // 10. A plan chosen: the service's order has a payment address and no picture of its own, so
  // the manual dialog shows a QR code that we drew of that address; Escape cancels it and
  // nothing is reported as paid.
  service.route("POST", "/client/orders", [](const fakes::FakeAccountService::Request&) {
    return fakes::FakeAccountService::jsonReply(
        200, boost::json::object{{"ok", true},
                                 {"orderNo", "ORD-7"},
                                 {"paymentMode", "manual_qr"},
                                 {"paymentUrl", "https://pay.example/order/ORD-7"}});
  });
  ASSERT_TRUE(d.wait("planCard", "visible", {{"equals", true}}, 10000).value("ok").toBool());
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "planCard"}}).value("ok").toBool());
  ASSERT_TRUE(d.wait("manualPayment", "opened", {{"equals", true}}, 30000).value("ok").toBool());
  // The picture is decoded and drawn.
  EXPECT_TRUE(d.wait("paymentQr", "paintedWidth", {{"above", 100}}, 10000).value("ok").toBool());
  EXPECT_TRUE(d.get("ctx:payment", "qrImage").toString().startsWith("data:image/png;base64,"));
  EXPECT_TRUE(d.get("saveQr", "visible").toBool());
  shot("08-payment-qr");
  d.ask({{"op", "keys"}, {"key", "Escape"}});
  EXPECT_TRUE(d.wait("ctx:payment", "stage", {{"equals", ""}}, 10000).value("ok").toBool());
  EXPECT_TRUE(d.wait("manualPayment", "visible", {{"equals", false}}, 10000).value("ok").toBool());
  EXPECT_EQ(service.count("/client/orders/ORD-7/submitted"), 0u);

  // 11. The proxy off again from the dashboard.
  d.ask({{"op", "call"},
         {"target", "home"},
         {"method", "toPage"},
         {"args", QJsonArray{"dashboard"}}});
  ASSERT_TRUE(d.wait("startButton", "visible", {{"equals", true}}, 10000).value("ok").toBool());
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  EXPECT_TRUE(d.wait("ctx:shell", "running", {{"equals", false}}, 60000).value("ok").toBool());
  // The core closes its port as it goes down, a moment after the shell says it stopped.
  bool reachable = true;
  for (int i = 0; i < 50 && reachable; ++i) {
    reachable = fetchThroughProxy(mixedPort, web + "/generate_204").has_value();
    if (reachable) QThread::msleep(100);
  }
  EXPECT_FALSE(reachable);
}

// The account's profile cannot be read: after the sign-in the gate says so with a way to support
// (the core's reason goes to the log), the program keeps running, and a retry once the service has a good profile brings the
// home page with the profile applied.
TEST(VeloraEndToEnd, ABrokenProfileShowsTheSyncErrorAndRetryRecovers) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!e2e::HaveProgram(program)) GTEST_SKIP() << program << " not installed";
  }
  TempDir dir;
  const QString tlsDir = QString::fromStdString(dir / "tls");
  QDir().mkpath(tlsDir);
  fakes::TestTls tls = fakes::TestTls::make(tlsDir);
  fakes::FakeAccountService service(tls);
  ASSERT_TRUE(service.start());
  service.accounts["bob"] = fakes::FakeAccountService::Account{"pw-of-bob"};
  service.profileText = "proxies: [ {name: broken\n";
  const std::string caFile = dir / "account-ca.pem";
  std::ofstream(caFile) << tls.ca.toPem().toStdString();
  const int mixedPort = e2e::FreePort();
  writePreferences(dir, firstRunConfig(mixedPort));

  Program program(dir, service, caFile);
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool());
  d.ask({{"op", "set"}, {"target", "usernameField"}, {"prop", "text"}, {"value", "bob"}});
  d.ask({{"op", "set"}, {"target", "passwordField"}, {"prop", "text"}, {"value", "pw-of-bob"}});
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "signInButton"}}).value("ok").toBool());

  const QJsonObject failed = d.wait("gate", "screen", {{"equals", "syncError"}}, 90000);
  ASSERT_TRUE(failed.value("ok").toBool()) << text(failed) << program.log();
  // A sentence and a way to support; the core's reading of the profile is in the log.
  const std::string logFile = dir / "data/Velora/logs/velora.log";
  EXPECT_EQ(d.get("gate", "syncError").toString(),
            "The configuration from the account service could not be read. Contact support; the "
            "log file " + QString::fromStdString(logFile) + " has the details.");
  // The file named there holds what the core said about the profile.
  EXPECT_NE(readFile(logFile).find("yaml: "), std::string::npos) << readFile(logFile);
  EXPECT_TRUE(d.get("syncSupport", "visible").toBool());
  EXPECT_NE(program.logText().find("yaml: "), std::string::npos) << program.log();
  EXPECT_TRUE(program.running());
  EXPECT_FALSE(d.get("ctx:shell", "hasProfile").toBool());

  service.profileText =
      directProfile(mixedPort);
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "syncRetry"}}).value("ok").toBool());
  EXPECT_TRUE(d.wait("gate", "screen", {{"equals", "home"}}, 90000).value("ok").toBool())
      << program.log();
  EXPECT_TRUE(d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000).value("ok").toBool());
  EXPECT_EQ(service.count("/client/profile"), 2u);
}


// No keychain can be reached (no session bus): the form says at once that the session will not
// be remembered, with no failure shown; the sign-in then works for this run.
TEST(VeloraEndToEnd, WithoutAKeychainTheSignInWorksForTheRunAndSaysWhy) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["carol"] = fakes::FakeAccountService::Account{"pw-c"};
  account.service.profileText = directProfile(e2e::FreePort());
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  Program program(dir, account.service, account.caFile, {.keyring = false});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool())
      << program.log();
  const QJsonObject note = d.wait("sessionOnlyNote", "visible", {{"equals", true}}, 30000);
  ASSERT_TRUE(note.value("ok").toBool()) << text(note) << program.log();
  EXPECT_EQ(d.get("sessionOnlyNote", "text").toString(),
            "The system keychain cannot be reached, so this sign-in will not be remembered after "
            "the program closes, and each start signs in as a new device.");
  // Nothing of the missing keychain is shown as a failure of the account.
  EXPECT_EQ(d.get("ctx:auth", "error").toString(), "");
  signIn(d, "carol", "pw-c");
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "home"}}, 90000).value("ok").toBool())
      << program.log();
  EXPECT_EQ(d.get("ctx:auth", "phase").toString(), "authorized");
  EXPECT_EQ(d.get("ctx:auth", "error").toString(), "");
  EXPECT_TRUE(d.get("ctx:auth", "sessionOnly").toBool());
  EXPECT_NE(program.logText().find("system keychain unavailable"), std::string::npos);
}

// The core is missing beside the program: after the sign-in the sync error says so in a sentence
// (the raw failure is in the log), and the log-out beside the retry leads back to the form.
TEST(VeloraEndToEnd, AMissingCoreIsASentenceAndLogOutStaysReachable) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["dave"] = fakes::FakeAccountService::Account{"pw-d"};
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  // A copy of the program in a folder of its own: no VeloraCore beside it.
  std::filesystem::create_directories(dir.path / "bin");
  std::filesystem::copy_file(qEnvironmentVariable("VELORA_BIN_DIR").toStdString() + "/VeloraDriven",
                             dir / "bin/VeloraDriven");
  std::filesystem::permissions(dir / "bin/VeloraDriven", std::filesystem::perms::owner_all);
  Program program(dir, account.service, account.caFile,
                  {.keyring = false, .program = QString::fromStdString(dir / "bin/VeloraDriven")});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool());
  signIn(d, "dave", "pw-d");
  const QJsonObject failed = d.wait("gate", "screen", {{"equals", "syncError"}}, 90000);
  ASSERT_TRUE(failed.value("ok").toBool()) << text(failed) << program.log();
  const std::string logFile = dir / "data/Velora/logs/velora.log";
  EXPECT_EQ(d.get("gate", "syncError").toString(),
            "The proxy component could not be started. Reinstalling Velora may help; the log "
            "file " + QString::fromStdString(logFile) + " has the details.");
  EXPECT_NE(readFile(logFile).find("preparing the application failed at startCore"),
            std::string::npos)
      << readFile(logFile);
  EXPECT_NE(program.logText().find("preparing the application failed at startCore"),
            std::string::npos)
      << program.log();
  // A retry fails the same way, with no raw failure either.
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "syncRetry"}}).value("ok").toBool());
  EXPECT_TRUE(d.wait("gate", "screen", {{"equals", "syncError"}}, 90000).value("ok").toBool());
  EXPECT_FALSE(d.get("gate", "syncError").toString().contains("Exception"));
  ASSERT_TRUE(d.wait("syncLogout", "visible", {{"equals", true}}, 10000).value("ok").toBool());
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "syncLogout"}}).value("ok").toBool());
  EXPECT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 30000).value("ok").toBool());
  EXPECT_EQ(d.get("ctx:auth", "phase").toString(), "signedOut");
}

// A second start on the same data directory brings the running window back (minimised, then
// hidden) and ends with 0; without a tray, closing the window ends the program. On the way: the
// view size and the desktop's brightness reach the state, minimising saves the preferences, and
// coming back to the front after an IP check that found nothing asks for a new one, and the
// pointer over the window draws it again after its pause.
TEST(VeloraEndToEnd, ASecondStartShowsTheFirstWindowAndClosingWithoutATrayExits) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  Program program(dir, account.service, account.caFile, {.keyring = false});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool());
  auto secondStart = [&] {
    QProcess second;
    second.setProcessEnvironment(programEnvironment(dir));
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(qEnvironmentVariable("VELORA_BIN_DIR") + "/VeloraDriven", {});
    EXPECT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    return second.readAll().toStdString();
  };
  // The state holds the window's view size, and the desktop's switch to a light or dark scheme
  // (a new application palette) reaches its brightness.
  auto state = [&](const char* key) { return d.command("state").toObject().value(key); };
  auto viewSized = [&] {
    return state("viewWidth").toDouble() == d.get("", "width").toDouble() &&
           state("viewHeight").toDouble() == d.get("", "height").toDouble() &&
           state("viewWidth").toDouble() > 0;
  };
  EXPECT_TRUE(spinUntil(viewSized, 10000)) << text(state("viewWidth")) << text(d.get("", "width"));
  // Whichever the start's is, one of the two is a change from it and the other back.
  for (const auto& change : {std::pair{"#1c1c1c", "dark"}, {"#f4f4f4", "light"}}) {
    const char* brightness = change.second;
    EXPECT_TRUE(d.command("palette", {{"window", change.first}}).toBool());
    EXPECT_TRUE(spinUntil([&] { return state("brightness").toString() == brightness; }, 10000))
        << change.first;
  }
  // The start's IP check finds nothing here (its services are not reachable): once that shows,
  // coming back to the front asks for a new one.
  ASSERT_TRUE(spinUntil([&] { return !state("ipCheckLoading").toBool(); }, 60000))
      << program.log();
  auto lines = [&](const std::string& line) {
    const std::string log = program.logText();
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  auto checks = [&] { return lines("checkIp start"); };
  const int checksBefore = checks();
  EXPECT_GE(checksBefore, 1);
  // Minimising saves the preferences (after the quiet period): a file taken away comes back.
  const std::filesystem::path prefs = dir / "data/Velora/shared_preferences.json";
  ASSERT_TRUE(std::filesystem::remove(prefs));
  // QWindow::Minimized is 3 (Windowed 2, FullScreen 5).
  d.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "minimize"}});
  ASSERT_TRUE(d.wait("", "visibility", {{"above", 2.5}}, 10000).value("ok").toBool());
  EXPECT_TRUE(spinUntil([&] { return std::filesystem::exists(prefs); }, 10000));
  EXPECT_NE(readFile(prefs.string()).find("disclaimerAccepted"), std::string::npos);
  // Drawing pauses 5 s after the minimise; the pointer over the window resumes it.
  EXPECT_TRUE(spinUntil([&] { return lines("[APP] pause\n") == 1; }, 15000)) << program.log();
  const int resumes = lines("[APP] resume\n");
  EXPECT_TRUE(d.ask({{"op", "hover"}, {"target", ""}}).value("ok").toBool());
  EXPECT_TRUE(spinUntil([&] { return lines("[APP] resume\n") > resumes; }, 10000))
      << program.log();
  ASSERT_TRUE(d.wait("", "active", {{"equals", false}}, 10000).value("ok").toBool());
  const std::string out = secondStart();
  EXPECT_NE(out.find("its window was shown"), std::string::npos) << out;
  EXPECT_TRUE(d.wait("", "active", {{"equals", true}}, 10000).value("ok").toBool())
      << text(d.get("", "visibility"));
  EXPECT_TRUE(spinUntil([&] { return checks() > checksBefore; }, 10000)) << program.log();
  ASSERT_TRUE(d.ask({{"op", "set"}, {"target", ""}, {"prop", "visible"}, {"value", false}})
                  .value("ok")
                  .toBool());
  secondStart();
  EXPECT_TRUE(d.wait("", "visible", {{"equals", true}}, 10000).value("ok").toBool());
  EXPECT_TRUE(program.running());

  // The close button: no tray here, so the program ends (minimizeOnExit is on by default).
  d.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "close"}});
  EXPECT_EQ(program.finished(30000), std::optional<int>(0)) << program.log();
}

// A preferences file that cannot be read: after the first frame a dialog offers to clear it;
// either answer ends the program (with 0), only confirming deletes the file, and nothing is
// saved into it.
TEST(VeloraEndToEnd, ADamagedPreferencesFileIsOfferedForClearingAndEitherAnswerEnds) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "declined");
    TempDir dir;
    Account account(dir);
    ASSERT_TRUE(account.started);
    std::filesystem::create_directories(dir.path / "data/Velora");
    const std::string prefs = dir / "data/Velora/shared_preferences.json";
    e2e::WriteFile(prefs, "{damaged");
    Program program(dir, account.service, account.caFile, {.keyring = false});
    ASSERT_TRUE(program.connected) << program.log();
    Driver& d = program.driver;
    ASSERT_TRUE(d.wait("dialogConfirm", "visible", {{"equals", true}}, 60000).value("ok").toBool())
        << program.log();
    if (confirm) {
      EXPECT_TRUE(d.ask({{"op", "click"}, {"target", "dialogConfirm"}}).value("ok").toBool());
    } else {
      d.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "answerDialog"},
             {"args", QJsonArray{false}}});
    }
    EXPECT_EQ(program.finished(30000), std::optional<int>(0)) << program.log();
    EXPECT_EQ(std::filesystem::exists(prefs), !confirm);
    if (!confirm) {
      EXPECT_EQ(readFile(prefs), "{damaged");
    }
  }
}

// The disclaimer of a first start: declined, the program ends (with 0) and the stored settings
// still say it was not accepted; agreed to at the next start, the stored settings say so soon
// after, while the program runs.
TEST(VeloraEndToEnd, TheDisclaimerDeclinedEndsTheProgramAndAgreedIsStored) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  const std::string prefs = dir / "data/Velora/shared_preferences.json";
  // The stored flag, none while the file holds no readable settings.
  auto accepted = [&]() -> std::optional<bool> {
    boost::system::error_code ec;
    const auto stored = boost::json::parse(readFile(prefs), ec);
    if (ec || !stored.is_object() || !stored.as_object().contains("config")) return std::nullopt;
    const auto* text = stored.as_object().if_contains("config");
    if (!text->is_string()) return std::nullopt;
    const auto config = boost::json::parse(text->as_string(), ec);
    if (ec || !config.is_object()) return std::nullopt;
    const auto* app = config.as_object().if_contains("appSettingProps");
    if (!app || !app->is_object()) return std::nullopt;
    const auto* flag = app->as_object().if_contains("disclaimerAccepted");
    return flag && flag->is_bool() && flag->as_bool();
  };
  {
    Program program(dir, account.service, account.caFile, {.keyring = false, .log = "first.log"});
    ASSERT_TRUE(program.connected) << program.log();
    Driver& d = program.driver;
    ASSERT_TRUE(d.wait("dialogConfirm", "visible", {{"equals", true}}, 60000).value("ok").toBool())
        << program.log();
    d.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "answerDialog"},
           {"args", QJsonArray{false}}});
    EXPECT_EQ(program.finished(30000), std::optional<int>(0)) << program.log();
    EXPECT_EQ(accepted(), std::optional<bool>(false)) << readFile(prefs);
  }
  Program program(dir, account.service, account.caFile, {.keyring = false, .log = "second.log"});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(d.wait("dialogConfirm", "visible", {{"equals", true}}, 60000).value("ok").toBool())
      << program.log();
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "dialogConfirm"}}).value("ok").toBool());
  EXPECT_TRUE(spinUntil([&] { return accepted() == std::optional<bool>(true); }, 10000))
      << readFile(prefs) << program.log();
  EXPECT_TRUE(program.running());
}

// With a tray, closing the window hides it to the tray, and the first time in a run the tray
// says so; the window comes back from the tray's menu, a second close (and Ctrl+W) says nothing
// more, and the menu's Exit ends the program. The screen with the tray's message is kept as a picture.
TEST(VeloraEndToEnd, ClosingToTheTrayTellsOnceThatTheProgramStillRuns) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  if (!e2e::HaveProgram("trayer")) GTEST_SKIP() << "trayer not installed";
  TempDir dir;
  Child tray({"env", "DISPLAY=" + gDisplay, "trayer", "--edge", "top", "--align", "right",
              "--widthtype", "request", "--height", "28", "--transparent", "false", "--tint",
              "0x404040"},
             dir / "trayer.log");
  ASSERT_TRUE(spinUntil([] { return trayManagerPresent(gDisplay); }, 30000)) << readFile(dir / "trayer.log");
  Account account(dir);
  ASSERT_TRUE(account.started);
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  Program program(dir, account.service, account.caFile, {.keyring = false});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool());
  const QString told =
      "Velora is still running in the tray. To quit it, choose Exit in the menu of its tray icon.";
  auto messages = [&] { return d.command("tray").toObject().value("messages").toArray(); };
  EXPECT_TRUE(messages().isEmpty());

  d.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "close"}});
  ASSERT_TRUE(d.wait("", "visible", {{"equals", false}}, 10000).value("ok").toBool());
  EXPECT_TRUE(program.running());
  ASSERT_EQ(messages().size(), 1) << text(d.command("tray"));
  EXPECT_EQ(messages().at(0).toString(), told);
  const QString shots = shotsDir(dir);
  EXPECT_TRUE(d.command("screen", {{"file", shots + "/app-closedToTray.png"}}).isArray());

  EXPECT_TRUE(d.command("trayPick", {{"label", "Show"}}).toBool());
  ASSERT_TRUE(d.wait("", "visible", {{"equals", true}}, 10000).value("ok").toBool());
  d.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "close"}});
  ASSERT_TRUE(d.wait("", "visible", {{"equals", false}}, 10000).value("ok").toBool());
  EXPECT_EQ(messages().size(), 1) << "told once in a run";
  // The close shortcut hides the window too; with Shift besides it is no shortcut. A key's
  // answer comes once the window has handled it.
  EXPECT_TRUE(d.command("trayPick", {{"label", "Show"}}).toBool());
  ASSERT_TRUE(d.wait("", "visible", {{"equals", true}}, 10000).value("ok").toBool());
  auto keys = [&](QJsonArray modifiers) {
    return d.ask({{"op", "keys"}, {"key", "W"}, {"modifiers", modifiers}}).value("ok").toBool();
  };
  ASSERT_TRUE(keys({"Control", "Shift"}));
  EXPECT_TRUE(d.get("", "visible").toBool());
  ASSERT_TRUE(keys({"Control"}));
  EXPECT_TRUE(d.wait("", "visible", {{"equals", false}}, 10000).value("ok").toBool());
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(d.command("trayPick", {{"label", "Exit"}}).toBool());
  EXPECT_EQ(program.finished(30000), std::optional<int>(0)) << program.log();
  // The exit closed the core link before the end.
  EXPECT_NE(program.logText().find("[APP] exit\n"), std::string::npos) << program.log();
}

// A service that closes the connection once it has read the order: one click on a plan sends one
// order, and the account page says, above the plans, that the answer was lost.
TEST(VeloraEndToEnd, AnOrderWhoseAnswerIsLostIsSentOnceAndSaysSo) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["ivan"] = fakes::FakeAccountService::Account{"pw-i"};
  account.service.profileText = directProfile(e2e::FreePort());
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  Program program(dir, account.service, account.caFile, {.keyring = false});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(signInToHome(d, "ivan", "pw-i")) << program.log();
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"account"}}});
  ASSERT_TRUE(d.wait("planCard", "visible", {{"equals", true}}, 30000).value("ok").toBool());
  account.service.route("POST", "/client/orders", [](const fakes::FakeAccountService::Request&) {
    fakes::FakeAccountService::Reply r;
    r.drop = true;
    return r;
  });
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "planCard"}}).value("ok").toBool());
  const QJsonObject told = d.wait("accountError", "visible", {{"equals", true}}, 60000);
  ASSERT_TRUE(told.value("ok").toBool()) << text(told) << program.log();
  EXPECT_EQ(d.get("accountError", "text").toString(),
            "The connection to the service ended before its answer came, so the request may have "
            "been carried out. Check before you try again.");
  EXPECT_EQ(account.service.count("/client/orders"), 1u);
  EXPECT_TRUE(d.wait("ctx:payment", "stage", {{"equals", ""}}, 10000).value("ok").toBool());
  const QString shots = shotsDir(dir);
  d.ask({{"op", "shot"}, {"file", shots + "/13-order-answer-lost.png"}});
  // Nothing was sent again meanwhile.
  EXPECT_EQ(account.service.count("/client/orders"), 1u);
}

// Refresh on the account page while the service is slow to answer the heartbeat: the button
// shows it runs, a second press sends nothing, and the indicator goes when the answer came.
TEST(VeloraEndToEnd, ASlowRefreshShowsOnItsButtonAndIsSentOnce) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["rui"] = fakes::FakeAccountService::Account{"pw-r"};
  account.service.profileText = directProfile(e2e::FreePort());
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  Program program(dir, account.service, account.caFile, {.keyring = false});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(signInToHome(d, "rui", "pw-r")) << program.log();
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"account"}}});
  ASSERT_TRUE(d.wait("refresh", "visible", {{"equals", true}}, 30000).value("ok").toBool());
  EXPECT_FALSE(d.get("refresh", "loading").toBool());
  account.service.route("POST", "/client/heartbeat", [](const fakes::FakeAccountService::Request&) {
    auto r = fakes::FakeAccountService::jsonReply(
        200, boost::json::object{{"ok", true}, {"expiresAt", "2099-01-01T00:00:00Z"}, {"username", "rui"}});
    r.hold = true;
    return r;
  });
  const size_t before = account.service.count("/client/heartbeat");
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "refresh"}}).value("ok").toBool());
  ASSERT_TRUE(spinUntil([&] { return account.service.held() == 1; }, 30000)) << program.log();
  const QJsonObject running = d.wait("refresh", "loading", {{"equals", true}}, 10000);
  EXPECT_TRUE(running.value("ok").toBool()) << text(running);
  const QString shots = shotsDir(dir);
  d.ask({{"op", "shot"}, {"file", shots + "/15-refresh-running.png"}});
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "refresh"}}).value("ok").toBool());
  // The second press has had its turn: the page answers, and still one heartbeat was sent.
  EXPECT_TRUE(d.get("refresh", "loading").toBool());
  EXPECT_EQ(account.service.count("/client/heartbeat"), before + 1);
  account.service.releaseHeld();
  const QJsonObject done = d.wait("refresh", "loading", {{"equals", false}}, 30000);
  EXPECT_TRUE(done.value("ok").toBool()) << text(done) << program.log();
  EXPECT_EQ(account.service.count("/client/heartbeat"), before + 1);
  EXPECT_EQ(d.get("gate", "screen").toString(), "home");
}

// Stored settings of an older run whose WebDAV password was kept readable.
void writePreferencesWithPlainDavPassword(const TempDir& dir, const std::string& password) {
  boost::json::object config =
      boost::json::parse(models::toJson(firstRunConfig(e2e::FreePort()))).as_object();
  config["davProps"] = boost::json::object{{"uri", "https://dav.test/"},
                                           {"user", "me"},
                                           {"password", password},
                                           {"fileName", "backup.zip"}};
  boost::json::object prefs;
  prefs["version"] = 1;
  prefs["config"] = boost::json::serialize(config);
  std::filesystem::create_directories(dir.path / "data/Velora");
  e2e::WriteFile(dir / "data/Velora/shared_preferences.json", boost::json::serialize(prefs));
}

// The stored WebDAV password of the preferences file, as stored.
std::string storedDavPassword(const TempDir& dir) {
  boost::system::error_code ec;
  const auto prefs =
      boost::json::parse(readFile(dir / "data/Velora/shared_preferences.json"), ec);
  if (ec || !prefs.is_object() || !prefs.as_object().contains("config")) return "";
  const auto config = boost::json::parse(prefs.at("config").as_string(), ec);
  if (ec || !config.is_object()) return "";
  const auto* dav = config.as_object().if_contains("davProps");
  if (!dav || !dav->is_object() || !dav->as_object().contains("password")) return "";
  return std::string(dav->at("password").as_string());
}

// A WebDAV password an older run stored readable: with a keychain the start stores it sealed
// under the keychain's key, and the next start (same keychain) opens it and keeps it; without a
// keychain the start fails with the reason and the stored text keeps the password.
TEST(VeloraEndToEnd, AReadableWebDavPasswordIsSealedWithTheKeychainsKeyOrTheStartFails) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!e2e::HaveProgram(program)) GTEST_SKIP() << program << " not installed";
  }
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  writePreferencesWithPlainDavPassword(dir, "secret-pw");
  std::string sealed;
  for (const char* run : {"first.log", "second.log"}) {
    Program program(dir, account.service, account.caFile, {.log = run});
    ASSERT_TRUE(program.connected) << program.log();
    Driver& d = program.driver;
    ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool())
        << program.log();
    const std::string stored = storedDavPassword(dir);
    EXPECT_EQ(stored.rfind("v2.", 0), 0u) << run << " " << stored;
    EXPECT_EQ(readFile(dir / "data/Velora/shared_preferences.json").find("secret-pw"),
              std::string::npos);
    EXPECT_EQ(program.logText().find("WebDAV password key unavailable"), std::string::npos)
        << program.log();
    // Closing the window (no tray here) ends the program and saves again: a password that the
    // key opened is sealed anew, not emptied.
    d.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "close"}});
    EXPECT_EQ(program.finished(30000), std::optional<int>(0)) << program.log();
    const std::string after = storedDavPassword(dir);
    EXPECT_EQ(after.rfind("v2.", 0), 0u) << run << " " << after;
    EXPECT_NE(after, sealed);
    sealed = after;
  }

  // No keychain: the start fails and says why; the stored text is left as it was.
  TempDir bare;
  writePreferencesWithPlainDavPassword(bare, "secret-pw");
  QProcessEnvironment env = programEnvironment(bare);
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velora-bus");
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(qEnvironmentVariable("VELORA_BIN_DIR") + "/VeloraDriven", {});
  ASSERT_TRUE(app.waitForStarted(30000));
  QByteArray out;
  const bool failed = spinUntil(
      [&] {
        out += app.readAll();
        return out.contains("start-up failed: ");
      },
      90000);
  app.kill();
  app.waitForFinished(30000);
  ASSERT_TRUE(failed) << out.toStdString();
  EXPECT_TRUE(out.contains("Failed to obfuscate the legacy WebDAV password")) << out.toStdString();
  EXPECT_EQ(storedDavPassword(bare), "secret-pw");
}

// The system proxy's mode as the program last wrote it ("" before any write).
std::string systemProxyMode(const TempDir& dir) {
  std::ifstream f(dir / "config/glib-2.0/settings/keyfile");
  std::string line, section, mode;
  while (std::getline(f, line)) {
    if (!line.empty() && line.front() == '[') section = line;
    if (section == "[system/proxy]" && line.rfind("mode=", 0) == 0) mode = line.substr(5);
  }
  return mode;
}

// The running core killed while the proxy runs, first with the window shown, then with the window
// in the tray: each time the system proxy is cleared at once, the dashboard and the tray say the
// proxy is off, the user is told once (in the window, and by the tray while the window is
// hidden), and Start (the dashboard's, then the tray's) runs a new core that carries traffic.
TEST(VeloraEndToEnd, AKilledCoreClearsTheSystemProxyIsToldOnceAndStartRunsANewOne) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  if (!e2e::HaveProgram("trayer")) GTEST_SKIP() << "trayer not installed";
  if (!e2e::HaveProgram("gsettings")) GTEST_SKIP() << "gsettings not installed";
  TempDir dir;
  Child tray({"env", "DISPLAY=" + gDisplay, "trayer", "--edge", "top", "--align", "right",
              "--widthtype", "request", "--height", "28", "--transparent", "false", "--tint",
              "0x404040"},
             dir / "trayer.log");
  ASSERT_TRUE(spinUntil([] { return trayManagerPresent(gDisplay); }, 30000)) << readFile(dir / "trayer.log");
  SlowNoContent web;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["hana"] = fakes::FakeAccountService::Account{"pw-h"};
  const int mixedPort = e2e::FreePort();
  account.service.profileText =
      directProfile(mixedPort);
  writePreferences(dir, firstRunConfig(mixedPort));
  Program program(dir, account.service, account.caFile,
                  {.keyring = false, .settingsFile = true});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  const QString shots = shotsDir(dir);
  ASSERT_TRUE(signInToHome(d, "hana", "pw-h")) << program.log();
  ASSERT_TRUE(d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000).value("ok").toBool());

  const QString lost =
      "The proxy component stopped unexpectedly, so the proxy is off and the system proxy "
      "setting was cleared. Press Start to start it again.";
  auto corePid = [&] { return d.command("state").toObject().value("corePid").toInteger(); };
  auto trayItems = [&] {
    QStringList labels;
    for (const auto& i : d.command("tray").toObject().value("items").toArray())
      labels << i.toObject().value("label").toString();
    return labels;
  };
  auto trayMessages = [&] { return d.command("tray").toObject().value("messages").toArray(); };
  auto noticesWith = [&](const QString& text) {
    int n = 0;
    for (const auto& t : d.command("notices").toArray()) n += t.toString().startsWith(text);
    return n;
  };
  // The proxy on and carrying traffic, the system proxy set; the core that runs it.
  auto expectRunning = [&](const char* step) -> qint64 {
    const QJsonObject on = d.wait("ctx:shell", "running", {{"equals", true}}, 60000);
    EXPECT_TRUE(on.value("ok").toBool()) << step << text(on) << program.log();
    std::optional<QByteArray> got;
    spinUntil(
        [&] {
          got = fetchThroughProxy(mixedPort, web.url());
          return got.has_value();
        },
        30000);
    EXPECT_TRUE(got) << step << program.log();
    EXPECT_TRUE(spinUntil([&] { return systemProxyMode(dir) == "'manual'"; }, 30000))
        << step << " " << systemProxyMode(dir);
    EXPECT_TRUE(trayItems().contains("Stop")) << step << " " << trayItems().join(", ").toStdString();
    return corePid();
  };
  // The core killed: the proxy is off everywhere and the system proxy cleared, without any
  // press.
  auto killAndExpectOff = [&](qint64 pid, const char* step) {
    ASSERT_GT(pid, 0) << step;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0) << step;
    const QJsonObject off = d.wait("ctx:shell", "running", {{"equals", false}}, 30000);
    ASSERT_TRUE(off.value("ok").toBool()) << step << text(off) << program.log();
    EXPECT_TRUE(spinUntil([&] { return systemProxyMode(dir) == "'none'"; }, 30000))
        << step << " " << systemProxyMode(dir);
    EXPECT_FALSE(d.command("state").toObject().value("listening").toBool()) << step;
    EXPECT_TRUE(spinUntil([&] { return trayItems().contains("Start"); }, 10000))
        << step << " " << trayItems().join(", ").toStdString();
    EXPECT_EQ(d.get("startButton", "label").toString(), "Start") << step;
  };

  // 1. The window shown, in front.
  ASSERT_TRUE(d.wait("", "active", {{"equals", true}}, 10000).value("ok").toBool());
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  const qint64 first = expectRunning("first start");
  killAndExpectOff(first, "window shown");
  EXPECT_TRUE(spinUntil([&] { return noticesWith(lost) == 1; }, 10000))
      << text(d.command("notices"));
  EXPECT_TRUE(trayMessages().isEmpty()) << text(trayMessages());
  // Once the notice has come in whole.
  EXPECT_TRUE(d.wait("noticeCard", "progress", {{"above", 0.99}}, 10000).value("ok").toBool());
  d.ask({{"op", "shot"}, {"file", shots + "/12-core-lost.png"}});
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  const qint64 second = expectRunning("start after the loss");
  EXPECT_NE(second, first);
  EXPECT_NE(program.logText().find("no core runs: a new one is started for the proxy"),
            std::string::npos);

  // 2. The window in the tray: the tray tells it (after its hint that the program still runs).
  d.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "close"}});
  ASSERT_TRUE(d.wait("", "visible", {{"equals", false}}, 10000).value("ok").toBool());
  ASSERT_EQ(trayMessages().size(), 1) << text(trayMessages());
  killAndExpectOff(second, "window in the tray");
  EXPECT_TRUE(spinUntil([&] { return trayMessages().size() == 2; }, 10000))
      << text(trayMessages());
  EXPECT_TRUE(trayMessages().last().toString().startsWith(lost)) << text(trayMessages());
  EXPECT_TRUE(d.command("trayPick", {{"label", "Start"}}).toBool());
  const qint64 third = expectRunning("start from the tray");
  EXPECT_NE(third, second);
  EXPECT_EQ(trayMessages().size(), 2) << "told once";
}

// A data directory that cannot be written: the warning with its cause, a sentence on the console
// and in a dialog, exit code 1 (no other instance is pretended).
TEST(VeloraEndToEnd, AnUnwritableDataDirectoryIsToldAndFails) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  if (!e2e::HaveProgram("xdotool")) GTEST_SKIP() << "xdotool not installed";
  TempDir dir;
  // The data folder's parent is a plain file: nothing can be created there, whoever runs it.
  e2e::WriteFile(dir / "blocker", "a file, not a folder");
  QProcessEnvironment env = programEnvironment(dir);
  env.insert("XDG_DATA_HOME", QString::fromStdString(dir / "blocker/data"));
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::SeparateChannels);
  app.start(qEnvironmentVariable("VELORA_BIN_DIR") + "/VeloraDriven", {});
  ASSERT_TRUE(app.waitForStarted(30000));
  // The dialog, answered as a user would.
  QProcess press;
  QProcessEnvironment x = QProcessEnvironment::systemEnvironment();
  x.insert("DISPLAY", QString::fromStdString(gDisplay));
  press.setProcessEnvironment(x);
  press.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Velora$",
                          "windowactivate", "--sync",
                          "key", "--clearmodifiers", "Return"});
  press.waitForFinished(60000);
  const bool ended = app.waitForFinished(60000);
  if (!ended) app.kill();
  ASSERT_TRUE(ended);
  const std::string err = app.readAllStandardError().toStdString();
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 1) << err;
  EXPECT_NE(err.find("single instance lock acquire failed "), std::string::npos) << err;
  EXPECT_NE(err.find("Velora cannot use its data folder " + (dir / "blocker/data/Velora")),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("another instance"), std::string::npos) << err;
}

// Signed in, then ended by SIGTERM (saved and exited cleanly) and started again while the account
// service answers no heartbeat: the stored confirmation carries the offline grace, the stored
// profile counts, the start button is enabled and the account page shows no failure.
TEST(VeloraEndToEnd, AnOfflineRestartKeepsTheProfileAndTheStartButton) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!e2e::HaveProgram(program)) GTEST_SKIP() << program << " not installed";
  }
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["erin"] = fakes::FakeAccountService::Account{"pw-e"};
  const int mixedPort = e2e::FreePort();
  account.service.profileText =
      directProfile(mixedPort);
  writePreferences(dir, firstRunConfig(mixedPort));
  const std::string prefs = dir / "data/Velora/shared_preferences.json";
  {
    Program first(dir, account.service, account.caFile, {.log = "first.log"});
    ASSERT_TRUE(first.connected) << first.log();
    Driver& d = first.driver;
    ASSERT_TRUE(signInToHome(d, "erin", "pw-e")) << first.log();
    ASSERT_TRUE(d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000).value("ok").toBool());
    const qint64 pid = d.command("state").toObject().value("pid").toInteger();
    ASSERT_GT(pid, 0);
    std::filesystem::remove(prefs);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    EXPECT_EQ(first.finished(30000), std::optional<int>(0)) << first.log();
    EXPECT_NE(first.logText().find("exit on signal 15"), std::string::npos);
    // The preferences were saved on the way out.
    EXPECT_TRUE(std::filesystem::exists(prefs));
  }
  account.service.route("POST", "/client/heartbeat", [](const fakes::FakeAccountService::Request&) {
    return fakes::FakeAccountService::jsonReply(503, boost::json::object{{"ok", false}});
  });
  Program second(dir, account.service, account.caFile, {.log = "second.log"});
  ASSERT_TRUE(second.connected) << second.log();
  Driver& d = second.driver;
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "home"}}, 90000).value("ok").toBool())
      << second.log();
  EXPECT_TRUE(d.wait("ctx:auth", "offline", {{"equals", true}}, 60000).value("ok").toBool());
  EXPECT_EQ(d.get("ctx:auth", "phase").toString(), "authorized");
  EXPECT_TRUE(d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 30000).value("ok").toBool());
  EXPECT_TRUE(d.wait("startButton", "allowed", {{"equals", true}}, 30000).value("ok").toBool());
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"account"}}});
  EXPECT_TRUE(d.wait("home", "currentPage", {{"equals", "account"}}, 10000).value("ok").toBool());
  EXPECT_FALSE(d.get("accountError", "visible").toBool());
  EXPECT_EQ(account.service.count("/client/profile"), 1u);
}

// The service no longer knows the stored session (401 AUTHORIZATION_REQUIRED on the heartbeat)
// while the proxy runs: the proxy stops, a notice and the account page say to sign in again
// (not to pay), and the offered button leads to the sign-in form.
TEST(VeloraEndToEnd, ASessionTheServiceDroppedAsksForANewSignIn) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["gail"] = fakes::FakeAccountService::Account{"pw-g"};
  const int mixedPort = e2e::FreePort();
  account.service.profileText =
      directProfile(mixedPort);
  writePreferences(dir, firstRunConfig(mixedPort));
  Program program(dir, account.service, account.caFile, {.keyring = false});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(signInToHome(d, "gail", "pw-g")) << program.log();
  ASSERT_TRUE(d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000).value("ok").toBool());
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  ASSERT_TRUE(d.wait("ctx:shell", "running", {{"equals", true}}, 60000).value("ok").toBool())
      << program.log();

  account.service.route("POST", "/client/heartbeat", [](const fakes::FakeAccountService::Request&) {
    return fakes::FakeAccountService::jsonReply(
        401, boost::json::object{{"ok", false}, {"reason", "AUTHORIZATION_REQUIRED"}});
  });
  d.ask(
      {{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"account"}}});
  ASSERT_TRUE(d.wait("refresh", "visible", {{"equals", true}}, 10000).value("ok").toBool());
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "refresh"}}).value("ok").toBool());
  const QJsonObject again = d.wait("signInAgain", "visible", {{"equals", true}}, 30000);
  ASSERT_TRUE(again.value("ok").toBool()) << text(again) << program.log();
  const QString said = "The service no longer knows this session. Sign in again to go on.";
  EXPECT_EQ(d.get("status", "text").toString(), said);
  EXPECT_TRUE(d.wait("ctx:shell", "running", {{"equals", false}}, 30000).value("ok").toBool());
  EXPECT_NE(program.logText().find(said.toStdString()), std::string::npos) << program.log();
  const QString shots = shotsDir(dir);
  d.ask({{"op", "shot"}, {"file", shots + "/11-session-ended.png"}});
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "signInAgain"}}).value("ok").toBool());
  EXPECT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 30000).value("ok").toBool());
}

// A first start as a new user meets it: no stored settings at all (the disclaimer comes first),
// no geographic database beside the program or in its data directory, a build whose download
// host and DNS upstreams reach nothing, and an account profile with no DNS of its own. The
// default settings apply the profile as they are, the proxy starts on the default mixed port
// 7890, and a transfer goes through it and the profile's relay. The default ports are fixed, so
// the test runs again by itself in a network namespace of its own, where no other program holds
// them; where no such namespace can be made it is skipped.
TEST(VeloraFirstStart, DefaultPreferencesReachARunningProxy) {
  if (!qEnvironmentVariableIsSet("VELORA_E2E_OWN_NETWORK")) {
    if (!e2e::HaveProgram("unshare") || !e2e::HaveProgram("ip")) {
      GTEST_SKIP() << "unshare or ip not installed";
    }
    QProcess probe;
    probe.start("unshare", {"--user", "--map-root-user", "--net", "true"});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0) {
      GTEST_SKIP() << "no network namespace can be made here: " << probe.readAllStandardError().toStdString();
    }
    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELORA_E2E_OWN_NETWORK", "1");
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    const QString self = QFileInfo("/proc/self/exe").canonicalFilePath();
    inner.start("unshare",
                {"--user", "--map-root-user", "--net", "--", "sh", "-c",
                 "ip link set lo up && exec \"$0\" \"$@\"", self,
                 "--gtest_filter=VeloraFirstStart.DefaultPreferencesReachARunningProxy"});
    ASSERT_TRUE(inner.waitForStarted(30000));
    inner.waitForFinished(540000);
    const std::string out = inner.readAll().toStdString();
    ASSERT_EQ(inner.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(inner.exitCode(), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  for (const char* program : {"microsocks", "dbus-run-session", "gnome-keyring-daemon"}) {
    if (!e2e::HaveProgram(program)) GTEST_SKIP() << program << " not installed";
  }
  TempDir dir;
  int relayPort = 0;
  Child relay = e2e::StartPeer(
      [&](int p) {
        return Child({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)}, dir / "relay.log");
      },
      &relayPort);
  ASSERT_GT(relay.pid(), 0);
  SlowNoContent web;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["erin"] = fakes::FakeAccountService::Account{"pw-e"};
  account.service.profileText = "proxies:\n"
                                "  - {name: relay, type: socks5, server: 127.0.0.1, port: " +
                                std::to_string(relayPort) +
                                "}\n"
                                "proxy-groups:\n"
                                "  - {name: Proxy, type: select, proxies: [relay, DIRECT]}\n"
                                "rules:\n  - MATCH,Proxy\n";
  Program program(dir, account.service, account.caFile);
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  const QString shots = shotsDir(dir);

  // The disclaimer of a first start, agreed to.
  const QJsonObject asked = d.wait("dialogConfirm", "visible", {{"equals", true}}, 90000);
  ASSERT_TRUE(asked.value("ok").toBool()) << text(asked) << program.log();
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "dialogConfirm"}}).value("ok").toBool());
  // Once the dialog has faded out: until then its modal layer takes the clicks.
  ASSERT_TRUE(d.wait("dialogConfirm", "visible", {{"equals", false}}, 10000).value("ok").toBool());
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool())
      << program.log();
  signIn(d, "erin", "pw-e");
  const QJsonObject home = d.wait("gate", "screen", {{"equals", "home"}}, 90000);
  if (!home.value("ok").toBool()) d.ask({{"op", "shot"}, {"file", shots + "/first-start-failed.png"}});
  ASSERT_TRUE(home.value("ok").toBool()) << text(home) << program.log();
  const QJsonObject applied = d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000);
  ASSERT_TRUE(applied.value("ok").toBool()) << text(applied) << program.log();
  QJsonArray groups;
  const bool listed = spinUntil(
      [&] {
        groups = d.command("groups").toArray();
        for (const auto& g : groups) {
          if (g.toObject().value("name") == "Proxy") return true;
        }
        return false;
      },
      60000);
  ASSERT_TRUE(listed) << text(groups) << program.log();

  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  const QJsonObject running = d.wait("ctx:shell", "running", {{"equals", true}}, 60000);
  ASSERT_TRUE(running.value("ok").toBool()) << text(running) << program.log();
  std::optional<QByteArray> got;
  spinUntil(
      [&] {
        got = fetchThroughProxy(7890, web.url());
        return got.has_value();
      },
      30000);
  EXPECT_TRUE(got) << program.log();
  EXPECT_NE(readFile(dir / "relay.log").find("connected"), std::string::npos)
      << readFile(dir / "relay.log");
  // What the core was given: the default port and DNS, with nothing that needs geographic data.
  const std::string config = readFile(dir / "data/Velora/config.yaml");
  EXPECT_NE(config.find("mixed-port: 7890"), std::string::npos) << config;
  EXPECT_NE(config.find("dns.velora.invalid"), std::string::npos) << config;
  EXPECT_EQ(config.find("geosite:cn"), std::string::npos) << config;
  EXPECT_EQ(program.logText().find("can't download"), std::string::npos) << program.log();
  const QJsonObject r = d.ask({{"op", "shot"}, {"file", shots + "/first-start-running.png"}});
  EXPECT_TRUE(r.value("ok").toBool()) << text(r);
}


// How a test that needs a network of its own runs: again, alone, inside a user and network
// namespace whose loopback is up, after the setup command there has run.
enum class OwnNetwork { inside, checked, unavailable };
OwnNetwork runInOwnNetwork(const std::string& test, const std::string& setup, std::string* why) {
  if (qEnvironmentVariableIsSet("VELORA_E2E_OWN_NETWORK")) return OwnNetwork::inside;
  if (!e2e::HaveProgram("unshare") || !e2e::HaveProgram("ip")) {
    *why = "unshare or ip not installed";
    return OwnNetwork::unavailable;
  }
  QProcess probe;
  probe.start("unshare", {"--user", "--map-root-user", "--net", "true"});
  if (!probe.waitForFinished(30000) || probe.exitCode() != 0) {
    *why = "no network namespace can be made here: " + probe.readAllStandardError().toStdString();
    return OwnNetwork::unavailable;
  }
  QProcess inner;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELORA_E2E_OWN_NETWORK", "1");
  inner.setProcessEnvironment(env);
  inner.setProcessChannelMode(QProcess::MergedChannels);
  const QString self = QFileInfo("/proc/self/exe").canonicalFilePath();
  inner.start("unshare", {"--user", "--map-root-user", "--net", "--", "sh", "-c",
                          QString::fromStdString("ip link set lo up && " + setup +
                                                 " && exec \"$0\" \"$@\""),
                          self, QString::fromStdString("--gtest_filter=" + test)});
  EXPECT_TRUE(inner.waitForStarted(30000));
  inner.waitForFinished(540000);
  const std::string out = inner.readAll().toStdString();
  EXPECT_EQ(inner.exitStatus(), QProcess::NormalExit) << out;
  EXPECT_EQ(inner.exitCode(), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  return OwnNetwork::checked;
}

// A web server of one picture: answers every request with the SVG and counts the requests.
class IconServer {
 public:
  static constexpr const char* kSvg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
      "<circle cx=\"12\" cy=\"12\" r=\"11\" fill=\"#e0462f\"/>"
      "<rect x=\"6\" y=\"10\" width=\"12\" height=\"4\" fill=\"#ffffff\"/></svg>";
  explicit IconServer(const QHostAddress& address) {
    listening = server_.listen(address, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->peek(1 << 16).contains("\r\n\r\n") || s->property("answered").toBool()) return;
          s->setProperty("answered", true);
          ++requests;
          const QByteArray body(kSvg);
          s->write("HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          s->disconnectFromHost();
        });
      }
    });
  }
  int port() const { return server_.serverPort(); }
  bool listening = false;
  int requests = 0;

 private:
  QTcpServer server_;
};

// A proxy group whose icon is a web address: the program downloads it once, keeps the file, shows
// it in the group's header and records the address in its icon table. The address must be a
// public one (the program fetches no icon from this machine or its networks), so the test runs in
// a network of its own where a documentation address stands for a public web server.
TEST(VeloraEndToEnd, AGroupsWebIconIsDownloadedOnceShownAndRecorded) {
  std::string why;
  switch (runInOwnNetwork("VeloraEndToEnd.AGroupsWebIconIsDownloadedOnceShownAndRecorded",
                          "ip addr add 203.0.113.10/32 dev lo", &why)) {
    case OwnNetwork::unavailable:
      GTEST_SKIP() << why;
    case OwnNetwork::checked:
      return;
    case OwnNetwork::inside:
      break;
  }
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!e2e::HaveProgram(program)) GTEST_SKIP() << program << " not installed";
  }
  TempDir dir;
  IconServer icons(QHostAddress("203.0.113.10"));
  ASSERT_TRUE(icons.listening);
  const QString address = QStringLiteral("http://203.0.113.10:%1/group.svg").arg(icons.port());
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["ines"] = fakes::FakeAccountService::Account{"pw-i"};
  const int mixedPort = e2e::FreePort();
  account.service.profileText = "mixed-port: " + std::to_string(mixedPort) +
                                "\nproxies: []\n"
                                "proxy-groups:\n"
                                "  - {name: Proxy, type: select, proxies: [DIRECT], icon: \"" +
                                address.toStdString() +
                                "\"}\n"
                                "rules:\n  - MATCH,Proxy\n";
  // The list layout, whose group headers draw the groups' icons.
  models::Config config = firstRunConfig(mixedPort);
  config.proxiesStyleProps.type = models::ProxiesType::list;
  writePreferences(dir, config);
  Program program(dir, account.service, account.caFile);
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(signInToHome(d, "ines", "pw-i")) << program.log();
  ASSERT_TRUE(d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000).value("ok").toBool());
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"proxies"}}});
  ASSERT_TRUE(d.wait("home", "currentPage", {{"equals", "proxies"}}, 10000).value("ok").toBool());
  ASSERT_TRUE(d.wait("proxiesPage/listView", "visible", {{"equals", true}}, 60000)
                  .value("ok")
                  .toBool())
      << program.log();

  // The picture, kept under the digest of its address.
  const QString name = QString::fromLatin1(
      QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha256).toHex()) + ".svg";
  std::string kept;
  const bool downloaded = spinUntil(
      [&] {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(dir / "cache", ec), end;
             !ec && it != end; it.increment(ec)) {
          if (it->path().filename() == name.toStdString()) kept = readFile(it->path());
        }
        return !kept.empty();
      },
      30000);
  ASSERT_TRUE(downloaded) << "requests: " << icons.requests << program.log();
  EXPECT_EQ(kept, IconServer::kSvg);
  // The address in the icon table.
  std::vector<std::string> recorded;
  spinUntil(
      [&] {
        recorded.clear();
        auto c = database::Connection::open(dir / "data/Velora/database.sqlite");
        if (!c) return false;
        auto rows = (*c)->query("SELECT url FROM icon_records");
        if (!rows) return false;
        for (const auto& row : *rows) recorded.push_back(database::sqlValueText(*row.get("url")));
        return !recorded.empty();
      },
      10000);
  EXPECT_EQ(recorded, std::vector<std::string>{address.toStdString()});

  // Shown again after the page is left and entered: from the kept file, with no new request.
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"dashboard"}}});
  ASSERT_TRUE(d.wait("home", "currentPage", {{"equals", "dashboard"}}, 10000).value("ok").toBool());
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"proxies"}}});
  ASSERT_TRUE(d.wait("home", "currentPage", {{"equals", "proxies"}}, 10000).value("ok").toBool());
  const QString shots = shotsDir(dir);
  const QJsonObject r = d.ask({{"op", "shot"}, {"file", shots + "/proxies-group-web-icon.png"}});
  EXPECT_TRUE(r.value("ok").toBool()) << text(r);
  EXPECT_EQ(icons.requests, 1);
}

}  // namespace

int main(int argc, char** argv) {
  return velora::e2e::app_fixture::runOnOwnDisplay(argc, argv, &gDisplay);
}
