#include "app/config/builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/config/yaml.h"
#include "app/models/codec.h"
#include "common/yamljson/yamljson.h"

namespace velora::manager {
namespace {

namespace fs = std::filesystem;

json::object obj(std::string_view text) {
  auto v = models::parseJson(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::object();
}

MakeRealProfileState baseState() {
  MakeRealProfileState s;
  s.profilesPath = "/data/profiles";
  s.profileId = 42;
  s.defaultUA = "Velora/v1.0.0 Platform/test";
  return s;
}

// The named keys of the built map, in the map's order, written as YAML.
std::string section(const json::object& m, std::vector<std::string> keys) {
  json::object out;
  for (const auto& e : m) {
    if (std::find(keys.begin(), keys.end(), std::string(e.key())) != keys.end()) {
      out[e.key()] = e.value();
    }
  }
  return Yaml::encode(out);
}

// An empty profile gets every key of every step, in the order of the steps.
TEST(BuilderTest, EmptyProfileGetsEveryStepInOrder) {
  auto yaml = makeRealProfile(baseState());
  ASSERT_TRUE(yaml) << yaml.error().Text();
  EXPECT_EQ(*yaml, R"(external-controller: ""
external-ui: ""
interface-name: ""
external-ui-url: ""
tcp-concurrent: true
unified-delay: true
ipv6: false
log-level: "error"
port: 0
socks-port: 0
keep-alive-interval: 30
mixed-port: 7890
redir-port: 0
tproxy-port: 0
find-process-mode: "always"
allow-lan: false
authentication: []
skip-auth-prefixes: []
mode: "rule"
tun:
  enable: false
  device: "Pondel"
  dns-hijack:
    - "any:53"
  stack: "mixed"
  route-address: []
  auto-route: false
geodata-loader: "memconservative"
geo-auto-update: false
geo-update-interval: 24
profile:
  store-selected: false
geox-url:
  mmdb: "https://downloads.velora.invalid/geo/country.mmdb"
  asn: "https://downloads.velora.invalid/geo/asn.mmdb"
  geoip: "https://downloads.velora.invalid/geo/geoip.dat"
  geosite: "https://downloads.velora.invalid/geo/geosite.dat"
global-ua: "Velora/v1.0.0 Platform/test"
hosts: {}
dns:
  enable: true
  listen: "127.0.0.1:1053"
  prefer-h3: false
  use-hosts: true
  use-system-hosts: true
  respect-rules: false
  ipv6: false
  default-nameserver:
    - "192.0.2.53"
  enhanced-mode: "fake-ip"
  fake-ip-range: "198.18.0.1/16"
  fake-ip-filter:
    - "*.lan"
    - "time.velora.invalid"
  nameserver-policy:
    dns.velora.invalid: "192.0.2.54"
    "+.corp.internal": "10.0.0.1"
    "geosite:cn": "https://dns.velora.invalid/dns-query"
  nameserver:
    - "https://dns.velora.invalid/dns-query"
    - "https://dns2.velora.invalid/dns-query"
  fallback:
    - "tls://198.51.100.53:853"
    - "tls://203.0.113.53:853"
  proxy-server-nameserver:
    - "https://dns.velora.invalid/dns-query"
  fallback-filter:
    geoip: true
    geoip-code: "CN"
    geosite: []
    ipcidr:
      - "240.0.0.0/4"
    domain:
      - "+.velora.invalid"
      - "+.velora.example"
      - "+.velora.test"
rules: []
)");
}

struct Case {
  const char* name;
  const char* raw;  // the profile's configuration as the core reported it
  std::function<void(MakeRealProfileState&)> tweak;
  std::vector<std::string> keys;
  const char* want;
};

// One row per step: the profile, the application's settings, and the YAML of the keys it owns.
TEST(BuilderTest, StepTable) {
  const std::string p42 = "/data/profiles/providers/42/";
  const std::vector<Case> cases = {
      {"profile keys stay in place and are overwritten there",
       R"({"mixed-port":1,"proxies":[{"name":"a","type":"direct"}],"mode":"global"})",
       [](MakeRealProfileState& s) { s.realPatchConfig.mode = models::Mode::direct; },
       {"mixed-port", "proxies", "mode"},
       "mixed-port: 7890\nproxies:\n  - name: \"a\"\n    type: \"direct\"\nmode: \"direct\"\n"},
      {"interface name follow keeps the profile's absence",
       "{}",
       [](MakeRealProfileState& s) {
         s.realPatchConfig.interfaceNameMode = models::InterfaceNameMode::follow;
       },
       {"interface-name", "external-ui"},
       "external-ui: \"\"\n"},
      {"interface name follow keeps the profile's value",
       R"({"interface-name":"eth0"})",
       [](MakeRealProfileState& s) {
         s.realPatchConfig.interfaceNameMode = models::InterfaceNameMode::follow;
       },
       {"interface-name"},
       "interface-name: \"eth0\"\n"},
      {"interface name custom",
       R"({"interface-name":"eth0"})",
       [](MakeRealProfileState& s) {
         s.realPatchConfig.interfaceNameMode = models::InterfaceNameMode::custom;
         s.realPatchConfig.interfaceName = "wlan0";
       },
       {"interface-name"},
       "interface-name: \"wlan0\"\n"},
      {"controller open, credentials and levels",
       "{}",
       [](MakeRealProfileState& s) {
         s.realPatchConfig.externalController = models::ExternalControllerStatus::open;
         s.realPatchConfig.logLevel = models::LogLevel::warning;
         s.realPatchConfig.findProcessMode = models::FindProcessMode::off;
         s.authentication = {"user:pa\"ss"};
       },
       {"external-controller", "log-level", "find-process-mode", "authentication"},
       "external-controller: \"127.0.0.1:9090\"\nlog-level: \"warning\"\n"
       "find-process-mode: \"off\"\nauthentication:\n  - \"user:pa\\\"ss\"\n"},
      {"tun keeps the profile's other keys and takes the effective record",
       R"({"tun":{"mtu":1400,"enable":true,"stack":"system"}})",
       [](MakeRealProfileState& s) {
         s.realPatchConfig.tun = models::getRealTun(models::Tun{}, models::RouteMode::config);
         s.realPatchConfig.tun.stack = models::TunStack::gvisor;
       },
       {"tun"},
       "tun:\n  mtu: 1400\n  enable: false\n  stack: \"gvisor\"\n  device: \"Pondel\"\n"
       "  dns-hijack:\n    - \"any:53\"\n  route-address: []\n  auto-route: true\n"},
      {"sniffer ports become texts; entries without a port list stay",
       R"({"sniffer":{"enable":true,"sniff":{"HTTP":{"ports":[80,"8080-8880"]},"TLS":{"ports":443},"QUIC":{}}}})",
       nullptr,
       {"sniffer"},
       "sniffer:\n  enable: true\n  sniff:\n    HTTP:\n      ports:\n        - \"80\"\n"
       "        - \"8080-8880\"\n    TLS:\n      ports: 443\n    QUIC: {}\n"},
      {"providers are confined; inline ones and non-maps are skipped",
       R"({"proxy-providers":{"sub":{"type":"http","url":"https://x.invalid/s?token=1","path":"../../etc/passwd"},
           "local":{"type":"file","path":"/tmp/p.yaml"},"odd":3},
           "rule-providers":{"inl":{"type":"inline","payload":["DOMAIN,a.invalid"]},"empty":{"type":"http","url":""}}})",
       nullptr,
       {"proxy-providers", "rule-providers"},
       nullptr},
      {"geo data settings and the download addresses",
       "{}",
       [](MakeRealProfileState& s) {
         s.realPatchConfig.geodataLoader = models::GeodataLoader::standard;
         s.realPatchConfig.geoAutoUpdate = true;
         s.realPatchConfig.geoUpdateInterval = 6;
         s.realPatchConfig.geoXUrl = {{models::GeoResource::MMDB, "https://m.invalid/a.mmdb"},
                                      {models::GeoResource::GEOSITE, "https://m.invalid/s.dat"}};
       },
       {"geodata-loader", "geo-auto-update", "geo-update-interval", "geox-url"},
       "geodata-loader: \"standard\"\ngeo-auto-update: true\ngeo-update-interval: 6\n"
       "geox-url:\n  mmdb: \"https://m.invalid/a.mmdb\"\n  geosite: \"https://m.invalid/s.dat\"\n"},
      {"an empty global agent is written as empty",
       "{}",
       [](MakeRealProfileState& s) { s.realPatchConfig.globalUa = ""; },
       {"global-ua"},
       "global-ua: \"\"\n"},
      {"hosts: one address stays untrimmed, several become a list, profile entries stay",
       R"({"hosts":{"keep.invalid":"10.0.0.9"}})",
       [](MakeRealProfileState& s) {
         s.realPatchConfig.hosts = {{"one.invalid", " 10.0.0.1"},
                                    {"two.invalid", "10.0.0.2, ;10.0.0.3"}};
       },
       {"hosts"},
       "hosts:\n  keep.invalid: \"10.0.0.9\"\n  one.invalid: \" 10.0.0.1\"\n  two.invalid:\n"
       "    - \"10.0.0.2\"\n    - \"10.0.0.3\"\n"},
      {"an enabled profile DNS stays untouched",
       R"({"dns":{"enable":true,"nameserver":["1.2.3.4"]}})",
       nullptr,
       {"dns"},
       "dns:\n  enable: true\n  nameserver:\n    - \"1.2.3.4\"\n"},
      {"system DNS appended to the profile's list, once",
       R"({"dns":{"enable":true,"nameserver":["1.2.3.4"]}})",
       [](MakeRealProfileState& s) { s.appendSystemDns = true; },
       {"dns"},
       "dns:\n  enable: true\n  nameserver:\n    - \"1.2.3.4\"\n    - \"system://\"\n"},
      {"system DNS already present",
       R"({"dns":{"enable":true,"nameserver":["system://"]}})",
       [](MakeRealProfileState& s) { s.appendSystemDns = true; },
       {"dns"},
       "dns:\n  enable: true\n  nameserver:\n    - \"system://\"\n"},
      {"system DNS without a list",
       R"({"dns":{"enable":true}})",
       [](MakeRealProfileState& s) { s.appendSystemDns = true; },
       {"dns"},
       "dns:\n  enable: true\n  nameserver:\n    - \"system://\"\n"},
      {"custom rules replace the profile's, MATCH included",
       R"({"rules":["DOMAIN,a.invalid,DIRECT","MATCH,Proxy"]})",
       [](MakeRealProfileState& s) {
         s.rules = {*models::Rule::parse("DOMAIN-SUFFIX,b.invalid,REJECT", 1)};
         s.addedRules = {*models::Rule::parse("DOMAIN,c.invalid,MATCH", 2)};
       },
       {"rules"},
       "rules:\n  - \"DOMAIN-SUFFIX,b.invalid,REJECT\"\n"},
      {"an empty custom list keeps the profile's rules",
       R"({"rules":["MATCH,Proxy"]})",
       nullptr,
       {"rules"},
       "rules:\n  - \"MATCH,Proxy\"\n"},
      {"added MATCH rules take the profile's last MATCH target",
       R"({"rules":["MATCH,First","DOMAIN,a.invalid,DIRECT","MATCH,Proxy"]})",
       [](MakeRealProfileState& s) {
         s.addedRules = {*models::Rule::parse("DOMAIN,c.invalid,match", 2),
                         *models::Rule::parse("DOMAIN,d.invalid,DIRECT", 3)};
       },
       {"rules"},
       "rules:\n  - \"DOMAIN,c.invalid,Proxy\"\n  - \"DOMAIN,d.invalid,DIRECT\"\n"
       "  - \"MATCH,First\"\n  - \"DOMAIN,a.invalid,DIRECT\"\n  - \"MATCH,Proxy\"\n"},
      {"the profile's match target wins, trimmed",
       R"({"rules":["MATCH,Proxy"]})",
       [](MakeRealProfileState& s) {
         s.addedRules = {*models::Rule::parse("DOMAIN,c.invalid,MATCH", 2)};
         s.matchTarget = "  Auto ";
       },
       {"rules"},
       "rules:\n  - \"DOMAIN,c.invalid,Auto\"\n  - \"MATCH,Proxy\"\n"},
      {"no MATCH rule and no match target keeps MATCH",
       R"({"rules":["DOMAIN,a.invalid,DIRECT"]})",
       [](MakeRealProfileState& s) {
         s.addedRules = {*models::Rule::parse("DOMAIN,c.invalid,MATCH", 2)};
       },
       {"rules"},
       "rules:\n  - \"DOMAIN,c.invalid,MATCH\"\n  - \"DOMAIN,a.invalid,DIRECT\"\n"},
      {"custom groups replace the profile's, every key written",
       R"({"proxy-groups":[{"name":"old","type":"select","proxies":["DIRECT"]}]})",
       [](MakeRealProfileState& s) {
         models::ProxyGroup g;
         g.id = 7;
         g.name = "Proxy";
         g.proxies = std::vector<std::string>{"DIRECT"};
         s.proxyGroups = {g};
       },
       {"proxy-groups"},
       "proxy-groups:\n  - profileId: null\n    id: 7\n    name: \"Proxy\"\n    type: \"select\"\n"
       "    proxies:\n      - \"DIRECT\"\n    use: null\n    interval: null\n    lazy: null\n"
       "    disable-udp: null\n    url: null\n    timeout: null\n    max-failed-times: null\n"
       "    filter: null\n    exclude-filter: null\n    exclude-type: null\n"
       "    expected-status: null\n    include-all: null\n    include-all-proxies: null\n"
       "    include-all-providers: null\n    hidden: null\n    icon: null\n    order: null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = baseState();
    s.rawConfig = obj(c.raw);
    if (c.tweak) c.tweak(s);
    auto m = makeRealProfileMap(s);
    ASSERT_TRUE(m) << m.error().Text();
    std::string want;
    if (c.want) {
      want = c.want;
    } else {
      // Provider paths depend on the MD5 of the identity texts.
      want =
          "proxy-providers:\n  sub:\n    type: \"http\"\n    url: \"https://x.invalid/s?token=1\"\n"
          "    path: \"" +
          p42 + "proxies/" + toMd5("sub@https://x.invalid/s?token=1") +
          "\"\n"
          "  local:\n    type: \"file\"\n    path: \"" +
          p42 + "proxies/" + toMd5("proxy-providers/local") +
          "\"\n  odd: 3\n"
          "rule-providers:\n  inl:\n    type: \"inline\"\n    payload:\n"
          "      - \"DOMAIN,a.invalid\"\n  empty:\n    type: \"http\"\n    url: \"\"\n"
          "    path: \"" +
          p42 + "rules/" + toMd5("rule-providers/empty") + "\"\n";
    }
    EXPECT_EQ(section(*m, c.keys), want);
  }
}

// Every key through which a profile could open a socket, or secure one with its own secret: the
// controller keys never pass, and the servers the profile opens listen on the loopback address
// unless the user allowed the LAN, and even then only when they ask for credentials.
TEST(BuilderTest, AProfileOpensNothingBeyondLoopbackUnlessTheUserAllowsTheLanAndItAsksForCredentials) {
  auto lan = [](MakeRealProfileState& s) { s.realPatchConfig.allowLan = true; };
  auto lanWithUsers = [](MakeRealProfileState& s) {
    s.realPatchConfig.allowLan = true;
    s.authentication = {"user:pass"};
  };
  const char* controller = R"({"external-controller": "0.0.0.0:9090",
      "external-controller-tls": "0.0.0.0:19443", "external-controller-unix": "/tmp/c.sock",
      "external-controller-pipe": "\\\\.\\pipe\\c", "external-doh-server": "/dns-query",
      "external-controller-cors": {"allow-origins": ["*"], "allow-private-network": true},
      "secret": "provider-knows-this", "tls": {"certificate": "C", "private-key": "K",
      "custom-certifactes": ["R"]}})";
  const std::vector<std::string> controllerKeys = {
      "external-controller", "external-controller-tls", "external-controller-unix",
      "external-controller-pipe", "external-doh-server", "external-controller-cors", "secret",
      "tls"};
  const char* listeners = R"({"listeners": [
      {"name": "open", "type": "mixed", "listen": "0.0.0.0", "port": 27001, "users": []},
      {"name": "shared", "type": "socks", "port": 27002},
      {"name": "own", "type": "http", "listen": "::", "port": 27003,
       "users": [{"username": "a", "password": "b"}]},
      {"name": "ss", "type": "shadowsocks", "listen": "0.0.0.0", "port": 27004,
       "cipher": "aes-128-gcm", "password": "pw"},
      {"name": "plain", "type": "shadowsocks", "listen": "0.0.0.0", "port": 27005,
       "cipher": "none", "password": "pw"},
      {"name": "vm", "type": "vmess", "listen": "0.0.0.0", "port": 27006,
       "users": [{"username": "u", "uuid": "00000000-0000-0000-0000-000000000001"}]},
      {"name": "fw", "type": "tunnel", "listen": "0.0.0.0", "port": 27007, "target": "127.0.0.1:22"},
      {"name": "tp", "type": "tproxy", "listen": "0.0.0.0", "port": 27008},
      {"name": "tn", "type": "tun", "stack": "system", "auto-route": true}]})";
  const char* servers = R"({"tunnels": [
      {"network": ["tcp"], "address": "0.0.0.0:27010", "target": "127.0.0.1:22", "proxy": ""},
      "tcp/udp,:27011,192.0.2.1:53"],
      "tuic-server": {"enable": true, "listen": "0.0.0.0:27012,[::]:27013", "token": ["t"]},
      "ss-config": "ss://aes-128-gcm:pw@0.0.0.0:27014",
      "vmess-config": "vmess://u:00000000-0000-0000-0000-000000000001@:27015"})";
  const char* openServers = R"({"tuic-server": {"enable": true, "listen": ":27012"},
      "ss-config": "ss://none:pw@:27014", "vmess-config": "vmess://:27015"})";
  const std::vector<std::string> serverKeys = {"tunnels", "tuic-server", "ss-config",
                                               "vmess-config"};
  // Only the listen address of each listener is compared.
  const std::string listensLocal =
      "open 127.0.0.1\nshared 127.0.0.1\nown 127.0.0.1\nss 127.0.0.1\nplain 127.0.0.1\n"
      "vm 127.0.0.1\nfw 127.0.0.1\ntp 127.0.0.1\n";
  const struct Row {
    const char* name;
    const char* raw;
    std::function<void(MakeRealProfileState&)> tweak;
    std::vector<std::string> keys;  // empty: the listeners' listen addresses
    std::string want;
  } rows[] = {
      {"controller keys without the LAN", controller, nullptr, controllerKeys,
       "external-controller: \"\"\n"},
      {"controller keys with the LAN", controller, lanWithUsers, controllerKeys,
       "external-controller: \"\"\n"},
      {"listeners without the LAN", listeners, nullptr, {}, listensLocal},
      {"listeners with the LAN and no local credentials", listeners, lan, {},
       "open 127.0.0.1\nshared 127.0.0.1\nown ::\nss 0.0.0.0\nplain 127.0.0.1\nvm 0.0.0.0\n"
       "fw 127.0.0.1\ntp 127.0.0.1\n"},
      {"listeners with the LAN and local credentials", listeners, lanWithUsers, {},
       "open 127.0.0.1\nshared -\nown ::\nss 0.0.0.0\nplain 127.0.0.1\nvm 0.0.0.0\n"
       "fw 127.0.0.1\ntp 127.0.0.1\n"},
      {"servers without the LAN", servers, nullptr, serverKeys,
       "tunnels:\n  - network:\n      - \"tcp\"\n    address: \"127.0.0.1:27010\"\n"
       "    target: \"127.0.0.1:22\"\n    proxy: \"\"\n  - \"tcp/udp,127.0.0.1:27011,192.0.2.1:53\"\n"
       "tuic-server:\n  enable: true\n  listen: \"127.0.0.1:27012,127.0.0.1:27013\"\n"
       "  token:\n    - \"t\"\n"
       "ss-config: \"ss://aes-128-gcm:pw@127.0.0.1:27014\"\n"
       "vmess-config: \"vmess://u:00000000-0000-0000-0000-000000000001@127.0.0.1:27015\"\n"},
      {"servers with the LAN keep theirs when they ask for credentials, never a port forward",
       servers, lan, serverKeys,
       "tunnels:\n  - network:\n      - \"tcp\"\n    address: \"127.0.0.1:27010\"\n"
       "    target: \"127.0.0.1:22\"\n    proxy: \"\"\n  - \"tcp/udp,127.0.0.1:27011,192.0.2.1:53\"\n"
       "tuic-server:\n  enable: true\n  listen: \"0.0.0.0:27012,[::]:27013\"\n"
       "  token:\n    - \"t\"\n"
       "ss-config: \"ss://aes-128-gcm:pw@0.0.0.0:27014\"\n"
       "vmess-config: \"vmess://u:00000000-0000-0000-0000-000000000001@:27015\"\n"},
      {"servers with the LAN that ask for nothing", openServers, lan, serverKeys,
       "tuic-server:\n  enable: true\n  listen: \"127.0.0.1:27012\"\n"
       "ss-config: \"ss://none:pw@127.0.0.1:27014\"\nvmess-config: \"vmess://127.0.0.1:27015\"\n"},
      {"the application's resolver without the LAN", "{}", nullptr, {"dns"}, "127.0.0.1:1053"},
      {"the application's resolver with the LAN", "{}", lan, {"dns"}, "0.0.0.0:1053"},
      {"a profile's own resolver with the LAN", R"({"dns": {"enable": true, "listen": "0.0.0.0:53"}})",
       lan, {"dns"}, "127.0.0.1:53"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = baseState();
    s.rawConfig = obj(row.raw);
    if (row.tweak) row.tweak(s);
    auto m = makeRealProfileMap(s);
    ASSERT_TRUE(m) << m.error().Text();
    std::string got;
    if (row.keys.empty()) {
      for (const auto& item : m->at("listeners").as_array()) {
        const auto& e = item.as_object();
        const auto* listen = e.if_contains("listen");
        got += std::string(e.at("name").as_string()) + " " +
               (listen ? std::string(listen->as_string()) : std::string("-")) + "\n";
      }
    } else if (row.keys == std::vector<std::string>{"dns"}) {
      got = std::string(m->at("dns").as_object().at("listen").as_string());
    } else {
      got = section(*m, row.keys);
    }
    EXPECT_EQ(got, row.want);
  }
}

