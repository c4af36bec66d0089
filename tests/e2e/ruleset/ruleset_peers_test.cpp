// Rule-set providers against real peers: nginx serves a rule set with entity tags (an unchanged
// file answers 304 and installs nothing, a changed one is installed, a missing one fails with 404
// and keeps the rule set in force), and a VBX file compressed by the zstd program loads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <fstream>

#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "component/dialer/resolver.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "tests/e2e/engine_client.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

using namespace orvane;
using namespace orvane::rules::provider;

constant::Metadata Host(std::string h) {
  constant::Metadata m;
  m.host = std::move(h);
  return m;
}

TEST(RuleSetPeers, NginxEntityTagsAndMissingFiles) {
  if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) {
    GTEST_SKIP() << "nginx not installed (package nginx-light)";
  }
  TempDir dir;
  const std::string d = dir.path.string();
  std::filesystem::create_directories(d + "/www");
  std::filesystem::create_directories(d + "/home");
  WriteFile(d + "/www/list.yaml", "payload:\n  - '+.first.test'\n");
  int port = 0;
  Child nginx = StartPeer(
      [&](int p) {
        std::ofstream conf(d + "/nginx.conf");
        conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log;\n"
             << "events {}\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp;\n"
             << " fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d << "/tmp;\n"
             << " scgi_temp_path " << d << "/tmp;\n"
             << " server { listen 127.0.0.1:" << p << "; root " << d << "/www; etag on; }\n}\n";
        conf.close();
        return Child({"nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.out");
      },
      &port);
  ASSERT_GT(nginx.pid(), 0) << "nginx did not start";

  constant::path::Record paths(constant::path::PosixRules(), d + "/home", false, {});
  std::vector<int> statuses;
  std::vector<bool> conditional;
  ProviderDeps deps;
  deps.fetcher.clock = clock::System();
  int updates = 0;
  deps.on_rule_update = [&](const constant::provider::RuleProviderPtr&) { ++updates; };
  deps.http_get =
      [&, get = ClientHttpGet(EngineHttpClient())](
          const context::Context& ctx, const std::string& url, const component::http::Header& h,
          uint64_t limit,
          const std::string& proxy) -> constant::provider::Task<Result<component::http::Response>> {
    conditional.push_back(h.count("If-None-Match") != 0);
    auto r = co_await get(ctx, url, h, limit, proxy);
    statuses.push_back(r ? r->status_code : -1);
    co_return r;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto options = [&](const std::string& file) {
    return boost::json::parse(R"({"type":"http","behavior":"domain","url":")" + base + "/" + file +
                              R"(","payload":["+.payload.test"]})");
  };
  auto p = ParseRuleProvider("list", options("list.yaml"), rules::ParseRuleFunction(), paths, deps);
  auto missing = ParseRuleProvider("missing", options("missing.yaml"), rules::ParseRuleFunction(),
                                   paths, deps);
  ASSERT_TRUE(p && missing);
  auto list = std::dynamic_pointer_cast<RuleSetProvider>(*p);
  RunTask([&]() -> constant::provider::Task<void> {
    EXPECT_TRUE((co_await list->Initial()).has_value());
    EXPECT_TRUE(list->Match(Host("a.first.test"), {}).matched);
    EXPECT_FALSE(list->Match(Host("a.payload.test"), {}).matched);
    EXPECT_TRUE(std::filesystem::exists(list->Vehicle()->Path())) << "the download is kept";
    auto first_update = list->UpdatedAt();
    // Unchanged on the server: a conditional request, 304, nothing installed.
    EXPECT_TRUE((co_await list->Update()).has_value());
    EXPECT_GE(list->UpdatedAt(), first_update);
    // Changed on the server: a new entity tag, installed.
    WriteFile(d + "/www/list.yaml", "payload:\n  - '+.second.test'\n  - 'extra.test'\n");
    EXPECT_TRUE((co_await list->Update()).has_value());
    EXPECT_TRUE(list->Match(Host("x.second.test"), {}).matched);
    EXPECT_FALSE(list->Match(Host("a.first.test"), {}).matched);
    EXPECT_EQ(list->Count(), 2);

    auto st = co_await (*missing)->Initial();
    EXPECT_FALSE(st.has_value());
    if (!st) {
      EXPECT_EQ(st.error().Text(), "404 Not Found");
    }
    EXPECT_TRUE((*missing)->Match(Host("a.payload.test"), {}).matched) << "payload stays in force";
    list->Close();
    std::dynamic_pointer_cast<RuleSetProvider>(*missing)->Close();
  });
  EXPECT_EQ(statuses, (std::vector<int>{200, 304, 200, 404}));
  EXPECT_EQ(conditional, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(updates, 2);
}

TEST(RuleSetPeers, VbxCompressedByTheZstdProgram) {
  ASSERT_TRUE(HaveProgram("zstd")) << "zstd is not installed (scripts/deps.txt)";
  TempDir dir;
  const std::string d = dir.path.string();
  auto s = NewStrategy(constant::provider::RuleBehavior::kDomain, nullptr);
  RulesParseInline({"+.zstd.test", "plain.test", "*.star.test"}, *s);
  auto plain = EncodeVbx(dynamic_cast<VbxStrategy&>(*s));
  ASSERT_TRUE(plain.has_value());
  WriteFile(d + "/set.vbx.raw", std::string(plain->begin(), plain->end()));
  ASSERT_EQ(Sh("zstd -q -19 -f " + d + "/set.vbx.raw -o " + d + "/set.vbx"), 0);

  constant::path::Record paths(constant::path::PosixRules(), d, false, {});
  ProviderDeps deps;
  deps.fetcher.clock = clock::System();
  auto p = ParseRuleProvider(
      "z",
      boost::json::parse(R"({"type":"file","behavior":"domain","format":"vbx","path":"set.vbx"})"),
      rules::ParseRuleFunction(), paths, deps);
  ASSERT_TRUE(p);
  RunTask([&]() -> constant::provider::Task<void> {
    auto st = co_await (*p)->Initial();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  });
  EXPECT_EQ((*p)->Count(), 3);
  EXPECT_TRUE((*p)->Match(Host("a.zstd.test"), {}).matched);
  EXPECT_TRUE((*p)->Match(Host("x.star.test"), {}).matched);
  EXPECT_FALSE((*p)->Match(Host("other.test"), {}).matched);
  // The same file read by an ipcidr provider is refused.
  auto ip = ParseRuleProvider(
      "i",
      boost::json::parse(R"({"type":"file","behavior":"ipcidr","format":"vbx","path":"set.vbx"})"),
      rules::ParseRuleFunction(), paths, deps);
  RunTask([&]() -> constant::provider::Task<void> {
    auto st = co_await (*ip)->Initial();
    EXPECT_FALSE(st.has_value());
    if (!st) {
      EXPECT_EQ(st.error().Text(), "invalid behavior");
    }
  });
}

}  // namespace
}  // namespace velora::e2e
