// The ss outbound against scripted servers on loopback: construction checks, the stream for every
// built method, the plugins' layers and refusals, and native UDP.
#include "adapter/outbound/shadowsocks/shadowsocks.h"

#include "adapter/outbound/protocol_testing.h"
#include "common/net/datagram_codec.h"
#include "transport/quic/io/datagram_codec.h"
#include "transport/shadowsocks/ss2022/ss2022.h"
#include "transport/uot/uot.h"
#include "transport/simple-obfs/obfs.h"
#include "adapter/outbound/outbound_testing.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;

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
      // The plugins read the plain TLS keys of every protocol inside their options.
      {"v2ray-plugin reads the TLS keys", "aes-128-gcm", "v2ray-plugin",
       obfs(R"({"mode":"websocket","skip-cert-verify":"maybe"})"),
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: 'skip-cert-verify' expected type "
       "'bool', got unconvertible type 'string'"},
      {"shadow-tls reads the TLS keys", "aes-128-gcm", "shadow-tls",
       obfs(R"({"host":"h","certificate":["pem"]})"),
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: 'certificate' expected type "
       "'string', got unconvertible type '[]interface {}'"},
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
    auto s = NewShadowSocks(opt, outbound::testing::TestEnvironment());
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
    if (method.name.starts_with("2022-")) continue;  // their own keys and header: below
    auto built = NewShadowSocks(SsOpt(std::string(method.name)), outbound::testing::TestEnvironment());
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
      auto s = NewShadowSocks(opt, outbound::testing::TestEnvironment());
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
      auto s = NewShadowSocks(opt, outbound::testing::TestEnvironment());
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

// A server-side packet connection of `method` on a loopback socket, and our outbound's UDP relay
// to it for 192.0.2.5:7000.
struct RelayToServer {
  std::shared_ptr<net::UDPConn> sock;
  net::PacketConnPtr server;
  net::PacketConnPtr pc;
};
Task<bool> OpenRelayToServer(std::string method, RelayToServer& r) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
  if (!sock) co_return false;
  const std::string server_method = method == "none" ? "dummy" : method;
  auto server_cipher = transport::shadowsocks::core::PickCipher(server_method, {}, "pw");
  if (!server_cipher) co_return false;
  r.sock = *sock;
  r.server = (*server_cipher)->PacketConn(*sock);
  auto opt = SsOpt(method);
  opt.port = r.sock->LocalAddrPort().port();
  opt.udp = true;
  auto s = NewShadowSocks(opt, outbound::testing::TestEnvironment());
  if (!s) co_return false;
  auto pc = co_await (*s)->ListenPacketContext(context::Background(), ToIP("192.0.2.5", 7000, true));
  if (!pc) co_return false;
  r.pc = *pc;
  co_return true;
}

// Datagrams carry their destination in front of the payload, sealed with the method; the reply's
// source comes from the address in front of its payload.
TEST(ShadowSocksOutbound, NativeUdpForStreamAndAeadMethods) {
  for (const char* method : {"aes-128-gcm", "chacha20-ietf", "none"}) {
    SCOPED_TRACE(method);
    RunCo([&]() -> Task<void> {
      RelayToServer r;
      CO_ASSERT(co_await OpenRelayToServer(method, r));
      auto& server = r.server;
      auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.5:7000"));
      auto w = co_await r.pc->WriteTo(AsBytes("datagram"), *to);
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
      auto back = co_await r.pc->ReadFrom(b);
      CO_ASSERT(back);
      EXPECT_EQ(Text(std::span<const uint8_t>(b).first(back->n)), "ok");
      EXPECT_EQ(back->addr->String(), "198.51.100.1:53");
      (void)r.pc->Close();
    });
  }
}

