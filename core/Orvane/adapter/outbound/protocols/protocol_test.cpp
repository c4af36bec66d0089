// The protocol outbounds against scripted servers on loopback: what goes on the wire, how each
// refusal reads, and that a failed dial leaves the server with a closed connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/http/http.h"
#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "adapter/outbound/socks5/socks5.h"
#include "common/async/async.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "transport/simple-obfs/obfs.h"

namespace orvane::adapter::outbound {
namespace {

namespace asio = boost::asio;
using constant::Metadata;
using net::nettest::AsBytes;
using net::nettest::RunCo;

netip::AddrPort Loopback(uint16_t port) {
  return netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port));
}

std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// A server script started at once beside the dial under test; Join waits for its end.
using Script = std::shared_ptr<async::Latch>;
Script Go(const net::Executor& ex, std::function<Task<void>()> f) {
  auto done = std::make_shared<async::Latch>(1);
  runtime::Spawn(ex, [f = std::move(f), done]() -> Task<void> {
    co_await f();
    done->CountDown();
  });
  return done;
}
Task<void> Join(const Script& s) { (void)co_await s->Wait(); }

Metadata To(std::string host, uint16_t port) {
  Metadata m;
  m.host = std::move(host);
  m.dst_port = port;
  return m;
}

Metadata ToIP(std::string ip, uint16_t port, bool udp = false) {
  Metadata m;
  m.dst_ip = netip::MustParseAddr(ip);
  m.dst_port = port;
  if (udp) m.net_work = constant::NetWork::kUDP;
  return m;
}

// Reads up to and including the empty line that ends an HTTP head.
Task<std::string> ReadHead(net::Conn& c) {
  std::string head;
  uint8_t b[1];
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto r = co_await c.Read(b);
    if (!r) co_return head;
    head.push_back(static_cast<char>(b[0]));
  }
  co_return head;
}

// Whether the peer closed: what it still had sent is drained, then the stream must end.
Task<bool> PeerClosed(net::Conn& c) {
  uint8_t b[4096];
  for (size_t total = 0; total < 65536;) {
    auto r = co_await c.Read(b);
    if (!r) co_return true;
    total += *r;
  }
  co_return false;
}

// A scripted server: one accepted connection per dial.
struct Server {
  std::shared_ptr<net::TCPListener> l;
  uint16_t port = 0;
  static Task<Server> Start() {
    auto l = net::TCPListener::Listen(co_await asio::this_coro::executor, Loopback(0));
    EXPECT_TRUE(l);
    Server s;
    s.l = std::move(*l);
    s.port = s.l->AddrPort().port();
    co_return s;
  }
  auto AcceptLater() {
    return [l = l]() -> Task<net::ConnPtr> {
      auto c = co_await l->Accept();
      co_return c ? *c : nullptr;
    };
  }
};

// ---- http
// ----------------------------------------------------------------------------------------

HttpOption HttpOpt(uint16_t port) {
  HttpOption o;
  o.name = "h";
  o.server = "127.0.0.1";
  o.port = port;
  return o;
}

