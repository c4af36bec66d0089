// The quic:: interface over real UDP sockets on loopback: our client dialling our listener, a
// megabyte echoed on a stream, a server-opened unidirectional stream, datagrams both ways, and the
// application close seen by the other side with its code and reason.
#include "transport/quic/endpoint/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "common/async/async.h"
#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/quic/quic_testing.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "transport/quic/io/datagram_codec.h"

namespace orvane::transport::quic::endpoint {
namespace {

namespace asio = boost::asio;
namespace tc = component::tls::client;
using net::nettest::RunCo;
using namespace endpointtest;

wire::TransportParameters Params() {
  wire::TransportParameters tp = endpointtest::FlowControlParams(1 << 20, 256 << 10, 64 << 10, 8);
  tp.max_datagram_frame_size = 1200;
  tp.max_idle_timeout_ms = 30000;
  return tp;
}

// Hides the UDP socket behind the plain packet-connection calls (one datagram per read and
// write), as a wrapper that changes the bytes would.
class PlainPacketConn final : public net::PacketConn {
 public:
  explicit PlainPacketConn(net::PacketConnPtr next) : next_(std::move(next)) {}
  net::Executor GetExecutor() const override { return next_->GetExecutor(); }
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    return next_->ReadFrom(b);
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    return next_->WriteTo(b, a);
  }
  Status Close() override { return next_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return next_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return next_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr next_;
};

// A datagram codec over a UDP socket: a 4-byte tag in front and every byte XORed, so that a
// datagram that skipped it in either direction opens nothing. Counts its own ReadFrom and WriteTo
// calls (the path it is meant to spare), the datagrams it coded and its largest decoded run.
class XorCodecConn final : public net::BasicForwardingPacketConn<net::PacketConn>,
                           public net::DatagramCodec {
 public:
  static constexpr uint8_t kTag[4] = {'x', 'o', 'r', '!'};
  explicit XorCodecConn(net::PacketConnPtr next) : BasicForwardingPacketConn(std::move(next)) {}
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    ++plain_calls;
    std::vector<uint8_t> wire(65536);
    for (;;) {
      auto r = co_await next_->ReadFrom(wire);
      if (!r) co_return r;
      std::span<uint8_t> d(wire.data(), r->n);
      DecodeInPlace({&d, 1});
      if (d.empty()) continue;
      const size_t n = std::min(d.size(), b.size());
      std::memcpy(b.data(), d.data(), n);
      co_return net::ReadFromResult{n, r->addr};
    }
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    ++plain_calls;
    std::vector<uint8_t> wire(b.size() + sizeof kTag);
    std::memcpy(wire.data() + sizeof kTag, b.data(), b.size());
    const std::span<uint8_t> d(wire);
    EncodeInPlace({&d, 1});
    auto w = co_await next_->WriteTo(wire, a);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  size_t CodecOverhead() const override { return sizeof kTag; }
  void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const override {
    for (auto d : datagrams) {
      std::memcpy(d.data(), kTag, sizeof kTag);
      for (size_t i = sizeof kTag; i < d.size(); ++i) d[i] ^= 0x5a;
      ++encoded;
    }
  }
  void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const override {
    largest_run = std::max(largest_run, datagrams.size());
    for (auto& d : datagrams) {
      if (d.size() <= sizeof kTag || std::memcmp(d.data(), kTag, sizeof kTag) != 0) {
        d = {};
        continue;
      }
      d = d.subspan(sizeof kTag);
      for (auto& b : d) b ^= 0x5a;
      ++decoded;
    }
  }
  uint64_t plain_calls = 0;
  mutable uint64_t encoded = 0, decoded = 0;
  mutable size_t largest_run = 0;
};

// A clock that counts the waits its timers are given.
class CountingClock final : public clock::Clock {
 public:
  explicit CountingClock(clock::ClockPtr inner) : inner_(std::move(inner)) {}
  clock::TimePoint Now() const override { return inner_->Now(); }
  clock::WallTime WallNow() const override { return inner_->WallNow(); }
  clock::TimerPtr NewTimer(const asio::any_io_executor& ex) override {
    return std::make_unique<Timer>(inner_->NewTimer(ex), arms_);
  }
  uint64_t Arms() const { return *arms_; }

 private:
  class Timer final : public clock::Timer {
   public:
    Timer(clock::TimerPtr inner, std::shared_ptr<uint64_t> arms)
        : inner_(std::move(inner)), arms_(std::move(arms)) {}
    void AsyncWait(clock::TimePoint t, Handler fn) override {
      ++*arms_;
      inner_->AsyncWait(t, std::move(fn));
    }
    void Cancel() override { inner_->Cancel(); }

