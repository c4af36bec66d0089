#include "config/raw_config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace orvane::config {
namespace {

namespace json = boost::json;

// The value at a slash-separated path of the JSON form ("dns/nameserver").
json::value At(const json::value& root, std::string_view path) {
  const json::value* v = &root;
  while (!path.empty()) {
    size_t i = path.find('/');
    std::string key(path.substr(0, i));
    path = i == std::string_view::npos ? std::string_view() : path.substr(i + 1);
    const auto* o = v->if_object();
    if (!o || !o->contains(key)) return json::value(json::string("<missing " + key + ">"));
    v = &o->at(key);
  }
  return *v;
}

json::value JsonOf(std::string_view yaml) {
  auto raw = UnmarshalRawConfig(yaml);
  if (!raw) return json::value(json::string("<error " + raw.error().Text() + ">"));
  return RawConfigToJson(*raw);
}

struct Golden {
  const char* name;
  const char* yaml;
  const char* path;
  const char* want;  // JSON text
};

// Each row: a document, a path of its JSON form and the JSON expected there.
TEST(RawConfig, GoldenSections) {
  const Golden cases[] = {
      // Defaults of an empty document.
      {"empty mode", "", "mode", R"("rule")"},
      {"empty log level", "", "log-level", R"("info")"},
      {"empty ipv6", "", "ipv6", "true"},
      {"empty dns mode", "", "dns/enhanced-mode", R"("redir-host")"},
      {"empty dns enable", "", "dns/enable", "false"},
      {"empty tun", "", "tun",
       R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":["0.0.0.0:53"],
           "auto-route":true,"auto-detect-interface":true,
           "inet6-address":["fdfe:dcba:9876::1/126"],"file-descriptor":0,"recvmsgx":true})"},
      {"empty bind", "", "bind-address", R"("*")"},
      {"empty lan allowed", "", "lan-allowed-ips", R"(["0.0.0.0/0","::/0"])"},
      {"empty ua", "", "global-ua", R"("orvane/1.10.0")"},
      {"empty find process", "", "find-process-mode", R"("strict")"},
      {"empty geo interval", "", "geo-update-interval", "24"},
      {"empty loader", "", "geodata-loader", R"("memconservative")"},
      {"empty cors", "", "external-controller-cors",
       R"({"allow-origins":["*"],"allow-private-network":true})"},
      {"empty tuic", "", "tuic-server",
       R"({"enable":false,"listen":"","token":null,"certificate":"","private-key":"",
           "max-idle-time":15000,"authentication-timeout":1000,"alpn":["h3"],
           "max-udp-relay-packet-size":1500})"},
      {"empty iptables", "", "iptables",
       R"({"enable":false,"inbound-interface":"lo","bypass":[],"dns-redirect":true})"},
      {"empty ntp port", "", "ntp/port", "123"},
      {"empty ntp interval", "", "ntp/interval", "30"},
      {"empty profile", "", "profile", R"({"store-selected":true,"store-fake-ip":false})"},
      {"empty experimental", "", "experimental",
       R"({"fingerprints":null,"quic-disable-gso":false,"quic-disable-ecn":true,
           "dialer-ip4p-convert":false})"},
      {"empty sniffer", "", "sniffer",
       R"({"enable":false,"override-destination":true,"sniffing":null,"force-domain":[],
           "skip-src-address":null,"skip-dst-address":null,"skip-domain":[],
           "port-whitelist":[],"force-dns-mapping":true,"parse-pure-ip":true,"sniff":{}})"},
      {"empty fallback filter", "", "dns/fallback-filter",
       R"({"geoip":true,"geoip-code":"CN","ipcidr":[],"domain":null,"geosite":[]})"},
      {"empty dns numbers", "", "dns/ipv6-timeout", "100"},
      {"empty fake range", "", "dns/fake-ip-range", R"("198.18.0.1/16")"},
      {"empty fake filter mode", "", "dns/fake-ip-filter-mode", R"("blacklist")"},
      // null, [] and {}: unset-with-empty-default, unset-without-default, set empty, set null.
      {"rules unset", "", "rule", "[]"},
      {"rules null", "rules: null\n", "rule", "null"},
      {"rules empty", "rules: []\n", "rule", "[]"},
      {"providers unset", "", "proxy-providers", "null"},
      {"providers empty", "proxy-providers: {}\n", "proxy-providers", "{}"},
      {"sub-rules unset", "", "sub-rules", "null"},
      {"hosts unset", "", "hosts", "{}"},
      {"skip-auth unset", "", "skip-auth-prefixes", "null"},
      {"auth unset", "", "authentication", "[]"},
      {"section null keeps defaults", "dns:\n", "dns/ipv6-timeout", "100"},
      {"scalar null is zero", "mixed-port: ~\n", "mixed-port", "0"},
      // Sections are decoded key by key over their defaults.
      {"dns enable only", "dns: {enable: true}\n", "dns/nameserver",
       R"(["https://dns.velora.invalid/dns-query","tls://192.0.2.53"])"},
      {"dns enable keeps bootstrap", "dns: {enable: true}\n", "dns/default-nameserver",
       R"(["192.0.2.53","192.0.2.54","198.51.100.53","203.0.113.53"])"},
      {"dns fake range kept", "dns:\n  enable: true\n", "dns/fake-ip-range", R"("198.18.0.1/16")"},
      {"tun System", "tun: {enable: true, stack: System}\n", "tun/stack", R"("System")"},
      {"tun keeps auto-route", "tun: {enable: true, stack: System}\n", "tun/auto-route", "true"},
      {"tun mtu written", "tun: {mtu: 9000}\n", "tun/mtu", "9000"},
      {"tun lists", "tun: {route-address: [10.0.0.0/8], exclude-src-port: [22]}\n",
       "tun/route-address", R"(["10.0.0.0/8"])"},
      {"mode case", "mode: Rule\n", "mode", R"("rule")"},
      {"mode GLOBAL", "mode: GLOBAL\n", "mode", R"("global")"},
      {"log level", "log-level: WARNING\n", "log-level", R"("warning")"},
      {"dns fake-ip", "dns: {enhanced-mode: FAKE-IP}\n", "dns/enhanced-mode", R"("fake-ip")"},
      {"filter rule", "dns: {fake-ip-filter-mode: Rule}\n", "dns/fake-ip-filter-mode", R"("rule")"},
      {"find process", "find-process-mode: always\n", "find-process-mode", R"("always")"},
      {"rules renamed", "rules: [\"MATCH,DIRECT\"]\n", "rule", R"(["MATCH,DIRECT"])"},
      {"dictionary tls key ignored", "tls: {custom-certificates: [a]}\n", "tls/custom-certifactes",
       "null"},
      {"tls key", "tls: {custom-certifactes: [a]}\n", "tls/custom-certifactes", R"(["a"])"},
      {"unknown key ignored", "no-such-key: 1\nport: 7\n", "port", "7"},
      {"text from number", "secret: 12345\n", "secret", R"("12345")"},
      {"geox", "geox-url: {geoip: http://a/g.dat}\n", "geox-url/geoip", R"("http://a/g.dat")"},
      {"geox others kept", "geox-url: {geoip: http://a/g.dat}\n", "geox-url/mmdb",
       R"("https://downloads.velora.invalid/geo/country.mmdb")"},
      {"policy order",
       "dns:\n  nameserver-policy:\n    z.test: 1.1.1.1\n    a.test: [2.2.2.2]\n    m.test: "
       "3.3.3.3\n",
       "dns/nameserver-policy", R"({"z.test":"1.1.1.1","a.test":["2.2.2.2"],"m.test":"3.3.3.3"})"},
      {"tunnels",
       "tunnels:\n  - tcp/udp,127.0.0.1:6553,192.0.2.1:53,P\n"
       "  - {network: [tcp], address: 127.0.0.1:80, target: a.test:80}\n",
       "tunnels",
       R"([{"network":["tcp","udp"],"address":"127.0.0.1:6553","target":"192.0.2.1:53","proxy":"P"},
           {"network":["tcp"],"address":"127.0.0.1:80","target":"a.test:80","proxy":""}])"},
      {"sniff",
       "sniffer:\n  sniff:\n    TLS: {ports: [443, 8443]}\n    http: {override-destination: "
       "false}\n",
       "sniffer/sniff",
       R"({"TLS":{"ports":["443","8443"],"override-destination":null},
           "http":{"ports":null,"override-destination":false}})"},
      {"sub-rules", "sub-rules:\n  s1: [\"MATCH,DIRECT\"]\n", "sub-rules",
       R"({"s1":["MATCH,DIRECT"]})"},
      {"proxies kept as maps", "proxies:\n  - {name: a, type: direct, udp: true}\n", "proxies",
       R"([{"name":"a","type":"direct","udp":true}])"},
      {"android", "brannoc-for-android: {append-system-dns: true}\n",
       "brannoc-for-android/append-system-dns", "true"},
      // Merge keys: the anchored map fills the keys the section does not write itself.
      {"merge keys",
       "base: &b\n  enable: true\n  ipv6: true\n  listen: 0.0.0.0:53\n"
       "dns:\n  <<: *b\n  listen: 127.0.0.1:1053\n",
       "dns", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value got = JsonOf(c.yaml);
    if (std::string_view(c.name) == "merge keys") {
      EXPECT_EQ(At(got, "dns/enable"), json::value(true));
      EXPECT_EQ(At(got, "dns/ipv6"), json::value(true));
      EXPECT_EQ(At(got, "dns/listen"), json::value("127.0.0.1:1053"));
      continue;
    }
    EXPECT_EQ(json::serialize(At(got, c.path)), json::serialize(json::parse(c.want)));
  }
}