TEST(HttpOutbound, RequestHeaders) {
  struct Case {
    std::string name;
    std::function<void(HttpOption&)> set;
    Metadata m;
    std::vector<std::string> lines;   // lines the request must hold
    std::vector<std::string> absent;  // header names it must not hold
  };
  std::vector<Case> cases = {
      {"defaults, by name",
       [](HttpOption&) {},
       To("example.test", 443),
       {"CONNECT example.test:443 HTTP/1.1", "Host: example.test:443",
        "Proxy-Connection: Keep-Alive", "User-Agent: " + std::string(kHttpUserAgent)},
       {"Proxy-Authorization"}},
      {"user without password sends no credentials",
       [](HttpOption& o) { o.username = "u"; },
       ToIP("10.1.2.3", 80),
       {"CONNECT 10.1.2.3:80 HTTP/1.1"},
       {"Proxy-Authorization"}},
      {"IPv6 destination in brackets, credentials in Base64",
       [](HttpOption& o) {
         o.username = "user";
         o.password = "pa:ss";
       },
       ToIP("2001:db8::1", 8443),
       {"CONNECT [2001:db8::1]:8443 HTTP/1.1", "Host: [2001:db8::1]:8443",
        "Proxy-Authorization: Basic dXNlcjpwYTpzcw=="},
       {}},
      {"headers replace the built-in values of the same exact name",
       [](HttpOption& o) {
         o.headers = {{"User-Agent", "custom/2"},
                      {"Host", "front.test"},
                      {"Proxy-Connection", "close"},
                      {"host", "lower.test"},
                      {"Proxy-Authorization", "Bearer t"}};
       },
       To("example.test", 443),
       {"User-Agent: custom/2", "Host: front.test", "Proxy-Connection: close", "host: lower.test",
        "Proxy-Authorization: Bearer t"},
       {}},
      {"credentials replace a configured Proxy-Authorization",
       [](HttpOption& o) {
         o.headers = {{"Proxy-Authorization", "Bearer t"}};
         o.username = "a";
         o.password = "b";
       },
       To("example.test", 443),
       {"Proxy-Authorization: Basic YTpi"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto opt = HttpOpt(srv.port);
      c.set(opt);
      auto h = NewHttp(opt, nullptr);
      CO_ASSERT(h);
      auto accept = srv.AcceptLater();
      auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
      std::string head;
      auto script = [&]() -> Task<void> {
        auto s = co_await std::move(accepting);
        head = co_await ReadHead(*s);
        co_await s->Write(AsBytes("HTTP/1.1 200 Connection established\r\n\r\n"));
      };
      auto served = Go(ex, script);
      auto conn = co_await (*h)->DialContext(context::Background(), c.m);
      co_await Join(served);
      CO_ASSERT(conn);
      EXPECT_EQ((*conn)->Chains(), constant::Chain{"h"});
      for (const auto& line : c.lines) {
        EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << line << " in\n" << head;
      }
      for (const auto& name : c.absent) {
        EXPECT_EQ(head.find("\r\n" + name + ":"), std::string::npos) << name;
      }
      EXPECT_EQ(head.find("CONNECT "), 0u);
      (void)(*conn)->Close();
    });
  }
}

TEST(HttpOutbound, Answers) {
  struct Case {
    std::string answer;
    std::string err;    // empty: success
    std::string first;  // success: the first bytes the tunnel yields
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nearly tunnel bytes", "", "early tunnel bytes"},
      {"HTTP/1.0 200 Connection established\r\n\r\n", "", ""},
      {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "HTTP need auth", ""},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy", ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403", ""},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable", ""},
      {"SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\"", ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto h = NewHttp(HttpOpt(srv.port), nullptr);
      CO_ASSERT(h);
      auto accept = srv.AcceptLater();
      auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
      net::ConnPtr server_side;
      auto script = [&]() -> Task<void> {
        server_side = co_await std::move(accepting);
        (void)co_await ReadHead(*server_side);
        co_await server_side->Write(AsBytes(c.answer));
      };
      auto served = Go(ex, script);
      auto conn = co_await (*h)->DialContext(context::Background(), To("example.test", 443));
      co_await Join(served);
      if (!c.err.empty()) {
        CO_ASSERT(!conn);
        EXPECT_EQ(conn.error().Text(), c.err);
        EXPECT_TRUE(co_await PeerClosed(*server_side)) << "connection left open";
        co_return;
      }
      CO_ASSERT(conn);
      if (!c.first.empty()) {
        auto got = co_await net::nettest::ReadFull(**conn, c.first.size());
        CO_ASSERT(got);
        EXPECT_EQ(Text(*got), c.first);
      }
      co_await (*conn)->Write(AsBytes("ping"));
      auto echoed = co_await net::nettest::ReadFull(*server_side, 4);
      CO_ASSERT(echoed);
      EXPECT_EQ(Text(*echoed), "ping");
      (void)(*conn)->Close();
    });
  }
}

