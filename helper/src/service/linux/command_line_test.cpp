#include "helper/src/service/linux/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "helper/src/service/linux/service_main.h"
#include "platform/service/fake_service_manager.h"

namespace velora::helper {
namespace {

using namespace std::chrono_literals;
using svc::FakeClock;
using svc::FakeServiceManager;
using ::testing::Contains;

TEST(CommandLineTest, BinaryPathQuoting) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {R"(C:\Program\VeloraHelper.exe)", R"(C:\Program\VeloraHelper.exe)"},
      {R"(C:\Program Files\Velora\VeloraHelper.exe)",
       R"("C:\Program Files\Velora\VeloraHelper.exe")"},
      {"C:\\a\tb.exe", "\"C:\\a\tb.exe\""},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(C:\a"b)", R"("C:\a\"b")"},
      {R"(C:\a\"b)", R"("C:\a\\\"b")"},
      {"C:\\a\vb", "\"C:\\a\vb\""},
  };
  for (const auto& r : rows) EXPECT_EQ(quote_binary_path(r.in), r.out) << r.in;
}

TEST(CommandLineTest, ErrorReportShapes) {
  EXPECT_EQ(format_error_report(Error::New("helper accepts at most one command")),
            "Error: helper accepts at most one command\n");
  EXPECT_EQ(format_error_report(Error::Wrap("resolve helper executable path",
                                            Error::New("No such file (os error 2)"))),
            "Error: resolve helper executable path\n\nCaused by:\n    No such file (os error 2)\n");
  // An install without administrator rights.
  EXPECT_EQ(format_error_report(service_manager_failure("open Windows service manager",
                                                        svc::SystemError(svc::kErrorAccessDenied))),
            "Error: open Windows service manager\n"
            "\n"
            "Caused by:\n"
            "    0: IO error in winapi call\n"
            "    1: Access is denied. (os error 5)\n");
}

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : fake_(clock_) {
    ctx_.connector = &fake_;
    ctx_.clock = &clock_;
    ctx_.executable_path = [this]() -> Result<std::string> { return exe_; };
    ctx_.check_executable = [this](const std::string& path) -> Status {
      checked_.push_back(path);
      return unsafe_.empty() ? orvane::Ok() : orvane::Fail(unsafe_);
    };
    ctx_.invoking_user = [this] { return invoking_; };
    ctx_.run_service = [this]() -> Result<int> {
      ++service_runs_;
      return 0;
    };
  }
  int Run(std::vector<std::string> args) {
    err_.str("");
    return run_helper_main(args, ctx_, err_);
  }
  void RegisterRunning() { fake_.Register(helper_service_config("old"), svc::kRunning); }

  FakeClock clock_;
  FakeServiceManager fake_;
  CommandContext ctx_;
  std::string exe_ = "/opt/Velora App/VeloraHelper";
  std::vector<std::string> checked_;
  std::string unsafe_;  // when set, the executable check fails with this text
  std::optional<uint32_t> invoking_;
  std::ostringstream err_;
  int service_runs_ = 0;
};

TEST_F(CommandTest, ArgumentRules) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err;
  } rows[] = {
      {{"Install"}, 1, "Error: unknown helper command: Install\n"},
      {{"install", "install"}, 1, "Error: helper accepts at most one command\n"},
      {{"bogus", "install"}, 1, "Error: unknown helper command: bogus\n"},
      {{""}, 1, "Error: unknown helper command: \n"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Run(r.args), r.code);
    EXPECT_EQ(err_.str(), r.err);
  }
  // Nothing was done.
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(service_runs_, 1);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandTest, ServiceModeWithoutAServiceManager) {
  ctx_.run_service = []() -> Result<int> {
    return orvane::Fail(svc::SystemError(svc::kErrorFailedServiceControllerConnect));
  };
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(err_.str(),
            "Error: IO error in winapi call\n\nCaused by:\n    The service process could not "
            "connect to the service controller. (os error 1063)\n");
}

