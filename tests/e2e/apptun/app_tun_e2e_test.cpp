// The application's TUN switch, end to end. The test makes two network namespaces: the
// application's, where the program, its X server with a system tray, the fake account service,
// VeloraHelper and the core it starts all live, with a veth link and a default route to the
// server's namespace, which holds nginx and a SOCKS5 relay (microsocks). The account's profile
// sends the server's address to the relay and everything else DIRECT. The test signs in, turns
// the proxy on, chooses "TUN" in the tray's menu and sees the adapter's routes appear and a plain
// curl of the namespace reach nginx through the engine's rule (the relay reports the connection,
// and the program's connection list has it, from the adapter's address, by that rule);
// chosen again, the routes are exactly those from before, the same core (still the helper's)
// serves the mixed port, and a plain curl goes straight to nginx again. It does so with the helper
// running before the program starts, and with the helper installed (by a stand-in of the system's
// authorisation prompt) when TUN is first turned on, which replaces the program's own core with
// the helper's; and without a core manifest, when the switch is refused with a notice and the
// core is sent TUN off. Needs root, /dev/net/tun, ip(8), Xvfb with openbox and trayer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <optional>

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
using e2e::Driver;
using e2e::HaveProgram;
using e2e::spinUntil;
using e2e::TempDir;
using e2e::text;
using e2e::app_fixture::Account;
using e2e::app_fixture::shotsDir;
namespace fs = std::filesystem;

constexpr char kServer[] = "10.203.0.2";
constexpr char kLocal[] = "10.203.0.1";

std::string gSkip;     // why the test cannot run here; empty when it can
std::string gDisplay;  // the namespace's X server
std::string gAppNs, gSrvNs;

std::string Shell(const std::string& cmd) { return e2e::ShellTrimmed(cmd); }
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every routing rule and route of the namespace, both families, all tables.
std::string routes() {
  return Shell("ip -4 rule show; ip -6 rule show; ip -4 route show table all; "
               "ip -6 route show table all");
}

// The two namespaces, the link between them, and this process (its main thread, before any
// other starts) moved into the application's one; everything started later is born there.
class Namespaces {
 public:
  Namespaces() {
    if (geteuid() != 0) {
      gSkip = "needs root for network namespaces and /dev/net/tun";
      return;
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
      gSkip = "no /dev/net/tun";
      return;
    }
    if (!HaveProgram("ip")) {
      gSkip = "ip(8) missing";
      return;
    }
    const std::string id = std::to_string(getpid());
    gAppNs = "va-app-" + id;
    gSrvNs = "va-srv-" + id;
    if (Sh("ip netns add " + gAppNs + " >/dev/null 2>&1") != 0 ||
        Sh("ip netns add " + gSrvNs + " >/dev/null 2>&1") != 0) {
      gSkip = "cannot create network namespaces";
      return;
    }
    made_ = true;
    for (const std::string& c :
         {"ip -n " + gAppNs + " link add e0 type veth peer name s0 netns " + gSrvNs,
          "ip -n " + gAppNs + " link set lo up", "ip -n " + gSrvNs + " link set lo up",
          "ip -n " + gAppNs + " addr add " + kLocal + "/24 dev e0",
          "ip -n " + gSrvNs + " addr add " + kServer + "/24 dev s0",
          // The link-local addresses are final at once: no duplicate detection that would add
          // them to the routes while the test compares them.
          "ip netns exec " + gAppNs + " sysctl -q -w net.ipv6.conf.e0.accept_dad=0",
          "ip netns exec " + gSrvNs + " sysctl -q -w net.ipv6.conf.s0.accept_dad=0",
          "ip -n " + gAppNs + " link set e0 up", "ip -n " + gSrvNs + " link set s0 up",
          "ip -n " + gAppNs + " route add default via " + kServer + " dev e0"}) {
      if (Sh(c) != 0) {
        gSkip = "namespace set-up failed: " + c;
        return;
      }
    }
    const int fd = open(("/run/netns/" + gAppNs).c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) gSkip = "cannot enter the namespace";
    if (fd >= 0) close(fd);
  }
  ~Namespaces() {
    if (!made_) return;
    Sh("ip netns del " + gAppNs + " >/dev/null 2>&1");
    Sh("ip netns del " + gSrvNs + " >/dev/null 2>&1");
  }