TEST(HttpOutbound, TLSFailureAndDialFailureNameTheProxy) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto opt = HttpOpt(srv.port);
    opt.tls = true;
    auto h = NewHttp(opt, nullptr);
    CO_ASSERT(h);
    auto accept = srv.AcceptLater();
    auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
    net::ConnPtr server_side;
    auto script = [&]() -> Task<void> {
      server_side = co_await std::move(accepting);
      co_await server_side->Write(AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
    };
    auto served = Go(ex, script);
    auto conn = co_await (*h)->DialContext(context::Background(), To("example.test", 443));
    co_await Join(served);
    CO_ASSERT(!conn);
    const std::string prefix = "127.0.0.1:" + std::to_string(srv.port) + " connect error: ";
    EXPECT_EQ(conn.error().Text().rfind(prefix, 0), 0u) << conn.error().Text();
    EXPECT_TRUE(co_await PeerClosed(*server_side));

    // Nothing listens any more: the dial itself fails, with the same prefix.
    (void)srv.l->Close();
    auto refused = co_await (*h)->DialContext(context::Background(), To("example.test", 443));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().Text().rfind(prefix, 0), 0u) << refused.error().Text();
    auto udp = co_await (*h)->ListenPacketContext(context::Background(), ToIP("1.1.1.1", 53, true));
    CO_ASSERT(!udp);
    EXPECT_EQ(udp.error().Text(), "no support");
  });
}

TEST(HttpOutbound, CancelledExchangeReportsTheScopeAndCloses) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto h = NewHttp(HttpOpt(srv.port), nullptr);
    CO_ASSERT(h);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto accept = srv.AcceptLater();
    auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
    net::ConnPtr server_side;
    auto script = [&, cancel = cancel]() -> Task<void> {
      server_side = co_await std::move(accepting);
      (void)co_await ReadHead(*server_side);
      cancel();  // the proxy never answers; the caller gives up
    };
    auto served = Go(ex, script);
    auto conn = co_await (*h)->DialContext(ctx, To("example.test", 443));
    co_await Join(served);
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().Text(), "context canceled");
    EXPECT_TRUE(co_await PeerClosed(*server_side));
  });
}

// ---- socks5
// --------------------------------------------------------------------------------------

Socks5Option SocksOpt(uint16_t port) {
  Socks5Option o;
  o.name = "s";
  o.server = "127.0.0.1";
  o.port = port;
  o.udp = true;
  return o;
}

TEST(Socks5Outbound, RefusalsCloseTheConnection) {
  struct Case {
    std::string name;
    std::string user, pass;
    std::vector<uint8_t> greeting;  // what the server must receive first
    std::vector<uint8_t> answer;    // what it then sends
    std::string err;
  };
  std::vector<Case> cases = {
      {"password without user offers no authentication",
       "",
       "secret",
       {5, 1, 0},
       {5, 2},
       "auth failed"},
      {"version 4 answer", "", "", {5, 1, 0}, {4, 0}, "SOCKS version error"},
      {"no acceptable method", "", "", {5, 1, 0}, {5, 0xff}, "SOCKS need auth"},
      {"wrong password", "u", "bad", {5, 1, 2}, {5, 2, 1, 1}, "rejected username/password"},
      {"connection refused by the server",
       "",
       "",
       {5, 1, 0},
       {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0},
       "SOCKS error: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto opt = SocksOpt(srv.port);
      opt.username = c.user;
      opt.password = c.pass;
      auto s = NewSocks5(opt, nullptr);
      CO_ASSERT(s);
      auto accept = srv.AcceptLater();
      auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
      net::ConnPtr server_side;
      std::vector<uint8_t> greeting;
      auto script = [&]() -> Task<void> {
        server_side = co_await std::move(accepting);
        auto g = co_await net::nettest::ReadFull(*server_side, 3);
        if (g) greeting = *g;
        co_await server_side->Write(c.answer);
      };
      auto served = Go(ex, script);
      auto conn = co_await (*s)->DialContext(context::Background(), To("example.test", 443));
      co_await Join(served);
      EXPECT_EQ(greeting, c.greeting);
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().Text(), c.err);
      EXPECT_TRUE(co_await PeerClosed(*server_side)) << "connection left open";
    });
  }
}

