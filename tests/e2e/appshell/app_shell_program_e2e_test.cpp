// The start of the real program (the test build of Velora on a private X server with a window
// manager) from stored data that an earlier run or an older version left: the older layout of the
// settings, a damaged member of them, data it must refuse, the language chosen in them and the
// launch at login they ask for. Each test prepares the data folder, starts the program, reads
// what its window shows through the test build's remote control, and reads back what it stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "app/database/sqlite.h"
#include "app/models/codec.h"
#include "app/models/config.h"
#include "tests/e2e/appshell/shell_program.h"
#include "tests/e2e/xserver.h"

namespace {

using namespace velora;
using e2e::Driver;
using e2e::TempDir;
using e2e::text;
using e2e::shell::Account;
using e2e::shell::member;
using e2e::shell::Program;
using e2e::shell::readFile;
using e2e::shell::storedConfig;
using e2e::shell::storedPreferences;
namespace json = boost::json;

std::string gDisplay;

// Settings of a run whose disclaimer was accepted, as JSON, with nothing that needs the
// geographic databases and the core's resolver on a free loopback port.
json::object acceptedConfig(int mixedPort) {
  models::Config config;
  config.appSettingProps.disclaimerAccepted = true;
  config.patchBrannocConfig.mixedPort = mixedPort;
  auto& dns = config.patchBrannocConfig.dns;
  dns.listen = "127.0.0.1:" + std::to_string(e2e::FreePort(e2e::Listen::kTcpAndUdp));
  dns.nameserverPolicy = {};
  dns.fallbackFilter.geoip = false;
  dns.fallbackFilter.geosite.clear();
  return json::parse(models::toJson(config)).as_object();
}

// The preferences of the current version holding the settings object.
json::object currentPreferences(const json::object& config) {
  return json::object{{"version", 1}, {"config", json::serialize(config)}};
}

std::vector<std::string> rowsOf(const std::string& db, const std::string& sql,
                                const std::string& column) {
  std::vector<std::string> out;
  auto c = database::Connection::open(db);
  if (!c) return out;
  auto rows = (*c)->query(sql);
  if (!rows) return out;
  for (const auto& row : *rows) {
    const auto* v = row.get(column);
    out.push_back(v ? database::sqlValueText(*v) : "<none>");
  }
  return out;
}

#define SKIP_WITHOUT_DISPLAY() \
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started"

// An older version's settings: the sections under their old names, a profile, a rule and a
// script inside the object with text ids, the engine settings kept apart under "brannoc_config",
// no version. The start converts them: the settings under their new names (the language and the
// proxies' style among them), the engine settings inside them, the profile, rule and script in
// the database and the data folder under new ids, version 1; the window shows the old settings'
// language.
TEST(ShellStart, AnOlderLayoutIsMigratedStoredAndShown) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  const int mixedPort = e2e::FreePort();
  const json::object legacy{
      {"proxiesStyle", {{"type", "list"}, {"layout", "tight"}}},
      {"appSetting",
       {{"disclaimerAccepted", true}, {"locale", "zh_CN"}, {"recoveryStrategy", "override"}}},
      {"profiles",
       json::array{{{"id", "old-7"},
                    {"label", "Legacy work"},
                    {"url", ""},
                    {"autoUpdateDuration", 86400000000},
                    {"overwrite",
                     {{"type", "standard"},
                      {"standardOverwrite",
                       {{"addedRules", json::array{{{"id", "added-1"},
                                                    {"value", "DOMAIN,added.example,DIRECT"}}}},
                        {"disabledRuleIds", json::array{"rule-1", "never-seen"}}}}}}}}},
      {"currentProfileId", "old-7"},
      {"rules", json::array{{{"id", "rule-1"}, {"value", "DOMAIN-SUFFIX,example.com,REJECT"}}}},
      {"scripts", json::array{{{"id", "script-1"},
                               {"label", "Tidy"},
                               {"content", "function main(c){return c}"}}}},
  };
  e2e::shell::writePreferences(
      dir, json::object{{"config", json::serialize(legacy)},
                        {"brannoc_config", json::serialize(json::object{{"mixed-port", mixedPort}})}});
  const auto data = e2e::shell::dataDir(dir);
  std::filesystem::create_directories(data / "profiles");
  const std::string profileText = "proxies: []\nrules:\n  - MATCH,DIRECT\n";
  e2e::WriteFile((data / "profiles/old-7.yaml").string(), profileText);

