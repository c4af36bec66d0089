// The account features of the whole program, end to end: the test build of the Velora program on
// the private X server against the fake account service over local HTTPS. A new account is
// registered through the form and paid for with an automatic payment whose order the program goes
// on checking after its dialog was closed; a forgotten password is reset from the form; the
// provider's announcement shows on the dashboard until it ends; support is asked without an
// account and the thread follows the user into the account after the sign-in. Each step checks
// what the window shows (through the test build's remote control) and what the service received.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/app/app_fixture.h"
#include "tests/e2e/app_driver.h"
#include "tests/e2e/peers.h"
#include "tests/fakes/account/fake_account_service.h"

namespace {

using namespace velora;
using namespace e2e::app_fixture;
using Request = fakes::FakeAccountService::Request;
using Reply = fakes::FakeAccountService::Reply;

bool haveKeyring() {
  return e2e::HaveProgram("dbus-run-session") && e2e::HaveProgram("gnome-keyring-daemon");
}

// The requests the service received for one method and path, in order.
std::vector<Request> received(const fakes::FakeAccountService& s, const std::string& method,
                              const std::string& path) {
  std::vector<Request> out;
  for (const auto& r : s.requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::string field(const Request& r, const char* key) {
  const boost::json::object o = r.object();
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A stand-in for the desktop's opener of web addresses: every address it is handed becomes one
// line of the file "opened" in dir. Its folder goes first in the program's PATH.
std::string fakeOpener(const TempDir& dir) {
  const std::filesystem::path bin = dir.path / "opener";
  std::filesystem::create_directories(bin);
  e2e::WriteFile((bin / "xdg-open").string(),
                 "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened") + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  return bin.string();
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

bool waitOk(Driver& d, const QString& target, const QString& prop, QJsonObject condition,
            int limitMs = 30000) {
  return d.wait(target, prop, std::move(condition), limitMs).value("ok").toBool();
}

void toPage(Driver& d, const QString& page) {
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{page}}});
}

void shot(Driver& d, const TempDir& dir, const QString& name) {
  const QJsonObject r = d.ask({{"op", "shot"}, {"file", shotsDir(dir) + "/" + name + ".png"}});
  EXPECT_TRUE(r.value("ok").toBool()) << name.toStdString() << " " << text(r);
}

// An order answer of the service in the given payment mode, with the rest of its fields.
fakes::FakeAccountService::Handler orderReply(boost::json::object fields) {
  return [fields](const Request&) {
    boost::json::object o = fields;
    o["ok"] = true;
    return fakes::FakeAccountService::jsonReply(200, o);
  };
}

// A new account registered through the form waits for payment, with the announcement that came
// with the registration on the dashboard. Its plan is bought with an
// automatic payment: the payment page opens once in the browser, the dialog is closed before the
// payment came, and the program goes on checking the order by itself; once the service has the
// order paid, the forced check of the account activates it and the account's profile is applied.
// A second, monitored order opens nothing, is paid while its dialog is open, and the dialog closes
// with the confirmation.
TEST(VeloraAccountEndToEnd, ARegisteredAccountIsActivatedByAWatchedAutomaticPayment) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  if (!haveKeyring()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  auto& service = account.service;
  service.profileText = directProfile(e2e::FreePort());
  service.announcement = boost::json::object{{"title", "Welcome"},
                                             {"body", "New accounts start after the first payment."},
                                             {"endsAt", "2099-01-01T00:00:00Z"}};
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  Program program(dir, service, account.caFile, {.pathFirst = fakeOpener(dir)});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(waitOk(d, "gate", "screen", {{"equals", "signIn"}}, 90000)) << program.log();

  // The form turned to registration, with the invite code.
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "switchRegister"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "inviteField", "visible", {{"equals", true}}, 10000));
  d.ask({{"op", "set"}, {"target", "usernameField"}, {"prop", "text"}, {"value", "erin"}});
  d.ask({{"op", "set"}, {"target", "passwordField"}, {"prop", "text"}, {"value", "pw-of-erin"}});
  d.ask({{"op", "set"}, {"target", "inviteField"}, {"prop", "text"}, {"value", "  FRIEND-7 "}});
  EXPECT_EQ(d.get("signInButton", "text").toString(), "Create account");
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "signInButton"}}).value("ok").toBool());

  ASSERT_TRUE(waitOk(d, "gate", "screen", {{"equals", "home"}}, 60000)) << program.log();
  EXPECT_EQ(d.get("ctx:auth", "phase").toString(), "pending");
  const auto registrations = received(service, "POST", "/client/register");
  ASSERT_EQ(registrations.size(), 1u);
  const boost::json::object reg = registrations[0].object();
  EXPECT_EQ(field(registrations[0], "username"), "erin");
  EXPECT_EQ(field(registrations[0], "password"), "pw-of-erin");
  EXPECT_EQ(field(registrations[0], "referralCode"), "FRIEND-7");
  EXPECT_EQ(field(registrations[0], "devicePlatform"), "windows");
  EXPECT_EQ(field(registrations[0], "deviceId").size(), 22u);
  ASSERT_TRUE(reg.contains("sessionProtocol"));
  EXPECT_EQ(reg.at("sessionProtocol").to_number<int>(), 1);
  // The registration's answer brought the announcement; the dashboard shows it.
  ASSERT_TRUE(waitOk(d, "announcement", "visible", {{"equals", true}}, 30000)) << program.log();
  EXPECT_EQ(d.get("announcement/announcementTitle", "text").toString(), "Welcome");
  EXPECT_EQ(d.get("announcement/announcementBody", "text").toString(),
            "New accounts start after the first payment.");
  // A pending account takes no heartbeat and no profile yet.
  EXPECT_EQ(service.count("/client/heartbeat"), 0u);
  EXPECT_EQ(service.count("/client/profile"), 0u);

  toPage(d, "account");
  ASSERT_TRUE(waitOk(d, "planCard", "visible", {{"equals", true}}));
  EXPECT_EQ(d.get("status", "text").toString(),
            "Choose a plan and complete payment to activate the service.");
  EXPECT_EQ(d.get("username", "text").toString(), "erin");
  EXPECT_EQ(d.get("planTitle", "text").toString(), "Monthly");

  // An automatic order with a payment page.
  const std::string payUrl = "https://pay.velora-test.invalid/checkout?order=O-77";
  service.route("POST", "/client/orders",
                orderReply({{"orderNo", "O-77"},
                            {"paymentMode", "alipay_page"},
                            {"paymentUrl", payUrl},
                            {"payableCents", 990}}));
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "planCard"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "ctx:payment", "stage", {{"equals", "automatic"}})) << program.log();
  ASSERT_TRUE(waitOk(d, "automaticPayment", "opened", {{"equals", true}}, 10000));
  const auto orders = received(service, "POST", "/client/orders");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(field(orders[0], "planId"), "m1");
  EXPECT_EQ(orders[0].object().at("paymentProtocol").to_number<int>(), 3);
  EXPECT_EQ(orders[0].header("authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(orders[0].header("x-device-id"), field(registrations[0], "deviceId"));
  // The payment page went to the browser, once.
  ASSERT_TRUE(spinUntil([&] { return !lines(dir / "opened").empty(); }, 20000)) << program.log();
  EXPECT_EQ(lines(dir / "opened"), std::vector<std::string>{payUrl});
  EXPECT_TRUE(d.get("automaticAmount", "text").toString().startsWith("Monthly "));
  EXPECT_FALSE(d.get("paymentLaunchFailedText", "visible").toBool());
  shot(d, dir, "account-automatic-payment");

  // Closed before the payment came: the order is checked at once, and again after the service has
  // it paid, with no dialog open.
  const size_t checksBefore = service.count("/client/orders/O-77");
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "closeAutomatic"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "ctx:payment", "stage", {{"equals", ""}}, 10000));
  ASSERT_TRUE(
      spinUntil([&] { return service.count("/client/orders/O-77") > checksBefore; }, 20000))
      << program.log();
  EXPECT_EQ(d.get("ctx:auth", "phase").toString(), "pending");
  const size_t heartbeatsBeforePaid = service.count("/client/heartbeat");
  service.paidOrders.insert("O-77");
  const QJsonObject active = d.wait("ctx:auth", "phase", {{"equals", "authorized"}}, 40000);
  ASSERT_TRUE(active.value("ok").toBool()) << text(active) << program.log();
  for (const auto& check : received(service, "GET", "/client/orders/O-77")) {
    EXPECT_EQ(check.header("authorization").rfind("Bearer ", 0), 0u);
    EXPECT_EQ(check.header("x-device-id"), field(registrations[0], "deviceId"));
  }
  // The paid check was followed by a heartbeat that activated the account.
  EXPECT_GT(service.count("/client/heartbeat"), heartbeatsBeforePaid);
  EXPECT_EQ(lines(dir / "opened").size(), 1u);
  ASSERT_TRUE(waitOk(d, "ctx:shell", "hasProfile", {{"equals", true}}, 90000)) << program.log();
  EXPECT_EQ(service.count("/client/profile"), 1u);
  toPage(d, "account");
  EXPECT_TRUE(waitOk(d, "status", "text", {{"equals", "Authorization active"}}, 30000));

  // A monitored order opens nothing; paid while its dialog is open, the dialog closes and says so.
  service.route("POST", "/client/orders",
                orderReply({{"orderNo", "O-78"},
                            {"paymentMode", "vmq_monitor"},
                            {"payableCents", 991},
                            {"expiresAt", "2099-01-01T00:00:00Z"}}));
  ASSERT_TRUE(waitOk(d, "planCard", "visible", {{"equals", true}}));
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "planCard"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "ctx:payment", "stage", {{"equals", "automatic"}})) << program.log();
  service.paidOrders.insert("O-78");
  const QJsonObject confirmed = d.wait("ctx:payment", "stage", {{"equals", ""}}, 40000);
  ASSERT_TRUE(confirmed.value("ok").toBool()) << text(confirmed) << program.log();
  EXPECT_TRUE(waitOk(d, "snackText", "text",
                     {{"equals", "Payment confirmed. Your plan has been activated or renewed "
                                 "automatically."}},
                     10000));
  EXPECT_GE(service.count("/client/orders/O-78"), 1u);
  EXPECT_EQ(lines(dir / "opened").size(), 1u);
}