// A server that grants one UDP association with the given bound address in its reply, and the
// relay socket the test reads from.
struct Association {
  net::ConnPtr control;
  std::shared_ptr<net::UDPConn> relay;
};

TEST(Socks5Outbound, UdpAssociation) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto relay = net::UDPConn::Listen(ex, Loopback(0));
    CO_ASSERT(relay);
    const uint16_t rport = (*relay)->LocalAddrPort().port();
    auto s = NewSocks5(SocksOpt(srv.port), nullptr);
    CO_ASSERT(s);
    auto accept = srv.AcceptLater();
    auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
    net::ConnPtr control;
    std::vector<uint8_t> request;
    auto script = [&]() -> Task<void> {
      control = co_await std::move(accepting);
      (void)co_await net::nettest::ReadFull(*control, 3);
      const std::vector<uint8_t> method = {5, 0};
      co_await control->Write(method);
      auto r = co_await net::nettest::ReadFull(*control, 10);
      if (r) request = *r;
      // Bound address 0.0.0.0: the relay is the server's own address at this port.
      const std::vector<uint8_t> reply = {
          5, 0, 0, 1, 0, 0, 0, 0, uint8_t(rport >> 8), uint8_t(rport)};
      co_await control->Write(reply);
    };
    auto served = Go(ex, script);
    auto pc =
        co_await (*s)->ListenPacketContext(context::Background(), ToIP("192.0.2.7", 5353, true));
    co_await Join(served);
    CO_ASSERT(pc);
    EXPECT_EQ(request, (std::vector<uint8_t>{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));

    // A 100-byte payload to an IPv4 destination is a 110-byte datagram; 100 is reported.
    std::vector<uint8_t> payload(100, 0x5a);
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.7:5353"));
    auto w = co_await (*pc)->WriteTo(payload, *to);
    CO_ASSERT(w);
    EXPECT_EQ(*w, 100u);
    std::vector<uint8_t> dgram(2048);
    auto got = co_await (*relay)->ReadFrom(dgram);
    CO_ASSERT(got);
    EXPECT_EQ(got->n, 110u);
    EXPECT_EQ(std::vector<uint8_t>(dgram.begin(), dgram.begin() + 10),
              (std::vector<uint8_t>{0, 0, 0, 1, 192, 0, 2, 7, 0x14, 0xe9}));
    auto client = got->addr;

    struct Reply {
      std::vector<uint8_t> bytes;
      std::string err;
    } replies[] = {
        {{0, 0, 0, 1, 192, 0, 2, 7, 0x14, 0xe9, 'o', 'k'}, ""},
        {{0, 0, 0, 1}, "insufficient length of packet"},
        {{0, 0, 0, 3, 1, 'a', 0, 53, 'x'}, "parse udp addr error"},
        {{0, 0, 1, 1, 192, 0, 2, 7, 0, 53, 'x'}, "discarding fragmented payload"},
    };
    for (const auto& r : replies) {
      CO_ASSERT(co_await (*relay)->WriteTo(r.bytes, *client));
      std::vector<uint8_t> b(4096);
      auto rd = co_await (*pc)->ReadFrom(b);
      if (r.err.empty()) {
        CO_ASSERT(rd);
        EXPECT_EQ(Text(std::span<const uint8_t>(b).first(rd->n)), "ok");
        EXPECT_EQ(rd->addr->String(), "192.0.2.7:5353");
      } else {
        CO_ASSERT(!rd);
        EXPECT_EQ(rd.error().Text(), r.err);
      }
    }

    // The server ending the control connection ends the association.
    (void)control->Close();
    std::vector<uint8_t> b(64);
    auto after = co_await (*pc)->ReadFrom(b);
    EXPECT_FALSE(after);
  });
}