 private:
  bool made_ = false;
};

// VeloraHelper installed as a release lays it out: the helper, the core and its manifest, and
// the program under the name the helper accepts as its caller ("Velora", a copy of the test
// build). The helper runs under a stand-in service manager (a notify socket) on a port of its
// own: started by the test at once, or later by the stand-in of the system's authorisation
// prompt (`elevate`), a script the program runs with the helper's path and "install".
class Install {
 public:
  Install(const TempDir& dir, bool launchNow, bool manifest = true)
      : bin_(dir.path / "bin"), pidFile_(dir / "helper.pid") {
    const fs::path from = qEnvironmentVariable("VELORA_BIN_DIR").toStdString();
    fs::create_directories(bin_);
    for (const char* f : {"VeloraHelper", "VeloraCore"}) fs::copy_file(from / f, bin_ / f);
    if (manifest) fs::copy_file(from / "manifest.json", bin_ / "manifest.json");
    fs::copy_file(from / "VeloraDriven", bin_ / "Velora");
    for (const char* f : {"VeloraHelper", "VeloraCore", "Velora"}) {
      fs::permissions(bin_ / f, fs::perms(0755));
    }
    const std::string notifyPath = dir / "notify";
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, notifyPath.c_str(), sizeof(sa.sun_path) - 1);
    ::bind(notify_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    port = e2e::FreePort();
    const std::string env =
        "NOTIFY_SOCKET=" + notifyPath + " VELORA_HELPER_PORT=" + std::to_string(port);
    elevate = dir / "elevate.sh";
    e2e::WriteFile(elevate, "#!/bin/sh\n[ \"$2\" = install ] || exit 2\n" + env +
                                " setsid \"$1\" </dev/null >>" + (dir / "helper.log") +
                                " 2>&1 &\necho $! > " + pidFile_ + "\n");
    fs::permissions(elevate, fs::perms(0755));
    if (launchNow) {
      // sh execs the helper in place, so the child is the helper itself.
      helper_ = Child({"sh", "-c", "exec env " + env + " \"$0\"", (bin_ / "VeloraHelper").string()},
                      dir / "helper.log");
    }
  }
  ~Install() {
    helper_.Stop();
    if (const int pid = installedPid(); pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) usleep(20000);
    }
    if (notify_ >= 0) ::close(notify_);
  }
  // The running helper: the test's child, or the one the installation started; 0 for none.
  int helperPid() const { return helper_.pid() > 0 ? helper_.pid() : installedPid(); }
  QString program() const { return QString::fromStdString((bin_ / "Velora").string()); }
  std::string corePath() const { return (bin_ / "VeloraCore").string(); }
  int port = 0;
  std::string elevate;

 private:
  int installedPid() const {
    const std::string text = readFile(pidFile_);
    return text.empty() ? 0 : std::atoi(text.c_str());
  }
  fs::path bin_;
  std::string pidFile_;
  int notify_ = -1;
  Child helper_;
};

// The processes whose parent is `parent` and which have not ended, and those started from the
// file at `exe`. The helper runs the core from a sealed in-memory copy of the file it verified,
// so its core is found as its child; a core started directly by the program runs from the file.
struct Process {
  int pid = 0;
  int parent = 0;
  std::string exe;
};
std::vector<Process> processes() {
  std::vector<Process> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the fourth field, after the parenthesised command name.
    const std::string stat = readFile((e.path() / "stat").string());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (state == 'Z') continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    out.push_back({std::stoi(name), parent, ec ? std::string() : exe.string()});
  }
  return out;
}
std::optional<int> childOf(int parent) {
  for (const Process& p : processes()) {
    if (p.parent == parent) return p.pid;
  }
  return std::nullopt;
}
int startedFrom(const std::string& exe) {
  int n = 0;
  for (const Process& p : processes()) n += p.exe == exe;
  return n;
}

