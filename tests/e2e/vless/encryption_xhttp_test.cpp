// The vless outbound, built by the proxy parser, with VLESS Encryption and over XHTTP, against the
// test-side servers of vless_server_testing.h (built from transport/vless, the encryption server
// and the XHTTP server handler): streams in every xor mode with 1-RTT and 0-RTT, a restarted
// server that no longer knows the ticket, the three XHTTP modes over HTTP/2 and HTTP/1.1 with our
// TLS and over HTTP/2 in the clear, and the refused HTTP/3 paths.
#include "adapter/outbound/vless/vless.h"
#include "tests/e2e/outbound/interop_testing.h"
#include "tests/e2e/vless/vless_server_testing.h"

namespace orvane::e2e {
namespace {

using namespace interop;
using namespace vless_testing;
using adapter::outbound::Vless;
using velora::e2e::TempDir;

std::string VlessMap(int port, const std::string& extra) {
  return R"({"name":"v","type":"vless","server":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"uuid":")" + vision_testing::kUser + R"(")" + extra + "}";
}

// The outbound of a configuration entry and the proxy that dials through it.
struct Built {
  std::shared_ptr<Vless> out;
  constant::ProxyPtr proxy;
};
Built Build(const std::string& json, const std::string& ca_pem = "") {
  adapter::ParseEnv env = adapter::testing::TestParseEnv();
  auto ob = adapter::outbound::testing::TestEnvironment();
  if (!ca_pem.empty()) {
    ob->trust = std::make_shared<component::ca::TrustStore>();
    EXPECT_TRUE(ob->trust->Add(vision_testing::ReadText(ca_pem)));
  }
  auto opt = adapter::outbound::DecodeOption<adapter::outbound::VlessOption>(
      boost::json::parse(json).as_object(), {});
  EXPECT_TRUE(opt) << opt.error().Text();
  if (!opt) return {};
  auto v = adapter::outbound::NewVless(std::move(*opt), ob);
  EXPECT_TRUE(v) << v.error().Text();
  if (!v) return {};
  return {*v, adapter::NewProxy(*v, env.proxy)};
}

TEST(VlessEncryptionOutbound, EveryXorModeWithOneAndZeroRtt) {
  for (const std::string mode : {"native", "xorpub", "random"}) {
    for (const bool zero_rtt : {false, true}) {
      SCOPED_TRACE(mode + (zero_rtt ? " 0-RTT" : " 1-RTT"));
      const auto set = NewEncryptionSettings(mode, zero_rtt);
      TestServer srv;
      ASSERT_TRUE(srv.StartEncrypted(set.server));
      auto b = Build(VlessMap(srv.port, R"(,"encryption":")" + set.client + R"(")"));
      ASSERT_TRUE(b.out && b.out->Encryption());
      auto v = b.out;
      auto p = &b.proxy;
      EXPECT_EQ(v->Encryption()->XorMode(), mode == "native" ? 0u : mode == "xorpub" ? 1u : 2u);
      WithEcho([&](const Echo& e) -> Task<void> {
        // The first stream runs the full handshake; with 0-RTT it leaves a ticket that the
        // following ones send their first data under.
        for (int i = 0; i < 3; ++i) {
          auto s = co_await TcpRoundTrip(*p, e.tcp_port);
          EXPECT_TRUE(s) << i << ": " << Err(s);
          EXPECT_EQ(v->Encryption()->HasUsableTicket(), zero_rtt) << i;
        }
      });
      EXPECT_EQ(srv.Errors(), std::vector<std::string>{});
    }
  }
}

// A server that does not know the ticket (a new server instance on the same port): the 0-RTT
// stream fails with "new handshake needed" and spends the ticket; the next stream runs a full
// handshake and gets through.
TEST(VlessEncryptionOutbound, UnknownTicketLeadsToNewHandshake) {
  const auto set = NewEncryptionSettings("native", true);
  auto first = std::make_unique<TestServer>();
  ASSERT_TRUE(first->StartEncrypted(set.server));
  const uint16_t port = first->port;
  auto b = Build(VlessMap(port, R"(,"encryption":")" + set.client + R"(")"));
  ASSERT_TRUE(b.out && b.out->Encryption());
  auto v = b.out;
  auto p = &b.proxy;
  WithEcho([&](const Echo& e) -> Task<void> {
    EXPECT_EQ(Err(co_await TcpRoundTrip(*p, e.tcp_port)), "");
    EXPECT_TRUE(v->Encryption()->HasUsableTicket());
  });
  first.reset();
  // The same keys on the same port, without the first server's tickets.
  TestServer second;
  auto e = enc::NewServer(set.server, clock::System(), second.io.get_executor());
  ASSERT_TRUE(e && *e);
  second.decryption = *e;
  auto l = net::TCPListener::Listen(second.io.get_executor(), Loopback(port), orvane::clock::System());
  ASSERT_TRUE(l) << "port " << port << " taken meanwhile";
  second.l = std::move(*l);
  runtime::Spawn(second.io.get_executor(),
                 vision_testing::AcceptLoop(second.l,
                                            [d = second.decryption, s = second.sessions](
                                                net::ConnPtr c) { return ServeEncrypted(c, d, s); }),
                 "second server");
  ASSERT_TRUE(second.Run());
  WithEcho([&](const Echo& e) -> Task<void> {
    auto refused = co_await TcpRoundTrip(*p, e.tcp_port);
    EXPECT_NE(Err(refused).find("new handshake needed"), std::string::npos) << Err(refused);
    EXPECT_FALSE(v->Encryption()->HasUsableTicket());
    EXPECT_EQ(Err(co_await TcpRoundTrip(*p, e.tcp_port)), "");
    EXPECT_TRUE(v->Encryption()->HasUsableTicket());
  });
}

TEST(VlessXhttpOutbound, ThreeModesOverHttp2AndHttp11) {
  TempDir dir;
  ASSERT_TRUE(velora::e2e::MakeCerts(dir));
  struct Carrier {
    std::string name;
    bool tls;
    std::string alpn;  // the alpn key ("" for none)
  };
  for (const Carrier& k : std::vector<Carrier>{{"h2+tls", true, ""},
                                               {"http/1.1+tls", true, R"(["http/1.1"])"},
                                               {"h2 cleartext", false, ""}}) {
    for (const std::string mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(k.name + " " + mode);
      xhttp::Config cfg;
      cfg.Path = "/xh";
      TestServer srv;
      ASSERT_TRUE(srv.StartXhttp(cfg, k.tls ? LeafServerConfig(dir) : nullptr));
      std::string extra = R"(,"network":"xhttp","xhttp-opts":{"path":"/xh","mode":")" + mode +
                          R"(","reuse-settings":{"h-keep-alive-period":-1}})";
      if (k.tls) extra += R"(,"tls":true,"servername":"localhost")";
      if (!k.alpn.empty()) extra += R"(,"alpn":)" + k.alpn;
      auto b = Build(VlessMap(srv.port, extra), dir / "ca.pem");
      ASSERT_TRUE(b.out && b.out->XHTTPClient());
      EXPECT_EQ(b.out->XHTTPClient()->Mode(), mode);
      auto p = &b.proxy;
      WithEcho([&](const Echo& e) -> Task<void> {
        for (int i = 0; i < 2; ++i) {
          auto s = co_await TcpRoundTrip(*p, e.tcp_port);
          EXPECT_TRUE(s) << i << ": " << Err(s);
        }
        // Closing the outbound closes its XHTTP client and the HTTP connections it keeps.
        EXPECT_TRUE(b.out->Close());
      });
      EXPECT_EQ(srv.Errors(), std::vector<std::string>{});
    }
  }
}

