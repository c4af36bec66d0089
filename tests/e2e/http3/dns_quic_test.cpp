// The DNS over QUIC and DNS over HTTP/3 clients (dns/) against our own DoQ/DoH3 server built on
// the same QUIC and HTTP/3 stack, over loopback: answers, ids, connection reuse and retry,
// certificate checks, and the prefer-h3 race.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/clock/clock.h"
#include "common/net/net_testing.h"
#include "component/dialer/dialer.h"
#include "dns/client.h"
#include "dns/msgutil.h"
#include "tests/e2e/http3/dns_quic_server.h"
#include "tests/e2e/http3/h3_stack.h"
#include "component/dialer/dialer_testing.h"

namespace orvane::dns {
namespace {

using net::nettest::RunCo;
using velora::e2e::DnsQuicServer;
using velora::e2e::TempDir;

Task<Result<Msg>> Ask(ClientPtr c, std::string name, uint16_t id = 0x1234) {
  Msg q;
  q.SetQuestion(name, kTypeA);
  q.header.id = id;
  co_return co_await c->ExchangeContext(context::Background(), q);
}

// Counts the packet sockets its clients open (one per QUIC connection).
class CountingDialer final : public net::Dialer {
 public:
  std::atomic<int> sockets{0};
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override {
    return inner_.DialContext(ctx, network, dest);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override {
    ++sockets;
    return inner_.ListenPacket(ctx, network, address, raddr);
  }

 private:
  component::dialer::Dialer inner_ = component::dialer::NewDialer(component::dialer::testing::WithTestParts());
};

class DnsQuic : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velora::e2e::HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed";
    ASSERT_TRUE(velora::e2e::MakeCerts(dir_));
    auto tls = velora::e2e::OurServerTls(dir_);
    ASSERT_NE(tls, nullptr);
    server_ = std::make_unique<DnsQuicServer>(tls, std::array<uint8_t, 4>{192, 0, 2, 53});
    ASSERT_GT(server_->port(), 0);
  }
  ClientPtr Make(const std::string& net, const std::string& addr,
                 std::map<std::string, std::string> params, bool trust_ca = true,
                 bool prefer_h3 = false) {
    auto trust = std::make_shared<component::ca::TrustStore>();
    if (trust_ca) {
      std::ifstream f(dir_ / "ca.pem");
      std::stringstream ss;
      ss << f.rdbuf();
      EXPECT_TRUE(trust->Add(ss.str()));
    }
    auto env = std::make_shared<ClientEnv>();
    env->trust = trust;
    env->clock = clock::System();
    auto d = dialer_;
    env->dialer = [d](ResolverPtr, const NameServer&) -> net::DialerPtr { return d; };
    NameServer ns{net, addr, nullptr, "", std::move(params)};
    ns.PreferH3 = prefer_h3;
    return Transform({ns}, nullptr, env).front();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  TempDir dir_;
  std::shared_ptr<CountingDialer> dialer_ = std::make_shared<CountingDialer>();
  std::unique_ptr<DnsQuicServer> server_;
};

// Queries share one connection and travel with id 0; the caller gets its own id back; after the
// server closed the connection (as an idle server does) the next query is retried on a new one.
TEST_F(DnsQuic, DoqAnswersReusesAndRecoversTheConnection) {
  auto c = Make("quic", HostPort(), {});
  EXPECT_EQ(c->Address(), HostPort());
  RunCo([&]() -> Task<void> {
    for (uint16_t id : {7, 8, 9}) {
      auto a = co_await Ask(c, "doq.velora.test.", id);
      CO_ASSERT(a.has_value());
      EXPECT_EQ(a->header.id, id);
      EXPECT_EQ(MsgToIP(*a), std::vector{netip::MustParseAddr("192.0.2.53")});
    }
    EXPECT_EQ(server_->doq_connections(), 1);
    server_->CloseConnections();
    auto again = co_await Ask(c, "again.velora.test.");
    EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().Text());
    EXPECT_EQ(server_->doq_connections(), 2);
    c->ResetConnection();
    // The engine's loop goes on after a reset; here it runs a little longer for the close.
    co_await clock::System()->SleepUntil(clock::System()->Now() + std::chrono::milliseconds(200));
  });
  // The reset told the server (CONNECTION_CLOSE) rather than leaving it to time out.
  for (int i = 0; i < 200 && server_->ClosedByClients() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the server's thread
  }
  EXPECT_EQ(server_->ClosedByClients(), 1);
  // Four queries; the one after the close may reach the closing connection first and be asked
  // again on the new one.
  EXPECT_GE(server_->doq_queries(), 4);
  EXPECT_LE(server_->doq_queries(), 5);
  for (auto id : server_->ids()) EXPECT_EQ(id, 0);
  EXPECT_EQ(dialer_->sockets.load(), 2);
}

// A zero-length answer is an error that closes the connection (the next query dials again); a
// query whose context ends while the server keeps silent returns at once, its stream cut.
TEST_F(DnsQuic, DoqEmptyAnswerAndCancelledQuery) {
  auto c = Make("quic", HostPort(), {});
  RunCo([&]() -> Task<void> {
    auto empty = co_await Ask(c, "empty.velora.test.");
    CO_ASSERT(!empty.has_value());
    EXPECT_EQ(empty.error().Text(), "received empty response from " + HostPort());
    auto next = co_await Ask(c, "next.velora.test.");
    EXPECT_TRUE(next.has_value());
    EXPECT_EQ(server_->doq_connections(), 2);

    Msg q;
    q.SetQuestion("silent.velora.test.", kTypeA);
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
    const auto t0 = orvane::clock::System()->Now();
    auto silent = co_await c->ExchangeContext(ctx, q);
    const auto took = orvane::clock::System()->Now() - t0;
    cancel();
    EXPECT_FALSE(silent.has_value());
    EXPECT_LT(took, std::chrono::seconds(2));
    c->ResetConnection();
  });
}

TEST_F(DnsQuic, DoqChecksTheCertificate) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    bool trust_ca;
    bool ok;
  } cases[] = {
      {"trusted", {}, true, true},
      {"untrusted", {}, false, false},
      {"untrusted with skip-cert-verify", {{"skip-cert-verify", "true"}}, false, true},
      {"name-cert-verify with another name", {{"name-cert-verify", "other.example"}}, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Make("quic", HostPort(), tc.params, tc.trust_ca);
    RunCo([&]() -> Task<void> {
      auto a = co_await Ask(c, "cert.velora.test.");
      EXPECT_EQ(a.has_value(), tc.ok) << (a ? "" : a.error().Text());
      if (!a) {
        EXPECT_NE(a.error().Text().find("opening quic connection to " + HostPort()),
                  std::string::npos)
            << a.error().Text();
      }
      c->ResetConnection();
    });
  }
}

