// Our Hysteria (version 1) client against the test server over loopback UDP: a stream echoed
// through the server (plain, XPlus and wechat-video), the refusals at the hello and at a request
// (with and without fast open), UDP messages that need fragments both ways, a UDP session across
// a reconnect, the upload running at the rate the server's hello gives, a wrong obfuscation key,
// and Close as the end.
#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/core/client.h"
#include "transport/hysteria/testserver/server.h"
#include "transport/quic/endpoint/connection.h"

namespace orvane::transport::hysteria {
namespace {

using namespace std::chrono_literals;
using net::nettest::RunCo;
namespace qe = quic::endpoint;

// Handshakes that cannot complete end with the idle timeout.
uint64_t idle_timeout_ms = 30000;

quic::wire::TransportParameters Params() {
  quic::wire::TransportParameters tp;
  tp.initial_max_data = 20 << 20;
  tp.initial_max_stream_data_bidi_local = 8 << 20;
  tp.initial_max_stream_data_bidi_remote = 8 << 20;
  tp.initial_max_stream_data_uni = 8 << 20;
  tp.initial_max_streams_bidi = 100;
  tp.initial_max_streams_uni = 16;
  tp.max_idle_timeout_ms = idle_timeout_ms;
  tp.max_datagram_frame_size = 1400;
  return tp;
}

const auto kLoopback = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);

// A peer of the test on loopback; Close ends its tasks.
struct Peer {
  netip::AddrPort addr;
  std::function<void()> close;
  uint16_t port() const { return addr.port(); }
  void Close() const { close(); }
};

// Echoes every accepted TCP connection (or only counts what arrives, when sink).
Peer StartTcp(net::Executor ex, bool sink, std::shared_ptr<std::atomic<uint64_t>> got) {
  std::shared_ptr<net::TCPListener> l = *net::TCPListener::Listen(ex, kLoopback, clock::System());
  runtime::Spawn(ex, [l, sink, got]() -> net::Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      net::ConnPtr conn = *c;
      runtime::Spawn(conn->GetExecutor(), [conn, sink, got]() -> net::Task<void> {
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto n = co_await conn->Read(b);
          if (!n) break;
          if (got) got->fetch_add(*n);
          if (!sink && !co_await WriteAll(*conn, std::span(b).first(*n))) break;
        }
        (void)conn->Close();
      }, "tcp peer");
    }
  }, "tcp accept");
  return Peer{l->AddrPort(), [l] { (void)l->Close(); }};
}

Peer StartUdpEcho(net::Executor ex) {
  net::PacketConnPtr pc = *net::UDPConn::Listen(ex, kLoopback, clock::System());
  runtime::Spawn(ex, [pc]() -> net::Task<void> {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r) co_return;
      (void)co_await pc->WriteTo(std::span(b).first(r->n), *r->addr);
    }
  }, "udp echo");
  return Peer{*pc->LocalAddr()->GetAddrPort(), [pc] { (void)pc->Close(); }};
}

struct Wire {
  std::string protocol;
  std::string key;  // XPlus key; empty: none
};

ObfuscatorPtr ObfsOf(const std::string& key) {
  return key.empty() ? nullptr : std::make_shared<XPlusObfuscator>(key);
}

struct Fixture {
  std::shared_ptr<testserver::Server> server;
  net::PacketConnPtr pc;
  netip::AddrPort addr;
  std::shared_ptr<component::tls::client::Config> tls;
};

Fixture Start(net::Executor ex, const Wire& w, uint64_t recv_bps = 0) {
  Fixture f;
  auto gen = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  auto tls = std::make_shared<component::tls::client::QuicServerConfig>();
  tls->certificate = *kp;
  tls->alpn = {"hysteria"};
  auto cfg = std::make_shared<testserver::Config>();
  cfg->quic_options = [tls] {
    qe::ServerOptions o;
    o.tls = tls;
    o.params = Params();
    o.clock = clock::System();
    return o;
  };
  cfg->auth = "pw";
  cfg->recv_bps = recv_bps;
  cfg->refused_hosts = {"10.9.9.9"};
  cfg->clock = clock::System();
  f.pc = *net::UDPConn::Listen(ex, kLoopback, clock::System());
  f.addr = *f.pc->LocalAddr()->GetAddrPort();
  net::PacketConnPtr wire = f.pc;
  if (w.protocol == "wechat-video") {
    wire = NewObfsWeChatUDPConn(wire, ObfsOf(w.key));
  } else if (!w.key.empty()) {
    wire = NewObfsUDPConn(wire, ObfsOf(w.key));
  }
  f.server = std::make_shared<testserver::Server>(cfg, wire);
  runtime::Spawn(ex, [s = f.server]() -> net::Task<void> { (void)co_await s->Serve(); }, "serve");
  auto ctls = std::make_shared<component::ca::ClientConfig>();
  ctls->insecure_skip_verify = true;
  ctls->server_name = "localhost";
  ctls->next_protos = {"hysteria"};
  f.tls = std::make_shared<component::tls::client::Config>();
  f.tls->tls = ctls;
  return f;
}

