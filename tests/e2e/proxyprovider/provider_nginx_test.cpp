// Proxy providers against nginx on loopback: a subscription download with its usage header, a
// conditional request answered 304 that renews the update time, a changed body installed, a 404
// that keeps the proxies in force (and still brings the usage header), a body over the size
// limit refused, an age-encrypted body made by the age program, and the health check of a
// thousand proxies that never runs more than its bound of tests at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <fstream>

#include "common/convert/shadowsocks_methods_fake.h"
#include "adapter/parser.h"
#include "adapter/provider/proxyset.h"
#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "component/dialer/resolver.h"
#include "tests/e2e/engine_client.h"
#include "tests/e2e/peers.h"
#include "adapter/adapter_testing.h"

namespace velora::e2e {
namespace {

using namespace orvane;
using namespace orvane::adapter::provider;

// nginx serving dir/www; every answer (errors too) carries a usage header read from the
// variable set per location.
Child StartNginx(const std::string& d, int* port) {
  std::filesystem::create_directories(d + "/www");
  return StartPeer(
      [&](int p) {
        std::ofstream conf(d + "/nginx.conf");
        conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log;\n"
             << "events { worker_connections 2048; }\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp;\n"
             << " fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d << "/tmp;\n"
             << " scgi_temp_path " << d << "/tmp;\n"
             << " server { listen 127.0.0.1:" << p << " backlog=2048; root " << d
             << "/www; etag on;\n"
             << "  add_header subscription-userinfo "
             << "\"upload=10; download=20; total=1000; expire=1900000000\" always;\n"
             << "  location = /204 { return 204; }\n"
             << " }\n}\n";
        conf.close();
        return Child({"nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.out");
      },
      port);
}

ContentEnv DirectOnly() {
  // Subscriptions of these tests list direct proxies (the protocols are not what is tested).
  static const common::convert::FakeShadowsocksMethods methods;
  ContentEnv env;
  env.parse = adapter::testing::TestParseEnv();
  env.shadowsocks = &methods;
  return env;
}

std::string Names(const std::vector<constant::ProxyPtr>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : ",") + p->Name();
  return out;
}

TEST(ProxyProviderPeers, NginxSubscription) {
  if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) {
    GTEST_SKIP() << "nginx not installed (package nginx-light)";
  }
  TempDir dir;
  const std::string d = dir.path.string();
  int port = 0;
  Child nginx = StartNginx(d, &port);
  ASSERT_GT(nginx.pid(), 0) << "nginx did not start";
  WriteFile(d + "/www/sub.yaml",
            "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n");
  std::filesystem::create_directories(d + "/home");
  constant::path::Record paths(constant::path::PosixRules(), d + "/home", false, {});

  component::profile::cachefile::CacheFile::Options co;
  co.path = d + "/home/cache.db";
  co.clock = clock::System();
  auto cache = std::make_shared<component::profile::cachefile::CacheFile>(co);
  auto wall =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  std::vector<int> statuses;
  std::vector<bool> conditional;
  ProxyProviderDeps deps;
  deps.fetcher.clock = clock::System();
  deps.provider.clock = clock::System();
  deps.content = DirectOnly();
  deps.cache = [cache] { return cache; };
  deps.fetcher.wall = [wall] { return *wall; };
  deps.http_get = [&, get = component::resource::ClientHttpGet(EngineHttpClient())](
                      const context::Context& ctx, const std::string& url,
                      const component::http::Header& h, uint64_t limit,
                      const std::string& proxy) -> Task<Result<component::http::Response>> {
    conditional.push_back(h.count("If-None-Match") != 0);
    auto req = get(ctx, url, h, limit, proxy);
    auto r = co_await std::move(req);
    statuses.push_back(r ? r->status_code : -1);
    co_return r;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto parse = [&](const std::string& name, const std::string& json) {
    return ParseProxyProvider(name, boost::json::parse(json).as_object(), paths, deps);
  };
  auto sub = parse("sub", R"({"type":"http","url":")" + base + R"(/sub.yaml"})");
  ASSERT_TRUE(sub) << sub.error().Text();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*sub);
  RunTask([&]() -> Task<void> {
    auto st = co_await set->Initial();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    EXPECT_EQ(Names(set->Proxies()), "a,b");
    EXPECT_EQ(set->Version(), 1u);
    auto info = set->GetSubscriptionInfo();
    EXPECT_TRUE(info && *info == (SubscriptionInfo{10, 20, 1000, 1900000000}));
    EXPECT_EQ(cache->GetSubscriptionInfo("sub"),
              "upload=10; download=20; total=1000; expire=1900000000");
    // The cache file holds the download, owner-only, with no temporary file beside it.
    struct stat stt;
    EXPECT_EQ(::stat(set->Vehicle()->Path().c_str(), &stt), 0);
    EXPECT_EQ(stt.st_mode & 0777, 0600u);
    EXPECT_EQ(set->Vehicle()->Path(), paths.GetPathByHash("proxies", base + "/sub.yaml"));

    // Unchanged: If-None-Match, 304, same list and version, the update time renewed.
    *wall += std::chrono::hours(1);
    auto before = set->UpdatedAt();
    auto st2 = co_await set->Update();
    EXPECT_TRUE(st2) << (st2 ? "" : st2.error().Text());
    EXPECT_EQ(set->Version(), 1u);
    EXPECT_EQ(set->UpdatedAt(), before + std::chrono::hours(1));

    // Changed on the server: installed.
    WriteFile(d + "/www/sub.yaml", "proxies:\n  - {name: c, type: direct}\n");
    auto st3 = co_await set->Update();
    EXPECT_TRUE(st3);
    EXPECT_EQ(Names(set->Proxies()), "c");
    EXPECT_EQ(set->Version(), 2u);

    // Gone: the status line is the error, the list stays, the usage header still counts.
    std::filesystem::remove(d + "/www/sub.yaml");
    cache->SetSubscriptionInfo("sub", "");
    auto st4 = co_await set->Update();
    EXPECT_FALSE(st4);
    if (!st4) {
      EXPECT_EQ(st4.error().Text(), "404 Not Found");
    }
    EXPECT_EQ(Names(set->Proxies()), "c");
    EXPECT_EQ(cache->GetSubscriptionInfo("sub"),
              "upload=10; download=20; total=1000; expire=1900000000");
    set->Close();
  });
  EXPECT_EQ(statuses, (std::vector<int>{200, 304, 200, 404}));
  EXPECT_EQ(conditional, (std::vector<bool>{false, true, true, true}));