// "h3=true": HTTP/3 only, on one connection for several queries, and after a reset in 0-RTT on
// the first connection's ticket; prefer-h3 against a server with no TLS listener: the TLS probe
// fails first, so HTTP/3 is used.
TEST_F(DnsQuic, DohOverHttp3) {
  const std::string url = "https://" + HostPort() + "/dns-query";
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    bool prefer_h3;
    int connections;  // the connections both queries used; 0: not fixed
  } cases[] = {
      {"h3 only", {{"h3", "true"}}, false, 1},
      {"prefer-h3, TLS refused", {}, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int queries = server_->h3_queries();
    const int conns = server_->h3_connections();
    auto c = Make("https", url, tc.params, true, tc.prefer_h3);
    RunCo([&]() -> Task<void> {
      for (uint16_t id : {21, 22}) {
        auto a = co_await Ask(c, "doh3.velora.test.", id);
        EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
        if (!a) co_return;
        EXPECT_EQ(a->header.id, id);
        EXPECT_EQ(MsgToIP(*a), std::vector{netip::MustParseAddr("192.0.2.53")});
      }
      c->ResetConnection();
      if (tc.connections) {
        // The next connection resumes the ticket and sends the query as early data.
        const int early = server_->h3_early();
        auto again = co_await Ask(c, "resumed.velora.test.", 23);
        EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().Text());
        EXPECT_EQ(server_->h3_early(), early + 1);
        c->ResetConnection();
      }
    });
    // Both queries went over HTTP/3 (prefer-h3 may have dialled once more when the TLS refusal
    // came before the QUIC handshake finished).
    EXPECT_EQ(server_->h3_queries(), queries + (tc.connections ? 3 : 2));
    if (tc.connections) {
      EXPECT_EQ(server_->h3_connections() - conns, tc.connections + 1);
    }
  }
  EXPECT_LE(server_->h3_connections(), 4);
  for (auto id : server_->ids()) EXPECT_EQ(id, 0);
}

}  // namespace
}  // namespace orvane::dns
