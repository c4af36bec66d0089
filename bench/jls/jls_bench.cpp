// JLS over TCP next to plain TLS over the same path, in one run: a loopback TCP connection with
// our JLS client (the engine's own TLS client, its hello random sealed for the user) on one end
// and our JLS server (the engine's own record-layer TLS 1.3 server, the random checked for each
// user) on the other. References in the same run: plain TLS 1.3 from the same client to the
// engine's OpenSSL-backed TLS server, and to our own record-layer server without JLS. Client and
// server ends run on the benchmark's thread, so the CPU time per byte covers both ends' work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
#include "component/tls/tls.h"
#include "transport/jls/jls.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;
namespace tj = orvane::transport::jls;
namespace tls = orvane::component::tls;
namespace tc = orvane::component::tls::client;

constexpr size_t kChunk = 256 << 10;
constexpr size_t kPerIteration = 32 << 20;

component::ca::KeyPair Pair() {
  static auto kp = [] {
    auto pair = component::ca::NewRandomTLSKeyPair("p256");
    return *component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  }();
  return kp;
}

std::shared_ptr<tls::ServerConfig> ServerTLS() {
  static auto cfg = [] {
    auto s = std::make_shared<tls::ServerConfig>();
    s->certificate = [] { return Result<component::ca::KeyPair>(Pair()); };
    return s;
  }();
  return cfg;
}

std::shared_ptr<tc::QuicServerConfig> OwnServerTLS() {
  static auto cfg = [] {
    auto s = std::make_shared<tc::QuicServerConfig>();
    s->certificate = Pair();
    s->alpn = {"h2", "http/1.1"};
    s->clock = clock::System();
    s->stream = true;
    return s;
  }();
  return cfg;
}

std::shared_ptr<component::ca::ClientConfig> ClientTLS() {
  auto c = std::make_shared<component::ca::ClientConfig>();
  c->server_name = "bench.test";
  c->insecure_skip_verify = true;
  c->next_protos = {"h2", "http/1.1"};
  c->clock = clock::System();
  return c;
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

enum class Kind { kJls, kPlainOpenSSL, kPlainOwnServer };

// Sets up one path; false when it failed. Both ends' handshakes run side by side on the path's
// context.
bool Setup(Path& p, Kind kind) {
  std::pair<net::ConnPtr, net::ConnPtr> pair;
  runtime::Spawn(p.io.get_executor(), [&]() -> net::Task<void> { pair = co_await TcpPair(); }, "jls bench");
  p.io.run();
  p.io.restart();
  auto [c, s] = pair;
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
    auto own = std::make_shared<tc::Config>();
    own->tls = ClientTLS();
    auto client = tc::Conn::New(c, own);
    net::ConnPtr server;
    std::function<net::Task<Status>()> hs;
    if (kind == Kind::kPlainOpenSSL) {
      auto t = tls::Conn::Server(s, ServerTLS());
      server = t;
      hs = [t]() { return t->Handshake(); };
    } else {
      auto t = tc::ServerConn::New(s, OwnServerTLS());
      server = t;
      hs = [t]() { return t->Handshake(); };
    }
    runtime::Spawn(p.io.get_executor(),
        [&, server, hs]() -> net::Task<void> {
          if (co_await hs()) reader = server;
        }, "jls bench");
    runtime::Spawn(p.io.get_executor(),
        [&, client]() -> net::Task<void> {
          if (co_await client->Handshake()) writer = client;
        }, "jls bench");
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
      }, "jls bench");
  runtime::Spawn(p.io.get_executor(),
      [&]() -> net::Task<void> {
        std::vector<uint8_t> buf(64 << 10);
        for (size_t got = 0; got < bytes;) {
          auto n = co_await p.reader->Read(buf);
          if (!n) co_return;
          got += *n;
        }
      }, "jls bench");
  p.io.run();
  p.io.restart();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Run(benchmark::State& state, Kind kind) {
  Path p;
  if (!Setup(p, kind)) {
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

void BM_JLSRelay(benchmark::State& state) { Run(state, Kind::kJls); }
void BM_PlainTLSRelay(benchmark::State& state) { Run(state, Kind::kPlainOpenSSL); }
void BM_PlainTLSOwnServerRelay(benchmark::State& state) { Run(state, Kind::kPlainOwnServer); }

BENCHMARK(BM_JLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSOwnServerRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
