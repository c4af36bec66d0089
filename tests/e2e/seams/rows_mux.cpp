// Rows for outbounds that carry their streams inside another protocol: an outbound with an
// enabled smux section (its streams open inside multiplexed carriers to a server of ours that
// speaks the mux server side), the gost-relay outbound (a relay server of ours written from the
// relay request and response) and the ss outbound with the gost-plugin (a WebSocket with one
// smux stream, served by ours).
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <thread>

#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/seams/seams.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/websocket.h"
#include "transport/gost/relay.h"
#include "transport/mux/session.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/websocket/websocket.h"
#include "transport/mux/protocol.h"

namespace velora::seams {
namespace {

namespace asio = boost::asio;
namespace mux = orvane::transport::mux;
namespace onet = orvane::net;
namespace netip = orvane::netip;
using onet::Task;

// A loopback server on its own thread and io_context; every accepted connection runs serve.
class CoServer {
 public:
  using Serve = std::function<Task<void>(onet::ConnPtr)>;
  explicit CoServer(Serve serve) {
    auto l = onet::TCPListener::Listen(io_.get_executor(),
                                       netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = listener_->AddrPort().port();
    orvane::runtime::Spawn(io_.get_executor(), Loop(listener_.get(), std::move(serve)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CoServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static Task<void> Loop(onet::TCPListener* l, Serve serve) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(co_await asio::this_coro::executor, serve(*c));
    }
  }
  asio::io_context io_;
  std::unique_ptr<onet::TCPListener> listener_;
  int port_ = 0;
  std::thread thread_;
};

// What a server saw, shared with the row.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Relays c to dest (a loopback address of the row's echo server).
Task<void> RelayTo(onet::ConnPtr c, netip::AddrPort dest) {
  auto up = co_await onet::DialTCP(orvane::context::Background(), dest);
  if (!up) co_return;
  (void)co_await onet::wrap::Relay(c, *up, orvane::clock::System());
}

// The mux server behind an HTTP proxy: CONNECT answered 200, then a carrier whose streams are
// relayed to their destinations.
Task<void> ServeMuxProxy(onet::ConnPtr c, Seen* seen) {
  std::string head;
  std::array<uint8_t, 1> ch;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto r = co_await c->Read(ch);
    if (!r) co_return;
    head.push_back(static_cast<char>(ch[0]));
  }
  seen->Add("connect " + head.substr(0, head.find("\r\n")));
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!co_await c->Write({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()})) co_return;
  auto carrier = co_await mux::AcceptCarrier(c);
  if (!carrier) co_return;
  seen->Add(std::string("carrier ") + std::string(mux::ProtocolName(carrier->header.protocol)));
  auto session = mux::Session::New(carrier->conn, *mux::WireOf(carrier->header.protocol), false,
                                   mux::CarrierConfig(carrier->header.protocol, orvane::clock::System()));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto st = co_await session->Accept();
    if (!st) co_return;
    orvane::runtime::Spawn(ex, [s = *st, seen]() -> Task<void> {
      auto req = co_await mux::ReadStreamRequest(*s);
      if (!req) co_return;
      seen->Add("stream " + req->destination.String());
      auto dest = req->destination.UDPAddr();
      if (!dest) co_return;
      co_await RelayTo(mux::ServerStream(s), *dest);
    });
  }
}

// A gost relay server: reads the request (its address feature names the target), answers
// success and relays.
Task<void> ServeGostRelay(onet::ConnPtr c, Seen* seen) {
  std::array<uint8_t, 4> head;
  if (!co_await orvane::transport::socks5::ReadFull(*c, head)) co_return;
  std::vector<uint8_t> features(static_cast<size_t>(head[2] << 8 | head[3]));
  if (!co_await orvane::transport::socks5::ReadFull(*c, features)) co_return;
  std::optional<netip::AddrPort> target;
  for (size_t i = 0; i + 3 <= features.size();) {
    const uint8_t type = features[i];
    const size_t len = static_cast<size_t>(features[i + 1] << 8 | features[i + 2]);
    if (i + 3 + len > features.size()) co_return;
    const uint8_t* d = features.data() + i + 3;
    if (type == 2 && len == 7 && d[0] == 1) {
      target = netip::MustParseAddrPort(std::to_string(d[1]) + "." + std::to_string(d[2]) + "." +
                                        std::to_string(d[3]) + "." + std::to_string(d[4]) + ":" +
                                        std::to_string(d[5] << 8 | d[6]));
    }
    i += 3 + len;
  }
  seen->Add("relay cmd " + std::to_string(head[1]) + " to " +
            (target ? target->String() : std::string("-")));
  const std::array<uint8_t, 4> ok = {1, 0, 0, 0};
  if (!target || !co_await c->Write(ok)) co_return;
  co_await RelayTo(c, *target);
}

// An ss server behind the gost websocket plugin: the upgrade answered, one smux stream in the
// WebSocket, the ss stream in it, relayed to its destination.
Task<void> ServeGostPlugin(onet::ConnPtr raw, Seen* seen) {
  auto bio = onet::wrap::BufferedConn::New(raw);
  std::string head;
  std::array<uint8_t, 1> ch;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto r = co_await bio->Read(ch);
    if (!r) co_return;
    head.push_back(static_cast<char>(ch[0]));
  }
  seen->Add("upgrade " + head.substr(0, head.find("\r\n")));
  auto k = head.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) co_return;
  const std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: " +
      onet::wrap::GetWebSocketSecAccept(key) + "\r\n\r\n";
  if (!co_await bio->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()})) {
    co_return;
  }
  auto ws = std::make_shared<orvane::transport::websocket::WebsocketConn>(
      bio, orvane::transport::websocket::Role::kServer, orvane::clock::System());
  auto session = mux::Session::New(ws, mux::Wire::kSmux1, false,
                                   orvane::transport::gost::RelayMuxConfig(orvane::clock::System()));
  auto st = co_await session->Accept();
  if (!st) co_return;
  auto cipher = orvane::transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "pw");
  if (!cipher) co_return;
  auto ss = (*cipher)->StreamConn(*st);
  auto dest = co_await orvane::transport::socks5::ReadAddr(*ss);
  if (!dest || !dest->UDPAddr()) co_return;
  seen->Add("ss to " + dest->String());
  co_await RelayTo(ss, *dest->UDPAddr());
}