TEST(Socks5Outbound, NameAsUdpRelayIsRefused) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto s = NewSocks5(SocksOpt(srv.port), nullptr);
    CO_ASSERT(s);
    auto accept = srv.AcceptLater();
    auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
    net::ConnPtr control;
    auto script = [&]() -> Task<void> {
      control = co_await std::move(accepting);
      (void)co_await net::nettest::ReadFull(*control, 3);
      const std::vector<uint8_t> method = {5, 0};
      co_await control->Write(method);
      (void)co_await net::nettest::ReadFull(*control, 10);
      const std::vector<uint8_t> reply = {5, 0, 0, 3, 4, 'r', 'e', 'l', 'y', 0, 9};
      co_await control->Write(reply);
    };
    auto served = Go(ex, script);
    auto pc =
        co_await (*s)->ListenPacketContext(context::Background(), ToIP("192.0.2.7", 53, true));
    co_await Join(served);
    CO_ASSERT(!pc);
    EXPECT_EQ(pc.error().Text(), "invalid UDP bind address");
    EXPECT_TRUE(co_await PeerClosed(*control));
  });
}

// ---- ss
// ------------------------------------------------------------------------------------------

ShadowSocksOption SsOpt(std::string cipher) {
  ShadowSocksOption o;
  o.name = "ss";
  o.server = "127.0.0.1";
  o.port = 8388;
  o.password = "pw";
  o.cipher = std::move(cipher);
  return o;
}