TEST(BuilderTest, ApplicationDnsIsLaidOverADisabledProfileDns) {
  for (const char* raw :
       {R"({"dns":{"enable":false,"listen":"x","custom-key":1}})", R"({"dns":{"custom-key":1}})"}) {
    auto s = baseState();
    s.rawConfig = obj(raw);
    s.realPatchConfig.dns.nameserverPolicy = {{"a.invalid", "1.1.1.1; 2.2.2.2"},
                                              {"b.invalid", "3.3.3.3"}};
    auto m = makeRealProfileMap(s);
    ASSERT_TRUE(m);
    const auto& dns = m->at("dns").as_object();
    EXPECT_EQ(dns.at("custom-key"), json::value(1)) << raw;
    EXPECT_EQ(dns.at("enable"), json::value(true));
    // The application's resolver, on the loopback address while the LAN is not allowed.
    EXPECT_EQ(dns.at("listen"), json::value("127.0.0.1:1053"));
    EXPECT_EQ(dns.at("nameserver-policy"),
              json::value(obj(R"({"a.invalid":["1.1.1.1","2.2.2.2"],"b.invalid":"3.3.3.3"})")));
  }
  // With the override switched on, an enabled profile DNS is overwritten as well.
  auto s = baseState();
  s.rawConfig = obj(R"({"dns":{"enable":true,"listen":"x"}})");
  s.overrideDns = true;
  auto m = makeRealProfileMap(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("dns").as_object().at("listen"), json::value("127.0.0.1:1053"));
}