// The ss outbound's UDP relay offers its route to a caller that sends to one destination (the
// QUIC endpoint under a dialer-proxy): for an AEAD method, or none, datagram codecs over the
// outbound's own socket, to the server. A run encoded through them leaves as the datagrams
// WriteTo sends (the server opens each to the destination's address and the payload), and the
// server's replies decode to their payload; one with a name as its source, or that does not
// open, is dropped. Methods whose sealing is not a codec (stream ciphers) keep the connection's
// own calls. The reads are taken over once.
TEST(ShadowSocksOutbound, UdpRelayOffersABatchRouteWithTheSameDatagrams) {
  struct Case {
    const char* method;
    bool routed;
  };
  for (const Case c : {Case{"aes-128-gcm", true}, Case{"chacha20-ietf-poly1305", true},
                       Case{"none", true}, Case{"chacha20-ietf", false}}) {
    SCOPED_TRACE(c.method);
    RunCo([&]() -> Task<void> {
      RelayToServer r;
      CO_ASSERT(co_await OpenRelayToServer(c.method, r));
      auto& server = r.server;
      const auto dest = netip::MustParseAddrPort("192.0.2.5:7000");
      net::PacketConnPtr top = r.pc;
      auto routed = net::RouteThroughRelay(top, dest);
      auto* routes = dynamic_cast<net::PacketRoutes*>(routed.get());
      if (!c.routed) {
        EXPECT_EQ(routed, top);
        EXPECT_EQ(routes, nullptr);
        (void)top->Close();
        co_return;
      }
      CO_ASSERT(routes != nullptr);
      const auto route = routes->SendRoute();
      EXPECT_EQ(route.to, r.sock->LocalAddrPort());
      transport::quic::io::CodecChain chain;
      net::UDPConn* udp = chain.Find(route.via);
      CO_ASSERT(udp != nullptr);

      // A run of three, encoded in place together, then sent raw on the socket.
      const std::vector<std::string> payloads = {"first", std::string(1200, 'x'), "3rd"};
      std::vector<std::vector<uint8_t>> wire;
      std::vector<std::span<uint8_t>> run;
      for (const auto& p : payloads) {
        wire.emplace_back(chain.Overhead(), 0);
        wire.back().insert(wire.back().end(), p.begin(), p.end());
      }
      for (auto& w : wire) run.emplace_back(w);
      chain.Encode(run);
      const auto server_addr = netip::UDPAddrFrom(route.to);
      std::vector<uint8_t> b(65536);
      const std::vector<uint8_t> header = {1, 192, 0, 2, 5, 0x1b, 0x58};
      net::NetAddrPtr client_addr;
      for (size_t i = 0; i < wire.size(); ++i) {
        CO_ASSERT(co_await udp->WriteTo(wire[i], *server_addr));
        auto got = co_await server->ReadFrom(b);
        CO_ASSERT(got);
        std::vector<uint8_t> want = header;
        want.insert(want.end(), payloads[i].begin(), payloads[i].end());
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + got->n), want) << i;
        client_addr = got->addr;
      }

      // Replies: one from the destination, one naming its source, one the server did not seal.
      const std::vector<uint8_t> reply = {1, 192, 0, 2, 5, 0x1b, 0x58, 'o', 'k'};
      const std::vector<uint8_t> named = {3, 1, 'h', 0, 53, 'n', 'o'};
      CO_ASSERT(co_await server->WriteTo(reply, *client_addr));
      CO_ASSERT(co_await server->WriteTo(named, *client_addr));
      const bool sealed = std::string_view(c.method) != "none";
      if (sealed) CO_ASSERT(co_await r.sock->WriteTo(AsBytes("not sealed at all"), *client_addr));
      std::vector<std::vector<uint8_t>> in;
      for (int i = 0; i < (sealed ? 3 : 2); ++i) {
        auto r = co_await udp->ReadFrom(b);
        CO_ASSERT(r);
        in.emplace_back(b.begin(), b.begin() + r->n);
      }
      std::vector<std::span<uint8_t>> back;
      for (auto& d : in) back.emplace_back(d);
      chain.Decode(back);
      CO_ASSERT(back.size() == in.size());
      EXPECT_EQ(Text(back[0]), "ok");
      for (size_t i = 1; i < back.size(); ++i) EXPECT_TRUE(back[i].empty()) << i;

      // The reads go to the caller once.
      int joined = 0;
      EXPECT_TRUE(routes->TakeReads([&](net::PacketConnPtr p) {
        ++joined;
        EXPECT_EQ(p, route.via);
      }));
      EXPECT_FALSE(routes->TakeReads([&](net::PacketConnPtr) { ++joined; }));
      EXPECT_EQ(joined, 1);
      (void)routed->Close();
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
      auto s = NewShadowSocks(SsOpt("none"), outbound::testing::TestEnvironment());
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

// Dial failures of the plugins, each with the text a caller sees: a shadow-tls version outside
// 1-3 builds the outbound and fails every dial with the version's refusal; a websocket upgrade or
// a kcptun session that cannot be made names the server address.
TEST(ShadowSocksOutbound, PluginDialFailures) {
  struct Case {
    std::string name, plugin, opts;
    std::string server;  // empty: the loopback server that closes every connection
    std::string want;    // with "%s": the server address
  };
  const std::vector<Case> cases = {
      {"shadow-tls version 5", "shadow-tls", R"({"host":"localhost","version":5})", "",
       "shadow-tls: unknown protocol version: 5"},
      {"shadow-tls version 0 stays 0", "shadow-tls", R"({"host":"localhost","version":0})", "",
       "shadow-tls: unknown protocol version: 0"},
      {"websocket upgrade refused", "v2ray-plugin", R"({"mode":"websocket"})", "",
       "%s connect error: "},
      {"kcptun session not made", "kcptun", "{}", "unknown.test", "%s connect error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto opt = SsOpt("aes-128-gcm");
      opt.port = srv.port;
      opt.plugin = c.plugin;
      opt.plugin_opts = boost::json::parse(c.opts).as_object();
      if (!c.server.empty()) opt.server = c.server;
      auto env = outbound::testing::TestEnvironment();
      env->default_resolver = std::make_shared<outbound::testing::FakeResolver>();
      auto s = NewShadowSocks(opt, env);
      CO_ASSERT(s);
      // The server takes each connection and closes it at once.
      auto accept = srv.AcceptLater();
      runtime::Spawn(ex, [accept]() -> Task<void> {
        for (;;) {
          auto raw = co_await accept();
          if (!raw) co_return;
          (void)raw->Close();
        }
      }, "closing server");
      for (int dial = 0; dial < 2; ++dial) {
        auto conn = co_await (*s)->DialContext(context::Background(), To("a.test", 80));
        CO_ASSERT(!conn);
        std::string want = c.want;
        if (auto at = want.find("%s"); at != std::string::npos) {
          want.replace(at, 2, opt.server + ":" + std::to_string(srv.port));
          EXPECT_TRUE(conn.error().Text().starts_with(want)) << conn.error().Text();
        } else {
          EXPECT_EQ(conn.error().Text(), want);
        }
      }
      (void)(*s)->Close();
      (void)srv.l->Close();
    });
  }
}

const char* Key2022(std::string_view method) {
  return method == "2022-blake3-aes-128-gcm" ? "AAECAwQFBgcICQoLDA0ODw=="
                                             : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
}

// The 2022 methods against the 2022 server of the cipher library: streams name their destination
// in the request header; UDP over TCP (both versions) asks for the version's marker host and
// carries the datagram with its destination; native datagrams open at the server.
TEST(ShadowSocksOutbound, Edition2022StreamsUdpOverTcpAndDatagrams) {
  namespace ss2022 = transport::shadowsocks::ss2022;
  namespace uot = transport::uot;
  for (std::string_view method : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                  "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(std::string(method));
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto env = outbound::testing::TestEnvironment();
      auto svc_r = ss2022::Service::New(method, Key2022(method), env->Clock());
      CO_ASSERT(svc_r);
      auto svc = *svc_r;
      auto srv = co_await Server::Start();
      auto opt = SsOpt(std::string(method));
      opt.password = Key2022(method);
      opt.port = srv.port;
      opt.udp = true;
      auto s = NewShadowSocks(opt, env);
      CO_ASSERT(s);
      {
        auto accept = srv.AcceptLater();
        auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
        auto conn = co_await (*s)->DialContext(context::Background(), ToIP("2001:db8::9", 853));
        CO_ASSERT(conn);
        auto raw = co_await std::move(accepting);
        auto acc = co_await svc->Handshake(raw);
        CO_ASSERT(acc);
        EXPECT_EQ(acc->target.String(), "[2001:db8::9]:853");
        co_await (*conn)->Write(AsBytes("hello"));
        auto got = co_await net::nettest::ReadFull(*acc->conn, 5);
        CO_ASSERT(got);
        EXPECT_EQ(Text(*got), "hello");
        co_await acc->conn->Write(AsBytes("world"));
        auto back = co_await net::nettest::ReadFull(**conn, 5);
        CO_ASSERT(back);
        EXPECT_EQ(Text(*back), "world");
        (void)(*conn)->Close();
      }
      for (int version : {1, 2}) {
        auto u = opt;
        u.udp_over_tcp = true;
        u.udp_over_tcp_version = version;
        auto us = NewShadowSocks(u, env);
        CO_ASSERT(us);
        auto accept = srv.AcceptLater();
        auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
        auto pc = co_await (*us)->ListenPacketContext(context::Background(),
                                                      ToIP("192.0.2.1", 53, true));
        CO_ASSERT(pc);
        auto raw = co_await std::move(accepting);
        auto acc = co_await svc->Handshake(raw);
        CO_ASSERT(acc);
        EXPECT_EQ(acc->target.String(), std::string(uot::MagicHost(version)) + ":0");
        auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.1:53"));
        // The request header went out at once; the server's side waits for the first datagram.
        auto w = co_await (*pc)->WriteTo(AsBytes("query"), *to);
        CO_ASSERT(w);
        auto server_pc = co_await uot::NewServerConn(acc->conn, version);
        CO_ASSERT(server_pc);
        std::vector<uint8_t> b(2048);
        auto got = co_await (*server_pc)->ReadFrom(b);
        CO_ASSERT(got);
        EXPECT_EQ(Text(std::span<const uint8_t>(b).first(got->n)), "query");
        EXPECT_EQ(got->addr->String(), "192.0.2.1:53");
        auto r = co_await (*server_pc)->WriteTo(AsBytes("answer"), *got->addr);
        CO_ASSERT(r);
        auto back = co_await (*pc)->ReadFrom(b);
        CO_ASSERT(back);
        EXPECT_EQ(Text(std::span<const uint8_t>(b).first(back->n)), "answer");
        EXPECT_EQ(back->addr->String(), "192.0.2.1:53");
        (void)(*pc)->Close();
      }
      {
        auto sock = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
        CO_ASSERT(sock);
        auto n = opt;
        n.port = (*sock)->LocalAddrPort().port();
        auto ns = NewShadowSocks(n, env);
        CO_ASSERT(ns);
        auto pc = co_await (*ns)->ListenPacketContext(context::Background(),
                                                      ToIP("192.0.2.5", 7000, true));
        CO_ASSERT(pc);
        auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.5:7000"));
        auto w = co_await (*pc)->WriteTo(AsBytes("datagram"), *to);
        CO_ASSERT(w);
        std::vector<uint8_t> b(65536);
        auto got = co_await (*sock)->ReadFrom(b);
        CO_ASSERT(got);
        auto in = svc->OpenPacket(std::span(b).first(got->n), got->addr);
        CO_ASSERT(in);
        EXPECT_EQ(in->target.String(), "192.0.2.5:7000");
        EXPECT_EQ(Text(std::span<const uint8_t>(b).subspan(in->payload_offset, in->payload_size)),
                  "datagram");
        auto reply = svc->SealPacket(*in->session, in->target.Bytes(), AsBytes("ok"));
        CO_ASSERT(reply);
        CO_ASSERT(co_await (*sock)->WriteTo(*reply, *got->addr));
        auto back = co_await (*pc)->ReadFrom(b);
        CO_ASSERT(back);
        EXPECT_EQ(Text(std::span<const uint8_t>(b).first(back->n)), "ok");
        EXPECT_EQ(back->addr->String(), "192.0.2.5:7000");
        (void)(*pc)->Close();
      }
    });
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
