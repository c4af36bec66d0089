// The core's pipe: events per second from the batcher through a real socket to a reader, and the
// round trip of one call to the real VeloraCore binary. Reference: the same socket pair carrying
// pre-encoded frames with no batching (the ceiling for the event path).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/host/batcher.h"
#include "core/host/session.h"
#include "tests/driver/core_driver.h"

namespace {

using namespace velora;

void BM_EventsThroughPipe(benchmark::State& state) {
  core::Session session(orvane::clock::System(), core::Session::Sinks{[](std::string_view) {}, nullptr}, false);
  auto [app, core_end] = platform::PipePair(orvane::clock::System());
  std::thread serve([&, c = core_end] { session.Serve(c, [](std::string) {}); });
  // Serve must have made the connection current before the first batch, or it is lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  core::EventQueues queues;
  core::Batcher batcher(
      queues, [&](std::vector<core::Message> b) { session.Send(core::EncodeBatch(b)); }, orvane::clock::System());
  std::atomic<int64_t> received{0};
  std::thread reader([&, a = app] {
    for (;;) {
      auto f = core::ReadFrame(*a);
      if (!f) break;
      auto v = boost::json::parse(*f);
      received += static_cast<int64_t>(v.as_object().at("arguments").as_array().size());
    }
  });
  int64_t sent = 0;
  boost::json::object data{{"url", "https://example.test/"}, {"name", "proxy"}, {"value", 123}};
  for (auto _ : state) {
    // Keep the queue fed without overrunning it (drops would not measure delivery).
    while (sent - received.load() > 200) std::this_thread::yield();
    queues.Push(core::Message{"delay", boost::json::value(data)});
    ++sent;
  }
  while (received.load() < sent) std::this_thread::yield();
  state.SetItemsProcessed(sent);
  app->Close();
  serve.join();
  reader.join();
}
BENCHMARK(BM_EventsThroughPipe)->UseRealTime()->MinTime(1.0);

void BM_RawFramesThroughPipe(benchmark::State& state) {
  auto [a, b] = platform::PipePair(orvane::clock::System());
  std::string frame = core::EncodeBatch({core::Message{"delay", boost::json::value(123)}});
  std::thread reader([&, r = b] {
    for (;;) {
      if (!core::ReadFrame(*r)) break;
    }
  });
  struct W : core::ByteWriter {
    platform::PipeConn& c;
    explicit W(platform::PipeConn& c) : c(c) {}
    orvane::Result<size_t> Write(std::span<const uint8_t> p) override { return c.Write(p); }
  } w(*a);
  for (auto _ : state) core::WriteFrame(w, frame);
  state.SetItemsProcessed(state.iterations());
  a->Close();
  reader.join();
}
BENCHMARK(BM_RawFramesThroughPipe)->UseRealTime();

void BM_CallRoundTrip(benchmark::State& state) {
  testing::CoreDriver d;
  for (auto _ : state) d.Invoke("getIsInit");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Core cold start: the process spawned, its pipe connected and its first call answered. The
// teardown of each core is outside the timing. Reference: spawning and reaping `true`.
void BM_ColdStartToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    auto d = std::make_unique<testing::CoreDriver>();
    d->Invoke("getIsInit");
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartToFirstAnswer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpawnTrueReference(benchmark::State& state) {
  for (auto _ : state) testing::RunProgram("/bin/true", {});
}
BENCHMARK(BM_SpawnTrueReference)->UseRealTime()->Unit(benchmark::kMillisecond);

// A loopback port free for TCP and UDP (the mixed port takes both).
int FreeMixedPort() {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool both = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(udp);
    ::close(fd);
    if (both) return ntohs(a.sin_port);
  }
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// setupConfig of a profile with N Shadowsocks proxies in one select group, from the call to the
// mixed port accepting (listeners already started). N = 1 is the reference.
void BM_SetupConfigToListening(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/bench-core-home-XXXXXX";
  std::string home = mkdtemp(tmpl);
  std::string proxies, members;
  for (int i = 0; i < n; ++i) {
    proxies += "  - {name: p" + std::to_string(i) + ", type: ss, server: 127.0.0.1, port: " +
               std::to_string(20000 + i % 1000) + ", cipher: aes-256-gcm, password: pw}\n";
    members += (i ? ", p" : "p") + std::to_string(i);
  }
  testing::CoreDriver d;
  d.Invoke("initBrannoc", boost::json::object{{"home-dir", home}});
  d.Invoke("startListener");
  for (auto _ : state) {
    state.PauseTiming();
    int port = FreeMixedPort();
    std::ofstream(home + "/config.yaml")
        << "mixed-port: " << port << "\nlog-level: warning\nproxies:\n" << proxies
        << "proxy-groups:\n  - {name: G, type: select, proxies: [" << members
        << "]}\nrules:\n  - MATCH,G\n";
    state.ResumeTiming();
    auto answer = d.Invoke("setupConfig", boost::json::object{});
    if (answer.at("result") != boost::json::value("")) {
      state.SkipWithError("setupConfig refused");
      break;
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts(port) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (!Accepts(port)) {
      state.SkipWithError("the mixed port did not open");
      break;
    }
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_SetupConfigToListening)->Arg(1)->Arg(2000)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