// A forgotten password is reset from the sign-in form: a mistyped confirmation is said and sends
// nothing; the reset signs in with the new password. The provider's announcement of the heartbeat
// shows on the dashboard, trimmed, and goes once the service says it has ended.
TEST(VeloraAccountEndToEnd, AResetPasswordSignsInAndTheAnnouncementShowsUntilItEnds) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  if (!haveKeyring()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  auto& service = account.service;
  service.accounts["fay"] = fakes::FakeAccountService::Account{"old-pw"};
  service.profileText = directProfile(e2e::FreePort());
  service.announcement = boost::json::object{{"title", " Maintenance "},
                                             {"body", "  Nodes in one region restart tonight. "},
                                             {"endsAt", "2099-01-01T00:00:00Z"}};
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  Program program(dir, service, account.caFile);
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(waitOk(d, "gate", "screen", {{"equals", "signIn"}}, 90000)) << program.log();

  d.ask({{"op", "set"}, {"target", "usernameField"}, {"prop", "text"}, {"value", "fay"}});
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "forgotPassword"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "resetUser", "visible", {{"equals", true}}, 10000));
  // The dialog takes the form's user name.
  EXPECT_EQ(d.get("resetUser", "text").toString(), "fay");
  d.ask({{"op", "set"}, {"target", "resetPassword"}, {"prop", "text"}, {"value", "new-pw-1"}});
  d.ask({{"op", "set"}, {"target", "resetConfirmPassword"}, {"prop", "text"}, {"value", "new-pw-2"}});
  ASSERT_TRUE(waitOk(d, "resetError", "visible", {{"equals", true}}, 10000));
  EXPECT_EQ(d.get("resetError", "text").toString(), "The passwords do not match.");
  EXPECT_FALSE(d.get("resetConfirm", "enabled").toBool());
  d.ask({{"op", "click"}, {"target", "resetConfirm"}});
  EXPECT_EQ(service.count("/client/forgot-password"), 0u);
  shot(d, dir, "sign-in-reset-password-mismatch");

  d.ask({{"op", "set"}, {"target", "resetConfirmPassword"}, {"prop", "text"}, {"value", "new-pw-1"}});
  ASSERT_TRUE(waitOk(d, "resetConfirm", "enabled", {{"equals", true}}, 10000));
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "resetConfirm"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "gate", "screen", {{"equals", "home"}}, 90000)) << program.log();
  const auto resets = received(service, "POST", "/client/forgot-password");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(field(resets[0], "username"), "fay");
  EXPECT_EQ(field(resets[0], "password"), "new-pw-1");
  EXPECT_EQ(field(resets[0], "deviceId").size(), 22u);
  EXPECT_FALSE(resets[0].object().contains("oldPassword"));
  EXPECT_EQ(service.accounts["fay"].password, "new-pw-1");
  EXPECT_EQ(service.count("/client/login"), 0u);
  EXPECT_EQ(d.get("ctx:auth", "phase").toString(), "authorized");
  EXPECT_EQ(d.get("ctx:auth", "username").toString(), "fay");

  // The announcement on the dashboard.
  ASSERT_TRUE(waitOk(d, "announcement", "visible", {{"equals", true}}, 30000)) << program.log();
  EXPECT_EQ(d.get("announcement/announcementTitle", "text").toString(), "Maintenance");
  EXPECT_EQ(d.get("announcement/announcementBody", "text").toString(),
            "Nodes in one region restart tonight.");
  shot(d, dir, "dashboard-announcement");

  // The service says it has ended: after a refresh the dashboard has none.
  service.announcement = boost::json::object{{"title", "Maintenance"},
                                             {"body", "Nodes in one region restart tonight."},
                                             {"endsAt", "2000-01-01T00:00:00Z"}};
  toPage(d, "account");
  ASSERT_TRUE(waitOk(d, "refresh", "visible", {{"equals", true}}));
  const size_t heartbeats = service.count("/client/heartbeat");
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "refresh"}}).value("ok").toBool());
  ASSERT_TRUE(spinUntil([&] { return service.count("/client/heartbeat") > heartbeats; }, 30000));
  ASSERT_TRUE(waitOk(d, "refresh", "loading", {{"equals", false}}, 30000));
  toPage(d, "dashboard");
  EXPECT_TRUE(waitOk(d, "announcement", "visible", {{"equals", false}}, 30000));
}