  Program program(dir, gDisplay, account);
  ASSERT_TRUE(program.connected) << program.log();
  ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000)) << program.log();
  // The old settings' language, not the desktop's English.
  EXPECT_EQ(program.textOf("signInButton").toStdString(), "登录");
  const QJsonObject state = program.state();
  EXPECT_EQ(state.value("mixedPort").toInt(), mixedPort) << text(state);
  EXPECT_EQ(state.value("profiles").toInt(), 1) << text(state);
  const qint64 current = state.value("currentProfileId").toInteger();
  EXPECT_GT(current, 0) << text(state);

  // Stored: version 1, the engine settings moved in, the sections under their new names.
  auto prefs = storedPreferences(dir);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(member(*prefs, {"version"}), std::optional<json::value>(1));
  EXPECT_FALSE(prefs->contains("brannoc_config")) << json::serialize(*prefs);
  auto config = storedConfig(dir);
  ASSERT_TRUE(config) << json::serialize(*prefs);
  EXPECT_EQ(member(*config, {"patchBrannocConfig", "mixed-port"}),
            std::optional<json::value>(mixedPort));
  EXPECT_EQ(member(*config, {"proxiesStyleProps", "type"}), std::optional<json::value>("list"));
  EXPECT_EQ(member(*config, {"proxiesStyleProps", "layout"}), std::optional<json::value>("tight"));
  EXPECT_EQ(member(*config, {"appSettingProps", "locale"}), std::optional<json::value>("zh_CN"));
  EXPECT_EQ(member(*config, {"appSettingProps", "restoreStrategy"}),
            std::optional<json::value>("override"));
  EXPECT_EQ(member(*config, {"currentProfileId"}), std::optional<json::value>(current));

  // The database holds the profile under its new id, the rules, and the links of the global
  // rule, the added rule and the disabled one (the unknown disabled id made none).
  const std::string db = (data / "database.sqlite").string();
  EXPECT_EQ(rowsOf(db, "SELECT id FROM profiles", "id"),
            std::vector<std::string>{std::to_string(current)});
  EXPECT_EQ(rowsOf(db, "SELECT label FROM profiles", "label"),
            std::vector<std::string>{"Legacy work"});
  EXPECT_EQ(rowsOf(db, "SELECT content FROM rules ORDER BY content", "content"),
            (std::vector<std::string>{"added.example", "example.com"}));
  EXPECT_EQ(rowsOf(db, "SELECT scene FROM profile_rule_mapping ORDER BY scene", "scene").size(),
            3u);
  const auto scripts = rowsOf(db, "SELECT id FROM scripts", "id");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(readFile((data / "scripts" / (scripts[0] + ".js")).string()),
            "function main(c){return c}");
  // The profile's file under the new id.
  EXPECT_EQ(readFile((data / "profiles" / (std::to_string(current) + ".yaml")).string()),
            profileText);
}

// The language of the texts: the one the settings name, else the desktop's; both shown in the
// window's sign-in form and in the tray's menu.
TEST(ShellStart, TheStoredLanguageOrTheDesktopsChoosesTheTexts) {
  SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::string lang, language;
    std::string signIn, autoLaunch, loaded;
  };
  const Case cases[] = {
      {"stored Chinese on an English desktop", "zh_CN", "en_US.UTF-8", "en", "登录", "开机自启",
       "zh_CN"},
      {"a Chinese desktop", std::nullopt, "zh_CN.UTF-8", "zh_CN", "登录", "开机自启", "zh_CN"},
      {"stored English on a Chinese desktop", "en", "zh_CN.UTF-8", "zh_CN", "Sign in",
       "Auto launch", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Account account(dir);
    ASSERT_TRUE(account.started);
    json::object config = acceptedConfig(e2e::FreePort());
    if (c.setting) config["appSettingProps"].as_object()["locale"] = *c.setting;
    e2e::shell::writePreferences(dir, currentPreferences(config));
    Program program(dir, gDisplay, account, {.lang = c.lang, .language = c.language});
    ASSERT_TRUE(program.connected) << program.log();
    ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000))
        << program.log();
    EXPECT_EQ(program.textOf("signInButton").toStdString(), c.signIn);
    if (c.setting == std::optional<std::string>("zh_CN")) {
      program.driver.ask(
          {{"op", "shot"}, {"file", e2e::shell::shotsDir(dir) + "/sign-in-stored-chinese.png"}});
    }
    QStringList labels;
    e2e::spinUntil(
        [&] {
          labels.clear();
          for (const auto& item : program.driver.command("tray").toObject().value("items").toArray())
            labels << item.toObject().value("label").toString();
          return labels.contains(QString::fromStdString(c.autoLaunch));
        },
        10000);
    EXPECT_TRUE(labels.contains(QString::fromStdString(c.autoLaunch))) << labels.join(", ").toStdString();
  }
}

