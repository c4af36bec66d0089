// Sudoku as a data path: our sudoku outbound to our sudoku server over loopback TCP, 8 MiB per
// iteration uploaded on one stream (per-connection handshake, legacy HTTP header, pure downlink,
// chacha20-poly1305 records), and the same inside the HTTP tunnel in the stream, poll, auto and
// ws modes and through the shared tunnel client, against plain TCP over the same loopback path in the same run. The
// server side runs on a worker thread and consumes the bytes; CPU is the whole process's (both
// ends).
#include <boost/json.hpp>
#include <cstdlib>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/sudoku/sudoku.h"
#include "bench/common/upload_bench.h"
#include "listener/sudoku/server.h"
#include "log/log.h"

namespace {

using namespace velora::bench::upload;

// mode: the HTTP mask mode of both ends ("" for the legacy header); multiplex: the outbound's
// setting ("" for the default).
void RunSudoku(benchmark::State& state, const std::string& mode, const std::string& multiplex = "") {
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
  cfg.http_mask_mode = mode;
  auto srv = listener::sudoku::Listener::New(env, lc, cfg, tunnel, {});
  if (!srv) return state.SkipWithError(srv.error().Text().c_str());
  const auto port = (*srv)->AddrList()[0]->GetAddrPort()->port();
  auto o = adapter::outbound::DecodeOption<adapter::outbound::SudokuOption>(
      boost::json::parse(R"({"name":"b","server":"127.0.0.1","key":"bench-key","port":)" +
                         std::to_string(port) +
                         (mode.empty() ? std::string() : R"(,"http-mask-mode":")" + mode + "\"") +
                         (multiplex.empty() ? std::string() : R"(,"multiplex":")" + multiplex + "\"") + "}")
          .as_object(),
      {});
  auto out = adapter::outbound::NewSudoku(std::move(*o), adapter::outbound::testing::TestEnvironment());
  if (!out) return state.SkipWithError(out.error().Text().c_str());
  OutboundUploads(state, *out);
  (void)(*srv)->Close();
}
void BM_Sudoku(benchmark::State& state) { RunSudoku(state, ""); }
BENCHMARK(BM_Sudoku)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same stream inside the HTTP tunnel, with the early handshake in the authorize exchange.
void BM_SudokuTunnelStream(benchmark::State& state) { RunSudoku(state, "stream"); }
BENCHMARK(BM_SudokuTunnelStream)->UseRealTime()->Unit(benchmark::kMillisecond);
// The stream tunnel through the outbound's shared tunnel client (multiplex "auto"): the full
// handshake after the tunnel opens.
void BM_SudokuTunnelStreamShared(benchmark::State& state) { RunSudoku(state, "stream", "auto"); }
BENCHMARK(BM_SudokuTunnelStreamShared)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_SudokuTunnelPoll(benchmark::State& state) { RunSudoku(state, "poll"); }
BENCHMARK(BM_SudokuTunnelPoll)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_SudokuTunnelAuto(benchmark::State& state) { RunSudoku(state, "auto"); }
BENCHMARK(BM_SudokuTunnelAuto)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_SudokuTunnelWS(benchmark::State& state) { RunSudoku(state, "ws"); }
BENCHMARK(BM_SudokuTunnelWS)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTCP(benchmark::State& state) { PlainUploads(state, false); }
BENCHMARK(BM_PlainTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
