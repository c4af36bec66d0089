// Our XHTTP client over HTTP/3 against our XHTTP handler served from HTTP/3, on our QUIC
// endpoint over loopback UDP: every mode carries an echo of a few MiB both ways at once, also
// when every 37th datagram of either side is lost on the way.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/httpserver.h"
#include "transport/xhttp/server.h"
#include "transport/xhttp/transport.h"

namespace orvane::transport::xhttp {
namespace {

namespace asio = boost::asio;
namespace qe = quic::endpoint;
using net::nettest::RunCo;

// Drops every nth datagram this side sends once the first `spare` have gone (0: none).
class LossyPacketConn final : public net::PacketConn {
 public:
  LossyPacketConn(net::PacketConnPtr next, uint64_t nth, uint64_t spare = 20)
      : next_(std::move(next)), nth_(nth), spare_(spare) {}
  net::Executor GetExecutor() const override { return next_->GetExecutor(); }
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    return next_->ReadFrom(b);
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    if (nth_ && ++sent_ > spare_ && sent_ % nth_ == 0) {
      ++dropped_;
      co_return b.size();
    }
    co_return co_await next_->WriteTo(b, a);
  }
  Status Close() override { return next_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return next_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return next_->SetWriteDeadline(t); }
  uint64_t Dropped() const { return dropped_; }

 private:
  net::PacketConnPtr next_;
  uint64_t nth_, spare_;
  uint64_t sent_ = 0, dropped_ = 0;
};

quic::wire::TransportParameters Params() {
  return qe::endpointtest::FlowControlParams(16 << 20, 4 << 20, 1 << 20, 100);
}

void Echo(net::ConnPtr c) {
  runtime::Spawn(c->GetExecutor(), [c]() -> Task<void> {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      auto w = co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
      if (!w) break;
    }
    (void)c->Close();
  }, "echo");
}

Task<void> ServeQuic(std::shared_ptr<qe::Listener> l, Handler h) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(ex, ServeHTTP3(http3::Connection::Server(*c), h, {}), "h3 serve");
  }
}

struct Dials {
  int count = 0;
  std::vector<std::shared_ptr<LossyPacketConn>> sockets;
};

Task<Result<H3Dialed>> DialLossy(netip::AddrPort server, uint64_t nth,
                                 std::shared_ptr<Dials> dials, QUICSettings qs) {
  auto ex = co_await asio::this_coro::executor;
  auto udp = qe::endpointtest::ListenLoopbackUdp(ex);
  if (!udp) co_return Fail(udp.error());
  auto pc = std::make_shared<LossyPacketConn>(*udp, nth);
  dials->sockets.push_back(pc);
  ++dials->count;
  qe::ClientOptions o;
  o.clock = clock::System();
  o.tls = qe::endpointtest::TestClientTls("h3");
  o.params = Params();
  o.params.initial_max_streams_bidi = qs.max_incoming_streams;
  o.keep_alive = qs.keep_alive;
  auto remote = netip::UDPAddrFrom(server);
  auto c = co_await qe::Dial(pc, remote, std::move(o));
  if (!c) co_return Fail(c.error());
  H3Dialed d{*c, pc};
  co_return d;
}

TransportMaker QuicMaker(netip::AddrPort server, uint64_t nth, std::shared_ptr<Dials> dials) {
  return [server, nth, dials] {
    DialQUICFunc dial = [server, nth, dials](const context::Context&, const QUICSettings& qs) {
      return DialLossy(server, nth, dials, qs);
    };
    return NewTransport(nullptr, nullptr, {"h3"}, {}, {.clock = clock::System(), .dial_quic = dial});
  };
}

Task<void> EchoThrough(Client& client, size_t size) {
  auto c = co_await client.Dial(context::Background());
  CO_ASSERT(c);
  auto data = std::make_shared<std::vector<uint8_t>>(net::nettest::Pattern(size));
  auto conn = *c;
  auto wrote = std::make_shared<async::Latch>(1);
  auto ok = std::make_shared<bool>(false);
  runtime::Spawn(conn->GetExecutor(), [conn, data, wrote, ok]() -> Task<void> {
    auto w = co_await conn->Write(*data);
    *ok = w.has_value();
    wrote->CountDown();
  }, "writer");
  auto r = co_await net::nettest::ReadFull(*conn, size);
  (void)co_await wrote->Wait();
  EXPECT_TRUE(*ok);
  CO_ASSERT(r);
  EXPECT_TRUE(*r == *data);
  (void)conn->Close();
}

TEST(XHTTPOverQUIC, AllModesWithAndWithoutLoss) {
  for (const uint64_t nth : {uint64_t{0}, uint64_t{37}}) {
    for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(mode + (nth ? " with loss" : ""));
      RunCo([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Config cfg;
        cfg.Path = "/xh";
        cfg.Host = "example.test";
        auto h = NewServerHandler(cfg, Echo, nullptr, clock::System(), {});
        CO_ASSERT(h);
        auto tls = qe::endpointtest::TestServerTls();
        CO_ASSERT(tls != nullptr);
        tls->alpn = {"h3"};
        auto udp = qe::endpointtest::ListenLoopbackUdp(ex);
        CO_ASSERT(udp);
        const auto addr = (*udp)->LocalAddrPort();
        auto spc = std::make_shared<LossyPacketConn>(*udp, nth);
        auto listener = qe::Listen(spc, [tls] {
          qe::ServerOptions o;
          o.clock = clock::System();
          o.tls = tls;
          o.params = Params();
          return o;
        });
        runtime::Spawn(ex, ServeQuic(listener, (*h)->AsHandler()), "quic accept");
        auto dials = std::make_shared<Dials>();
        Config ccfg = cfg;
        ccfg.Mode = mode;
        auto client =
            Client::New(ccfg, QuicMaker(addr, nth, dials), nullptr, false, clock::System());
        CO_ASSERT(client);
        co_await EchoThrough(**client, 1000);
        co_await EchoThrough(**client, 3 << 20);
        // Without reuse settings every proxy connection has its own QUIC connection.
        EXPECT_EQ(dials->count, 2);
        if (nth) {
          uint64_t dropped = spc->Dropped();
          for (auto& s : dials->sockets) dropped += s->Dropped();
          EXPECT_GT(dropped, 50u);
        }
        (void)(*client)->Close();
        (void)listener->Close();
        co_await net::nettest::Sleep(std::chrono::milliseconds(50));
      });
    }
  }
}

}  // namespace
}  // namespace orvane::transport::xhttp