TEST(RawConfig, DecodingErrors) {
  struct Case {
    const char* yaml;
    const char* want;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"mode: rules\n", "invalid mode"},
      {"mode: 1\n", "invalid mode"},
      {"log-level: verbose\n", "invalid log-level"},
      {"find-process-mode: sometimes\n", "invalid find process mode"},
      {"dns: {enhanced-mode: mapping}\n", "invalid mode"},
      {"dns: {fake-ip-filter-mode: greylist}\n", "invalid mode"},
      {"tun: {stack: lwip}\n", "invalid tun stack"},
      {"port: abc\n", "yaml: unmarshal errors:\n  port: cannot unmarshal !!str `abc` into int"},
      {"allow-lan: yes\n",
       "yaml: unmarshal errors:\n  allow-lan: cannot unmarshal !!str `yes` into bool"},
      {"dns: {ipv6-timeout: -1}\n",
       "yaml: unmarshal errors:\n  dns.ipv6-timeout: cannot unmarshal !!int `-1` into uint32"},
      {"tun: {exclude-src-port: [70000]}\n",
       "yaml: unmarshal errors:\n  tun.exclude-src-port[0]: cannot unmarshal !!int `70000` into "
       "uint16"},
      {"rules: MATCH,DIRECT\n",
       "yaml: unmarshal errors:\n  rules: cannot unmarshal !!str `MATCH,DIRECT` into []string"},
      {"dns: [1]\n", "yaml: unmarshal errors:\n  dns: cannot unmarshal !!seq into struct"},
      {"- a\n", "yaml: unmarshal errors:\n  cannot unmarshal !!seq into config.RawConfig"},
      {"lan-allowed-ips: [10.0.0.0]\n", "..."},
      {"tun: {loopback-address: [not-an-ip]}\n", "..."},
      {"tunnels: [tcp]\n", "tunnels[0]: invalid tunnel config tcp"},
      {"tunnels: ['TCP,127.0.0.1:1,127.0.0.1:53']\n", "tunnels[0]: invalid tunnel network TCP"},
      {"tunnels: ['tcp/udp/,127.0.0.1:1,127.0.0.1:53']\n", "tunnels[0]: invalid tunnel network "},
      {"tunnels: ['tcp, 127.0.0.1 ,127.0.0.1:53']\n",
       "tunnels[0]: invalid tunnel target or address 127.0.0.1"},
      {"tunnels: ['udp,127.0.0.1:1,target']\n", "tunnels[0]: invalid tunnel target or address target"},
      {"port: 1\nport: 2\n", "yaml: line 2..."},
      {"a: [\n", "yaml: line..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto raw = UnmarshalRawConfig(c.yaml);
    ASSERT_FALSE(raw);
    std::string want = c.want;
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(raw.error().Text().substr(0, want.size() - 3), want.substr(0, want.size() - 3))
          << raw.error().Text();
    } else {
      EXPECT_EQ(raw.error().Text(), want);
    }
  }
}