// One damaged member of the stored settings costs only itself: it is read as its defaults with
// one warning, and every other member keeps its stored value; the next save stores the repaired
// record.
TEST(ShellStart, ADamagedSettingsMemberIsReplacedAloneAndTheRestKept) {
  SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* name;
    std::function<void(json::object&)> damage;
    const char* warning;
    // The damaged member as stored after the next save.
    std::vector<const char*> repaired;
    json::value repairedValue;
  };
  const json::array defaultWidgets{"networkSpeed",  "systemProxyButton", "tunButton",
                                   "outboundMode",  "networkDetection",  "trafficUsage",
                                   "intranetIp"};
  const Case cases[] = {
      {"an unknown dashboard widget",
       [](json::object& c) {
         c["appSettingProps"].as_object()["dashboardWidgets"] =
             json::array{"networkSpeed", "radarScreen"};
       },
       "Discarded damaged dashboard widgets and restored defaults: ",
       {"appSettingProps", "dashboardWidgets"},
       defaultWidgets},
      {"a theme mode of no kind",
       [](json::object& c) { c["themeProps"].as_object()["themeMode"] = "sepia"; },
       "Discarded damaged theme settings and restored defaults: ",
       {"themeProps", "themeMode"},
       "dark"},
      {"a TUN stack of no kind",
       [](json::object& c) {
         c["patchBrannocConfig"].as_object()["tun"].as_object()["stack"] = "paper";
       },
       "Discarded damaged tun config and restored defaults: ",
       {"patchBrannocConfig", "tun", "stack"},
       "mixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Account account(dir);
    ASSERT_TRUE(account.started);
    const int mixedPort = e2e::FreePort();
    json::object config = acceptedConfig(mixedPort);
    // Kept values beside the damage: the language, the proxies' style, the mixed port.
    config["appSettingProps"].as_object()["locale"] = "zh_CN";
    config["proxiesStyleProps"].as_object()["type"] = "list";
    c.damage(config);
    e2e::shell::writePreferences(dir, currentPreferences(config));
    Program program(dir, gDisplay, account);
    ASSERT_TRUE(program.connected) << program.log();
    // The disclaimer was accepted and stays so: the form comes, no dialog.
    ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000))
        << program.log();
    EXPECT_FALSE(program.driver.get("dialogConfirm", "visible").toBool());
    EXPECT_EQ(program.textOf("signInButton").toStdString(), "登录");
    EXPECT_EQ(program.state().value("mixedPort").toInt(), mixedPort);
    EXPECT_EQ(program.logCount(c.warning), 1) << program.log();

    // Saved: the repaired member, the kept ones.
    const std::string prefsPath = e2e::shell::preferencesPath(dir);
    const std::string before = readFile(prefsPath);
    program.minimize();
    ASSERT_TRUE(e2e::spinUntil([&] { return readFile(prefsPath) != before; }, 15000))
        << program.log();
    auto stored = storedConfig(dir);
    ASSERT_TRUE(stored);
    EXPECT_EQ(member(*stored, c.repaired), std::optional<json::value>(c.repairedValue))
        << json::serialize(*stored);
    EXPECT_EQ(member(*stored, {"appSettingProps", "locale"}), std::optional<json::value>("zh_CN"));
    EXPECT_EQ(member(*stored, {"appSettingProps", "disclaimerAccepted"}),
              std::optional<json::value>(true));
    EXPECT_EQ(member(*stored, {"proxiesStyleProps", "type"}), std::optional<json::value>("list"));
    EXPECT_EQ(member(*stored, {"patchBrannocConfig", "mixed-port"}),
              std::optional<json::value>(mixedPort));
  }
}

