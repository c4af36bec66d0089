// The core's pipe: events per second from the batcher through a real socket to a reader, and the
// round trip of one call to the real VeloraCore binary. Reference: the same socket pair carrying
// pre-encoded frames with no batching (the ceiling for the event path).
#include <benchmark/benchmark.h>

#include <thread>

#include "core/host/batcher.h"
#include "core/host/session.h"
#include "tests/driver/core_driver.h"

namespace {

using namespace velora;

void BM_EventsThroughPipe(benchmark::State& state) {
  core::Session session(core::Session::Sinks{[](std::string_view) {}, nullptr}, false);
  auto [app, core_end] = platform::PipePair();
  std::thread serve([&, c = core_end] { session.Serve(c, [](std::string) {}); });
  // Serve must have made the connection current before the first batch, or it is lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  core::EventQueues queues;
  core::Batcher batcher(queues, [&](std::vector<core::Message> b) { session.Send(core::EncodeBatch(b)); });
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
  auto [a, b] = platform::PipePair();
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

}  // namespace

BENCHMARK_MAIN();
