// The test build of the program (VeloraDriven) for the start-up tests of this folder: its data in
// a folder of the test, the account service of the test, its log, and the stored preferences
// written before a start and read back after it.
#pragma once

#include <xcb/xcb.h>

#include <QDir>
#include <QProcess>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/app/app_fixture.h"
#include "tests/e2e/app_driver.h"
#include "tests/e2e/peers.h"
#include "tests/fakes/account/fake_account_service.h"

namespace velora::e2e::shell {

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

using app_fixture::Account;
using app_fixture::trayManagerPresent;

// Where the program keeps its data in the test's folder.
inline std::filesystem::path dataDir(const TempDir& dir) { return dir.path / "data/Velora"; }
inline std::string preferencesPath(const TempDir& dir) {
  return (dataDir(dir) / "shared_preferences.json").string();
}

// The preferences file as a store of an earlier run left it: the keys given, each value as is.
inline void writePreferences(const TempDir& dir, const boost::json::object& prefs) {
  std::filesystem::create_directories(dataDir(dir));
  WriteFile(preferencesPath(dir), boost::json::serialize(prefs));
}

// The preferences file's keys, none when it holds no object.
inline std::optional<boost::json::object> storedPreferences(const TempDir& dir) {
  boost::system::error_code ec;
  auto v = boost::json::parse(readFile(preferencesPath(dir)), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// The stored settings: the object whose JSON text is kept under "config".
inline std::optional<boost::json::object> storedConfig(const TempDir& dir) {
  auto prefs = storedPreferences(dir);
  if (!prefs) return std::nullopt;
  const auto* text = prefs->if_contains("config");
  if (!text || !text->is_string()) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(text->as_string(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// A member of an object by a path of keys ("appSettingProps", "locale"); none when missing.
inline std::optional<boost::json::value> member(const boost::json::object& o,
                                                const std::vector<const char*>& path) {
  const boost::json::value* at = nullptr;
  const boost::json::object* in = &o;
  for (const char* key : path) {
    if (!in) return std::nullopt;
    at = in->if_contains(key);
    if (!at) return std::nullopt;
    in = at->is_object() ? &at->as_object() : nullptr;
  }
  if (!at) return std::nullopt;
  return *at;
}

struct ProgramOptions {
  std::string log = "app.log";
  // The language of the desktop session (LANG and LANGUAGE).
  std::string lang = "en_US.UTF-8";
  std::string language = "en";
};

// The program's test build with its data in dir, without a keychain (no session bus: the
// session is kept for the run), against the account service; stopped with its whole process
// group at the end.
class Program {
 public:
  Program(const TempDir& dir, const std::string& display, const Account& account,
          ProgramOptions o = {})
      : dir_(dir), logName_(o.log) {
    const QString control = QString::fromStdString(dir / (o.log + ".sock"));
    QProcessEnvironment env = programEnvironment(dir, display);
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velora-bus");
    env.insert("LANG", QString::fromStdString(o.lang));
    env.insert("LANGUAGE", QString::fromStdString(o.language));
    // Dates shown in the program's local time are the same on any machine.
    env.insert("TZ", "UTC");
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString(dir / o.log));
    process_.setChildProcessModifier([] { ::setpgid(0, 0); });
    process_.start(qEnvironmentVariable("VELORA_BIN_DIR") + "/VeloraDriven",
                   {"--automation", control, "--account-url", account.service.baseUrl(),
                    "--account-ca", QString::fromStdString(account.caFile), "--size",
                    "1100x720"});
    connected =
        process_.waitForStarted(30000) && driver.connect(control, [this] { return running(); });
  }
  ~Program() { stopProcessGroup(process_); }
  bool running() const { return process_.state() == QProcess::Running; }
  std::string logText() const { return readFile(dir_ / logName_); }
  std::string log() const { return "\n--- program log ---\n" + logText(); }
  // How many times the log holds the text.
  int logCount(const std::string& text) const {
    const std::string all = logText();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool waitFor(const QString& target, const QString& prop, QJsonObject condition,
               int limitMs = 60000) {
    return driver.wait(target, prop, std::move(condition), limitMs).value("ok").toBool();
  }
  QString textOf(const QString& target) { return driver.get(target, "text").toString(); }
  QJsonObject state() { return driver.command("state").toObject(); }
  // The settings saved now: the window minimised, which saves them after the quiet period.
  void minimize() { driver.ask({{"op", "call"}, {"target", "ctx:shell"}, {"method", "minimize"}}); }

  Driver driver;
  bool connected = false;

 private:
  const TempDir& dir_;
  std::string logName_;
  QProcess process_;
};

// A tray on the display (trayer), for a program whose tray menu a test uses; the program keeps
// its menu's actions only while its icon is in a tray.
struct TrayPanel {
  TrayPanel(const TempDir& dir, const std::string& display)
      : child({"env", "DISPLAY=" + display, "trayer", "--edge", "top", "--align", "right",
               "--widthtype", "request", "--height", "28", "--transparent", "false"},
              dir / "trayer.log") {
    present = spinUntil([&] { return trayManagerPresent(display); }, 30000);
  }
  Child child;
  bool present = false;
};

inline void signIn(Driver& d, const QString& user, const QString& password) {
  d.ask({{"op", "set"}, {"target", "usernameField"}, {"prop", "text"}, {"value", user}});
  d.ask({{"op", "set"}, {"target", "passwordField"}, {"prop", "text"}, {"value", password}});
  d.ask({{"op", "click"}, {"target", "signInButton"}});
}

// Where a run keeps its pictures: VELORA_SCREENSHOT_DIR when set, else the run's own folder.
inline QString shotsDir(const TempDir& dir) {
  const QString shots = qEnvironmentVariableIsEmpty("VELORA_SCREENSHOT_DIR")
                            ? QString::fromStdString(dir / "shots")
                            : qEnvironmentVariable("VELORA_SCREENSHOT_DIR");
  QDir().mkpath(shots);
  return shots;
}

}  // namespace velora::e2e::shell
