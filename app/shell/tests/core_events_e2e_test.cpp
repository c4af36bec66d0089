// The program's listener of the core's events, fed by the real VeloraCore: the loss of the running
// core becomes a disconnected status and one error notice; the delay tests and the connections of
// an applied configuration reach the delay state and the request ring.
#include <gtest/gtest.h>
#include <signal.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/actions/actions_testing.h"
#include "app/actions/system_actions.h"
#include "app/common/qt/qt_clock.h"
#include "app/corelink/core_service.h"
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
    o.clock = &clock_;
    closed_.close();
    helper_ = std::make_unique<app::HelperClient>(o);
    service_ = std::make_unique<app::CoreService>(
        app::CoreService::Options{QStringLiteral("\\\\.\\pipe\\PondelCore_") +
                                      QString::fromStdString(app::createCoreSessionId()),
                                  QString::fromStdString(app::testing::binDir() + "/VeloraCore"),
                                  helper_.get(), &bridge_, &events_, &clock_});
    controller_ = std::make_unique<app::CoreController>(*service_);
    home_ = tmp_.path() + "/home";
    std::filesystem::create_directories(home_ + "/profiles");
    real_ = std::make_unique<actions::RealCoreApi>(*service_, *controller_, home_);
    world_ = std::make_unique<actions::testing::ActionsWorld>(*real_, home_);
    throttler_ = std::make_unique<common::Throttler>(world_->clock);
    notices_ = std::make_unique<NoticeModel>(world_->clock, [] { return false; });

    CoreEvents::Hooks h;
    h.updateGroupsDebounce = [] {};
    h.resumed = [] { return true; };
    h.errorNotice = [this](const std::string& text) {
      shown_.push_back(text);
      notices_->show(text, std::nullopt, models::MessageLevel::error);
    };
    h.coreLost = [this] { world_->actions->setup().coreLost(); };
    h.nextFrame = [](std::function<void()> f) { f(); };
    h.startLog = [this] { controller_->startLog(); };
    h.stopLog = [this] { controller_->stopLog(); };
    h.geoUpdate = [this](const app::GeoUpdate& u) {
      world_->actions->geoResource().handleCoreUpdate(u.type, u.updating, u.skipped, u.error);
    };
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
  // The link to the real core waits in real time; the application state runs on the world's.
  common::QtClock clock_;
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

// A geo-data update event marks its update in progress until its end; an event for a resource
// that does not exist is logged and changes nothing.
TEST_F(CoreEventsFromTheRealCore, GeoUpdateEventsMarkTheirUpdatesInProgress) {
  auto& keys = world_->runtime.updatingKeys;
  app::testing::LogCapture logs;
  events_.sendEvent(app::CoreEvent::fromJson(
      boost::json::parse(R"({"type":"geoUpdate","data":{"type":"GeoIP","updating":true}})")));
  ASSERT_TRUE(waitUntil([&] { return !keys.state().get().empty(); }, 5s));
  EXPECT_EQ(keys.state().get(), (std::set<std::string>{"geo_resource_GEOIP"}));
  events_.sendEvent(app::CoreEvent::fromJson(
      boost::json::parse(R"({"type":"geoUpdate","data":{"type":"maps","updating":true}})")));
  events_.sendEvent(app::CoreEvent::fromJson(boost::json::parse(
      R"({"type":"geoUpdate","data":{"type":"GeoIP","updating":false,"error":"no route"}})")));
  ASSERT_TRUE(waitUntil([&] { return keys.state().get().empty(); }, 5s));
  EXPECT_TRUE(logs.contains("Invalid geo resource"));
}

TEST_F(CoreEventsFromTheRealCore, ALostCoreMarksTheStatusDisconnectedWithOneErrorNotice) {
  const auto& session = service_->lifecycle().state().session;
  ASSERT_TRUE(session);
  const auto pid = session->pid();
  ASSERT_GT(pid, 0);
  // The proxy was on: the lost core takes it down.
  ASSERT_TRUE(runSync(world_->actions->setup().setRunning(true)));
  ASSERT_TRUE(world_->runtime.listening.get());
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !shown_.empty(); }));
  drain();
  EXPECT_EQ(world_->runtime.coreStatus.get(), providers::CoreStatus::disconnected);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_FALSE(shown_.front().empty());
  // A sentence (its catalogue key here, with no catalogue loaded), not the link's own word for
  // its end.
  EXPECT_EQ(shown_.front(), "coreLost");
  EXPECT_EQ(errorNotices(), shown_);
  EXPECT_FALSE(world_->actions->isStart());
  EXPECT_FALSE(world_->runtime.listening.get());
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

