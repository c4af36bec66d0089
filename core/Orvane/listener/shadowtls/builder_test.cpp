#include "listener/shadowtls/builder.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/structure/structure.h"
#include "listener/inbound/server_options.h"

namespace orvane::listener::shadowtls {
namespace {

config::ShadowTLSSettings Decode(const std::string& text) {
  inbound::ShadowTLSOption o;
  auto s = structure::NewTagDecoder("inbound").Decode(boost::json::parse(text).as_object(), &o);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().Text());
  return o.Build();
}

// The inbound's `shadow-tls` record read from its keys and built into server settings.
TEST(ShadowTLSBuilder, RecordKeysAndBuildErrors) {
  auto s = Decode(R"({"enable":true,"version":3,"users":[{"name":"a","password":"pa"}],
                      "handshake":{"dest":"site.test:443","proxy":"DIRECT"},
                      "handshake-for-server-name":{"cdn.test":{"dest":"cdn.test:8443"}},
                      "strict-mode":true,"wildcard-sni":"authed"})");
  EXPECT_TRUE(s.enable);
  EXPECT_EQ(s.version, 3);
  ASSERT_EQ(s.users.size(), 1u);
  EXPECT_EQ(s.users[0].password, "pa");
  EXPECT_EQ(s.handshake.proxy, "DIRECT");
  EXPECT_EQ(s.handshake_for_server_name.at("cdn.test").dest, "cdn.test:8443");
  EXPECT_TRUE(s.strict_mode);
  auto built = New(nullptr, s, clock::System());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_EQ((*built)->wildcard_sni, transport::shadowtls::WildcardSNI::kAuthed);
  EXPECT_TRUE((*built)->strict_mode);
  EXPECT_EQ((*built)->handshake_for_server_name->at("cdn.test").server, "cdn.test:8443");

  struct Case {
    const char* record;
    std::string want;  // empty: built
  };
  const std::vector<Case> cases = {
      {R"({"enable":true,"handshake":{"dest":"a:443"}})", "shadow-tls: unknown protocol version: 0"},
      {R"({"enable":true,"version":3,"handshake":{"dest":"a:443"}})",
       "shadow-tls: at least one user is required"},
      {R"({"enable":true,"version":3,"users":[{"name":"a","password":"b"}],"wildcard-sni":"all"})",
       ""},
      {R"({"enable":true,"version":3,"users":[{"name":"a","password":"b"}],"wildcard-sni":"ALL"})",
       "shadow-tls: missing default handshake information"},
      {R"({"enable":true,"version":2,"password":"p"})",
       "shadow-tls: missing default handshake information"},
      {R"({"enable":true,"version":2,"password":"p","handshake":{"dest":"a:443"},
           "handshake-for-server-name":{"x.test":{"dest":""}}})",
       "shadow-tls: invalid handshake for server name \"x.test\""},
      // Version 1 ignores the per-name entries, also invalid ones.
      {R"({"enable":true,"version":1,"handshake":{"dest":"a:443"},
           "handshake-for-server-name":{"x.test":{"dest":""}}})",
       ""},
  };
  for (const auto& c : cases) {
    auto r = New(nullptr, Decode(c.record), clock::System());
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.record << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.record;
      EXPECT_EQ(r.error().Text(), c.want) << c.record;
    }
  }
  EXPECT_EQ(WildcardMode("off"), 0);
  EXPECT_EQ(WildcardMode("Authed"), 0);
}

}  // namespace
}  // namespace orvane::listener::shadowtls
