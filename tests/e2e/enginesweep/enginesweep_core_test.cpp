// Engine behaviours driven through the real core over its pipe, each with a profile of its own:
// - a proxy provider fetched from a loopback web server whose body is a Base64 list of share links
//   (with transport options): the controller lists the converted proxies, refused and faulty
//   links are left out, duplicate names are numbered, a body without any link fails its provider
//   alone, and every carrying link (ss, VMess over websocket, VLESS over websocket and gRPC,
//   Trojan over websocket with TLS) reaches a loopback echo through its listener in a second core;
// - the same provider with override expressions (renamed, selected, changed fields); an
//   expression nested past the parser's bound refused with its text by setupConfig, and one past
//   the repetition bound failing its provider's load while the rest of the profile applies;
// - the local authenticator on the mixed port (HTTP and SOCKS5), skip-auth prefixes, and the
//   prefixes emptied when updateConfig installs users;
// - SOCKS4 and SOCKS4a on the SOCKS and mixed ports, with and without users;
// - UDP port forwards to a loopback echo;
// - the loopback detector refusing a connection, and a datagram, the core sends to itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base64/base64.h"
#include "common/testsupport/wait_testing.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/listener/listener_e2e.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/thread_server.h"

namespace velora::e2e::enginesweep {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using listen::Client;
using listen::Udp;
using orvane::testsupport::WaitUntil;

std::string N(int p) { return std::to_string(p); }

// Share links carry standard Base64 (padded) or the URL-safe form without padding.
std::string Base64(const std::string& in, bool url = false) {
  return orvane::base64::Encode(url ? orvane::base64::kRawURLEncoding : orvane::base64::kStdEncoding,
                                in);
}

// A blocking echo server on 127.0.0.1: a thread per connection sends back what it reads.
class Echo : public ThreadPerConnectionServer {
 public:
  Echo() : ThreadPerConnectionServer(Serve) {}

