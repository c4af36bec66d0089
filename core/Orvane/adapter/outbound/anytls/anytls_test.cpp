// The anytls outbound against our AnyTLS server on loopback: destinations reach the server's
// tunnel, sequential dials share one carrier unless reuse is off, the idle settings, the refusals
// of its options, and dials after Close.
#include "adapter/outbound/anytls/anytls.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "component/ca/ca.h"
#include "constant/inbound_type.h"
#include "listener/anytls/server.h"
#include "listener/listener_testing.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using net::Task;
using net::nettest::RunCo;
using net::nettest::Settle;

Result<std::shared_ptr<AnyTLS>> Make(const std::string& extra, uint16_t port = 1) {
  std::string text = R"({"name":"a","server":"127.0.0.1","password":"s3cret","port":)" +
                     std::to_string(port) + (extra.empty() ? "" : "," + extra) + "}";
  auto o = DecodeOption<AnyTLSOption>(json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewAnyTLS(std::move(*o), testing::TestEnvironment());
}

constant::Metadata To(const std::string& host, uint16_t port) {
  constant::Metadata m;
  m.host = host;
  m.dst_port = port;
  return m;
}

TEST(AnyTLSOutbound, OptionsAndRefusals) {
  struct Case {
    const char* extra;
    const char* error;  // empty: built
  } cases[] = {
      {R"("jls-opts":{"password":"p"})", "'jls-opts' has unset fields: username"},
      {R"("jls-opts":{"username":"u"})", "'jls-opts' has unset fields: password"},
      {R"("shadow-tls-opts":{"version":3,"password":"x"},"restls-opts":{"password":"y","version-hint":"tls13"})",
       "security modes are mutually exclusive: ShadowTLS, Restls"},
      {R"("ech-opts":{"enable":true,"config":"%%%"})", "base64 decode ech config string failed"},
      {R"("sni":"", "alpn":["h2"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto o = Make(c.extra);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(o) << o.error().Text();
      EXPECT_EQ((*o)->TransportStack().Settings().server_name, "127.0.0.1");
      EXPECT_TRUE((*o)->SupportUOT());
      continue;
    }
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text().rfind(c.error, 0), 0u) << "got: " << o.error().Text();
  }
}

// Our server with a certificate; its tunnel records each stream's metadata (the source port tells
// the carrier).
struct ServerFixture {
  runtime::WorkerPool workers{1};
  std::shared_ptr<listener::testing::RecordingTunnel> tunnel =
      std::make_shared<listener::testing::RecordingTunnel>();
  listener::anytls::ListenerPtr l;
  uint16_t port = 0;
  ServerFixture() {
    auto kp = component::ca::NewRandomTLSKeyPair("p256");
    listener::Env env{.workers = &workers, .clock = clock::System()};
    adapter::inbound::ListenConfig lc(nullptr, clock::System());
    auto s = listener::anytls::Listener::New(env, lc,
                                             {.listen = "127.0.0.1:0",
                                              .users = {{"alice", "s3cret"}},
                                              .certificate = kp->cert_pem,
                                              .private_key = kp->key_pem},
                                             tunnel, {});
    EXPECT_TRUE(s) << s.error().Text();
    l = *s;
    port = *l->AddrList()[0]->GetAddrPort().transform([](auto ap) { return ap.port(); });
  }
  ~ServerFixture() { (void)l->Close(); }
};

TEST(AnyTLSOutbound, StreamsReachTheServerAndShareOneCarrier) {
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse" : "disable-reuse");
    ServerFixture srv;
    auto o = Make(std::string(R"("skip-cert-verify":true,"idle-session-timeout":6)") +
                      (reuse ? "" : R"(,"disable-reuse":true)"),
                  srv.port);
    ASSERT_TRUE(o) << o.error().Text();
    RunCo([&]() -> Task<void> {
      for (int i = 0; i < 2; ++i) {
        auto c = co_await (*o)->DialContext(context::Background(), To("example.com", 443));
        CO_ASSERT(c.has_value());
        CO_ASSERT(srv.tunnel->WaitFor(static_cast<size_t>(i + 1)));
        (void)(*c)->Close();
        co_await Settle();
      }
      EXPECT_EQ((*o)->Client()->Pool()->IdleTimeout(), clock::Duration(6s));
      EXPECT_EQ((*o)->Client()->Pool()->CheckInterval(), clock::Duration(30s));
      (void)(*o)->Close();
      co_await Settle();
      auto after = co_await (*o)->DialContext(context::Background(), To("example.com", 443));
      EXPECT_TRUE(!after && Is(after.error(), net::ErrClosedPipe()));
    });
    auto r = srv.tunnel->Records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->host, "example.com");
    EXPECT_EQ(r[0]->in_user, "alice");
    EXPECT_EQ(r[0]->type, constant::Type::kAnyTLS);
    EXPECT_EQ(r[0]->src_port == r[1]->src_port, reuse);
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
