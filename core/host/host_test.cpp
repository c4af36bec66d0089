#include "core/host/host.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"

namespace velora::core {
namespace {

using namespace std::chrono_literals;

// An engine whose parts can be made to fail or hang.
class TestEngine : public EmptyEngine {
 public:
  using EmptyEngine::EmptyEngine;
  Task<Result<json::value>> Proxies() override { throw std::runtime_error("proxy table broken"); }
  // With hang_shutdown set, Shutdown waits for `release`; the clean-up's last step reports `done`.
  Task<Status> Shutdown() override {
    if (hang_shutdown) (void)co_await release.Wait();
    co_return orvane::Ok();
  }
  Task<Status> ForceGC() override {
    if (hang_shutdown) done.set_value();
    co_return orvane::Ok();
  }
  // Delay tests hold their slot until `finish_delays` is set.
  Task<Result<int64_t>> TestDelay(std::string proxy, std::string url,
                                  std::chrono::milliseconds) override {
    if (proxy == "missing") co_return orvane::Fail(ErrProxyNotFound());
    if (proxy == "url") {
      std::lock_guard lk(urls_mu);
      urls.push_back(url);
      co_return 7;
    }
    (void)co_await finish_delays.Wait();
    co_return 42;
  }
  Task<bool> HasProxy(std::string name) override { co_return name != "missing"; }
  // With hang_setup set, applying a configuration waits for `finish_setup`.
  Task<Status> SetupConfig(SetupParams p) override {
    if (!hang_setup) co_return co_await EmptyEngine::SetupConfig(std::move(p));
    setup_entered.store(true);
    (void)co_await finish_setup.Wait();
    co_return orvane::Ok();
  }
  // Names beginning with "gone" are no provider's.
  Task<bool> HasExternalProvider(std::string name) override {
    co_return name.rfind("gone", 0) != 0;
  }
  // Provider updates fail with the error named after the provider; "slow" ones (and any
  // side-load) first wait for `finish_updates`.
  Task<Status> UpdateProvider(std::string name) override {
    if (name.find("slow") != std::string::npos) (void)co_await finish_updates.Wait();
    if (name == "ok" || name == "slow") co_return orvane::Ok();
    if (name.rfind("gone", 0) == 0) co_return orvane::Fail(ErrProviderNotFound());
    if (name == "404") co_return orvane::Fail(Error::Wrap("404 Not Found", ErrBadResponse()));
    if (name == "net")
      co_return orvane::Fail(orvane::Errorf("fetch: %w", Error::Wrap("dial tcp: refused", ErrRequestFailed())));
    co_return orvane::Fail("parse failed");
  }
  Task<Status> SideLoadProvider(std::string name, std::string) override {
    (void)co_await finish_updates.Wait();
    if (name.rfind("gone", 0) == 0) co_return orvane::Fail(ErrProviderNotFound());
    co_return orvane::Ok();
  }
  bool hang_shutdown = false;
  bool hang_setup = false;
  std::atomic<bool> setup_entered{false};
  std::mutex urls_mu;
  std::vector<std::string> urls;  // the addresses of the tests of proxy "url"
  orvane::async::SharedResult<bool> release, finish_delays, finish_updates, finish_setup;
  std::promise<void> done;
};

struct Fixture {
  std::vector<std::string> engine_errors;
  std::mutex mu;
  orvane::runtime::Runtime runtime{{.workers = 1, .blocking = 2}};
  std::shared_ptr<orvane::clock::ManualClock> clock =
      std::make_shared<orvane::clock::ManualClock>();
  Session session{clock, Session::Sinks{[](std::string_view) {},
                                 [this](std::string_view s) {
                                   std::lock_guard lk(mu);
                                   engine_errors.emplace_back(s);
                                 }},
                  false};
  EventQueues events;
  TestEngine engine{runtime.Blocking()};
  CoreHost host{engine, session, events, runtime, clock, [](int) {}};

