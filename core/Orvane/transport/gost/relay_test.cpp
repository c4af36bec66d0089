// The relay client against scripted servers of ours over in-memory pipes: the request bytes of
// each kind of dial, the reading of answers and refusals, datagram framing of UDP associations,
// the one-stream smux session, and the websocket plugin with and without that session.
#include "transport/gost/relay.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/wrap/websocket.h"
#include "common/runtime/runtime.h"
#include "transport/gost/websocket.h"
#include "transport/websocket/websocket.h"

namespace orvane::transport::gost {
namespace {

namespace asio = boost::asio;
using net::nettest::AsBytes;
using net::nettest::ReadFull;
using net::nettest::RecordingConn;
using net::nettest::RunCo;
using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
Bytes Cat(Bytes a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}
Bytes Cat(Bytes a, const Bytes& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

TEST(GostRelay, RequestBytes) {
  struct Case {
    const char* name;
    uint8_t command;
    std::string target;
    uint16_t network;
    std::string user, pass;
    std::vector<Bytes> want;  // one entry per write
  };
  std::vector<Case> cases = {
      {"tcp to an 11-byte name with credentials", kCmdConnect, "example.com:443", kNetworkTCP, "u",
       "p",
       {B({1, 1, 0, 0x1e}), B({1, 0, 4, 1, 'u', 1, 'p'}),
        Cat(Cat(B({2, 0, 0x0f, 3, 0x0b}), "example.com"), B({0x01, 0xbb})), B({4, 0, 2, 0, 0})}},
      {"forward mode: the network feature only", kCmdConnect, "", kNetworkTCP, "", "",
       {B({1, 1, 0, 5}), B({4, 0, 2, 0, 0})}},
      {"forward mode keeps the credentials", kCmdConnect, "", kNetworkTCP, "", "pw",
       {B({1, 1, 0, 0x0c}), B({1, 0, 4, 0, 2, 'p', 'w'}), B({4, 0, 2, 0, 0})}},
      {"udp association to an IPv4 peer", kCmdConnectUDP, "192.0.2.1:53", kNetworkUDP, "", "",
       {B({1, 0x81, 0, 0x0f}), B({2, 0, 7, 1, 0xc0, 0, 2, 1, 0, 0x35}), B({4, 0, 2, 0, 1})}},
      {"an IPv4-mapped address is written as IPv4", kCmdConnect, "[::ffff:10.0.0.1]:80",
       kNetworkTCP, "", "",
       {B({1, 1, 0, 0x0f}), B({2, 0, 7, 1, 10, 0, 0, 1, 0, 80}), B({4, 0, 2, 0, 0})}},
      {"IPv6", kCmdConnect, "[2001:db8::1]:8080", kNetworkTCP, "", "",
       {B({1, 1, 0, 0x1b}),
        B({2, 0, 0x13, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
        B({4, 0, 2, 0, 0})}},
  };
  for (const auto& c : cases) {
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
      RecordingConn rec(a);
      auto s = co_await WriteRelayRequest(rec, c.command, c.target, c.network, c.user, c.pass);
      CO_ASSERT(s.has_value());
      EXPECT_EQ(rec.written, c.want) << c.name;
    });
  }
}

// g++ 12 checks the inlined std::string copies of the cases below against a short string's
// local buffer, at the test's end (a false positive: the strings have grown to hold them).
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
TEST(GostRelay, RequestRefusals) {
  struct Case {
    std::string target, user, want;
  } cases[] = {
      {"a.test:1", std::string(256, 'u'), "gost relay username or password too long"},
      {std::string(256, 'h') + ":1", "", "relay target host too long"},
      {"a.test", "", "invalid relay target address \"a.test\": address a.test: missing port in address"},
      {"a.test:65536", "", "invalid relay target port in \"a.test:65536\""},
      {"a.test:x", "", "invalid relay target port in \"a.test:x\""},
  };
  for (const auto& c : cases) {
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
      RecordingConn rec(a);
      auto s = co_await WriteRelayRequest(rec, kCmdConnect, c.target, kNetworkTCP, c.user, "");
      CO_ASSERT(!s.has_value());
      EXPECT_EQ(s.error().Text(), c.want);
      EXPECT_TRUE(rec.written.empty()) << "nothing is written before the request is whole";
    });
  }
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

TEST(GostRelay, Response) {
  struct Case {
    const char* name;
    Bytes in;
    std::string want;  // empty: success
  } cases[] = {
      {"success with features skipped", Cat(B({1, 0, 0, 5, 9, 9, 9, 9, 9}), "tunnel"), ""},
      {"unauthorized", B({1, 2, 0, 0}),
       "gost relay connect failed with status 0x02 (unauthorized)"},
      {"unknown status", B({1, 0x2a, 0, 0}),
       "gost relay connect failed with status 0x2a (unknown)"},
      {"bad version", B({5, 0, 0, 0}), "gost relay bad version: 5"},
      {"ends inside the features", B({1, 0, 0, 5, 9}), "EOF"},
      {"ends inside the head", B({1, 0}), "EOF"},
  };
  for (const auto& c : cases) {
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
      CO_ASSERT((co_await b->Write(c.in)).has_value());
      co_await net::wrap::CloseWrite(b);
      auto s = co_await ReadRelayConnectResponse(*a);
      if (c.want.empty()) {
        CO_ASSERT(s.has_value());
        auto rest = co_await ReadFull(*a, 6);
        CO_ASSERT(rest.has_value());
        EXPECT_EQ(std::string(rest->begin(), rest->end()), "tunnel") << c.name;
      } else {
        CO_ASSERT(!s.has_value());
        EXPECT_EQ(s.error().Text(), c.want) << c.name;
      }
    });
  }
}