 private:
  static void Serve(int c) {
    char b[16384];
    for (;;) {
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      if (::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(c);
  }
};

std::string V4(int port) {
  return std::string("\x01\x7f\x00\x00\x01", 5) + char(port >> 8) + char(port & 0xff);
}

// SOCKS5 CONNECT to 127.0.0.1:target over an open client; true when granted.
bool Socks5Connect(Client& c, int target) {
  if (!c.Send(std::string("\x05\x01\x00", 3))) return false;
  if (c.ReadUntil("", 2) != std::string("\x05\x00", 2)) return false;
  if (!c.Send(std::string("\x05\x01\x00", 3) + V4(target))) return false;
  auto r = c.ReadUntil("", 10);
  return r.size() == 10 && r[1] == 0;
}

// Every event text the core pushed so far.
std::string AllEvents(testing::CoreDriver& d) {
  std::string s;
  for (const auto& b : d.Batches()) s += json::serialize(b);
  return s;
}

// GET on the controller; the parsed body (null when the call failed).
json::value ControllerGet(int api, const std::string& path) {
  const std::string body =
      ShellOutput("curl -s --noproxy '*' -m 10 -H 'Authorization: Bearer sweep' http://127.0.0.1:" +
                  N(api) + path);
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value() : v;
}

// One provider as the controller shows it (empty when absent).
json::object ProviderObject(int api, const std::string& provider) {
  auto v = ControllerGet(api, "/providers/proxies");
  if (!v.is_object()) return {};
  const auto* ps = v.as_object().if_contains("providers");
  if (!ps || !ps->is_object()) return {};
  const auto* p = ps->as_object().if_contains(provider);
  return p && p->is_object() ? p->as_object() : json::object{};
}

// The proxies of one provider as the controller lists them, by name.
std::map<std::string, json::object> ProviderProxies(int api, const std::string& provider) {
  std::map<std::string, json::object> out;
  auto v = ControllerGet(api, "/providers/proxies");
  if (!v.is_object()) return out;
  const auto* ps = v.as_object().if_contains("providers");
  if (!ps || !ps->is_object()) return out;
  const auto* p = ps->as_object().if_contains(provider);
  if (!p || !p->is_object()) return out;
  const auto* list = p->as_object().if_contains("proxies");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    out[std::string(e.as_object().at("name").as_string())] = e.as_object();
  }
  return out;
}

// What the controller shows of one proxy (VMess, VLESS and Trojan always carry UDP over their
// stream; a Shadowsocks proxy only with udp-over-tcp).
struct Expect {
  std::string name, type;
  bool udp, xudp, uot, tfo;
};

void CheckProxies(const std::map<std::string, json::object>& got, const std::vector<Expect>& want,
                  const std::string& provider) {
  std::set<std::string> names;
  for (const auto& [n, _] : got) names.insert(n);
  std::set<std::string> want_names;
  for (const auto& w : want) want_names.insert(w.name);
  EXPECT_EQ(names, want_names);
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto it = got.find(w.name);
    if (it == got.end()) continue;
    const auto& o = it->second;
    EXPECT_EQ(o.at("type"), json::value(w.type)) << json::serialize(o);
    EXPECT_EQ(o.at("udp"), json::value(w.udp)) << json::serialize(o);
    EXPECT_EQ(o.at("xudp"), json::value(w.xudp)) << json::serialize(o);
    EXPECT_EQ(o.at("uot"), json::value(w.uot)) << json::serialize(o);
    EXPECT_EQ(o.at("tfo"), json::value(w.tfo)) << json::serialize(o);
    EXPECT_EQ(o.at("provider-name"), json::value(provider)) << json::serialize(o);
  }
}

TEST(CoreEngineSweep, ShareLinkSubscriptionProviderConvertsOverridesAndCarries) {
  for (const char* p : {"curl", "python3", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir server_home, client_home, web;
  ASSERT_TRUE(MakeCerts(server_home));
  const std::string uuid = "7a1e3c5d-2b4f-4a6e-8c0d-1f2e3a4b5c6d";

  // The second core: one server listener per carrying link, every connection DIRECT.
  const int ss_port = FreePort(Listen::kTcpAndUdp), vm_port = FreePort(), vl_port = FreePort(),
            vg_port = FreePort(), tj_port = FreePort();
  const std::string users = "users: [{username: u, uuid: " + uuid + "}]";
  WriteFile(server_home / "config.yaml",
            "mode: rule\nlog-level: info\nlisteners:\n"
            "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + N(ss_port) +
                ", cipher: aes-128-gcm, password: s3cret, udp: true}\n"
            "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + N(vm_port) +
                ", ws-path: /ws, " + users + "}\n"
            "  - {name: vl-in, type: vless, listen: 127.0.0.1, port: " + N(vl_port) +
                ", allow-insecure: true, ws-path: /vl, " + users + "}\n"
            "  - {name: vg-in, type: vless, listen: 127.0.0.1, port: " + N(vg_port) +
                ", allow-insecure: true, grpc-service-name: svc, " + users + "}\n"
            "  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: " + N(tj_port) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, ws-path: /tj, "
                "users: [{username: t, password: pw}]}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver server;
  ASSERT_EQ(server.StartHome(server_home.path.string()), "");

  // The subscription: Base64 of share links, with a line break inside the Base64 text. The
  // VMess path carries its early-data size in its query, which the converter takes out.
  const std::string vmess_json =
      R"({"v":"2","ps":"vm-ws","add":"127.0.0.1","port":")" + N(vm_port) + R"(","id":")" + uuid +
      R"(","aid":"0","net":"ws","type":"none","host":"h.example","path":"/ws?ed=2048","tls":""})";
  const std::vector<std::string> links = {
      "ss://" + Base64("aes-128-gcm:s3cret", true) + "@127.0.0.1:" + N(ss_port) +
          "?uot=1#ss-node",
      "vmess://" + Base64(vmess_json),
      "vless://" + uuid + "@127.0.0.1:" + N(vl_port) +
          "?type=ws&path=%2Fvl&host=h.example&encryption=none#vl-ws",
      "vless://" + uuid + "@127.0.0.1:" + N(vg_port) +
          "?type=grpc&serviceName=svc&packetEncoding=packet#vl-grpc",
      "trojan://pw@127.0.0.1:" + N(tj_port) +
          "?sni=localhost&allowInsecure=1&type=ws&path=%2Ftj#tj-ws",
      // Refused by the transport options: its name is used up all the same.
      "vless://" + uuid + "@127.0.0.1:10003?type=ws&path=%2Fv&host=h&ed=abc#bad-ed",
      "trojan://pw2@127.0.0.1:10005?type=grpc&serviceName=g#tj-ws",
      "vless://" + uuid + "@127.0.0.1:10006?type=xhttp&path=%2Fx&mode=packet-up&security=reality"
          "&pbk=cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHVibGk&sid=ab&sni=r.example#vl-xhttp",
      // The legacy Shadowsocks form, Hysteria2 with a port list, SOCKS5 with Base64 credentials
      // and HTTP named by its address.
      "ss://" + Base64("aes-128-gcm:pw@127.0.0.1:10007", true) + "#ss-legacy",
      "hysteria2://pw@127.0.0.1:443,1000-2000/?sni=h.example&insecure=1#hy2",
      "socks5://" + Base64("user:pass", true) + "@127.0.0.1:10008#socks",
      "http://u:p@127.0.0.1:10009",
      "unknown://nothing#skip",
      "not a link",
  };
  std::string plain;
  for (const auto& l : links) plain += l + "\r\n";
  std::string body = Base64(plain);
  body.insert(76, "\r\n");
  WriteFile(web / "sub.txt", body);
  // A body in which no line converts.
  WriteFile(web / "junk.txt", Base64("not a link\nunknown://x#y\n ss://leading-space\n"));
  int web_port = 0;
  Child web_server = StartWebServer(web.path, &web_port);
  ASSERT_GT(web_port, 0);

  // The client core: each carrying link behind a group of its own, reached through a SOCKS
  // listener of its own.
  struct Carrier {
    std::string proxy, inbound;
    int socks = 0;
  };
  std::vector<Carrier> carriers = {
      {"ss-node", "ss-in"}, {"vm-ws", "vm-in"}, {"vl-ws", "vl-in"},
      {"vl-grpc", "vg-in"}, {"tj-ws", "tj-in"},
  };
  std::string client_listeners = "listeners:\n", groups = "proxy-groups:\n", rules = "rules:\n";
  for (auto& c : carriers) {
    c.socks = FreePort(Listen::kTcpAndUdp);
    client_listeners += "  - {name: via-" + c.proxy + ", type: socks, listen: 127.0.0.1, port: " +
                        N(c.socks) + "}\n";
    groups += "  - {name: g-" + c.proxy + ", type: select, use: [links], filter: '^" + c.proxy +
              "$'}\n";
    rules += "  - IN-NAME,via-" + c.proxy + ",g-" + c.proxy + "\n";
  }
  const int api = FreePort();
  const std::string url = "http://127.0.0.1:" + N(web_port) + "/sub.txt";
  const std::string profile =
      "mode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:" + N(api) +
      "\nsecret: sweep\n" + client_listeners +
      "proxy-providers:\n"
      "  links: {type: http, url: '" + url + "', path: ./links.txt, interval: 0}\n"
      "  junk: {type: http, url: 'http://127.0.0.1:" + N(web_port) +
      "/junk.txt', path: ./junk.txt, interval: 0}\n"
      "  links-x:\n"
      "    type: http\n    url: '" + url + "'\n    path: ./links-x.txt\n    interval: 0\n"
      "    override:\n      override-expr:\n"
      "        - '.name |= \"x-\" + .'\n"
      "        - '(select(.type == \"vmess\") | .udp) = false'\n"
      "        - '(select(.type == \"trojan\") | .tfo) = true'\n"
      "        - '(select(.type == \"ss\") | .name) |= upcase'\n" +
      groups + rules + "  - MATCH,DIRECT\n";
  WriteFile(client_home / "config.yaml", profile);
  testing::CoreDriver client;
  ASSERT_EQ(client.StartHome(client_home.path.string(), true), "");

  (void)WaitUntil([&] { return ProviderProxies(api, "links").size() >= 11; }, 60s, 50ms);
  CheckProxies(ProviderProxies(api, "links"),
               {
                   {"ss-node", "Shadowsocks", true, false, true, false},
                   {"vm-ws", "Vmess", true, true, true, false},
                   {"vl-ws", "Vless", true, true, true, false},
                   {"vl-grpc", "Vless", true, false, true, false},
                   {"tj-ws", "Trojan", true, false, true, false},
                   {"tj-ws-01", "Trojan", true, false, true, false},
                   {"vl-xhttp", "Vless", true, true, true, false},
                   {"ss-legacy", "Shadowsocks", true, false, false, false},
                   {"hy2", "Hysteria2", true, false, false, false},
                   {"socks", "Socks5", false, false, false, false},
                   {"127.0.0.1:10009", "Http", false, false, false, false},
               },
               "links");
  for (const char* name : {"links", "links-x"}) {
    const auto o = ProviderObject(api, name);
    EXPECT_EQ(o.at("name"), json::value(name)) << json::serialize(o);
    EXPECT_EQ(o.at("type"), json::value("Proxy")) << json::serialize(o);
    EXPECT_EQ(o.at("vehicleType"), json::value("HTTP")) << json::serialize(o);
  }
  // The same body through the override expressions: every name prefixed, the Shadowsocks one
  // upper-cased, UDP off for VMess only, fast open on for the Trojan ones only.
  (void)WaitUntil([&] { return ProviderProxies(api, "links-x").size() >= 11; }, 60s, 50ms);
  CheckProxies(ProviderProxies(api, "links-x"),
               {
                   {"X-SS-NODE", "Shadowsocks", true, false, true, false},
                   {"x-vm-ws", "Vmess", false, true, true, false},
                   {"x-vl-ws", "Vless", true, true, true, false},
                   {"x-vl-grpc", "Vless", true, false, true, false},
                   {"x-tj-ws", "Trojan", true, false, true, true},
                   {"x-tj-ws-01", "Trojan", true, false, true, true},
                   {"x-vl-xhttp", "Vless", true, true, true, false},
                   {"X-SS-LEGACY", "Shadowsocks", true, false, false, false},
                   {"x-hy2", "Hysteria2", true, false, false, false},
                   {"x-socks", "Socks5", false, false, false, false},
                   {"x-127.0.0.1:10009", "Http", false, false, false, false},
               },
               "links-x");
  // The refused link is named in a warning with its error and its line.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return AllEvents(client).find("error:bad WebSocket max early data size") !=
                   std::string::npos &&
               AllEvents(client).find("line:vless://" + uuid + "@127.0.0.1:10003") !=
                   std::string::npos;
      },
      20s, 20ms));

  // The provider whose body yields no proxy fails with the reading error and the conversion's.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string ev = AllEvents(client);
        const size_t at = ev.find("initial proxy provider junk error: ");
        return at != std::string::npos &&
               ev.find(", convert v2ray subscribe error: format invalid", at) != std::string::npos;
      },
      20s, 20ms))
      << AllEvents(client);
  EXPECT_TRUE(ProviderProxies(api, "junk").empty());

  // Each carrying proxy takes a connection to a loopback echo through its listener in the
  // second core, which reports the request on that listener.
  Echo echo;
  for (const auto& c : carriers) {
    SCOPED_TRACE(c.proxy);
    Client cl(c.socks);
    ASSERT_TRUE(cl.Connected());
    ASSERT_TRUE(Socks5Connect(cl, echo.Port()));
    const std::string msg = "through " + c.proxy;
    ASSERT_TRUE(cl.Send(msg));
    EXPECT_EQ(cl.ReadUntil("", msg.size()), msg);
    EXPECT_TRUE(WaitUntil([&] { return AllEvents(server).find("\"inboundName\":\"" + c.inbound +
                                                              "\"") != std::string::npos; },
                          20s, 20ms))
        << "no request on " << c.inbound;
  }
}