TEST(RawConfig, PrefixErrorsComeFromThePrefixReader) {
  auto want = netip::ParsePrefix("10.0.0.0");
  ASSERT_FALSE(want);
  auto raw = UnmarshalRawConfig("lan-allowed-ips: [10.0.0.0]\n");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), want.error().Text());
}

TEST(RawConfig, DefaultsAreFreshAndFollowTheGeodataMode) {
  RawConfig a = DefaultRawConfig();
  a.rule->push_back("MATCH,DIRECT");
  a.dns.name_server->clear();
  RawConfig b = DefaultRawConfig();
  EXPECT_TRUE(b.rule->empty());
  EXPECT_EQ(b.dns.name_server->size(), 2u);

  EXPECT_TRUE(DefaultRawConfig(true).geodata_mode);
  EXPECT_TRUE(UnmarshalRawConfig("port: 1\n", {}, true)->geodata_mode);
  EXPECT_FALSE(UnmarshalRawConfig("geodata-mode: false\n", {}, true)->geodata_mode);
  EXPECT_FALSE(DefaultRawConfig().geodata_mode);
}

TEST(RawConfig, LimitsRefuseHostileDocuments) {
  yamljson::Limits small;
  small.max_bytes = 4096;
  small.max_depth = 32;
  small.max_alias_values = 1000;

  std::string deep = "a: " + std::string(200, '[') + std::string(200, ']') + "\n";
  // Ten levels of ten aliases each: 10^10 values once expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  const std::string names = "abcdefghij";
  for (size_t i = 1; i < names.size(); ++i) {
    std::string line;
    line += names[i];
    line += ": &";
    line += names[i];
    line += " [";
    for (int k = 0; k < 10; ++k) {
      if (k) line += ", ";
      line += '*';
      line += names[i - 1];
    }
    line += "]\n";
    bomb += line;
  }
  std::string huge = "rules:\n";
  for (int i = 0; i < 2000; ++i) huge += "  - DOMAIN,h" + std::to_string(i) + ".test,DIRECT\n";

  for (const std::string* doc : {&deep, &bomb, &huge}) {
    auto raw = UnmarshalRawConfig(*doc, small);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().Text().rfind("yaml", 0), 0u) << raw.error().Text();
  }
  // The same huge list passes the default limits.
  auto ok = UnmarshalRawConfig(huge);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->rule->size(), 2000u);
}