// The engine's tunnel sends the VLESS request alone first (an empty write) when the client has
// not spoken yet, and the data later: each mode carries the stream all the same.
TEST(VlessXhttpOutbound, RequestAloneBeforeTheData) {
  for (const std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    TestServer srv;
    xhttp::Config cfg;
    ASSERT_TRUE(srv.StartXhttp(cfg, nullptr));
    auto b = Build(VlessMap(srv.port, R"(,"network":"xhttp","xhttp-opts":{"mode":")" + mode +
                                          R"(","reuse-settings":{"h-keep-alive-period":-1}})"));
    ASSERT_TRUE(b.out);
    WithEcho([&](const Echo& e) -> Task<void> {
      auto c = co_await b.proxy->DialContext(context::Background(), Target(e.tcp_port, false));
      EXPECT_TRUE(c) << Err(c ? Status(Ok()) : Status(Fail(c.error())));
      if (!c) co_return;
      (void)(*c)->SetDeadline(clock::System()->Now() + 10s);
      EXPECT_TRUE(co_await (*c)->Write({}));
      auto timer = clock::System()->NewTimer(co_await asio::this_coro::executor);
      co_await timer->Wait(clock::System()->Now() + 100ms);
      const Bytes data = Pattern(3000, 3);
      EXPECT_TRUE(co_await (*c)->Write(data));
      Bytes got(data.size());
      size_t n = 0;
      while (n < got.size()) {
        auto r = co_await (*c)->Read(std::span<uint8_t>(got).subspan(n));
        if (!r) {
          ADD_FAILURE() << "read: " << r.error().Text();
          break;
        }
        n += *r;
      }
      EXPECT_EQ(got, data);
      (void)(*c)->Close();
      EXPECT_TRUE(b.out->Close());
    });
    EXPECT_EQ(srv.Errors(), std::vector<std::string>{});
  }
}