// Support without an account: the dialog of the sign-in form loads nothing before the first
// message, which goes with the contact name; the service's support token then reads and writes the
// public thread, with no contact name any more. After the sign-in the account page's support talks
// as the account.
TEST(VeloraAccountEndToEnd, SupportWithoutAnAccountKeepsItsThreadByToken) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  if (!haveKeyring()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  auto& service = account.service;
  service.accounts["gus"] = fakes::FakeAccountService::Account{"pw-g"};
  service.profileText = directProfile(e2e::FreePort());
  writePreferences(dir, firstRunConfig(e2e::FreePort()));
  Program program(dir, service, account.caFile);
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(waitOk(d, "gate", "screen", {{"equals", "signIn"}}, 90000)) << program.log();

  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "signInSupport"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "supportDialog", "opened", {{"equals", true}}, 10000));
  ASSERT_TRUE(waitOk(d, "supportDialog", "loading", {{"equals", false}}, 10000));
  EXPECT_EQ(d.get("supportEmpty", "text").toString(),
            "No messages yet. Write to us and we will answer here.");
  EXPECT_TRUE(d.get("supportContact", "visible").toBool());
  EXPECT_FALSE(d.get("supportSend", "enabled").toBool());
  size_t supportRequests = 0;
  for (const auto& r : service.requests) supportRequests += r.path.rfind("/client/support", 0) == 0;
  EXPECT_EQ(supportRequests, 0u);

  // A message without a contact name cannot be sent.
  d.ask({{"op", "set"}, {"target", "supportMessage"}, {"prop", "text"}, {"value", "I cannot pay"}});
  EXPECT_FALSE(d.get("supportSend", "enabled").toBool());
  d.ask({{"op", "set"}, {"target", "supportContact"}, {"prop", "text"}, {"value", " Gus "}});
  ASSERT_TRUE(waitOk(d, "supportSend", "enabled", {{"equals", true}}, 10000));
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "supportSend"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "supportThread", "count", {{"equals", 1}}, 30000)) << program.log();
  const auto firsts = received(service, "POST", "/client/support/public");
  ASSERT_EQ(firsts.size(), 1u);
  EXPECT_EQ(field(firsts[0], "contactName"), "Gus");
  EXPECT_EQ(field(firsts[0], "message"), "I cannot pay");
  EXPECT_EQ(firsts[0].header("authorization"), "");
  ASSERT_EQ(service.supportTokens.size(), 1u);
  const std::string token = service.supportTokens.begin()->first;
  const auto reads = received(service, "GET", "/client/support/public");
  ASSERT_GE(reads.size(), 1u);
  EXPECT_EQ(reads.back().header("x-support-token"), token);
  // The sent message left the field; the contact name is now fixed.
  EXPECT_EQ(d.get("supportMessage", "text").toString(), "");
  EXPECT_FALSE(d.get("supportContact", "enabled").toBool());

  // The support side answers; the next message goes with the token alone.
  service.thread.emplace_back("agent", "We will look into it.");
  d.ask({{"op", "set"}, {"target", "supportMessage"}, {"prop", "text"}, {"value", "Thank you"}});
  ASSERT_TRUE(waitOk(d, "supportSend", "enabled", {{"equals", true}}, 10000));
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "supportSend"}}).value("ok").toBool());
  ASSERT_TRUE(waitOk(d, "supportThread", "count", {{"equals", 3}}, 30000)) << program.log();
  const auto seconds = received(service, "POST", "/client/support/public/messages");
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_EQ(seconds[0].header("x-support-token"), token);
  EXPECT_EQ(field(seconds[0], "message"), "Thank you");
  EXPECT_FALSE(seconds[0].object().contains("contactName"));
  EXPECT_EQ(received(service, "POST", "/client/support/public").size(), 1u);
  // The thread in order, the user's own messages apart from the support side's.
  const std::vector<std::pair<QString, bool>> shown = {
      {"I cannot pay", true}, {"We will look into it.", false}, {"Thank you", true}};
  for (size_t i = 0; i < shown.size(); ++i) {
    const QString bubble = QStringLiteral("supportBubble%1").arg(i);
    EXPECT_EQ(d.get(bubble + "/body", "text").toString(), shown[i].first) << i;
    EXPECT_EQ(d.get(bubble, "mine").toBool(), shown[i].second) << i;
  }
  shot(d, dir, "sign-in-public-support-thread");
  d.ask({{"op", "call"}, {"target", "supportDialog"}, {"method", "close"}, {"args", QJsonArray{}}});
  ASSERT_TRUE(waitOk(d, "supportDialog", "visible", {{"equals", false}}, 10000));

  // Signed in, support is the account's: bearer token and device id, no support token.
  signIn(d, "gus", "pw-g");
  ASSERT_TRUE(waitOk(d, "gate", "screen", {{"equals", "home"}}, 90000)) << program.log();
  EXPECT_EQ(service.count("/client/login"), 1u);
  toPage(d, "account");
  ASSERT_TRUE(waitOk(d, "contactSupport", "visible", {{"equals", true}}));
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "contactSupport"}}).value("ok").toBool());
  ASSERT_TRUE(spinUntil(
      [&] { return !received(service, "GET", "/client/support/messages").empty(); }, 30000))
      << program.log();
  const auto accountReads = received(service, "GET", "/client/support/messages");
  EXPECT_EQ(accountReads[0].header("authorization").rfind("Bearer tok-", 0), 0u);
  EXPECT_FALSE(accountReads[0].header("x-device-id").empty());
  EXPECT_EQ(accountReads[0].header("x-support-token"), "");
  EXPECT_TRUE(waitOk(d, "supportThread", "count", {{"equals", 3}}, 30000));
}

}  // namespace