// nginx and the relay in the server's namespace.
struct Servers {
  explicit Servers(const TempDir& d) : relayLog(d / "relay.log") {
    std::ofstream(d / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << (d / "nginx.pid")
        << ";\nerror_log " << (d / "nginx.err") << ";\nevents { worker_connections 64; }\n"
        << "http {\n access_log off;\n client_body_temp_path " << (d / "body")
        << ";\n proxy_temp_path " << (d / "px") << "; fastcgi_temp_path " << (d / "fc")
        << ";\n uwsgi_temp_path " << (d / "uw") << "; scgi_temp_path " << (d / "sc") << ";\n"
        << " server {\n  listen " << kServer << ":8080;\n"
        << "  location = /hello { return 200 \"hello from the server\"; }\n }\n}\n";
    nginx = Child({"ip", "netns", "exec", gSrvNs, "nginx", "-c", d / "nginx.conf", "-p",
                   d.path.string()},
                  d / "nginx.out");
    relay = Child({"ip", "netns", "exec", gSrvNs, "microsocks", "-i", kServer, "-p", "1080"},
                  relayLog);
  }
  // Connections the relay made to nginx: each one is a connection the engine routed to it.
  int relayed() const {
    return e2e::CountLines(relayLog, std::string("connected to ") + kServer + ":8080");
  }
  std::string relayLog;
  Child nginx, relay;
};

std::string curlHello(const std::string& extra = "") {
  return Shell("curl -s --max-time 10 " + extra + " http://" + std::string(kServer) +
               ":8080/hello");
}

// Stored settings of a first run whose disclaimer was accepted: the test's mixed port and TUN
// device name, the core's resolver on a loopback port, nothing that needs the geo databases.
models::Config firstRunConfig(int mixedPort, const std::string& device) {
  models::Config config = e2e::app_fixture::firstRunConfig(mixedPort);
  config.patchBrannocConfig.tun.device = device;
  return config;
}

// Why a test of the tray's switch cannot run here (its namespace, display or peer programs), or
// nothing.
std::string missingForTun() {
  if (!gSkip.empty()) return gSkip;
  if (gDisplay.empty()) return "Xvfb with openbox could not be started";
  for (const char* p : {"nginx", "microsocks", "curl", "trayer"}) {
    if (!HaveProgram(p) && !fs::exists(std::string("/usr/sbin/") + p))
      return std::string(p) + " not installed";
  }
  return "";
}

// The test build with its data in dir, no keychain (the session lasts the run), the account
// service and the test's helper; stopped with its process group at the end.
class Program {
 public:
  Program(const TempDir& dir, const Install& install, const fakes::FakeAccountService& service,
          const std::string& caFile)
      : dir_(dir) {
    const QString control = QString::fromStdString(dir / "control.sock");
    QProcessEnvironment env = e2e::programEnvironment(dir, gDisplay);
    // No session bus: the tray icon is an XEmbed icon in the X server's tray.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velora-bus");
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString(dir / "app.log"));
    process_.setChildProcessModifier([] { ::setpgid(0, 0); });
    process_.start(install.program(),
                   {"--automation", control, "--account-url", service.baseUrl(), "--account-ca",
                    QString::fromStdString(caFile), "--size", "1100x720", "--helper-port",
                    QString::number(install.port), "--elevate-with",
                    QString::fromStdString(install.elevate)});
    connected =
        process_.waitForStarted(30000) && driver.connect(control, [this] { return running(); });
  }
  ~Program() { e2e::stopProcessGroup(process_); }
  bool running() const { return process_.state() == QProcess::Running; }
  std::string log() const { return "\n--- program log ---\n" + readFile(dir_ / "app.log"); }