// A damaged application settings member resets all of it: the disclaimer is asked for again,
// while the other members keep their values.
TEST(ShellStart, AWrongTypeInTheAppSettingsResetsThatMemberWhole) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  const int mixedPort = e2e::FreePort();
  json::object config = acceptedConfig(mixedPort);
  config["appSettingProps"].as_object()["autoRun"] = "yes";
  config["proxiesStyleProps"].as_object()["type"] = "list";
  e2e::shell::writePreferences(dir, currentPreferences(config));
  Program program(dir, gDisplay, account);
  ASSERT_TRUE(program.connected) << program.log();
  ASSERT_TRUE(program.waitFor("dialogConfirm", "visible", {{"equals", true}}, 60000))
      << program.log();
  EXPECT_EQ(program.logCount("Discarded damaged app settings and restored defaults: "), 1)
      << program.log();
  const std::string before = readFile(e2e::shell::preferencesPath(dir));
  ASSERT_TRUE(program.driver.ask({{"op", "click"}, {"target", "dialogConfirm"}}).value("ok").toBool());
  ASSERT_TRUE(e2e::spinUntil(
      [&] { return readFile(e2e::shell::preferencesPath(dir)) != before; }, 15000))
      << readFile(e2e::shell::preferencesPath(dir));
  auto stored = storedConfig(dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(member(*stored, {"appSettingProps", "disclaimerAccepted"}),
            std::optional<json::value>(true));
  EXPECT_EQ(member(*stored, {"appSettingProps", "autoRun"}), std::optional<json::value>(false));
  EXPECT_EQ(member(*stored, {"proxiesStyleProps", "type"}), std::optional<json::value>("list"));
  EXPECT_EQ(member(*stored, {"patchBrannocConfig", "mixed-port"}),
            std::optional<json::value>(mixedPort));
  EXPECT_EQ(program.state().value("mixedPort").toInt(), mixedPort);
}

// Stored data the start must refuse (a newer version's, or settings that cannot be read and are
// not of the older layout): the start-up error screen with the reason, and Copy Details puts
// the reason and the trace on the clipboard and says so; the stored data is left as it was.
TEST(ShellStart, RefusedStoredDataShowsTheInitErrorScreen) {
  SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* name;
    json::object prefs;
    std::string reason;
  };
  const Case cases[] = {
      {"a newer version",
       json::object{{"version", 2}, {"config", json::serialize(acceptedConfig(7890))}},
       "Local data version 2 is newer than 1."},
      {"damaged settings",
       json::object{{"version", 1}, {"config", R"({"appSettingProps":7})"}},
       "Local data is damaged. A reset is required to fix this issue."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Account account(dir);
    ASSERT_TRUE(account.started);
    e2e::shell::writePreferences(dir, c.prefs);
    const std::string before = readFile(e2e::shell::preferencesPath(dir));
    Program program(dir, gDisplay, account);
    ASSERT_TRUE(program.connected) << program.log();
    ASSERT_TRUE(program.waitFor("initErrorTitle", "visible", {{"equals", true}}, 60000))
        << program.log();
    EXPECT_EQ(program.textOf("initErrorTitle").toStdString(), "Init Failed");
    EXPECT_EQ(program.textOf("initErrorHeadline").toStdString(),
              "The application encountered a critical error during startup and cannot continue.");
    EXPECT_EQ(program.textOf("initErrorDetails").toStdString(), c.reason);
    const std::string trace = program.textOf("initErrorTrace").toStdString();
    EXPECT_FALSE(trace.empty());
    EXPECT_FALSE(program.driver.get("initErrorSnack", "visible").toBool());
    ASSERT_TRUE(program.driver.ask({{"op", "click"}, {"target", "copyDetails"}}).value("ok").toBool());
    EXPECT_TRUE(program.waitFor("initErrorSnack", "visible", {{"equals", true}}, 10000));
    EXPECT_EQ(program.textOf("initErrorSnackText").toStdString(),
              "Error details copied to clipboard");
    EXPECT_EQ(program.driver.command("clipboard").toString().toStdString(),
              "=== ERROR ===\n" + c.reason + "\n\n=== STACK TRACE ===\n" + trace);
    // The notice goes by itself.
    EXPECT_TRUE(program.waitFor("initErrorSnack", "visible", {{"equals", false}}, 10000));
    EXPECT_EQ(readFile(e2e::shell::preferencesPath(dir)), before);
    if (std::string(c.name) == "a newer version") {
      program.driver.ask({{"op", "shot"},
                          {"file", e2e::shell::shotsDir(dir) + "/init-error-newer-version.png"}});
    }
  }
}

