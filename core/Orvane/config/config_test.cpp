#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/convert/shadowsocks_methods_fake.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outboundgroup/groupbase.h"
#include "adapter/proxy.h"
#include "component/geodata/router/geotest.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdbtest.h"
#include "config/groups.h"
#include "constant/adapter_type.h"
#include "log/log_testing.h"
#include "rules/provider/provider.h"
#include "adapter/outbound/outbound_testing.h"

namespace orvane::config {
namespace {

namespace json = boost::json;
namespace ob = adapter::outbound;
namespace geotest = component::geodata::geotest;

// The engine log since the recorder was made.
struct Recorder {
  log::testing::LogRecorder r;
  std::vector<std::string> lines;
  bool Contains(std::string_view part) {
    auto more = r.Sync();
    lines.insert(lines.end(), more.begin(), more.end());
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// The live settings of a test: what the engine would hold, and every update it was given.
class FakeLive : public LiveGeneral {
 public:
  General Get() const override { return current; }
  void Update(const General& g, bool logging) override {
    current = g;
    updates++;
    logged = logged || logging;
  }
  General current;
  int updates = 0;
  bool logged = false;
};

// A protocol outbound of the tests: a direct outbound that reports the dialer proxy its entry
// names, which is all the pipeline reads of it beside its name.
class Node final : public ob::ProxyAdapter {
 public:
  Node(ob::ProxyAdapterPtr inner, std::string dialer_proxy)
      : inner_(std::move(inner)), dialer_proxy_(std::move(dialer_proxy)) {}
  std::string Addr() const override { return inner_->Addr(); }
  Status Close() override { return inner_->Close(); }
  constant::Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                                        const constant::Metadata& m) override {
    return inner_->DialContext(ctx, m);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  constant::Task<Result<constant::PacketConnPtr>> ListenPacketContext(
      const context::Context& ctx, const constant::Metadata& m) override {
    return inner_->ListenPacketContext(ctx, m);
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override {
    auto i = inner_->ProxyInfo();
    i.dialer_proxy = dialer_proxy_;
    return i;
  }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return constant::AdapterType::kShadowsocks; }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return inner_->Unwrap(m, touch);
  }
  std::vector<component::dialer::Option> DialOptions() const override {
    return inner_->DialOptions();
  }
  constant::Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    return inner_->ResolveUDP(ctx, m);
  }