  Driver driver;
  bool connected = false;

 private:
  const TempDir& dir_;
  QProcess process_;
};

// The tray menu's item with this text, or an empty object.
QJsonObject trayItem(Driver& d, const QString& label) {
  for (const auto& v : d.command("tray").toObject().value("items").toArray()) {
    if (v.toObject().value("label").toString() == label) return v.toObject();
  }
  return {};
}

// The connections to the server's nginx that the core reported to the program, as
// "source rule(payload) chain" texts, oldest first.
std::vector<std::string> requestsToServer(Driver& d) {
  std::vector<std::string> out;
  const QString to = QString::fromLatin1(kServer) + ":8080";
  for (const auto& v : d.command("requests").toArray()) {
    const QJsonObject r = v.toObject();
    if (r.value("destination").toString() != to) continue;
    QStringList chains;
    for (const auto& c : r.value("chains").toArray()) chains << c.toString();
    out.push_back((r.value("source").toString() + " " + r.value("rule").toString() + "(" +
                   r.value("rulePayload").toString() + ") " + chains.join(","))
                      .toStdString());
  }
  return out;
}

// Waits until the tray's icon shows the picture of this status (1 off, 2 on, 3 on with TUN)
// and can be drawn; the last tray answer.
QJsonObject waitTrayStatus(Driver& d, int status) {
  QJsonObject t;
  const QString want = QStringLiteral("/status_%1.ico").arg(status);
  spinUntil(
      [&] {
        t = d.command("tray").toObject();
        return t.value("shown").toBool() && t.value("iconPath").toString().endsWith(want) &&
               t.value("iconDrawn").toBool();
      },
      30000);
  return t;
}

// Whether the helper runs before the program starts (its core is the helper's from the start), is
// installed when TUN is first turned on (the program's own core is then replaced by one the
// helper starts, and TUN comes on in that one), or cannot be used because the installation has
// no core manifest (TUN is refused with a notice and stays off in the core).
struct HelperCase {
  const char* name;
  bool readyAtStart;
  bool manifest = true;
};
void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.name; }
class VeloraTun : public ::testing::TestWithParam<HelperCase> {};

// The preferences of a first start: the mixed port and the TUN device's name.
void writeFirstRunPreferences(const TempDir& dir, int mixedPort, const std::string& device) {
  boost::json::object prefs;
  prefs["version"] = 1;
  prefs["config"] = models::toJson(firstRunConfig(mixedPort, device));
  fs::create_directories(dir.path / "data/Velora");
  e2e::WriteFile(dir / "data/Velora/shared_preferences.json", boost::json::serialize(prefs));
}

// Signs user in (password "pw-of-<user>") and waits for home with the profile in place.
bool signInWithProfile(Driver& d, const QString& user) {
  if (!d.wait("gate", "screen", {{"equals", "signIn"}}, 90000).value("ok").toBool()) return false;
  d.ask({{"op", "set"}, {"target", "usernameField"}, {"prop", "text"}, {"value", user}});
  d.ask({{"op", "set"}, {"target", "passwordField"}, {"prop", "text"}, {"value", "pw-of-" + user}});
  d.ask({{"op", "click"}, {"target", "signInButton"}});
  return d.wait("gate", "screen", {{"equals", "home"}}, 90000).value("ok").toBool() &&
         d.wait("ctx:shell", "hasProfile", {{"equals", true}}, 60000).value("ok").toBool();
}

