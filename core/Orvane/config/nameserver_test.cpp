#include "config/nameserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "component/geodata/router/geotest.h"
#include "config/matchers.h"
#include "log/log_testing.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"

namespace orvane::config {
namespace {

namespace json = boost::json;
namespace geotest = component::geodata::geotest;

std::string Show(const dns::NameServer& ns) {
  std::string s = ns.Net + "|" + ns.Addr + "|" + ns.ProxyName;
  for (const auto& [k, v] : ns.Params) s += "|" + k + "=" + v;
  return s;
}

TEST(NameServer, Forms) {
  struct Case {
    const char* server;
    const char* want;  // Net|Addr|ProxyName|params...
  };
  const Case cases[] = {
      {"192.0.2.1", "|192.0.2.1:53|"},
      {"2001:db8::1", "|[2001:db8::1]:53|"},
      {"192.0.2.1:5353", "|192.0.2.1:5353|"},
      {"dns.test", "|dns.test:53|"},
      {"system", "system||"},
      {"dhcp://system", "system||"},
      {"dhcp://eth0", "dhcp|eth0|"},
      {"tcp://192.0.2.1", "tcp|192.0.2.1:53|"},
      {"tls://192.0.2.1", "tls|192.0.2.1:853|"},
      {"quic://dns.test", "quic|dns.test:853|"},
      {"https://dns.test/dns-query?x=1", "https|https://dns.test:443/dns-query|"},
      {"http://dns.test/q", "https|http://dns.test:80/q|"},
      {"https://u:p@dns.test:8443/q", "https|https://u:p@dns.test:8443/q|"},
      {"rcode://refused", "rcode|refused|"},
      {"ts://exit-node", "tailscale|exit-node|"},
      {"tailscale://exit-node", "tailscale|exit-node|"},
      {"tls://192.0.2.1#proxy-a&ecs=1.2.3.0/24&h3=x=y",
       "tls|192.0.2.1:853|proxy-a|ecs=1.2.3.0/24|h3=x=y"},
      {"192.0.2.1#first&second", "|192.0.2.1:53|second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto got = ParseNameServer({c.server}, false, false);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(Show((*got)[0]), c.want);
  }
}

TEST(NameServer, RespectRulesPreferH3AndDuplicates) {
  auto got = ParseNameServer({"192.0.2.1", "192.0.2.1", "tls://192.0.2.2#P"}, true, true);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ProxyName, "RULES");
  EXPECT_EQ((*got)[1].ProxyName, "P");
  EXPECT_TRUE((*got)[0].PreferH3);
}

TEST(NameServer, Errors) {
  struct Case {
    std::vector<std::string> servers;
    const char* want;
  };
  const Case cases[] = {
      {{"192.0.2.1", "ftp://x.test"}, "DNS NameServer[1] unsupport scheme: ftp"},
      {{"rcode://drop"}, "DNS NameServer[0] format error: unsupported RCode type: drop"},
      {{"ts://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"udp://[::1"}, "DNS NameServer[0] format error: ..."},
  };
  for (const auto& c : cases) {
    auto got = ParseNameServer(c.servers, false, false);
    ASSERT_FALSE(got) << c.want;
    std::string want = c.want;
    if (want.ends_with("...")) {
      EXPECT_EQ(got.error().Text().rfind(want.substr(0, want.size() - 3), 0), 0u)
          << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), want);
    }
  }
}

TEST(NameServer, HostWithDefaultPort) {
  EXPECT_EQ(*HostWithDefaultPort("a.test", "53"), "a.test:53");
  EXPECT_EQ(*HostWithDefaultPort("[::1]", "53"), "[::1]:53");
  EXPECT_EQ(*HostWithDefaultPort("a.test:54", "53"), "a.test:54");
  EXPECT_FALSE(HostWithDefaultPort("a:b:c", "53"));
}

// Rule providers and geo data for the policy and matcher cases.
class WithProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    rules::provider::ProviderDeps deps;
    deps.fetcher.clock = clock::System();
    for (auto [name, behavior, payload] :
         {std::tuple{"doms", "domain", R"(["+.dom.test"])"},
          std::tuple{"nets", "ipcidr", R"(["10.0.0.0/8"])"},
          std::tuple{"mixed", "classical", R"(["DOMAIN,c.test","IP-CIDR,172.16.0.0/12"])"}}) {
      auto opts = json::parse(std::string(R"({"type":"inline","behavior":")") + behavior +
                              R"(","payload":)" + payload + "}");
      auto p =
          rules::provider::ParseRuleProvider(name, opts, rules::ParseRuleFunction(), *paths_, deps);
      ASSERT_TRUE(p) << p.error().Text();
      providers_[name] = *p;
    }
    geotest::WriteFile(home_.Dir() / "GeoSite.dat", geotest::SampleGeoSite());
    env_.geo = geo_;
    env_.rule_providers = &providers_;
  }
  geotest::ScratchHome home_;
  constant::path::RecordPtr paths_ = home_.Paths();
  component::geodata::GeoDataPtr geo_ = std::make_shared<component::geodata::GeoData>(
      std::make_shared<component::geodata::Settings>(), paths_);
  RuleProviderMap providers_;
  MatcherEnv env_;
};

