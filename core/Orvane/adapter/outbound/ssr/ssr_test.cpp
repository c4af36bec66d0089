// The ssr outbound: construction checks, streams through every obfs and protocol to the test
// server (which relays to a loopback echo), the first plaintext being the target address, and
// datagrams both ways through a UDP echo.
#include "adapter/outbound/ssr/ssr.h"

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/protocol_testing.h"
#include "constant/adapter_type.h"
#include "transport/ssr/ssrserver/server.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;
namespace ssrserver = transport::ssr::ssrserver;

ShadowSocksROption Opt(std::string cipher, std::string obfs = "plain",
                       std::string protocol = "origin", uint16_t port = 8388) {
  ShadowSocksROption o;
  o.name = "ssr";
  o.server = "127.0.0.1";
  o.port = port;
  o.password = "pw";
  o.cipher = std::move(cipher);
  o.obfs = std::move(obfs);
  o.protocol = std::move(protocol);
  return o;
}

TEST(ShadowSocksROutbound, ConstructionChecks) {
  struct Case {
    std::string cipher, obfs, protocol, err;  // err empty: built
  };
  std::vector<Case> cases = {
      {"none", "plain", "origin", ""},
      {"AES-128-CFB", "http_simple", "auth_sha1_v4", ""},
      {"aes-128-gcm", "plain", "origin",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"DUMMY", "plain", "origin", "DUMMY is not none or a supported stream cipher in ssr"},
      {"NONE", "plain", "origin",
       "ssr 127.0.0.1:8388 cipher: NONE initialize error: cipher not supported"},
      {"rc4-md5", "tls1.2_ticket_v9", "origin",
       "ssr 127.0.0.1:8388 initialize obfs error: Obfs tls1.2_ticket_v9 not supported"},
      {"rc4-md5", "plain", "auth_chain_c",
       "ssr 127.0.0.1:8388 initialize protocol error: protocol auth_chain_c not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.obfs + " " + c.protocol);
    auto s = NewShadowSocksR(Opt(c.cipher, c.obfs, c.protocol), outbound::testing::TestEnvironment());
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ((*s)->Type(), constant::AdapterType::kShadowsocksR);
      EXPECT_EQ((*s)->Option().cipher, c.cipher == "none" ? "dummy" : c.cipher);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
}

// A loopback echo: every accepted connection sends back what it reads.
Task<std::shared_ptr<net::TCPListener>> StartEcho() {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TCPListener::Listen(ex, Loopback(0), orvane::clock::System());
  EXPECT_TRUE(l);
  std::shared_ptr<net::TCPListener> lp = std::move(*l);
  runtime::Spawn(ex, [lp, ex]() -> Task<void> {
    for (;;) {
      auto c = co_await lp->Accept();
      if (!c) co_return;
      net::ConnPtr conn = *c;
      runtime::Spawn(ex, [c = conn]() -> Task<void> {
        uint8_t b[16384];
        for (;;) {
          auto r = co_await c->Read(b);
          if (!r) break;
          if (!co_await c->Write({b, *r})) break;
        }
        (void)c->Close();
      });
    }
  });
  co_return lp;
}

TEST(ShadowSocksROutbound, StreamsThroughTheServer) {
  struct Case {
    std::string cipher, obfs, protocol, param;
  };
  std::vector<Case> cases = {
      {"none", "plain", "origin", ""},
      {"aes-128-cfb", "tls1.2_ticket_auth", "auth_aes128_sha1", "1:k"},
      {"chacha20-ietf", "http_simple", "auth_chain_a", "2:k"},
      {"aes-256-cfb", "http_post", "auth_chain_b", ""},
      {"rc4-md5", "random_head", "auth_sha1_v4", ""},
      {"xchacha20", "tls1.2_ticket_fastauth", "auth_aes128_md5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.obfs + " " + c.protocol);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto echo_l = co_await StartEcho();
      const uint16_t echo = echo_l->AddrPort().port();
      ssrserver::Config cfg;
      cfg.cipher = c.cipher == "none" ? "dummy" : c.cipher;
      cfg.password = "pw";
      cfg.obfs = c.obfs;
      cfg.protocol = c.protocol;
      cfg.protocol_param = c.param;
      auto server = ssrserver::Server::Start(ex, cfg);
      CO_ASSERT(server.has_value());
      auto opt = Opt(c.cipher, c.obfs, c.protocol, (*server)->Port());
      opt.protocol_param = c.param;
      auto s = NewShadowSocksR(opt, outbound::testing::TestEnvironment());
      CO_ASSERT(s.has_value());
      auto conn = co_await (*s)->DialContext(context::Background(), ToIP("127.0.0.1", echo));
      CO_ASSERT(conn.has_value());
      auto data = net::nettest::Pattern(50000);
      (void)co_await (*conn)->Write(data);
      auto back = co_await net::nettest::ReadFull(**conn, data.size());
      CO_ASSERT(back.has_value());
      EXPECT_TRUE(*back == data);
      EXPECT_EQ((*server)->LastError(), "");
      (void)(*conn)->Close();
      (*server)->Close();
      (void)echo_l->Close();
    });
  }
}

TEST(ShadowSocksROutbound, FirstPlaintextIsTheTargetAddress) {
  RunCo([&]() -> Task<void> {
    auto srv = co_await Server::Start();
    auto s = NewShadowSocksR(Opt("none", "plain", "origin", srv.port),
                             outbound::testing::TestEnvironment());
    CO_ASSERT(s.has_value());
    auto ex = co_await asio::this_coro::executor;
    auto got = std::make_shared<std::string>();
    auto done = Go(ex, [acc = srv.AcceptLater(), got]() -> Task<void> {
      auto c = co_await acc();
      if (!c) co_return;
      auto r = co_await net::nettest::ReadFull(*c, 15);
      if (r) got->assign(r->begin(), r->end());
    });
    auto conn = co_await (*s)->DialContext(context::Background(), To("www.example", 443));
    CO_ASSERT(conn.has_value());
    co_await Join(done);
    EXPECT_EQ(*got, std::string("\x03\x0bwww.example\x01\xbb", 15));
  });
}

TEST(ShadowSocksROutbound, DatagramsBothWays) {
  for (std::string protocol : {"origin", "auth_aes128_md5", "auth_chain_b"}) {
    SCOPED_TRACE(protocol);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // A UDP echo as the target.
      auto echo = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
      CO_ASSERT(echo.has_value());
      net::PacketConnPtr e = *echo;
      runtime::Spawn(ex, [e]() -> Task<void> {
        uint8_t b[2048];
        for (;;) {
          auto r = co_await e->ReadFrom(b);
          if (!r) co_return;
          (void)co_await e->WriteTo({b, r->n}, *r->addr);
        }
      });
      ssrserver::Config cfg;
      cfg.cipher = "aes-128-ctr";
      cfg.password = "pw";
      cfg.protocol = protocol;
      auto server = ssrserver::Server::Start(ex, cfg);
      CO_ASSERT(server.has_value());
      auto opt = Opt("aes-128-ctr", "tls1.2_ticket_auth", protocol, (*server)->Port());
      opt.udp = true;
      auto s = NewShadowSocksR(opt, outbound::testing::TestEnvironment());
      CO_ASSERT(s.has_value());
      const uint16_t echo_port = (*echo)->LocalAddrPort().port();
      auto pc = co_await (*s)->ListenPacketContext(context::Background(),
                                                   ToIP("127.0.0.1", echo_port, true));
      CO_ASSERT(pc.has_value());
      auto payload = net::nettest::Pattern(100);
      auto to = netip::UDPAddrFrom(Loopback(echo_port));
      auto w = co_await (*pc)->WriteTo(payload, *to);
      CO_ASSERT(w.has_value());
      EXPECT_EQ(*w, 100u);
      uint8_t b[2048];
      auto r = co_await (*pc)->ReadFrom(b);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(std::vector<uint8_t>(b, b + r->n), payload);
      EXPECT_EQ(r->addr->String(), to->String());
      (void)(*pc)->Close();
      (void)e->Close();
      (*server)->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
