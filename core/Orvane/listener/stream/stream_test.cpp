#include "listener/stream/stream.h"

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "component/ca/ca.h"

namespace orvane::listener::stream {
namespace {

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
