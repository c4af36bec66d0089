#include "core/host/host.h"

#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <thread>

namespace velora::core {
namespace {

using namespace std::chrono_literals;

// An engine whose parts can be made to fail or hang.
class TestEngine : public EmptyEngine {
 public:
  json::value Proxies() override { throw std::runtime_error("proxy table broken"); }
  // With hang_shutdown set, Shutdown waits for `release`; the clean-up's last step reports `done`.
  void Shutdown() override {
    if (hang_shutdown) release.get_future().wait();
  }
  void ForceGC() override {
    if (hang_shutdown) done.set_value();
  }
  bool hang_shutdown = false;
  std::promise<void> release, done;
};

struct Fixture {
  std::vector<std::string> engine_errors;
  std::mutex mu;
  Session session{Session::Sinks{[](std::string_view) {},
                                 [this](std::string_view s) {
                                   std::lock_guard lk(mu);
                                   engine_errors.emplace_back(s);
                                 }},
                  false};
  EventQueues events;
  TestEngine engine;
  CoreHost host{engine, session, events, [](int) {}};

  // Runs one call and returns what it sent.
  std::vector<std::string> Call(const std::string& method) {
    std::vector<std::string> sent;
    Response r("x", [&](std::string bytes) { sent.push_back(std::move(bytes)); });
    host.HandleMethodCall(MethodCall{"x", method, std::nullopt}, r);
    host.Drain();
    return sent;
  }
};

TEST(CoreHost, FaultInAHandlerIsAnsweredAsInternalErrorAndLogged) {
  Fixture f;
  auto sent = f.Call("getProxies");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            R"({"id":"x","result":null,"error":{"code":"internal_error","message":"internal panic: proxy table broken","details":null}})");
  ASSERT_EQ(f.engine_errors.size(), 1u);
  EXPECT_EQ(f.engine_errors[0].rfind("panic in handleMethodCall(getProxies): proxy table broken\n", 0), 0u)
      << f.engine_errors[0];
}

TEST(CoreHost, ResponseIsSentOnlyOnce) {
  std::vector<std::string> sent;
  Response r("7", [&](std::string bytes) { sent.push_back(std::move(bytes)); });
  Response copy = r;  // copies share the answered flag
  r.Success(true);
  copy.Failure(codes::kInternalError, "late");
  r.Success(false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"id":"7","result":true})");
}

// When no thread can be made the call is answered at once and leaves nothing counted or claimed:
// the drain returns, and the geo claim is free for the next update.
TEST(CoreHost, TaskThatCannotStartIsAnsweredAndNotCounted) {
  Fixture f;
  bool refuse = true;
  f.host.SetThreadStarter([&](std::function<void()> task) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(task)).detach();
  });
  auto call = [&](const std::string& method, json::value args) {
    std::vector<std::string> sent;
    std::mutex mu;
    Response r("x", [&](std::string bytes) {
      std::lock_guard lk(mu);
      sent.push_back(std::move(bytes));
    });
    f.host.HandleMethodCall(MethodCall{"x", method, std::move(args)}, r);
    f.host.Drain();
    return sent;
  };
  const struct {
    std::string method;
    json::value args;
    std::string want;
  } cases[] = {
      {"getMemory", nullptr,
       R"({"id":"x","result":null,"error":{"code":"internal_error","message":"cannot start a task","details":null}})"},
      {"updateGeoData", json::value("GEOSITE"), R"({"id":"x","result":"cannot start a task"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.args), std::vector<std::string>{c.want}) << c.method;
  }
  // A frame whose task cannot start: nothing stays counted (Drain would wait for it forever).
  f.host.OnFrame(R"({"id":"y","method":"getMemory"})");
  f.host.Drain();
  {
    std::lock_guard lk(f.mu);
    ASSERT_FALSE(f.engine_errors.empty());
    EXPECT_EQ(f.engine_errors[0].rfind("cannot start a task: ", 0), 0u) << f.engine_errors[0];
  }
  refuse = false;
  EXPECT_EQ(call("updateGeoData", json::value("GEOSITE")),
            std::vector<std::string>{R"({"id":"x","result":""})"})
      << "the claim was released";
}

TEST(CoreHost, CleanUpRunsOnlyAfterInitAndIsCappedInTime) {
  {
    Fixture f;
    auto start = std::chrono::steady_clock::now();
    f.host.ReleaseOnExit(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms) << "nothing to clean before init";
  }
  Fixture f;
  f.engine.hang_shutdown = true;
  auto init = [&] {
    std::vector<std::string> sent;
    Response r("i", [&](std::string b) { sent.push_back(b); });
    f.host.HandleMethodCall(MethodCall{"i", "initBrannoc", json::parse(R"({"home-dir":"/tmp"})")}, r);
    return sent;
  };
  ASSERT_EQ(init(), std::vector<std::string>{R"({"id":"i","result":true})"});
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  f.host.ReleaseOnExit(200ms);
  auto took = std::chrono::steady_clock::now() - start;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(err, "[ERROR] core cleanup did not finish before exit\n");
  // The process would exit here; the test lets the abandoned clean-up end before teardown.
  f.engine.release.set_value();
  f.engine.done.get_future().wait();
}

}  // namespace
}  // namespace velora::core

namespace velora::core {
namespace {

std::vector<std::string> Drain(EventQueues& q) {
  std::vector<std::string> out;
  for (EventQueue* queue : {&q.priority(), &q.normal(), &q.low()})
    while (auto m = queue->TryPop())
      out.push_back(m->type + " " + json::serialize(m->DataValue()));
  return out;
}

TEST(CoreHostHooks, EventsOfTheEngineHooks) {
  Fixture f;
  f.host.OnDelay("http://t/", "P", 0);
  f.host.OnDelay("http://t/", "P", 123);
  f.host.OnProviderLoaded("subs");
  f.host.OnGeoUpdate("GEOSITE", false, true, Error());
  f.host.OnGeoUpdate("MMDB", false, false, Error::New("404 Not Found"));
  EXPECT_EQ(Drain(f.events), (std::vector<std::string>{
                                 R"(loaded "subs")",
                                 R"(geoUpdate {"type":"GEOSITE","updating":false,"skipped":true})",
                                 R"(geoUpdate {"type":"MMDB","updating":false,"error":"404 Not Found"})",
                                 R"(delay {"url":"http://t/","name":"P","value":-1})",
                                 R"(delay {"url":"http://t/","name":"P","value":123})",
                             }));
}

TEST(CoreHostHooks, UpdatesStartedByTheEngineHoldTheGeoClaim) {
  Fixture f;
  auto geo = [&] {
    std::vector<std::string> sent;
    Response r("g", [&](std::string b) { sent.push_back(b); });
    f.host.HandleMethodCall(MethodCall{"g", "updateGeoData", json::value("GEOSITE")}, r);
    return sent.at(0);
  };
  f.host.OnGeoUpdate("GEOSITE", true, false, Error());  // a periodic update starts
  EXPECT_EQ(geo(), R"({"id":"g","result":"geo update already in progress: GEOSITE"})");
  f.host.OnGeoUpdate("GEOSITE", false, false, Error());  // and ends
  EXPECT_EQ(geo(), R"({"id":"g","result":""})");
  f.host.Drain();
}

}  // namespace
}  // namespace velora::core