// An override expression nested past the engine's bound fails the provider's options with the
// expression's own error, and with it the parse of the profile: the answer of setupConfig names the
// provider and the cause. The same profile with a shallow expression applies.
TEST(CoreEngineSweep, OverrideExpressionPastTheNestingBoundIsRefusedWithItsText) {
  TempDir home;
  auto profile = [&](int depth) {
    const std::string expr =
        ".udp = " + std::string(static_cast<size_t>(depth), '(') + "true" +
        std::string(static_cast<size_t>(depth), ')');
    return "mode: rule\nlog-level: info\n"
           "proxies:\n  - {name: keep, type: socks5, server: 127.0.0.1, port: 1}\n"
           "proxy-providers:\n"
           "  deep:\n    type: file\n    path: ./deep.yaml\n"
           "    override:\n      override-expr: ['" + expr + "']\n"
           "rules: ['MATCH,keep']\n";
  };
  WriteFile(home / "deep.yaml",
            "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: 2}\n");
  auto proxies = [](testing::CoreDriver& d) {
    return json::serialize(d.Invoke("getProxies"));
  };
  testing::CoreDriver d;
  WriteFile(home / "config.yaml", profile(200));
  const std::string answer = d.StartHome(home.path.string());
  EXPECT_NE(answer.find("parse proxy provider deep error"), std::string::npos) << answer;
  EXPECT_NE(answer.find("nested deeper than 64 levels"), std::string::npos) << answer;
  EXPECT_EQ(proxies(d).find("\"keep\""), std::string::npos) << proxies(d);

  WriteFile(home / "config.yaml", profile(8));
  auto r = d.Invoke("setupConfig", json::object{});
  EXPECT_EQ(r.at("result"), json::value("")) << json::serialize(r);
  EXPECT_NE(proxies(d).find("\"keep\""), std::string::npos) << proxies(d);
}

