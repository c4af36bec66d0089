#include "config/groups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/convert/shadowsocks_methods_fake.h"
#include "constant/adapter_type.h"

namespace orvane::config {
namespace {

// The pipeline with the real group and provider packages plugged in.
struct Rig {
  Rig() {
    std::filesystem::create_directories(dir);
    env.proxy_env.outbound = adapter::outbound::testing::TestEnvironment();
    env.proxy_env.proxy.clock = env.proxy_env.outbound->clock;
    GroupDeps deps;
    deps.paths = std::make_shared<constant::path::Record>(paths);
    deps.groups.group.clock = deps.groups.provider.clock = clock::System();
    deps.groups.group.outbound = env.proxy_env.outbound;
    deps.providers.provider.clock = clock::System();
    deps.providers.fetcher.clock = clock::System();
    deps.providers.content.parse = env.proxy_env;
    deps.providers.content.shadowsocks = &methods;
    UseGroupsAndProviders(env, std::move(deps));
  }
  ~Rig() { std::filesystem::remove_all(dir); }
  common::convert::FakeShadowsocksMethods methods;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("config-groups-" + std::to_string(::getpid()));
  constant::path::Record paths{constant::path::PosixRules(), dir.string(), false, {}};
  ParseEnv env{.clock = clock::System()};
};

std::shared_ptr<adapter::outboundgroup::ProxyGroup> GroupOf(const Config& c, const std::string& n) {
  auto p = c.proxies.at(n);
  return std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(p->Adapter());
}

std::vector<std::string> Members(adapter::outboundgroup::ProxyGroup& g) {
  std::vector<std::string> out;
  for (const auto& p : g.Proxies()) out.push_back(p->Name());
  return out;
}

TEST(GroupsPlugged, BuiltInGlobalOverTheDefaultProvider) {
  Rig r;
  auto cfg = Parse("proxies: [{name: p1, type: direct}]\n", r.env);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE(cfg->providers.count("default"));
  EXPECT_EQ(cfg->providers.at("default")->Count(), 3);
  auto global = GroupOf(*cfg, "GLOBAL");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->Type(), constant::AdapterType::kSelector);
  EXPECT_EQ(Members(*global), (std::vector<std::string>{"DIRECT", "REJECT", "p1"}));
  EXPECT_EQ(global->Now(), "DIRECT");
}

TEST(GroupsPlugged, GroupsSeeTheGroupsTheyListAndTheProviders) {
  Rig r;
  auto cfg = Parse(R"(
proxies:
  - {name: p1, type: direct}
  - {name: p2, type: direct}
proxy-providers:
  inl: {type: inline, payload: [{name: i1, type: direct}]}
proxy-groups:
  - {name: A, type: select, proxies: [B, p1]}
  - {name: B, type: fallback, proxies: [p2], url: "http://probe.test/", interval: 0}
  - {name: C, type: select, use: [inl]}
  - {name: GLOBAL, type: select, proxies: [A, C]}
rules: ["MATCH,A"]
)",
                   r.env);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(Members(*GroupOf(*cfg, "A")), (std::vector<std::string>{"B", "p1"}));
  EXPECT_EQ(GroupOf(*cfg, "B")->Type(), constant::AdapterType::kFallback);
  EXPECT_EQ(Members(*GroupOf(*cfg, "GLOBAL")), (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(cfg->providers.count("inl"));

  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"proxy-groups: [{name: g}]\n", "proxy group[0]: format error"},
      {"proxy-groups: [{name: g, type: select, proxies: [nope]}]\n",
       "proxy group[0]: g: 'nope' not found"},
      {"proxy-providers: {bad: {type: ftp}}\n", "parse proxy provider bad error: ..."},
  };
  for (const auto& c : cases) {
    auto bad = Parse(c.yaml, r.env);
    ASSERT_FALSE(bad) << c.yaml;
    std::string want = c.want;
    if (want.ends_with("...")) {
      EXPECT_EQ(bad.error().Text().rfind(want.substr(0, want.size() - 3), 0), 0u)
          << bad.error().Text();
    } else {
      EXPECT_EQ(bad.error().Text(), want);
    }
  }
}

}  // namespace
}  // namespace orvane::config
