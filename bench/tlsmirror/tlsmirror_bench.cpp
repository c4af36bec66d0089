// TLSMirror next to plain TLS over the same path, in one run. TLSMirror: our client (a carrier
// TLS 1.3 session of the engine's OpenSSL-backed client, mirrored onto a loopback TCP connection)
// writes the hidden stream to our server, which mirrors the session to the real TLS server (the
// engine's OpenSSL-backed server on an in-memory pipe) and hands the hidden stream to the reader.
// Reference: plain TLS 1.3 from the same TLS client to the same TLS server over a loopback TCP
// connection. Both ends run on the benchmark's thread, so the CPU time per byte covers both.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/common/tls_pair.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/tls/tls.h"
#include "transport/tlsmirror/tlsmirror.h"

namespace {

using namespace orvane;
namespace tls = orvane::component::tls;
namespace tlm = orvane::transport::tlsmirror;
using benchpair::Path;

constexpr size_t kPerIteration = 32 << 20;
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The mirror's tasks live as long as the session, so the context is run until a condition holds
// rather than until it has no work.
void RunUntil(Path& p, const bool& cond) {
  while (!cond) {
    if (p.io.run_one() > 0) continue;
    // Out of work stops the context: start it again once, give up when nothing is left.
    p.io.restart();
    if (p.io.run_one() == 0) break;
  }
}

// The real TLS server at the end of the mirrored session: it reads whatever the carrier sends.
net::Task<void> Site(net::ConnPtr raw) {
  auto s = tls::Conn::Server(raw, benchpair::ServerTLS());
  std::vector<uint8_t> buf(16384);
  while (co_await s->Read(buf)) {
  }
}

bool SetupMirror(Path& p) {
  auto [c, s] = benchpair::TcpPair(p);
  if (!c || !s) return false;
  auto ex = p.io.get_executor();
  auto [dest, far] = net::Pipe(ex, clock::System(), 1 << 20);
  runtime::Spawn(ex, Site(far), "bench site");
  tlm::Config cfg;
  cfg.primary_key = kKey;
  bool ready = false;
  runtime::Spawn(ex, [](Path* p, net::ConnPtr s, net::ConnPtr dest, tlm::Config cfg, bool* ready) -> net::Task<void> {
    auto r = co_await tlm::ServeConnReady(context::Background(), s, dest, cfg);
    if (r) p->reader = *r;
    *ready = true;
  }(&p, s, dest, cfg, &ready), "bench server");
  tlm::ClientConfig cc;
  cc.config = cfg;
  cc.server_name = "bench.test";
  cc.skip_cert_verify = true;
  cc.handshake = [](const context::Context&, net::ConnPtr pipe) -> net::Task<Result<net::ConnPtr>> {
    auto t = tls::Conn::Client(pipe, benchpair::ClientTLS());
    if (auto st = co_await t->Handshake(); !st) co_return Fail(st.error());
    co_return net::ConnPtr(t);
  };
  bool dialled = false;
  runtime::Spawn(ex, [](Path* p, net::ConnPtr c, const tlm::ClientConfig* cc, bool* dialled) -> net::Task<void> {
    auto r = co_await tlm::Dial(context::Background(), c, *cc);
    if (r) {
      p->writer = *r;
      // The server reports the hidden stream at its first record.
      static const uint8_t hello[] = {'h', 'i'};
      (void)co_await (*r)->Write(hello);
    }
    *dialled = true;
  }(&p, c, &cc, &dialled), "bench client");
  RunUntil(p, dialled);
  RunUntil(p, ready);
  if (!p.reader || !p.writer) return false;
  // The two greeting bytes.
  bool read = false;
  runtime::Spawn(ex, [](net::ConnPtr r, bool* read) -> net::Task<void> {
    std::vector<uint8_t> b(2);
    (void)co_await r->Read(b);
    *read = true;
  }(p.reader, &read), "bench greeting");
  RunUntil(p, read);
  return true;
}

bool SetupPlain(Path& p) {
  auto [c, s] = benchpair::TcpPair(p);
  if (!c || !s) return false;
  auto client = tls::Conn::Client(c, benchpair::ClientTLS());
  auto server = tls::Conn::Server(s, benchpair::ServerTLS());
  bool a = false, b = false;
  runtime::Spawn(p.io.get_executor(), [](std::shared_ptr<tls::Conn> t, bool* done) -> net::Task<void> {
    (void)co_await t->Handshake();
    *done = true;
  }(client, &a), "bench client");
  runtime::Spawn(p.io.get_executor(), [](std::shared_ptr<tls::Conn> t, bool* done) -> net::Task<void> {
    (void)co_await t->Handshake();
    *done = true;
  }(server, &b), "bench server");
  RunUntil(p, a);
  RunUntil(p, b);
  p.writer = client;
  p.reader = server;
  return true;
}

void PushUntilRead(Path& p, size_t bytes) {
  static const std::vector<uint8_t> data(benchpair::kChunk, 0x5a);
  bool wrote = false, got_all = false;
  runtime::Spawn(p.io.get_executor(), [](net::ConnPtr w, size_t bytes, bool* done) -> net::Task<void> {
    for (size_t sent = 0; sent < bytes; sent += benchpair::kChunk) {
      if (!co_await w->Write(data)) break;
    }
    *done = true;
  }(p.writer, bytes, &wrote), "bench writer");
  runtime::Spawn(p.io.get_executor(), [](net::ConnPtr r, size_t bytes, bool* done) -> net::Task<void> {
    std::vector<uint8_t> buf(64 << 10);
    for (size_t got = 0; got < bytes;) {
      auto n = co_await r->Read(buf);
      if (!n) break;
      got += *n;
    }
    *done = true;
  }(p.reader, bytes, &got_all), "bench reader");
  RunUntil(p, wrote);
  RunUntil(p, got_all);
}

void Measure(benchmark::State& state, bool (*setup)(Path&)) {
  Path p;
  if (!setup(p)) {
    state.SkipWithError("set-up failed");
    return;
  }
  const double cpu0 = benchcpu::Self();
  size_t total = 0;
  for (auto _ : state) {
    PushUntilRead(p, kPerIteration);
    total += kPerIteration;
  }
  const double cpu = benchcpu::Self() - cpu0;
  state.SetBytesProcessed(int64_t(total));
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / double(total);
  (void)p.writer->Close();
  (void)p.reader->Close();
  // The mirror's tasks end with the connections.
  p.io.run_for(std::chrono::milliseconds(200));
}

void BM_TLSMirrorHiddenStream(benchmark::State& state) { Measure(state, SetupMirror); }
void BM_PlainTLS(benchmark::State& state) { Measure(state, SetupPlain); }

BENCHMARK(BM_TLSMirrorHiddenStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
