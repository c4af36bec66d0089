// The real helper program's install and uninstall commands against a stand-in systemd.
//
// Each run of the program gets a mount namespace of its own in which the unit folder
// /etc/systemd/system is the test's folder, /run/systemd is a fresh tmpfs (holding the marker of a
// systemd-booted machine, and a folder that only root can write for the program's copy), and the
// first `systemctl` on PATH is a script of the test that records its calls and keeps the unit's
// state in the test's folder. Nothing of the machine is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helper/src/service/hub/test_client.h"

namespace velora::helper {
namespace {

namespace fs = std::filesystem;
using helper_test::read_file;

constexpr char kUnit[] = "PondelHelperService.service";
// Where each run finds the program: a folder that only root can write, inside the run's tmpfs.
constexpr char kRootOnlyDir[] = "/run/systemd/velora-e2e";

// systemd's part: "show" answers from the unit file and the state file, "start" and "stop" move
// the unit through activating and deactivating (each seen by one read of ActiveState), and the
// file "on-start" names where a start ends ("active" unless the case says otherwise). A file
// "refuse-start" makes start fail, a file "ignore-stop" makes stop leave the unit as it is.
constexpr char kSystemctl[] = R"sh(#!/bin/sh
s='@STATE@'
echo "$*" >> "$s/calls"
unit=/etc/systemd/system/PondelHelperService.service
case "$1" in
show)
  case "$3" in
  LoadState) if [ -f "$unit" ]; then echo loaded; else echo not-found; fi ;;
  ActiveState)
    a=$(cat "$s/active" 2>/dev/null || echo inactive)
    case "$a" in
    activating) cat "$s/on-start" > "$s/active" ;;
    deactivating) echo inactive > "$s/active" ;;
    esac
    echo "$a" ;;
  Environment) sed -n 's/^Environment=//p' "$unit" 2>/dev/null | tr '\n' ' ' ;;
  *) exit 1 ;;
  esac ;;
start) [ -f "$s/refuse-start" ] && exit 1; echo activating > "$s/active" ;;
stop) [ -f "$s/ignore-stop" ] || echo deactivating > "$s/active" ;;
daemon-reload|enable|disable) ;;
*) exit 1 ;;
esac
)sh";

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  // The folder the program is copied to and run from; empty: kRootOnlyDir.
  std::string exe_dir;
  // Mode of the program's copy.
  fs::perms exe_mode = fs::perms(0755);
  // Whether the run sees the marker of a systemd-booted machine.
  bool booted = true;
  // Settings added to the program's environment.
  std::vector<std::string> env;
};

class InstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    dir_ = helper_test::make_temp_dir("helper-install-");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "units");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "standin");
    std::string script = kSystemctl;
    script.replace(script.find("@STATE@"), 7, (dir_ / "standin").string());
    helper_test::write_executable(dir_ / "bin" / "systemctl", script);
    std::ofstream(dir_ / "standin" / "on-start") << "active\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs the real program with `args` in a namespace of its own (see the top of the file).
  RunResult Run(const std::vector<std::string>& args, const RunOptions& o = {}) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string exe_dir = o.exe_dir.empty() ? kRootOnlyDir : o.exe_dir;
    const std::string exe = exe_dir + "/VeloraHelper";
    std::vector<std::string> env_text = {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin"};
    env_text.insert(env_text.end(), o.env.begin(), o.env.end());
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_text = {exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string units = (dir_ / "units").string();

    pid_t pid = ::fork();
    if (pid == 0) {
      auto fail = [](int step) { ::_exit(100 + step); };
      if (::unshare(CLONE_NEWNS) != 0) fail(0);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(1);
      if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) fail(2);
      if (o.booted && ::mkdir("/run/systemd/system", 0755) != 0) fail(3);
      if (::mount(units.c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) != 0) fail(4);
      std::error_code ec;
      fs::create_directories(exe_dir, ec);
      if (exe_dir.starts_with("/run/systemd/")) fs::permissions(exe_dir, fs::perms(0755), ec);
      fs::copy_file(HELPER_BIN, exe, fs::copy_options::overwrite_existing, ec);
      if (ec) fail(5);
      fs::permissions(exe, o.exe_mode, ec);
      int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fd_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd_out < 0 || fd_err < 0 || ::dup2(fd_out, 1) < 0 || ::dup2(fd_err, 2) < 0) fail(6);
      ::execve(exe.c_str(), argv.data(), env.data());
      fail(7);
    }
    RunResult r;
    if (pid < 0) return r;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // The calls of the stand-in since the last look that change something (every call but "show").
  std::vector<std::string> TakeChanges() {
    std::vector<std::string> changes;
    std::istringstream in(read_file(dir_ / "standin" / "calls"));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("show ")) changes.push_back(line);
    }
    fs::remove(dir_ / "standin" / "calls");
    return changes;
  }
  std::string Active() {
    std::string a = read_file(dir_ / "standin" / "active");
    while (!a.empty() && a.back() == '\n') a.pop_back();
    return a.empty() ? "inactive" : a;
  }
  std::string UnitFile() { return read_file(dir_ / "units" / kUnit); }
  std::string DropIn() {
    return read_file(dir_ / "units" / (std::string(kUnit) + ".d") / "recovery.conf");
  }
  bool Registered() { return fs::exists(dir_ / "units" / kUnit); }
  // Every file of the unit folder, relative to it.
  std::vector<std::string> UnitFolder() {
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "units")) {
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir_ / "units").string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  static bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }

  fs::path dir_;
};

