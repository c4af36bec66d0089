// ShadowTLS v3 data path next to plain TLS over the same path, in one run: a loopback TCP
// connection, the engine's own TLS client on one end and, for the reference, the engine's
// OpenSSL-backed TLS server on the other; for ShadowTLS the same client runs the version 3
// handshake through our server against that TLS server (in process), and the bytes then travel
// in tagged version 3 records.
#include <benchmark/benchmark.h>

#include "bench/common/tls_pair.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/tls.h"
#include "transport/shadowtls/client.h"
#include "transport/shadowtls/server.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;
namespace st = orvane::transport::shadowtls;
namespace tls = orvane::component::tls;
using benchpair::Path;

constexpr size_t kPerIteration = 32 << 20;

// The handshake server: an in-process TLS server behind an in-memory pipe, which keeps reading
// until its connection closes.
st::DialFunc InProcessHandshakeServer() {
  return [](const context::Context&, const std::string&,
            const std::string&) -> net::Task<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
    runtime::Spawn(
        ex,
        [b = b]() -> net::Task<void> {
          auto s = tls::Conn::Server(b, benchpair::ServerTLS());
          if (!co_await s->Handshake()) co_return;
          std::vector<uint8_t> buf(16384);
          while (co_await s->Read(buf)) {
          }
        }, "shadowtls bench");
    co_return a;
  };
}

// Sets up one path: ShadowTLS v3 (true) or plain TLS (false); false when it failed. Both ends'
// handshakes run side by side on the path's context.
bool Setup(Path& p, bool shadow) {
  auto [c, s] = benchpair::TcpPair(p);
  if (!c || !s) return false;
  net::ConnPtr writer, reader;
  if (shadow) {
    auto cfg = st::NewServerConfig(3, "", {{"bench", "bench-pw"}},
                                   {"hs.bench:443", InProcessHandshakeServer()}, std::nullopt,
                                   false, 0, clock::System());
    if (!cfg) return false;
    runtime::Spawn(p.io.get_executor(),
        [&, s = s, cfg = *cfg]() -> net::Task<void> {
          auto d = co_await st::Server(context::Background(), s, cfg.get());
          if (!d) co_return;
          // The data connection comes with the client's first record (one byte).
          std::array<uint8_t, 1> one{};
          if (co_await (*d)->Read(one)) reader = *d;
        }, "shadowtls bench");
    runtime::Spawn(p.io.get_executor(),
        [&, c = c]() -> net::Task<void> {
          auto client = st::Client::New(3, "bench-pw", false,
                                        st::MakeHandshake(benchpair::ClientTLS(), 3, "", nullptr));
          auto d = co_await client->DialContextConn(context::Background(), c);
          if (!d) co_return;
          if (co_await (*d)->Write(std::vector<uint8_t>(1, 0))) writer = *d;
        }, "shadowtls bench");
  } else {
    auto own = std::make_shared<component::tls::client::Config>();
    own->tls = benchpair::ClientTLS();
    auto client = component::tls::client::Conn::New(c, own);
    auto server = tls::Conn::Server(s, benchpair::ServerTLS());
    runtime::Spawn(p.io.get_executor(),
        [&, server]() -> net::Task<void> {
          if (co_await server->Handshake()) reader = server;
        }, "shadowtls bench");
    runtime::Spawn(p.io.get_executor(),
        [&, client]() -> net::Task<void> {
          if (co_await client->Handshake()) writer = client;
        }, "shadowtls bench");
  }
  benchpair::RunAll(p);
  p.writer = writer;
  p.reader = reader;
  return writer && reader;
}

void Run(benchmark::State& state, bool shadow) {
  benchpair::Measure(state, kPerIteration, [shadow](Path& p) { return Setup(p, shadow); });
}

void BM_ShadowTLSv3Relay(benchmark::State& state) { Run(state, true); }
void BM_PlainTLSRelay(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_ShadowTLSv3Relay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