ClientConfig Config(const Fixture& f, const Wire& w, std::string auth, bool fast_open = false) {
  ClientConfig c;
  c.auth = std::move(auth);
  c.send_bps = 100'000'000;
  c.recv_bps = 100'000'000;
  c.fast_open = fast_open;
  c.clock = clock::System();
  c.congestion = [](uint64_t bps) -> quic::congestion::CongestionControlPtr {
    return std::make_unique<congestion::BrutalSender>(bps);
  };
  auto tls = f.tls;
  auto addr = f.addr;
  TransportConfig t;
  t.protocol = w.protocol;
  t.obfs = ObfsOf(w.key);
  t.clock = clock::System();
  c.dial = [tls, addr, t](const context::Context& ctx) -> net::Task<Result<Dialed>> {
    auto ex = co_await boost::asio::this_coro::executor;
    SocketOpener open = [ex]() -> net::Task<Result<net::PacketConnPtr>> {
      auto pc = net::UDPConn::Listen(ex, kLoopback, clock::System());
      if (!pc) co_return Fail(pc.error());
      co_return net::PacketConnPtr(*pc);
    };
    auto pc = co_await QuicPacketConn(t, addr, open);
    if (!pc) co_return Fail(pc.error());
    qe::ClientOptions o;
    o.tls = tls;
    o.params = Params();
    o.clock = clock::System();
    // The handshake ends with the dial's scope.
    std::weak_ptr<net::PacketConn> weak = *pc;
    auto guard = ctx.OnDone([weak](const Error&) {
      if (auto p = weak.lock()) (void)p->Close();
    });
    auto conn = co_await qe::Dial(*pc, netip::UDPAddrFrom(addr), std::move(o));
    guard.Reset();
    if (!conn) {
      (void)(*pc)->Close();
      co_return Fail(conn.error());
    }
    co_return Dialed{*conn, *pc};
  };
  return c;
}