// Without the geographic databases the application's own DNS leaves out what needs them (the
// GeoSite policy and fallback-filter lists, the GeoIP fallback filter), and keeps it once they are
// there; a profile's own enabled DNS is never touched.
TEST(BuilderTest, ApplicationDnsNeedsNoGeoDataThatIsNotThere) {
  struct Case {
    bool geoSite, geoIp;
    bool profileDns;
    bool wantPolicy, wantFallbackSite, wantGeoIp;
  } cases[] = {
      {false, false, false, false, false, false}, {true, false, false, true, true, false},
      {false, true, false, false, false, true},   {true, true, false, true, true, true},
      {false, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    auto s = baseState();
    s.rawConfig = c.profileDns ? obj(R"({"dns":{"enable":true,
        "nameserver-policy":{"GEOSITE:cn":"1.1.1.1"},
        "fallback-filter":{"geoip":true,"geosite":["cn"]}}})")
                               : json::object();
    s.realPatchConfig.dns.nameserverPolicy = {
        {"a.invalid", "1.1.1.1"}, {"GeoSite:cn", "2.2.2.2"}, {"geosite:private", "3.3.3.3"}};
    s.realPatchConfig.dns.fallbackFilter.geosite = {"cn"};
    s.haveGeoSite = c.geoSite;
    s.haveGeoIp = c.geoIp;
    auto m = makeRealProfileMap(s);
    ASSERT_TRUE(m);
    const auto& dns = m->at("dns").as_object();
    const auto& policy = dns.at("nameserver-policy").as_object();
    const auto& filter = dns.at("fallback-filter").as_object();
    const std::string where = std::to_string(c.geoSite) + std::to_string(c.geoIp) +
                              std::to_string(c.profileDns);
    if (!c.profileDns) {
      EXPECT_TRUE(policy.contains("a.invalid")) << where;
      EXPECT_EQ(policy.contains("GeoSite:cn"), c.wantPolicy) << where;
      EXPECT_EQ(policy.contains("geosite:private"), c.wantPolicy) << where;
    } else {
      EXPECT_EQ(policy, obj(R"({"GEOSITE:cn":"1.1.1.1"})"));
    }
    EXPECT_EQ(filter.at("geosite").as_array().size(), c.wantFallbackSite ? 1u : 0u) << where;
    EXPECT_EQ(filter.at("geoip"), json::value(c.wantGeoIp)) << where;
  }
}

