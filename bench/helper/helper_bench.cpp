// POST /start with a 50 MB core (hash and copy into the sealed memory file, then launch), and
// GET /ping round trips (including the look-up of the calling user), over loopback.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "helper/src/service/hub/server.h"
#include "helper/src/service/hub/test_client.h"
#include "platform/pipe/pipe.h"

namespace velora::helper {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
constexpr char kSession[] = "0123456789abcdef0123456789abcdef";

struct Fixture {
  explicit Fixture(size_t core_bytes) {
    dir = helper_test::make_temp_dir("helper-bench-");
    std::string core = "#!/bin/sh\nexec sleep 600\n#";
    core.resize(core_bytes, 'x');
    helper_test::write_executable(dir / "VeloraCore", core);
    int fd = ::open((dir / "VeloraCore").c_str(), O_RDONLY);
    digest = *hash_and_copy(fd, -1);
    ::close(fd);
    HelperConfig config;
    config.port = 0;
    config.io_threads = 2;
    config.core.expected_sha256 = digest;
    config.core.core_path = dir / "VeloraCore";
    config.core.clock = orvane::clock::System();
    // The application's pipe, which a start needs served by its caller.
    pipe = *platform::ListenPipeSocket(std::string("\\\\.\\pipe\\PondelCore_") + kSession);
    server = std::make_unique<HelperServer>(config);
    (void)server->bind();
    server->start();
  }
  ~Fixture() {
    server.reset();
    ::close(pipe);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  int pipe = -1;
  std::string digest;
  std::unique_ptr<HelperServer> server;
};

std::string StartJson() {
  boost::json::object o;
  o["address"] = std::string("\\\\.\\pipe\\PondelCore_") + kSession;
  o["sessionId"] = kSession;
  return boost::json::serialize(o);
}

void BM_Start50MB(benchmark::State& state) {
  Fixture f(50 << 20);
  const std::string body = StartJson();
  const std::string stop = std::string(R"({"sessionId":")") + kSession + R"("})";
  for (auto _ : state) {
    auto r = helper_test::Send(f.server->port(), {http::verb::post, "/start", body});
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    state.PauseTiming();
    helper_test::Send(f.server->port(), {http::verb::post, "/stop", stop});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (50 << 20));
}
BENCHMARK(BM_Start50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ping(benchmark::State& state) {
  Fixture f(64);
  const std::string target = "/ping?coreSha256=" + f.digest;
  for (auto _ : state) {
    auto r = helper_test::Send(f.server->port(), {http::verb::get, target});
    if (r.status != 200) state.SkipWithError(r.body.c_str());
  }
}
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HashOnly50MB(benchmark::State& state) {
  Fixture f(50 << 20);
  for (auto _ : state) {
    int fd = ::open((f.dir / "VeloraCore").c_str(), O_RDONLY);
    benchmark::DoNotOptimize(hash_and_copy(fd, -1));
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * (50 << 20));
}
BENCHMARK(BM_HashOnly50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velora::helper

BENCHMARK_MAIN();
