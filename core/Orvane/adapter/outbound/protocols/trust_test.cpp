// Every outbound that makes a TLS client needs the engine's trust pool: built with one it works,
// built without one it is refused, never checked quietly against the system's roots alone (a
// profile's custom CA would then be lost for that node). The same clients take the profile's
// certificate pin.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>

#include <boost/json.hpp>

#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/protocols/protocols.h"
#include "adapter/parser.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;

struct TlsClient {
  const char* name;
  std::string entry;  // after name, server and port; "{pin}" where the pin key goes
};

// Every outbound and plugin that makes a TLS client.
std::vector<TlsClient> TlsClients() {
  const std::string uuid = R"("uuid":"00000000-0000-0000-0000-000000000001")";
  const std::string ss = R"("type":"ss","cipher":"aes-128-gcm","password":"pw",)";
  return {
      {"trojan", R"("type":"trojan","password":"pw"{pin})"},
      {"vless tls", R"("type":"vless",)" + uuid + R"(,"tls":true{pin})"},
      {"vmess tls", R"("type":"vmess",)" + uuid + R"(,"alterId":0,"cipher":"auto","tls":true{pin})"},
      {"http tls", R"("type":"http","tls":true{pin})"},
      {"socks5 tls", R"("type":"socks5","tls":true{pin})"},
      {"anytls", R"("type":"anytls","password":"pw"{pin})"},
      {"v2ray-plugin tls", ss + R"("plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":true{pin}})"},
      {"gost-plugin tls", ss + R"("plugin":"gost-plugin","plugin-opts":{"mode":"websocket","tls":true{pin}})"},
      {"shadow-tls", ss + R"("plugin":"shadow-tls","plugin-opts":{"host":"a.test","password":"pw","version":3{pin}})"},
      {"restls", ss + R"("plugin":"restls","plugin-opts":{"host":"a.test","password":"pw","version-hint":"tls13"{pin}})"},
      {"hysteria2", R"("type":"hysteria2","password":"pw"{pin})"},
      {"tuic", R"("type":"tuic",)" + uuid + R"(,"password":"pw"{pin})"},
      {"hysteria", R"("type":"hysteria","auth-str":"pw","up":"10 Mbps","down":"10 Mbps"{pin})"},
  };
}

// The entry of one client, with the pin (none when empty).
json::object Entry(const TlsClient& c, const std::string& pin) {
  std::string e = c.entry;
  e.replace(e.find("{pin}"), 5, pin.empty() ? "" : R"(,"fingerprint":")" + pin + R"(")");
  return json::parse(R"({"name":"n","server":"127.0.0.1","port":443,)" + e + "}").as_object();
}

// The TLS clients that take no pin of their own.
std::vector<TlsClient> PoolOnlyClients() {
  return {
      {"sudoku http-mask tls", R"("type":"sudoku","key":"k","http-mask-mode":"stream","http-mask-tls":true{pin})"},
  };
}

// The client builds with the test environment, and is refused with `want` once `strip` has taken
// a part away from that environment.
void ExpectRefusedWithout(const TlsClient& c, const std::function<void(Environment&)>& strip,
                          const std::string& want) {
  const auto entry = Entry(c, "");
  auto with = ParseProxy(entry, adapter::testing::TestParseEnv());
  EXPECT_TRUE(with) << with.error().Text();
  auto env = adapter::testing::TestParseEnv();
  auto bare = outbound::testing::TestEnvironment();
  strip(*bare);
  env.outbound = bare;
  auto without = ParseProxy(entry, env);
  ASSERT_FALSE(without) << "built without the engine's part";
  EXPECT_NE(without.error().Text().find(want), std::string::npos) << without.error().Text();
}

TEST(TrustPool, EveryTlsClientOfAnOutboundRequiresIt) {
  std::vector<TlsClient> clients = TlsClients();
  for (const auto& c : PoolOnlyClients()) clients.push_back(c);
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    ExpectRefusedWithout(c, [](Environment& e) { e.trust = nullptr; }, "no trust pool given");
  }
}

// A pin is read where each client's TLS settings are made, next to the pool: a well-formed one
// builds; a malformed one, or a browser word in its place, refuses the node with the pin's own
// error instead of leaving the node unpinned.
TEST(TrustPool, EveryTlsClientOfAnOutboundTakesTheCertificatePin) {
  for (const auto& c : TlsClients()) {
    SCOPED_TRACE(c.name);
    auto pinned = ParseProxy(Entry(c, std::string(64, 'a')), adapter::testing::TestParseEnv());
    EXPECT_TRUE(pinned) << pinned.error().Text();
    for (const char* bad : {"zz", "chrome"}) {
      auto refused = ParseProxy(Entry(c, bad), adapter::testing::TestParseEnv());
      ASSERT_FALSE(refused) << bad << ": the pin was not read";
      EXPECT_NE(refused.error().Text().find("fingerprint"), std::string::npos)
          << refused.error().Text();
    }
  }
}

// The same clients, and the plugins that send a browser hello, need the engine's browser-hello
// words: built without them they are refused, never sent with their own hello for a browser word.
TEST(BrowserWords, EveryTlsStackAndHelloPluginRequiresThem) {
  const std::string ss = R"("type":"ss","cipher":"aes-128-gcm","password":"pw",)";
  std::vector<TlsClient> clients = TlsClients();
  clients.erase(std::remove_if(clients.begin(), clients.end(),
                               [](const TlsClient& c) {
                                 // QUIC clients and the plugins without a browser hello.
                                 const std::string n = c.name;
                                 return n == "hysteria2" || n == "tuic" || n == "hysteria" ||
                                        n.find("plugin") != std::string::npos ||
                                        n == "shadow-tls";
                               }),
                clients.end());
  clients.push_back({"jls", ss + R"("plugin":"jls","plugin-opts":{"host":"a.test","username":"u","password":"pw"{pin}})"});
  clients.push_back({"gost-relay tls", R"("type":"gost-relay","tls":true{pin})"});
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    ExpectRefusedWithout(c, [](Environment& e) { e.fingerprints = nullptr; },
                         "no browser-hello words given");
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
