// One 100 MB GET over HTTP/3 on loopback: our HTTP/3 client from our HTTP/3 server (both on our
// QUIC endpoint, in this process, the server on a thread of its own), against the ngtcp2 example
// client from the ngtcp2 example server (GnuTLS build, nghttp3) in the same run. CPU per byte is
// given for each side: our client's thread and our server's thread; the reference client's
// process (reaped) and the reference server's process (read from /proc before it is stopped).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <random>

#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "tests/e2e/http3/h3_stack.h"

namespace {

using namespace velora::e2e;

constexpr size_t kBody = 100 << 20;

std::shared_ptr<const Bytes> Body() {
  static auto body = [] {
    auto b = std::make_shared<Bytes>(kBody);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= kBody; i += 8) {
      const uint64_t v = rng();
      std::memcpy(b->data() + i, &v, 8);
    }
    return b;
  }();
  return body;
}

double ChildrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU of each side over all iterations so far.
struct Cpu {
  double client = 0, server = 0;
};

void Report(benchmark::State& state, double seconds, double client_cpu, double server_cpu,
            Cpu& sum) {
  state.SetIterationTime(seconds);
  sum.client += client_cpu;
  sum.server += server_cpu;
}

void Finish(benchmark::State& state, const Cpu& sum) {
  const double bytes = static_cast<double>(kBody) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["client_ns_per_byte"] = sum.client * 1e9 / bytes;
  state.counters["server_ns_per_byte"] = sum.server * 1e9 / bytes;
}

void OurStack(benchmark::State& state) {
  TempDir dir;
  if (!HaveProgram("openssl") || !MakeCerts(dir)) {
    state.SkipWithError("certificates");
    return;
  }
  OurH3Server server(OurServerTls(dir), Body());
  const std::string ca = Slurp(dir / "ca.pem");
  Cpu sum;
  for (auto _ : state) {
    const double s0 = server.CpuSeconds(), c0 = benchcpu::Thread();
    auto t0 = orvane::clock::System()->Now();
    H3Get got = OurGet(server.port(), ca, "/blob");
    auto t1 = orvane::clock::System()->Now();
    if (!got.error.empty() || got.bytes != kBody) {
      state.SkipWithError(("fetch failed: " + got.error).c_str());
      return;
    }
    Report(state, std::chrono::duration<double>(t1 - t0).count(), benchcpu::Thread() - c0,
           server.CpuSeconds() - s0, sum);
  }
  Finish(state, sum);
}

void Ngtcp2(benchmark::State& state) {
  TempDir dir;
  if (!HaveProgram("gtlsserver") || !HaveProgram("gtlsclient") || !MakeCerts(dir)) {
    state.SkipWithError("ngtcp2 examples not available");
    return;
  }
  std::filesystem::create_directories(dir.path / "htdocs");
  std::filesystem::create_directories(dir.path / "dl");
  const auto& body = *Body();
  std::ofstream(dir / "htdocs/blob", std::ios::binary)
      .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  int port = 0;
  Child srv = StartServer({dir / "leaf.key", dir / "leaf.chain.pem", "-d", dir / "htdocs"},
                          dir / "server.log", &port);
  if (srv.pid() <= 0) {
    state.SkipWithError("server did not start");
    return;
  }
  Cpu sum;
  for (auto _ : state) {
    const double s0 = benchcpu::Process(srv.pid()), c0 = ChildrenCpu();
    auto t0 = orvane::clock::System()->Now();
    std::string cmd = "gtlsclient -q --exit-on-all-streams-close --download=" + (dir / "dl") +
                      " 127.0.0.1 " + std::to_string(port) + " https://localhost:" +
                      std::to_string(port) + "/blob >/dev/null 2>&1";
    const bool ok = std::system(cmd.c_str()) == 0;
    auto t1 = orvane::clock::System()->Now();
    if (!ok || std::filesystem::file_size(dir / "dl/blob") != kBody) {
      state.SkipWithError("fetch failed");
      return;
    }
    Report(state, std::chrono::duration<double>(t1 - t0).count(), ChildrenCpu() - c0,
           benchcpu::Process(srv.pid()) - s0, sum);
  }
  Finish(state, sum);
}

BENCHMARK(OurStack)->Name("http3_100MB_get/our_client_our_server")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Ngtcp2)->Name("http3_100MB_get/ngtcp2_client_ngtcp2_server")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