 private:
  ob::ProxyAdapterPtr inner_;
  std::string dialer_proxy_;
};

// An engine for the pipeline. Proxy kinds: ss, http and socks5 are the real ones; "vmess" and
// "trojan" (not built yet) and the test kind "node" are direct outbounds that report their name
// and dialer-proxy, which is all the pipeline reads of them. A group builder that refuses a group
// whose members are not built yet, inline rule providers, and a fake-IP pool that records its
// range.
class Engine {
 public:
  Engine() {
    env.live = live;
    env.proxy_names = proxy_names;
    env.proxy_env.outbound = ob::testing::TestEnvironment();
    env.proxy_env.proxy.clock = env.proxy_env.outbound->clock;
    parser_ = std::make_shared<adapter::ProxyParser>();
    for (const char* kind : {"node", "vmess", "trojan"}) {
      parser_->Register(kind,
                        [](const json::object& m, const adapter::ProxySetting& s,
                           const adapter::ParseEnv& e) -> Result<ob::ProxyAdapterPtr> {
                          auto o = adapter::DecodeOption<ob::DirectOption>(m, s);
                          if (!o) return Fail(o.error());
                          return ob::ProxyAdapterPtr(std::make_shared<Node>(
                              ob::NewDirectWithOption(*o, e.outbound), o->basic.dialer_proxy));
                        });
    }
    env.proxy = [this](const json::object& m) { return parser_->Parse(m, env.proxy_env); };
    env.proxy_group = [this](const json::object& o, const ProxyMap& proxies, ProviderMap&,
                             const std::vector<std::string>& proxy_names,
                             const std::vector<std::string>&) -> Result<constant::ProxyPtr> {
      std::string name(o.at("name").as_string());
      if (o.contains("fail")) return Fail(Error::New("group refused"));
      if (auto it = o.find("proxies"); it != o.end()) {
        for (const auto& p : it->value().as_array()) {
          if (!proxies.count(std::string(p.as_string()))) {
            return Fail(Errorf("%s not built before %s", std::string(p.as_string()), name));
          }
        }
      }
      built_groups.push_back(name);
      group_proxy_names = proxy_names;
      ob::DirectOption d;
      d.name = name;
      return adapter::NewProxy(ob::NewDirectWithOption(d, env.proxy_env.outbound),
                               env.proxy_env.proxy);
    };
    env.proxy_provider = [](const std::string&,
                            const json::object& o) -> Result<constant::provider::ProxyProviderPtr> {
      if (o.contains("fail")) return Fail(Error::New("provider refused"));
      return constant::provider::ProxyProviderPtr();
    };
    env.default_provider = [this](const std::vector<constant::ProxyPtr>& members)
        -> Result<constant::provider::ProxyProviderPtr> {
      default_members.clear();
      for (const auto& m : members) default_members.push_back(m->Name());
      return constant::provider::ProxyProviderPtr();
    };
    env.global_group = [this](const constant::provider::ProxyProviderPtr&,
                              const constant::ProxyPtr& compatible) -> Result<constant::ProxyPtr> {
      if (fail_global) return Fail(Error::New("selector refused"));
      EXPECT_EQ(compatible->Name(), "COMPATIBLE");
      ob::DirectOption d;
      d.name = "GLOBAL";
      return adapter::NewProxy(ob::NewDirectWithOption(d, env.proxy_env.outbound),
                               env.proxy_env.proxy);
    };
    env.listener = [](const json::object& o) -> Result<std::pair<std::string, InboundListenerPtr>> {
      if (o.contains("fail")) return Fail(Error::New("listener refused"));
      return std::make_pair(std::string(o.at("name").as_string()), InboundListenerPtr());
    };
    env.rule_provider = [this](const std::string& name, const json::value& o) {
      return rules::provider::ParseRuleProvider(name, o, rules::ParseRuleFunction(), *paths_,
                                                [] {
                                                  rules::provider::ProviderDeps d;
                                                  d.fetcher.clock = clock::System();
                                                  return d;
                                                }());
    };
    env.fake_ip_pool = [this](const netip::Prefix& range, int size, bool) -> Result<FakeIPPoolPtr> {
      EXPECT_EQ(size, 1000);
      pools.push_back(range.String());
      return FakeIPPoolPtr(std::make_shared<int>(0));
    };
    env.interface_addrs = [this]() -> Result<std::vector<netip::Prefix>> { return addrs; };
    env.paths = paths_;
    env.rule_ctx.geo = geo_;
    // The geo files are encoded once per process (protoc and perl are slow to start).
    static const std::string site = geotest::SampleGeoSite();
    static const std::string ip = geotest::SampleGeoIP();
    static const std::string country = [&] {
      auto path = (home_.Dir() / "Country.mmdb").string();
      component::mmdb::mmdbtest::Make(path, "country");
      std::ifstream in(path, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    geotest::WriteFile(home_.Dir() / "GeoSite.dat", site);
    geotest::WriteFile(home_.Dir() / "GeoIP.dat", ip);
    geotest::WriteFile(home_.Dir() / "Country.mmdb", country);
  }

  Result<Config> Run(std::string_view yaml) { return Parse(yaml, env); }

  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  ProxyNameListPtr proxy_names = std::make_shared<ProxyNameList>();
  ParseEnv env{.clock = clock::System()};
  std::vector<std::string> built_groups, group_proxy_names, default_members, pools;
  std::vector<netip::Prefix> addrs = {
      netip::MustParsePrefix("127.0.0.1/8"), netip::MustParsePrefix("192.0.2.10/24"),
      netip::MustParsePrefix("fe80::1/64"), netip::MustParsePrefix("2001:db8::10/64")};
  bool fail_global = false;

 private:
  geotest::ScratchHome home_;
  constant::path::RecordPtr paths_ = home_.Paths();
  component::geodata::GeoDataPtr geo_ = std::make_shared<component::geodata::GeoData>(
      std::make_shared<component::geodata::Settings>(), paths_);
  std::shared_ptr<adapter::ProxyParser> parser_;
};

// geodata-mode defaults to the mode the engine's live settings have in force; a document that
// names it wins.
TEST(Pipeline, GeodataModeDefaultsToTheLiveMode) {
  struct Case {
    bool live;
    const char* doc;
    bool want;
  } cases[] = {
      {true, "port: 1\n", true},
      {false, "port: 1\n", false},
      {true, "geodata-mode: false\n", false},
      {false, "geodata-mode: true\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Engine e;
    e.live->current.geodata_mode = c.live;
    auto cfg = e.Run(c.doc);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->general.geodata_mode, c.want);
  }
}

TEST(Pipeline, EmptyDocument) {
  Engine e;
  Recorder rec;
  auto cfg = e.Run("");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  std::vector<std::string> names;
  for (const auto& [n, _] : cfg->proxies) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "PASS-RULE",
                                             "REJECT", "REJECT-DROP"}));
  EXPECT_EQ(*e.proxy_names->Get(), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(e.default_members, (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_TRUE(cfg->providers.count("default"));
  // Hosts hold localhost only; DNS is built though it is off.
  ASSERT_NE(cfg->hosts->Search("localhost"), nullptr);
  EXPECT_EQ(cfg->hosts->Search("localhost")->Data().ips[0].String(), "127.0.0.1");
  EXPECT_FALSE(cfg->dns.enable);
  EXPECT_EQ(cfg->dns.name_server.size(), 2u);
  EXPECT_EQ(cfg->dns.default_nameserver.size(), 4u);
  EXPECT_EQ(cfg->dns.fake_ip_range->String(), "198.18.0.1/16");
  EXPECT_EQ(cfg->general.inbound.tun.inet4_address[0].String(), "198.18.0.1/30");
  EXPECT_EQ(cfg->general.mode, tunnel::TunnelMode::kRule);
  EXPECT_TRUE(cfg->rules.empty());
  EXPECT_TRUE(rec.Contains("Start initial configuration in progress"));
  EXPECT_TRUE(rec.Contains("Geodata Loader mode: memconservative"));
  EXPECT_TRUE(rec.Contains("Initial configuration complete, total time: "));
}

struct ErrCase {
  const char* name;
  std::string yaml;
  std::string want;  // the whole text, or its start when it ends in "..."
};

void ExpectError(Engine& e, const ErrCase& c) {
  SCOPED_TRACE(c.name);
  auto cfg = e.Run(c.yaml);
  ASSERT_FALSE(cfg);
  const std::string& got = cfg.error().Text();
  if (c.want.ends_with("...")) {
    EXPECT_EQ(got.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << got;
  } else {
    EXPECT_EQ(got, c.want);
  }
}

const char* kProviders = R"(
rule-providers:
  doms: {type: inline, behavior: domain, payload: [+.dom.test]}
  nets: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}
  mix: {type: inline, behavior: classical, payload: ["DOMAIN,c.test"]}
)";

TEST(Pipeline, ProxyAndGroupErrors) {
  const ErrCase cases[] = {
      {"unknown kind", "proxies: [{name: a, type: nosuch}]\n", "proxy 0: ..."},
      {"builtin name", "proxies: [{name: b, type: direct}, {name: DIRECT, type: direct}]\n",
       "proxy DIRECT is the duplicate name"},
      {"group without name", "proxy-groups: [{name: g1}, {name: g2}, {type: select}]\n",
       "proxy group 2: missing name"},
      {"group decode", "proxy-groups: [{name: g1, proxies: {a: 1}}]\n", "ProxyGroup g1: ..."},
      {"two groups one name", "proxy-groups: [{name: g1}, {name: g1}]\n",
       "ProxyGroup g1: duplicate group name"},
      {"loop",
       "proxy-groups:\n  - {name: C, proxies: [A]}\n  - {name: A, proxies: [B]}\n"
       "  - {name: B, proxies: [A]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"provider default", "proxy-providers: {default: {type: file}}\n",
       "can not defined a provider called `default`"},
      {"provider fails", "proxy-providers: {p1: {fail: 1}}\n",
       "parse proxy provider p1 error: provider refused"},
      {"group like proxy", "proxies: [{name: a, type: direct}]\nproxy-groups: [{name: a}]\n",
       "proxy group a: the duplicate name"},
      {"dialer missing", "proxies: [{name: a, type: node, dialer-proxy: zz}]\n",
       "proxy [a] dialer-proxy [zz] not found"},
      {"listener fails", "listeners: [{name: l, fail: 1}]\n", "listener 0: listener refused"},
      {"listener twice", "listeners: [{name: l}, {name: l}]\n", "listener l is the duplicate name"},
      {"tunnel proxy", "tunnels: [\"tcp,127.0.0.1:1,192.0.2.1:2,nope\"]\n",
       "tunnel proxy nope not found"},
      {"ui name", "external-ui-name: ../up\n", "external UI name is not local: ../up"},
      {"ui is the home", "external-ui: .\n",
       "external UI folder is the home directory or holds it: ."},
      {"ui is the home by another name", "external-ui: ./web/../\n",
       "external UI folder is the home directory or holds it: ./web/../"},
  };
  for (const auto& c : cases) {
    Engine e;
    ExpectError(e, c);
  }

  // The fifth group of the sorted order is number 4 wherever it stands in the document.
  Engine e;
  auto cfg = e.Run(
      "proxy-groups:\n  - {name: g0, proxies: [g1]}\n  - {name: g1, proxies: [g2]}\n"
      "  - {name: g2, proxies: [g3]}\n  - {name: g3, proxies: [g4]}\n  - {name: g4, fail: 1}\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "proxy group[0]: group refused");
  auto later = e.Run(
      "proxy-groups:\n  - {name: g4, fail: 1}\n  - {name: g0, proxies: [g1]}\n"
      "  - {name: g1, proxies: [g2]}\n  - {name: g2, proxies: [g3]}\n  - {name: g3, proxies: "
      "[g4]}\n");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "proxy group[0]: group refused");
  auto first = e.Run(
      "proxy-groups:\n  - {name: g4, fail: 1}\n  - {name: g0}\n  - {name: g1}\n  - {name: g2}\n"
      "  - {name: g3}\n");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "proxy group[4]: group refused");

  Engine global;
  global.fail_global = true;
  auto g = global.Run("");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "new GLOBAL proxy group error: selector refused");

