// ShadowTLS v3 data path next to plain TLS over the same path, in one run: a loopback TCP
// connection, the engine's own TLS client on one end and, for the reference, the engine's
// OpenSSL-backed TLS server on the other; for ShadowTLS the same client runs the version 3
// handshake through our server against that TLS server (in process), and the bytes then travel
// in tagged version 3 records. Client and server ends run on the benchmark's thread, so the CPU
// time per byte covers both ends' work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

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

constexpr size_t kChunk = 256 << 10;
constexpr size_t kPerIteration = 32 << 20;

std::shared_ptr<tls::ServerConfig> ServerTLS() {
  static auto cfg = [] {
    auto pair = component::ca::NewRandomTLSKeyPair("p256");
    auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
    auto s = std::make_shared<tls::ServerConfig>();
    s->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
    return s;
  }();
  return cfg;
}

std::shared_ptr<component::ca::ClientConfig> ClientTLS() {
  auto c = std::make_shared<component::ca::ClientConfig>();
  c->server_name = "bench.test";
  c->insecure_skip_verify = true;
  c->next_protos = {"h2", "http/1.1"};
  return c;
}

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
          auto s = tls::Conn::Server(b, ServerTLS());
          if (!co_await s->Handshake()) co_return;
          std::vector<uint8_t> buf(16384);
          while (co_await s->Read(buf)) {
          }
        }, "shadowtls bench");
    co_return a;
  };
}

struct Path {
  asio::io_context io;
  net::ConnPtr writer, reader;
};

net::Task<std::pair<net::ConnPtr, net::ConnPtr>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  auto accepting = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
  auto c = co_await net::DialTCP(context::Background(), (*l)->AddrPort());
  auto s = co_await std::move(accepting);
  co_return std::make_pair(*c, *s);
}

// Sets up one path: ShadowTLS v3 (true) or plain TLS (false); false when it failed. Both ends'
// handshakes run side by side on the path's context.
bool Setup(Path& p, bool shadow) {
  std::pair<net::ConnPtr, net::ConnPtr> pair;
  runtime::Spawn(p.io.get_executor(), [&]() -> net::Task<void> { pair = co_await TcpPair(); }, "shadowtls bench");
  p.io.run();
  p.io.restart();
  auto [c, s] = pair;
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
                                        st::MakeHandshake(ClientTLS(), 3, "", nullptr));
          auto d = co_await client->DialContextConn(context::Background(), c);
          if (!d) co_return;
          if (co_await (*d)->Write(std::vector<uint8_t>(1, 0))) writer = *d;
        }, "shadowtls bench");
  } else {
    auto own = std::make_shared<component::tls::client::Config>();
    own->tls = ClientTLS();
    auto client = component::tls::client::Conn::New(c, own);
    auto server = tls::Conn::Server(s, ServerTLS());
    runtime::Spawn(p.io.get_executor(),
        [&, server]() -> net::Task<void> {
          if (co_await server->Handshake()) reader = server;
        }, "shadowtls bench");
    runtime::Spawn(p.io.get_executor(),
        [&, client]() -> net::Task<void> {
          if (co_await client->Handshake()) writer = client;
        }, "shadowtls bench");
  }
  p.io.run();
  p.io.restart();
  p.writer = writer;
  p.reader = reader;
  return writer && reader;
}

void Push(Path& p, size_t bytes) {
  static const std::vector<uint8_t> data(kChunk, 0x5a);
  runtime::Spawn(p.io.get_executor(),
      [&]() -> net::Task<void> {
        for (size_t sent = 0; sent < bytes; sent += kChunk) {
          if (!co_await p.writer->Write(data)) co_return;
        }
      }, "shadowtls bench");
  runtime::Spawn(p.io.get_executor(),
      [&]() -> net::Task<void> {
        std::vector<uint8_t> buf(64 << 10);
        for (size_t got = 0; got < bytes;) {
          auto n = co_await p.reader->Read(buf);
          if (!n) co_return;
          got += *n;
        }
      }, "shadowtls bench");
  p.io.run();
  p.io.restart();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Run(benchmark::State& state, bool shadow) {
  Path p;
  if (!Setup(p, shadow)) {
    state.SkipWithError("set-up failed");
    return;
  }
  const double cpu0 = CpuSeconds();
  size_t total = 0;
  for (auto _ : state) {
    Push(p, kPerIteration);
    total += kPerIteration;
  }
  const double cpu = CpuSeconds() - cpu0;
  state.SetBytesProcessed(int64_t(total));
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / double(total);
}

void BM_ShadowTLSv3Relay(benchmark::State& state) { Run(state, true); }
void BM_PlainTLSRelay(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_ShadowTLSv3Relay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