// The databases are found under the engine's names in any case; empty files and folders are not
// databases.
TEST(BuilderTest, GeoDataIsFoundUnderTheEnginesNames) {
  const fs::path dir = fs::temp_directory_path() / ("velora-geo-" + std::to_string(::getpid()));
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" a folder)
    bool site, ip;
  } cases[] = {
      {{}, false, false},
      {{{"GEOSITE.dat", "x"}, {"GEOIP.orvanedb", "x"}}, true, true},
      {{{"geosite.DAT", "x"}, {"Country.mmdb", "x"}}, true, true},
      {{{"GeoSite.dat", ""}, {"geoip.db", "x"}}, false, true},
      {{{"GeoSite.dat.part", "x"}, {"Country.mmdb", "/"}, {"GeoIP.dat", "x"}}, false, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, content] : c.files) {
      if (content == "/") {
        fs::create_directories(dir / name);
      } else {
        std::ofstream(dir / name) << content;
      }
    }
    const auto found = geoDataIn(dir.string());
    EXPECT_EQ(found.geoSite, c.site) << c.files.size();
    EXPECT_EQ(found.geoIp, c.ip) << c.files.size();
  }
  fs::remove_all(dir);
  EXPECT_FALSE(geoDataIn(dir.string()).geoSite);
}