TEST(ShadowSocksOutbound, ConstructionChecks) {
  auto obfs = [](const char* map) {
    return [m = std::string(map)](ShadowSocksOption& o) {
      o.plugin_opts = boost::json::parse(m).as_object();
    };
  };
  struct Case {
    std::string name;
    std::string cipher, plugin;
    std::function<void(ShadowSocksOption&)> set;
    std::string err;   // empty: built
    std::string mode;  // the stream layer selected
    bool uot = false;
  };
  std::vector<Case> cases = {
      {"unknown cipher", "rot13", "", nullptr,
       "ss 127.0.0.1:8388 cipher: rot13 initialize error: unknown method: rot13"},
      {"cipher names are exact", "AES-128-GCM", "", nullptr,
       "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"unknown plugin means none", "aes-256-gcm", "nothing-like-it", nullptr, "", ""},
      {"obfs without mode", "aes-128-gcm", "obfs", obfs("{}"),
       "ss 127.0.0.1:8388 obfs mode error: "},
      {"obfs http", "aes-128-gcm", "obfs", obfs(R"({"mode":"http"})"), "", "http"},
      {"obfs tls", "aes-128-gcm", "obfs", obfs(R"({"mode":"tls","host":"cdn.example"})"), "",
       "tls"},
      {"obfs mode is exact", "aes-128-gcm", "obfs", obfs(R"({"mode":"TLS"})"),
       "ss 127.0.0.1:8388 obfs mode error: TLS"},
      {"v2ray-plugin only websocket", "aes-128-gcm", "v2ray-plugin", obfs(R"({"mode":"quic"})"),
       "ss 127.0.0.1:8388 obfs mode error: quic"},
      {"v2ray-plugin mode required", "aes-128-gcm", "v2ray-plugin", obfs("{}"),
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: '' has unset fields: mode"},
      {"v2ray-plugin websocket", "aes-128-gcm", "v2ray-plugin", obfs(R"({"mode":"websocket"})"), "",
       "websocket"},
      {"kcptun turns on udp over tcp", "aes-128-gcm", "kcptun", nullptr, "", "kcptun", true},
      {"udp over tcp version 3", "aes-128-gcm", "",
       [](ShadowSocksOption& o) { o.udp_over_tcp_version = 3; },
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opt = SsOpt(c.cipher);
    opt.plugin = c.plugin;
    if (c.set) c.set(opt);
    auto s = NewShadowSocks(opt, nullptr);
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->ObfsMode(), c.mode);
    EXPECT_EQ((*s)->SupportUOT(), c.uot);
    EXPECT_EQ((*s)->Option().udp_over_tcp_version, 1);
  }
}

// Every method the outbound runs reaches a server that uses the registry's cipher of the same
// name: the request header names the destination as given (IPv6 as an address), and both
// directions carry the payload.
TEST(ShadowSocksOutbound, StreamHeaderAndPayloadForEveryBuiltMethod) {
  for (const auto& method : ShadowsocksMethods()) {
    SCOPED_TRACE(std::string(method.name));
    auto built = NewShadowSocks(SsOpt(std::string(method.name)), nullptr);
    if (!method.built) {
      ASSERT_FALSE(built);
      continue;
    }
    ASSERT_TRUE(built) << built.error().Text();
    auto server_cipher = transport::shadowsocks::core::PickCipher(
        method.name == "none" ? "dummy" : method.name, {}, "pw");
    ASSERT_TRUE(server_cipher);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto opt = SsOpt(std::string(method.name));
      opt.port = srv.port;
      auto s = NewShadowSocks(opt, nullptr);
      CO_ASSERT(s);
      auto accept = srv.AcceptLater();
      auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
      auto conn = co_await (*s)->DialContext(context::Background(), ToIP("2001:db8::9", 853));
      CO_ASSERT(conn);
      auto raw = co_await std::move(accepting);
      auto server_side = (*server_cipher)->StreamConn(raw);
      auto header = co_await net::nettest::ReadFull(*server_side, 19);
      CO_ASSERT(header);
      std::vector<uint8_t> want = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,    0,   0,
                                   0, 0,    0,    0,    0,    0, 9, 0x03, 0x55};
      EXPECT_EQ(*header, want);
      co_await (*conn)->Write(AsBytes("hello"));
      auto got = co_await net::nettest::ReadFull(*server_side, 5);
      CO_ASSERT(got);
      EXPECT_EQ(Text(*got), "hello");
      co_await server_side->Write(AsBytes("world"));
      auto back = co_await net::nettest::ReadFull(**conn, 5);
      CO_ASSERT(back);
      EXPECT_EQ(Text(*back), "world");
      (void)(*conn)->Close();
    });
  }
}

