// restls over TCP next to plain TLS over the same path, in one run: a loopback TCP connection with
// our restls client (the engine's own TLS client with a Chrome hello) on one end and our restls
// server on the other, the handshake relayed to a real TLS 1.3 site (the engine's own record-layer
// server over an in-process pipe) and then restls records with the default script. Reference in
// the same run: plain TLS 1.3 from the engine's own client to the engine's OpenSSL-backed TLS
// server (the library nginx serves with), AES-128-GCM. The TLS 1.2 rows: the same with the version
// hint tls12 before that OpenSSL-backed server held to TLS 1.2 as the site (ECDHE-ECDSA with
// AES-128-GCM, so records carry explicit nonces), and as reference plain TLS 1.2 from our client to
// that server.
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

// The OpenSSL-backed server held to TLS 1.2: the TLS 1.2 site, and the TLS 1.2 reference's server.
std::shared_ptr<tls::ServerConfig> ServerTLS12() {
  static auto cfg = [] {
    auto s = std::make_shared<tls::ServerConfig>(*benchpair::ServerTLS());
    s->min_version = 0x0303;
    s->max_version = 0x0303;
    return s;
  }();
  return cfg;
}

net::Task<void> Site12(net::ConnPtr c) {
  auto t = tls::Conn::Server(c, ServerTLS12());
  (void)co_await t->Handshake();
  // Kept open until the restls server lets go of it.
  std::vector<uint8_t> buf(4096);
  while (co_await t->Read(buf)) {
  }
  (void)c->Close();
}

enum class Kind { kRestls, kPlainOpenSSL, kRestls12, kPlainOpenSSL12 };

// Plain TLS 1.2: our client, held to TLS 1.2, against the OpenSSL-backed server.
void PlainTLS12(Path& p, net::ConnPtr c, net::ConnPtr s) {
  auto own = std::make_shared<tc::Config>();
  auto ctls = benchpair::ClientTLS();
  ctls->max_version = 0x0303;
  own->tls = ctls;
  auto client = tc::Conn::New(std::move(c), own);
  auto server = tls::Conn::Server(std::move(s), ServerTLS12());
  net::ConnPtr writer, reader;
  runtime::Spawn(
      p.io.get_executor(), [&reader, server]() -> net::Task<void> {
        if (co_await server->Handshake()) reader = server;
      }, "bench tls server");
  runtime::Spawn(
      p.io.get_executor(), [&writer, client]() -> net::Task<void> {
        if (co_await client->Handshake()) writer = client;
      }, "bench tls client");
  benchpair::RunAll(p);
  p.writer = writer;
  p.reader = reader;
}

// Sets up one path; false when it failed. Both ends' handshakes run side by side on the path's
// context.
bool Setup(Path& p, Kind kind) {
  auto [c, s] = benchpair::TcpPair(p);
  if (!c || !s) return false;
  net::ConnPtr writer, reader;
  auto ex = p.io.get_executor();
  if (kind == Kind::kRestls || kind == Kind::kRestls12) {
    const bool tls12 = kind == Kind::kRestls12;
    auto dial = [ex, tls12](const context::Context&, const std::string&, const std::string&)
        -> net::Task<Result<net::ConnPtr>> {
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
      runtime::Spawn(ex, tls12 ? Site12(b) : Site(b), "restls bench site");
      co_return a;
    };
    auto cfg = tr::NewServerConfig("bench.test:443", "bench-pw", "", 0, 0, dial, clock::System());
    auto ccfg = tr::NewRestlsConfig("bench.test", "bench-pw", tls12 ? "tls12" : "tls13", "", "", nullptr, nullptr,
                                    clock::System());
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
  } else if (kind == Kind::kPlainOpenSSL) {
    benchpair::PlainTLS(p, c, s, false);
    return p.writer && p.reader;
  } else {
    PlainTLS12(p, c, s);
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
void BM_RestlsTls12Relay(benchmark::State& state) { Run(state, Kind::kRestls12); }
void BM_PlainTLS12Relay(benchmark::State& state) { Run(state, Kind::kPlainOpenSSL12); }

BENCHMARK(BM_RestlsRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestlsTls12Relay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLS12Relay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