SEAM_ROW(SmuxWrapperCarriesStreamsInOneCarrier) {
  RecordingServer echo;
  Seen seen;
  CoServer proxy([&seen](onet::ConnPtr c) { return ServeMuxProxy(c, &seen); });
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: M, type: http, server: 127.0.0.1, port: " +
                    std::to_string(proxy.port()) +
                    ", smux: {enabled: true, protocol: yamux, padding: true}}\n"
                    "rules: ['MATCH,M']\n"),
            "");
  int a = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(a, 0);
  EXPECT_EQ(Exchange(a, "ping", 4), "ping");
  int b = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(b, 0);
  EXPECT_EQ(Exchange(b, "pong", 4), "pong");
  ::close(a);
  ::close(b);
  const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ(seen.Lines(), (std::vector<std::string>{"connect CONNECT sp.mux.sing-box.arpa:444 HTTP/1.1",
                                                    "carrier yamux", "stream " + dest,
                                                    "stream " + dest}));
  auto proxies = f.Result("getProxies");
  ASSERT_TRUE(proxies.is_object());
  EXPECT_NE(json::serialize(proxies).find("\"smux\":true"), std::string::npos);
}

SEAM_ROW(GostRelayCarriesStreams) {
  RecordingServer echo;
  Seen seen;
  CoServer relay([&seen](onet::ConnPtr c) { return ServeGostRelay(c, &seen); });
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: G, type: gost-relay, server: 127.0.0.1, port: " +
                    std::to_string(relay.port()) +
                    ", username: u, password: p}\n"
                    "rules: ['MATCH,G']\n"),
            "");
  int a = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(a, 0);
  EXPECT_EQ(Exchange(a, "ping", 4), "ping");
  ::close(a);
  EXPECT_EQ(seen.Lines(), std::vector<std::string>{"relay cmd 1 to 127.0.0.1:" +
                                                   std::to_string(echo.port())});
}

SEAM_ROW(GostPluginCarriesTheSsStream) {
  RecordingServer echo;
  Seen seen;
  CoServer server([&seen](onet::ConnPtr c) { return ServeGostPlugin(c, &seen); });
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: S, type: ss, server: 127.0.0.1, port: " +
                    std::to_string(server.port()) +
                    ", cipher: aes-128-gcm, password: pw, plugin: gost-plugin,"
                    " plugin-opts: {mode: websocket, host: ws.test, path: /g}}\n"
                    "rules: ['MATCH,S']\n"),
            "");
  int a = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(a, 0);
  EXPECT_EQ(Exchange(a, "ping", 4), "ping");
  ::close(a);
  EXPECT_EQ(seen.Lines(), (std::vector<std::string>{
                              "upgrade GET /g HTTP/1.1",
                              "ss to 127.0.0.1:" + std::to_string(echo.port())}));
}

}  // namespace
}  // namespace velora::seams