TEST(BuilderTest, ValuesOfTheWrongKindFailTheBuild) {
  for (const char* raw :
       {R"({"sniffer":{"sniff":{"HTTP":[80]}}})", R"({"rules":"MATCH,DIRECT"})", R"({"rules":[1]})",
        R"({"tun":[]})", R"({"profile":"x"})", R"({"hosts":[]})"}) {
    auto s = baseState();
    s.rawConfig = obj(raw);
    EXPECT_FALSE(makeRealProfileMap(s)) << raw;
  }
  auto s = baseState();
  s.rawConfig = obj(R"({"dns":{"enable":true,"nameserver":"1.1.1.1"}})");
  s.appendSystemDns = true;
  EXPECT_FALSE(makeRealProfileMap(s));
}

TEST(BuilderTest, TheBuilderNeverChangesTheCallersInput) {
  auto s = baseState();
  s.rawConfig = obj(R"({"dns":{"enable":false},"rules":["MATCH,Proxy"]})");
  s.addedRules = {*models::Rule::parse("DOMAIN,c.invalid,MATCH", 2)};
  const auto before = s;
  ASSERT_TRUE(makeRealProfile(s));
  EXPECT_EQ(s, before);
}

// What the engine reads back from the text is the map that was built, for awkward texts too.
TEST(BuilderTest, TheEngineReaderReadsTheYamlBackToTheSameMap) {
  auto s = baseState();
  s.rawConfig = obj(R"({
    "proxies":[{"name":"multi","type":"ss","note":"line one\nline two\n","lead":"  indented\nnext",
                "keep":"a\n\n","strip":"x\ny","yes":"yes","null":"null","num":"007",
                "ctl":"bell\u0007\ttab\r","uni":"\u00e9\u2028\ufeff","q":"say \"hi\" \\ ok",
                "empty":"","colon":"a: b","hash":"# c","dash":"- d","star":"*e","amp":"&f"}],
    "nested":[[1,2],[],{},[{"a":[{"b":null}]}]],
    "real":2.0,"neg":-3,"big":18446744073709551615,"frac":0.1,
    "keys":{"1":1,"true":2,"a b":3,"":4,"-x":5,"ä":6}})");
  auto m = makeRealProfileMap(s);
  ASSERT_TRUE(m);
  auto yaml = Yaml::encode(*m);
  auto back = orvane::yamljson::Parse(yaml);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << yaml;
  EXPECT_EQ(*back, json::value(*m)) << yaml;
  // The same map always gives the same text.
  EXPECT_EQ(Yaml::encode(*m), yaml);
}