// Launch at login follows the setting: its switch in the tray's menu writes the desktop's
// autostart entry for this program (after the quiet period) and stores the setting; switched
// off, the entry is gone. A start with the setting on writes the entry at once.
TEST(ShellStart, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  SKIP_WITHOUT_DISPLAY();
  if (!e2e::HaveProgram("trayer")) GTEST_SKIP() << "trayer not installed";
  TempDir dir;
  e2e::shell::TrayPanel tray(dir, gDisplay);
  ASSERT_TRUE(tray.present) << readFile(dir / "trayer.log");
  Account account(dir);
  ASSERT_TRUE(account.started);
  e2e::shell::writePreferences(dir, currentPreferences(acceptedConfig(e2e::FreePort())));
  const std::string entry = dir / "config/autostart/Velora.desktop";
  const std::string exec =
      "Exec=\"" + qEnvironmentVariable("VELORA_BIN_DIR").toStdString() + "/VeloraDriven\"";
  auto autoLaunchItem = [](Program& p) {
    for (const auto& item : p.driver.command("tray").toObject().value("items").toArray()) {
      if (item.toObject().value("label") == "Auto launch") return item.toObject();
    }
    return QJsonObject();
  };
  auto storedAutoLaunch = [&] {
    auto s = storedConfig(dir);
    return s ? member(*s, {"appSettingProps", "autoLaunch"}) : std::nullopt;
  };
  {
    Program program(dir, gDisplay, account, {.log = "first.log"});
    ASSERT_TRUE(program.connected) << program.log();
    ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000))
        << program.log();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(autoLaunchItem(program).value("checked").toBool()) << text(autoLaunchItem(program));
    for (bool on : {true, false}) {
      SCOPED_TRACE(on ? "switched on" : "switched off");
      EXPECT_TRUE(program.driver.command("trayPick", {{"label", "Auto launch"}}).toBool());
      EXPECT_TRUE(e2e::spinUntil([&] { return std::filesystem::exists(entry) == on; }, 10000));
      if (on) {
        const std::string written = readFile(entry);
        EXPECT_NE(written.find("\n" + exec + "\n"), std::string::npos) << written;
        EXPECT_EQ(written.find("Hidden=true"), std::string::npos) << written;
      }
      EXPECT_TRUE(e2e::spinUntil(
          [&] { return autoLaunchItem(program).value("checked").toBool() == on; }, 10000));
      EXPECT_TRUE(e2e::spinUntil(
          [&] { return storedAutoLaunch() == std::optional<json::value>(on); }, 10000))
          << readFile(e2e::shell::preferencesPath(dir));
    }
  }
  // The setting on, the entry turned off by the user: the start writes it again.
  json::object config = acceptedConfig(e2e::FreePort());
  config["appSettingProps"].as_object()["autoLaunch"] = true;
  e2e::shell::writePreferences(dir, currentPreferences(config));
  std::filesystem::create_directories(dir.path / "config/autostart");
  e2e::WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Velora\n" + exec +
                            "\nHidden=true\n");
  Program program(dir, gDisplay, account, {.log = "second.log"});
  ASSERT_TRUE(program.connected) << program.log();
  ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000)) << program.log();
  EXPECT_TRUE(e2e::spinUntil(
      [&] { return readFile(entry).find("Hidden=true") == std::string::npos; }, 10000))
      << readFile(entry);
  EXPECT_NE(readFile(entry).find("\n" + exec + "\n"), std::string::npos) << readFile(entry);
  EXPECT_TRUE(autoLaunchItem(program).value("checked").toBool());
}

// A profile of one select group over DIRECT, on the mixed port given.
std::string groupProfile(int mixedPort) {
  return "mixed-port: " + std::to_string(mixedPort) +
         "\nproxies: []\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
         "rules:\n  - MATCH,Proxy\n";
}

