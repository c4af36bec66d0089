// The application's side of the core link through the real VeloraCore: the round trip of one call
// (RPC client -> pipe server -> core -> back), and pushed events per second reaching a listener
// (the core logs one line per forceGc call while its log is forwarded). Reference in the same run:
// the test driver, which speaks the pipe with blocking reads on its own thread.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <thread>

#include "app/common/qt/qt_clock.h"
#include "app/corelink/desktop/launchers.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/native_bridge.h"
#include "app/corelink/desktop/rpc.h"
#include "core/host/frame.h"
#include "platform/pipe/pipe.h"
#include "tests/driver/core_driver.h"

namespace {

using namespace velora;
using namespace velora::app;
using namespace std::chrono_literals;

template <class T>
detail::Stored<T> await(Future<T> f) {
  if (!f.isCompleted()) {
    QEventLoop loop;
    f.onComplete([&loop] { loop.quit(); });
    loop.exec();
  }
  return f.get();
}

// Runs the event loop until `done` holds; `wake` is set to a function that the producer calls
// after each step.
void runUntil(const std::function<bool()>& done, std::function<void()>& wake) {
  QEventLoop loop;
  wake = [&] {
    if (done()) loop.quit();
  };
  if (!done()) loop.exec();
  wake = nullptr;
}

// The real core under the lifecycle, with the RPC client on its binding.
struct Link {
  Link() {
    const QString core = QString::fromStdString(testing::ProgramPath("VeloraCore"));
    auto direct = std::make_shared<DirectCoreLauncher>(core, clock);
    lifecycle = std::make_unique<DesktopCoreLifecycle>(
        pipe, [this] { return std::make_shared<IPCCoreTransport>(pipe, bridge, clock); },
        [direct]() -> QCoro::Task<CoreProcessLauncherPtr> { co_return direct; }, clock);
    rpc = std::make_unique<CoreRpcClient>(lifecycle->binding(), events, clock);
    await(lifecycle->start());
  }
  ~Link() {
    await(lifecycle->close());
    await(rpc->close());
  }
  common::QtClock clock;
  LinuxNativeBridge bridge;
  QString pipe = "\\\\.\\pipe\\PondelCore_" + QString::fromStdString(createCoreSessionId());
  CoreEventManager events;
  std::unique_ptr<DesktopCoreLifecycle> lifecycle;
  std::unique_ptr<CoreRpcClient> rpc;
};

struct Counter : CoreEventListener {
  void onLog(const models::Log&) override {
    ++logs;
    if (wake) wake();
  }
  int64_t logs = 0;
  std::function<void()> wake;
};

void BM_AppCallRoundTrip(benchmark::State& state) {
  Link link;
  for (auto _ : state) {
    auto r = await(spawn(link.rpc->invoke(CoreMethod::getIsInit)));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AppCallRoundTrip)->UseRealTime()->MinTime(1.0);

void BM_DriverCallRoundTrip(benchmark::State& state) {
  testing::CoreDriver driver;
  for (auto _ : state) benchmark::DoNotOptimize(driver.Invoke("getIsInit"));
}
BENCHMARK(BM_DriverCallRoundTrip)->UseRealTime()->MinTime(1.0);

constexpr int kBurst = 2000;

void BM_AppEvents(benchmark::State& state) {
  Link link;
  Counter counter;
  link.events.addListener(&counter);
  await(spawn(link.rpc->invoke(CoreMethod::startLog)));
  for (auto _ : state) {
    const int64_t target = counter.logs + kBurst;
    for (int i = 0; i < kBurst; ++i) spawn(link.rpc->invoke(CoreMethod::forceGc));
    runUntil([&] { return counter.logs >= target; }, counter.wake);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  // Let the answers of the last burst arrive before the link closes.
  while (link.rpc->pendingCalls() > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  link.events.removeListener(&counter);
}
BENCHMARK(BM_AppEvents)->UseRealTime()->MinTime(1.0);

void BM_DriverEvents(benchmark::State& state) {
  testing::CoreDriver driver;
  driver.Invoke("startLog");
  size_t seen = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) driver.Call("forceGc");
    seen += kBurst;
    if (!driver.WaitEvents("log", seen, 60s)) state.SkipWithError("events missing");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_DriverEvents)->UseRealTime()->MinTime(1.0);

// Batches of 32 delay events written by a peer on the pipe as fast as the application takes them:
// the application's own decoding and dispatch, without the core's batching pace.
std::string delayBatchFrame() {
  boost::json::array events;
  for (int i = 0; i < 32; ++i) {
    events.push_back(
        boost::json::object{{"type", "delay"},
                            {"data", boost::json::object{{"name", "proxy-" + std::to_string(i)},
                                                         {"url", "https://example.test/"},
                                                         {"value", 120 + i}}}});
  }
  std::string payload = boost::json::serialize(
      boost::json::object{{"method", "message"}, {"arguments", std::move(events)}});
  std::string frame(4, '\0');
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return frame + payload;
}

constexpr int kFramesPerBurst = 100;

void writeBursts(platform::PipeConn& conn, std::atomic<int>& bursts, const std::string& frame) {
  std::string burst;
  for (int i = 0; i < kFramesPerBurst; ++i) burst += frame;
  for (;;) {
    int b = bursts.load();
    if (b < 0) return;
    if (b == 0) {
      std::this_thread::yield();
      continue;
    }
    size_t off = 0;
    while (off < burst.size()) {
      auto w = conn.Write(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(burst.data()) + off, burst.size() - off));
      if (!w) return;
      off += *w;
    }
    bursts.fetch_sub(1);
  }
}

struct DelayCounter : CoreEventListener {
  void onDelay(const Delay&) override {
    ++delays;
    if (wake) wake();
  }
  int64_t delays = 0;
  std::function<void()> wake;
};

void BM_AppEventsFromPeer(benchmark::State& state) {
  common::QtClock clock;
  LinuxNativeBridge bridge;
  const QString name = R"(\\.\pipe\VeloraBench_)" + QString::fromStdString(createCoreSessionId());
  DesktopCoreTransportBinding binding(std::make_shared<IPCCoreTransport>(name, bridge, clock));
  CoreEventManager events;
  CoreRpcClient rpc(binding, events, clock);
  DelayCounter counter;
  events.addListener(&counter);
  await(binding.open());
  auto peer = platform::DialPipe(orvane::clock::System(), name.toStdString());
  std::atomic<int> bursts{0};
  const std::string frame = delayBatchFrame();
  std::thread writer([&] { writeBursts(**peer, bursts, frame); });
  for (auto _ : state) {
    const int64_t target = counter.delays + kFramesPerBurst * 32;
    bursts.fetch_add(1);
    runUntil([&] { return counter.delays >= target; }, counter.wake);
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBurst * 32);
  bursts.store(-1);
  (*peer)->Close();
  writer.join();
  events.removeListener(&counter);
  await(rpc.close());
  await(binding.close());
}
BENCHMARK(BM_AppEventsFromPeer)->UseRealTime()->MinTime(1.0);

// Reference: the same frames read with blocking reads and parsed with Boost.JSON on one thread.
void BM_BlockingReaderEventsFromPeer(benchmark::State& state) {
  auto [app, peerEnd] = platform::PipePair(orvane::clock::System());
  std::atomic<int> bursts{0};
  const std::string frame = delayBatchFrame();
  std::thread writer([&, c = peerEnd] { writeBursts(*c, bursts, frame); });
  for (auto _ : state) {
    bursts.fetch_add(1);
    for (int i = 0; i < kFramesPerBurst; ++i) {
      auto f = core::ReadFrame(*app);
      auto v = boost::json::parse(*f);
      benchmark::DoNotOptimize(v.as_object().at("arguments").as_array().size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBurst * 32);
  bursts.store(-1);
  peerEnd->Close();
  app->Close();
  writer.join();
}
BENCHMARK(BM_BlockingReaderEventsFromPeer)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
