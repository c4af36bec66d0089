// The TLS and REALITY settings of a stream listener record: ECH keys are loaded only beside a
// certificate (a key text that is neither PEM nor a readable file fails with the loader's text),
// and REALITY refuses what cannot stand beside it.
#include "listener/stream/stream.h"

#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"

namespace orvane::listener::stream {
namespace {

// One entry (a 32-byte key, a small configuration) as an "ECH KEYS" block.
std::string EchKeysPem() {
  std::string entry = {0, 32};
  entry += std::string(32, 'k');
  const std::string config("\xfe\x0d\x00\x04" "cfg!", 8);
  entry += std::string{0, static_cast<char>(config.size())} + config;
  return "-----BEGIN ECH KEYS-----\n" + base64::Encode(base64::kStdEncoding, entry) +
         "\n-----END ECH KEYS-----\n";
}

TEST(StreamTLS, EchKeysOnlyWithACertificate) {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  struct Case {
    const char* name;
    bool cert;
    std::string ech_key;
    bool has_tls, has_keys;
    std::string error_prefix;  // empty: no error
  } cases[] = {
      {"certificate and keys", true, EchKeysPem(), true, true, ""},
      {"certificate without keys", true, "", true, false, ""},
      {"keys without a certificate are not read", false, "not a key at all", false, false, ""},
      {"certificate and a key text that is no key", true, "not a key at all", false, false,
       "parse ECH keys failed, maybe format error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthServer cfg{.certificate = c.cert ? pair->cert_pem : "",
                   .private_key = c.cert ? pair->key_pem : "",
                   .ech_key = c.ech_key};
    auto t = BuildTLS(cfg, nullptr, clock::System());
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().Text().starts_with(c.error_prefix)) << t.error().Text();
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(static_cast<bool>(*t), c.has_tls);
    if (!*t) continue;
    EXPECT_EQ(static_cast<bool>((*t)->encrypted_client_hello_keys), c.has_keys);
    if (c.has_keys) {
      EXPECT_EQ((*t)->encrypted_client_hello_keys().size(), 1u);
    }
  }
}

// The REALITY settings of the SOCKS, HTTP and mixed listeners: no certificate and no
// client-certificate policy beside them, and the layer's own errors; a refused listener leaves its
// port free.
TEST(StreamListenerReality, RefusalsAndBuildErrors) {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair.has_value());
  const config::RealitySettings reality{.dest = "site.test:443",
                                        .private_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                                        .short_id = {""},
                                        .server_names = {"site.test"}};
  auto with = [&](AuthServer a) {
    a.enable = true;
    a.listen = "127.0.0.1:0";
    if (a.reality.dest.empty()) a.reality = reality;
    return a;
  };
  struct Case {
    const char* name;
    AuthServer cfg;
    const char* error;
  } cases[] = {
      {"certificate", with({.certificate = pair->cert_pem, .private_key = pair->key_pem}),
       "certificate is unavailable in reality"},
      {"client auth", with({.client_auth_type = "require-any"}), "client-auth is unavailable in reality"},
      {"short key", with({.reality = {.dest = "d:1", .private_key = "AAAA"}}), "invalid private key"},
      {"long short id", with({.reality = {.dest = "d:1", .private_key = reality.private_key,
                                          .short_id = {"0123456789abcdef01"}}}),
       "invalid short_id[0]: 0123456789abcdef01"},
  };
  runtime::WorkerPool workers{1};
  Env env{.workers = &workers, .settings = std::make_shared<adapter::inbound::Settings>(),
          .clock = clock::System()};
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::New(env, lc, c.cfg, nullptr, {}, "DEFAULT-MIXED",
                           [](net::ConnPtr, constant::TunnelPtr, auth::AuthStorePtr,
                              const Additions&) -> Task<void> { co_return; });
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Text(), c.error);
  }
  // The layer built: the listener runs.
  auto ok = Listener::New(env, lc, with({}), nullptr, {}, "DEFAULT-MIXED",
                          [](net::ConnPtr, constant::TunnelPtr, auth::AuthStorePtr,
                             const Additions&) -> Task<void> { co_return; });
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_TRUE((*ok)->Close());
}

}  // namespace
}  // namespace orvane::listener::stream