// Signed in, while the account's profile is on its way: the start-up progress with its text and
// its bar. Then the home page: each page reached by a click on its sidebar destination, and on
// the proxies page the settings sheet, whose choices show at once behind it and are stored; a
// new start (signed in again) shows the stored choice.
TEST(ShellHome, ProgressThenSidebarPagesAndStoredSheetChoices) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["fern"] = velora::fakes::FakeAccountService::Account{"pw-f"};
  const int mixedPort = e2e::FreePort();
  account.service.profileText = groupProfile(mixedPort);
  e2e::shell::writePreferences(dir, currentPreferences(acceptedConfig(mixedPort)));
  // The profile's answer is held: the preparation waits on it.
  account.service.route("GET", "/client/profile",
                        [&](const velora::fakes::FakeAccountService::Request&) {
                          velora::fakes::FakeAccountService::Reply r;
                          r.body = account.service.profileText;
                          r.contentType = "text/yaml";
                          r.hold = true;
                          return r;
                        });
  const QString shots = e2e::shell::shotsDir(dir);
  {
    Program program(dir, gDisplay, account, {.log = "first.log"});
    ASSERT_TRUE(program.connected) << program.log();
    Driver& d = program.driver;
    ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000))
        << program.log();
    e2e::shell::signIn(d, "fern", "pw-f");
    ASSERT_TRUE(e2e::spinUntil([&] { return account.service.held() == 1; }, 60000))
        << program.log();
    ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "progress"}}, 10000));
    ASSERT_TRUE(program.waitFor("startupText", "visible", {{"equals", true}}, 10000));
    EXPECT_EQ(program.textOf("startupText").toStdString(), "正在启动…");
    // The bar shows the gate's progress, kept within 4 % and the whole.
    const double progress = d.get("gate", "progress").toDouble();
    const double shown = d.get("startupProgress", "shown").toDouble();
    EXPECT_DOUBLE_EQ(shown, std::clamp(progress, 0.04, 1.0));
    EXPECT_GT(progress, 0.08) << "the preparation has gone past its start";
    d.ask({{"op", "shot"}, {"file", shots + "/startup-progress.png"}});
    account.service.releaseHeld();
    ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "home"}}, 90000)) << program.log();

    // Each page by a click on its destination; the others go once the slide has ended.
    for (const char* label : {"proxies", "account", "dashboard", "proxies"}) {
      SCOPED_TRACE(label);
      const QString destination = QStringLiteral("destination:") + label;
      ASSERT_TRUE(d.ask({{"op", "click"}, {"target", destination}}).value("ok").toBool());
      EXPECT_TRUE(program.waitFor("home", "currentPage", {{"equals", label}}, 10000));
      EXPECT_TRUE(program.waitFor(destination, "isSelected", {{"equals", true}}, 10000));
      EXPECT_TRUE(program.waitFor(QString(label) + "Page", "visible", {{"equals", true}}, 10000));
      for (const char* other : {"dashboard", "proxies", "account"}) {
        if (std::string(other) == label) continue;
        EXPECT_TRUE(program.waitFor(QString(other) + "Page", "visible", {{"equals", false}}, 10000))
            << other;
        EXPECT_FALSE(d.get(QStringLiteral("destination:") + other, "isSelected").toBool());
      }
    }
    // The proxies page shows the profile's group as a tab.
    ASSERT_TRUE(program.waitFor("proxiesPage/tabView", "visible", {{"equals", true}}, 60000))
        << program.log();

    // The sheet: four sections in the tab layout, the icon style's added with the list layout.
    ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "proxiesPage/openSettings"}}).value("ok").toBool());
    ASSERT_TRUE(program.waitFor("settingsSheet", "slide", {{"equals", 1}}, 10000));
    EXPECT_FALSE(d.get("settingSection:iconStyle", "visible").toBool());
    EXPECT_TRUE(d.get("option:type.tab", "selected").toBool());
    const std::string prefsPath = e2e::shell::preferencesPath(dir);
    struct Choice {
      const char* option;
      const char* field;
      const char* value;
    };
    for (const Choice& c : {Choice{"option:type.list", "type", "list"},
                            Choice{"option:layout.tight", "layout", "tight"},
                            Choice{"option:sortType.name", "sortType", "name"}}) {
      SCOPED_TRACE(c.option);
      ASSERT_TRUE(d.ask({{"op", "click"}, {"target", c.option}}).value("ok").toBool());
      EXPECT_TRUE(program.waitFor(c.option, "selected", {{"equals", true}}, 10000));
      EXPECT_TRUE(e2e::spinUntil(
          [&] {
            auto stored = storedConfig(dir);
            return stored && member(*stored, {"proxiesStyleProps", c.field}) ==
                                 std::optional<json::value>(c.value);
          },
          15000))
          << readFile(prefsPath);
    }
    // Behind the sheet, without closing it: the list layout.
    EXPECT_TRUE(program.waitFor("settingSection:iconStyle", "visible", {{"equals", true}}, 10000));
    EXPECT_TRUE(program.waitFor("proxiesPage/listView", "visible", {{"equals", true}}, 10000));
    EXPECT_FALSE(d.get("proxiesPage/tabView", "visible").toBool());
    EXPECT_TRUE(d.get("settingsSheet", "visible").toBool());
    d.ask({{"op", "shot"}, {"file", shots + "/proxies-settings-list.png"}});
  }
  account.service.clearRoute("GET", "/client/profile");
  Program program(dir, gDisplay, account, {.log = "second.log"});
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000)) << program.log();
  e2e::shell::signIn(d, "fern", "pw-f");
  ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "home"}}, 90000)) << program.log();
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "destination:proxies"}}).value("ok").toBool());
  EXPECT_TRUE(program.waitFor("proxiesPage/listView", "visible", {{"equals", true}}, 60000))
      << program.log();
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "proxiesPage/openSettings"}}).value("ok").toBool());
  ASSERT_TRUE(program.waitFor("settingsSheet", "slide", {{"equals", 1}}, 10000));
  for (const char* option : {"option:type.list", "option:layout.tight", "option:sortType.name"}) {
    EXPECT_TRUE(d.get(option, "selected").toBool()) << option;
  }
}