// The obfs plugin's camouflage sits between the carrier and the cipher stream: a server that
// takes the disguise off finds the request header and payload, and its disguised reply comes
// back as the payload. The disguise names the configured host (the default one when none is).
TEST(ShadowSocksOutbound, ObfsPluginCarriesTheStream) {
  struct Case {
    std::string name;
    std::string opts;
    std::string want_host;  // as the disguise names it
  } cases[] = {
      {"http with a host", R"({"mode":"http","host":"cdn.example"})", "cdn.example"},
      {"http with the default host", R"({"mode":"http"})", std::string(kDefaultObfsHost)},
      {"tls with a host", R"({"mode":"tls","host":"cdn.example"})", "cdn.example"},
  };
  auto server_cipher = transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "pw");
  ASSERT_TRUE(server_cipher);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto opt = SsOpt("aes-128-gcm");
      opt.port = srv.port;
      opt.plugin = "obfs";
      opt.plugin_opts = boost::json::parse(tc.opts).as_object();
      auto s = NewShadowSocks(opt, nullptr);
      CO_ASSERT(s);
      EXPECT_EQ((*s)->ObfsHost(), tc.want_host);
      auto accept = srv.AcceptLater();
      auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
      auto conn = co_await (*s)->DialContext(context::Background(), ToIP("192.0.2.9", 853));
      CO_ASSERT(conn);
      auto raw = co_await std::move(accepting);
      CO_ASSERT(raw);
      auto recording = std::make_shared<net::nettest::RecordingConn>(raw);
      const bool http = (*s)->ObfsMode() == "http";
      // The first bytes on the wire are the disguise's.
      std::vector<uint8_t> peek(65536);
      auto first = co_await raw->Read(peek);
      CO_ASSERT(first);
      const std::string wire(peek.begin(), peek.begin() + *first);
      if (http) {
        EXPECT_EQ(wire.rfind("GET / HTTP/1.1\r\nHost: " + tc.want_host + ":" +
                                 std::to_string(srv.port) + "\r\n",
                             0),
                  0u)
            << wire;
      } else {
        EXPECT_EQ(wire.substr(0, 3), std::string("\x16\x03\x01", 3));
        EXPECT_NE(wire.find(tc.want_host), std::string::npos);
      }
      std::vector<uint8_t> replay(wire.begin(), wire.end());
      net::ConnPtr cached = std::make_shared<net::wrap::CachedConn>(recording, replay);
      net::ConnPtr undisguised;
      if (http) {
        undisguised = std::make_shared<transport::simpleobfs::HTTPObfsServer>(cached);
      } else {
        undisguised = std::make_shared<transport::simpleobfs::TLSObfsServer>(cached);
      }
      auto server_side = (*server_cipher)->StreamConn(undisguised);
      auto header = co_await net::nettest::ReadFull(*server_side, 7);
      CO_ASSERT(header);
      EXPECT_EQ(*header, (std::vector<uint8_t>{1, 192, 0, 2, 9, 0x03, 0x55}));
      co_await (*conn)->Write(AsBytes("hello"));
      auto got = co_await net::nettest::ReadFull(*server_side, 5);
      CO_ASSERT(got);
      EXPECT_EQ(Text(*got), "hello");
      co_await server_side->Write(AsBytes("world"));
      CO_ASSERT(!recording->written.empty());
      const std::string reply_start(recording->written[0].begin(), recording->written[0].end());
      EXPECT_EQ(reply_start.substr(0, http ? 12 : 3),
                http ? "HTTP/1.1 101" : std::string("\x16\x03\x01", 3));
      auto back = co_await net::nettest::ReadFull(**conn, 5);
      CO_ASSERT(back);
      EXPECT_EQ(Text(*back), "world");
      (void)(*conn)->Close();
    });
  }
}

TEST(ShadowSocksOutbound, PluginAndUdpOverTcpDialsAreRefused) {
  RunCo([&]() -> Task<void> {
    struct Case {
      std::string plugin, opts, error;
    } cases[] = {
        {"v2ray-plugin", R"({"mode":"websocket","tls":true})",
         "ss 127.0.0.1:8388 plugin v2ray-plugin: tls is not built yet"},
        {"gost-plugin", R"({"mode":"websocket"})",
         "ss 127.0.0.1:8388 plugin gost-plugin: its transport is not built yet"},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.opts);
      auto opt = SsOpt("aes-128-gcm");
      opt.plugin = tc.plugin;
      opt.plugin_opts = boost::json::parse(tc.opts).as_object();
      opt.udp = true;
      auto s = NewShadowSocks(opt, nullptr);
      CO_ASSERT(s);
      auto c = co_await (*s)->DialContext(context::Background(), To("example.test", 443));
      CO_ASSERT(!c);
      EXPECT_EQ(c.error().Text(), tc.error);
    }

    auto u = SsOpt("aes-128-gcm");
    u.udp = true;
    u.udp_over_tcp = true;
    auto uot = NewShadowSocks(u, nullptr);
    CO_ASSERT(uot);
    auto pc =
        co_await (*uot)->ListenPacketContext(context::Background(), ToIP("192.0.2.1", 53, true));
    CO_ASSERT(!pc);
    EXPECT_EQ(pc.error().Text(), "ss 127.0.0.1:8388: udp over tcp is not built yet");
  });
}