// VLESS Encryption inside XHTTP: the handshake runs on the XHTTP connection.
TEST(VlessXhttpOutbound, EncryptionOverXhttp) {
  const auto set = NewEncryptionSettings("xorpub", true);
  TestServer srv;
  auto d = enc::NewServer(set.server, clock::System(), srv.io.get_executor());
  ASSERT_TRUE(d && *d);
  srv.decryption = *d;
  auto ex = srv.io.get_executor();
  auto h = xhttp::NewServerHandler(
      xhttp::Config{},
      [ex, d = srv.decryption, s = srv.sessions](net::ConnPtr c) {
        runtime::Spawn(ex, ServeEncrypted(c, d, s), "xhttp encrypted");
      },
      nullptr, clock::System());
  ASSERT_TRUE(h);
  srv.handler = *h;
  srv.l = ListenLoopback(ex, [hh = srv.handler, s = srv.sessions](net::ConnPtr c) {
    return ServeXhttp(c, hh, nullptr, s);
  });
  ASSERT_TRUE(srv.Run());
  auto b = Build(VlessMap(srv.port, R"(,"network":"xhttp","xhttp-opts":{"mode":"stream-up",)"
                                    R"("reuse-settings":{"h-keep-alive-period":-1}},)"
                                    R"("encryption":")" + set.client + R"(")"));
  ASSERT_TRUE(b.out);
  WithEcho([&](const Echo& e) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Err(co_await TcpRoundTrip(b.proxy, e.tcp_port)), "") << i;
    }
    EXPECT_TRUE(b.out->Encryption()->HasUsableTicket());
    EXPECT_TRUE(b.out->Close());
  });
  EXPECT_EQ(srv.Errors(), std::vector<std::string>{});
}

// HTTP/3 is refused at every dial without TLS and with a camouflage mode.
TEST(VlessXhttpOutbound, Http3Refused) {
  const std::string reality =
      R"(,"client-fingerprint":"chrome","reality-opts":{"public-key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})";
  struct Case {
    std::string extra, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "xhttp HTTP/3 requires TLS"},
           {R"(,"tls":true)" + reality, "xhttp HTTP/3 does not support REALITY"},
       }) {
    auto p = Parse(VlessMap(1, R"(,"network":"xhttp","alpn":["h3"])" + c.extra));
    ASSERT_TRUE(p) << c.extra << ": " << p.error().Text();
    WithEcho([&](const Echo& e) -> Task<void> {
      auto s = co_await TcpRoundTrip(*p, e.tcp_port, 5s);
      EXPECT_NE(Err(s).find(c.want), std::string::npos) << c.extra << ": " << Err(s);
    });
  }
}

}  // namespace
}  // namespace orvane::e2e