// A database file of the first schema version (rules kept as one line of text, no proxy groups,
// no icon records, no match target) is upgraded at the start: the program comes to its sign-in
// form with the old profile, and the file is of version 3 with the rules in their columns. A
// file whose old rule has no text cannot be upgraded: the start-up error screen says why.
TEST(ShellStart, AnOlderDatabaseIsUpgradedOnStart) {
  SKIP_WITHOUT_DISPLAY();
  const std::string v1 = readFile(std::string(VELORA_SOURCE_DIR) +
                                  "/tests/fixtures/appdata/schema_v1.sql");
  ASSERT_FALSE(v1.empty());
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "a rule without text" : "the first schema");
    TempDir dir;
    Account account(dir);
    ASSERT_TRUE(account.started);
    json::object config = acceptedConfig(e2e::FreePort());
    config["currentProfileId"] = 7;
    e2e::shell::writePreferences(dir, currentPreferences(config));
    const std::string db = (e2e::shell::dataDir(dir) / "database.sqlite").string();
    {
      auto c = database::Connection::open(db);
      ASSERT_TRUE(c);
      std::istringstream in(v1 + (broken ? "INSERT INTO rules VALUES (5, NULL);\n" : ""));
      for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.rfind("--", 0) == 0) continue;
        ASSERT_TRUE((*c)->run(line)) << line;
      }
    }
    Program program(dir, gDisplay, account);
    ASSERT_TRUE(program.connected) << program.log();
    if (broken) {
      ASSERT_TRUE(program.waitFor("initErrorTitle", "visible", {{"equals", true}}, 60000))
          << program.log();
      EXPECT_FALSE(program.textOf("initErrorDetails").isEmpty());
      EXPECT_EQ(rowsOf(db, "PRAGMA user_version", "user_version"), std::vector<std::string>{"1"});
      continue;
    }
    ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000)) << program.log();
    const QJsonObject state = program.state();
    EXPECT_EQ(state.value("profiles").toInt(), 1) << text(state);
    EXPECT_EQ(state.value("currentProfileId").toInteger(), 7) << text(state);
    EXPECT_EQ(rowsOf(db, "PRAGMA user_version", "user_version"), std::vector<std::string>{"3"});
    EXPECT_EQ(rowsOf(db, "SELECT rule_action FROM rules ORDER BY id", "rule_action"),
              (std::vector<std::string>{"DOMAIN_SUFFIX", "GEOIP", "DOMAIN", "AND"}));
    EXPECT_EQ(rowsOf(db, "SELECT no_resolve FROM rules ORDER BY id", "no_resolve"),
              (std::vector<std::string>{"0", "1", "0", "0"}));
    EXPECT_EQ(rowsOf(db, "SELECT name FROM pragma_table_info('profiles') WHERE name = 'match_target'",
                     "name"),
              std::vector<std::string>{"match_target"});
    EXPECT_TRUE(rowsOf(db, "SELECT name FROM pragma_table_info('rules') WHERE name = 'value'", "name")
                    .empty());
    EXPECT_EQ(rowsOf(db,
                     "SELECT name FROM sqlite_master WHERE name IN ('proxy_groups', "
                     "'icon_records', 'idx_rule_target') ORDER BY name",
                     "name"),
              (std::vector<std::string>{"icon_records", "idx_rule_target", "proxy_groups"}));
    // The links were renumbered from the start of the order keys.
    EXPECT_EQ(rowsOf(db, "SELECT \"order\" FROM profile_rule_mapping ORDER BY \"order\"", "order"),
              (std::vector<std::string>{"a0", "a1", "a2", "a3"}));
  }
}

