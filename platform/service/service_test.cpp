#include "platform/service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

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
  std::thread waiter([&] {
    clock.Sleep(500ms);
    woke = true;
  });
  while (manual->Sleepers() == 0) std::this_thread::sleep_for(1ms);
  manual->Advance(499ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke) << "the pause ended before the clock had moved by it";
  manual->Advance(1ms);
  waiter.join();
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
  };
  for (const auto& r : rows) EXPECT_EQ(NotifyMessage(r.status), r.msg);
}

TEST(SystemdTest, UnitFileAndRecoveryPolicy) {
  ServiceConfig c;
  c.name = "PondelHelperService";
  c.display_name = "VeloraHelper";
  c.binary_path = "/opt/Velora App/VeloraHelper";
  auto unit = SystemdUnitFile(c);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"/opt/Velora App/VeloraHelper\"\n"), std::string::npos);
  EXPECT_NE(unit.find("KillMode=mixed\n"), std::string::npos);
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