  // Starts one call; its answers are collected in `sent`.
  void Start(const std::string& method, std::optional<json::value> args,
             std::shared_ptr<std::vector<std::string>> sent) {
    Response r("x", [this, sent](std::string bytes) {
      std::lock_guard lk(mu);
      sent->push_back(std::move(bytes));
    });
    host.Dispatch(MethodCall{"x", method, std::move(args)}, r);
  }
  // Runs one call to its end and returns what it sent.
  std::vector<std::string> Call(const std::string& method,
                                std::optional<json::value> args = std::nullopt) {
    auto sent = std::make_shared<std::vector<std::string>>();
    Start(method, std::move(args), sent);
    host.Drain();
    std::lock_guard lk(mu);
    return *sent;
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
// Calls run as tasks on the control loop; the one thread the host starts is the log forwarder's.
TEST(CoreHost, LogThreadThatCannotStartIsAnsweredAndNotCounted) {
  Fixture f;
  bool refuse = true;
  f.host.SetThreadStarter([&](std::function<void()> task) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(task)).detach();
  });
  // Drain returns: nothing stays counted (it would wait for the thread forever).
  EXPECT_EQ(f.Call("startLog"),
            std::vector<std::string>{
                R"({"id":"x","result":null,"error":{"code":"internal_error","message":"cannot start a task","details":null}})"});
  {
    std::lock_guard lk(f.mu);
    ASSERT_FALSE(f.engine_errors.empty());
    EXPECT_EQ(f.engine_errors[0].rfind("cannot start a task: ", 0), 0u) << f.engine_errors[0];
  }
  refuse = false;
  auto started = std::make_shared<std::vector<std::string>>();
  f.Start("startLog", std::nullopt, started);
  // stopLog ends the forwarder's thread, so the drain inside Call returns.
  EXPECT_EQ(f.Call("stopLog"), std::vector<std::string>{R"({"id":"x","result":true})"});
  EXPECT_EQ(*started, std::vector<std::string>{R"({"id":"x","result":true})"});
}

// Waits until pred holds (another thread makes it true); false after a generous bound.
template <class Pred>
bool WaitUntil(Pred pred) {
  return orvane::testsupport::WaitUntil(pred, 20s, 0ms);
}

TEST(CoreHost, DelayTestsBeyondFiftyWaitForASlotOnTheClock) {
  Fixture f;
  auto args = json::parse(R"({"proxy-name":"P","test-url":"http://t/","timeout":1000})");
  std::vector<std::shared_ptr<std::vector<std::string>>> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(std::make_shared<std::vector<std::string>>());
    f.Start("asyncTestDelay", args, held.back());
  }
  // The 51st finds no slot: it waits on the clock, not on a thread.
  auto late = std::make_shared<std::vector<std::string>>();
  f.Start("asyncTestDelay", args, late);
  ASSERT_TRUE(WaitUntil([&] { return f.clock->Sleepers() == 1; }));
  f.clock->Advance(999ms);
  auto answered = [&](const auto& sent) {
    std::lock_guard lk(f.mu);
    return !sent->empty();
  };
  f.clock->Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return answered(late); }));
  EXPECT_EQ(*late, std::vector<std::string>{R"({"id":"x","result":null})"});
  // One more waits; when the held tests end, it gets a slot and runs.
  auto next = std::make_shared<std::vector<std::string>>();
  f.Start("asyncTestDelay", args, next);
  ASSERT_TRUE(WaitUntil([&] { return f.clock->Sleepers() == 1; }));
  // A proxy the configuration does not have needs no slot: it is answered -1 while all are held.
  auto absent = std::make_shared<std::vector<std::string>>();
  f.Start("asyncTestDelay", json::parse(R"({"proxy-name":"missing","test-url":"http://t/"})"),
          absent);
  EXPECT_TRUE(WaitUntil([&] { return answered(absent); })) << "it waited for a slot";
  f.engine.finish_delays.Set(true);
  f.host.Drain();
  const std::string done = R"({"id":"x","result":{"url":"http://t/","name":"P","value":42}})";
  EXPECT_EQ(*next, std::vector<std::string>{done});
  for (const auto& h : held) EXPECT_EQ(*h, std::vector<std::string>{done});
  EXPECT_EQ(*absent, std::vector<std::string>{
                         R"({"id":"x","result":{"url":"http://t/","name":"missing","value":-1}})"});
  // A proxy the configuration does not have answers -1 and is logged once.
  auto missing = json::parse(R"({"proxy-name":"missing","test-url":"http://t/"})");
  EXPECT_EQ(f.Call("asyncTestDelay", missing),
            std::vector<std::string>{R"({"id":"x","result":{"url":"http://t/","name":"missing","value":-1}})"});
  EXPECT_EQ(f.Call("asyncTestDelay", missing).size(), 1u);
  std::lock_guard lk(f.mu);
  EXPECT_EQ(std::count(f.engine_errors.begin(), f.engine_errors.end(),
                       "delay test: \"missing\" is not part of the applied config"),
            1);
}

// setupConfig sets the address of delay tests that name none; an empty "test-url" keeps the one
// in force and an absent key restores the default.
TEST(CoreHost, EmptyTestUrlKeepsTheAddressInForce) {
  Fixture f;
  ASSERT_EQ(f.Call("initBrannoc", json::parse(R"({"home-dir":"/nonexistent","version":1})")).size(),
            1u);
  auto test = [&] {
    (void)f.Call("asyncTestDelay", json::parse(R"({"proxy-name":"url"})"));
    std::lock_guard lk(f.engine.urls_mu);
    return f.engine.urls.back();
  };
  (void)f.Call("setupConfig", json::parse(R"({"test-url":"http://first.test/a"})"));
  EXPECT_EQ(test(), "http://first.test/a");
  (void)f.Call("setupConfig", json::parse(R"({"test-url":""})"));
  EXPECT_EQ(test(), "http://first.test/a");
  (void)f.Call("setupConfig", json::parse(R"({})"));
  EXPECT_EQ(test(), kDefaultTestURL);
  // A delay test does not wait for a configuration being applied: it takes the address the
  // apply set at its start.
  f.engine.hang_setup = true;
  auto setup = std::make_shared<std::vector<std::string>>();
  f.Start("setupConfig", json::parse(R"({"test-url":"http://second.test/b"})"), setup);
  ASSERT_TRUE(WaitUntil([&] { return f.engine.setup_entered.load(); }));
  auto delay = std::make_shared<std::vector<std::string>>();
  f.Start("asyncTestDelay", json::parse(R"({"proxy-name":"url"})"), delay);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(f.mu);
    return !delay->empty();
  })) << "the delay test waited for the apply";
  f.engine.finish_setup.Set(true);
  f.host.Drain();
  EXPECT_EQ(*delay, std::vector<std::string>{
                        R"({"id":"x","result":{"url":"http://second.test/b","name":"url","value":7}})"});
  EXPECT_EQ(*setup, std::vector<std::string>{R"({"id":"x","result":""})"});
}

TEST(CoreHost, ProviderUpdateFailuresAreToldApartBySentinels) {
  Fixture f;
  const struct {
    std::string provider, want;
  } cases[] = {
      {"ok", R"({"id":"x","result":""})"},
      {"gone",
       R"({"id":"x","result":null,"error":{"code":"provider_not_found","message":"external provider does not exist","details":{"providerName":"gone"}}})"},
      {"404",
       R"({"id":"x","result":null,"error":{"code":"request_bad_response","message":"404 Not Found","details":{"providerName":"404"}}})"},
      {"net",
       R"({"id":"x","result":null,"error":{"code":"request_error","message":"fetch: dial tcp: refused","details":{"providerName":"net"}}})"},
      {"bad",
       R"({"id":"x","result":null,"error":{"code":"provider_update_error","message":"parse failed","details":{"providerName":"bad"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.Call("updateExternalProvider", json::value(c.provider)),
              std::vector<std::string>{c.want})
        << c.provider;
  }
}

// Calls for a name no provider has are answered provider_not_found, also while another call for
// that name runs; only a provider that exists is claimed, so a second update of it is refused.
TEST(CoreHost, UnknownProviderIsAnsweredBeforeAnythingIsClaimed) {
  Fixture f;
  const std::string not_found =
      R"(,"result":null,"error":{"code":"provider_not_found","message":"external provider does not exist","details":{"providerName":"gone-slow"}}})";
  const std::string updating =
      R"({"id":"x","result":null,"error":{"code":"provider_updating","message":"external provider is updating","details":{"providerName":"slow"}}})";
  std::vector<std::shared_ptr<std::vector<std::string>>> unknown, known;
  for (int i = 0; i < 2; ++i) {
    unknown.push_back(std::make_shared<std::vector<std::string>>());
    f.Start("updateExternalProvider", json::value("gone-slow"), unknown.back());
    unknown.push_back(std::make_shared<std::vector<std::string>>());
    f.Start("sideLoadExternalProvider",
            json::parse(R"({"providerName":"gone-slow","data":"proxies: []"})"), unknown.back());
    known.push_back(std::make_shared<std::vector<std::string>>());
    f.Start("updateExternalProvider", json::value("slow"), known.back());
  }
  // Every call has started (the known provider's first update holds its claim) before any
  // update may end.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(f.mu);
      if (!known[0]->empty() || !known[1]->empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  f.engine.finish_updates.Set(true);
  f.host.Drain();
  std::lock_guard lk(f.mu);
  for (const auto& sent : unknown) {
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(sent->at(0), R"({"id":"x")" + not_found);
  }
  std::vector<std::string> answers = {known[0]->at(0), known[1]->at(0)};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":"x","result":""})", updating}));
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
  ASSERT_EQ(f.Call("initBrannoc", json::parse(R"({"home-dir":"/tmp"})")),
            std::vector<std::string>{R"({"id":"x","result":true})"});
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  f.host.ReleaseOnExit(200ms);
  auto took = std::chrono::steady_clock::now() - start;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(err, "[ERROR] core cleanup did not finish before exit\n");
  // The process would exit here; the test lets the abandoned clean-up end before teardown.
  f.engine.release.Set(true);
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
  auto geo = [&] { return f.Call("updateGeoData", json::value("GEOSITE")).at(0); };
  f.host.OnGeoUpdate("GEOSITE", true, false, Error());  // a periodic update starts
  EXPECT_EQ(geo(), R"({"id":"x","result":"geo update already in progress: GEOSITE"})");
  f.host.OnGeoUpdate("GEOSITE", false, false, Error());  // and ends
  EXPECT_EQ(geo(), R"({"id":"x","result":""})");
  f.host.Drain();
}

}  // namespace
}  // namespace velora::core

namespace velora::core {
namespace {

// validateConfig and getConfig decode the file as a raw configuration: getConfig answers its JSON
// form, both answer a decoding error's text (getConfig as core_error).
TEST(CoreHostConfigFiles, ValidateAndGetDecodeTheFile) {
  Fixture f;
  auto dir = std::filesystem::temp_directory_path() /
             ("host-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const char* text) {
    std::ofstream((dir / name).string()) << text;
    return json::value((dir / name).string());
  };
  auto good = write("good.yaml", "mixed-port: 7890\nmode: Global\nrules: [\"MATCH,DIRECT\"]\n");
  auto bad = write("bad.yaml", "mode: rules\n");
  auto missing = json::value((dir / "missing.yaml").string());

  EXPECT_EQ(f.Call("validateConfig", good), std::vector<std::string>{R"({"id":"x","result":""})"});
  EXPECT_EQ(f.Call("validateConfig", bad),
            std::vector<std::string>{R"({"id":"x","result":"invalid mode"})"});
  auto miss = f.Call("validateConfig", missing);
  ASSERT_EQ(miss.size(), 1u);
  EXPECT_NE(miss[0].find("no such file or directory"), std::string::npos) << miss[0];

  auto got = f.Call("getConfig", good);
  ASSERT_EQ(got.size(), 1u);
  auto v = json::parse(got[0]);
  EXPECT_EQ(v.at("result").at("mixed-port"), json::value(7890));
  EXPECT_EQ(v.at("result").at("mode"), json::value("global"));
  EXPECT_EQ(json::serialize(v.at("result").at("rule")), R"(["MATCH,DIRECT"])");
  EXPECT_EQ(v.at("result").at("dns").at("enhanced-mode"), json::value("redir-host"));

  auto failed = json::parse(f.Call("getConfig", bad).at(0));
  EXPECT_EQ(failed.at("error").at("code"), json::value("core_error"));
  EXPECT_EQ(failed.at("error").at("message"), json::value("invalid mode"));
  auto gone = json::parse(f.Call("getConfig", missing).at(0));
  EXPECT_EQ(gone.at("error").at("code"), json::value("core_error"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velora::core
