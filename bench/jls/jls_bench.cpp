// JLS over TCP next to plain TLS over the same path, in one run: a loopback TCP connection with
// our JLS client (the engine's own TLS client, its hello random sealed for the user) on one end
// and our JLS server (the engine's own record-layer TLS 1.3 server, the random checked for each
// user) on the other. References in the same run: plain TLS 1.3 from the same client to the
// engine's OpenSSL-backed TLS server, and to our own record-layer server without JLS.
#include <benchmark/benchmark.h>

#include "bench/common/tls_pair.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
#include "component/tls/tls.h"
#include "transport/jls/jls.h"

namespace {

using namespace orvane;
namespace tj = orvane::transport::jls;
namespace tls = orvane::component::tls;
namespace tc = orvane::component::tls::client;
using benchpair::Path;

constexpr size_t kPerIteration = 32 << 20;

enum class Kind { kJls, kPlainOpenSSL, kPlainOwnServer };

// Sets up one path; false when it failed. Both ends' handshakes run side by side on the path's
// context.
bool Setup(Path& p, Kind kind) {
  auto [c, s] = benchpair::TcpPair(p);
  if (!c || !s) return false;
  net::ConnPtr writer, reader;
  if (kind == Kind::kJls) {
    auto dial = [](const context::Context&, const std::string&, const std::string&)
        -> net::Task<Result<net::ConnPtr>> { co_return Fail("no fallback in the bench"); };
    auto cfg = tj::NewServerConfig("bench.test", "bench.test:443",
                                   {{"other", "other-pw"}, {"bench", "bench-pw"}}, 0, dial,
                                   std::nullopt, clock::System());
    auto ccfg = tj::NewClientConfig("bench.test", "bench", "bench-pw", std::nullopt);
    if (!cfg || !ccfg) return false;
    runtime::Spawn(p.io.get_executor(),
        [&, s = s, cfg = *cfg]() -> net::Task<void> {
          auto d = co_await tj::Server(context::Background(), s, cfg.get());
          if (d) reader = *d;
        }, "jls bench");
    runtime::Spawn(p.io.get_executor(),
        [&, c = c, ccfg = *ccfg]() -> net::Task<void> {
          tj::ClientDeps deps{.clock = clock::System(), .roots = nullptr, .fingerprints = nullptr, .random = nullptr};
          auto d = co_await tj::NewClient(context::Background(), c, &ccfg, deps);
          if (d) writer = *d;
        }, "jls bench");
  } else {
    benchpair::PlainTLS(p, c, s, kind == Kind::kPlainOwnServer);
    return p.writer && p.reader;
  }
  benchpair::RunAll(p);
  p.writer = writer;
  p.reader = reader;
  return writer && reader;
}

void Run(benchmark::State& state, Kind kind) {
  benchpair::Measure(state, kPerIteration, [kind](Path& p) { return Setup(p, kind); });
}

void BM_JLSRelay(benchmark::State& state) { Run(state, Kind::kJls); }
void BM_PlainTLSRelay(benchmark::State& state) { Run(state, Kind::kPlainOpenSSL); }
void BM_PlainTLSOwnServerRelay(benchmark::State& state) { Run(state, Kind::kPlainOwnServer); }

BENCHMARK(BM_JLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSOwnServerRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