// Starts t at once; Get waits for its result.
template <class T>
struct Started {
  std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
  std::shared_ptr<async::Latch> done = std::make_shared<async::Latch>(1);
  Task<T> Get() {
    (void)co_await done->Wait();
    co_return std::move(**value);
  }
};
template <class T>
Task<void> Finish(Task<T> t, std::shared_ptr<std::optional<T>> v, std::shared_ptr<async::Latch> d) {
  *v = co_await std::move(t);
  d->CountDown();
}
template <class T>
Started<T> Start(const net::Executor& ex, Task<T> t) {
  Started<T> s;
  runtime::Spawn(ex, Finish(std::move(t), s.value, s.done));
  return s;
}

// What the dials in flight refer to (a coroutine keeps its reference parameters).
const context::Context bg = context::Background();
const std::string tcp = "tcp", udp = "udp", none;
const netip::Destination a_test = netip::Destination::FromHost("a.test", 80);

// A base dialer whose every dial is one end of a fresh pipe; the other ends wait in a queue.
struct PipeDialer {
  std::vector<net::ConnPtr> servers;
  std::vector<std::string> dialled;
  net::DialerPtr Dialer() {
    return net::MakeDialer([this](const context::Context&, const std::string& network,
                                  const netip::Destination& d) -> Task<Result<net::ConnPtr>> {
      dialled.push_back(network + " " + d.String());
      auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
      servers.push_back(b);
      co_return a;
    });
  }
};

// Reads one relay request off c: its head and features, as the bytes.
Task<Bytes> ReadRequest(net::Conn& c) {
  auto head = co_await ReadFull(c, 4);
  if (!head) co_return Bytes{};
  auto rest = co_await ReadFull(c, static_cast<size_t>((*head)[2] << 8 | (*head)[3]));
  if (!rest) co_return Bytes{};
  co_return Cat(*head, *rest);
}

RelayOption Opt() {
  RelayOption o;
  o.server = "relay.test";
  o.port = 8080;
  return o;
}