namespace {

// A web server of one file that the core fetches a provider from: answers every GET with the
// current body, counts the requests, and, while hold is set, keeps its answers until release().
class ProviderServer {
 public:
  ProviderServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->peek(1 << 16).contains("\r\n\r\n") || s->property("seen").toBool()) return;
          s->setProperty("seen", true);
          ++requests;
          if (hold) {
            held_.emplace_back(s);
          } else {
            answer(s);
          }
        });
      }
    });
  }
  QString url() const {
    return QStringLiteral("http://127.0.0.1:%1/provider.yaml").arg(server_.serverPort());
  }
  void release() {
    hold = false;
    for (auto& s : held_) {
      if (s) answer(s);
    }
    held_.clear();
  }
  size_t heldCount() const { return held_.size(); }

  std::string body;
  bool hold = false;
  int requests = 0;

 private:
  void answer(QTcpSocket* s) {
    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nContent-Length: " +
             QByteArray::number(static_cast<qsizetype>(body.size())) +
             "\r\nConnection: close\r\n\r\n" + QByteArray::fromStdString(body));
    s->disconnectFromHost();
  }
  QTcpServer server_;
  std::vector<QPointer<QTcpSocket>> held_;
};

std::string providerBody(const std::vector<std::string>& names) {
  std::string out = "proxies:\n";
  for (const auto& n : names) {
    out += "  - {name: " + n + ", type: socks5, server: 127.0.0.1, port: 9}\n";
  }
  return out;
}

