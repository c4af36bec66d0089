#include "adapter/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <thread>

#include "adapter/outbound/base.h"
#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "adapter/adapter_testing.h"
#include "constant/adapter_type.h"

namespace orvane::adapter {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

TEST(UrlToMetadata, Destinations) {
  struct Case {
    std::string url, host, ip;
    uint16_t port;
  };
  for (const auto& c : std::vector<Case>{
           {"https://www.test/generate_204", "www.test", "", 443},
           {"http://www.test/x?y=1", "www.test", "", 80},
           {"http://www.test:8080/", "www.test", "", 8080},
           {"https://[2001:db8::1]/", "", "2001:db8::1", 443},
           {"http://10.0.0.1:81", "", "10.0.0.1", 81},
           {"socks5://10.0.0.1:1080", "", "10.0.0.1", 1080},
       }) {
    auto m = UrlToMetadata(c.url);
    ASSERT_TRUE(m) << c.url;
    EXPECT_EQ(m->host, c.host) << c.url;
    EXPECT_EQ(m->dst_ip.IsValid() ? m->dst_ip.String() : "", c.ip) << c.url;
    EXPECT_EQ(m->dst_port, c.port) << c.url;
  }
  auto bad = UrlToMetadata("ftp://www.test/file");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ftp://www.test/file scheme not Support");
}

// An outbound whose own JSON carries a "name" of its own and whose dials fail.
class Named final : public outbound::Base {
 public:
  Named() : Base(Options(), outbound::testing::TestEnvironment()) {}
  static outbound::BaseOption Options() {
    outbound::BaseOption o;
    o.name = "real";
    o.type = constant::AdapterType::kHttp;
    o.interface_name = "eth3";
    o.routing_mark = 9;
    o.udp = true;
    return o;
  }
  Result<std::string> MarshalJSON() const override {
    return std::string(R"({"type":"Http","name":"wrong","keep":1})");
  }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context&,
                                              const constant::Metadata&) override {
    co_return Fail(Error::New("dial refused"));
  }
};

TEST(Proxy, JSONForm) {
  auto p = NewProxy(std::make_shared<Named>(), testing::TestProxyDeps());
  net::nettest::RunCo([&]() -> Task<void> {
    (void)co_await p->URLTest(context::Background(), "http://a.test/", {});
  });
  auto j = json::parse(*p->MarshalJSON()).as_object();
  EXPECT_EQ(j["name"].as_string(), "real");
  EXPECT_EQ(j["keep"].as_int64(), 1);
  EXPECT_EQ(j["type"].as_string(), "Http");
  EXPECT_EQ(j["alive"].as_bool(), false);
  EXPECT_EQ(j["udp"].as_bool(), true);
  EXPECT_EQ(j["uot"].as_bool(), false);
  EXPECT_EQ(j["interface"].as_string(), "eth3");
  EXPECT_EQ(j["routing-mark"].as_int64(), 9);
  EXPECT_EQ(j["dialer-proxy"].as_string(), "");
  ASSERT_EQ(j["history"].as_array().size(), 1u);
  EXPECT_EQ(j["history"].as_array()[0].as_object().at("delay").as_int64(), 0);
  auto& extra = j["extra"].as_object();
  ASSERT_TRUE(extra.contains("http://a.test/"));
  EXPECT_EQ(extra["http://a.test/"].as_object().at("alive").as_bool(), false);
}

// Tests run from several threads while others read the health state; the histories stay
// bounded and every test is counted once in the hook.
TEST(Proxy, ConcurrentTestsAndReaders) {
  auto settings = std::make_shared<DelaySettings>();
  std::atomic<int> hooked{0};
  settings->SetDelayTestHook([&](const std::string&, const std::string&, uint16_t) { ++hooked; });
  ProxyDeps deps = testing::TestProxyDeps();
  deps.settings = settings;
  auto p = NewProxy(std::make_shared<Named>(), deps);
  constexpr int kThreads = 4, kTests = 50;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)p->AliveForTestUrl("http://u1.test/");
      (void)p->LastDelayForTestUrl("http://u2.test/");
      EXPECT_LE(p->DelayHistory().size(), kHistoryLength + kThreads);
      (void)p->ExtraDelayHistories();
      (void)p->MarshalJSON();
    }
  });
  std::vector<std::thread> testers;
  for (int t = 0; t < kThreads; ++t) {
    testers.emplace_back([&, t] {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            for (int i = 0; i < kTests; ++i) {
              std::string url = (i + t) % 2 ? "http://u1.test/" : "http://u2.test/";
              (void)co_await p->URLTest(context::Background(), url, {});
            }
          },
          asio::detached);
      io.run();
    });
  }
  for (auto& t : testers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(hooked.load(), kThreads * kTests);
  EXPECT_EQ(p->DelayHistory().size(), kHistoryLength);
  auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 2u);
  for (const auto& [url, st] : extra) {
    EXPECT_EQ(st.history.size(), kHistoryLength) << url;
    EXPECT_FALSE(st.alive);
  }
}

