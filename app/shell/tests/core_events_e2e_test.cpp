// The program's listener of the core's events, fed by the real VeloraCore: the loss of the running
// core becomes a disconnected status and one error notice.
#include <gtest/gtest.h>

#include <signal.h>

#include <QTcpServer>
#include <filesystem>
#include <fstream>

#include "app/actions/actions_testing.h"
#include "app/core/core_service.h"
#include "app/shell/core_events.h"
#include "app/shell/notices.h"

namespace velora::ui {
namespace {

using namespace std::chrono_literals;
using app::testing::drain;
using app::testing::runSync;
using app::testing::waitUntil;

class CoreEventsFromTheRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    closed_.listen(QHostAddress::LocalHost, 0);
    app::HelperClient::Options o;
    o.port = closed_.serverPort();  // no helper listens: the core starts directly
    o.coreSha256 = [] { return std::string(64, 'a'); };
    closed_.close();
    helper_ = std::make_unique<app::HelperClient>(o);
    service_ = std::make_unique<app::CoreService>(
        app::CoreService::Options{QStringLiteral("\\\\.\\pipe\\PondelCore_") +
                                      QString::fromStdString(app::createCoreSessionId()),
                                  QString::fromStdString(app::testing::binDir() + "/VeloraCore"),
                                  helper_.get(), &bridge_, &events_, nullptr});
    controller_ = std::make_unique<app::CoreController>(*service_);
    home_ = tmp_.path() + "/home";
    std::filesystem::create_directories(home_ + "/profiles");
    real_ = std::make_unique<actions::RealCoreApi>(*service_, *controller_, home_);
    world_ = std::make_unique<actions::testing::ActionsWorld>(*real_, home_);
    throttler_ = std::make_unique<common::Throttler>(world_->bridge);
    notices_ = std::make_unique<NoticeModel>(world_->bridge, [] { return false; });

    CoreEvents::Hooks h;
    h.updateGroupsDebounce = [] {};
    h.resumed = [] { return true; };
    h.errorNotice = [this](const std::string& text) {
      shown_.push_back(text);
      notices_->show(text, std::nullopt, models::MessageLevel::error);
    };
    h.nextFrame = [](std::function<void()> f) { f(); };
    h.startLog = [this] { controller_->startLog(); };
    h.stopLog = [this] { controller_->stopLog(); };
    listener_ = std::make_unique<CoreEvents>(world_->debouncer, *throttler_, world_->runtime,
                                             *real_, std::move(h));
    events_.addListener(listener_.get());

    world_->runtime.init.set(true);
    runSync(world_->actions->core().startCore());
    ASSERT_EQ(world_->runtime.coreStatus.get(), providers::CoreStatus::connected);
  }
  void TearDown() override {
    events_.removeListener(listener_.get());
    listener_.reset();
    // The notices and the throttle run on the world's clock: they go first.
    notices_.reset();
    throttler_.reset();
    world_.reset();
    runSync(service_->close());
    drain();
  }

  std::vector<std::string> errorLogs() const {
    std::vector<std::string> out;
    for (const auto& l : world_->runtime.logs.get().list())
      if (l.logLevel == models::LogLevel::error) out.push_back(l.payload);
    return out;
  }
  // The error notices the status manager holds now.
  std::vector<std::string> errorNotices() const {
    std::vector<std::string> out;
    for (const auto& e : notices_->manager().entries())
      if (e.message.level == models::MessageLevel::error) out.push_back(e.message.text);
    return out;
  }
  std::vector<std::string> shown_;  // every error notice asked for, in order

  QTcpServer closed_;
  std::unique_ptr<app::HelperClient> helper_;
  app::LinuxNativeBridge bridge_;
  app::CoreEventManager events_;
  std::unique_ptr<app::CoreService> service_;
  std::unique_ptr<app::CoreController> controller_;
  app::testing::TempDir tmp_;
  std::string home_;
  std::unique_ptr<actions::RealCoreApi> real_;
  std::unique_ptr<actions::testing::ActionsWorld> world_;
  std::unique_ptr<common::Throttler> throttler_;
  std::unique_ptr<NoticeModel> notices_;
  std::unique_ptr<CoreEvents> listener_;
};

TEST_F(CoreEventsFromTheRealCore, ALostCoreMarksTheStatusDisconnectedWithOneErrorNotice) {
  const auto& session = service_->lifecycle().state().session;
  ASSERT_TRUE(session);
  const auto pid = session->pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !shown_.empty(); }));
  drain();
  EXPECT_EQ(world_->runtime.coreStatus.get(), providers::CoreStatus::disconnected);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_FALSE(shown_.front().empty());
  EXPECT_EQ(errorNotices(), shown_);
}

TEST_F(CoreEventsFromTheRealCore, ACrashWhileTheCoreIsNotConnectedChangesNothing) {
  // A crash reported while the link is still being made is the start-up's to handle.
  world_->runtime.coreStatus.set(providers::CoreStatus::connecting);
  // The lost core is noticed by the service; wait for its crash event to be handled.
  int crashes = 0;
  struct Counter final : app::CoreEventListener {
    int* n;
    void onCrash(const std::string&) override { ++*n; }
  } counter;
  counter.n = &crashes;
  events_.addListener(&counter);
  ASSERT_EQ(::kill(static_cast<pid_t>(service_->lifecycle().state().session->pid()), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return crashes > 0; }));
  events_.removeListener(&counter);
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(errorNotices().empty());
}

// The events this core cannot produce yet (its engine logs nothing and runs no delay tests), in
// the form the pipe delivers them.
TEST_F(CoreEventsFromTheRealCore, PushedLogAndDelayEventsLandInTheirContainers) {
  namespace json = boost::json;
  for (const char* text : {
           R"({"type":"log","data":{"LogLevel":"info","Payload":"listening"}})",
           R"({"type":"log","data":{"LogLevel":"error","Payload":"dial refused"}})",
           R"({"type":"log","data":{"LogLevel":"error","Payload":"dial refused again"}})",
           R"({"type":"delay","data":{"url":"http://127.0.0.1:9/","name":"A","value":42}})",
           R"({"type":"delay","data":{"url":"http://127.0.0.1:9/","name":"B","value":-1}})",
       }) {
    events_.sendEvent(app::CoreEvent::fromJson(json::parse(text)));
  }
  drain();
  const auto& logs = world_->runtime.logs.get().list();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].payload, "listening");
  EXPECT_EQ(logs[0].logLevel, models::LogLevel::info);
  EXPECT_EQ(logs[2].logLevel, models::LogLevel::error);
  // The second error inside the throttle window is logged but not shown.
  EXPECT_EQ(shown_, std::vector<std::string>{"dial refused"});
  const auto& delays = world_->runtime.delayDataSource.get();
  ASSERT_EQ(delays.count("http://127.0.0.1:9/"), 1u);
  EXPECT_EQ(delays.at("http://127.0.0.1:9/").at("A"), 42);
  EXPECT_EQ(delays.at("http://127.0.0.1:9/").at("B"), -1);
}

}  // namespace
}  // namespace velora::ui
