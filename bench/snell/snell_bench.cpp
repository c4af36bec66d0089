// Snell v4 through our client and our server against Shadowsocks aes-128-gcm through the same
// path, in one run. A reader pulls kBytes from an origin (socat streaming zeros): reader -> entry
// port -> our outbound (snell or ss) -> our server (snell or ss listener) -> direct tunnel ->
// origin. The entry, the outbound and the server run in this process; its CPU time
// (getrusage) per byte covers client and server together. The reader (python3) and the origin
// are separate processes.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "bench/common/cpu.h"
#include "bench/common/pull_origin.h"
#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "listener/shadowsocks/server.h"
#include "listener/snell/server.h"
#include "tests/e2e/listener/listener_e2e.h"
#include "tests/e2e/outbound/interop_testing.h"

namespace {

using namespace orvane;
using net::Task;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::StartPeer;
namespace asio = boost::asio;

// Times a fixed-size download through a proxy chain and derives throughput and CPU time per byte.
// Each benchmark starts the origin, then a listener for its protocol, then parses an outbound that
// points at that listener, and last opens an Entry that joins incoming connections to the
// outbound. Measure then runs the reader against the entry port. The size is 512 * 1048576 =
// 536870912 bytes, and a transfer that delivers any other count is reported as an error.
constexpr size_t kBytes = size_t(512) << 20;

// Reads the entry port to its end; the bytes read.
size_t Pull(int port) {
  // recv returns an empty value only when the peer has closed, so the script prints its count
  // after the end of the stream has come through the whole chain.
  const std::string py =
      "import socket\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
      "n=0\n"
      "while True:\n"
      " b=s.recv(1<<20)\n"
      " if not b:break\n"
      " n+=len(b)\n"
      "print(n)\n";
  return benchpull::PythonCount(py);
}

Child StartOrigin(int* port) { return benchpull::StartOrigin(port, kBytes); }

// Each accepted connection is carried by the proxy to the origin.
struct Entry {
  asio::io_context io;
  // Keeps run() from returning while no handler is pending; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<net::TCPListener> l;
  int port = 0;

  // On a failed Listen it returns before a thread exists, and the destructor copes with that
  // state. On success `port` is set before the thread starts, so the caller can read it without a
  // lock.
  bool Start(constant::ProxyPtr proxy, uint16_t origin) {
    auto e = net::TCPListener::Listen(io.get_executor(), orvane::e2e::interop::Loopback(0), orvane::clock::System());
    if (!e) return false;
    l = std::move(*e);
    port = l->AddrPort().port();
    // The coroutine lambdas capture nothing and take their state as parameters. Parameters are
    // copied into the coroutine frame, while captures would live in a temporary lambda that is
    // gone when the coroutine resumes.
    runtime::Spawn(
        io.get_executor(),
        [](Entry* self, constant::ProxyPtr p, uint16_t origin) -> Task<void> {
          for (;;) {
            auto c = co_await self->l->Accept(self->io.get_executor());
            if (!c) co_return;
            runtime::Spawn(
                self->io.get_executor(),
                [](net::ConnPtr c, constant::ProxyPtr p, uint16_t origin) -> Task<void> {
                  auto out = co_await p->DialContext(
                      context::Background(), orvane::e2e::interop::Target(origin, false));
                  // Closing the accepted connection lets the reader see an end of stream instead
                  // of waiting; its count is then short and Measure reports it.
                  if (!out) {
                    (void)c->Close();
                    co_return;
                  }
                  co_await net::wrap::Relay(c, *out, orvane::clock::System());
                }(*c, p, origin),
                "entry conn");
          }
        }(this, std::move(proxy), origin),
        "entry");
    thread = std::thread([this] { io.run(); });
    return true;
  }
  ~Entry() {
    asio::post(io, [this] {
      if (l) (void)l->Close();
    });
    work.reset();
    // Makes run() return without waiting for connections that are still open.
    io.stop();
    // The thread must have left run() before `io` and `l` are destroyed. It is not joinable if
    // Start was never called or failed.
    if (thread.joinable()) thread.join();
  }
};

void Measure(benchmark::State& state, int port) {
  for (auto _ : state) {
    // Counts this process only, so the work of the reader and the origin is left out.
    const double c0 = benchcpu::Self();
    const auto t0 = orvane::clock::System()->Now();
    const size_t n = Pull(port);
    const double secs = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
    const double c1 = benchcpu::Self();
    // Checked before the figures are computed, which also keeps a count of zero out of the
    // division below.
    if (n != kBytes) {
      state.SkipWithError("short transfer");
      return;
    }
    // The registrations use manual time, so the library takes the duration from this call.
    state.SetIterationTime(secs);
    // Decimal megabytes: 536870912 bytes in 0.5 s give about 1074. For the counter below, 1 CPU
    // second gives about 1.86 ns per byte.
    state.counters["MB/s"] = double(n) / secs / 1e6;
    state.counters["cpu_ns/B"] = (c1 - c0) * 1e9 / double(n);
  }
}

void BM_SnellV4OurClientToOurServer(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  velora::e2e::listen::Engine engine;
  listener::snell::ListenerPtr l;
  int sp = 0;
  // A port reported as free may be taken before the listener binds it, so each failed attempt
  // picks a new one. After ten failures `l` stays null and the setup check catches it.
  for (int i = 0; i < 10 && !l; ++i) {
    sp = FreePort();
    auto s = listener::snell::Listener::New(
        engine.Env(), engine.lc,
        {.listen = "127.0.0.1:" + std::to_string(sp), .psk = "bench", .version = 4},
        engine.tunnel, {});
    if (s) l = *s;
  }
  // Built after the loop because it needs the port that finally worked. The psk and version must
  // equal those given to the listener.
  auto proxy = orvane::e2e::interop::Parse(
      R"({"type":"snell","name":"sn","server":"127.0.0.1","port":)" + std::to_string(sp) +
      R"(,"psk":"bench","version":4})");
  Entry entry;
  // The order matters: `proxy` is dereferenced only after it is known to hold a value.
  if (!l || !proxy || !entry.Start(*proxy, uint16_t(origin))) {
    return state.SkipWithError("setup failed");
  }
  Measure(state, entry.port);
}

// Follows the same steps as the Snell benchmark, with only the listener and the outbound
// exchanged, so the two results differ by protocol and not by path.
void BM_SsAes128GcmOurClientToOurServer(benchmark::State& state) {
  int origin = 0;
  Child o = StartOrigin(&origin);
  velora::e2e::listen::Engine engine;
  listener::shadowsocks::ListenerPtr l;
  int sp = 0;
  for (int i = 0; i < 10 && !l; ++i) {
    sp = FreePort();
    auto s = listener::shadowsocks::Listener::New(
        engine.Env(), engine.lc,
        {.enable = true, .listen = "127.0.0.1:" + std::to_string(sp), .password = "bench",
         .cipher = "aes-128-gcm"},
        engine.tunnel, {});
    if (s) l = *s;
  }
  auto proxy = orvane::e2e::interop::Parse(
      R"({"type":"ss","name":"ss","server":"127.0.0.1","port":)" + std::to_string(sp) +
      R"(,"cipher":"aes-128-gcm","password":"bench"})");
  Entry entry;
  if (!l || !proxy || !entry.Start(*proxy, uint16_t(origin))) {
    return state.SkipWithError("setup failed");
  }
  Measure(state, entry.port);
}

}  // namespace

// One iteration is one full download. Listener and entry setup fall outside the manual time, but
// starting the reader falls inside it.
BENCHMARK(BM_SnellV4OurClientToOurServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsAes128GcmOurClientToOurServer)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