// A clock whose readings are 10 µs apart: a delay test on it measures far less than 1 ms. Its
// timers are the system's (its readings start at the system's now).
class SteppingClock final : public clock::Clock {
 public:
  clock::TimePoint Now() const override {
    return start_ + std::chrono::microseconds(10) * (++reads_);
  }
  clock::WallTime WallNow() const override { return sys_->WallNow(); }
  clock::TimerPtr NewTimer(const asio::any_io_executor& ex) override { return sys_->NewTimer(ex); }

 private:
  clock::ClockPtr sys_ = clock::System();
  clock::TimePoint start_ = sys_->Now();
  mutable std::atomic<int64_t> reads_{0};
};

// Reads one request and answers it with 204 (the connection is a parameter, so the task keeps it).
Task<void> AnswerOnce(net::ConnPtr server) {
  std::vector<uint8_t> b(4096);
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await server->Read(b);
    if (!n || *n == 0) co_return;
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (void)co_await server->Write(
      net::nettest::AsBytes("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"));
}

// An outbound whose every dial reaches a loopback server answering one request with 204.
class Answering final : public outbound::Base {
 public:
  Answering() : Base(Named::Options(), outbound::testing::TestEnvironment()) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context&,
                                              const constant::Metadata&) override {
    auto pair = co_await net::nettest::LoopbackTcpPair();
    runtime::Spawn(co_await asio::this_coro::executor, AnswerOnce(pair.server), "answer once");
    co_return outbound::NewConn(pair.client, *this);
  }
};

// A test answered in less than a millisecond is a success of 1 ms, in its result, in both
// histories and in the hook, never the 0 that marks a failure.
TEST(Proxy, SubMillisecondAnswerIsOneMillisecond) {
  auto settings = std::make_shared<DelaySettings>();
  std::vector<uint16_t> hooked;
  settings->SetDelayTestHook(
      [&](const std::string&, const std::string&, uint16_t d) { hooked.push_back(d); });
  ProxyDeps deps = testing::TestProxyDeps();
  deps.settings = settings;
  deps.clock = std::make_shared<SteppingClock>();
  auto p = NewProxy(std::make_shared<Answering>(), deps);
  const std::string url = "http://fast.test/";
  net::nettest::RunCo([&]() -> Task<void> {
    auto d = co_await p->URLTest(context::Background(), url, {});
    CO_ASSERT(d);
    EXPECT_EQ(*d, 1);
  });
  EXPECT_EQ(hooked, std::vector<uint16_t>{1});
  EXPECT_TRUE(p->AliveForTestUrl(url));
  EXPECT_EQ(p->LastDelayForTestUrl(url), 1);
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].delay, 1);
}

// The delay test of an https address checks the server on the engine's trust pool: without the
// pool the test fails with the reason before any TLS is spoken, never against the system's roots
// alone; with it the server's certificate is checked (the loopback server speaks no TLS at all).
TEST(Proxy, HttpsTestsTakeTheEnginePool) {
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool);
    ProxyDeps deps = testing::TestProxyDeps();
    if (!pool) deps.trust = nullptr;
    auto p = NewProxy(std::make_shared<Answering>(), deps);
    net::nettest::RunCo([&]() -> Task<void> {
      auto d = co_await p->URLTest(context::Background(), "https://secure.test/", {});
      CO_ASSERT(!d);
      EXPECT_EQ(d.error().Text().find("tls: no trust pool given") != std::string::npos, !pool)
          << d.error().Text();
    });
  }
}

}  // namespace
}  // namespace orvane::adapter