   private:
    clock::TimerPtr inner_;
    std::shared_ptr<uint64_t> arms_;
  };
  clock::ClockPtr inner_;
  std::shared_ptr<uint64_t> arms_ = std::make_shared<uint64_t>(0);
};


TEST(QuicInterface, ClientAndListenerOverLoopback) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = TestServerTls();
    CO_ASSERT(server_tls != nullptr);

    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    auto listener = Listen(*spc, [server_tls] {
      ServerOptions o;
      o.clock = ::orvane::clock::System();
      o.tls = server_tls;
      o.params = Params();
      return o;
    });

    std::mt19937_64 rng(5);
    std::vector<uint8_t> payload(1 << 20);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    std::optional<CloseReason> server_saw;
    bool server_done = false;
    auto server_latch = std::make_shared<async::Latch>(1);
    runtime::Spawn(
        ex,
        [listener, &server_saw, &server_done, server_latch]() -> net::Task<void> {
          auto conn = co_await listener->Accept();
          CO_ASSERT(conn.has_value());
          auto c = *conn;
          EXPECT_EQ(c->State().alpn, "test");
          auto s = co_await c->AcceptStream();
          CO_ASSERT(s.has_value());
          // Echo until the client's end.
          std::vector<uint8_t> buf(8192);
          for (;;) {
            auto n = co_await (*s)->Read(buf);
            if (!n) {
              EXPECT_TRUE(Is(n.error(), net::ErrEOF())) << n.error().Text();
              break;
            }
            auto w = co_await (*s)->Write(std::span(buf).first(*n));
            CO_ASSERT(w.has_value());
          }
          CO_ASSERT((co_await (*s)->CloseWrite()).has_value());
          auto uni = co_await c->OpenUniStream();
          CO_ASSERT(uni.has_value());
          std::string hello = "from the server";
          CO_ASSERT((co_await (*uni)->Write(
                         std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())))
                        .has_value());
          CO_ASSERT((co_await (*uni)->CloseWrite()).has_value());
          auto d = co_await c->ReceiveDatagram();
          CO_ASSERT(d.has_value());
          CO_ASSERT(c->SendDatagram(*d).has_value());  // back as it came
          // Wait for the client's close.
          auto more = co_await c->AcceptStream();
          EXPECT_FALSE(more.has_value());
          server_saw = c->Closed();
          server_done = true;
          server_latch->CountDown();
        },
        "server");

    auto remote = netip::UDPAddrFrom((*spc)->LocalAddrPort());
    auto cfg = TestClientTls();
    ClientOptions o;
    o.clock = ::orvane::clock::System();
    o.tls = cfg;
    o.params = Params();
    auto conn = co_await Dial(*cpc, remote, std::move(o));
    CO_ASSERT(conn.has_value());
    auto c = *conn;
    EXPECT_TRUE(c->State().datagrams);
    auto s = co_await c->OpenStream();
    CO_ASSERT(s.has_value());
    EXPECT_EQ((*s)->ID(), 0);
    // Write and read at once: the echo needs both directions moving.
    std::vector<uint8_t> echoed;
    bool writer_done = false;
    runtime::Spawn(
        ex,
        [st = *s, &payload, &writer_done]() -> net::Task<void> {
          auto w = co_await st->Write(payload);
          EXPECT_TRUE(w.has_value());
          EXPECT_TRUE((co_await st->CloseWrite()).has_value());
          writer_done = true;
        },
        "writer");
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), net::ErrEOF())) << n.error().Text();
        break;
      }
      echoed.insert(echoed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(writer_done);
    EXPECT_TRUE(echoed == payload);
    auto uni = co_await c->AcceptUniStream();
    CO_ASSERT(uni.has_value());
    std::string got;
    for (;;) {
      auto n = co_await (*uni)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "from the server");
    std::vector<uint8_t> dgram = {1, 2, 3, 4, 5};
    // Loopback does not lose datagrams: the one sent comes back.
    CO_ASSERT(c->SendDatagram(dgram).has_value());
    auto back = co_await c->ReceiveDatagram();
    CO_ASSERT(back.has_value());
    EXPECT_EQ(*back, dgram);
    CO_ASSERT(c->CloseWithError(0x33, "bye").has_value());
    auto waited = co_await server_latch->Wait();
    EXPECT_TRUE(waited.has_value());
    EXPECT_TRUE(server_done);
    CO_ASSERT(server_saw.has_value());
    EXPECT_TRUE(server_saw->remote);
    EXPECT_EQ(server_saw->code, 0x33u);
    EXPECT_EQ(server_saw->reason, "bye");
    (void)listener->Close();
    (void)(*cpc)->Close();
    (void)(*spc)->Close();
  });
}

