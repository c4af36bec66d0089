// The gost-plugin of the ss outbound against a scripted server of ours: the carrier is upgraded
// to a WebSocket, by default with one smux stream inside, and the ss stream runs in it.
#include "adapter/outbound/protocol_testing.h"
#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "common/net/wrap/websocket.h"
#include "transport/gost/relay.h"
#include "transport/mux/session.h"
#include "transport/websocket/websocket.h"
#include "adapter/outbound/outbound_testing.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;
using net::nettest::ReadFull;

// The server end of the upgrade: the request head, then 101 with the accept key.
Task<net::ConnPtr> AcceptUpgrade(net::ConnPtr raw, std::string* head) {
  auto bio = net::wrap::BufferedConn::New(raw);
  std::string h;
  std::array<uint8_t, 1> ch;
  while (h.size() < 4 || h.compare(h.size() - 4, 4, "\r\n\r\n") != 0) {
    auto r = co_await bio->Read(ch);
    if (!r) co_return nullptr;
    h.push_back(static_cast<char>(ch[0]));
  }
  *head = h;
  auto k = h.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) co_return nullptr;
  std::string key = h.substr(k + 19, h.find("\r\n", k) - k - 19);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: " +
      net::wrap::GetWebSocketSecAccept(key) + "\r\n\r\n";
  if (!co_await bio->Write(AsBytes(answer))) co_return nullptr;
  co_return std::make_shared<transport::websocket::WebsocketConn>(bio,
                                                                  transport::websocket::Role::kServer,
                                                                  orvane::clock::System());
}

TEST(GostPlugin, CarriesTheSsStream) {
  auto server_cipher = transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "pw");
  ASSERT_TRUE(server_cipher);
  for (bool mux : {true, false}) {
    SCOPED_TRACE(mux ? "mux" : "websocket only");
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      std::string head;
      std::vector<uint8_t> header, payload;
      auto script = Go(ex, [&, accept = srv.AcceptLater()]() -> Task<void> {
        auto raw = co_await accept();
        if (!raw) co_return;
        auto ws = co_await AcceptUpgrade(raw, &head);
        if (!ws) co_return;
        net::ConnPtr carrier = ws;
        transport::mux::SessionPtr session;
        if (mux) {
          session = transport::mux::Session::New(ws, transport::mux::Wire::kSmux1, false,
                                                 transport::gost::RelayMuxConfig(orvane::clock::System()));
          auto st = co_await session->Accept();
          if (!st) co_return;
          carrier = *st;
        }
        auto ss = (*server_cipher)->StreamConn(carrier);
        auto h = co_await ReadFull(*ss, 7);
        if (h) header = *h;
        auto p = co_await ReadFull(*ss, 5);
        if (p) payload = *p;
        (void)co_await ss->Write(AsBytes("world"));
        uint8_t rest[16];
        (void)co_await ss->Read(rest);  // until the client closes
      });
      ShadowSocksOption opt;
      opt.name = "ss";
      opt.server = "127.0.0.1";
      opt.port = srv.port;
      opt.password = "pw";
      opt.cipher = "aes-128-gcm";
      opt.plugin = "gost-plugin";
      opt.plugin_opts = boost::json::parse(
                            std::string(R"({"mode":"websocket","host":"ws.test","path":"/g",)") +
                            R"("headers":{"x-from":"t"},"mux":)" + (mux ? "true" : "false") + "}")
                            .as_object();
      auto s = NewShadowSocks(opt, testing::TestEnvironment());
      CO_ASSERT(s);
      auto conn = co_await (*s)->DialContext(context::Background(), ToIP("192.0.2.9", 853));
      CO_ASSERT(conn);
      CO_ASSERT((co_await (*conn)->Write(AsBytes("hello"))).has_value());
      auto back = co_await ReadFull(**conn, 5);
      CO_ASSERT(back);
      EXPECT_EQ(Text(*back), "world");
      EXPECT_EQ(header, (std::vector<uint8_t>{1, 192, 0, 2, 9, 0x03, 0x55}));
      EXPECT_EQ(Text(payload), "hello");
      EXPECT_EQ(head.rfind("GET /g HTTP/1.1\r\n", 0), 0u) << head;
      EXPECT_NE(head.find("Host: ws.test"), std::string::npos) << head;
      EXPECT_NE(head.find("X-From: t\r\n"), std::string::npos) << head;
      (void)(*conn)->Close();
      co_await Join(script);
    });
  }
}

TEST(GostPlugin, OptionsAndRefusals) {
  struct Case {
    std::string opts, err;  // empty err: built
  } cases[] = {
      {R"({"mode":"quic"})", "ss 127.0.0.1:8388 obfs mode error: quic"},
      {R"({})", "ss 127.0.0.1:8388 initialize gost-plugin error: '' has unset fields: mode"},
      {R"({"mode":"websocket","tls":true,"fingerprint":"zz"})",
       "ss 127.0.0.1:8388 initialize gost-plugin error: fingerprint string decode error: "
       "encoding/hex: invalid byte: U+007A 'z'"},
      // Without TLS the certificate keys are not looked at.
      {R"({"mode":"websocket","fingerprint":"zz"})", ""},
      {R"({"mode":"websocket","tls":true,"skip-cert-verify":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    ShadowSocksOption opt;
    opt.name = "ss";
    opt.server = "127.0.0.1";
    opt.port = 8388;
    opt.password = "pw";
    opt.cipher = "aes-128-gcm";
    opt.plugin = "gost-plugin";
    opt.plugin_opts = boost::json::parse(c.opts).as_object();
    auto s = NewShadowSocks(opt, testing::TestEnvironment());
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ((*s)->ObfsMode(), "websocket");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