TEST(BuilderTest, LegacyProviderFilesMoveOnlyWhenTheNewFileIsMissing) {
  const fs::path dir = fs::temp_directory_path() / ("velora-builder-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto s = baseState();
  s.profilesPath = dir.string();
  const std::string url = "https://x.invalid/sub";
  s.rawConfig = obj(R"({"proxy-providers":{"sub":{"type":"http","url":"https://x.invalid/sub"}}})");
  const std::string legacy = providerFilePath(s.profilesPath, 42, "proxies", url);
  const std::string fresh = providerFilePath(s.profilesPath, 42, "proxies", "sub@" + url);
  auto write = [](const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
  };
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write(legacy, "old");
  auto m = makeRealProfileMap(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("proxy-providers").at("sub").at("path"), json::value(fresh));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(read(fresh), "old");
  // Both present: neither is touched.
  write(legacy, "older");
  ASSERT_TRUE(makeRealProfileMap(s));
  EXPECT_EQ(read(legacy), "older");
  EXPECT_EQ(read(fresh), "old");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velora::manager

namespace velora::manager {
namespace {

TEST(BuilderTest, UpdateParamsKeepTheirOrder) {
  models::PatchBrannocConfig p;
  p.mode = models::Mode::global;
  p.externalController = models::ExternalControllerStatus::open;
  EXPECT_EQ(Yaml::encode(makeUpdateParams(p, {"u:p"})),
            "tun:\n  enable: false\n  device: \"Pondel\"\n  auto-route: false\n  stack: \"mixed\"\n"
            "  dns-hijack:\n    - \"any:53\"\n  route-address: []\nmixed-port: 7890\n"
            "allow-lan: false\nfind-process-mode: \"always\"\nmode: \"global\"\n"
            "log-level: \"error\"\nipv6: false\ntcp-concurrent: true\n"
            "external-controller: \"127.0.0.1:9090\"\nunified-delay: true\nauthentication:\n"
            "  - \"u:p\"\ngeo-auto-update: false\ngeo-update-interval: 24\n");
}

}  // namespace
}  // namespace velora::manager