TEST_P(VeloraTun, TheTraySwitchCarriesTheNamespaceThroughTheHelpersCoreAndRestoresItsRoutes) {
  const bool readyAtStart = GetParam().readyAtStart;
  if (const std::string missing = missingForTun(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  struct KeepDir {
    TempDir& d;
    ~KeepDir() {
      if (!std::getenv("VELORA_KEEP_TEMP")) return;
      std::fprintf(stderr, "kept %s\n", d.path.c_str());
      d.path.clear();
    }
  } keepDir{dir};
  const QString shots = shotsDir(dir);

  Servers servers(dir);
  ASSERT_TRUE(spinUntil([&] { return curlHello() == "hello from the server"; }, 10000))
      << readFile(dir / "nginx.err");
  Install install(dir, readyAtStart, GetParam().manifest);

  Account account(dir);
  ASSERT_TRUE(account.started);
  fakes::FakeAccountService& service = account.service;
  const std::string& caFile = account.caFile;
  service.accounts["tina"] = fakes::FakeAccountService::Account{"pw-of-tina"};
  const int mixedPort = e2e::FreePort();
  service.profileText = "mixed-port: " + std::to_string(mixedPort) +
                        "\nproxies:\n  - {name: relay, type: socks5, server: " + kServer +
                        ", port: 1080}\nrules:\n  - IP-CIDR," + kServer +
                        "/32,relay,no-resolve\n  - MATCH,DIRECT\n";
  std::string device = "vtapp" + std::to_string(getpid());
  if (device.size() > 15) device.resize(15);
  writeFirstRunPreferences(dir, mixedPort, device);

  Program program(dir, install, service, caFile);
  auto log = [&] {
    return program.log() + "\n--- helper log ---\n" + readFile(dir / "helper.log");
  };
  ASSERT_TRUE(program.connected) << log();
  Driver& d = program.driver;
  ASSERT_TRUE(signInWithProfile(d, "tina")) << log();

  // With the helper ready when the core started, the helper runs it and no core runs from the
  // file beside the program; without one, the program runs that file itself.
  std::optional<int> core;
  if (readyAtStart) {
    spinUntil([&] { return (core = childOf(install.helperPid())).has_value(); }, 30000);
    ASSERT_TRUE(core) << "the helper runs no core" << log();
    EXPECT_EQ(startedFrom(install.corePath()), 0) << "a core was started directly";
  } else {
    EXPECT_EQ(install.helperPid(), 0);
    EXPECT_EQ(startedFrom(install.corePath()), 1) << "no core was started directly";
  }

  // The proxy is off: the tray shows the first picture and no TUN switch.
  const QJsonObject offTray = waitTrayStatus(d, 1);
  EXPECT_TRUE(offTray.value("iconPath").toString().endsWith("/status_1.ico")) << text(offTray);
  EXPECT_TRUE(trayItem(d, "TUN").isEmpty()) << text(offTray);

  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  ASSERT_TRUE(d.wait("ctx:shell", "running", {{"equals", true}}, 60000).value("ok").toBool())
      << log();

  // Before TUN: the namespace reaches nginx straight over the link, past the engine.
  ASSERT_TRUE(spinUntil([] { return Shell("ip -6 addr show tentative").empty(); }, 10000));
  const std::string before = routes();
  ASSERT_EQ(before.find(device), std::string::npos) << before;
  EXPECT_EQ(curlHello(), "hello from the server");
  EXPECT_EQ(servers.relayed(), 0) << readFile(servers.relayLog);
  EXPECT_TRUE(requestsToServer(d).empty());

  // The tray is in the X server's tray; with the proxy on, its menu has the TUN switch, off.
  QJsonObject tun;
  ASSERT_TRUE(spinUntil(
      [&] {
        const QJsonObject t = d.command("tray").toObject();
        tun = trayItem(d, "TUN");
        return t.value("shown").toBool() && !tun.isEmpty();
      },
      30000))
      << text(d.command("tray")) << log();
  EXPECT_TRUE(tun.value("checkable").toBool());
  EXPECT_FALSE(tun.value("checked").toBool());
  EXPECT_EQ(trayItem(d, "Stop").value("label").toString(), "Stop");
  const QJsonObject onTray = waitTrayStatus(d, 2);
  EXPECT_TRUE(onTray.value("iconPath").toString().endsWith("/status_2.ico")) << text(onTray);

  auto screen = [&](const QString& name) {
    const QString file = QString::fromLatin1(GetParam().name) + "-" + name;
    d.command("trayMenu", {{"open", true}});
    // Once the menu is mapped and drawn.
    spinUntil([] { return false; }, 1000);
    const QJsonObject r = d.ask({{"op", "screen"}, {"file", shots + "/" + file + ".png"}});
    EXPECT_TRUE(r.value("ok").toBool()) << file.toStdString() << " " << text(r);
    d.command("trayMenu", {{"open", false}});
    spinUntil([] { return false; }, 500);
    // The tray's corner of the screen, enlarged, for the icon's picture.
    d.ask({{"op", "screen"},
           {"file", shots + "/" + file + "-tray.png"},
           {"rect", QJsonArray{1180, 0, 100, 30}},
           {"scale", 4}});
  };
  screen("tun-01-off");

  // TUN on from the tray.
  ASSERT_TRUE(d.command("trayPick", {{"label", "TUN"}}).toBool());
  if (!GetParam().manifest) {
    // Without the manifest the helper cannot be asked: a notice says so, nothing is installed,
    // the core is sent TUN off (no adapter, no route changes, the curl goes past the engine),
    // while the stored switch stays on; the tray's checkmark shows what the core has: off.
    const std::string refused = "Core manifest is missing or invalid; Helper service unavailable";
    ASSERT_TRUE(spinUntil([&] { return program.log().find(refused) != std::string::npos; }, 30000))
        << log();
    const QString tip = QStringLiteral(
        "Helper service unavailable; TUN mode cannot be enabled. Reinstall Velora to restore it.");
    EXPECT_TRUE(spinUntil([&] { return d.command("notices").toArray().contains(tip); }, 10000))
        << text(d.command("notices"));
    // Past the settings' push to the core.
    spinUntil([] { return false; }, 2000);
    EXPECT_EQ(routes(), before);
    EXPECT_NE(Sh("ip link show " + device + " >/dev/null 2>&1"), 0) << "an adapter was opened";
    EXPECT_EQ(curlHello(), "hello from the server");
    EXPECT_EQ(servers.relayed(), 0) << readFile(servers.relayLog);
    EXPECT_EQ(install.helperPid(), 0) << "an installation was started";
    EXPECT_EQ(startedFrom(install.corePath()), 1);
    EXPECT_FALSE(trayItem(d, "TUN").value("checked").toBool()) << text(d.command("tray"));
    screen("tun-02-refused");
    return;
  }
  const std::string table = "ip route show table 2022";
  ASSERT_TRUE(spinUntil(
      [&] {
        return Shell(table).find("dev " + device) != std::string::npos &&
               Shell("ip rule show").find("lookup 2022") != std::string::npos;
      },
      60000))
      << "no routes of the adapter:\n" << routes() << log();
  const std::string routeGet = Shell("ip -o route get " + std::string(kServer));
  EXPECT_NE(routeGet.find("dev " + device), std::string::npos) << routeGet;
  // The address the namespace's connections leave from: the adapter's own (from the fake-IP
  // range).
  std::string tunSource;
  if (const size_t src = routeGet.find(" src "); src != std::string::npos) {
    tunSource = routeGet.substr(src + 5, routeGet.find(' ', src + 5) - src - 5);
  }
  EXPECT_TRUE(spinUntil([&] { return trayItem(d, "TUN").value("checked").toBool(); }, 10000))
      << text(d.command("tray"));
  const QJsonObject tunTray = waitTrayStatus(d, 3);
  EXPECT_TRUE(tunTray.value("iconPath").toString().endsWith("/status_3.ico")) << text(tunTray);
  // The helper's core turned the adapter on: the same one when the helper was ready (no
  // restart), a new one, started by the helper it installed, in place of the program's own.
  ASSERT_GT(install.helperPid(), 0) << log();
  if (readyAtStart) {
    EXPECT_EQ(childOf(install.helperPid()), core);
  } else {
    core = childOf(install.helperPid());
    EXPECT_TRUE(core) << "the installed helper runs no core" << log();
  }
  EXPECT_EQ(startedFrom(install.corePath()), 0) << "a core still runs directly";

  // A plain curl of the namespace now enters the adapter, and the engine's rule sends it to the
  // relay, which is the only way the relay can hear of it.
  EXPECT_EQ(curlHello(), "hello from the server") << log();
  EXPECT_EQ(servers.relayed(), 1) << readFile(servers.relayLog);
  // The core's connection list, as the program shows it, has that one connection, by the rule.
  const std::string viaRule = std::string(" IPCIDR(") + kServer + "/32) relay";
  EXPECT_EQ(tunSource.rfind("198.18.", 0), 0u) << routeGet;
  std::vector<std::string> seen;
  spinUntil([&] { return !(seen = requestsToServer(d)).empty(); }, 10000);
  EXPECT_EQ(seen, std::vector<std::string>{tunSource + viaRule}) << text(d.command("requests"));
  screen("tun-02-on");

  // TUN off from the tray: the adapter goes, and with it every route and rule it added.
  ASSERT_TRUE(d.command("trayPick", {{"label", "TUN"}}).toBool());
  EXPECT_TRUE(spinUntil([&] { return routes() == before; }, 60000))
      << "before:\n" << before << "\nafter:\n" << routes() << log();
  EXPECT_NE(Sh("ip link show " + device + " >/dev/null 2>&1"), 0) << "the adapter is still there";
  EXPECT_TRUE(spinUntil([&] { return !trayItem(d, "TUN").value("checked").toBool(); }, 10000));
  const QJsonObject backTray = waitTrayStatus(d, 2);
  EXPECT_TRUE(backTray.value("iconPath").toString().endsWith("/status_2.ico")) << text(backTray);

  // The core is back to its state without TUN, not stopped: the same process serves the mixed
  // port (through the rule to the relay), and a plain curl goes past the engine again.
  EXPECT_EQ(childOf(install.helperPid()), core);
  EXPECT_EQ(curlHello(), "hello from the server");
  EXPECT_EQ(servers.relayed(), 1) << readFile(servers.relayLog);
  EXPECT_EQ(curlHello("-x http://127.0.0.1:" + std::to_string(mixedPort)),
            "hello from the server");
  EXPECT_EQ(servers.relayed(), 2) << readFile(servers.relayLog);
  spinUntil([&] { return (seen = requestsToServer(d)).size() == 2; }, 10000);
  // The second came to the mixed port, from the loopback address.
  EXPECT_EQ(seen, (std::vector<std::string>{tunSource + viaRule, "127.0.0.1" + viaRule}))
      << text(d.command("requests"));
  EXPECT_TRUE(d.command("state").toObject().value("running").toBool());
  screen("tun-03-off-again");
}

// The helper's core killed while the proxy is on: the program says the proxy is off (dashboard,
// tray, the running state), tells it once, and Start has the helper run a new core that serves
// the mixed port again; no core is started beside the helper.
TEST(VeloraHelperCore, AKilledHelperCoreIsToldAndStartRunsANewOneThroughTheHelper) {
  if (const std::string missing = missingForTun(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const QString shots = shotsDir(dir);
  Servers servers(dir);
  ASSERT_TRUE(spinUntil([&] { return curlHello() == "hello from the server"; }, 10000))
      << readFile(dir / "nginx.err");
  Install install(dir, true);
  Account account(dir);
  ASSERT_TRUE(account.started);
  fakes::FakeAccountService& service = account.service;
  const std::string& caFile = account.caFile;
  service.accounts["kai"] = fakes::FakeAccountService::Account{"pw-of-kai"};
  const int mixedPort = e2e::FreePort();
  service.profileText = "mixed-port: " + std::to_string(mixedPort) +
                        "\nproxies:\n  - {name: relay, type: socks5, server: " + kServer +
                        ", port: 1080}\nrules:\n  - MATCH,relay\n";
  writeFirstRunPreferences(dir, mixedPort, "vtk" + std::to_string(getpid()));
  Program program(dir, install, service, caFile);
  auto log = [&] {
    return program.log() + "\n--- helper log ---\n" + readFile(dir / "helper.log");
  };
  ASSERT_TRUE(program.connected) << log();
  Driver& d = program.driver;
  ASSERT_TRUE(signInWithProfile(d, "kai")) << log();
  const QString lost =
      "The proxy component stopped unexpectedly, so the proxy is off and the system proxy "
      "setting was cleared. Press Start to start it again.";
  auto noticesWith = [&](const QString& t) {
    int n = 0;
    for (const auto& v : d.command("notices").toArray()) n += v.toString().startsWith(t);
    return n;
  };
  auto viaMixedPort = [&] {
    return curlHello("-x http://127.0.0.1:" + std::to_string(mixedPort));
  };

  std::optional<int> core;
  ASSERT_TRUE(spinUntil([&] { return (core = childOf(install.helperPid())).has_value(); }, 30000))
      << "the helper runs no core" << log();
  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  ASSERT_TRUE(d.wait("ctx:shell", "running", {{"equals", true}}, 60000).value("ok").toBool())
      << log();
  ASSERT_TRUE(spinUntil([&] { return viaMixedPort() == "hello from the server"; }, 30000))
      << log();

  ASSERT_EQ(::kill(*core, SIGKILL), 0);
  const QJsonObject off = d.wait("ctx:shell", "running", {{"equals", false}}, 30000);
  ASSERT_TRUE(off.value("ok").toBool()) << text(off) << log();
  EXPECT_TRUE(spinUntil([&] { return noticesWith(lost) == 1; }, 10000))
      << text(d.command("notices"));
  EXPECT_TRUE(spinUntil([&] { return trayItem(d, "Start").value("label").toString() == "Start"; }, 10000))
      << text(d.command("tray"));
  EXPECT_EQ(d.get("startButton", "label").toString(), "Start");
  // Once the notice has come in whole.
  EXPECT_TRUE(d.wait("noticeCard", "progress", {{"above", 0.99}}, 10000).value("ok").toBool());
  d.ask({{"op", "shot"}, {"file", shots + "/helper-core-lost.png"}});

  ASSERT_TRUE(d.ask({{"op", "click"}, {"target", "startButton"}}).value("ok").toBool());
  ASSERT_TRUE(d.wait("ctx:shell", "running", {{"equals", true}}, 60000).value("ok").toBool())
      << log();
  EXPECT_TRUE(spinUntil([&] { return viaMixedPort() == "hello from the server"; }, 30000))
      << log();
  const std::optional<int> again = childOf(install.helperPid());
  ASSERT_TRUE(again) << "the helper runs no core after Start" << log();
  EXPECT_NE(*again, *core);
  EXPECT_EQ(startedFrom(install.corePath()), 0) << "a core was started beside the helper";
  EXPECT_EQ(noticesWith(lost), 1) << "told once";
}

INSTANTIATE_TEST_SUITE_P(Helper, VeloraTun,
                         ::testing::Values(HelperCase{"ReadyAtStart", true},
                                           HelperCase{"InstalledForTun", false},
                                           HelperCase{"NoManifest", false, false}),
                         [](const ::testing::TestParamInfo<HelperCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Into the namespace before anything starts a thread or opens a socket.
  Namespaces namespaces;
  QCoreApplication app(argc, argv);
  std::optional<velora::xtest::XServer> x;
  Child tray;
  if (gSkip.empty()) {
    x.emplace(true, "1280x800x24");
    gDisplay = x->Display();
    if (!gDisplay.empty() && HaveProgram("trayer")) {
      ::setenv("DISPLAY", gDisplay.c_str(), 1);
      tray = Child({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                    "--height", "28", "--transparent", "false", "--tint", "0x404040"});
    }
  }
  const int rc = RUN_ALL_TESTS();
  tray.Stop();
  x.reset();
  return rc;
}
