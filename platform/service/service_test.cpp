#include "platform/service/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/testsupport/wait_testing.h"
#include "platform/service/systemd.h"

namespace velora::platform::service {
namespace {

TEST(ServiceTest, SystemErrorsCarryTheirNumber) {
  auto e = SystemError(kErrorServiceDoesNotExist);
  EXPECT_EQ(e.Text(),
            "The specified service does not exist as an installed service. (os error 1060)");
  EXPECT_EQ(SystemErrorNumber(Error::Wrap("x", e)), kErrorServiceDoesNotExist);
  EXPECT_EQ(SystemErrorNumber(ErrnoError(2)), std::nullopt);
  EXPECT_EQ(ErrnoError(2).Text(), "No such file or directory (os error 2)");
  EXPECT_EQ(StateName(kStopPending), "StopPending");
  EXPECT_EQ(StateName(8), "");
}

// The waits read the clock the program hands in: a pause on a manual clock holds the waiting
// thread until the clock has moved on by the whole pause, however long that takes in real time.
TEST(ServiceTest, ProgramClockWaitsOnTheGivenClock) {
  using namespace std::chrono_literals;
  auto manual = std::make_shared<orvane::clock::ManualClock>();
  ProgramClock clock(manual);
  const auto t0 = clock.Now();
  EXPECT_EQ(t0, manual->Now());
  std::atomic<bool> woke{false};
  std::atomic<pid_t> tid{0};
  std::chrono::steady_clock::time_point woke_at{};
  std::thread waiter([&] {
    tid = orvane::testsupport::ThreadId();
    clock.Sleep(500ms);
    woke_at = clock.Now();
    woke = true;
  });
  // The waiter asleep on its pause, or woken (wrongly): after this, a pause that ends early has.
  auto settled = [&] {
    return orvane::testsupport::WaitUntil([&] {
      return woke || (manual->Sleepers() == 1 && tid && orvane::testsupport::ThreadAsleep(tid));
    });
  };
  ASSERT_TRUE(settled());
  manual->Advance(499ms);
  EXPECT_EQ(manual->Sleepers(), 1u) << "the pause fell due before the clock had moved by it";
  ASSERT_TRUE(settled());
  EXPECT_FALSE(woke) << "the pause ended before the clock had moved by it";
  manual->Advance(1ms);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(woke_at - t0, 500ms);
  EXPECT_EQ(clock.Now() - t0, 500ms);
  EXPECT_THROW(ProgramClock(nullptr), std::invalid_argument);
}

TEST(SystemdTest, NotifyMessages) {
  struct Row {
    ServiceStatus status;
    std::string msg;
  } rows[] = {
      {{kServiceOwnProcess, kStartPending, 0, 0, 1, 10000},
       "STATUS=StartPending\nEXTEND_TIMEOUT_USEC=10000000"},
      {{kServiceOwnProcess, kRunning, kAcceptStop, 0, 0, 0}, "READY=1\nSTATUS=Running"},
      {{kServiceOwnProcess, kStopPending, 0, 0, 1, 10000},
       "STOPPING=1\nSTATUS=StopPending\nEXTEND_TIMEOUT_USEC=10000000"},
      {{kServiceOwnProcess, kStopped, 0, 1, 0, 0}, "STATUS=Stopped\nEXIT_STATUS=1"},
      // Why a failed run stopped, on the one line systemctl shows.
      {{kServiceOwnProcess, kStopped, 0, 1, 0, 0, "run helper service: bind\nfailed"},
       "STATUS=Stopped: run helper service: bind failed\nEXIT_STATUS=1"},
  };
  for (const auto& r : rows) EXPECT_EQ(NotifyMessage(r.status), r.msg);
}

TEST(SystemdTest, UnitFileAndRecoveryPolicy) {
  ServiceConfig c;
  c.name = "PondelHelperService";
  c.display_name = "VeloraHelper";
  c.binary_path = "/opt/Velora App/VeloraHelper";
  c.environment = {"VELORA_HELPER_USERS=1000,1001"};
  auto unit = SystemdUnitFile(c);
  EXPECT_NE(unit.find("Environment=VELORA_HELPER_USERS=1000,1001\nExecStart="), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"/opt/Velora App/VeloraHelper\"\n"), std::string::npos);
  EXPECT_NE(unit.find("KillMode=mixed\n"), std::string::npos);
  // The registration holds the path in the Windows command-line form; systemd is given the file.
  struct Row {
    std::string binary_path, exec_start;
  };
  const std::vector<Row> rows = {
      {"\"/opt/Velora App/VeloraHelper\"", "ExecStart=\"/opt/Velora App/VeloraHelper\"\n"},
      {"\"/opt/a\\\"b\\c d/x\"", "ExecStart=\"/opt/a\\\"b\\\\c d/x\"\n"},
      {"\"/opt/a b\\\\\\\"c/x\"", "ExecStart=\"/opt/a b\\\\\\\"c/x\"\n"},
      {"/opt/Velora/VeloraHelper", "ExecStart=/opt/Velora/VeloraHelper\n"},
  };
  for (const auto& r : rows) {
    ServiceConfig q = c;
    q.binary_path = r.binary_path;
    EXPECT_NE(SystemdUnitFile(q).find(r.exec_start), std::string::npos) << r.binary_path;
  }
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);