// A first flight of an unknown version gets the versions the listener speaks, with the
// connection IDs turned round; our client, dialling with such a version, reports them.
TEST(QuicInterface, ListenerAnswersUnknownVersions) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    auto listener = Listen(*spc, [] {
      ServerOptions o;
      o.clock = ::orvane::clock::System();
      return o;
    });
    auto cfg = TestClientTls();
    ClientOptions o;
    o.clock = ::orvane::clock::System();
    o.tls = cfg;
    o.version = 0x1a2a3a4a;  // reserved: no server speaks it
    Core client(std::move(o));
    CO_ASSERT(client.Start(Time::FromNanos(1)).has_value());
    auto first = client.NextDatagram(Time::FromNanos(1));
    CO_ASSERT(first.has_value());
    auto remote = netip::UDPAddrFrom((*spc)->LocalAddrPort());
    CO_ASSERT((co_await (*cpc)->WriteTo(*first, *remote)).has_value());
    std::vector<uint8_t> buf(2048);
    auto r = co_await (*cpc)->ReadFrom(buf);
    CO_ASSERT(r.has_value());
    auto h = wire::ParseHeader(std::span(buf).first(r->n), 8);
    CO_ASSERT(h.has_value());
    EXPECT_EQ(h->type, wire::PacketType::kVersionNegotiation);
    client.OnDatagram(std::span(buf).first(r->n), Time::FromNanos(2));
    EXPECT_EQ(client.OfferedVersions(), (std::vector<uint32_t>{wire::kVersion1, wire::kVersion2}));
    CO_ASSERT(client.Closed().has_value());
    (void)listener->Close();
    (void)(*cpc)->Close();
    (void)(*spc)->Close();
  });
}

// A listener that validates addresses: a first flight gets a Retry, not a connection; a client
// dialling follows it, and only then (with the token back) does the listener start the connection.
TEST(QuicInterface, ListenerWithRetry) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = TestServerTls();
    CO_ASSERT(server_tls != nullptr);
    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    auto raw = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value() && raw.has_value());
    auto listener = Listen(
        *spc,
        [server_tls] {
          ServerOptions o;
          o.clock = ::orvane::clock::System();
          o.tls = server_tls;
          o.params = Params();
          return o;
        },
        std::make_shared<RetryValidator>(::orvane::clock::System()));
    auto cfg = TestClientTls();
    auto remote = netip::UDPAddrFrom((*spc)->LocalAddrPort());

    // The first flight of a client driven by hand is answered with a Retry.
    ClientOptions probe_opts;
    probe_opts.tls = cfg;
    probe_opts.params = Params();
    Core probe(std::move(probe_opts));
    CO_ASSERT(probe.Start(Time::FromNanos(1)).has_value());
    auto first = probe.NextDatagram(Time::FromNanos(1));
    CO_ASSERT(first.has_value());
    CO_ASSERT((co_await (*raw)->WriteTo(*first, *remote)).has_value());
    std::vector<uint8_t> buf(2048);
    auto r = co_await (*raw)->ReadFrom(buf);
    CO_ASSERT(r.has_value());
    auto h = wire::ParseHeader(std::span(buf).first(r->n), 8);
    CO_ASSERT(h.has_value());
    EXPECT_EQ(h->type, wire::PacketType::kRetry);
    probe.OnDatagram(std::span(buf).first(r->n), Time::FromNanos(2));
    EXPECT_TRUE(probe.Retried());

    runtime::Spawn(
        ex, [listener]() -> net::Task<void> { co_await EchoFirstStream(*listener); }, "server");
    ClientOptions o;
    o.clock = ::orvane::clock::System();
    o.tls = cfg;
    o.params = Params();
    auto conn = co_await Dial(*cpc, remote, std::move(o));
    CO_ASSERT(conn.has_value());
    auto s = co_await (*conn)->OpenStream();
    CO_ASSERT(s.has_value());
    const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
    CO_ASSERT((co_await (*s)->Write(ping)).has_value());
    auto got = co_await ReadToEnd(**s);
    EXPECT_EQ(got, ping);
    (void)(*conn)->CloseWithError(0, "");
    (void)listener->Close();
    (void)(*cpc)->Close();
    (void)(*spc)->Close();
    (void)(*raw)->Close();
  });
}