TEST(GostRelay, DialTcp) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    PipeDialer base;
    auto d = NewRelayDialer(base.Dialer(), Opt());
    // The server is written first so the dial finds its answer waiting.
    auto dialing = Start(ex, d->DialContext(bg, tcp, a_test));
    co_await net::nettest::Settle();
    CO_ASSERT(base.servers.size() == 1u);
    auto srv = base.servers[0];
    auto req = co_await ReadRequest(*srv);
    EXPECT_EQ(req, Cat(Cat(B({1, 1, 0, 0x12, 2, 0, 0x0a, 3, 6}), "a.test"),
                       B({0, 80, 4, 0, 2, 0, 0})));
    const Bytes answer = Cat(B({1, 0, 0, 0}), "hi");
    CO_ASSERT((co_await srv->Write(answer)).has_value());
    auto c = co_await dialing.Get();
    CO_ASSERT(c.has_value());
    auto got = co_await ReadFull(**c, 2);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), "hi");
    EXPECT_EQ(base.dialled, std::vector<std::string>{"tcp relay.test:8080"});

    auto refused = d->DialContext(context::Background(), "udp", netip::Destination{});
    auto r = co_await std::move(refused);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Text(), "gost relay only supports tcp dial, got udp");
  });
}

TEST(GostRelay, RefusedDialClosesTheConnection) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    PipeDialer base;
    auto d = NewRelayDialer(base.Dialer(), Opt());
    auto dialing = Start(ex, d->DialContext(bg, tcp, a_test));
    co_await net::nettest::Settle();
    CO_ASSERT(base.servers.size() == 1u);
    (void)co_await ReadRequest(*base.servers[0]);
    const Bytes refusal = B({1, 3, 0, 0});
    CO_ASSERT((co_await base.servers[0]->Write(refusal)).has_value());
    auto c = co_await dialing.Get();
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().Text(), "gost relay connect failed with status 0x03 (forbidden)");
    std::array<uint8_t, 1> one;
    auto after = co_await base.servers[0]->Read(one);
    EXPECT_FALSE(after.has_value()) << "the relay connection is closed";

    RelayOption none;
    auto nd = NewRelayDialer(base.Dialer(), none);
    auto nr = co_await nd->DialContext(context::Background(), "tcp",
                                        netip::Destination::FromHost("a.test", 80));
    CO_ASSERT(!nr.has_value());
    EXPECT_EQ(nr.error().Text(), "gost relay server and port are required");
  });
}

TEST(GostRelay, UdpAssociation) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    PipeDialer base;
    auto d = NewRelayDialer(base.Dialer(), Opt());
    auto peer = netip::MustParseAddrPort("192.0.2.1:53");
    auto listening = Start(ex, d->ListenPacket(bg, udp, none, peer));
    co_await net::nettest::Settle();
    CO_ASSERT(base.servers.size() == 1u);
    auto srv = base.servers[0];
    auto req = co_await ReadRequest(*srv);
    EXPECT_EQ(req, B({1, 0x81, 0, 0x0f, 2, 0, 7, 1, 0xc0, 0, 2, 1, 0, 0x35, 4, 0, 2, 0, 1}));
    const Bytes ok = B({1, 0, 0, 0});
    CO_ASSERT((co_await srv->Write(ok)).has_value());
    auto pc = co_await listening.Get();
    CO_ASSERT(pc.has_value());

    auto to = netip::UDPAddrFrom(peer);
    const Bytes query = Cat(Bytes{}, "query");
    CO_ASSERT((co_await (*pc)->WriteTo(query, *to)).has_value());
    auto framed = co_await ReadFull(*srv, 7);
    CO_ASSERT(framed.has_value());
    EXPECT_EQ(*framed, Cat(B({0, 5}), "query"));

    auto other = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.2:53"));
    auto w = co_await (*pc)->WriteTo(query, *other);
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().Text(),
              "gost relay udp association is bound to 192.0.2.1:53, got 192.0.2.2:53");
    Bytes big(70000);
    auto wb = co_await (*pc)->WriteTo(big, *to);
    CO_ASSERT(!wb.has_value());
    EXPECT_EQ(wb.error().Text(), "gost relay udp packet too large: 70000");

    // A datagram longer than the buffer is cut; the next one is read whole.
    const Bytes two = Cat(Cat(B({0, 10}), "0123456789"), Cat(B({0, 2}), "ok"));
    CO_ASSERT((co_await srv->Write(two)).has_value());
    std::array<uint8_t, 4> small;
    auto r1 = co_await (*pc)->ReadFrom(small);
    CO_ASSERT(r1.has_value());
    EXPECT_EQ(std::string(small.begin(), small.begin() + r1->n), "0123");
    EXPECT_EQ(r1->addr->String(), "192.0.2.1:53");
    std::array<uint8_t, 64> buf;
    auto r2 = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT(r2.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r2->n), "ok");

    auto bad = co_await d->ListenPacket(context::Background(), "udp", "", {});
    CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().Text(), "gost relay udp target address is required");
  });
}