TEST_F(CommandTest, UninstallWithoutServiceSucceedsSilently) {
  EXPECT_EQ(Run({"uninstall"}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(fake_.Calls(),
            (std::vector<std::string>{"OpenManager 0x1", "OpenService PondelHelperService 0x10024",
                                      "CloseManager"}));
}

TEST_F(CommandTest, InstallReplacesARunningServiceAndWaitsForRunning) {
  RegisterRunning();
  fake_.script.stop_pending = 300ms;
  fake_.script.delete_delay = 200ms;
  fake_.script.start_pending = 500ms;
  EXPECT_EQ(Run({"install"}), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  auto rec = fake_.Find("PondelHelperService");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, svc::kRunning);
  EXPECT_EQ(rec->config, helper_service_config("\"/opt/Velora App/VeloraHelper\""));
  EXPECT_EQ(rec->config.display_name, "VeloraHelper");
  EXPECT_EQ(rec->config.start_type, 2u);
  ASSERT_TRUE(rec->failure_actions);
  EXPECT_EQ(rec->failure_actions->reset_period_s, 86400u);
  EXPECT_EQ(rec->failure_actions->actions,
            std::vector<svc::FailureAction>(3, svc::FailureAction{1, 5000}));
  auto calls = fake_.Calls();
  EXPECT_EQ(calls.front(), "OpenManager 0x3");
  EXPECT_THAT(calls, Contains("CreateService PondelHelperService 0x16"));
  EXPECT_THAT(calls, Contains("Delete"));
  EXPECT_EQ(fake_.OpenHandles(), 0);
  // Stop 300 ms + deletion 200 ms + start 500 ms, polled every 100 ms.
  EXPECT_EQ(clock_.sleeps(), 3 + 2 + 5);

  // Twice in a row: still exactly one running service.
  EXPECT_EQ(Run({"install"}), 0);
  EXPECT_EQ(fake_.Find("PondelHelperService")->state, svc::kRunning);
}

TEST_F(CommandTest, InstallWaitFailures) {
  struct Row {
    std::string name;
    std::function<void(FakeServiceManager&)> script;
    std::string err;
    bool registered;
  } rows[] = {
      {"stays StartPending", [](auto& f) { f.script.start_pending = 60s; },
       "Error: timed out waiting for helper service to run from StartPending\n", true},
      {"stops during startup", [](auto& f) { f.script.after_start = svc::kStopped; },
       "Error: helper service stopped during startup\n", true},
      {"already running counts as started",
       // The start is reported as already running, so the wait follows (and reads Stopped).
       [](auto& f) { f.Fail("Start", svc::kErrorServiceAlreadyRunning); },
       "Error: helper service stopped during startup\n", true},
      {"start refused", [](auto& f) { f.Fail("Start", svc::kErrorAccessDenied); },
       "Error: start helper service\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n",
       true},
      {"recovery refused", [](auto& f) { f.Fail("SetFailureActions", svc::kErrorAccessDenied); },
       "Error: configure helper service recovery\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n",
       true},
      {"state out of range", [](auto& f) { f.script.reported_state = 9; },
       "Error: query helper service after starting\n\nCaused by:\n    invalid service state: 9\n",
       true},
  };
  for (auto& r : rows) {
    FakeClock clock;
    FakeServiceManager fake(clock);
    r.script(fake);
    ctx_.connector = &fake;
    ctx_.clock = &clock;
    std::ostringstream err;
    EXPECT_EQ(run_helper_main({"install"}, ctx_, err), 1) << r.name;
    EXPECT_EQ(err.str(), r.err) << r.name;
    EXPECT_EQ(fake.Find("PondelHelperService").has_value(), r.registered) << r.name;
    EXPECT_EQ(fake.OpenHandles(), 0) << r.name;
    if (r.name == "stays StartPending") { EXPECT_EQ(clock.sleeps(), 100) << r.name; }
  }
}

TEST_F(CommandTest, UninstallToleratedCodes) {
  struct Row {
    std::string name;
    std::function<void(FakeServiceManager&)> script;
    int code;
    std::string err;
  } rows[] = {
      {"stop control cannot be accepted yet",
       [](auto& f) { f.Fail("Control", svc::kErrorServiceCannotAcceptCtrl, 2); }, 0, ""},
      {"not active goes on to deletion",
       [](auto& f) {
         // It stopped between the query and the control.
         f.Register(helper_service_config("old"), svc::kStopped);
         f.script.reported_state = svc::kRunning;
       },
       0, ""},
      {"marked for deletion when opened: wait for it",
       [](auto& f) {
         f.script.delete_delay = 300ms;
         f.Register(helper_service_config("old"), svc::kStopped, true);
       },
       0, ""},
      {"deletion reports gone", [](auto& f) { f.Fail("Delete", svc::kErrorServiceDoesNotExist); },
       0, ""},
      {"deletion already marked",
       [](auto& f) { f.Fail("Delete", svc::kErrorServiceMarkedForDelete); }, 0, ""},
      {"ignores stop", [](auto& f) { f.script.ignore_stop = true; }, 1,
       "Error: timed out waiting for helper service to stop from Running\n"},
      {"stays StopPending", [](auto& f) { f.script.stop_pending = 60s; }, 1,
       "Error: timed out waiting for helper service to stop from StopPending\n"},
      {"deletion never completes", [](auto& f) { f.script.delete_delay = 60s; }, 1,
       "Error: timed out waiting for helper service deletion\n"},
      {"stop refused", [](auto& f) { f.Fail("Control", svc::kErrorAccessDenied); }, 1,
       "Error: stop helper service\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
      {"open refused", [](auto& f) { f.Fail("OpenService", svc::kErrorAccessDenied); }, 1,
       "Error: open existing helper service\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
  };
  for (auto& r : rows) {
    FakeClock clock;
    FakeServiceManager fake(clock);
    fake.Register(helper_service_config("old"), svc::kRunning);
    r.script(fake);
    ctx_.connector = &fake;
    ctx_.clock = &clock;
    std::ostringstream err;
    EXPECT_EQ(run_helper_main({"uninstall"}, ctx_, err), r.code) << r.name;
    EXPECT_EQ(err.str(), r.err) << r.name;
    EXPECT_EQ(fake.OpenHandles(), 0) << r.name;
    if (r.code == 0) {
      EXPECT_FALSE(fake.Find("PondelHelperService").has_value()) << r.name;
    }
  }
}

// A helper file that someone other than root could change is never registered, and the service
// installed before stays as it was.
TEST_F(CommandTest, InstallRefusesAHelperThatOthersCanChange) {
  RegisterRunning();
  unsafe_ = "/home/u/Velora is owned by user 1000, not by root";
  EXPECT_EQ(Run({"install"}), 1);
  EXPECT_EQ(err_.str(),
            "Error: refusing to register a helper that users other than root can change "
            "(install Velora in a folder that only root can write, such as /opt)\n\nCaused by:\n"
            "    /home/u/Velora is owned by user 1000, not by root\n");
  EXPECT_EQ(checked_, std::vector<std::string>{exe_});
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"OpenManager 0x3", "CloseManager"}));
  auto rec = fake_.Find("PondelHelperService");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, svc::kRunning);
  EXPECT_EQ(rec->config, helper_service_config("old"));
}