// The texts of a provider item's chips (its age, then its count); one empty text without chips.
std::vector<std::string> chipTexts(Driver& d, const QString& item) {
  std::vector<std::string> out;
  for (int i = 0; i < 4; ++i) {
    const QJsonValue label = d.get(item + QStringLiteral("/chip%1").arg(i), "label");
    if (!label.isString()) break;
    out.push_back(label.toString().toStdString());
  }
  if (out.empty()) out.push_back("");
  return out;
}

// The proxies of a group as the core reports them (empty while it has no such group).
QJsonArray groupProxies(Driver& d, const QString& group) {
  for (const auto& g : d.command("groups").toArray()) {
    if (g.toObject().value("name") == group) return g.toObject().value("all").toArray();
  }
  return {};
}

// The account's profile takes its proxies from a provider on a web address. On the proxies page's
// providers sheet the user updates it from its menu: the item shows the update running while the
// web server holds its answer, and once it came the item and the profile's group hold the new
// proxies.
TEST(VeloraAccountEndToEnd, AProviderUpdatedFromItsMenuShowsItRunsAndBringsTheNewProxies) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  auto& service = account.service;
  ProviderServer web;
  web.body = providerBody({"pool-a"});
  service.accounts["hal"] = fakes::FakeAccountService::Account{"pw-h"};
  const int mixedPort = e2e::FreePort();
  service.profileText = "mixed-port: " + std::to_string(mixedPort) +
                        "\nproxy-providers:\n  remote:\n    type: http\n    url: " +
                        web.url().toStdString() +
                        "\n    path: ./providers/remote.yaml\n    interval: 86400\n"
                        "proxy-groups:\n  - {name: Pool, type: select, use: [remote]}\n"
                        // The core's own downloads follow the rules: the provider's server is
                        // reached directly (the provider's proxies lead nowhere).
                        "rules:\n  - MATCH,DIRECT\n";
  writePreferences(dir, firstRunConfig(mixedPort));
  Program program(dir, service, account.caFile, {.keyring = false});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(signInToHome(d, "hal", "pw-h")) << program.log();
  ASSERT_TRUE(waitOk(d, "ctx:shell", "hasProfile", {{"equals", true}}, 60000)) << program.log();
  ASSERT_TRUE(spinUntil([&] { return groupProxies(d, "Pool") == QJsonArray{"pool-a"}; }, 60000))
      << text(d.command("groups")) << program.log();
  const int fetchesBefore = web.requests;
  EXPECT_GE(fetchesBefore, 1);

  toPage(d, "proxies");
  ASSERT_TRUE(waitOk(d, "openProviders", "visible", {{"equals", true}}, 30000)) << program.log();
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "openProviders"}}).value("ok").toBool());
  // Once the sheet has slid in.
  ASSERT_TRUE(waitOk(d, "providersSheet", "slide", {{"equals", 1}}, 10000));
  ASSERT_TRUE(waitOk(d, "provider:remote", "visible", {{"equals", true}}, 10000));
  EXPECT_EQ(chipTexts(d, "provider:remote").back(), "1 proxy");

  // The update, from the item's menu, while the web server holds its answer.
  web.body = providerBody({"pool-a", "pool-b"});
  web.hold = true;
  const QJsonObject menu = d.ask({{"op", "click"}, {"target", "provider:remote/providerMenu"}});
  ASSERT_TRUE(menu.value("ok").toBool()) << text(menu);
  ASSERT_TRUE(waitOk(d, "menu:sync", "visible", {{"equals", true}}, 10000));
  const QJsonObject sync = d.ask({{"op", "click"}, {"target", "menu:sync"}});
  ASSERT_TRUE(sync.value("ok").toBool()) << text(sync);
  ASSERT_TRUE(spinUntil([&] { return web.heldCount() == 1; }, 30000))
      << program.log();
  const QJsonObject running = d.wait("provider:remote/providerUpdating", "visible", {{"equals", true}}, 10000);
  EXPECT_TRUE(running.value("ok").toBool()) << text(running) << program.log();
  shot(d, dir, "proxies-provider-updating");
  EXPECT_EQ(web.requests, fetchesBefore + 1);

  web.release();
  ASSERT_TRUE(spinUntil(
      [&] { return groupProxies(d, "Pool") == QJsonArray{"pool-a", "pool-b"}; }, 60000))
      << text(d.command("groups")) << program.log();
  EXPECT_TRUE(spinUntil([&] { return chipTexts(d, "provider:remote").back() == "2 proxies"; },
                        30000))
      << chipTexts(d, "provider:remote").back();
  // The running indicator has gone (its item is replaced by the menu).
  EXPECT_TRUE(spinUntil(
      [&] { return !d.get("provider:remote/providerUpdating", "visible").toBool(); }, 30000));
  EXPECT_EQ(web.requests, fetchesBefore + 1);
}

}  // namespace