// An override expression that compiles but passes the repetition bound when it runs: the load of
// its provider fails with the expression's index, its text and the cause, while the rest of the
// profile applies, another provider's expression included.
TEST(CoreEngineSweep, OverrideExpressionPastTheRepetitionBoundFailsItsProviderOnly) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  WriteFile(home / "list.yaml",
            "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: 2}\n");
  const int api = FreePort();
  WriteFile(home / "config.yaml",
            "mode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:" + N(api) +
                "\nsecret: sweep\n"
                "proxies:\n  - {name: keep, type: socks5, server: 127.0.0.1, port: 1}\n"
                "proxy-providers:\n"
                "  big: {type: file, path: ./list.yaml, override: {override-expr: "
                "['.udp = true', '.name = .name * 10000001']}}\n"
                "  edge: {type: file, path: ./list.yaml, override: {override-expr: "
                "['.name = .name * 2 + \"-\" + (\"\" * 10000000)']}}\n"
                "rules: ['MATCH,keep']\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string(), true), "");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string ev = AllEvents(d);
        return ev.find("initial proxy provider big error: proxy 0 override error: "
                       "override-expr[1] \\\".name = .name * 10000001\\\": string multiplier "
                       "cannot exceed 10 million") != std::string::npos;
      },
      20s, 20ms))
      << AllEvents(d);
  EXPECT_TRUE(ProviderProxies(api, "big").empty());
  EXPECT_TRUE(WaitUntil([&] { return ProviderProxies(api, "edge").count("p1p1-") == 1; }, 20s,
                        20ms))
      << json::serialize(ControllerGet(api, "/providers/proxies"));
  EXPECT_NE(json::serialize(d.Invoke("getProxies")).find("\"keep\""), std::string::npos);
}