// Through the interface with early data: the second dial completes before the handshake, its
// stream goes in 0-RTT, and the server takes it.
TEST(QuicInterface, EarlyDialResumesWithZeroRtt) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = TestServerTls();
    CO_ASSERT(server_tls != nullptr);
    server_tls->tickets = std::make_shared<tc::TicketKeeper>(orvane::clock::System());
    server_tls->early_data = true;
    auto spc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value());
    auto listener = Listen(*spc, [server_tls] {
      ServerOptions o;
      o.clock = ::orvane::clock::System();
      o.tls = server_tls;
      o.params = Params();
      return o;
    });
    runtime::Spawn(
        ex, [listener]() -> net::Task<void> { co_await EchoFirstStream(*listener, 2); }, "server");
    auto cfg = TestClientTls();
    cfg->sessions = tc::NewMemorySessionCache();
    auto remote = netip::UDPAddrFrom((*spc)->LocalAddrPort());
    for (int round = 0; round < 2; ++round) {
      auto cpc = ListenLoopbackUdp(ex);
      CO_ASSERT(cpc.has_value());
      ClientOptions o;
      o.clock = ::orvane::clock::System();
      o.tls = cfg;
      o.params = Params();
      o.early_data = true;
      auto conn = co_await Dial(*cpc, remote, std::move(o));
      CO_ASSERT(conn.has_value());
      // The first dial had no ticket: it returned with the handshake done. The second returned
      // at once.
      EXPECT_EQ((*conn)->State().handshake_complete, round == 0);
      auto s = co_await (*conn)->OpenStream();
      CO_ASSERT(s.has_value());
      const std::vector<uint8_t> ping = {'e', 'a', 'r', 'l', 'y'};
      CO_ASSERT((co_await (*s)->Write(ping)).has_value());
      auto got = co_await ReadToEnd(**s);
      EXPECT_EQ(got, ping);
      EXPECT_EQ((*conn)->State().used_0rtt, round == 1);
      (void)(*conn)->CloseWithError(0, "");
      (void)(*cpc)->Close();
    }
    (void)listener->Close();
    (void)(*spc)->Close();
  });
}

// The TLS keying-material exporter: both ends of a connection export the same bytes, which change
// with the label, the context, the length and the connection (a resumed one included).
TEST(QuicInterface, BothEndsExportTheSameKeyingMaterial) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = TestServerTls();
    CO_ASSERT(server_tls != nullptr);
    server_tls->tickets = std::make_shared<tc::TicketKeeper>(orvane::clock::System());
    auto spc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value());
    auto listener = Listen(*spc, [server_tls] {
      ServerOptions o;
      o.clock = ::orvane::clock::System();
      o.tls = server_tls;
      o.params = Params();
      return o;
    });
    auto cfg = TestClientTls();
    cfg->sessions = tc::NewMemorySessionCache();
    auto remote = netip::UDPAddrFrom((*spc)->LocalAddrPort());
    const std::vector<uint8_t> uuid(16, 7), other_label = {'E', 'X', 'P'};
    const std::vector<uint8_t> ctx = {'p', 'w'}, other_ctx = {'p', 'W'};
    struct Case {
      const std::vector<uint8_t>* label;
      const std::vector<uint8_t>* context;
      size_t length;
    } cases[] = {{&uuid, &ctx, 32}, {&other_label, &ctx, 32}, {&uuid, &other_ctx, 32},
                 {&uuid, &ctx, 80}, {&uuid, &other_ctx, 0}};
    std::set<std::vector<uint8_t>> seen;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first connection" : "second connection (with the ticket)");
      auto cpc = ListenLoopbackUdp(ex);
      CO_ASSERT(cpc.has_value());
      ClientOptions o;
      o.clock = ::orvane::clock::System();
      o.tls = cfg;
      o.params = Params();
      auto client = co_await Dial(*cpc, remote, std::move(o));
      CO_ASSERT(client.has_value());
      auto server = co_await listener->Accept();
      CO_ASSERT(server.has_value());
      CO_ASSERT((co_await (*server)->HandshakeComplete()).has_value());
      for (const auto& c : cases) {
        auto a = (*client)->ExportKeyingMaterial(*c.label, *c.context, c.length);
        auto b = (*server)->ExportKeyingMaterial(*c.label, *c.context, c.length);
        CO_ASSERT(a.has_value() && b.has_value());
        EXPECT_EQ(a->size(), c.length);
        EXPECT_EQ(*a, *b);
        if (c.length > 0) { EXPECT_TRUE(seen.insert(*a).second) << "an export repeated"; }
      }
      // A label too long for the key schedule is refused.
      EXPECT_FALSE((*client)->ExportKeyingMaterial(std::vector<uint8_t>(250, 1), ctx, 32));
      (void)(*client)->CloseWithError(0, "");
      (void)(*cpc)->Close();
    }
    (void)listener->Close();
    (void)(*spc)->Close();
  });
}