const std::string kManagerFailure =
    "Error: open Windows service manager\n\nCaused by:\n"
    "    0: IO error in winapi call\n";

// Runs that end with an error before anything is registered, stopped or removed: the argument
// rules, service mode without a service manager, no service manager to connect to, and a program
// that users other than root could change.
TEST_F(InstallCommand, RefusalsChangeNothing) {
  fs::create_directories(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0777));
  const std::string refusal =
      "Error: refusing to register a helper that users other than root can change (install "
      "Velora in a folder that only root can write, such as /opt)\n\nCaused by:\n    ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    RunOptions options;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"capitalised command", {"Install"}, {}, "Error: unknown helper command: Install\n"},
      {"two commands", {"install", "install"}, {}, "Error: helper accepts at most one command\n"},
      {"uninstall and more", {"uninstall", "now"}, {},
       "Error: helper accepts at most one command\n"},
      {"unknown command first", {"remove", "install"}, {},
       "Error: unknown helper command: remove\n"},
      {"empty command", {""}, {}, "Error: unknown helper command: \n"},
      {"service mode from a console", {}, {},
       "Error: IO error in winapi call\n\nCaused by:\n"
       "    The service process could not connect to the service controller. (os error 1063)\n"},
      {"install without systemd", {"install"}, {.booted = false},
       kManagerFailure + "    1: Transport endpoint is not connected (os error 107)\n"},
      {"uninstall without systemd", {"uninstall"}, {.booted = false},
       kManagerFailure + "    1: Transport endpoint is not connected (os error 107)\n"},
      {"install from a folder others can write", {"install"}, {.exe_dir = (dir_ / "open").string()},
       refusal + (dir_ / "open").string() + " can be changed by users other than root\n"},
      {"install of a program others can write", {"install"}, {.exe_mode = fs::perms(0775)},
       refusal + kRootOnlyDir + "/VeloraHelper can be changed by users other than root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args, c.options);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(TakeChanges(), std::vector<std::string>{});
    EXPECT_EQ(UnitFolder(), std::vector<std::string>{});
    EXPECT_EQ(Active(), "inactive");
  }
}