// curl through the mixed port to a loopback web server: the exit status and, when it worked, the
// body. source: the address curl connects from.
struct Fetch {
  int rc;
  std::string body;
};
Fetch CurlVia(const std::string& proxy, const std::string& url, const std::string& source = "") {
  int rc = 0;
  const std::string body =
      ShellTrimmed("curl -sS -f -m 20 --noproxy '' -x '" + proxy + "' " +
                       (source.empty() ? "" : "--interface " + source + " ") + url + " 2>/dev/null",
                   &rc);
  return {rc, body};
}

// The users of the profile are checked on the HTTP and SOCKS5 sides of the mixed port; a client
// from a skip-auth prefix passes without credentials; updateConfig installing other users makes
// every client authenticate, the skipped one included.
TEST(CoreEngineSweep, LocalAuthenticatorOnTheMixedPort) {
  if (!HaveProgram("curl") || !HaveProgram("python3")) GTEST_SKIP() << "curl or python3 missing";
  TempDir home, web;
  WriteFile(web / "page.txt", "behind the users\n");
  int web_port = 0;
  Child web_server = StartWebServer(web.path, &web_port);
  ASSERT_GT(web_port, 0);
  const std::string url = "http://127.0.0.1:" + N(web_port) + "/page.txt";
  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mode: rule\nlog-level: info\nmixed-port: " + N(mixed) +
                "\nauthentication: ['alice:Secret1', 'bob:pw:with:colons', 'alice2', 'dup:one', "
                "'dup:two']\n"
                "skip-auth-prefixes: [127.0.0.2/32]\nrules: ['MATCH,DIRECT']\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  const std::string m = "127.0.0.1:" + N(mixed);
  struct Case {
    std::string name, proxy, source;
    bool carried;
  };
  const std::vector<Case> first = {
      {"http, no credentials", "http://" + m, "", false},
      {"http, wrong password", "http://alice:secret1@" + m, "", false},
      {"http, wrong user case", "http://Alice:Secret1@" + m, "", false},
      {"http, unknown user", "http://carol:Secret1@" + m, "", false},
      {"http, entry without a colon", "http://alice2:@" + m, "", false},
      {"http, right", "http://alice:Secret1@" + m, "", true},
      {"http, password keeps its colons", "http://bob:pw%3Awith%3Acolons@" + m, "", true},
      {"repeated user, first password", "http://dup:one@" + m, "", false},
      {"repeated user, later password", "http://dup:two@" + m, "", true},
      {"socks5, no credentials", "socks5://" + m, "", false},
      {"socks5, wrong password", "socks5://alice:nope@" + m, "", false},
      {"socks5, right", "socks5://alice:Secret1@" + m, "", true},
      {"http, skipped prefix", "http://" + m, "127.0.0.2", true},
      {"socks5, skipped prefix", "socks5://" + m, "127.0.0.2", true},
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Fetch f = CurlVia(c.proxy, url, c.source);
      if (c.carried) {
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.body, "behind the users");
      } else {
        EXPECT_NE(f.rc, 0);
        EXPECT_EQ(f.body.find("behind the users"), std::string::npos);
      }
    }
  };
  run(first);

  auto r = d.Invoke("updateConfig", json::object{{"authentication", json::array{"carol:pw3"}}});
  ASSERT_EQ(r.at("result"), json::value("")) << json::serialize(r);
  run({
      {"old user", "http://alice:Secret1@" + m, "", false},
      {"new user", "http://carol:pw3@" + m, "", true},
      {"new user over socks5", "socks5://carol:pw3@" + m, "", true},
      {"prefix no longer skipped, http", "http://" + m, "127.0.0.2", false},
      {"prefix no longer skipped, socks5", "socks5://" + m, "127.0.0.2", false},
      {"prefix with credentials", "http://carol:pw3@" + m, "127.0.0.2", true},
  });

  // No users: no credentials asked for.
  r = d.Invoke("updateConfig", json::object{{"authentication", json::array{}}});
  ASSERT_EQ(r.at("result"), json::value("")) << json::serialize(r);
  run({
      {"http, no users", "http://" + m, "", true},
      {"socks5, no users", "socks5://" + m, "", true},
      {"socks5, no users, any credentials offered", "socks5://any:thing@" + m, "", true},
  });
}