// A short-header packet to a connection ID the listener does not know gets a stateless reset:
// smaller than what it answers, shaped as a short-header packet, ending in a 16-byte token.
TEST(QuicInterface, ListenerAnswersUnknownConnectionIdsWithAReset) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    auto listener = Listen(*spc, [] {
      ServerOptions o;
      o.clock = ::orvane::clock::System();
      return o;
    });
    auto remote = netip::UDPAddrFrom((*spc)->LocalAddrPort());
    // A guard against a missing answer, not a bound on its time.
    (void)(*cpc)->SetReadDeadline(net::TimePoint::clock::now() + std::chrono::seconds(30));
    std::vector<uint8_t> stray(60, 0x5a);
    stray[0] = 0x43;  // short header, fixed bit, 4-byte packet number
    CO_ASSERT((co_await (*cpc)->WriteTo(stray, *remote)).has_value());
    std::vector<uint8_t> buf(2048);
    auto r = co_await (*cpc)->ReadFrom(buf);
    CO_ASSERT(r.has_value());
    EXPECT_LT(r->n, stray.size());
    EXPECT_GE(r->n, 21u);
    EXPECT_EQ(buf[0] & 0xc0, 0x40);
    // Asked again for the same ID, it gives the same token (it derives from the ID).
    CO_ASSERT((co_await (*cpc)->WriteTo(stray, *remote)).has_value());
    std::vector<uint8_t> again(2048);
    auto r2 = co_await (*cpc)->ReadFrom(again);
    CO_ASSERT(r2.has_value());
    EXPECT_TRUE(std::equal(buf.begin() + static_cast<std::ptrdiff_t>(r->n) - 16,
                           buf.begin() + static_cast<std::ptrdiff_t>(r->n),
                           again.begin() + static_cast<std::ptrdiff_t>(r2->n) - 16));
    (void)listener->Close();
    (void)(*cpc)->Close();
    (void)(*spc)->Close();
  });
}

// The client's end of a loopback link on a manual clock: each datagram the client reads moves the
// clock on by a millisecond first (so both ends measure that round trip), and while `drop` is set
// what arrives for the client is lost (and counted).
class DroppingClientLink final : public net::PacketConn {
 public:
  DroppingClientLink(net::PacketConnPtr next, std::shared_ptr<clock::ManualClock> clock)
      : next_(std::move(next)), clock_(std::move(clock)) {}
  net::Executor GetExecutor() const override { return next_->GetExecutor(); }
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await next_->ReadFrom(b);
      if (!r) co_return r;
      clock_->Advance(std::chrono::milliseconds(1));
      if (!drop) co_return r;
      ++dropped;
    }
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    return next_->WriteTo(b, a);
  }
  Status Close() override { return next_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return next_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return next_->SetWriteDeadline(t); }

  bool drop = false;
  uint64_t dropped = 0;

 private:
  net::PacketConnPtr next_;
  std::shared_ptr<clock::ManualClock> clock_;
};

// The server's close is lost on the way, and the client sends again only 300 ms later, long
// after three probe timeouts of the millisecond round trip: the connection is still in its
// closing period on the listener and answers with its close again, so the client learns the
// server's code and reason (not a stateless reset from a listener that forgot the connection).
// The closing connection counts no more, and Close ends its period.
TEST(QuicInterface, AServerCloseLostOnTheWayReachesTheClientLater) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto manual = std::make_shared<clock::ManualClock>();
    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    auto listener = ListenOnClock(*spc, manual, Params());
    ConnectionPtr server;
    AcceptFirstInto(ex, listener, server);
    auto link = std::make_shared<DroppingClientLink>(*cpc, manual);
    ClientOptions o;
    o.clock = manual;
    o.tls = TestClientTls();
    o.params = Params();
    auto conn = co_await Dial(link, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
    CO_ASSERT(conn.has_value());
    auto client = *conn;
    auto s = co_await client->OpenStream();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await (*s)->Write(net::nettest::AsBytes("x"))).has_value());
    for (int i = 0; i < 200 && !server; ++i) co_await net::nettest::Settle();
    CO_ASSERT(server != nullptr);
    auto accepted = co_await server->AcceptStream();
    CO_ASSERT(accepted.has_value());
    std::vector<uint8_t> b(8);
    CO_ASSERT((co_await (*accepted)->Read(b)).has_value());
    for (int i = 0; i < 20; ++i) co_await net::nettest::Settle();
    const auto rtt = server->Stats().smoothed_rtt;
    EXPECT_GT(rtt, std::chrono::nanoseconds(0));
    EXPECT_LE(rtt, std::chrono::milliseconds(5));

    link->drop = true;
    CO_ASSERT(server->CloseWithError(0x42, "go away").has_value());
    for (int i = 0; i < 200 && link->dropped == 0; ++i) co_await net::nettest::Settle();
    CO_ASSERT(link->dropped > 0);
    link->drop = false;
    EXPECT_FALSE(client->Closed().has_value());
    EXPECT_EQ(listener->Stats().connections, 0u);

    manual->Advance(std::chrono::milliseconds(300));
    for (int i = 0; i < 20; ++i) co_await net::nettest::Settle();
    (void)co_await (*s)->Write(net::nettest::AsBytes("y"));  // the client's next packet
    for (int i = 0; i < 200 && !client->Closed(); ++i) co_await net::nettest::Settle();
    auto closed = client->Closed();
    CO_ASSERT(closed.has_value());
    EXPECT_TRUE(closed->remote);
    EXPECT_TRUE(closed->application);
    EXPECT_EQ(closed->code, 0x42u);
    EXPECT_EQ(closed->reason, "go away");
    (void)listener->Close();
    // Nothing stays waiting on the clock once the listener closed (the closing period ended).
    for (int i = 0; i < 20; ++i) co_await net::nettest::Settle();
    EXPECT_EQ(manual->Sleepers(), 0u);
    (void)(*cpc)->Close();
    (void)(*spc)->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint

