// The mieru data path: one stream over a loopback TCP connection, our mieru client session to our
// mieru server session (XChaCha20-Poly1305 segments of up to 32 KiB), and one session over
// loopback UDP (one segment of up to 1200 bytes per datagram, acknowledged), next to the same
// transfer over the plain TCP connection in the same run. Both ends run on one thread; CPU time
// is the process's, so "cpu ns/byte" counts both sides.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "transport/mieru/mieru.h"
#include "transport/mieru/session_udp.h"

namespace {

namespace asio = boost::asio;
namespace net = orvane::net;
namespace mr = orvane::transport::mieru;
namespace netip = orvane::netip;

constexpr size_t kBytes = 64 << 20;
constexpr size_t kChunk = 32 << 10;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

net::Task<void> Sink(net::ConnPtr r) {
  std::vector<uint8_t> b(64 << 10);
  size_t got = 0;
  while (got < kBytes) {
    auto n = co_await r->Read(b);
    if (!n) break;
    got += *n;
  }
}

// The receiving side, detached; cancels done when all bytes arrived (or the stream failed).
net::Task<void> Receive(net::ConnPtr s, bool mieru, std::shared_ptr<asio::steady_timer> done) {
  net::ConnPtr r = s;
  if (mieru) {
    const auto opts = mr::MakeServerOptions({{std::string("u"), std::string("p")}}, false);
    auto req = co_await mr::ServerHandshake(s, opts, 1700000000);
    if (req && co_await mr::Reply(*req->conn, 0, {})) r = req->conn;
    else r = nullptr;
  }
  if (r) co_await Sink(r);
  done->cancel();
}

net::Task<void> Transfer(bool mieru) {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  if (!l) co_return;
  auto c = co_await net::DialTCP(orvane::context::Background(), (*l)->AddrPort());
  auto s = co_await (*l)->Accept();
  if (!c || !s) co_return;
  auto done = std::make_shared<asio::steady_timer>(ex, std::chrono::hours(1));
  orvane::runtime::Spawn(ex, Receive(*s, mieru, done), "bench receive");
  net::ConnPtr writer = *c;
  if (mieru) {
    auto cli =
        co_await mr::ClientHandshake(*c, "u", "p", mr::kCommandConnect,
                                     orvane::netip::SocksAddr::Parse("1.2.3.4:80"), 1700000000);
    if (!cli) co_return;
    writer = *cli;
  }
  std::vector<uint8_t> chunk(kChunk, 0x42);
  for (size_t sent = 0; sent < kBytes; sent += kChunk) {
    if (!co_await writer->Write(chunk)) break;
  }
  boost::system::error_code ec;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  (void)writer->Close();
  (void)(*s)->Close();
}

// The same bytes through a mieru session over UDP.
net::Task<void> TransferUDP() {
  auto ex = co_await asio::this_coro::executor;
  auto clk = orvane::clock::System();
  auto any = netip::MustParseAddrPort("127.0.0.1:0");
  auto ss = net::UDPConn::Listen(ex, any, clk);
  auto cs = net::UDPConn::Listen(ex, any, clk);
  if (!ss || !cs) co_return;
  for (auto* s : {&*ss, &*cs}) {
    boost::system::error_code ec;
    (*s)->Socket().set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    (*s)->Socket().set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  }
  auto done = std::make_shared<asio::steady_timer>(ex, std::chrono::hours(1));
  auto opts = std::make_shared<const mr::ServerOptions>(
      mr::MakeServerOptions({{std::string("u"), std::string("p")}}, false));
  // The sink may finish before the writer waits: it leaves the flag set.
  auto finished = std::make_shared<bool>(false);
  mr::UDPServer::OnRequest on_request = [done, finished](mr::UDPRequest r) {
    auto s = r.session;
    orvane::runtime::Spawn(
        s->GetExecutor(),
        [s, done, finished]() -> net::Task<void> {
          const orvane::netip::SocksAddr unbound;
          if (co_await s->Reply(0, unbound)) co_await Sink(s);
          (void)s->Close();
          *finished = true;
          done->cancel();
        },
        "bench udp receive");
  };
  auto server = mr::UDPServer::Start(*ss, clk, opts, on_request);
  auto to = std::make_shared<netip::SockAddr>("udp", (*ss)->LocalAddrPort());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          clk->WallNow().time_since_epoch())
                          .count();
  auto cli = co_await mr::DialUDP(*cs, to, clk, "u", "p", mr::kCommandConnect,
                                  orvane::netip::SocksAddr::Parse("1.2.3.4:80"), now);
  if (cli) {
    std::vector<uint8_t> chunk(kChunk, 0x42);
    for (size_t sent = 0; sent < kBytes; sent += kChunk) {
      if (!co_await (*cli)->Write(chunk)) break;
    }
    boost::system::error_code ec;
    if (!*finished)
      co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Both sides close the session with each other before the server goes.
    (void)(*cli)->Close();
    asio::steady_timer t(ex);
    while (!(*cli)->Ended()) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  server->Close();
}

void BM_UDP(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context io;
    const double c0 = CpuSeconds();
    auto f = asio::co_spawn(io, TransferUDP(), asio::use_future);
    io.run();
    f.get();
    cpu += CpuSeconds() - c0;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / double(state.iterations() * kBytes);
}

void BM_Stream(benchmark::State& state, bool mieru) {
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context io;
    const double c0 = CpuSeconds();
    auto f = asio::co_spawn(io, Transfer(mieru), asio::use_future);
    io.run();
    f.get();
    cpu += CpuSeconds() - c0;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / double(state.iterations() * kBytes);
}

BENCHMARK_CAPTURE(BM_Stream, plain_tcp, false)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, mieru, true)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UDP)->Name("BM_Stream/mieru_udp")->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