// A raw SOCKS4 (or 4a, with a host name) connect request; the 8-byte reply, empty when the port
// closed without one.
std::string Socks4Request(Client& c, int port, const std::string& user, const std::string& host) {
  std::string req = std::string("\x04\x01", 2) + char(port >> 8) + char(port & 0xff);
  req += host.empty() ? std::string("\x7f\x00\x00\x01", 4) : std::string("\x00\x00\x00\x07", 4);
  req += user + '\0';
  if (!host.empty()) req += host + '\0';
  if (!c.Send(req)) return {};
  return c.ReadUntil("", 8);
}

// SOCKS4 and SOCKS4a on the SOCKS port and on the mixed port, with users (the user id is checked
// as a user with an empty password) and without; curl as a client of both forms.
TEST(CoreEngineSweep, Socks4AndSocks4aThroughTheLocalPorts) {
  if (!HaveProgram("curl") || !HaveProgram("python3")) GTEST_SKIP() << "curl or python3 missing";
  TempDir home, web;
  WriteFile(web / "page.txt", "over socks four\n");
  int web_port = 0;
  Child web_server = StartWebServer(web.path, &web_port);
  ASSERT_GT(web_port, 0);
  Echo echo;
  const int mixed = FreePort(Listen::kTcpAndUdp), socks = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nmixed-port: " + N(mixed) +
                                      "\nsocks-port: " + N(socks) +
                                      "\nhosts: {web.test: 127.0.0.1}\n"
                                      "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  struct Case {
    std::string name, user, host;
    bool granted;
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (int port : {mixed, socks}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " on " + (port == mixed ? "mixed" : "socks"));
        Client cl(port);
        ASSERT_TRUE(cl.Connected());
        const std::string reply = Socks4Request(cl, echo.Port(), c.user, c.host);
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(reply[0], 0);
        EXPECT_EQ(uint8_t(reply[1]), c.granted ? 90 : 93);
        // Port and address come back as sent (the 4a marker included).
        EXPECT_EQ(reply.substr(2, 2), std::string() + char(echo.Port() >> 8) +
                                          char(echo.Port() & 0xff));
        EXPECT_EQ(reply.substr(4), c.host.empty() ? std::string("\x7f\x00\x00\x01", 4)
                                                  : std::string("\x00\x00\x00\x07", 4));
        if (c.granted) {
          ASSERT_TRUE(cl.Send("four"));
          EXPECT_EQ(cl.ReadUntil("", 4), "four");
        } else {
          EXPECT_TRUE(cl.Closed());
        }
      }
    }
  };
  run({
      {"4, no user id", "", "", true},
      {"4, a user id", "anyone", "", true},
      {"4a, an address as host", "u", "127.0.0.1", true},
      {"4, a user id of 256 bytes", std::string(256, 'i'), "", true},
  });
  // Requests that end the handshake without a reply: the port closes and nothing comes back.
  {
    const std::string port_bytes = std::string() + char(echo.Port() >> 8) + char(echo.Port() & 0xff);
    const std::string ip = std::string("\x7f\x00\x00\x01", 4);
    struct Silent {
      std::string name, request;
    } silent[] = {
        {"bind", std::string("\x04\x02", 2) + port_bytes + ip + "u" + '\0'},
        {"user id past 256 bytes", std::string("\x04\x01", 2) + port_bytes + ip +
                                       std::string(257, 'i') + '\0'},
        {"4a host past 256 bytes", std::string("\x04\x01", 2) + port_bytes +
                                       std::string("\x00\x00\x00\x09", 4) + "u" + '\0' +
                                       std::string(257, 'h') + '\0'},
    };
    for (int port : {mixed, socks}) {
      for (const auto& c : silent) {
        SCOPED_TRACE(c.name + " on " + (port == mixed ? "mixed" : "socks"));
        Client cl(port);
        ASSERT_TRUE(cl.Send(c.request));
        EXPECT_EQ(cl.ReadAll(), "");
      }
    }
  }
  // curl, a client of its own, in both forms (4a leaves the name to the proxy).
  for (int port : {mixed, socks}) {
    for (const char* form : {"socks4", "socks4a"}) {
      SCOPED_TRACE(std::string(form) + " " + N(port));
      const Fetch f = CurlVia(std::string(form) + "://127.0.0.1:" + N(port),
                              "http://127.0.0.1:" + N(web_port) + "/page.txt");
      EXPECT_EQ(f.rc, 0);
      EXPECT_EQ(f.body, "over socks four");
    }
  }
  // With users, the user id must be a user whose password is empty.
  auto r = d.Invoke("updateConfig",
                    json::object{{"authentication", json::array{"guest:", "alice:pw"}}});
  ASSERT_EQ(r.at("result"), json::value("")) << json::serialize(r);
  run({
      {"4, a user without password", "guest", "", true},
      {"4a, a user without password", "guest", "127.0.0.1", true},
      {"4, a user with a password", "alice", "", false},
      {"4, no user id", "", "", false},
      {"4a, an unknown user", "nobody", "127.0.0.1", false},
  });
}