namespace orvane::transport::quic::endpoint {
namespace {

// An idle connection sleeps until one of its timers is due: ten idle seconds on the manual clock
// wake neither side (before, the timer task woke every 5 ms) and set no timer (each side's one
// wait is its idle timeout), and the idle timeout still ends the client at its time.
TEST(QuicInterface, IdleConnectionWakesOnlyForItsTimers) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto manual = std::make_shared<clock::ManualClock>();
    auto counting = std::make_shared<CountingClock>(manual);
    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    auto listener = ListenOnClock(*spc, counting, Params());
    ConnectionPtr server;
    AcceptFirstInto(ex, listener, server);
    ClientOptions o;
    o.clock = counting;
    o.tls = TestClientTls();
    o.params = Params();
    auto conn = co_await Dial(*cpc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
    CO_ASSERT(conn.has_value());
    auto client = *conn;
    // Let the last packets of the handshake and their acknowledgements cross.
    for (int i = 0; i < 200 && !server; ++i) co_await net::nettest::Settle();
    CO_ASSERT(server != nullptr);
    for (int i = 0; i < 20; ++i) co_await net::nettest::Settle();

    // What the handshake armed runs out first (the client's probe timeout for its last
    // handshake flight, about a second at the initial RTT estimate).
    for (int ms = 0; ms < 2000; ++ms) {
      manual->Advance(std::chrono::milliseconds(1));
      co_await net::nettest::Settle();
    }
    EXPECT_LE(client->Stats().timer_expiries, 2u);
    const uint64_t client_before = client->Stats().timer_expiries;
    const uint64_t server_before = server->Stats().timer_expiries;
    const uint64_t arms_before = counting->Arms();
    // Each side has one wait pending: its idle timeout.
    EXPECT_EQ(manual->Sleepers(), 2u);
    for (int ms = 0; ms < 10000; ++ms) {
      manual->Advance(std::chrono::milliseconds(1));
      co_await net::nettest::Settle();
    }
    EXPECT_EQ(client->Stats().timer_expiries, client_before);
    EXPECT_EQ(server->Stats().timer_expiries, server_before);
    // Nor was any timer set again in between (a wait set per packet or per tick would show).
    EXPECT_EQ(counting->Arms(), arms_before);
    EXPECT_EQ(manual->Sleepers(), 2u);
    EXPECT_FALSE(client->Closed().has_value());

    // The idle timeout (30 s, both sides) is due 18 s on.
    for (int s = 0; s < 19 && !client->Closed(); ++s) {
      manual->Advance(std::chrono::seconds(1));
      co_await net::nettest::Settle();
    }
    CO_ASSERT(client->Closed().has_value());
    EXPECT_EQ(client->Closed()->reason, "idle timeout");
    EXPECT_GE(client->Stats().timer_expiries, client_before + 1);
    (void)listener->Close();
  });
}

// A side with a keep-alive period sends a PING after that much silence: on the manual clock the
// connection outlives twice the idle timeout that ends one without, whichever side keeps it alive
// (the server's PINGs draw the client's acknowledgements), and the server hears packets. A period
// as long as the idle timeout the server asks for (shorter than the client's) is cut to half of
// it, so that the PING comes in time.
TEST(QuicInterface, KeepAliveOutlivesTheIdleTimeout) {
  struct Case {
    const char* name;
    std::chrono::seconds client_keep, server_keep;
    uint64_t server_idle_ms;
    bool keep_alive;  // the connection outlives the idle timeout
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"client keep-alive 10 s, idle 30 s", seconds(10), seconds(0), 30000, true},
      {"client keep-alive 30 s, server idle 10 s", seconds(30), seconds(0), 10000, true},
      {"server keep-alive 10 s, idle 30 s", seconds(0), seconds(10), 30000, true},
      {"server keep-alive 30 s, server idle 10 s", seconds(0), seconds(30), 10000, true},
      {"no keep-alive", seconds(0), seconds(0), 30000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.params = Params();
    o.keep_alive = c.client_keep;
    const IdleMinute m = AfterAnIdleMinute(std::move(o), c.server_idle_ms, c.server_keep);
    if (c.keep_alive) {
      EXPECT_FALSE(m.client_closed.has_value()) << *m.client_closed;
      EXPECT_FALSE(m.server_closed);
      EXPECT_GE(m.heard, 5u);
    } else {
      ASSERT_TRUE(m.client_closed.has_value());
      EXPECT_EQ(*m.client_closed, "idle timeout");
    }
  }
}

