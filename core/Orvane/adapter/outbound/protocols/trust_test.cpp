// Every outbound that makes a TLS client needs the engine's trust pool: built with one it works,
// built without one it is refused, never checked quietly against the system's roots alone (a
// profile's custom CA would then be lost for that node).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/protocols/protocols.h"
#include "adapter/parser.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;

TEST(TrustPool, EveryTlsClientOfAnOutboundRequiresIt) {
  const std::string uuid = R"("uuid":"00000000-0000-0000-0000-000000000001")";
  const std::string ss = R"("type":"ss","cipher":"aes-128-gcm","password":"pw",)";
  const struct Case {
    const char* name;
    std::string entry;  // after name, server and port
  } cases[] = {
      {"trojan", R"("type":"trojan","password":"pw")"},
      {"vless tls", R"("type":"vless",)" + uuid + R"(,"tls":true)"},
      {"vmess tls", R"("type":"vmess",)" + uuid + R"(,"alterId":0,"cipher":"auto","tls":true)"},
      {"http tls", R"("type":"http","tls":true)"},
      {"socks5 tls", R"("type":"socks5","tls":true)"},
      {"anytls", R"("type":"anytls","password":"pw")"},
      {"v2ray-plugin tls", ss + R"("plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":true})"},
      {"gost-plugin tls", ss + R"("plugin":"gost-plugin","plugin-opts":{"mode":"websocket","tls":true})"},
      {"shadow-tls", ss + R"("plugin":"shadow-tls","plugin-opts":{"host":"a.test","password":"pw","version":3})"},
      {"restls", ss + R"("plugin":"restls","plugin-opts":{"host":"a.test","password":"pw","version-hint":"tls13"})"},
      {"hysteria2", R"("type":"hysteria2","password":"pw")"},
      {"tuic", R"("type":"tuic",)" + uuid + R"(,"password":"pw")"},
      {"hysteria", R"("type":"hysteria","auth-str":"pw","up":"10 Mbps","down":"10 Mbps")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry =
        json::parse(R"({"name":"n","server":"127.0.0.1","port":443,)" + c.entry + "}").as_object();
    auto with = ParseProxy(entry, adapter::testing::TestParseEnv());
    EXPECT_TRUE(with) << with.error().Text();
    auto env = adapter::testing::TestParseEnv();
    auto bare = outbound::testing::TestEnvironment();
    bare->trust = nullptr;
    env.outbound = bare;
    auto without = ParseProxy(entry, env);
    ASSERT_FALSE(without) << "built without the engine's trust pool";
    EXPECT_NE(without.error().Text().find("no trust pool given"), std::string::npos)
        << without.error().Text();
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