// UDP port forwards to a loopback echo: each datagram comes back whole from the forward's own
// address, from several clients at once, in both forms of the entry.
TEST(CoreEngineSweep, UdpPortForwardsReachALoopbackEcho) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  TempDir home;
  const int a = FreePort(Listen::kTcpAndUdp), b = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mode: rule\nlog-level: info\nrules: ['MATCH,REJECT']\n"
            "tunnels:\n"
            "  - {network: [udp], address: '127.0.0.1:" + N(a) + "', target: '127.0.0.1:" +
                N(echo_port) + "', proxy: DIRECT}\n"
            "  - 'udp,127.0.0.1:" + N(b) + ",127.0.0.1:" + N(echo_port) + ",DIRECT'\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  for (int forward : {a, b}) {
    SCOPED_TRACE(forward);
    for (size_t size : {1u, 1400u, 8000u}) {
      Udp u[3];
      for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> p(size);
        for (size_t k = 0; k < size; ++k) p[k] = uint8_t(k * 7 + i + size);
        std::vector<uint8_t> got;
        // The first datagram of a flow may race its session set-up: a few tries.
        for (int t = 0; t < 5 && got != p; ++t) {
          u[i].SendTo(forward, p);
          sockaddr_in from{};
          got = u[i].RecvFrom(4000, &from);
          if (!got.empty()) {
            EXPECT_EQ(ntohs(from.sin_port), forward);
          }
        }
        EXPECT_EQ(got, p) << size << " bytes, client " << i;
      }
    }
  }
  // TCP is not forwarded on a UDP-only entry.
  EXPECT_FALSE(Client(a).Connected());
}