// The life of one registration: uninstall of nothing, install, install over the running service,
// uninstall, and uninstall again.
TEST_F(InstallCommand, InstallReinstallAndUninstall) {
  const std::string start = std::string("start --no-block ") + kUnit;
  const std::string stop = std::string("stop --no-block ") + kUnit;
  const std::string enable = std::string("enable ") + kUnit;
  const std::string disable = std::string("disable ") + kUnit;

  auto r = Run({"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err + r.out, "");
  EXPECT_EQ(TakeChanges(), std::vector<std::string>{});

  // Run through sudo by user 4242, who is then served beside root.
  r = Run({"install"}, {.env = {"SUDO_UID=4242"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err + r.out, "");
  EXPECT_EQ(TakeChanges(),
            (std::vector<std::string>{"daemon-reload", enable, "daemon-reload", start}));
  EXPECT_EQ(Active(), "active");
  const std::string unit = UnitFile();
  EXPECT_TRUE(HasLine(unit, "Description=VeloraHelper")) << unit;
  EXPECT_TRUE(HasLine(unit, std::string("ExecStart=") + kRootOnlyDir + "/VeloraHelper")) << unit;
  EXPECT_TRUE(HasLine(unit, "Environment=VELORA_HELPER_USERS=4242")) << unit;
  EXPECT_TRUE(HasLine(unit, "WantedBy=multi-user.target")) << unit;  // automatic start
  EXPECT_EQ(unit.find("User="), std::string::npos) << unit;           // runs as root
  const std::string recovery = DropIn();
  EXPECT_TRUE(HasLine(recovery, "Restart=on-abnormal")) << recovery;
  EXPECT_TRUE(HasLine(recovery, "RestartSec=5000ms")) << recovery;
  EXPECT_TRUE(HasLine(recovery, "StartLimitIntervalSec=0")) << recovery;

  // Again, by another user: the running service is stopped and removed, then made anew and
  // started; the users served before stay served.
  r = Run({"install"}, {.env = {"PKEXEC_UID=4343"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err + r.out, "");
  EXPECT_EQ(TakeChanges(), (std::vector<std::string>{stop, disable, "daemon-reload",
                                                     "daemon-reload", enable, "daemon-reload",
                                                     start}));
  EXPECT_EQ(Active(), "active");
  EXPECT_TRUE(HasLine(UnitFile(), "Environment=VELORA_HELPER_USERS=4242,4343")) << UnitFile();
  EXPECT_EQ(UnitFolder(), (std::vector<std::string>{std::string(kUnit),
                                                    std::string(kUnit) + ".d/recovery.conf"}));

  r = Run({"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err + r.out, "");
  EXPECT_EQ(TakeChanges(), (std::vector<std::string>{stop, disable, "daemon-reload"}));
  EXPECT_EQ(Active(), "inactive");
  EXPECT_EQ(UnitFolder(), std::vector<std::string>{});

  r = Run({"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err + r.out, "");
  EXPECT_EQ(TakeChanges(), std::vector<std::string>{});
}

// A refused install leaves the installed service as it was: registered, running, same file.
TEST_F(InstallCommand, RefusedInstallKeepsTheInstalledService) {
  ASSERT_EQ(Run({"install"}).code, 0);
  const std::string unit = UnitFile();
  TakeChanges();
  fs::create_directories(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0777));
  auto r = Run({"install"}, {.exe_dir = (dir_ / "open").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("can be changed by users other than root"), std::string::npos) << r.err;
  EXPECT_EQ(TakeChanges(), std::vector<std::string>{});
  EXPECT_EQ(UnitFile(), unit);
  EXPECT_EQ(Active(), "active");
}

// Installs whose service does not come up: the error names the step, the exit code is 1, and
// what was done stays done (the service stays registered).
TEST_F(InstallCommand, ServiceThatDoesNotComeUp) {
  struct Case {
    const char* name;
    const char* file;   // stand-in file that makes the service misbehave
    const char* value;  // its content
    std::string err;
    std::string active;
  };
  const std::vector<Case> cases = {
      {"stops during its start", "on-start", "failed\n",
       "Error: helper service stopped during startup\n", "failed"},
      {"start refused", "refuse-start", "",
       "Error: start helper service\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Input/output error (os error 5)\n",
       "inactive"},
      // The wait gives up after its limit of ten seconds.
      {"stays starting", "on-start", "activating\n",
       "Error: timed out waiting for helper service to run from StartPending\n", "activating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "standin" / c.file) << c.value;
    auto r = Run({"install"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Registered());
    EXPECT_NE(DropIn(), "");
    EXPECT_EQ(Active(), c.active);
    // Put back for the next case: unregistered, stopped, well behaved.
    fs::remove(dir_ / "standin" / c.file);
    std::ofstream(dir_ / "standin" / "on-start") << "active\n";
    fs::remove_all(dir_ / "units" / (std::string(kUnit) + ".d"));
    fs::remove(dir_ / "units" / kUnit);
    fs::remove(dir_ / "standin" / "active");
    TakeChanges();
  }
}

// A service that ignores the stop control: uninstall sends it again on every poll, gives up after
// the limit of ten seconds and deletes nothing.
TEST_F(InstallCommand, UninstallOfAServiceThatDoesNotStop) {
  ASSERT_EQ(Run({"install"}).code, 0);
  TakeChanges();
  std::ofstream(dir_ / "standin" / "ignore-stop") << "";
  auto r = Run({"uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: timed out waiting for helper service to stop from Running\n");
  EXPECT_EQ(r.out, "");
  const auto changes = TakeChanges();
  EXPECT_GE(changes.size(), 2u);
  for (const auto& c : changes) EXPECT_EQ(c, std::string("stop --no-block ") + kUnit);
  EXPECT_TRUE(Registered());
  EXPECT_EQ(Active(), "active");
}

// A program in a folder whose name holds a blank is registered so that systemd runs that very
// file.
TEST_F(InstallCommand, PathWithABlankIsRegisteredQuoted) {
  auto r = Run({"install"}, {.exe_dir = "/run/systemd/velora e2e"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(HasLine(UnitFile(), "ExecStart=\"/run/systemd/velora e2e/VeloraHelper\""))
      << UnitFile();
}

}  // namespace
}  // namespace velora::helper