TEST_F(WithProviders, NameServerPolicyKeys) {
  auto map = json::parse(R"({
    "GEOSITE:CN,private": ["192.0.2.1"],
    "a.test,+.b.test": "192.0.2.2",
    "rule-set:doms,mixed": "192.0.2.3",
    "RULE-SET:doms": "192.0.2.4",
    "www.c.test": ["tls://192.0.2.5"]
  })")
                 .as_object();
  auto got = ParseNameServerPolicy(&map, env_, false, false);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 8u);
  // geosite:CN, geosite:private
  EXPECT_TRUE((*got)[0].Domain.empty());
  ASSERT_NE((*got)[0].Matcher, nullptr);
  EXPECT_TRUE((*got)[0].Matcher->MatchDomain("x.sample.test"));
  EXPECT_TRUE((*got)[1].Matcher->MatchDomain("lan"));
  EXPECT_EQ((*got)[0].NameServers[0].Addr, "192.0.2.1:53");
  EXPECT_EQ((*got)[1].NameServers[0].Addr, "192.0.2.1:53");
  EXPECT_EQ((*got)[2].Domain, "a.test");
  EXPECT_EQ((*got)[3].Domain, "+.b.test");
  EXPECT_TRUE((*got)[4].Matcher->MatchDomain("x.dom.test"));
  EXPECT_TRUE((*got)[5].Matcher->MatchDomain("c.test"));
  EXPECT_FALSE((*got)[5].Matcher->MatchDomain("d.test"));
  EXPECT_TRUE((*got)[6].Matcher->MatchDomain("dom.test"));
  EXPECT_EQ((*got)[6].NameServers[0].Addr, "192.0.2.4:53");
  EXPECT_EQ((*got)[7].Domain, "www.c.test");
  EXPECT_EQ((*got)[7].NameServers[0].Net, "tls");

  struct Bad {
    const char* policy;
    const char* want;
  };
  const Bad bad[] = {
      {R"({"a..test": "192.0.2.1"})", "DNS ResoverRule invalid domain: a..test"},
      {R"({"rule-set:nets": "192.0.2.1"})",
       "rule provider type error, expect domain,actual IPCIDR"},
      {R"({"rule-set:none": "192.0.2.1"})", "not found rule-set: none"},
      {R"({"a.test": {"x": 1}})", "value format error, must be string or array"},
      {R"({"a.test": "ftp://x"})", "DNS NameServer[0] unsupport scheme: ftp"},
  };
  for (const auto& b : bad) {
    auto m = json::parse(b.policy).as_object();
    auto r = ParseNameServerPolicy(&m, env_, false, false);
    ASSERT_FALSE(r) << b.policy;
    EXPECT_EQ(r.error().Text(), b.want);
  }
  EXPECT_TRUE(ParseNameServerPolicy(nullptr, env_, false, false)->empty());
}

TEST_F(WithProviders, MatcherLists) {
  // Geo and rule-set matchers first in entry order, the literal set last.
  log::testing::LogRecorder rec;
  auto ips = ParseIPCIDR({"192.168.0.0/16", "rule-set:nets,mixed", "10.1.0.0/16"}, "t", env_);
  EXPECT_TRUE(rec.WaitFor("mixed provider is Classical, only matching it contain ip rule"));
  ASSERT_TRUE(ips) << ips.error().Text();
  ASSERT_EQ(ips->size(), 3u);
  EXPECT_TRUE((*ips)[0]->MatchIp(netip::MustParseAddr("10.9.9.9")));
  EXPECT_TRUE((*ips)[1]->MatchIp(netip::MustParseAddr("172.16.1.1")));
  EXPECT_TRUE((*ips)[2]->MatchIp(netip::MustParseAddr("192.168.3.3")));
  EXPECT_FALSE((*ips)[2]->MatchIp(netip::MustParseAddr("10.9.9.9")));

  auto doms =
      ParseDomain({"GeoSite:CN:ignored", "+.lit.test", "rule-set:doms"}, nullptr, "t", env_);
  (void)ParseDomain({"rule-set:mixed"}, nullptr, "t", env_);
  EXPECT_TRUE(rec.WaitFor("mixed provider is Classical, only matching it contain domain rule"));
  ASSERT_TRUE(doms) << doms.error().Text();
  ASSERT_EQ(doms->size(), 3u);
  EXPECT_TRUE((*doms)[0]->MatchDomain("sample.test"));
  EXPECT_TRUE((*doms)[1]->MatchDomain("a.dom.test"));
  EXPECT_TRUE((*doms)[2]->MatchDomain("x.lit.test"));

  auto only_geo = ParseDomain({"geosite:private"}, nullptr, "t", env_);
  ASSERT_TRUE(only_geo);
  EXPECT_EQ(only_geo->size(), 1u);
  EXPECT_TRUE(ParseDomain({}, nullptr, "t", env_)->empty());
  EXPECT_TRUE(ParseIPCIDR({}, "t", env_)->empty());

  struct Bad {
    std::vector<std::string> entries;
    bool ip;
    const char* want;
  };
  const Bad bad[] = {
      {{"rule-set:nets"}, false, "rule provider type error, expect domain,actual IPCIDR"},
      {{"rule-set:doms"}, true, "rule provider type error, expect ipcidr,actual Domain"},
      {{"rule-set:gone"}, true, "not found rule-set: gone"},
      {{"a..b"}, false, "invalid domain"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.entries[0]);
    Error e;
    if (b.ip) {
      auto r = ParseIPCIDR(b.entries, "t", env_);
      ASSERT_FALSE(r);
      e = r.error();
    } else {
      auto r = ParseDomain(b.entries, nullptr, "t", env_);
      ASSERT_FALSE(r);
      e = r.error();
    }
    EXPECT_EQ(e.Text(), b.want);
  }
  auto bad_prefix = ParseIPCIDR({"10.0.0.0/33"}, "t", env_);
  EXPECT_FALSE(bad_prefix);
}

}  // namespace
}  // namespace orvane::config