// A DIRECT connection to the core's own mixed port: the core refuses the inbound connection that
// its own outbound makes, so a SOCKS5 request sent through the loop gets no answer; with the
// detector switched off in the environment the loop serves it.
TEST(CoreEngineSweep, LoopbackDetectorRefusesTheCoresOwnConnection) {
  Echo echo;
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool refused;
  } cases[] = {
      {"detector on", {}, true},
      {"detector off", {"DISABLE_LOOPBACK_DETECTOR=true"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const int mixed = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml", "mode: rule\nlog-level: debug\nmixed-port: " + N(mixed) +
                                        "\nrules: ['MATCH,DIRECT']\n");
    testing::CoreDriver d(testing::CoreDriver::Options{.env = c.env});
    ASSERT_EQ(d.StartHome(home.path.string(), true), "");
    Client cl(mixed);
    ASSERT_TRUE(cl.Connected());
    // Outer request: to the core's own port (the dial itself succeeds).
    ASSERT_TRUE(Socks5Connect(cl, mixed));
    // Inner request, through the loop, to the echo: the inner port grants it before it dials.
    ASSERT_TRUE(Socks5Connect(cl, echo.Port()));
    ASSERT_TRUE(cl.Send("looped"));
    if (c.refused) {
      EXPECT_EQ(cl.ReadAll(), "");
      EXPECT_TRUE(WaitUntil([&] { return AllEvents(d).find("reject loopback connection") !=
                                         std::string::npos; },
                            20s, 20ms))
          << AllEvents(d);
    } else {
      EXPECT_EQ(cl.ReadUntil("", 6), "looped");
      EXPECT_EQ(AllEvents(d).find("reject loopback connection"), std::string::npos);
    }
    // A connection to the echo itself is no loop.
    Client direct(mixed);
    ASSERT_TRUE(Socks5Connect(direct, echo.Port()));
    ASSERT_TRUE(direct.Send("plain"));
    EXPECT_EQ(direct.ReadUntil("", 5), "plain");
  }
}

// A UDP forward whose target is its own address: the datagram the core's DIRECT socket sends
// comes back into the forward from that socket, and the detector refuses it there (without the
// detector the datagram would circle for ever).
TEST(CoreEngineSweep, LoopbackDetectorRefusesTheCoresOwnDatagrams) {
  TempDir home;
  const int forward = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nrules: ['MATCH,DIRECT']\n"
                                  "tunnels:\n  - {network: [udp], address: '127.0.0.1:" +
                                      N(forward) + "', target: '127.0.0.1:" + N(forward) +
                                      "', proxy: DIRECT}\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string(), true), "");
  Udp u;
  ASSERT_TRUE(u.SendTo(forward, {'l', 'o', 'o', 'p'}));
  EXPECT_TRUE(WaitUntil(
      [&] { return AllEvents(d).find("reject loopback connection") != std::string::npos; }, 20s,
      20ms))
      << AllEvents(d);
  // The refused datagram is not carried back to the client.
  EXPECT_TRUE(u.Recv(300).empty());
}

}  // namespace
}  // namespace velora::e2e::enginesweep
