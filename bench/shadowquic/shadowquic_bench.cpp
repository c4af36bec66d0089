// One bulk download on loopback through our ShadowQUIC client and server (a QUIC handshake whose
// hellos carry the JLS randoms, then one proxied stream whose server end writes the bytes), against
// one plain QUIC stream of the same endpoint over the same path in the same run. Each side runs on
// its own event-loop thread; CPU per byte is that thread's time. Both keep the endpoint's default
// controller (Cubic): the ShadowQUIC client and server are given no controller name.
#include <benchmark/benchmark.h>


#include "bench/common/cpu.h"
#include "bench/common/quic_pair.h"
#include "common/clock/clock.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/shadowquic/client.h"
#include "transport/shadowquic/server.h"

namespace {

using namespace orvane;
namespace qe = transport::quic::endpoint;
namespace sq = transport::shadowquic;
namespace asio = boost::asio;
namespace tc = component::tls::client;

constexpr size_t kBlob = 128 << 20;

enum class Kind { kPlain, kShadowQuic };

benchquic::Transfer Transfer(Kind kind) {
  benchquic::Transfer run;
  runtime::EventLoop server_loop("bench server"), client_loop("bench client");
  const auto lo = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
  auto spc = net::UDPConn::Listen(server_loop.GetExecutor(), lo, orvane::clock::System());
  if (!spc) return run;
  auto server_addr = netip::UDPAddrFrom((*spc)->LocalAddrPort());
  auto tls = benchquic::ServerTls("h3");
  if (kind == Kind::kShadowQuic) {
    auto jls = std::make_shared<tc::JlsServerConfig>();
    jls->users = {{"bench", "bench-password"}};
    tls->jls = jls;
  }
  auto server_options = [tls] { return benchquic::BulkServerOptions(tls); };
  auto send_blob = [](net::ConnPtr c) { benchquic::SendAndClose(std::move(c), kBlob); };

  std::shared_ptr<sq::Server> sq_server;
  std::shared_ptr<qe::Listener> listener;
  net::PacketConnPtr server_pc = *spc;
  asio::post(server_loop.GetExecutor(), [&] {
    if (kind == Kind::kShadowQuic) {
      auto opt = std::make_shared<sq::ServerOption>();
      opt->quic_options = server_options;
      opt->clock = clock::System();
      opt->handle_tcp = [send_blob](net::ConnPtr c, sq::Addr, std::string) -> Status {
        send_blob(c);
        return Ok();
      };
      sq_server = *sq::Server::New(opt, server_pc);
      runtime::Spawn(server_loop.GetExecutor(),
                     [s = sq_server]() -> net::Task<void> { (void)co_await s->Serve(); }, "serve");
    } else {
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
    }
  });

  std::promise<size_t> received;
  clock::TimePoint t0, t1;
  const double s0 = benchcpu::Loop(server_loop);
  runtime::Spawn(client_loop.GetExecutor(), [&]() -> net::Task<void> {
    const double c0 = benchcpu::Thread();
    t0 = clock::System()->Now();
    size_t got = 0;
    const uint8_t get[] = {'g', 'e', 't'};
    auto addr = server_addr;
    if (kind == Kind::kShadowQuic) {
      sq::ClientOption co;
      co.clock = clock::System();
      co.dial = [addr](const context::Context&) -> net::Task<Result<transport::quic::ConnectionPtr>> {
        auto ex = co_await asio::this_coro::executor;
        auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
        if (!pc) co_return Fail(pc.error());
        auto o = benchquic::BulkClientOptions("h3");
        auto t = std::make_shared<tc::Config>(*o.tls);
        t->jls = tc::JlsUser{"bench", "bench-password"};
        o.tls = t;
        auto conn = co_await qe::Dial(*pc, addr, std::move(o));
        if (!conn) co_return Fail(conn.error());
        co_return *conn;
      };
      auto client = std::make_shared<sq::Client>(std::move(co));
      constant::Metadata m;
      m.host = "bench.target";
      m.dst_port = 9;
      auto c = co_await client->DialContext(context::Background(), m);
      if (c) {
        (void)co_await (*c)->Write(get);
        got = co_await benchquic::DrainAll(**c);
        (void)(*c)->Close();
      }
      t1 = clock::System()->Now();
      (void)co_await client->Close();
    } else {
      auto pc = net::UDPConn::Listen(client_loop.GetExecutor(), lo, orvane::clock::System());
      auto conn = co_await qe::Dial(*pc, server_addr, benchquic::BulkClientOptions("h3"));
      if (conn) {
        auto s = co_await (*conn)->OpenStream();
        if (s) {
          (void)co_await (*s)->Write(get);
          got = co_await benchquic::DrainAll(**s);
        }
        t1 = clock::System()->Now();
        (void)(*conn)->CloseWithError(0, "done");
      }
      (void)(*pc)->Close();
    }
    run.client_cpu = benchcpu::Thread() - c0;
    received.set_value(got);
  }, "bench fetch");
  const size_t got = received.get_future().get();
  run.server_cpu = benchcpu::Loop(server_loop) - s0;
  run.seconds = std::chrono::duration<double>(t1 - t0).count();
  run.ok = got == kBlob;
  std::promise<void> closed;
  asio::post(server_loop.GetExecutor(), [&] {
    if (sq_server) (void)sq_server->Close();
    if (listener) (void)listener->Close();
    (void)server_pc->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  server_loop.Stop();
  client_loop.Stop();
  return run;
}

void BM_ReferencePlainQuicStream(benchmark::State& state) {
  benchquic::MeasureTransfers(state, kBlob, [] { return Transfer(Kind::kPlain); });
}
void BM_ShadowQuicStream(benchmark::State& state) {
  benchquic::MeasureTransfers(state, kBlob, [] { return Transfer(Kind::kShadowQuic); });
}

BENCHMARK(BM_ReferencePlainQuicStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShadowQuicStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