// Install records the user who ran it through pkexec or sudo, and keeps those it recorded before.
TEST_F(CommandTest, InstallRecordsTheInvokingUserBesideThoseRecordedBefore) {
  struct Row {
    const char* name;
    std::vector<uint32_t> before;  // empty: no service registered
    std::optional<uint32_t> invoking;
    std::string recorded;  // empty: no setting
  } rows[] = {
      {"first install through pkexec", {}, 1000, "VELORA_HELPER_USERS=1000"},
      {"a second user", {1000}, 1001, "VELORA_HELPER_USERS=1000,1001"},
      {"the same user again", {1000, 1001}, 1000, "VELORA_HELPER_USERS=1000,1001"},
      {"root itself", {1000}, std::nullopt, "VELORA_HELPER_USERS=1000"},
      {"root through sudo", {}, 0, ""},
  };
  for (const auto& r : rows) {
    FakeClock clock;
    FakeServiceManager fake(clock);
    if (!r.before.empty()) fake.Register(helper_service_config("old", r.before), svc::kRunning);
    ctx_.connector = &fake;
    ctx_.clock = &clock;
    invoking_ = r.invoking;
    std::ostringstream err;
    EXPECT_EQ(run_helper_main({"install"}, ctx_, err), 0) << r.name << err.str();
    auto rec = fake.Find("PondelHelperService");
    ASSERT_TRUE(rec) << r.name;
    const auto want =
        r.recorded.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.recorded};
    EXPECT_EQ(rec->config.environment, want) << r.name;
  }
  EXPECT_EQ(parse_served_users("1000,1001,1000"), (std::vector<uint32_t>{1000, 1001}));
  for (const char* bad : {"1000,", ",1000", "10a", "-1", "4294967296", " 1000"}) {
    EXPECT_FALSE(parse_served_users(bad)) << bad;
  }
}

TEST_F(CommandTest, StopControlIsRepeatedEveryPassUntilStopPending) {
  RegisterRunning();
  fake_.Fail("Control", svc::kErrorServiceCannotAcceptCtrl, 3);
  fake_.script.stop_pending = 200ms;
  EXPECT_EQ(Run({"uninstall"}), 0);
  auto calls = fake_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Control 1"), 4);
}

TEST(ServiceControlHandlerTest, AnswersAndRaisesTheStopSignal) {
  struct Row {
    uint32_t control, result;
    bool raises;
  } rows[] = {
      {svc::kControlInterrogate, 0, false},
      {svc::kControlPause, 120, false},
      {svc::kControlContinue, 120, false},
      {svc::kControlShutdown, 120, false},
      {svc::kControlPreshutdown, 120, false},
      {svc::kControlParamChange, 120, false},
      {0x80, 120, false},
      {svc::kControlStop, 0, true},
  };
  for (const auto& r : rows) {
    auto signal = std::make_shared<StopSignal>();
    {
      ControlContext ctx(signal);
      EXPECT_EQ(service_control_handler(r.control, ctx), r.result) << r.control;
      EXPECT_EQ(signal->raised(), r.raises) << r.control;
    }
    // Once the handler lets go of its context, the signal counts as raised.
    EXPECT_TRUE(signal->raised());
  }
}

}  // namespace
}  // namespace velora::helper
