// JLS over our QUIC on loopback: a client that proves a user is served by the listener (its
// certificate unchecked, the user known to the server's connection); a plain QUIC client and a
// JLS client with the wrong password are passed on to the upstream, a plain QUIC server behind
// the listener, which serves the plain client transparently; the JLS client then finds an
// ordinary server and gives up with the authentication error, or fails its certificate check.
#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "component/tls/client/jls.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::transport::quic::endpoint {
namespace {

using namespace endpointtest;
using net::nettest::RunCo;
namespace tc = component::tls::client;

struct Setup {
  std::shared_ptr<net::UDPConn> front, back;  // the JLS listener's socket, the upstream's
  std::shared_ptr<Listener> jls, upstream;
};

Result<Setup> Start(const net::Executor& ex, size_t max_relays = 1024) {
  Setup s;
  auto front = ListenLoopbackUdp(ex);
  auto back = ListenLoopbackUdp(ex);
  if (!front || !back) return Fail("no sockets");
  s.front = *front;
  s.back = *back;
  auto tls = TestServerTls();
  auto jls = std::make_shared<tc::JlsServerConfig>();
  jls->users = {{"bob", "other"}, {"alice", "secret"}};
  auto jls_tls = std::make_shared<tc::QuicServerConfig>(*tls);
  jls_tls->jls = jls;
  auto up = std::make_shared<JlsUpstream>();
  const auto upstream_addr = s.back->LocalAddr();
  up->open = [upstream_addr](const net::Executor& ex) -> net::Task<Result<JlsUpstream::Opened>> {
    auto pc = ListenLoopbackUdp(ex);
    if (!pc) co_return Fail(pc.error());
    co_return JlsUpstream::Opened{*pc, upstream_addr};
  };
  up->clock = clock::System();
  up->max_relays = max_relays;
  auto options = [](std::shared_ptr<const tc::QuicServerConfig> t) {
    return [t] {
      ServerOptions o;
      o.tls = t;
      o.params = FlowControlParams(1 << 20, 1 << 18, 1 << 18, 16);
      o.clock = clock::System();
      return o;
    };
  };
  s.jls = Listen(s.front, options(jls_tls), nullptr, up);
  s.upstream = Listen(s.back, options(tls));
  return s;
}

ClientOptions Client(std::optional<tc::JlsUser> user, bool skip_verify) {
  ClientOptions o;
  auto tls = TestClientTls();
  auto ca = std::make_shared<component::ca::ClientConfig>(*tls->tls);
  ca->insecure_skip_verify = skip_verify;
  // A pool that trusts nobody: a certificate check then fails on the certificate itself.
  if (!ca->roots) ca->roots = std::make_shared<component::ca::CertPool>();
  tls->tls = ca;
  tls->jls = std::move(user);
  o.tls = tls;
  o.params = FlowControlParams(1 << 20, 1 << 18, 1 << 18, 16);
  o.clock = clock::System();
  return o;
}

TEST(QuicJls, AUserIsServedWithoutACertificateCheck) {
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto s = Start(ex);
    CO_ASSERT(s.has_value());
    auto pc = ListenLoopbackUdp(ex);
    CO_ASSERT(pc.has_value());
    // The certificate names no host and is trusted by nobody: only JLS lets it pass.
    const tc::JlsUser alice{"alice", "secret"};
    auto c = co_await Dial(*pc, s->front->LocalAddr(), Client(alice, false));
    CO_ASSERT(c.has_value());
    auto served = co_await s->jls->Accept();
    CO_ASSERT(served.has_value());
    EXPECT_EQ((*served)->State().jls_user, "alice");
    EXPECT_EQ((*c)->State().jls_user, "");
    (void)(*c)->CloseWithError(0, "");
    (void)s->jls->Close();
    (void)s->upstream->Close();
    (void)(*pc)->Close();
    (void)s->front->Close();
    (void)s->back->Close();
  });
}

TEST(QuicJls, OthersReachTheUpstream) {
  struct Case {
    const char* name;
    std::optional<tc::JlsUser> user;
    bool skip_verify;
    std::string error;  // empty: the upstream serves the echo
  } cases[] = {
      {"plain QUIC client", std::nullopt, true, ""},
      {"wrong password, upstream certificate accepted", tc::JlsUser{"alice", "guess"}, true,
       "tls: jls authentication failed"},
      {"unknown user, upstream certificate not trusted", tc::JlsUser{"carol", "secret"}, false, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> net::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto s = Start(ex);
      CO_ASSERT(s.has_value());
      if (c.error.empty()) {
        runtime::Spawn(ex, [l = s->upstream] { return EchoFirstStream(*l); }, "upstream echo");
      }
      auto pc = ListenLoopbackUdp(ex);
      CO_ASSERT(pc.has_value());
      auto conn = co_await Dial(*pc, s->front->LocalAddr(), Client(c.user, c.skip_verify));
      if (c.error.empty()) {
        CO_ASSERT(conn.has_value());
        auto st = co_await (*conn)->OpenStream();
        CO_ASSERT(st.has_value());
        const std::string ping = "through the upstream";
        CO_ASSERT((co_await (*st)->Write(net::nettest::AsBytes(ping))).has_value());
        auto got = co_await ReadToEnd(**st);
        EXPECT_EQ(std::string(got.begin(), got.end()), ping);
        (void)(*conn)->CloseWithError(0, "");
      } else {
        CO_ASSERT(!conn.has_value());
        EXPECT_NE(conn.error().Text().find(c.error), std::string::npos) << conn.error().Text();
      }
      (void)s->jls->Close();
      (void)s->upstream->Close();
      (void)(*pc)->Close();
      (void)s->front->Close();
      (void)s->back->Close();
    });
  }
}

// Strangers passed on from many addresses hold at most max_relays relays (a socket and a task
// each): a new one ends the relay quiet the longest, and every newcomer still reaches the upstream.
TEST(QuicJls, RelaysAreBoundedAndNewcomersStillReachTheUpstream) {
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto s = Start(ex, 2);
    CO_ASSERT(s.has_value());
    std::vector<std::shared_ptr<net::UDPConn>> sockets;
    std::vector<ConnectionPtr> conns;
    size_t most = 0;
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      auto pc = ListenLoopbackUdp(ex);
      CO_ASSERT(pc.has_value());
      sockets.push_back(*pc);
      auto conn = co_await Dial(*pc, s->front->LocalAddr(), Client(std::nullopt, true));
      CO_ASSERT(conn.has_value());
      conns.push_back(*conn);
      most = std::max(most, s->jls->Stats().jls_relays);
    }
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, 2u);
    for (auto& c : conns) (void)c->CloseWithError(0, "");
    (void)s->jls->Close();
    (void)s->upstream->Close();
    for (auto& pc : sockets) (void)pc->Close();
    (void)s->front->Close();
    (void)s->back->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