  // A body over the size limit is cut there without an error: the first 100 bytes hold three
  // whole entries, and only they are read.
  std::string big = "proxies:\n";
  for (int i = 0; i < 200; ++i) big += "  - {name: n" + std::to_string(i) + ", type: direct}\n";
  WriteFile(d + "/www/big.yaml", big);
  auto limited = parse("limited", R"({"type":"http","url":")" + base +
                                      R"(/big.yaml","size-limit":100,
                                      "payload":[{"name":"keep","type":"direct"}]})");
  ASSERT_TRUE(limited) << limited.error().Text();
  RunTask([&]() -> Task<void> {
    auto st = co_await (*limited)->Initial();
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Names((*limited)->Proxies()), "n0,n1,n2");
  });
  (*limited)->Close();

  // An age-encrypted subscription made by the age program.
  if (HaveProgram("age") && HaveProgram("age-keygen")) {
    ASSERT_EQ(Sh("age-keygen -o " + d + "/key.txt 2>/dev/null"), 0);
    ASSERT_EQ(Sh("age-keygen -y " + d + "/key.txt > " + d + "/pub.txt"), 0);
    WriteFile(d + "/plain.yaml", "proxies:\n  - {name: sealed, type: direct}\n");
    ASSERT_EQ(Sh("age -a -R " + d + "/pub.txt -o " + d + "/www/sealed.age " + d + "/plain.yaml"),
              0);
    std::string key, line;
    for (std::ifstream in(d + "/key.txt"); std::getline(in, line);) {
      if (line.rfind("AGE-SECRET-KEY-", 0) == 0) key = line;
    }
    auto sealed = parse("sealed", R"({"type":"http","url":")" + base +
                                      R"(/sealed.age","age-secret-key":")" + key + R"("})");
    ASSERT_TRUE(sealed) << sealed.error().Text();
    RunTask([&]() -> Task<void> {
      auto st = co_await (*sealed)->Initial();
      EXPECT_TRUE(st) << (st ? "" : st.error().Text());
      EXPECT_EQ(Names((*sealed)->Proxies()), "sealed");
    });
    (*sealed)->Close();
  }
  ASSERT_TRUE(cache->Close());
}

TEST(ProxyProviderPeers, ThousandProxyHealthCheck) {
  if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) {
    GTEST_SKIP() << "nginx not installed (package nginx-light)";
  }
  TempDir dir;
  const std::string d = dir.path.string();
  int port = 0;
  Child nginx = StartNginx(d, &port);
  ASSERT_GT(nginx.pid(), 0) << "nginx did not start";
  std::vector<constant::ProxyPtr> proxies;
  for (int i = 0; i < 1000; ++i) {
    auto m = boost::json::parse(R"({"type":"direct","name":"p)" + std::to_string(i) + R"("})");
    auto p = adapter::ParseProxy(m.as_object(), adapter::testing::TestParseEnv());
    ASSERT_TRUE(p);
    proxies.push_back(*p);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/204";
  auto hc = HealthCheck::New(proxies, url, 5000, 0, true, {}, clock::System());
  const auto faults = runtime::FaultCount();
  RunTask([&]() -> Task<void> { co_await hc->Check(); });
  EXPECT_LE(hc->PeakInFlight(), kHealthCheckConcurrency);
  EXPECT_GE(hc->PeakInFlight(), 2u) << "tests ran one by one";
  EXPECT_EQ(hc->InFlight(), 0u);
  EXPECT_EQ(runtime::FaultCount(), faults);
  size_t alive = 0;
  for (const auto& p : proxies) alive += p->AliveForTestUrl(url) ? 1 : 0;
  EXPECT_EQ(alive, proxies.size());
  hc->Close();
}

}  // namespace
}  // namespace velora::e2e
