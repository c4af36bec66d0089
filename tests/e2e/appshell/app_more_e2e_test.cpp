// The program's test build under Xvfb, signed in against the fake account service with the real
// core: a profile's own script applied to what the core runs, and a group icon given inline as a
// data URL drawn on the proxies page.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <filesystem>
#include <string>

#include "app/database/database.h"
#include "app/models/profile.h"
#include "tests/e2e/app/app_fixture.h"
#include "tests/e2e/app_driver.h"
#include "tests/e2e/xserver.h"

namespace {

using namespace velora::e2e::app_fixture;
namespace models = velora::models;
namespace database = velora::database;
namespace fakes = velora::fakes;

#define SKIP_WITHOUT_PROGRAMS()                                                  \
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started"; \
  for (const char* p : {"dbus-run-session", "gnome-keyring-daemon"})              \
    if (!velora::e2e::HaveProgram(p)) GTEST_SKIP() << p << " not installed"

// The names of the profile's groups the proxies page lists (the engine's own GLOBAL left out),
// once it lists some; none when none came in time.
std::string groupNames(Driver& d, int limitMs) {
  QStringList names;
  spinUntil(
      [&] {
        names.clear();
        for (const auto& g : d.command("groups").toArray()) {
          const QString name = g.toObject().value("name").toString();
          if (name != "GLOBAL") names << name;
        }
        return !names.isEmpty();
      },
      limitMs);
  return names.join(", ").toStdString();
}

// Signs in and waits for the account's profile to be applied.
void signInAndApply(Program& program, const QString& user, const QString& password) {
  Driver& d = program.driver;
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool())
      << program.log();
  signIn(d, user, password);
  ASSERT_TRUE(d.wait("gate", "screen", {{"equals", "home"}}, 90000).value("ok").toBool())
      << program.log();
  ASSERT_TRUE(d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000).value("ok").toBool())
      << program.log();
}

// The account's profile of an earlier run kept with a script override: its row names the
// script, whose text lies in the data folder. The account's new profile text is applied through
// the script: the page lists the group the script adds, not the profile's own.
TEST(VeloraProgram, TheAccountProfilesScriptShapesTheGroupsTheCoreRuns) {
  SKIP_WITHOUT_PROGRAMS();
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["sam"] = fakes::FakeAccountService::Account{"pw-s"};
  const int mixedPort = velora::e2e::FreePort();
  account.service.profileText = "mixed-port: " + std::to_string(mixedPort) +
                                "\nproxies: []\n"
                                "proxy-groups:\n"
                                "  - {name: Plain, type: select, proxies: [DIRECT]}\n"
                                "rules:\n  - MATCH,Plain\n";
  // The list layout, whose group headers name the groups.
  models::Config config = firstRunConfig(mixedPort);
  config.proxiesStyleProps.type = models::ProxiesType::list;
  writePreferences(dir, config);

  const std::filesystem::path data = dir.path / "data/Velora";
  models::Script script;
  script.id = 7001;
  script.label = "Reshape";
  std::filesystem::create_directories(data / "scripts");
  velora::e2e::WriteFile(models::path(script, data.string()),
                         "function main(config) {\n"
                         "  config['proxy-groups'] = [{name: 'Scripted ' + config.rules.length,\n"
                         "                             type: 'select', proxies: ['DIRECT']}];\n"
                         "  config.rules = ['MATCH,Scripted 1'];\n"
                         "  return config;\n"
                         "}\n");
  models::Profile kept;
  kept.id = 7002;
  kept.label = "Pondel";
  kept.overwriteType = models::OverwriteType::script;
  kept.scriptId = script.id;
  {
    database::Database db((data / "database.sqlite").string());
    ASSERT_TRUE(db.restore({kept}, {script}, {}, {}, {}));
  }

  Program program(dir, account.service, account.caFile);
  ASSERT_TRUE(program.connected) << program.log();
  signInAndApply(program, "sam", "pw-s");
  if (HasFatalFailure()) return;
  Driver& d = program.driver;
  // The kept profile took the account's text; the core runs the script's answer.
  EXPECT_EQ(d.command("state").toObject().value("currentProfileId").toInteger(), kept.id);
  EXPECT_EQ(groupNames(d, 60000), "Scripted 1") << program.log();
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"proxies"}}});
  ASSERT_TRUE(d.wait("home", "currentPage", {{"equals", "proxies"}}, 10000).value("ok").toBool());
  const QJsonObject shown =
      d.wait("groupHeader:Scripted 1/groupName", "visible", {{"equals", true}}, 30000);
  EXPECT_TRUE(shown.value("ok").toBool()) << text(shown) << program.log();
}