// The events in the form the pipe delivers them, with values a live core does not produce on
// demand (its engine's logs, a failed and a given delay side by side).
TEST_F(CoreEventsFromTheRealCore, PushedLogAndDelayEventsLandInTheirContainers) {
  namespace json = boost::json;
  for (const char* text : {
           R"({"type":"log","data":{"LogLevel":"info","Payload":"listening"}})",
           R"({"type":"log","data":{"LogLevel":"error","Payload":"dial refused"}})",
           R"({"type":"log","data":{"LogLevel":"error","Payload":"dial refused again"}})",
           R"({"type":"delay","data":{"url":"http://127.0.0.1:9/","name":"A","value":42}})",
           R"({"type":"delay","data":{"url":"http://127.0.0.1:9/","name":"B","value":-1}})",
       }) {
    events_.sendEvent(app::CoreEvent::fromJson(boost::json::parse(text)));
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

// A loopback web server that answers every request after `holdMs`, so a delay test through it
// takes at least that long; it counts the requests it saw.
class SlowWebServer : public QTcpServer {
 public:
  explicit SlowWebServer(int holdMs) : holdMs_(holdMs) {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (auto* s = nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          const auto seen = s->property("seen").toByteArray() + s->readAll();
          s->setProperty("seen", seen);
          if (!seen.contains("\r\n\r\n") || s->property("answered").toBool()) return;
          s->setProperty("answered", true);
          ++requests;
          QTimer::singleShot(holdMs_, s, [s] {
            s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            s->disconnectFromHost();
          });
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  int requests = 0;

 private:
  int holdMs_;
};

// A port nothing listens on right now.
quint16 freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

// The profile is written by the test itself: the builder's default rules ask for geo data this
// home does not hold. One direct route, no remote address.
class AppliedConfigOnTheRealCore : public CoreEventsFromTheRealCore {
 protected:
  // Applies a configuration whose mixed port is free; another process may take the port between
  // the probe and the core's bind, so a refused start is retried on another one.
  void applyConfig() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      mixedPort_ = freePort();
      ASSERT_NE(mixedPort_, 0);
      std::ofstream(home_ + "/config.yaml")
          << "mixed-port: " << mixedPort_ << "\nmode: rule\nallow-lan: false\n"
          << "proxies: []\nrules: [\"MATCH,DIRECT\"]\n";
      const auto answer = runSync(real_->setupConfig(app::SetupParams{}, nullptr));
      ASSERT_EQ(answer, "");
      ASSERT_TRUE(runSync(real_->startListener()));
      QTcpSocket probe;
      probe.connectToHost(QHostAddress::LocalHost, mixedPort_);
      if (probe.waitForConnected(5000)) return;
      runSync(real_->stopListener());
    }
    FAIL() << "the core's mixed port never accepted a connection";
  }
  std::optional<int64_t> storedDelay(const std::string& url, const std::string& proxy) const {
    const auto& delays = world_->runtime.delayDataSource.get();
    auto u = delays.find(url);
    if (u == delays.end()) return std::nullopt;
    auto p = u->second.find(proxy);
    if (p == u->second.end()) return std::nullopt;
    return p->second;
  }

  quint16 mixedPort_ = 0;
};

TEST_F(AppliedConfigOnTheRealCore, DelayTestsReachTheDelayStateThroughTheCoresEvents) {
  applyConfig();
  SlowWebServer web(30);
  ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
  struct DelayEvents final : app::CoreEventListener {
    std::vector<app::Delay> seen;
    void onDelay(const app::Delay& d) override { seen.push_back(d); }
  } events;
  events_.addListener(&events);

  // Through the actions: the core's event lands beside the answer of the call.
  const std::string viaActions =
      "http://127.0.0.1:" + std::to_string(web.serverPort()) + "/actions";
  runSync(world_->actions->proxies().delayTest({models::Proxy{"DIRECT", "Direct", {}}}, viaActions));
  ASSERT_TRUE(waitUntil([&] { return !events.seen.empty(); }));
  drain();
  EXPECT_EQ(events.seen.front().url, viaActions);
  EXPECT_EQ(events.seen.front().name, "DIRECT");
  ASSERT_TRUE(events.seen.front().value);
  EXPECT_GE(*events.seen.front().value, 30);  // the server held its answer that long
  EXPECT_EQ(storedDelay(viaActions, "DIRECT"), events.seen.front().value);
  EXPECT_GE(web.requests, 1);

  // Straight to the core, the answer dropped: only the event can fill the state. A port nothing
  // listens on is a failed test, stored as -1.
  const std::string reachable = "http://127.0.0.1:" + std::to_string(web.serverPort()) + "/direct";
  const std::string refused = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
  for (const auto& url : {reachable, refused}) {
    auto answer = runSync(real_->getDelay(url, "DIRECT"));
    (void)answer;
  }
  ASSERT_TRUE(waitUntil([&] {
    return storedDelay(reachable, "DIRECT").has_value() && storedDelay(refused, "DIRECT").has_value();
  }));
  EXPECT_GE(*storedDelay(reachable, "DIRECT"), 30);
  EXPECT_EQ(*storedDelay(refused, "DIRECT"), -1);
  events_.removeListener(&events);
}

TEST_F(AppliedConfigOnTheRealCore, AConnectionThroughTheMixedPortReachesTheRequestRing) {
  applyConfig();
  SlowWebServer web(0);
  ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
  const auto target = std::to_string(web.serverPort());
  ASSERT_TRUE(world_->runtime.requests.get().list().empty());

  // A plain proxied HTTP request to the test's server through the core's mixed port.
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, mixedPort_);
  ASSERT_TRUE(client.waitForConnected(5000));
  client.write(QByteArray::fromStdString("GET http://127.0.0.1:" + target +
                                         "/ring HTTP/1.1\r\nHost: 127.0.0.1:" + target +
                                         "\r\nConnection: close\r\n\r\n"));
  QByteArray reply;
  ASSERT_TRUE(waitUntil([&] {
    reply += client.readAll();
    return reply.contains("204");
  }));
  EXPECT_EQ(web.requests, 1);
  ASSERT_TRUE(waitUntil([&] { return !world_->runtime.requests.get().list().empty(); }));
  drain();
  const auto& ring = world_->runtime.requests.get().list();
  ASSERT_EQ(ring.size(), 1u);
  const auto& r = ring.front();
  EXPECT_FALSE(r.id.empty());
  EXPECT_EQ(r.metadata.destinationPort, target);
  EXPECT_EQ(r.metadata.network, "tcp");
  EXPECT_TRUE(r.metadata.destinationIP == "127.0.0.1" || r.metadata.host == "127.0.0.1")
      << r.metadata.destinationIP << " " << r.metadata.host;
  ASSERT_FALSE(r.chains.empty());
  EXPECT_EQ(r.chains.front(), "DIRECT");
}

}  // namespace
}  // namespace velora::ui
