// restls over TCP next to plain TLS over the same path, in one run: a loopback TCP connection with
// our restls client (the engine's own TLS client with a Chrome hello) on one end and our restls
// server on the other, the handshake relayed to a real TLS 1.3 site (the engine's own record-layer
// server over an in-process pipe) and then restls records with the default script. Reference in
// the same run: plain TLS 1.3 from the engine's own client to the engine's OpenSSL-backed TLS
// server (the library nginx serves with), AES-128-GCM.
#include <benchmark/benchmark.h>

#include "bench/common/tls_pair.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
#include "component/tls/tls.h"
#include "transport/restls/client.h"
#include "transport/restls/server.h"

namespace {

using namespace orvane;
namespace tr = orvane::transport::restls;
namespace tls = orvane::component::tls;
namespace tc = orvane::component::tls::client;
using benchpair::Path;

constexpr size_t kPerIteration = 32 << 20;

std::shared_ptr<tc::QuicServerConfig> SiteTLS() {
  static auto cfg = [] {
    auto s = std::make_shared<tc::QuicServerConfig>();
    s->certificate = benchpair::Identity();
    s->alpn = {"h2", "http/1.1"};
    s->clock = clock::System();
    s->stream = true;
    return s;
  }();
  return cfg;
}

net::Task<void> Site(net::ConnPtr c) {
  auto t = tc::ServerConn::New(c, SiteTLS());
  (void)co_await t->Handshake();
  (void)c->Close();
}

enum class Kind { kRestls, kPlainOpenSSL };

// Sets up one path; false when it failed. Both ends' handshakes run side by side on the path's
// context.
bool Setup(Path& p, Kind kind) {
  auto [c, s] = benchpair::TcpPair(p);
  if (!c || !s) return false;
  net::ConnPtr writer, reader;
  auto ex = p.io.get_executor();
  if (kind == Kind::kRestls) {
    auto dial = [ex](const context::Context&, const std::string&, const std::string&)
        -> net::Task<Result<net::ConnPtr>> {
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
      runtime::Spawn(ex, Site(b), "restls bench site");
      co_return a;
    };
    auto cfg = tr::NewServerConfig("bench.test:443", "bench-pw", "", 0, 0, dial, clock::System());
    auto ccfg = tr::NewRestlsConfig("bench.test", "bench-pw", "tls13", "", "", nullptr, nullptr, clock::System());
    if (!cfg || !ccfg) return false;
    ccfg->insecure_skip_verify = true;
    runtime::Spawn(ex,
        [&, s = s, cfg = *cfg]() -> net::Task<void> {
          auto d = co_await tr::Server(context::Background(), s, cfg.get());
          if (d) reader = *d;
        }, "restls bench");
    runtime::Spawn(ex,
        [&, c = c, ccfg = *ccfg]() -> net::Task<void> {
          auto d = co_await tr::NewRestls(context::Background(), c, ccfg);
          if (d) writer = *d;
        }, "restls bench");
  } else {
    benchpair::PlainTLS(p, c, s, false);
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

void BM_RestlsRelay(benchmark::State& state) { Run(state, Kind::kRestls); }
void BM_PlainTLSRelay(benchmark::State& state) { Run(state, Kind::kPlainOpenSSL); }

BENCHMARK(BM_RestlsRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