net::Task<bool> EchoesBack(net::Conn& c, size_t size) {
  const auto data = net::nettest::Pattern(size, 5);
  std::vector<uint8_t> back, buf(65536);
  size_t done = 0;
  while (done < data.size() || back.size() < data.size()) {
    if (done < data.size()) {
      const size_t k = std::min<size_t>(256 << 10, data.size() - done);
      auto w = co_await c.Write(std::span(data).subspan(done, k));
      if (!w) co_return false;
      done += *w;
    }
    while (back.size() + (256 << 10) < done || (done == data.size() && back.size() < done)) {
      auto n = co_await c.Read(buf);
      if (!n) co_return false;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  }
  co_return back == data;
}

net::Task<std::string> UdpRoundTrips(net::PacketConn& u, const Peer& peer,
                                     std::vector<size_t> sizes) {
  const netip::AddrPort echo = peer.addr;
  auto to = netip::UDPAddrFrom(echo);
  std::string out;
  for (size_t n : sizes) {
    const auto p = net::nettest::Pattern(n, static_cast<uint8_t>(n));
    auto w = co_await u.WriteTo(p, *to);
    if (!w) co_return "write " + w.error().Text();
    std::vector<uint8_t> b(8192);
    auto r = co_await u.ReadFrom(b);
    if (!r) co_return "read " + r.error().Text();
    if (r->n != n || !std::equal(p.begin(), p.end(), b.begin())) co_return "differs at " + std::to_string(n);
    if (r->addr->String() != echo.String()) co_return "sender " + r->addr->String();
    out += "ok ";
  }
  co_return out;
}

// An address given by its text only (a host name and a port).
class NamedAddr final : public net::NetAddr {
 public:
  explicit NamedAddr(std::string text) : text_(std::move(text)) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

void PrintTo(const Wire& w, std::ostream* os) { *os << w.protocol << "/" << w.key; }

class HysteriaClientServer : public ::testing::TestWithParam<Wire> {};

TEST_P(HysteriaClientServer, StreamUdpAndRefusals) {
  const Wire w = GetParam();
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto f = Start(ex, w);
    const auto echo = StartTcp(ex, false, nullptr);
    const auto uecho = StartUdpEcho(ex);
    auto client = std::make_shared<Client>(Config(f, w, "pw"));
    auto ctx = context::Background();

    auto c = co_await client->DialTCP(ctx, "127.0.0.1", echo.port());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (c) {
      const bool same = co_await EchoesBack(**c, 2 << 20);
      EXPECT_TRUE(same);
      (void)(*c)->Close();
    }
    auto hello = f.server->LastHello();
    EXPECT_TRUE(hello && hello->auth == "pw" && hello->send_bps == 100'000'000);

    auto refused = co_await client->DialTCP(ctx, "10.9.9.9", 80);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().Text(), "connection rejected: blocked");
    }

    auto u = co_await client->DialUDP(ctx);
    EXPECT_TRUE(u) << (u ? "" : u.error().Text());
    if (u) {
      const std::vector<size_t> sizes = {10, 1100, 3000, 4000};
      const std::string got = co_await UdpRoundTrips(**u, uecho, sizes);
      EXPECT_EQ(got, std::string("ok ok ok ok "));
      // A message that cannot go out fails its WriteTo with the reason.
      struct Unsendable {
        const char* name;
        size_t host, data;
        const char* error;
      };
      const Unsendable unsendable[] = {
          {"a header larger than a datagram", 1500, 2000, "hysteria: UDP header does not fit a datagram"},
          {"more than 255 fragments", 1100, 65000, "hysteria: UDP message needs more than 255 fragments"},
      };
      for (const auto& tc : unsendable) {
        SCOPED_TRACE(tc.name);
        const NamedAddr to(std::string(tc.host, 'h') + ":53");
        auto w = co_await (*u)->WriteTo(net::nettest::Pattern(tc.data, 1), to);
        EXPECT_FALSE(w);
        if (!w) {
          EXPECT_EQ(w.error().Text(), tc.error);
        }
      }
      (void)(*u)->Close();
    }
    EXPECT_EQ(client->Connects(), 1u);
    EXPECT_TRUE(client->Close());
    auto later = co_await client->DialTCP(ctx, "127.0.0.1", echo.port());
    EXPECT_FALSE(later);
    if (!later) {
      EXPECT_EQ(later.error().Text(), "closed");
    }

    // With fast open the dial returns before the answer; the refusal comes with the first read.
    auto fast = std::make_shared<Client>(Config(f, w, "pw", true));
    auto fc = co_await fast->DialTCP(ctx, "10.9.9.9", 80);
    EXPECT_TRUE(fc);
    if (fc) {
      std::vector<uint8_t> b(16);
      auto r = co_await (*fc)->Read(b);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Text(), "connection rejected: blocked");
      }
    }
    auto fe = co_await fast->DialTCP(ctx, "127.0.0.1", echo.port());
    EXPECT_TRUE(fe);
    if (fe) {
      const bool same = co_await EchoesBack(**fe, 100000);
      EXPECT_TRUE(same);
    }
    (void)fast->Close();

    // A wrong password is refused at the hello with the server's message.
    auto bad = std::make_shared<Client>(Config(f, w, "nope"));
    auto r = co_await bad->DialTCP(ctx, "127.0.0.1", echo.port());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "auth error: wrong password");
    }
    // The client closed the refused connection with code 2, "auth error".
    auto closed = f.server->LastClose();
    for (int i = 0; i < 100 && !(closed && closed->code == 2); ++i) {
      co_await net::nettest::Sleep(10ms);
      closed = f.server->LastClose();
    }
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_TRUE(closed->application);
      EXPECT_TRUE(closed->remote);
      EXPECT_EQ(closed->code, 2u);
      EXPECT_EQ(closed->reason, "auth error");
    }
    (void)bad->Close();
    echo.Close();
    uecho.Close();
    f.server->Close();
    (void)f.pc->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Wires, HysteriaClientServer,
                         ::testing::Values(Wire{"udp", ""}, Wire{"", "ob-key"},
                                           Wire{"wechat-video", ""}, Wire{"wechat-video", "k2"}),
                         [](const auto& info) {
                           std::string n = info.param.protocol == "wechat-video" ? "WeChat" : "Udp";
                           return n + (info.param.key.empty() ? "Plain" : "XPlus");
                         });