// A listener's connection speaks the version of the client's Initial; a listener restricted to
// some versions answers a first flight in another with Version Negotiation, which ends the
// client's dial.
TEST(QuicInterface, ListenerTakesTheVersionsItIsGiven) {
  struct Case {
    const char* name;
    uint32_t client;
    std::vector<uint32_t> server;
    bool connects;
  };
  const Case cases[] = {
      {"v1 to any", wire::kVersion1, {}, true},
      {"v2 to any", wire::kVersion2, {}, true},
      {"v2 to v2 only", wire::kVersion2, {wire::kVersion2}, true},
      {"v1 to v2 only", wire::kVersion1, {wire::kVersion2}, false},
      {"v2 to v1 only", wire::kVersion2, {wire::kVersion1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&c]() -> net::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server_tls = TestServerTls();
      CO_ASSERT(server_tls != nullptr);
      auto spc = ListenLoopbackUdp(ex);
      auto cpc = ListenLoopbackUdp(ex);
      CO_ASSERT(spc.has_value() && cpc.has_value());
      const std::vector<uint32_t> versions = c.server;
      auto listener = Listen(*spc, [server_tls, versions] {
        ServerOptions o;
        o.clock = clock::System();
        o.tls = server_tls;
        o.params = Params();
        o.versions = versions;
        return o;
      });
      ClientOptions o;
      o.clock = clock::System();
      o.tls = TestClientTls();
      o.params = Params();
      o.version = c.client;
      auto conn = co_await Dial(*cpc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
      if (c.connects) {
        CO_ASSERT(conn.has_value());
        auto server = co_await listener->Accept();
        CO_ASSERT(server.has_value());
        EXPECT_EQ((*conn)->State().version, c.client);
        EXPECT_EQ((*server)->State().version, c.client);
        // Data goes both ways in that version.
        auto st = co_await (*conn)->OpenStream();
        CO_ASSERT(st.has_value());
        const uint8_t x[] = {'v', 'e', 'r'};
        CO_ASSERT(co_await (*st)->Write(x));
        auto in = co_await (*server)->AcceptStream();
        CO_ASSERT(in.has_value());
        auto got = co_await net::nettest::ReadFull(**in, 3, 64);
        CO_ASSERT(got.has_value());
        EXPECT_EQ(*got, Bytes(x, x + 3));
        (void)(*conn)->CloseWithError(0, "");
      } else {
        CO_ASSERT(!conn.has_value());
        EXPECT_TRUE(Is(conn.error(), ErrVersionNegotiation())) << conn.error().Text();
        EXPECT_TRUE(Is(conn.error(), ErrConnectionLost())) << conn.error().Text();
        EXPECT_EQ(conn.error().Text(), "quic: connection lost: version negotiation");
      }
      (void)listener->Close();
      co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    });
  }
}

// Our streams end their sending side as the interface says (quic_testing.h), on loopback.
TEST(QuicInterface, WaitSendEndedFollowsTheSendingSide) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_tls = TestServerTls();
    CO_ASSERT(server_tls != nullptr);
    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    auto listener = Listen(*spc, [server_tls] {
      ServerOptions o;
      o.clock = clock::System();
      o.tls = server_tls;
      o.params = Params();
      return o;
    });
    ClientOptions o;
    o.clock = clock::System();
    o.tls = TestClientTls();
    o.params = Params();
    auto conn = co_await Dial(*cpc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
    CO_ASSERT(conn.has_value());
    auto server = co_await listener->Accept();
    CO_ASSERT(server.has_value());
    std::function<net::Task<void>()> settle = []() -> net::Task<void> {
      co_await net::nettest::Sleep(std::chrono::milliseconds(30));
    };
    co_await quictest::CheckWaitSendEnded(*conn, *server, settle);
    (void)listener->Close();
    co_await settle();
  });
}

// A connection needs a clock: without one the dial fails at once.
TEST(QuicInterface, DialWithoutAClockFails) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    ClientOptions o;
    o.tls = TestClientTls();
    auto conn = co_await Dial(*cpc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
    CO_ASSERT(!conn.has_value());
    EXPECT_EQ(conn.error().Text(), "quic: no clock given");
  });
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint

