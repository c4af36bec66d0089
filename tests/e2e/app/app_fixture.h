// The pieces the end-to-end tests of the whole program share: the private X server's display, the
// stored settings of a first run, the program's test build started against the fake account
// service (with its remote control), the account service with its own certificates, and the
// sign-in through the form.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <boost/json.hpp>
#include <unistd.h>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "app/models/codec.h"
#include "app/models/config.h"
#include "tests/e2e/app_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/xserver.h"
#include "tests/fakes/account/fake_account_service.h"

namespace velora::e2e::app_fixture {

using e2e::Driver;
using e2e::spinUntil;
using e2e::TempDir;
using e2e::text;

// The private X server of the test binary (set by its main); empty when it could not start.
inline std::string gDisplay;


inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Stored settings of a first run whose disclaimer was accepted, with the test's mixed port and
// the core's resolver on a loopback port of the test, with nothing that needs the geographic
// databases (they would be downloaded from the build's address).
inline models::Config firstRunConfig(int mixedPort) {
  models::Config config;
  config.appSettingProps.disclaimerAccepted = true;
  config.patchBrannocConfig.mixedPort = mixedPort;
  auto& dns = config.patchBrannocConfig.dns;
  dns.listen = "127.0.0.1:" + std::to_string(e2e::FreePort(e2e::Listen::kTcpAndUdp));
  dns.nameserverPolicy = {};
  dns.fallbackFilter.geoip = false;
  dns.fallbackFilter.geosite.clear();
  return config;
}

inline void writePreferences(const TempDir& dir, const models::Config& config) {
  boost::json::object prefs;
  prefs["version"] = 1;
  prefs["config"] = models::toJson(config);
  std::filesystem::create_directories(dir.path / "data/Velora");
  e2e::WriteFile(dir / "data/Velora/shared_preferences.json", boost::json::serialize(prefs));
}

// The environment of the program under test, on the private X server.
inline QProcessEnvironment programEnvironment(const TempDir& dir) {
  return e2e::programEnvironment(dir, gDisplay);
}

// The program's test build with its data in dir, its session in a keyring of a private D-Bus
// session (or, without one, with no session bus at all: no keychain can be reached), against the
// account service; stopped with its whole process group at the end.
struct ProgramOptions {
  bool keyring = true;
  // Another copy of the program (a folder without the core beside it).
  QString program;
  std::string log = "app.log";
  // The desktop's settings (the system proxy among them) in a key file under the data folder's
  // configuration home, where the test reads them, instead of in memory.
  bool settingsFile = false;
  // A folder searched first for programs (stand-ins for the desktop's own, such as the opener of
  // web addresses).
  std::string pathFirst;
};
class Program {
 public:
  Program(const TempDir& dir, const fakes::FakeAccountService& service, const std::string& caFile,
          ProgramOptions o = {})
      : dir_(dir), logName_(o.log) {
    const QString control = QString::fromStdString(dir / "control.sock");
    QProcessEnvironment env = programEnvironment(dir);
    if (!o.keyring) env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velora-bus");
    if (o.settingsFile) env.insert("GSETTINGS_BACKEND", "keyfile");
    if (!o.pathFirst.empty())
      env.insert("PATH", QString::fromStdString(o.pathFirst) + ":" + env.value("PATH"));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString(dir / o.log));
    // Its own process group, so the keyring and the core go with it at the end.
    process_.setChildProcessModifier([] { ::setpgid(0, 0); });
    const QString program =
        o.program.isEmpty() ? qEnvironmentVariable("VELORA_BIN_DIR") + "/VeloraDriven" : o.program;
    const QStringList args = {"--automation", control, "--account-url", service.baseUrl(),
                              "--account-ca", QString::fromStdString(caFile), "--size", "1100x720"};
    if (o.keyring) {
      process_.start("dbus-run-session",
                     QStringList{"--", "bash", "-c",
                                 "printf velora-test | gnome-keyring-daemon --unlock "
                                 "--components=secrets >/dev/null && exec \"$0\" \"$@\"",
                                 program} +
                         args);
    } else {
      process_.start(program, args);
    }
    connected =
        process_.waitForStarted(30000) && driver.connect(control, [this] { return running(); });
  }
  ~Program() { e2e::stopProcessGroup(process_); }
  bool running() const { return process_.state() == QProcess::Running; }
  std::string log() const { return "\n--- program log ---\n" + readFile(dir_ / logName_); }
  std::string logText() const { return readFile(dir_ / logName_); }
  // Waits for the end; the exit code, or none when it did not end in time or was killed.
  std::optional<int> finished(int limitMs) {
    spinUntil([&] { return !running(); }, limitMs);
    if (running() || process_.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return process_.exitCode();
  }

  Driver driver;
  bool connected = false;

 private:
  const TempDir& dir_;
  std::string logName_;
  QProcess process_;
};

// A profile that opens the mixed port and sends everything DIRECT.
inline std::string directProfile(int mixedPort) {
  return "mixed-port: " + std::to_string(mixedPort) + "\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
}

// Where a run keeps its pictures: VELORA_SCREENSHOT_DIR when set, else the run's own folder.
inline QString shotsDir(const TempDir& dir) {
  const QString shots = qEnvironmentVariableIsEmpty("VELORA_SCREENSHOT_DIR")
                            ? QString::fromStdString(dir / "shots")
                            : qEnvironmentVariable("VELORA_SCREENSHOT_DIR");
  QDir().mkpath(shots);
  return shots;
}

// The account service of a test with its own certificates; the CA file the program trusts.
struct Account {
  explicit Account(const TempDir& dir)
      : tls(fakes::TestTls::make(mkdir(QString::fromStdString(dir / "tls")))), service(tls) {
    started = service.start();
    caFile = dir / "account-ca.pem";
    std::ofstream(caFile) << tls.ca.toPem().toStdString();
  }
  static QString mkdir(const QString& d) {
    QDir().mkpath(d);
    return d;
  }
  fakes::TestTls tls;
  fakes::FakeAccountService service;
  std::string caFile;
  bool started = false;
};

inline void signIn(Driver& d, const QString& user, const QString& password) {
  d.ask({{"op", "set"}, {"target", "usernameField"}, {"prop", "text"}, {"value", user}});
  d.ask({{"op", "set"}, {"target", "passwordField"}, {"prop", "text"}, {"value", password}});
  d.ask({{"op", "click"}, {"target", "signInButton"}});
}

// Waits for the sign-in screen, signs in through the form and waits for the home screen; a
// failure says which of the screens did not come.
inline ::testing::AssertionResult signInToHome(Driver& d, const QString& user,
                                               const QString& password) {
  if (!d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool())
    return ::testing::AssertionFailure() << "no sign-in screen";
  signIn(d, user, password);
  if (!d.wait("gate", "screen", {{"equals", "home"}}, 90000).value("ok").toBool())
    return ::testing::AssertionFailure() << "no home screen after signing in as "
                                         << user.toStdString();
  return ::testing::AssertionSuccess();
}

// Whether a system tray (an XEmbed tray manager) owns the display's tray selection.
inline bool trayManagerPresent(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool owned = false;
  if (!xcb_connection_has_error(c)) {
    const char* name = "_NET_SYSTEM_TRAY_S0";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    if (atom) {
      auto* owner =
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
      owned = owner && owner->owner != XCB_NONE;
      free(owner);
      free(atom);
    }
  }
  xcb_disconnect(c);
  return owned;
}

// The main of a test program that drives the real program: the tests run with a Qt application
// and a private X server with a window manager, whose display is put in *display.
inline int runOnOwnDisplay(int argc, char** argv, std::string* display) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  QCoreApplication app(argc, argv);
  velora::xtest::XServer x(true, "1280x800x24");
  *display = x.Display();
  return RUN_ALL_TESTS();
}

}  // namespace velora::e2e::app_fixture
