#include "listener/trusttunnel/server.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/net/udp.h"
#include "component/ca/ca.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "listener/listener_testing.h"
#include "listener/trusttunnel/inbound.h"

namespace orvane::listener::trusttunnel {
namespace {

Result<constant::InboundListenerPtr> ParseEntry(const std::string& json) {
  return BuiltinTypes()->Parse(boost::json::parse(json).as_object());
}

const component::ca::GeneratedKeyPair& Pair() {
  static const auto g = component::ca::NewRandomTLSKeyPair("p256");
  return *g;
}

// The server's refusals and transports, as New finds them.
TEST(TrustTunnelServer, NewRefusalsAndTransports) {
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  Env env{.workers = &workers, .clock = clock::System()};
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  struct Case {
    const char* name;
    TrustTunnelServer cfg;
    std::string error;  // empty: serves
    size_t addrs;
    size_t tcp = 0;     // how many of them, first, are TCP (the rest are UDP)
  };
  const std::string cert = Pair().cert_pem, key = Pair().key_pem;
  const std::vector<Case> cases = {
      {"no certificate", {.listen = "127.0.0.1:0"}, "disallow using TrustTunnel without certificates config", 0},
      {"client-auth policy without certificate",
       {.listen = "127.0.0.1:0", .client_auth_type = "require-any"},
       "disallow using TrustTunnel without certificates config", 0},
      {"empty network serves TCP",
       {.listen = "127.0.0.1:0,127.0.0.1:0", .certificate = cert, .private_key = key}, "", 2, 2},
      {"upper-case TCP", {.listen = "127.0.0.1:0", .certificate = cert, .private_key = key,
                          .network = {"TCP"}}, "", 1, 1},
      {"TCP and UDP on two addresses",
       {.listen = "127.0.0.1:0,127.0.0.1:0", .certificate = cert, .private_key = key,
        .network = {"TCP", "udp6"}},
       "", 4, 2},
      {"UDP alone", {.listen = "127.0.0.1:0", .certificate = cert, .private_key = key,
                     .network = {"udp"}}, "", 1},
      {"no known transport is refused",
       {.listen = "127.0.0.1:0", .certificate = cert, .private_key = key, .network = {"sctp"}},
       "trusttunnel: network has neither tcp nor udp: sctp", 0},
  };
  for (const auto& c : cases) {
    auto l = Listener::New(env, lc, c.cfg, tunnel, {});
    if (!c.error.empty()) {
      EXPECT_FALSE(l) << c.name;
      if (!l) {
        EXPECT_EQ(l.error().Text(), c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(l) << c.name << ": " << l.error().Text();
    const auto addrs = (*l)->AddrList();
    EXPECT_EQ(addrs.size(), c.addrs) << c.name;
    // The TCP addresses first, then the UDP ones.
    for (size_t i = 0; i < addrs.size(); ++i) {
      EXPECT_EQ(addrs[i]->Network(), i < c.tcp ? "tcp" : "udp") << c.name << " " << i;
    }
    EXPECT_TRUE((*l)->Close());
  }
  // A UDP port in use on the second address: New fails.
  auto busy = net::UDPConn::Listen(workers.Next(), netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  ASSERT_TRUE(busy);
  const auto taken = (*busy)->LocalAddr()->GetAddrPort()->port();
  auto l = Listener::New(env, lc,
                         {.listen = "127.0.0.1:0,127.0.0.1:" + std::to_string(taken),
                          .certificate = cert, .private_key = key, .network = {"tcp", "udp"}},
                         tunnel, {});
  EXPECT_FALSE(l);
  (void)(*busy)->Close();
}

// The `trusttunnel` row of the listeners list: decoding, the record it builds, and Listen.
TEST(TrustTunnelInbound, ParseListenerRow) {
  struct Bad {
    const char* entry;
    const char* error;
  } bad[] = {
      {R"({"type":"trusttunnel","name":"t","private-key":"k"})", "certificate"},
      {R"({"type":"trusttunnel","name":"t","certificate":"c"})", "private-key"},
      {R"({"type":"trusttunnel","name":"t","certificate":"c","private-key":"k","users":[{"username":"a"}]})",
       "password"},
  };
  for (const auto& c : bad) {
    auto r = ParseEntry(c.entry);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
  auto r = ParseEntry(
      R"({"type":"trusttunnel","name":"t","listen":"0.0.0.0","port":"443,8443","certificate":"c",)"
      R"("private-key":"k","users":[{"username":"a","password":"1"},{"username":"a","password":"2"}],)"
      R"("network":["TCP","udp"]})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RawAddress(), "0.0.0.0:443,0.0.0.0:8443");
  EXPECT_EQ((*r)->Address(), "");
  auto cfg = std::dynamic_pointer_cast<inbound::Config<TrustTunnelOption>>((*r)->Config());
  ASSERT_TRUE(cfg);
  auto rec = BuildServer(cfg->Get(), (*r)->RawAddress());
  EXPECT_EQ(rec.String(),
            R"({"enable":true,"listen":"0.0.0.0:443,0.0.0.0:8443","users":{"a":"2"},)"
            R"("certificate":"c","private-key":"k","ech-key":"","network":["TCP","udp"]})");
  // Empty certificate and key decode, and the entry refuses to listen with the server's reason
  // (the rest of its profile applies).
  auto none = ParseEntry(
      R"({"type":"trusttunnel","name":"t","listen":"127.0.0.1","port":"0","certificate":"",)"
      R"("private-key":""})");
  ASSERT_TRUE(none) << none.error().Text();
  runtime::WorkerPool workers{1};
  Env env{.workers = &workers, .clock = clock::System()};
  auto* base = dynamic_cast<inbound::Base*>(none->get());
  ASSERT_TRUE(base);
  base->Attach(env);
  auto st = (*none)->Listen(std::make_shared<testing::RecordingTunnel>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disallow using TrustTunnel without certificates config");
  EXPECT_EQ((*none)->Address(), "");
}

}  // namespace
}  // namespace orvane::listener::trusttunnel