  FailureActions always{86400,
                        {{kActionRestart, 5000}, {kActionRestart, 5000}, {kActionRestart, 5000}}};
  EXPECT_EQ(
      SystemdRecoveryDropIn(always),
      "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-abnormal\nRestartSec=5000ms\n");
  FailureActions twice{3600, {{kActionRestart, 1000}, {kActionRestart, 1000}, {0, 0}}};
  EXPECT_EQ(SystemdRecoveryDropIn(twice),
            "[Unit]\nStartLimitIntervalSec=3600s\nStartLimitBurst=3\n\n[Service]\n"
            "Restart=on-abnormal\nRestartSec=1000ms\n");
}

// A file that becomes a root service, in a tree the test builds (below /run, whose folders up to
// "/" are root's alone): every part from "/" down must be root's and closed to other writers, a
// sticky folder (as /tmp) too, since in it others can make any name that is missing.
TEST(RootOnlyPathTest, RefusesEveryPartThatAnotherUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  namespace fs = std::filesystem;
  std::string tmpl = "/run/root-only-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path top = tmpl;
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& file)> change;
    std::string why;  // what the error ends with; empty: accepted
  } rows[] = {
      {"root's file in root's folders", [](auto&, auto&) {}, ""},
      {"file of another user", [](auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), 1000, 0), 0); },
       "VeloraHelper is owned by user 1000, not by root"},
      {"file others can write", [](auto&, auto& f) { fs::permissions(f, fs::perms(0757)); },
       "VeloraHelper can be changed by users other than root"},
      {"file its group can write", [](auto&, auto& f) { fs::permissions(f, fs::perms(0775)); },
       "VeloraHelper can be changed by users other than root"},
      {"folder of another user",
       [](auto& d, auto&) { ASSERT_EQ(::chown(d.c_str(), 1000, 1000), 0); },
       "app is owned by user 1000, not by root"},
      {"folder others can write", [](auto& d, auto&) { fs::permissions(d, fs::perms(0777)); },
       "app can be changed by users other than root"},
      {"sticky folder others can write",
       [](auto& d, auto&) { fs::permissions(d, fs::perms(01777)); },
       "app can be changed by users other than root"},
      {"sticky folder its group can write",
       [](auto& d, auto&) { fs::permissions(d, fs::perms(01775)); },
       "app can be changed by users other than root"},
      {"a sticky folder above that others can write",
       [](auto& d, auto&) { fs::permissions(d.parent_path(), fs::perms(01777)); },
       "case can be changed by users other than root"},
      {"a folder above that others can write",
       [](auto& d, auto&) { fs::permissions(d.parent_path(), fs::perms(0777)); },
       "can be changed by users other than root"},
      {"a symbolic link to the file",
       [](auto& d, auto& f) {
         fs::rename(f, d / "real");
         fs::create_symlink(d / "real", f);
       },
       "VeloraHelper is a symbolic link"},
      {"a folder instead of the file",
       [](auto&, auto& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       "VeloraHelper is not a regular file"},
  };
  for (const auto& r : rows) {
    const fs::path base = top / "case", dir = base / "app", file = dir / "VeloraHelper";
    fs::create_directories(dir);
    fs::permissions(base, fs::perms(0755));
    fs::permissions(dir, fs::perms(0755));
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, fs::perms(0755));
    r.change(dir, file);
    auto st = CheckRootOnlyPath(file.string());
    if (r.why.empty()) {
      EXPECT_TRUE(st) << r.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << r.name;
      EXPECT_TRUE(st.error().Text().ends_with(r.why)) << r.name << ": " << st.error().Text();
    }
    fs::remove_all(base);
  }
  EXPECT_FALSE(CheckRootOnlyPath("VeloraHelper"));
  EXPECT_FALSE(CheckRootOnlyPath((top / "missing").string()));
  fs::remove_all(top);
}

TEST(SystemdTest, QuotingAndStates) {
  EXPECT_EQ(SystemdQuote("/usr/bin/x"), "/usr/bin/x");
  EXPECT_EQ(SystemdQuote("/a b/x"), "\"/a b/x\"");
  EXPECT_EQ(SystemdQuote("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
  EXPECT_EQ(SystemdQuote("/100%/$x"), "/100%%/$$x");
  EXPECT_EQ(StateFromActiveState("activating"), kStartPending);
  EXPECT_EQ(StateFromActiveState("deactivating"), kStopPending);
  EXPECT_EQ(StateFromActiveState("failed"), kStopped);
  EXPECT_EQ(StateFromActiveState("active"), kRunning);
}

}  // namespace
}  // namespace velora::platform::service