// The server of a muxed relay connection: one session, one stream carrying the request.
Task<void> ServeMuxRelay(net::ConnPtr raw, Bytes* request, mux::SessionPtr* out) {
  auto s = mux::Session::New(raw, mux::Wire::kSmux1, false, RelayMuxConfig(orvane::clock::System()));
  *out = s;
  auto st = co_await s->Accept();
  if (!st) co_return;
  *request = co_await ReadRequest(**st);
  const Bytes answer = Cat(B({1, 0, 0, 0}), "muxed");
  (void)co_await (*st)->Write(answer);
}

TEST(GostRelay, MuxSessionOfOneStream) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    PipeDialer base;
    RelayOption o = Opt();
    o.mux = true;
    o.forward = true;
    auto d = NewRelayDialer(base.Dialer(), o);
    auto dialing = Start(ex, d->DialContext(bg, tcp, a_test));
    co_await net::nettest::Settle();
    CO_ASSERT(base.servers.size() == 1u);
    Bytes request;
    mux::SessionPtr server;
    runtime::Spawn(ex, ServeMuxRelay(base.servers[0], &request, &server));
    auto c = co_await dialing.Get();
    CO_ASSERT(c.has_value());
    auto got = co_await ReadFull(**c, 5);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), "muxed");
    EXPECT_EQ(request, B({1, 1, 0, 5, 4, 0, 2, 0, 0}));
    auto* m = dynamic_cast<MuxConn*>(c->get());
    CO_ASSERT(m != nullptr);
    auto session = m->Session();
    EXPECT_TRUE((*c)->Close().has_value());
    EXPECT_TRUE(session->IsClosed());
    auto ended = co_await server->Wait();
    EXPECT_TRUE(static_cast<bool>(ended)) << "the server's session ends with the carrier";
  });
}

TEST(GostRelay, TlsLayerGetsTheServerName) {
  struct Case {
    std::string sni, server, want;
  } cases[] = {{"front.test", "relay.test", "front.test"}, {"", "relay.test", "relay.test"}};
  for (const auto& c : cases) {
    RunCo([&]() -> Task<void> {
      PipeDialer base;
      RelayOption o = Opt();
      o.tls = true;
      o.sni = c.sni;
      o.server = c.server;
      std::string seen;
      auto d = NewRelayDialer(base.Dialer(), o,
                              [&seen](const context::Context&, net::ConnPtr,
                                      const std::string& name) -> Task<Result<net::ConnPtr>> {
                                seen = name;
                                co_return Fail(Error::New("handshake refused"));
                              });
      auto r = co_await d->DialContext(context::Background(), "tcp",
                                       netip::Destination::FromHost("a.test", 80));
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), "handshake refused");
      EXPECT_EQ(seen, c.want);
      std::array<uint8_t, 1> one;
      EXPECT_FALSE((co_await base.servers[0]->Read(one)).has_value()) << "closed after failure";
    });
  }
  EXPECT_EQ(NewRelayDialer(nullptr, {})->ServerName("h.test:1"), "h.test");
  EXPECT_EQ(NewRelayDialer(nullptr, {})->ServerName("nocolon"), "nocolon");
}

