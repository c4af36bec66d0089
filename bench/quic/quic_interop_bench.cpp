// One-stream throughput and connections per second of the own QUIC client against the ngtcp2
// example server on loopback, with the ngtcp2 example client (GnuTLS build) fetching the same
// files from the same server in the same run as the reference. The own client's CPU is its
// process's; the reference's is the child's (it runs as a program, so its start-up is counted).
// Both fetch over HTTP/3 with path MTU discovery (on loopback both reach 1452-byte datagrams).
// Resumed connections send their request in 0-RTT on the previous connection's ticket (the own
// client's are checked to have been taken; the reference keeps its session and transport
// parameters in files).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

#include "tests/e2e/quic/h3_fetch.h"

namespace {

using namespace velora::e2e;

// Each benchmark pairs a fetch through the in-process client with the same fetch by gtlsclient run
// from a shell, both against the one gtlsserver that TheServer() starts on first use. The own flag
// picks the side in three shared bodies: a 32 MiB transfer, separate one-byte fetches, and
// one-byte fetches that resume a session. Each body checks Server::ok first and reports an error
// without it. Only the fetch lies between the two clock readings, whose difference goes to the
// library as manual time; a failed fetch ends the run.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ok turns true only as the constructor's last step, so an absent program, failed certificates or
// a server without a pid all leave it false.
struct Server {
  TempDir dir;
  // Declared after dir, so it is destroyed first, before the directory that holds the server's
  // files and log.
  Child child;
  int port = 0;
  bool ok = false;
  static constexpr size_t kBlob = 32 << 20;
  Server() {
    if (!HaveProgram("gtlsserver") || !HaveProgram("gtlsclient") || !MakeCerts(dir)) return;
    std::filesystem::create_directories(dir.path / "htdocs");
    std::vector<uint8_t> blob(kBlob);
    // The fixed seed gives the same blob contents in every run.
    std::mt19937_64 rng(1);
    for (auto& b : blob) b = static_cast<uint8_t>(rng());
    // The temporary stream closes at the end of this statement, so the whole blob is written
    // before the server starts.
    std::ofstream(dir / "htdocs/blob", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    std::ofstream(dir / "htdocs/tiny") << "x";
    child = StartServer({dir / "leaf.key", dir / "leaf.chain.pem", "-d", dir / "htdocs"},
                        dir / "server.log", &port);
    ok = child.pid() > 0;
  }
};

Server& TheServer() {
  // Built on the first call and then shared, so all benchmarks in the process use the same server,
  // port and directory.
  static Server s;
  return s;
}

bool OwnFetch(Server& s, const std::string& path, size_t want) {
  Exchange ex = Fetch(s.port, Slurp(s.dir / "ca.pem"), path);
  // Compares the length only, not the contents: 33,554,432 bytes for /blob, 1 for /tiny.
  return ex.finished && ex.body.size() == want;
}

// std::system returns once the client has exited, so the caller's clock covers the whole process.
// Exit status 0 is what counts as success.
bool ReferenceFetch(Server& s, const std::string& path) {
  std::string cmd = "gtlsclient -q --exit-on-all-streams-close --download=" +
                    (s.dir / "dl") + " 127.0.0.1 " + std::to_string(s.port) +
                    " https://localhost:" + std::to_string(s.port) + path + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// must_be_early is false for the fetch that fills the empty cache, since there is no ticket to
// send early data on yet. Later fetches pass true, so one that falls back to a full handshake
// counts as failed instead of slipping into the average.
bool OwnFetchResumed(Server& s, const std::shared_ptr<component::tls::client::SessionCache>& sessions,
                     bool must_be_early) {
  Exchange ex = Fetch(s.port, Slurp(s.dir / "ca.pem"), "/tiny", nullptr, 0, 0, qw::kVersion1, sessions);
  return ex.finished && ex.body.size() == 1 && (!must_be_early || ex.early_accepted);
}

// Both files lie in the server's directory under fixed names, so they carry over from one call to
// the next.
bool ReferenceFetchResumed(Server& s) {
  std::string cmd = "gtlsclient -q --exit-on-all-streams-close --download=" + (s.dir / "dl") +
                    " --session-file=" + (s.dir / "ref.session") + " --tp-file=" + (s.dir / "ref.tp") +
                    " 127.0.0.1 " + std::to_string(s.port) + " https://localhost:" + std::to_string(s.port) +
                    "/tiny >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void Transfer(benchmark::State& state, bool own) {
  Server& s = TheServer();
  if (!s.ok) {
    state.SkipWithError("ngtcp2 examples not available");
    return;
  }
  std::filesystem::create_directories(s.dir.path / "dl");
  double cpu = 0;
  for (auto _ : state) {
    // RUSAGE_CHILDREN covers only children that have ended and been waited for. std::system waits
    // for its shell, so the client's time is in by the second reading, while the server, still
    // running, adds nothing.
    const double c0 = CpuSeconds(own ? RUSAGE_SELF : RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = own ? OwnFetch(s, "/blob", Server::kBlob) : ReferenceFetch(s, "/blob");
    auto t1 = std::chrono::steady_clock::now();
    cpu += CpuSeconds(own ? RUSAGE_SELF : RUSAGE_CHILDREN) - c0;
    if (!ok) {
      // SkipWithError does not leave the loop by itself, so the return is needed.
      state.SkipWithError("fetch failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double bytes = static_cast<double>(Server::kBlob) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Three iterations make 100,663,296 bytes, so 0.2 s of CPU in total gives about 1.99 ns per
  // byte.
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / bytes;
}

void Connections(benchmark::State& state, bool own) {
  Server& s = TheServer();
  if (!s.ok) {
    state.SkipWithError("ngtcp2 examples not available");
    return;
  }
  // Does nothing when the directory already exists, so each benchmark can call it in any order.
  std::filesystem::create_directories(s.dir.path / "dl");
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = own ? OwnFetch(s, "/tiny", 1) : ReferenceFetch(s, "/tiny");
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("fetch failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // A rate counter is divided by the measured time, here the sum of the manual times: 20 fetches
  // in 0.1 s give 200 per second.
  state.counters["conn_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void ResumedConnections(benchmark::State& state, bool own) {
  Server& s = TheServer();
  if (!s.ok) {
    state.SkipWithError("ngtcp2 examples not available");
    return;
  }
  std::filesystem::create_directories(s.dir.path / "dl");
  // A fresh cache for each run, kept outside the loop so that every iteration finds what the
  // earlier connections stored.
  auto sessions = component::tls::client::NewMemorySessionCache();
  // The first connection is a full one and leaves the ticket.
  if (!(own ? OwnFetchResumed(s, sessions, false) : ReferenceFetchResumed(s))) {
    state.SkipWithError("first fetch failed");
    return;
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = own ? OwnFetchResumed(s, sessions, true) : ReferenceFetchResumed(s);
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("resumed fetch failed or its early data was refused");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["conn_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OwnClientOneStream(benchmark::State& s) { Transfer(s, true); }
void BM_ReferenceNgtcp2ClientOneStream(benchmark::State& s) { Transfer(s, false); }
void BM_OwnClientHandshakeAndTinyRequest(benchmark::State& s) { Connections(s, true); }
void BM_ReferenceNgtcp2ClientHandshakeAndTinyRequest(benchmark::State& s) { Connections(s, false); }
void BM_OwnClientResumedZeroRttTinyRequest(benchmark::State& s) { ResumedConnections(s, true); }
void BM_ReferenceNgtcp2ClientResumedZeroRttTinyRequest(benchmark::State& s) { ResumedConnections(s, false); }

// The fixed count stops the library from choosing its own; UseManualTime makes it report what
// SetIterationTime was given.
BENCHMARK(BM_OwnClientOneStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceNgtcp2ClientOneStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnClientHandshakeAndTinyRequest)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceNgtcp2ClientHandshakeAndTinyRequest)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnClientResumedZeroRttTinyRequest)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceNgtcp2ClientResumedZeroRttTinyRequest)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