namespace orvane::transport::quic::endpoint {
namespace {

enum class IoPath { kOffload, kNoOffload, kPlain, kCodec, kTwoCodecs };

// Four megabytes from the server to the client over loopback on every I/O path: the bytes come
// intact, the client acknowledges at most about every second packet, and the connections' timers
// are armed far less often than packets go. Through a datagram codec over the sockets, every
// datagram is coded in the batched path (none through the wrapper's own calls, which would send
// and read one each) and the reads decode runs of several; through two codecs stacked, every
// datagram passes both.
TEST(QuicInterface, BulkDownloadOnEveryIoPath) {
  for (IoPath path : {IoPath::kOffload, IoPath::kNoOffload, IoPath::kPlain, IoPath::kCodec,
                      IoPath::kTwoCodecs}) {
    SCOPED_TRACE(static_cast<int>(path));
    RunCo([path]() -> net::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto counting = std::make_shared<CountingClock>(::orvane::clock::System());
      auto server_tls = TestServerTls();
      CO_ASSERT(server_tls != nullptr);
      auto spc = ListenLoopbackUdp(ex);
      auto cpc = ListenLoopbackUdp(ex);
      CO_ASSERT(spc.has_value() && cpc.has_value());
      net::PacketConnPtr server_pc = *spc, client_pc = *cpc;
      if (path == IoPath::kPlain) {
        server_pc = std::make_shared<PlainPacketConn>(server_pc);
        client_pc = std::make_shared<PlainPacketConn>(client_pc);
      }
      std::shared_ptr<XorCodecConn> server_codec, client_codec, server_inner, client_inner;
      if (path == IoPath::kTwoCodecs) {
        server_inner = std::make_shared<XorCodecConn>(server_pc);
        client_inner = std::make_shared<XorCodecConn>(client_pc);
        server_pc = server_inner;
        client_pc = client_inner;
      }
      if (path == IoPath::kCodec || path == IoPath::kTwoCodecs) {
        server_codec = std::make_shared<XorCodecConn>(server_pc);
        client_codec = std::make_shared<XorCodecConn>(client_pc);
        server_pc = server_codec;
        client_pc = client_codec;
      }
      const bool offload = path != IoPath::kNoOffload && path != IoPath::kPlain;
      auto params = FlowControlParams(16 << 20, 8 << 20, 64 << 10, 8);
      params.max_idle_timeout_ms = 30000;
      auto listener = Listen(server_pc, [server_tls, counting, params, offload] {
        ServerOptions o;
        o.clock = counting;
        o.tls = server_tls;
        o.params = params;
        o.segmentation_offload = offload;
        return o;
      });
      std::vector<uint8_t> payload(4 << 20);
      std::mt19937_64 rng(9);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      ConnectionPtr server;
      runtime::Spawn(
          ex,
          [listener, &payload, &server]() -> net::Task<void> {
            auto c = co_await listener->Accept();
            CO_ASSERT(c.has_value());
            server = *c;
            auto s = co_await (*c)->AcceptStream();
            CO_ASSERT(s.has_value());
            std::vector<uint8_t> req(8);
            CO_ASSERT((co_await (*s)->Read(req)).has_value());
            CO_ASSERT((co_await (*s)->Write(payload)).has_value());
            CO_ASSERT((co_await (*s)->CloseWrite()).has_value());
          },
          "server");
      ClientOptions o;
      o.clock = counting;
      o.tls = TestClientTls();
      o.params = params;
      o.segmentation_offload = offload;
      auto conn = co_await Dial(client_pc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
      CO_ASSERT(conn.has_value());
      auto s = co_await (*conn)->OpenStream();
      CO_ASSERT(s.has_value());
      const uint8_t get[] = {'g', 'e', 't'};
      CO_ASSERT((co_await (*s)->Write(get)).has_value());
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        auto n = co_await (*s)->Read(buf);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_TRUE(got == payload) << got.size();
      CO_ASSERT(server != nullptr);
      const auto down = server->Stats(), up = (*conn)->Stats();
      EXPECT_GT(down.packets_sent, 2500u);
      // Acknowledgements (with the odd window update) from the client: about one for every
      // second packet at most; one per packet before.
      EXPECT_LT(up.packets_sent * 10, down.packets_sent * 6)
          << up.packets_sent << " sent for " << down.packets_sent << " received";
      // Each connection arms its timer when a deadline comes earlier, not per packet.
      EXPECT_LT(counting->Arms() * 5, down.packets_sent)
          << counting->Arms() << " timer waits for " << down.packets_sent << " packets";
      if (path == IoPath::kTwoCodecs) {
        EXPECT_EQ(server_inner->plain_calls + client_inner->plain_calls, 0u);
        EXPECT_EQ(server_inner->encoded, down.packets_sent);
        EXPECT_EQ(client_inner->decoded, client_codec->decoded);
      }
      if (server_codec) {
        EXPECT_EQ(server_codec->plain_calls + client_codec->plain_calls, 0u);
        EXPECT_EQ(server_codec->encoded, down.packets_sent);
        EXPECT_EQ(client_codec->decoded, up.packets_received);
        // Every datagram the client got went through the codec: what it decoded and what the
        // server found lost (a loaded machine's loopback drops some) make up what was sent.
        EXPECT_GE(client_codec->decoded + down.packets_lost, down.packets_sent * 9 / 10)
            << down.packets_lost << " of " << down.packets_sent << " lost";
        EXPECT_GT(client_codec->largest_run, 1u);
      }
      (void)(*conn)->CloseWithError(0, "");
      (void)listener->Close();
      (void)(*cpc)->Close();
      (void)(*spc)->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