  // A cycle of dialer proxies names either end.
  Engine d;
  auto cyc = d.Run(
      "proxies:\n  - {name: a, type: node, dialer-proxy: b}\n"
      "  - {name: b, type: node, dialer-proxy: a}\n");
  ASSERT_FALSE(cyc);
  EXPECT_TRUE(cyc.error().Text() == "proxy [a] has circular dialer-proxy dependency" ||
              cyc.error().Text() == "proxy [b] has circular dialer-proxy dependency")
      << cyc.error().Text();
  // Dialer proxies may name a group or a built-in.
  auto ok = d.Run(
      "proxies:\n  - {name: a, type: node, dialer-proxy: g}\n"
      "  - {name: b, type: node, dialer-proxy: DIRECT}\nproxy-groups: [{name: g}]\n");
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST(Pipeline, GroupsInDependencyOrderAndNames) {
  Engine e;
  auto cfg = e.Run(R"(
proxies:
  - {name: zz, type: node}
  - {name: aa, type: vmess}
proxy-groups:
  - {name: A, proxies: [B, aa]}
  - {name: B, proxies: [zz]}
  - {name: GLOBAL, proxies: [A]}
rules: ["MATCH,A"]
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(e.built_groups, (std::vector<std::string>{"B", "A", "GLOBAL"}));
  EXPECT_EQ(e.group_proxy_names, (std::vector<std::string>{"aa", "zz"}));
  EXPECT_EQ(*e.proxy_names->Get(),
            (std::vector<std::string>{"DIRECT", "REJECT", "zz", "aa", "A", "B", "GLOBAL"}));
  EXPECT_EQ(e.default_members,
            (std::vector<std::string>{"DIRECT", "REJECT", "zz", "aa", "A", "B", "GLOBAL"}));

  // A later failure leaves the failed document's names in place.
  auto bad = e.Run("proxies: [{name: p1, type: node}]\nrules: [\"MATCH,nope\"]\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(*e.proxy_names->Get(), (std::vector<std::string>{"DIRECT", "REJECT", "p1"}));
}

TEST(Pipeline, RulesAndSubRules) {
  const ErrCase cases[] = {
      {"no target", "rules: [MATCH]\n", "rules[0] [MATCH] error: format invalid"},
      {"unknown proxy", "rules: [\"MATCH,DIRECT\", \"DOMAIN,a.test,nope\"]\n",
       "rules[1] [DOMAIN,a.test,nope] error: proxy [nope] not found"},
      {"unknown sub-rule", "rules: [\"SUB-RULE,(NETWORK,tcp),nope\"]\n",
       "rules[0] [SUB-RULE,(NETWORK,tcp),nope] error: sub-rule [nope] not found"},
      {"rule parser", "rules: [\"NOSUCH,x,DIRECT\"]\n", "rules[0] [NOSUCH,x,DIRECT] error: ..."},
      {"rule set missing", "rules: [\"RULE-SET,gone,DIRECT\"]\n",
       "rules[0] [RULE-SET,gone,DIRECT] error: rule set [gone] not found"},
      {"sub-rule empty name", "sub-rules: {\"\": [\"MATCH,DIRECT\"]}\n", "sub-rule name is empty"},
      {"third line of a sub-rule",
       "sub-rules: {s1: [\"MATCH,DIRECT\", \"MATCH,DIRECT\", \"MATCH,nope\"]}\n",
       "sub-rules[s1][2] [MATCH,nope] error: proxy [nope] not found"},
      {"sub-rule to outbound", "sub-rules: {s1: [\"SUB-RULE,(NETWORK,tcp),DIRECT\"]}\n",
       "sub-rule[0:s1] error: [DIRECT] not found"},
      {"self reference", "sub-rules: {s1: [\"SUB-RULE,(NETWORK,tcp),s1\"]}\n",
       "sub-rule error: circular references [s1->s1]"},
  };
  for (const auto& c : cases) {
    Engine e;
    ExpectError(e, c);
  }

  Engine e;
  auto two = e.Run(
      "sub-rules:\n  s1: [\"SUB-RULE,(NETWORK,tcp),s2\"]\n"
      "  s2: [\"SUB-RULE,(NETWORK,udp),s1\"]\n");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().Text() == "sub-rule error: circular references [s1->s2->s1]" ||
              two.error().Text() == "sub-rule error: circular references [s2->s1->s2]")
      << two.error().Text();

  auto cfg = e.Run(std::string(kProviders) + R"(
proxy-groups: [{name: G}]
sub-rules:
  inner: ["DOMAIN,a.test,REJECT", "MATCH,DIRECT"]
rules:
  - SUB-RULE,(NETWORK,tcp),inner
  - RULE-SET,doms,G
  - DOMAIN,x.test,GLOBAL
  - DOMAIN,y.test,PASS
  - MATCH,DIRECT
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->rules.size(), 5u);
  for (const auto& r : cfg->rules) {
    EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr);
  }
  EXPECT_EQ(cfg->rules[4]->Adapter(), "DIRECT");
  ASSERT_EQ(cfg->sub_rules->at("inner").size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(cfg->sub_rules->at("inner")[0]),
            nullptr);
  // A SUB-RULE in the main list that names an outbound is accepted.
  EXPECT_TRUE(e.Run("rules: [\"SUB-RULE,(NETWORK,tcp),DIRECT\"]\n"));
}

TEST(Pipeline, HostsAndLan) {
  Engine e;
  auto cfg = e.Run(R"(
hosts:
  a.test: 192.0.2.1
  b.test: [192.0.2.2, "2001:db8::2"]
  alias.test: a.test
  mine.test: lan
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const auto* b = cfg->hosts->Search("b.test");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Data().ips.size(), 2u);
  const auto* alias = cfg->hosts->Search("alias.test");
  ASSERT_NE(alias, nullptr);
  EXPECT_TRUE(alias->Data().is_domain);
  EXPECT_EQ(alias->Data().domain, "a.test");
  const auto* mine = cfg->hosts->Search("mine.test");
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(mine->Data().ips.size(), 2u);  // loopback and link-local left out
  EXPECT_EQ(mine->Data().ips[0].String(), "192.0.2.10");
  EXPECT_EQ(mine->Data().ips[1].String(), "2001:db8::10");

  const ErrCase cases[] = {
      {"mixed value", "hosts: {a.test: [192.0.2.1, b.test]}\n",
       "[192.0.2.1 b.test] is not a valid value"},
      {"empty list", "hosts: {a.test: []}\n", "[] is not a valid value"},
      {"cycle", "hosts: {a.test: b.test, b.test: a.test}\n",
       "b.test, there is a cycle in domain name mapping"},
      {"bad value type", "hosts: {a.test: {x: 1}}\n",
       "value format error, must be string or array"},
      {"alias without a dot", "hosts: {x.test: localhost}\n", "localhost is not a valid value"},
      {"alias of dots only", "hosts: {x.test: '..'}\n", ".. is not a valid value"},
  };
  for (const auto& c : cases) {
    Engine x;
    ExpectError(x, c);
  }
  Engine none;
  none.addrs = {netip::MustParsePrefix("127.0.0.1/8"), netip::MustParsePrefix("fe80::1/64")};
  ExpectError(none,
              {"lan without addresses", "hosts: {a.test: lan}\n", "lan is not a valid value"});

  // The interface list cannot be read: the line is logged and "lan" stays, which is no alias.
  Engine broken;
  broken.env.interface_addrs = []() -> Result<std::vector<netip::Prefix>> {
    return Fail(Error::New("netlink refused"));
  };
  Recorder rec;
  auto kept = broken.Run("hosts: {a.test: lan}\n");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Text(), "lan is not a valid value");
  EXPECT_TRUE(rec.Contains("insert lan to host error: netlink refused"));