// An age-armoured configuration: the engine holds no identities, so it is refused with the
// decryption error as the cause.
TEST(RawConfig, AgeEncryptedDocument) {
  namespace fs = std::filesystem;
  if (std::system("command -v age >/dev/null 2>&1 && command -v age-keygen >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the age tools are not installed";
  }
  fs::path dir =
      fs::temp_directory_path() / ("config-age-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::string key = (dir / "key.txt").string();
  std::string plain = (dir / "plain.yaml").string();
  std::string armored = (dir / "config.age").string();
  std::ofstream(plain) << "mixed-port: 7890\n";
  std::string cmd = "age-keygen -o " + key + " 2>/dev/null && age -a -r \"$(age-keygen -y " + key +
                    ")\" -o " + armored + " " + plain;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(armored);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);

  auto raw = UnmarshalRawConfig(text);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "decrypt config error: no identities specified");
  ASSERT_EQ(raw.error().Unwrap().size(), 1u);
  EXPECT_EQ(raw.error().Unwrap()[0].Text(), "no identities specified");

  // A broken armour fails the same way, with its own cause.
  auto broken = UnmarshalRawConfig("-----BEGIN AGE ENCRYPTED FILE-----\nxx\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text().rfind("decrypt config error: ", 0), 0u);
}

}  // namespace
}  // namespace orvane::config
