// Our VLESS server against our own clients, for what v2ray 4.34 does not speak: the Vision flow
// (our vless outbound over TLS, carrying openssl s_client to openssl s_server; inner TLS 1.3 with
// AES-128-GCM switches both directions to the raw connection), VLESS Encryption over plain TCP
// (the encryption client and the VLESS client framing) and the XHTTP carrier in each mode (the
// XHTTP client and the VLESS client framing), alone and beside a websocket route.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "constant/inbound_type.h"
#include "listener/vless/server.h"
#include "tests/e2e/outbound/interop_testing.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/encryption_testing.h"
#include "transport/websocket/websocket.h"
#include "transport/xhttp/client.h"

namespace velora::e2e::servers {
namespace {

using listen::Engine;
using listen::Origin;
using net::Task;
using net::nettest::RunCo;
namespace asio = boost::asio;
namespace vl = transport::vless;
namespace enc = transport::vless::encryption;
namespace xhttp = transport::xhttp;

constexpr const char* kUser = "8b9c0d1e-2f30-4142-8354-657687980a1b";

listener::vless::ListenerPtr Open(Engine& engine, listener::config::VlessServer cfg, int* port,
                                  std::chrono::milliseconds handshake_timeout =
                                      listener::vless::kHandshakeTimeout) {
  listener::vless::ListenerPtr l;
  *port = OnFreePort([&](int p) {
    cfg.listen = "127.0.0.1:" + std::to_string(p);
    auto s = listener::vless::Listener::New(engine.Env(), engine.lc, cfg, engine.tunnel, {},
                                           handshake_timeout);
    if (!s) return false;
    l = *s;
    return true;
  });
  return l;
}

// GET /ok through a VLESS stream to the origin; the answer's body.
Task<std::string> Get(net::ConnPtr carrier, int origin) {
  auto dst = *vl::DomainDst("127.0.0.1", uint16_t(origin), false);
  dst.addr_type = vl::kAtypIPv4;
  dst.addr = {127, 0, 0, 1};
  auto v = std::make_shared<vl::Conn>(carrier, utils::UUIDMap(kUser).bytes, nullptr, dst);
  const std::string req = "GET /ok HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (!co_await v->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) co_return "";
  std::string got;
  std::vector<uint8_t> b(4096);
  while (got.find("hello") == std::string::npos) {
    auto n = co_await v->Read(b);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (void)v->Close();
  auto at = got.find("\r\n\r\n");
  co_return at == std::string::npos ? got : got.substr(at + 4);
}

TEST(VlessServerSelf, DecryptionOverPlainTcp) {
  Engine engine;
  Origin origin(engine.workers);
  auto kp = enc::testing::MlkemPair();
  int port = 0;
  auto l = Open(engine,
                {.enable = true, .users = {{"eve", kUser, ""}},
                 .decryption = "mlkem768x25519plus.native.600s." + kp.server},
                &port, std::chrono::seconds(1));
  ASSERT_TRUE(l);
  auto cl = enc::NewClient("mlkem768x25519plus.native.0rtt." + kp.client, clock::System());
  ASSERT_TRUE(cl) << cl.error().Text();
  RunCo([&]() -> Task<void> {
    // The first connection runs the full handshake, the second one the 0-RTT ticket.
    for (int i = 0; i < 2; ++i) {
      auto c = co_await net::DialTCP(context::Background(),
                                     netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
      CO_ASSERT(c);
      auto e = co_await (*cl)->Handshake(*c);
      CO_ASSERT(e);
      EXPECT_EQ(co_await Get(*e, origin.Port()), "hello");
    }
    // A plain VLESS request is not served by a decrypting server.
    auto c = co_await net::DialTCP(context::Background(),
                                   netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
    CO_ASSERT(c);
    EXPECT_NE(co_await Get(*c, origin.Port()), "hello");
  });
  ASSERT_TRUE(engine.tunnel->WaitFor(2));
  EXPECT_EQ(engine.tunnel->Records()[0]->in_user, "eve");
  EXPECT_EQ(engine.tunnel->Records()[0]->type, constant::Type::kVless);
}

xhttp::TransportMaker Maker(int port, std::vector<std::string> alpn) {
  return [port, alpn] {
    xhttp::DialRawFunc dial = [port](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTCP(
          ctx, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
    xhttp::WrapTLSFunc wrap = [](const context::Context&, net::ConnPtr c,
                                 bool) -> Task<Result<net::ConnPtr>> { co_return c; };
    return xhttp::NewTransport(dial, wrap, alpn, -std::chrono::seconds(1), {clock::System()});
  };
}

TEST(VlessServerSelf, XhttpEveryModeOverBothVersions) {
  Engine engine;
  Origin origin(engine.workers);
  int port = 0;
  auto l = Open(engine,
                {.enable = true, .users = {{"xh", kUser, ""}},
                 .xhttp_config = {.path = "/xh", .host = "example.test"}, .allow_insecure = true},
                &port);
  ASSERT_TRUE(l);
  size_t served = 0;
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"h2", "http/1.1"}) {
      SCOPED_TRACE(mode + " over " + alpn);
      RunCo([&]() -> Task<void> {
        xhttp::Config cfg;
        cfg.Path = "/xh";
        cfg.Host = "example.test";
        cfg.Mode = mode;
        auto client = xhttp::Client::New(cfg, Maker(port, {alpn}), nullptr, false, clock::System());
        CO_ASSERT(client);
        auto c = co_await (*client)->Dial(context::Background());
        CO_ASSERT(c);
        EXPECT_EQ(co_await Get(*c, origin.Port()), "hello");
        (void)(*client)->Close();
        co_await net::nettest::Sleep(std::chrono::milliseconds(50));
      });
      EXPECT_TRUE(engine.tunnel->WaitFor(++served));
    }
  }
  EXPECT_EQ(engine.tunnel->Records().back()->in_user, "xh");
  // A raw VLESS request on the XHTTP port is not served as VLESS.
  RunCo([&]() -> Task<void> {
    auto c = co_await net::DialTCP(context::Background(),
                                   netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
    CO_ASSERT(c);
    EXPECT_NE(co_await Get(*c, origin.Port()), "hello");
  });
  EXPECT_EQ(engine.tunnel->Count(), served);
}

// XHTTP and the websocket route on one listener: XHTTP over HTTP/2 and HTTP/1.1, and a VLESS
// request carried by a websocket upgrade at the route's path, all on the same port.
TEST(VlessServerSelf, XhttpAndWebsocketShareAListener) {
  Engine engine;
  Origin origin(engine.workers);
  int port = 0;
  auto l = Open(engine,
                {.enable = true, .users = {{"both", kUser, ""}}, .ws_path = "/ws",
                 .xhttp_config = {.path = "/xh", .host = "example.test"}, .allow_insecure = true},
                &port);
  ASSERT_TRUE(l);
  size_t served = 0;
  for (std::string alpn : {"h2", "http/1.1"}) {
    SCOPED_TRACE("xhttp over " + alpn);
    RunCo([&]() -> Task<void> {
      xhttp::Config cfg;
      cfg.Path = "/xh";
      cfg.Host = "example.test";
      cfg.Mode = "stream-one";
      auto client = xhttp::Client::New(cfg, Maker(port, {alpn}), nullptr, false, clock::System());
      CO_ASSERT(client);
      auto c = co_await (*client)->Dial(context::Background());
      CO_ASSERT(c);
      EXPECT_EQ(co_await Get(*c, origin.Port()), "hello");
      (void)(*client)->Close();
      co_await net::nettest::Sleep(std::chrono::milliseconds(50));
    });
    EXPECT_TRUE(engine.tunnel->WaitFor(++served));
  }
  for (std::string path : {"/ws", "/elsewhere"}) {
    SCOPED_TRACE("websocket at " + path);
    RunCo([&]() -> Task<void> {
      auto raw = co_await net::DialTCP(
          context::Background(), netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
      CO_ASSERT(raw);
      transport::websocket::WebsocketConfig wc{.host = "127.0.0.1", .port = std::to_string(port),
                                               .path = path, .clock = clock::System()};
      auto ws = co_await transport::websocket::StreamWebsocketConn(context::Background(), *raw, wc);
      if (path == "/ws") {
        CO_ASSERT(ws);
        EXPECT_EQ(co_await Get(*ws, origin.Port()), "hello");
      } else {
        EXPECT_FALSE(ws) << "an upgrade elsewhere is XHTTP's, which has no such path";
      }
    });
  }
  EXPECT_TRUE(engine.tunnel->WaitFor(++served));
  // A kept-alive connection whose first request was XHTTP's may still upgrade at the path.
  RunCo([&]() -> Task<void> {
    auto raw = co_await net::DialTCP(
        context::Background(), netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
    CO_ASSERT(raw);
    for (int i = 0; i < 2; ++i) {
      const std::string first = "GET /nothing-here HTTP/1.1\r\nHost: example.test\r\n\r\n";
      CO_ASSERT(co_await (*raw)->Write({reinterpret_cast<const uint8_t*>(first.data()), first.size()}));
      // The whole answer, byte by byte, so that nothing of the upgrade's answer is read here.
      std::string head;
      uint8_t c = 0;
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await (*raw)->Read({&c, 1});
        CO_ASSERT(n && *n == 1);
        head.push_back(static_cast<char>(c));
      }
      EXPECT_TRUE(head.starts_with("HTTP/1.1 404")) << head;
      const auto at = head.find("Content-Length: ");
      CO_ASSERT(at != std::string::npos);
      for (int left = std::stoi(head.substr(at + 16)); left > 0; --left) {
        auto n = co_await (*raw)->Read({&c, 1});
        CO_ASSERT(n && *n == 1);
      }
    }
    transport::websocket::WebsocketConfig wc{.host = "127.0.0.1", .port = std::to_string(port),
                                             .path = "/ws", .clock = clock::System()};
    auto ws = co_await transport::websocket::StreamWebsocketConn(context::Background(), *raw, wc);
    CO_ASSERT(ws);
    EXPECT_EQ(co_await Get(*ws, origin.Port()), "hello");
  });
  EXPECT_TRUE(engine.tunnel->WaitFor(++served));
  EXPECT_EQ(engine.tunnel->Count(), served);
  EXPECT_EQ(engine.tunnel->Records().back()->in_user, "both");
}

// The entry that s_client connects to: each connection is carried by the vless outbound to the
// inner port; the outbound's Vision connections are kept for inspection.
struct Entry {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<net::TCPListener> l;
  std::mutex mu;
  std::vector<std::shared_ptr<vl::vision::Conn>> visions;
  int port = 0;

  bool Start(constant::ProxyPtr proxy, uint16_t inner) {
    auto e = net::TCPListener::Listen(io.get_executor(), orvane::e2e::interop::Loopback(0), orvane::clock::System());
    if (!e) return false;
    l = std::move(*e);
    port = l->AddrPort().port();
    runtime::Spawn(io.get_executor(), [](Entry* self, constant::ProxyPtr p, uint16_t inner) -> Task<void> {
      for (;;) {
        auto c = co_await self->l->Accept(self->io.get_executor());
        if (!c) co_return;
        runtime::Spawn(self->io.get_executor(), [](Entry* self, net::ConnPtr c, constant::ProxyPtr p,
                                                   uint16_t inner) -> Task<void> {
          auto out = co_await p->DialContext(context::Background(),
                                             orvane::e2e::interop::Target(inner, false));
          if (!out) {
            (void)c->Close();
            co_return;
          }
          if (auto v = net::FindCapability<vl::vision::Conn>(*out)) {
            std::lock_guard lk(self->mu);
            self->visions.push_back(v);
          }
          co_await net::wrap::Relay(c, *out, orvane::clock::System());
        }(self, *c, p, inner), "entry conn");
      }
    }(this, std::move(proxy), inner), "entry");
    thread = std::thread([this] { io.run(); });
    return true;
  }
  ~Entry() {
    asio::post(io, [this] {
      if (l) (void)l->Close();
    });
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(VlessServerSelf, VisionSwitchesInnerTls13ToRaw) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  std::string file(256 << 10, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 7 + i / 251);
  WriteFile(dir / "big.bin", file);
  Engine engine;
  int port = 0;
  auto l = Open(engine,
                {.enable = true, .users = {{"vis", kUser, "xtls-rprx-vision"}},
                 .certificate = listen::ReadFile(dir / "leaf.chain.pem"),
                 .private_key = listen::ReadFile(dir / "leaf.key")},
                &port);
  ASSERT_TRUE(l);
  int inner = 0;
  Child srv = StartPeer(
      [&](int p) {
        return Child({"sh", "-c", "cd " + dir.path.string() + " && exec openssl s_server -accept " +
                                      std::to_string(p) +
                                      " -cert leaf.pem -key leaf.key -WWW -http_server_binmode"
                                      " -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256"},
                     dir / "s_server.log");
      },
      &inner);
  ASSERT_GT(inner, 0);
  auto proxy = orvane::e2e::interop::Parse(
      R"({"name":"v","type":"vless","server":"127.0.0.1","port":)" + std::to_string(port) +
          R"(,"uuid":")" + kUser +
          R"(","flow":"xtls-rprx-vision","tls":true,"servername":"localhost"})",
      dir / "ca.pem");
  ASSERT_TRUE(proxy) << proxy.error().Text();
  Entry entry;
  ASSERT_TRUE(entry.Start(*proxy, uint16_t(inner)));
  const std::string cmd =
      "printf 'GET /big.bin HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect "
      "127.0.0.1:" + std::to_string(entry.port) +
      " -servername localhost -brief -ign_eof -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 > " +
      (dir / "s_client.out") + " 2> " + (dir / "s_client.err");
  EXPECT_EQ(Sh(cmd), 0) << listen::ReadFile(dir / "s_client.err");
  const std::string got = listen::ReadFile(dir / "s_client.out");
  EXPECT_TRUE(got.size() >= file.size() &&
              got.compare(got.size() - file.size(), file.size(), file) == 0)
      << got.size() << " bytes received";
  ASSERT_TRUE(engine.tunnel->WaitFor(1));
  EXPECT_EQ(engine.tunnel->Records()[0]->in_user, "vis");
  std::lock_guard lk(entry.mu);
  ASSERT_EQ(entry.visions.size(), 1u);
  // The client reads raw only after our server said so, and writes raw after its own switch,
  // which our server must follow for the request to have reached s_server.
  EXPECT_TRUE(entry.visions[0]->ReadSwitchedDirect());
  EXPECT_TRUE(entry.visions[0]->WriteSwitchedDirect());
}

}  // namespace
}  // namespace velora::e2e::servers