// A web server of one subscription: answers every request with the proxy list and the usage
// header.
class SubscriptionServer {
 public:
  static constexpr const char* kUsage =
      "upload=524288; download=1048576; total=10737418240; expire=1900000000";
  SubscriptionServer() {
    listening = server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          if (!s->peek(1 << 16).contains("\r\n\r\n") || s->property("answered").toBool()) return;
          s->setProperty("answered", true);
          const QByteArray body =
              "proxies:\n  - {name: sub-a, type: socks5, server: 127.0.0.1, port: 9}\n";
          s->write("HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nsubscription-userinfo: " +
                   QByteArray(kUsage) + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
          s->disconnectFromHost();
        });
      }
    });
  }
  int port() const { return server_.serverPort(); }
  bool listening = false;

 private:
  QTcpServer server_;
};

// A provider with a subscription: its menu on the providers sheet opens the subscription's
// details with the used and total traffic and the expiry date.
TEST(ShellHome, TheSubscriptionInfoOfAProviderShowsUsageAndExpiry) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  SubscriptionServer sub;
  ASSERT_TRUE(sub.listening);
  Account account(dir);
  ASSERT_TRUE(account.started);
  account.service.accounts["gail"] = velora::fakes::FakeAccountService::Account{"pw-g"};
  const int mixedPort = e2e::FreePort();
  account.service.profileText =
      "mixed-port: " + std::to_string(mixedPort) +
      "\nproxy-providers:\n  sub:\n    type: http\n    url: http://127.0.0.1:" +
      std::to_string(sub.port()) +
      "/sub\n    interval: 3600\n    path: ./providers/sub.yaml\n"
      "proxies: []\nproxy-groups:\n  - {name: Proxy, type: select, use: [sub]}\n"
      "rules:\n  - MATCH,Proxy\n";
  e2e::shell::writePreferences(dir, currentPreferences(acceptedConfig(mixedPort)));
  Program program(dir, gDisplay, account);
  ASSERT_TRUE(program.connected) << program.log();
  Driver& d = program.driver;
  ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "signIn"}}, 90000)) << program.log();
  e2e::shell::signIn(d, "gail", "pw-g");
  ASSERT_TRUE(program.waitFor("gate", "screen", {{"equals", "home"}}, 90000)) << program.log();
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "destination:proxies"}}).value("ok").toBool());
  ASSERT_TRUE(program.waitFor("proxiesPage/openProviders", "visible", {{"equals", true}}, 60000))
      << program.log();
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "proxiesPage/openProviders"}}).value("ok").toBool());
  ASSERT_TRUE(program.waitFor("providersSheet", "slide", {{"equals", 1}}, 10000));
  ASSERT_TRUE(program.waitFor("provider:sub", "visible", {{"equals", true}}, 10000));
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "provider:sub/providerMenu"}}).value("ok").toBool());
  ASSERT_TRUE(program.waitFor("menu:subscriptionInfo", "visible", {{"equals", true}}, 10000));
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "menu:subscriptionInfo"}}).value("ok").toBool());
  ASSERT_TRUE(program.waitFor("subscriptionDialog", "opened", {{"equals", true}}, 10000));
  EXPECT_EQ(d.get("subscriptionDialog", "title").toString().toStdString(), "Subscription info");
  EXPECT_EQ(d.get("subscriptionDialog/used", "title").toString().toStdString(), "Used traffic");
  EXPECT_EQ(d.get("subscriptionDialog/used", "subtitle").toString().toStdString(), "1.5MB");
  EXPECT_EQ(d.get("subscriptionDialog/total", "title").toString().toStdString(), "Total traffic");
  EXPECT_EQ(d.get("subscriptionDialog/total", "subtitle").toString().toStdString(), "10GB");
  // 1900000000 s after the epoch is 17 March 2030 (UTC, the program's zone here).
  EXPECT_EQ(d.get("subscriptionDialog/expiry", "title").toString().toStdString(), "2030-03-17");
  d.ask({{"op", "shot"}, {"file", e2e::shell::shotsDir(dir) + "/subscription-info.png"}});
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "subscriptionConfirm"}}).value("ok").toBool());
  EXPECT_TRUE(program.waitFor("subscriptionDialog", "visible", {{"equals", false}}, 10000));
}

}  // namespace

int main(int argc, char** argv) {
  return velora::e2e::app_fixture::runOnOwnDisplay(argc, argv, &gDisplay);
}