// The server end of a websocket upgrade: the request head, then 101 with the accept key.
Task<std::shared_ptr<websocket::WebsocketConn>> AcceptUpgrade(net::ConnPtr raw, std::string* head) {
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
  std::string key = h.substr(k + 19, h.find("\r\n", k) - k - 19);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: " +
      net::wrap::GetWebSocketSecAccept(key) + "\r\n\r\n";
  (void)co_await bio->Write(AsBytes(answer));
  co_return std::make_shared<websocket::WebsocketConn>(bio, websocket::Role::kServer, orvane::clock::System());
}

TEST(GostWebsocket, PlainAndMuxed) {
  for (bool mux_on : {false, true}) {
    SCOPED_TRACE(mux_on ? "mux" : "plain");
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      std::string head;
      mux::SessionPtr server;
      auto done = std::make_shared<async::Latch>(1);
      runtime::Spawn(ex, [&, b = b]() -> Task<void> {
        auto ws = co_await AcceptUpgrade(b, &head);
        if (ws) {
          net::ConnPtr c = ws;
          if (mux_on) {
            server = mux::Session::New(ws, mux::Wire::kSmux1, false, RelayMuxConfig(orvane::clock::System()));
            auto st = co_await server->Accept();
            c = st ? *st : nullptr;
          }
          if (c) {
            auto in = co_await ReadFull(*c, 4);
            if (in) {
              const Bytes echo = Cat(Bytes{'e', ':'}, *in);
              (void)co_await c->Write(echo);
            }
          }
        }
        done->CountDown();
      });
      Option o;
  o.clock = orvane::clock::System();
      o.clock = orvane::clock::System();
      o.host = "ws.test";
      o.port = "8388";
      o.path = "/gost?x=1";
      o.headers = {{"x-custom-name", "v"}};
      o.mux = mux_on;
      bool tls_called = false;
      o.tls_layer = [&tls_called](const context::Context&, net::ConnPtr c,
                                  const std::string&) -> Task<Result<net::ConnPtr>> {
        tls_called = true;
        co_return c;
      };
      auto c = co_await NewGostWebsocket(context::Background(), a, o);
      CO_ASSERT(c.has_value());
      const Bytes ping = Cat(Bytes{}, "ping");
      CO_ASSERT((co_await (*c)->Write(ping)).has_value());
      auto got = co_await ReadFull(**c, 6);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(std::string(got->begin(), got->end()), "e:ping");
      EXPECT_NE(head.find("GET /gost?x=1 HTTP/1.1\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("Host: ws.test"), std::string::npos) << head;
      EXPECT_NE(head.find("X-Custom-Name: v\r\n"), std::string::npos) << head;
      EXPECT_FALSE(tls_called) << "no TLS without the tls key";
      EXPECT_EQ(dynamic_cast<MuxConn*>(c->get()) != nullptr, mux_on);
      if (mux_on) {
        auto session = dynamic_cast<MuxConn*>(c->get())->Session();
        (void)(*c)->Close();
        EXPECT_TRUE(session->IsClosed()) << "closing the stream closes the session";
      }
      (void)co_await done->Wait();
    });
  }
}

TEST(GostWebsocket, HostHeaderNamesTheTlsServer) {
  EXPECT_EQ(CanonicalHeaderKey("x-fOO-bar"), "X-Foo-Bar");
  Option o;
  o.host = "ws.test";
  EXPECT_EQ(GostTLSServerName(o), "ws.test");
  o.headers = {{"host", "front.test"}};
  EXPECT_EQ(GostTLSServerName(o), "front.test");
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
    o.tls = true;
    std::string seen;
    o.tls_layer = [&seen](const context::Context&, net::ConnPtr,
                          const std::string& name) -> Task<Result<net::ConnPtr>> {
      seen = name;
      co_return Fail(Error::New("tls failed"));
    };
    auto c = co_await NewGostWebsocket(context::Background(), a, o);
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().Text(), "tls failed");
    EXPECT_EQ(seen, "front.test");
  });
}

}  // namespace
}  // namespace orvane::transport::gost