  // Dots at either end of an alias are dropped.
  Engine dotted;
  auto trimmed = dotted.Run("hosts: {x.test: .origin.test.}\n");
  ASSERT_TRUE(trimmed) << trimmed.error().Text();
  EXPECT_EQ(trimmed->hosts->Search("x.test")->Data().domain, "origin.test");

  // A wildcard whose alias target it covers itself ends the walk.
  Engine w;
  auto wild = w.Run("hosts:\n  '*.w.test': x.w.test\n  y.test: a.w.test\n");
  EXPECT_TRUE(wild) << wild.error().Text();
}

TEST(Pipeline, DNSSection) {
  const ErrCase cases[] = {
      {"enable without servers", "dns: {enable: true, nameserver: []}\n",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"respect rules", "dns: {respect-rules: true}\n",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be "
       "empty"},
      {"server", "dns: {nameserver: [\"ftp://x\"]}\n", "DNS NameServer[0] unsupport scheme: ftp"},
      {"policy without servers", "dns: {proxy-server-nameserver-policy: {a.test: 192.0.2.1}}\n",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"no bootstrap", "dns: {default-nameserver: []}\n",
       "default nameserver should have at least one nameserver"},
      {"bootstrap by name", "dns: {default-nameserver: [dns.test]}\n",
       "default nameserver should be pure IP"},
      {"range not v4", "dns: {fake-ip-range: \"fd00::/64\"}\n",
       "dns.fake-ip-range must be a IPv4 prefix"},
      {"range6 not v6", "dns: {fake-ip-range6: 10.0.0.0/8}\n",
       "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"range malformed", "dns: {fake-ip-range: 10.0.0.0}\n", "netip.ParsePrefix..."},
      {"both ranges empty", "ipv6: false\ndns: {enhanced-mode: fake-ip, fake-ip-range: \"\"}\n",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"fallback ip",
       "dns: {fallback: [192.0.2.9], fallback-filter: {geoip: false, ipcidr: [x]}}\n",
       "DNS FallbackIP[0] format error: ..."},
      {"fallback domain",
       "dns: {fallback: [192.0.2.9], fallback-filter: {geoip: false, domain: [a..b]}}\n",
       "DNS FallbackDomain[0] format error: invalid domain"},
      {"fallback geosite",
       "dns: {fallback: [192.0.2.9], fallback-filter: {geoip: false, geosite: [nope]}}\n",
       "DNS FallbackGeosite[0] format error: ..."},
      {"filter host", "dns: {enhanced-mode: fake-ip, fake-ip-filter: [a..b]}\n", "invalid domain"},
      {"filter action",
       "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "[\"MATCH,proxy\"]}\n",
       "dns.fake-ip-filter[0] [MATCH,proxy] error: invalid action 'proxy', must be 'fake-ip' or "
       "'real-ip'"},
      {"filter kind",
       "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "[\"IP-CIDR,10.0.0.0/8,fake-ip\"]}\n",
       "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,fake-ip] error: rule type 'IP-CIDR' not "
       "supported, only domain-based rules allowed"},
      {"filter rule-set missing",
       "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "[\"RULE-SET,gone,real-ip\"]}\n",
       "dns.fake-ip-filter[0] [RULE-SET,gone,real-ip] error: rule-set 'gone' not found"},
      {"filter rule-set ipcidr",
       std::string(kProviders) +
           "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
           "[\"RULE-SET,nets,real-ip\"]}\n",
       "dns.fake-ip-filter[0] [RULE-SET,nets,real-ip] error: rule-set behavior is IPCIDR, must be "
       "domain or classical"},
      {"filter rule parser",
       "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "[\"DOMAIN-REGEX,(,fake-ip\"]}\n",
       "dns.fake-ip-filter[0] [DOMAIN-REGEX,(,fake-ip] error: ..."},
  };
  for (const auto& c : cases) {
    Engine e;
    ExpectError(e, c);
  }

  Engine nogeo;
  nogeo.env.rule_ctx.geo = nullptr;
  ExpectError(nogeo, {"fallback geoip without geo data", "dns: {fallback: [192.0.2.9]}\n",
                      "load GeoIP dns fallback filter error, geo data is not available"});

  Engine e;
  Recorder rec;
  auto cfg = e.Run(std::string(kProviders) + R"(
dns:
  enable: true
  respect-rules: true
  proxy-server-nameserver: [192.0.2.7]
  enhanced-mode: fake-ip
  fake-ip-filter-mode: rule
  fake-ip-filter: ["MATCH,real-ip", "RULE-SET,mix,fake-ip", "GEOSITE,CN,real-ip"]
  fallback: [tls://dns.fallback.test, 192.0.2.8]
  fallback-lazy-query: true
  default-nameserver: [system, 192.0.2.1, "tls://192.0.2.2:853"]
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->dns.name_server[0].ProxyName, "RULES");
  EXPECT_EQ(cfg->dns.proxy_server_nameserver[0].ProxyName, "");
  ASSERT_TRUE(cfg->dns.fake_ip_skipper);
  EXPECT_EQ(cfg->dns.fake_ip_skipper->rules.size(), 3u);
  EXPECT_EQ(cfg->dns.fake_ip_skipper->rules[0]->Adapter(), "real-ip");
  EXPECT_TRUE(
      rec.Contains("mix provider is Classical, only matching domain rules in fake-ip-filter"));
  EXPECT_EQ(e.pools, (std::vector<std::string>{"198.18.0.1/16"}));
  ASSERT_EQ(cfg->dns.fallback_ip_filter.size(), 1u);  // the default GeoIP filter for CN
  EXPECT_TRUE(cfg->dns.fallback_lazy_query);

  // Fallback filters are not built without a fallback list.
  auto nofb = e.Run("dns: {fallback-filter: {ipcidr: [10.0.0.0/8], domain: [a.test]}}\n");
  ASSERT_TRUE(nofb);
  EXPECT_TRUE(nofb->dns.fallback_ip_filter.empty());
  EXPECT_TRUE(nofb->dns.fallback_domain_filter.empty());

  // In blacklist mode the fallback servers' host names join the filter's own domain set.
  auto black = e.Run(
      "dns: {enhanced-mode: fake-ip, fake-ip-filter: [+.lan.test], "
      "fallback: [\"tls://fb.test\"], fallback-filter: {geoip: false}}\n");
  ASSERT_TRUE(black) << black.error().Text();
  ASSERT_EQ(black->dns.fake_ip_skipper->host.size(), 1u);
  EXPECT_TRUE(black->dns.fake_ip_skipper->host[0]->MatchDomain("fb.test"));
  EXPECT_TRUE(black->dns.fake_ip_skipper->host[0]->MatchDomain("x.lan.test"));
}

TEST(Pipeline, IPv6RangesAndTun) {
  // ipv6 off: a malformed range6 is never read; TUN gets no IPv6 address.
  Engine e;
  auto off = e.Run("ipv6: false\ndns: {fake-ip-range6: junk}\n");
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->general.inbound.tun.raw.inet6_address.has_value());

  // ipv6 on, but the machine has no global IPv6 address.
  ::unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  e.addrs = {netip::MustParsePrefix("192.0.2.10/24"), netip::MustParsePrefix("fe80::1/64")};
  auto noaddr = e.Run("dns: {fake-ip-range6: \"fd00::/64\"}\n");
  ASSERT_TRUE(noaddr);
  EXPECT_FALSE(noaddr->dns.fake_ip_range6);
  EXPECT_FALSE(noaddr->general.inbound.tun.raw.inet6_address.has_value());
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  auto forced = e.Run("dns: {fake-ip-range6: \"fd00::/64\"}\n");
  ::unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->dns.fake_ip_range6->String(), "fd00::/64");
  EXPECT_EQ(forced->general.inbound.tun.raw.inet6_address->at(0).String(), "fdfe:dcba:9876::1/126");
  // A unique local address counts as usable IPv6.
  e.addrs = {netip::MustParsePrefix("fd12::5/64")};
  EXPECT_TRUE(e.Run("dns: {fake-ip-range6: \"fd00::/64\"}\n")->dns.fake_ip_range6);

  auto tun = e.Run("dns: {fake-ip-range: 10.0.0.5/8}\ntun: {enable: true, device: ''}\n");
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->general.inbound.tun.inet4_address[0].String(), "10.0.0.5/30");
  EXPECT_TRUE(tun->general.inbound.tun.raw.enable);
}

TEST(Pipeline, Sniffer) {
  const ErrCase cases[] = {
      {"unknown sniffer", "sniffer: {sniff: {ssh: {ports: [22]}}}\n", "not find the sniffer[ssh]"},
      {"old form unknown", "sniffer: {sniffing: [tls, ftp]}\n", "not find the sniffer[ftp]"},
      {"bad port range", "sniffer: {port-whitelist: [\"70000\"]}\n", "..."},
      {"force domain", "sniffer: {force-domain: [a..b]}\n",
       "error in force-domain, error:invalid domain"},
      {"skip src", "sniffer: {skip-src-address: [x/1]}\n", "error in skip-src-address, error:..."},
      {"skip dst rule-set",
       std::string(kProviders) + "sniffer: {skip-dst-address: [\"rule-set:doms\"]}\n",
       "error in skip-dst-address, error:rule provider type error, expect ipcidr,actual Domain"},
      {"skip domain", "sniffer: {skip-domain: [\"geosite:nope\"]}\n",
       "error in skip-domain, error:..."},
  };
  for (const auto& c : cases) {
    Engine e;
    ExpectError(e, c);
  }

  Engine e;
  auto cfg = e.Run(R"(
sniffer:
  enable: true
  sniffing: [quic]
  sniff:
    tls: {ports: ["443", "8443-8444"]}
    HTTP: {ports: [80], override-destination: false}
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const auto& s = cfg->sniffer.sniffers;
  ASSERT_EQ(s.size(), 2u);  // sniffing is ignored beside sniff
  EXPECT_TRUE(s.at(SnifferType::kTLS).override_dest);
  EXPECT_TRUE(s.at(SnifferType::kTLS).ports.Check(8444));
  EXPECT_FALSE(s.at(SnifferType::kTLS).ports.Check(80));
  EXPECT_FALSE(s.at(SnifferType::kHTTP).override_dest);

  Recorder rec;
  auto old = e.Run("sniffer: {enable: true, sniffing: [TLS, http]}\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->sniffer.sniffers.size(), 2u);
  EXPECT_TRUE(rec.Contains("Deprecated: Use Sniff instead"));
}

TEST(Pipeline, FailedParseRestoresTheLiveSettings) {
  Engine e;
  e.live->current.mode = tunnel::TunnelMode::kDirect;
  e.live->current.geodata_loader = "standard";
  General before = e.live->current;

  // The proxy builder runs mid-pipeline: it sees the document's settings in force.
  std::optional<General> seen;
  auto base = e.env.proxy;
  e.env.proxy = [&](const json::object& m) {
    seen = e.live->Get();
    return base(m);
  };
  Recorder rec;
  auto cfg = e.Run(
      "mode: global\ngeodata-loader: memc\nproxies: [{name: p, type: node}]\n"
      "rules: [\"MATCH,nope\"]\n");
  ASSERT_FALSE(cfg);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->mode, tunnel::TunnelMode::kGlobal);
  EXPECT_TRUE(e.live->current == before);
  EXPECT_FALSE(e.live->logged);  // both the temporary apply and the restore are quiet
  EXPECT_FALSE(rec.Contains("Initial configuration complete"));

  // A successful parse restores them too; the applier installs the new ones.
  e.live->updates = 0;
  auto ok = e.Run("mode: global\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.live->updates, 2);
  EXPECT_TRUE(e.live->current == before);
  EXPECT_EQ(ok->general.mode, tunnel::TunnelMode::kGlobal);
}

TEST(Pipeline, GeneralControllerAndUsers) {
  Engine e;
  Recorder rec;
  auto cfg = e.Run(R"(
global-client-fingerprint: chrome
authentication: ["alice:pw:x", "bob", "carol:"]
external-controller: 127.0.0.1:9090
secret: s3
external-ui: ui
external-controller-cors: {allow-origins: [http://a.test]}
keep-alive-idle: 15
routing-mark: 255
experimental: {quic-disable-gso: true, dialer-ip4p-convert: true}
tunnels: ["tcp,127.0.0.1:1,192.0.2.1:2,GLOBAL", "udp,127.0.0.1:3,192.0.2.1:4", "tcp,127.0.0.1:5,192.0.2.1:6,DIRECT"]
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(rec.Contains("The `global-client-fingerprint` configuration is removed"));
  EXPECT_EQ(cfg->users, (std::vector<AuthUser>{{"alice", "pw:x"}, {"carol", ""}}));
  EXPECT_EQ(cfg->controller.secret, "s3");
  EXPECT_EQ(cfg->controller.cors.allow_origins, std::vector<std::string>{"http://a.test"});
  EXPECT_TRUE(cfg->controller.cors.allow_private_network);
  EXPECT_EQ(cfg->general.keep_alive_idle, 15);
  EXPECT_EQ(cfg->general.routing_mark, 255);
  EXPECT_TRUE(cfg->experimental.quic_disable_gso);
  EXPECT_TRUE(cfg->experimental.quic_disable_ecn);
  EXPECT_TRUE(cfg->experimental.ip4p_enable);
  EXPECT_EQ(cfg->tunnels.size(), 3u);
  auto j = GeneralToJson(cfg->general);
  EXPECT_EQ(j.at("mode"), json::value("rule"));
  EXPECT_EQ(j.at("geox-url").at("geo-ip"),
            json::value("https://downloads.velora.invalid/geo/geoip.dat"));

  auto outside = e.Run("external-ui: /definitely/outside\n");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().Text().find("/definitely/outside"), std::string::npos)
      << outside.error().Text();
}

// A profile shaped like a provider's subscription: many proxies, groups, providers, rules and DNS
// policies; it must parse unchanged.
std::string RealisticProfile(int proxies, int rules) {
  std::string y;
  y += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: true\n";
  y += "external-controller: 127.0.0.1:9090\nunified-delay: true\ntcp-concurrent: true\n";
  y += "profile: {store-selected: true, store-fake-ip: true}\n";
  y += "sniffer:\n  enable: true\n  sniff:\n    TLS: {ports: [443, 8443]}\n"
       "    HTTP: {ports: [80, 8080-8880], override-destination: true}\n"
       "  skip-domain: ['+.push.test']\n";
  y += "tun:\n  enable: false\n  stack: mixed\n  dns-hijack: [any:53]\n  auto-route: true\n";
  y += "dns:\n  enable: true\n  ipv6: false\n  listen: 0.0.0.0:1053\n  enhanced-mode: fake-ip\n"
       "  fake-ip-range: 198.18.0.1/16\n  fake-ip-filter: ['*.lan', '+.local.test', "
       "'geosite:private']\n"
       "  default-nameserver: [192.0.2.53, 198.51.100.53]\n"
       "  nameserver: ['https://doh.one.test/dns-query', 'tls://192.0.2.1#h3=true']\n"
       "  proxy-server-nameserver: ['https://doh.two.test/dns-query']\n"
       "  nameserver-policy:\n";
  for (int i = 0; i < 40; ++i) {
    y += "    '+.corp" + std::to_string(i) + ".test': [192.0.2." + std::to_string(i + 1) + "]\n";
  }
  y += "    'geosite:CN': ['https://doh.cn.test/dns-query']\n"
       "    'rule-set:ads,trackers': rcode://refused\n";
  y += "hosts:\n  router.lan: 192.168.1.1\n  '+.dev.test': 127.0.0.1\n";
  y += "proxies:\n";
  const char* kinds[] = {"ss", "vmess", "trojan", "socks5", "http"};
  for (int i = 0; i < proxies; ++i) {
    std::string n = std::to_string(i);
    y += "  - name: 'node-" + n + "'\n    type: " + kinds[i % 5] + "\n    server: s" + n +
         ".nodes.test\n    port: " + std::to_string(10000 + i) + "\n    udp: true\n";
    if (i % 5 == 0) y += "    cipher: aes-128-gcm\n    password: 'pw-" + n + "'\n";
    if (i % 5 == 1)
      y +=
          "    uuid: 00000000-0000-0000-0000-" + std::string(12 - n.size(), '0') + n +
          "\n    alterId: 0\n    network: ws\n    ws-opts: {path: /v, headers: {Host: cdn.test}}\n";
    if (i % 5 == 2) y += "    password: 'pw-" + n + "'\n    sni: s" + n + ".nodes.test\n";
  }
  y += "proxy-providers:\n  sub1: {type: http, url: 'http://sub.test/1', interval: 3600}\n";
  y += "rule-providers:\n";
  for (const char* rp : {"ads", "trackers", "cn"}) {
    y += "  " + std::string(rp) + ": {type: inline, behavior: domain, payload: ['+." + rp +
         ".test']}\n";
  }
  y += "  lannets: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8, 192.168.0.0/16]}\n";
  y += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [Auto, Fallback, DIRECT";
  for (int i = 0; i < proxies; i += 7) y += ", node-" + std::to_string(i);
  y += "]\n  - name: Auto\n    type: url-test\n    url: http://probe.test/204\n    interval: 300\n"
       "    proxies: [";
  for (int i = 0; i < proxies; ++i) y += (i ? ", node-" : "node-") + std::to_string(i);
  y += "]\n  - name: Fallback\n    type: fallback\n    use: [sub1]\n    proxies: [Auto]\n";
  for (int g = 0; g < 20; ++g) {
    y += "  - name: Region" + std::to_string(g) +
         "\n    type: select\n    proxies: [Proxy, DIRECT, node-" + std::to_string(g) + "]\n";
  }
  y += "rules:\n";
  y += "  - RULE-SET,ads,REJECT\n  - RULE-SET,trackers,REJECT\n  - "
       "RULE-SET,lannets,DIRECT,no-resolve\n";
  for (int i = 0; i < rules; ++i) {
    std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        y += "  - DOMAIN-SUFFIX,site" + n + ".test,Proxy\n";
        break;
      case 1:
        y += "  - DOMAIN,www.site" + n + ".test,Region" + std::to_string(i % 20) + "\n";
        break;
      case 2:
        y += "  - DOMAIN-KEYWORD,kw" + n + ",DIRECT\n";
        break;
      case 3:
        y += "  - IP-CIDR,10." + std::to_string(i % 250) + ".0.0/16,DIRECT,no-resolve\n";
        break;
      case 4:
        y += "  - DST-PORT," + std::to_string(1000 + i % 60000) + ",Auto\n";
        break;
      case 5:
        y += "  - AND,((NETWORK,udp),(DST-PORT,443)),REJECT\n";
        break;
    }
  }
  y += "  - GEOSITE,CN,DIRECT\n  - GEOIP,CN,DIRECT\n  - MATCH,Proxy\n";
  return y;
}

TEST(Pipeline, RealisticProfileOfThousandsOfLines) {
  Engine e;
  std::string profile = RealisticProfile(300, 1500);
  ASSERT_GT(std::count(profile.begin(), profile.end(), '\n'), 3000);
  auto cfg = e.Run(profile);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->rules.size(), 1506u);
  EXPECT_EQ(cfg->rule_providers.size(), 4u);
  EXPECT_EQ(cfg->dns.name_server_policy.size(), 43u);
  EXPECT_EQ(cfg->proxies.size(), 6u + 300u + 23u + 1u);  // built-ins, proxies, groups, GLOBAL
  EXPECT_EQ(e.built_groups.back(), e.built_groups.size() > 0 ? e.built_groups.back() : "");
  // Every group stood after the groups it lists.
  auto pos = [&](const std::string& n) {
    return std::find(e.built_groups.begin(), e.built_groups.end(), n) - e.built_groups.begin();
  };
  EXPECT_LT(pos("Auto"), pos("Fallback"));
  EXPECT_LT(pos("Fallback"), pos("Proxy"));
  EXPECT_LT(pos("Proxy"), pos("Region7"));
}

// The same profile with the real group and provider packages.
TEST(Pipeline, RealisticProfileWithRealGroups) {
  Engine e;
  GroupDeps deps;
  deps.paths = e.env.paths;
  deps.groups.group.clock = deps.groups.provider.clock = clock::System();
  deps.groups.group.outbound = e.env.proxy_env.outbound;
  static const common::convert::FakeShadowsocksMethods methods;
  deps.providers.content.shadowsocks = &methods;
  deps.providers.provider.clock = clock::System();
  deps.providers.fetcher.clock = clock::System();
  UseGroupsAndProviders(e.env, std::move(deps));
  auto cfg = e.Run(RealisticProfile(300, 1500));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto proxy = std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(
      cfg->proxies.at("Proxy")->Adapter());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->Proxies().front()->Name(), "Auto");
  EXPECT_EQ(cfg->proxies.at("Auto")->Type(), constant::AdapterType::kURLTest);
  EXPECT_TRUE(cfg->providers.count("sub1"));
  EXPECT_TRUE(cfg->providers.count("default"));
}

// "lan" hosts read the interfaces of the machine: in a network namespace of its own the test
// makes one veth interface and checks that its address, and only it, is taken.
TEST(Pipeline, LanHostsInANetworkNamespace) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto say = [&](const std::string& s) {
      (void)!::write(fds[1], s.data(), s.size());
      ::_exit(0);
    };
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      say("SKIP unshare: " + std::string(strerror(errno)));
    // Map our own user to root inside the namespace so "ip" may configure it.
    auto write_file = [&](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY);
      bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      int err = errno;
      if (fd >= 0) ::close(fd);
      if (!ok) say(std::string("SKIP cannot write ") + path + ": " + strerror(err));
    };
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (std::system("ip link add lan0 type veth peer name lan1 2>/dev/null && "
                    "ip addr add 10.77.0.1/24 dev lan0 && "
                    "ip -6 addr add fe80::77/64 dev lan0 nodad && ip link set lan0 up && "
                    "ip link set lan1 up && ip link set lo up") != 0) {
      say("SKIP cannot make a veth interface in the namespace (no ip tool or no veth support)");
    }
    ParseEnv env;  // the system's interface list
    env.clock = clock::System();
    RawConfig raw = DefaultRawConfig();
    raw.hosts = json::object{{"box.test", "lan"}};
    auto trie = ParseHosts(raw, env);
    if (!trie) say("ERR " + trie.error().Text());
    const auto* n = (*trie)->Search("box.test");
    std::string got;
    for (const auto& ip : n->Data().ips) got += ip.String() + " ";
    say("GOT " + got);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t k;
  while ((k = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.rfind("SKIP ", 0) == 0) GTEST_SKIP() << out.substr(5);
  EXPECT_EQ(out, "GOT 10.77.0.1 ");
}

}  // namespace
}  // namespace orvane::config
