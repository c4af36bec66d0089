// Sudoku as a data path: our sudoku outbound to our sudoku server over loopback TCP, 8 MiB per
// iteration uploaded on one stream (per-connection handshake, legacy HTTP header, pure downlink,
// chacha20-poly1305 records), against plain TCP over the same loopback path in the same run. The
// server side runs on a worker thread and consumes the bytes; CPU is the whole process's (both
// ends).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "adapter/outbound/sudoku/sudoku.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/net/tcp.h"
#include "listener/sudoku/server.h"
#include "log/log.h"
#include "listener/listener_testing.h"

using namespace orvane;
namespace asio = boost::asio;

namespace {

constexpr size_t kChunk = 16384, kPerIteration = 8u << 20;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads one upload of kPerIteration bytes, answers one byte, and repeats until the end.
net::Task<void> Sink(net::ConnPtr c) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    size_t got = 0;
    while (got < kPerIteration) {
      auto n = co_await c->Read(buf);
      if (!n) {
        (void)c->Close();
        co_return;
      }
      got += *n;
    }
    const uint8_t ack = 1;
    if (!co_await c->Write({&ack, 1})) break;
  }
  (void)c->Close();
}

class SinkTunnel final : public listener::testing::RecordingTunnel {
 protected:
  net::Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) override {
    co_await Sink(std::move(conn));
  }
};

// Runs io until done is set (the client's session tasks stay on io between uploads).
void RunUntil(asio::io_context& io, const bool& done) {
  while (!done && io.run_one()) {
  }
  if (io.stopped()) io.restart();
}

// One upload on c and its acknowledgement.
bool Upload(asio::io_context& io, const net::ConnPtr& c) {
  bool ok = false, done = false;
  asio::co_spawn(io, [&]() -> net::Task<void> {
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
      if (!co_await c->Write(chunk)) co_return;
    }
    uint8_t ack = 0;
    auto n = co_await c->Read({&ack, 1});
    ok = n.has_value() && ack == 1;
  }, [&](std::exception_ptr) { done = true; });
  RunUntil(io, done);
  return ok;
}

void Finish(benchmark::State& state, double cpu) {
  const double bytes = double(state.iterations()) * double(kPerIteration);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / bytes;
}

void BM_Sudoku(benchmark::State& state) {
  if (getenv("SUDOKU_BENCH_LOG")) log::SetLevel(log::LogLevel::kDebug);
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<SinkTunnel>();
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("0.0.0.0/0")});
  listener::Env env{.workers = &workers, .settings = settings, .clock = clock::System()};
  adapter::inbound::ListenConfig lc(env.settings, clock::System());
  listener::sudoku::SudokuServer cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.key = "bench-key";
  auto srv = listener::sudoku::Listener::New(env, lc, cfg, tunnel, {});
  if (!srv) return state.SkipWithError(srv.error().Text().c_str());
  const auto port = (*srv)->AddrList()[0]->GetAddrPort()->port();
  auto o = adapter::outbound::DecodeOption<adapter::outbound::SudokuOption>(
      boost::json::parse(R"({"name":"b","server":"127.0.0.1","key":"bench-key","port":)" +
                         std::to_string(port) + "}")
          .as_object(),
      {});
  auto out = adapter::outbound::NewSudoku(std::move(*o), adapter::outbound::testing::TestEnvironment());
  if (!out) return state.SkipWithError(out.error().Text().c_str());
  asio::io_context io;
  net::ConnPtr c;
  std::string why = "dial failed";
  bool dialed = false;
  asio::co_spawn(io, [&]() -> net::Task<void> {
    constant::Metadata m;
    m.host = "sink.test";
    m.dst_port = 9;
    auto r = co_await (*out)->DialContext(context::Background(), m);
    if (r) c = *r;
    if (!r) why = r.error().Text();
  }, [&](std::exception_ptr) { dialed = true; });
  RunUntil(io, dialed);
  if (!c) return state.SkipWithError(why.c_str());
  if (!Upload(io, c)) return state.SkipWithError("warm-up failed");
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    if (!Upload(io, c)) return state.SkipWithError("upload failed");
  }
  Finish(state, CpuSeconds() - cpu0);
  (void)c->Close();
  (void)(*out)->Close();
  for (int i = 0; i < 1000 && io.poll_one(); ++i) {
  }
  (void)(*srv)->Close();
}
BENCHMARK(BM_Sudoku)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTCP(benchmark::State& state) {
  runtime::WorkerPool workers{1};
  auto sex = workers.Next();
  auto l = net::TCPListener::Listen(sex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  if (!l) return state.SkipWithError("listen failed");
  std::shared_ptr<net::TCPListener> listener = std::move(*l);
  runtime::Spawn(sex, [listener]() -> net::Task<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      auto ex = co_await asio::this_coro::executor;
      runtime::Spawn(ex, Sink(*c), "sink");
    }
  }, "accept");
  asio::io_context io;
  net::ConnPtr c;
  bool dialed = false;
  asio::co_spawn(io, [&]() -> net::Task<void> {
    auto t = co_await net::DialTCP(context::Background(), listener->AddrPort());
    if (t) c = *t;
  }, [&](std::exception_ptr) { dialed = true; });
  RunUntil(io, dialed);
  if (!c) return state.SkipWithError("dial failed");
  if (!Upload(io, c)) return state.SkipWithError("warm-up failed");
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    if (!Upload(io, c)) return state.SkipWithError("upload failed");
  }
  Finish(state, CpuSeconds() - cpu0);
  (void)c->Close();
  (void)listener->Close();
}
BENCHMARK(BM_PlainTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
