// One bulk stream on loopback through the engine's own QUIC endpoint (our client dialling our
// listener, the server writing, the client reading to the end), against the ngtcp2 example client
// fetching a file of the same size from the ngtcp2 example server (GnuTLS build) in the same run.
// Each of our sides runs on its own event loop thread, so its CPU time is that thread's (the
// kernel's loopback work is counted where it runs, as for the reference's processes); the
// reference's CPU is the client child's and the server process's. Both use path MTU discovery.
// BM_OwnEndpointOneStreamPlainSocket runs our endpoint over a socket wrapper that hides the UDP
// socket, which is the path without segmentation offload or batched receives.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <random>

#include "bench/common/cpu.h"
#include "bench/common/quic_pair.h"
#include "common/clock/clock.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/quic/h3_fetch.h"
#include "transport/quic/endpoint/connection.h"

namespace {

using namespace velora::e2e;
namespace qe = orvane::transport::quic::endpoint;
namespace asio = boost::asio;

constexpr size_t kBlob = 128 << 20;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Hides the UDP socket behind the plain packet-connection calls.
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

// One transfer of `bytes` from our listener to our client, each on its own loop.
benchquic::Transfer OwnTransfer(size_t bytes, bool plain) {
  benchquic::Transfer run;
  orvane::runtime::EventLoop server_loop("bench server"), client_loop("bench client");
  auto server_tls = benchquic::ServerTls("bench");
  if (!server_tls) return run;
  const auto lo = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
  auto spc = net::UDPConn::Listen(server_loop.GetExecutor(), lo, orvane::clock::System());
  auto cpc = net::UDPConn::Listen(client_loop.GetExecutor(), lo, orvane::clock::System());
  if (!spc || !cpc) return run;
  auto server_addr = netip::UDPAddrFrom((*spc)->LocalAddrPort());
  net::PacketConnPtr server_pc = *spc, client_pc = *cpc;
  if (plain) {
    server_pc = std::make_shared<PlainPacketConn>(server_pc);
    client_pc = std::make_shared<PlainPacketConn>(client_pc);
  }

  std::promise<bool> served;
  std::shared_ptr<qe::Listener> listener;
  asio::post(server_loop.GetExecutor(), [&] {
    listener = qe::Listen(server_pc, [server_tls] {
      qe::ServerOptions o;
      o.clock = orvane::clock::System();
      o.tls = server_tls;
      o.params = benchquic::BulkParams();
      o.pmtu_discovery = true;
      return o;
    });
    orvane::runtime::Spawn(
        server_loop.GetExecutor(),
        [&served, listener, bytes]() -> net::Task<void> {
          auto c = co_await listener->Accept();
          if (!c) {
            served.set_value(false);
            co_return;
          }
          auto s = co_await (*c)->AcceptStream();
          if (!s) {
            served.set_value(false);
            co_return;
          }
          std::vector<uint8_t> req(16);
          (void)co_await (*s)->Read(req);
          std::vector<uint8_t> chunk(256 << 10, 0x5a);
          bool ok = true;
          for (size_t sent = 0; sent < bytes && ok;) {
            const size_t n = std::min(chunk.size(), bytes - sent);
            ok = (co_await (*s)->Write(std::span(chunk).first(n))).has_value();
            sent += n;
          }
          ok = ok && (co_await (*s)->CloseWrite()).has_value();
          // Stay until the client has read everything and closes.
          (void)co_await (*c)->AcceptStream();
          served.set_value(ok);
        },
        "bench serve");
  });

  std::promise<size_t> received;
  std::chrono::steady_clock::time_point t0, t1;
  double c0 = 0, s0 = 0;
  orvane::runtime::Spawn(
      client_loop.GetExecutor(),
      [&]() -> net::Task<void> {
        // Timed from the dial on, as the reference's fetch is.
        c0 = benchcpu::Thread();
        t0 = orvane::clock::System()->Now();
        qe::ClientOptions o;
        o.clock = orvane::clock::System();
        o.tls = benchquic::ClientTls("bench", "quic.bench");
        o.params = benchquic::BulkParams();
        o.pmtu_discovery = true;
        auto conn = co_await qe::Dial(client_pc, server_addr, std::move(o));
        if (!conn) {
          received.set_value(0);
          co_return;
        }
        auto s = co_await (*conn)->OpenStream();
        if (!s) {
          received.set_value(0);
          co_return;
        }
        const uint8_t get[] = {'g', 'e', 't'};
        (void)co_await (*s)->Write(get);
        std::vector<uint8_t> buf(256 << 10);
        size_t got = 0;
        for (;;) {
          auto n = co_await (*s)->Read(buf);
          if (!n) break;
          got += *n;
        }
        t1 = orvane::clock::System()->Now();
        run.client_cpu = benchcpu::Thread() - c0;
        (void)(*conn)->CloseWithError(0, "done");
        received.set_value(got);
      },
      "bench fetch");
  s0 = benchcpu::Loop(server_loop);
  const size_t got = received.get_future().get();
  auto served_f = served.get_future();
  const bool served_ok =
      served_f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && served_f.get();
  run.server_cpu = benchcpu::Loop(server_loop) - s0;
  run.seconds = std::chrono::duration<double>(t1 - t0).count();
  run.ok = got == bytes && served_ok;
  asio::post(server_loop.GetExecutor(), [&] {
    if (listener) (void)listener->Close();
  });
  std::promise<void> closed;
  asio::post(server_loop.GetExecutor(), [&] { closed.set_value(); });
  closed.get_future().wait();
  server_loop.Stop();
  client_loop.Stop();
  return run;
}

void Own(benchmark::State& state, bool plain) {
  benchquic::MeasureTransfers(state, kBlob, [plain] { return OwnTransfer(kBlob, plain); });
}

struct RefServer {
  TempDir dir;
  Child child;
  int port = 0;
  bool ok = false;
  std::string download;
  RefServer() {
    if (!HaveProgram("gtlsserver") || !HaveProgram("gtlsclient") || !MakeCerts(dir)) return;
    std::filesystem::create_directories(dir.path / "htdocs");
    std::vector<uint8_t> blob(kBlob);
    std::mt19937_64 rng(1);
    for (auto& b : blob) b = static_cast<uint8_t>(rng());
    std::ofstream(dir / "htdocs/blob", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    // The reference client stores what it downloads: in memory where the system offers it.
    download = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/quic-bench-" + std::to_string(getpid())
                                                         : dir / "dl";
    std::filesystem::create_directories(download);
    child = StartServer({dir / "leaf.key", dir / "leaf.chain.pem", "-d", dir / "htdocs"},
                        dir / "server.log", &port);
    ok = child.pid() > 0;
  }
  ~RefServer() {
    std::error_code ec;
    std::filesystem::remove_all(download, ec);
  }
};

void BM_ReferenceNgtcp2OneStream(benchmark::State& state) {
  static RefServer s;
  if (!s.ok) {
    state.SkipWithError("ngtcp2 examples not available");
    return;
  }
  double seconds = 0, client = 0, server = 0, bytes = 0;
  for (auto _ : state) {
    const std::string cmd = "gtlsclient -q --exit-on-all-streams-close --download=" + s.download +
                            " 127.0.0.1 " + std::to_string(s.port) + " https://localhost:" +
                            std::to_string(s.port) + "/blob >/dev/null 2>&1";
    const double c0 = CpuSeconds(RUSAGE_CHILDREN), s0 = benchcpu::Process(s.child.pid());
    auto t0 = orvane::clock::System()->Now();
    const bool ok = std::system(cmd.c_str()) == 0 &&
                    std::filesystem::file_size(s.download + "/blob") == kBlob;
    auto t1 = orvane::clock::System()->Now();
    if (!ok) {
      state.SkipWithError("fetch failed");
      return;
    }
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    seconds += secs;
    client += CpuSeconds(RUSAGE_CHILDREN) - c0;
    server += benchcpu::Process(s.child.pid()) - s0;
    bytes += kBlob;
  }
  benchquic::Report(state, bytes, seconds, client, server);
}

void BM_OwnEndpointOneStream(benchmark::State& s) { Own(s, false); }
void BM_OwnEndpointOneStreamPlainSocket(benchmark::State& s) { Own(s, true); }

BENCHMARK(BM_ReferenceNgtcp2OneStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnEndpointOneStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnEndpointOneStreamPlainSocket)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