// A group whose icon is an inline data URL: its picture is decoded and drawn in the group's
// header, not the placeholder; one whose data does not decode draws no picture (it is handed on
// as an address).
TEST(VeloraProgram, AGroupsDataUrlIconIsDrawnAndADamagedOneIsNot) {
  SKIP_WITHOUT_PROGRAMS();
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["ida"] = fakes::FakeAccountService::Account{"pw-i"};
  const int mixedPort = velora::e2e::FreePort();
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
      "<rect width=\"16\" height=\"16\" fill=\"#2a9d8f\"/></svg>";
  const std::string good =
      "data:image/svg+xml;base64," + QByteArray::fromStdString(svg).toBase64().toStdString();
  account.service.profileText = "mixed-port: " + std::to_string(mixedPort) +
                                "\nproxies: []\n"
                                "proxy-groups:\n"
                                "  - {name: Inline, type: select, proxies: [DIRECT], icon: \"" +
                                good +
                                "\"}\n"
                                "  - {name: Damaged, type: select, proxies: [DIRECT], icon: "
                                "\"data:image/png;base64,%%%not-base64\"}\n"
                                "rules:\n  - MATCH,Inline\n";
  // The list layout with icons alone, whose group headers draw the groups' icons.
  models::Config config = firstRunConfig(mixedPort);
  config.proxiesStyleProps.type = models::ProxiesType::list;
  config.proxiesStyleProps.iconStyle = models::ProxiesIconStyle::icon;
  writePreferences(dir, config);
  Program program(dir, account.service, account.caFile);
  ASSERT_TRUE(program.connected) << program.log();
  signInAndApply(program, "ida", "pw-i");
  if (HasFatalFailure()) return;
  Driver& d = program.driver;
  EXPECT_EQ(groupNames(d, 60000), "Inline, Damaged") << program.log();
  d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"proxies"}}});
  ASSERT_TRUE(d.wait("home", "currentPage", {{"equals", "proxies"}}, 10000).value("ok").toBool());
  const QJsonObject drawn =
      d.wait("groupHeader:Inline/groupIconOnly", "pictureShown", {{"equals", true}}, 30000);
  EXPECT_TRUE(drawn.value("ok").toBool()) << text(drawn) << program.log();
  const QJsonObject damaged =
      d.wait("groupHeader:Damaged/groupIconOnly", "visible", {{"equals", true}}, 30000);
  EXPECT_TRUE(damaged.value("ok").toBool()) << text(damaged);
  // What each header draws, as the program reports it.
  const auto drawnOf = [&](const char* target, const char* prop) {
    const QJsonValue v = d.get(target, prop);
    return v.isBool() ? std::string(v.toBool() ? "yes" : "no") : "not read: " + text(v);
  };
  EXPECT_EQ(drawnOf("groupHeader:Damaged/groupIconOnly", "pictureShown"), "no");
  EXPECT_EQ(drawnOf("groupHeader:Inline/groupIconOnly", "placeholderShown"), "no");
  const QJsonObject r =
      d.ask({{"op", "shot"}, {"file", shotsDir(dir) + "/proxies-group-data-url-icon.png"}});
  EXPECT_TRUE(r.value("ok").toBool()) << text(r);
}

// A plan's title on the account page: cut after two lines only when it does not fit, and only a
// cut title offers its full text in a tooltip.
TEST(VeloraProgram, APlansTitleOffersATooltipOnlyWhenItIsCut) {
  SKIP_WITHOUT_PROGRAMS();
  struct Case {
    const char* what;
    std::string name;
    bool cut;
  };
  std::string longName;
  for (int i = 0; i < 12; ++i) longName += "Unlimited traffic on every route ";
  longName += "end";
  const Case cases[] = {{"a short title", "Quarterly", false}, {"a long title", longName, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Account account(dir);
    ASSERT_TRUE(account.started);
    account.service.accounts["tao"] = fakes::FakeAccountService::Account{"pw-t"};
    const int mixedPort = velora::e2e::FreePort();
    account.service.profileText = directProfile(mixedPort);
    const std::string name = c.name;
    account.service.route("GET", "/client/plans", [name](const auto&) {
      return fakes::FakeAccountService::jsonReply(
          200, boost::json::object{{"items", boost::json::array{boost::json::object{
                                                 {"id", "q1"},
                                                 {"name", name},
                                                 {"duration_days", 90},
                                                 {"price_cents", 2490}}}}});
    });
    writePreferences(dir, firstRunConfig(mixedPort));
    Program program(dir, account.service, account.caFile);
    ASSERT_TRUE(program.connected) << program.log();
    signInAndApply(program, "tao", "pw-t");
    if (HasFatalFailure()) return;
    Driver& d = program.driver;
    d.ask({{"op", "call"}, {"target", "home"}, {"method", "toPage"}, {"args", QJsonArray{"account"}}});
    ASSERT_TRUE(d.wait("planTitle", "visible", {{"equals", true}}, 30000).value("ok").toBool())
        << program.log();
    ASSERT_TRUE(d.wait("planTitle", "cut", {{"equals", c.cut}}, 10000).value("ok").toBool())
        << text(d.get("planTitle", "cut"));
    EXPECT_EQ(d.get("planTitle", "text").toString().toStdString(), c.name);
    EXPECT_EQ(d.get("planTitle", "truncated").toBool(), c.cut);
    // A long press asks for the tooltip: it opens only over a cut title.
    const QJsonObject asked =
        d.ask({{"op", "call"}, {"target", "planTitle"}, {"method", "showTooltip"}});
    EXPECT_EQ(asked.value("value").toBool(), c.cut) << text(asked);
    const QJsonObject tip = d.wait("planTitle", "tooltipShown", {{"equals", c.cut}}, 10000);
    EXPECT_TRUE(tip.value("ok").toBool()) << text(tip);
    if (c.cut) {
      const QJsonObject r =
          d.ask({{"op", "shot"}, {"file", shotsDir(dir) + "/account-plan-title-tooltip.png"}});
      EXPECT_TRUE(r.value("ok").toBool()) << text(r);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return velora::e2e::app_fixture::runOnOwnDisplay(argc, argv, &gDisplay);
}