TEST(HysteriaClientServerSessions, UdpAcrossAReconnect) {
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const Wire w{"udp", ""};
    auto f = Start(ex, w);
    const auto uecho = StartUdpEcho(ex);
    auto client = std::make_shared<Client>(Config(f, w, "pw"));
    auto ctx = context::Background();
    auto old = co_await client->DialUDP(ctx);
    EXPECT_TRUE(old);
    if (!old) {
      uecho.Close();
      co_return;
    }
    const std::vector<size_t> one = {100}, two = {64, 2500};
    const std::string first = co_await UdpRoundTrips(**old, uecho, one);
    EXPECT_EQ(first, std::string("ok "));
    // The server drops the connection: the session's pending read ends with "closed".
    f.server->DropConnections();
    std::vector<uint8_t> b(64);
    auto gone = co_await (*old)->ReadFrom(b);
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_EQ(gone.error().Text(), "closed");
    }
    // The next session connects anew and works; closing the old one leaves it alone.
    auto fresh = co_await client->DialUDP(ctx);
    EXPECT_TRUE(fresh) << (fresh ? "" : fresh.error().Text());
    if (fresh) {
      EXPECT_EQ(client->Connects(), 2u);
      (void)(*old)->Close();
      const std::string again = co_await UdpRoundTrips(**fresh, uecho, two);
      EXPECT_EQ(again, std::string("ok ok "));
      (void)(*fresh)->Close();
    }
    EXPECT_EQ(f.server->Connections(), 2u);
    (void)client->Close();
    uecho.Close();
    f.server->Close();
    (void)f.pc->Close();
  });
}

TEST(HysteriaClientServerRate, UploadFollowsTheServersReceiveRate) {
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const Wire w{"udp", ""};
    // The server receives at 1,000,000 bytes per second: the client's Brutal sends at that.
    auto f = Start(ex, w, 1'000'000);
    auto got = std::make_shared<std::atomic<uint64_t>>(0);
    const auto sink = StartTcp(ex, true, got);
    auto client = std::make_shared<Client>(Config(f, w, "pw"));
    auto c = co_await client->DialTCP(context::Background(), "127.0.0.1", sink.port());
    EXPECT_TRUE(c);
    if (!c) {
      sink.Close();
      co_return;
    }
    EXPECT_EQ(client->LastHello()->recv_bps, 1'000'000u);
    const auto data = net::nettest::Pattern(2'000'000, 1);
    const auto t0 = clock::System()->Now();
    const auto sent = co_await WriteAll(**c, data);
    EXPECT_TRUE(sent);
    while (got->load() < data.size() && clock::System()->Now() - t0 < 10s) {
      co_await net::nettest::Sleep(10ms);
    }
    const double secs = std::chrono::duration<double>(clock::System()->Now() - t0).count();
    const double rate = static_cast<double>(got->load()) / secs;
    EXPECT_EQ(got->load(), data.size());
    // Never faster than the server takes; slower only by what a loaded machine (or a sanitizer)
    // costs, far above a send rate that ignored the server's.
    EXPECT_GT(rate, 0.5e6) << secs << " s";
    EXPECT_LT(rate, 1.2e6) << secs << " s";
    (void)(*c)->Close();
    (void)client->Close();
    sink.Close();
    f.server->Close();
    (void)f.pc->Close();
  });
}

TEST(HysteriaClientServerFailures, WrongObfsKeyAndPacketLayerWords) {
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    idle_timeout_ms = 2000;
    auto f = Start(ex, Wire{"udp", "right"});
    auto client = std::make_shared<Client>(Config(f, Wire{"udp", "wrong"}, "pw"));
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 2s);
    auto r = co_await client->DialTCP(ctx, "127.0.0.1", 9);
    cancel();
    idle_timeout_ms = 30000;
    EXPECT_FALSE(r) << "a wrong key never completes the handshake";
    (void)client->Close();
    f.server->Close();
    (void)f.pc->Close();

    SocketOpener open = [ex]() -> net::Task<Result<net::PacketConnPtr>> {
      auto pc = net::UDPConn::Listen(ex, kLoopback, clock::System());
      if (!pc) co_return Fail(pc.error());
      co_return net::PacketConnPtr(*pc);
    };
    struct Case {
      TransportConfig t;
      std::string error;
    };
    std::vector<Case> cases = {
        {{.protocol = "faketcp"}, "faketcp is not supported on this platform"},
        {{.protocol = "quic-over-pigeons"}, "unsupported protocol: quic-over-pigeons"},
        {{.protocol = "udp", .server_ports = "1-2-3"}, "invalid port range"},
        {{.protocol = "udp", .server_ports = "x"}, "invalid port"},
        {{.protocol = "udp", .server_ports = "4000", .hop_interval = 0s},
         "hysteria: the hop interval must be positive"},
    };
    for (auto& c : cases) {
      c.t.clock = clock::System();
      auto pc = co_await QuicPacketConn(c.t, netip::MustParseAddrPort("127.0.0.1:4000"), open);
      EXPECT_FALSE(pc) << c.error;
      if (!pc) {
        EXPECT_EQ(pc.error().Text(), c.error);
      }
    }
  });
}

}  // namespace
}  // namespace orvane::transport::hysteria
