// The trusttunnel outbound: its options and refusals, and streams against our TrustTunnel server
// on loopback (the destination and user reach the server's tunnel; a refused CONNECT shows at the
// first read; an echo channel is answered 501; the pool after Close).
#include "adapter/outbound/trusttunnel/trusttunnel.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "component/ca/ca.h"
#include "constant/inbound_type.h"
#include "listener/listener_testing.h"
#include "listener/trusttunnel/server.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

// Builds an outbound the way a profile would: the extra JSON members are spliced into a minimal
// object, decoded, then handed to NewTrustTunnel. Either a decode error or a construction error
// comes back as the result. An empty extra adds no comma, since a trailing one would make
// json::parse throw. Port 1 is only a placeholder for tests that never dial.
Result<std::shared_ptr<TrustTunnel>> Make(const std::string& extra, uint16_t port = 1) {
  std::string text = R"({"name":"t","server":"127.0.0.1","port":)" + std::to_string(port) +
                     (extra.empty() ? "" : "," + extra) + "}";
  auto o = DecodeOption<TrustTunnelOption>(json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewTrustTunnel(std::move(*o), testing::TestEnvironment());
}

// Nothing is dialed here: each refusal has to come from construction itself. A row with an empty
// error must build and offer exactly the listed protocols in that order, so a list given in the
// profile replaces the default instead of adding to it. With quic set, h3 takes the place that h2
// has otherwise, and a list holding only h2 is refused.
TEST(TrustTunnelOutbound, OptionsAndRefusals) {
  struct Case {
    const char* extra;
    const char* error;        // empty: built
    const char* alpn;         // the list the TLS hello offers, joined by ","
  } cases[] = {
      {"", "", "h2"},
      {R"("alpn":["http/1.1","h2"])", "", "http/1.1,h2"},
      {R"("alpn":["http/1.1"])", "require alpn h2", ""},
      {R"("quic":true,"alpn":["h2"])", "require alpn h3", ""},
      {R"("quic":true)", "", "h3"},
      {R"("quic":true,"alpn":["h3","h2"])", "", "h3,h2"},
      {R"("health-check":true)", "", "h2"},
      {R"("ech-opts":{"enable":true,"config":"%%%"})", "base64 decode ech config string failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto o = Make(c.extra);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(o) << o.error().Text();
      std::string offered;
      for (const auto& a : (*o)->TransportStack().Settings().alpn) {
        offered += (offered.empty() ? "" : ",") + a;
      }
      EXPECT_EQ(offered, c.alpn);
      // No row sets sni, so the TLS name falls back to the server value.
      EXPECT_EQ((*o)->TransportStack().Settings().server_name, "127.0.0.1");
      EXPECT_TRUE((*o)->SupportUOT());
      continue;
    }
    ASSERT_FALSE(o);
    // Only a part of the message is compared, so text around it may change without breaking the
    // row.
    EXPECT_NE(o.error().Text().find(c.error), std::string::npos) << o.error().Text();
  }
}

class EchoTunnel final : public listener::testing::RecordingTunnel {
 protected:
  // Returns the bytes of a stream in the order they came, until a read or write fails; closing the
  // client side is what ends the loop.
  Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) override {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      if (!co_await conn->Write(std::span(buf).first(*n))) break;
    }
    (void)conn->Close();
  }
};

TEST(TrustTunnelOutbound, StreamsAgainstOurServer) {
  // Declared before the listener because env keeps a plain pointer to it; locals die in reverse
  // order, so the workers outlive the server.
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<EchoTunnel>();
  listener::Env env{.workers = &workers, .clock = clock::System()};
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  auto srv = listener::trusttunnel::Listener::New(
      env, lc,
      {.listen = "127.0.0.1:0", .users = {{"alice", "pw"}}, .certificate = pair->cert_pem,
       .private_key = pair->key_pem},
      tunnel, {});
  ASSERT_TRUE(srv) << srv.error().Text();
  // The server listens on port 0, so the system picks a free port and the clients have to ask for
  // it.
  const auto port = (*srv)->AddrList()[0]->GetAddrPort()->port();
  // Both outbounds skip certificate verification because the server presents a freshly generated
  // key pair. They differ only in the password, which ties the 407 below to the credentials.
  auto good = Make(R"("username":"alice","password":"pw","skip-cert-verify":true)", port);
  auto bad = Make(R"("username":"alice","password":"no","skip-cert-verify":true)", port);
  ASSERT_TRUE(good && bad);
  RunCo([&]() -> Task<void> {
    constant::Metadata m;
    m.host = "echo.test";
    m.dst_port = 7;
    // Each round closes its stream before the next dial, so the pool can reuse the connection;
    // overlapping streams would test something else.
    for (int i = 0; i < 3; ++i) {
      auto c = co_await (*good)->DialContext(context::Background(), m);
      CO_ASSERT(c.has_value());
      CO_ASSERT((co_await (*c)->Write(AsBytes("ping"))).has_value());
      auto got = co_await net::nettest::ReadFull(**c, 4);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
      (void)(*c)->Close();
    }
    // Three streams one after another: one pooled connection.
    EXPECT_EQ((*good)->Pool().Size(), 1u);
    // A wrong password does not fail the dial: DialContext returns a connection before the answer
    // to CONNECT is known. Code that needs to know whether the server accepted must wait for the
    // first read, which carries the status as its error.
    auto r = co_await (*bad)->DialContext(context::Background(), m);
    CO_ASSERT(r.has_value());
    std::vector<uint8_t> buf(8);
    auto n = co_await (*r)->Read(buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error().Text(), "unexpected status code: 407");
    }
    (void)(*r)->Close();
    // The listener installs no echo handler: an echo channel is answered 501, which shows at
    // its first read.
    auto ic = co_await (*good)->Pool().ListenICMP();
    CO_ASSERT(ic.has_value());
    auto ping = co_await (*ic)->ReadPing();
    EXPECT_FALSE(ping);
    if (!ping) {
      EXPECT_EQ(ping.error().Text(), "unexpected status code: 501");
    }
    (void)(*ic)->Close();
    // After Close the pool starts again from a new client.
    (void)(*good)->Close();
    // Size drops to zero at once, and the next dial still works, so Close on this outbound is a
    // reset and not a final state.
    EXPECT_EQ((*good)->Pool().Size(), 0u);
    auto again = co_await (*good)->DialContext(context::Background(), m);
    CO_ASSERT(again.has_value());
    CO_ASSERT((co_await (*again)->Write(AsBytes("once"))).has_value());
    auto got = co_await net::nettest::ReadFull(**again, 4);
    EXPECT_TRUE(got.has_value());
    (void)(*again)->Close();
    (void)(*good)->Close();
    (void)(*bad)->Close();
  });
  const auto seen = tunnel->Records();
  // The three pings and the dial after Close make four accepted streams. The refused user and the
  // echo channel need not appear, hence a lower bound and checks on the first record only.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0]->RemoteAddress(), "echo.test:7");
  EXPECT_EQ(seen[0]->in_user, "alice");
  EXPECT_EQ(seen[0]->type, constant::Type::kTrustTunnel);
  (void)(*srv)->Close();
}

}  // namespace
}  // namespace orvane::adapter::outbound
