// One download through our Hysteria 2 client and server over a simulated lossy link, against one
// plain QUIC stream of the same endpoint over the same link in the same run, and the same download
// with each congestion controller the server can send with: Brutal (the client announces the
// link's rate as its receive rate), BBR (no rate announced, the server installs BBR as its inbound
// does) and the endpoint's default Cubic. The link is LossyRelay on loopback: 100 Mbit/s each way
// with a drop-tail queue of one bandwidth-delay product, 25 ms one-way delay (50 ms round trip) and
// the row's loss rate in each direction. Each row runs for a fixed time from the dial, so that a
// controller that backs off at every loss still ends in time; goodput is the stream bytes the
// client read in that time. Each side runs on its own event-loop thread (the relay on a third);
// CPU per byte is that side's loop thread time over the bytes carried.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>

#include "bench/common/cpu.h"
#include "bench/common/quic_pair.h"
#include "common/clock/clock.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/server.h"
#include "transport/quic/dial/dial_quic.h"
#include "transport/quic/endpoint/connection.h"

namespace {

using namespace orvane;
namespace qe = transport::quic::endpoint;
namespace hy2 = transport::hysteria2;
namespace asio = boost::asio;

constexpr uint64_t kLinkBitsPerSecond = 100'000'000;
constexpr uint64_t kLinkBytesPerSecond = kLinkBitsPerSecond / 8;
constexpr auto kOneWay = std::chrono::milliseconds(25);
// One bandwidth-delay product of the 50 ms round trip.
constexpr size_t kQueueBytes = kLinkBytesPerSecond / 20;
constexpr auto kRun = std::chrono::seconds(10);
// More than any row can carry in kRun; the server writes until the client hangs up.
constexpr size_t kBlob = size_t{1} << 30;

enum class Kind { kPlain, kHy2Cubic, kHy2Bbr, kHy2Brutal };

velora::e2e::LossyRelay::Impairment Link(double loss, uint64_t seed) {
  velora::e2e::LossyRelay::Impairment i;
  i.rate_bps = kLinkBitsPerSecond;
  i.queue_bytes = kQueueBytes;
  i.delay = kOneWay;
  i.loss = loss;
  i.seed = seed;
  return i;
}

// Reads c until it ends or the deadline passes; the bytes read.
net::Task<size_t> DrainUntil(net::Conn& c, clock::TimePoint deadline) {
  std::vector<uint8_t> buf(256 << 10);
  size_t got = 0;
  while (clock::System()->Now() < deadline) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

struct Run {
  benchquic::Transfer t;
  size_t bytes = 0;
  uint64_t lost = 0;
};

Run Transfer(Kind kind, double loss) {
  Run run;
  runtime::EventLoop server_loop("bench server"), client_loop("bench client");
  const auto lo = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
  auto spc = net::UDPConn::Listen(server_loop.GetExecutor(), lo, clock::System());
  if (!spc) return run;
  const int server_port = (*spc)->LocalAddrPort().port();
  auto relay = std::make_unique<velora::e2e::LossyRelay>(server_port, Link(loss, 7), Link(loss, 8));
  const auto relay_addr =
      netip::UDPAddrFrom(netip::AddrPort(netip::MustParseAddr("127.0.0.1"),
                                         static_cast<uint16_t>(relay->Port())));
  auto tls = benchquic::ServerTls("h3");
  auto server_options = [tls] { return benchquic::BulkServerOptions(tls); };
  auto send_blob = [](net::ConnPtr c) { benchquic::SendAndClose(std::move(c), kBlob); };

  std::shared_ptr<hy2::Server> hy2_server;
  std::shared_ptr<qe::Listener> listener;
  net::PacketConnPtr server_pc = *spc;
  asio::post(server_loop.GetExecutor(), [&] {
    if (kind == Kind::kPlain) {
      listener = qe::Listen(server_pc, server_options);
      runtime::Spawn(server_loop.GetExecutor(), [listener]() -> net::Task<void> {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        auto s = co_await (*c)->AcceptStream();
        if (!s) co_return;
        std::vector<uint8_t> req(16);
        (void)co_await (*s)->Read(req);
        (void)co_await benchquic::WriteBytes(**s, kBlob);
        (void)co_await (*s)->CloseWrite();
        (void)co_await (*c)->AcceptStream();
      }, "bench serve");
      return;
    }
    auto cfg = std::make_shared<hy2::ServerConfig>();
    cfg->clock = clock::System();
    cfg->quic_options = server_options;
    cfg->users = {{"bench-password", "bench"}};
    cfg->handle_tcp = [send_blob](net::ConnPtr c, std::string, std::string) { send_blob(c); };
    if (kind == Kind::kHy2Bbr) {
      cfg->bbr = [](transport::quic::Connection& c) {
        transport::quic::dial::SetCongestionController(c, "bbr", 0, "standard");
      };
    }
    hy2_server = std::make_shared<hy2::Server>(cfg, server_pc);
    runtime::Spawn(server_loop.GetExecutor(),
                   [s = hy2_server]() -> net::Task<void> { (void)co_await s->Serve(); }, "serve");
  });

  std::promise<size_t> received;
  clock::TimePoint t0, t1;
  const double s0 = benchcpu::Loop(server_loop);
  runtime::Spawn(client_loop.GetExecutor(), [&]() -> net::Task<void> {
    const double c0 = benchcpu::Thread();
    t0 = clock::System()->Now();
    const auto deadline = t0 + kRun;
    size_t got = 0;
    const uint8_t get[] = {'g', 'e', 't'};
    if (kind == Kind::kPlain) {
      auto pc = net::UDPConn::Listen(client_loop.GetExecutor(), lo, clock::System());
      auto conn = co_await qe::Dial(*pc, relay_addr, benchquic::BulkClientOptions("h3"));
      if (conn) {
        auto s = co_await (*conn)->OpenStream();
        if (s) {
          (void)co_await (*s)->Write(get);
          got = co_await DrainUntil(**s, deadline);
        }
        t1 = clock::System()->Now();
        (void)(*conn)->CloseWithError(0, "done");
      }
      (void)(*pc)->Close();
    } else {
      hy2::ClientConfig cc;
      cc.auth = "bench-password";
      if (kind == Kind::kHy2Brutal) cc.recv_bps = kLinkBytesPerSecond;
      cc.dial = [relay_addr](const context::Context&) -> net::Task<Result<hy2::Dialed>> {
        auto ex = co_await asio::this_coro::executor;
        auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0),
                                       clock::System());
        if (!pc) co_return Fail(pc.error());
        auto conn = co_await qe::Dial(*pc, relay_addr, benchquic::BulkClientOptions("h3"));
        if (!conn) co_return Fail(conn.error());
        co_return hy2::Dialed{*conn, *pc};
      };
      auto client = std::make_shared<hy2::Client>(std::move(cc));
      auto c = co_await client->DialTCP(context::Background(), "bench.target:9");
      if (c) {
        (void)co_await (*c)->Write(get);
        got = co_await DrainUntil(**c, deadline);
        (void)(*c)->Close();
      }
      t1 = clock::System()->Now();
      client->Close("done");
    }
    run.t.client_cpu = benchcpu::Thread() - c0;
    received.set_value(got);
  }, "bench fetch");
  run.bytes = received.get_future().get();
  run.t.server_cpu = benchcpu::Loop(server_loop) - s0;
  run.t.seconds = std::chrono::duration<double>(t1 - t0).count();
  run.t.ok = run.bytes > 0;
  run.lost = relay->Lost();
  std::promise<void> closed;
  asio::post(server_loop.GetExecutor(), [&] {
    if (hy2_server) hy2_server->Close();
    if (listener) (void)listener->Close();
    (void)server_pc->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  relay.reset();
  server_loop.Stop();
  client_loop.Stop();
  return run;
}

void Measure(benchmark::State& state, Kind kind) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  double seconds = 0, client = 0, server = 0, bytes = 0, lost = 0;
  for (auto _ : state) {
    const Run r = Transfer(kind, loss);
    if (!r.t.ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(r.t.seconds);
    seconds += r.t.seconds;
    client += r.t.client_cpu;
    server += r.t.server_cpu;
    bytes += static_cast<double>(r.bytes);
    lost += static_cast<double>(r.lost);
  }
  benchquic::Report(state, bytes, seconds, client, server);
  state.counters["link_share"] = bytes / seconds / static_cast<double>(kLinkBytesPerSecond);
  state.counters["relay_lost"] = lost;
}

void BM_ReferencePlainQuicStreamLink(benchmark::State& state) { Measure(state, Kind::kPlain); }
void BM_Hysteria2StreamLinkCubic(benchmark::State& state) { Measure(state, Kind::kHy2Cubic); }
void BM_Hysteria2StreamLinkBbr(benchmark::State& state) { Measure(state, Kind::kHy2Bbr); }
void BM_Hysteria2StreamLinkBrutal(benchmark::State& state) { Measure(state, Kind::kHy2Brutal); }

// The argument is the loss rate of each direction, in percent; the reference also runs on the
// loss-free link, to show what the simulated path itself carries.
BENCHMARK(BM_ReferencePlainQuicStreamLink)->Arg(0)->Arg(1)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2StreamLinkCubic)->Arg(1)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2StreamLinkBbr)->Arg(1)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2StreamLinkBrutal)->Arg(1)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