// Datagrams carry their destination in front of the payload, sealed with the method; the reply's
// source comes from the address in front of its payload.
TEST(ShadowSocksOutbound, NativeUdpForStreamAndAeadMethods) {
  for (const char* method : {"aes-128-gcm", "chacha20-ietf", "none"}) {
    SCOPED_TRACE(method);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sock = net::UDPConn::Listen(ex, Loopback(0));
      CO_ASSERT(sock);
      auto server_cipher = transport::shadowsocks::core::PickCipher(
          std::string_view(method) == "none" ? "dummy" : method, {}, "pw");
      CO_ASSERT(server_cipher);
      auto server = (*server_cipher)->PacketConn(*sock);
      auto opt = SsOpt(method);
      opt.port = (*sock)->LocalAddrPort().port();
      opt.udp = true;
      auto s = NewShadowSocks(opt, nullptr);
      CO_ASSERT(s);
      auto pc =
          co_await (*s)->ListenPacketContext(context::Background(), ToIP("192.0.2.5", 7000, true));
      CO_ASSERT(pc);
      auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.5:7000"));
      auto w = co_await (*pc)->WriteTo(AsBytes("datagram"), *to);
      CO_ASSERT(w);
      EXPECT_EQ(*w, 8u);
      std::vector<uint8_t> b(65536);
      auto got = co_await server->ReadFrom(b);
      CO_ASSERT(got);
      const std::vector<uint8_t> want = {1,   192, 0,   2,   5,   0x1b, 0x58, 'd',
                                         'a', 't', 'a', 'g', 'r', 'a',  'm'};
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + got->n), want);
      const std::vector<uint8_t> reply = {1, 198, 51, 100, 1, 0, 53, 'o', 'k'};
      CO_ASSERT(co_await server->WriteTo(reply, *got->addr));
      auto back = co_await (*pc)->ReadFrom(b);
      CO_ASSERT(back);
      EXPECT_EQ(Text(std::span<const uint8_t>(b).first(back->n)), "ok");
      EXPECT_EQ(back->addr->String(), "198.51.100.1:53");
      (void)(*pc)->Close();
    });
  }
}

// A carrier that still owes its handshake to its first write gets nothing before the caller's
// first payload; the request header then travels with that payload. A plain carrier gets the
// header at once.
TEST(ShadowSocksOutbound, HeaderWaitsForTheFirstPayloadOnAnEarlyCarrier) {
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "early carrier" : "plain carrier");
    RunCo([&]() -> Task<void> {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto recording = std::make_shared<net::nettest::RecordingConn>(pair.client);
      net::ConnPtr carrier = recording;
      if (early) {
        carrier = std::make_shared<net::wrap::EarlyConn>(recording,
                                                         []() -> Task<Status> { co_return Ok(); });
      }
      auto s = NewShadowSocks(SsOpt("none"), nullptr);
      CO_ASSERT(s);
      auto stream =
          co_await (*s)->StreamConnContext(context::Background(), carrier, To("a.test", 80));
      CO_ASSERT(stream);
      const std::vector<uint8_t> header = {3, 6, 'a', '.', 't', 'e', 's', 't', 0, 80};
      if (early) {
        EXPECT_TRUE(recording->writes.empty());
      } else {
        CO_ASSERT_EQ(recording->written.size(), 1u);
        EXPECT_EQ(recording->written[0], header);
      }
      co_await (*stream)->Write(AsBytes("GET"));
      std::vector<uint8_t> first = header;
      first.insert(first.end(), {'G', 'E', 'T'});
      if (early) {
        CO_ASSERT_EQ(recording->written.size(), 1u);
        EXPECT_EQ(recording->written[0], first);
      }
      auto got = co_await net::nettest::ReadFull(*pair.server, first.size());
      CO_ASSERT(got);
      EXPECT_EQ(*got, first);
    });
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
