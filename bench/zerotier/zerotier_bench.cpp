// One 64 MiB download through the zerotier outbound, on the scripted node (no ZeroTier node
// library is in this build): our IP stack device -> the outbound's packet loops and IP link ->
// frames through the node -> a promiscuous IP stack playing the far side -> loopback TCP to a
// source. The reference, in the same run, joins the same two stacks back to back without the
// outbound, so the difference is what the outbound's frame queue, batching and locks cost.
// Everything shares this process and one executor; CPU per byte is the whole process's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "adapter/outbound/outbound_testing.h"
#include "common/clock/clock.h"
#include "adapter/outbound/zerotier/zerotier.h"
#include "adapter/outbound/zerotier/zerotier_testing.h"
#include "bench/common/blob_source.h"
#include "bench/common/cpu.h"
#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "component/ipstack/stack.h"
#include "constant/path/path.h"

namespace {

namespace asio = boost::asio;
namespace ob = orvane::adapter::outbound;
namespace zt = orvane::adapter::outbound::zerotier;
namespace ipstack = orvane::component::ipstack;
namespace netip = orvane::netip;
using orvane::net::Task;
using namespace std::chrono_literals;

// Equals 67,108,864 bytes. It sizes the source's blob, ends ReadAll and decides what counts as a
// short download, so all three change together.
constexpr size_t kBody = 64 << 20;
// The same network id as the hex text in the option JSON below. The delivered configuration and
// every injected frame carry it, so the two spellings must be changed together.
constexpr uint64_t kNet = 0x8056c2e21c000001ull;

// The far side: every TCP connection to any address goes to the source.
class ToSource final : public ipstack::Handler {
 public:
  ToSource(orvane::net::Executor ex, uint16_t port) : ex_(std::move(ex)), port_(port) {}
  void HandleTCP(orvane::net::ConnPtr c, netip::AddrPort, netip::AddrPort) override {
    orvane::runtime::Spawn(ex_, Forward(c, port_), "forward");
  }
  void HandleUDP(orvane::net::PacketConnPtr, netip::AddrPort, netip::AddrPort) override {}
  ipstack::PingAction HandlePing(const netip::Addr&, const netip::Addr&) override { return ipstack::PingAction::kDrop; }
  // Static, with its arguments taken by value, so the spawned coroutine holds its own copies and
  // does not depend on the handler staying alive.
  static Task<void> Forward(orvane::net::ConnPtr c, uint16_t port) {
    const auto ctx = orvane::context::Background();
    const netip::AddrPort to(netip::MustParseAddr("127.0.0.1"), port);
    auto up = co_await orvane::net::DialTCP(ctx, to);
    if (!up) co_return;
    co_await orvane::net::wrap::Relay(c, *up, orvane::clock::System());
  }

 private:
  orvane::net::Executor ex_;
  uint16_t port_;
};

Task<size_t> ReadAll(orvane::net::ConnPtr c) {
  std::vector<uint8_t> b(256 * 1024);
  size_t got = 0;
  // Stops at the byte count rather than waiting for the end of the stream, so a finished download
  // does not depend on how the far side closes. A failed read ends the loop early, and callers
  // detect that by comparing the result with kBody.
  while (got < kBody) {
    auto n = co_await c->Read(b);
    if (!n) break;
    got += *n;
  }
  (void)c->Close();
  co_return got;
}

Task<void> Sleep(std::chrono::milliseconds d) {
  // The wait suspends the coroutine instead of blocking the thread. That thread also runs the
  // node, both stacks and the relay, so a blocking sleep here would stall what the caller is
  // waiting for.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void Report(benchmark::State& state, double cpu, size_t total) {
  state.SetBytesProcessed(static_cast<int64_t>(total));
  // cpu is in seconds, summed over the iterations. For example, 0.6 s over three downloads
  // (201,326,592 bytes) gives about 2.98 ns per byte. The counter is left out when nothing was
  // read, which avoids a division by zero.
  if (total) state.counters["process_ns_per_byte"] = cpu * 1e9 / static_cast<double>(total);
}

void BM_ZeroTierOutbound(benchmark::State& state) {
  benchsource::BlobSource source(kBody);
  asio::io_context io;
  // The process id keeps the directories of benchmark processes running at the same time apart.
  const auto home = std::filesystem::temp_directory_path() / ("zt-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  auto env = ob::testing::TestEnvironment();
  env->paths = std::make_shared<orvane::constant::path::Record>(orvane::constant::path::PosixRules(), home.string(),
                                                                false, std::vector<std::string>{});
  // Kept here as well as given to the outbound, because the benchmark later fetches the node from
  // it to script the far side.
  auto lib = std::make_shared<zt::testing::FakeLibrary>();
  auto o = ob::DecodeOption<ob::ZeroTierOption>(
      boost::json::parse(R"({"name":"bench","network":"8056c2e21c000001"})").as_object(), {});
  auto z = ob::NewZeroTierWith(std::move(*o), env, lib);
  if (!z) {
    state.SkipWithError(z.error().Text().c_str());
    return;
  }
  auto handler = std::make_shared<ToSource>(io.get_executor(), uint16_t(source.port()));
  auto peer = *ipstack::Stack::New(io.get_executor(), {.promiscuous = true, .clock = orvane::clock::System()}, handler);
  double cpu = 0;
  size_t total = 0;
  // The coroutine reaches the locals through this closure's reference captures, so both the
  // closure and the locals must outlive it. They do, because io.run() below drives it before the
  // function returns.
  auto run = [&]() -> Task<void> {
    orvane::constant::Metadata m;
    m.dst_ip = netip::MustParseAddr("10.147.17.9");
    m.dst_port = 80;
    {
      // This dial is expected to fail: the configuration is delivered only further down. The 20 ms
      // limit bounds the wait, and the result is dropped because only the started node matters.
      auto [ctx, cancel] = orvane::context::WithTimeout(orvane::context::Background(), 20ms);
      (void)co_await (*z)->DialContext(ctx, m);  // starts the node; waits for a configuration
      cancel();
    }
    auto node = lib->Node();
    auto ex = io.get_executor();
    // Posting hands the packet to the peer on a later turn of the loop, not from inside the
    // outbound's send call. The payload is copied because the frame is only borrowed for the
    // callback.
    node->SetOnSend([peer, ex](const zt::Frame& f) {
      auto p = f.payload;
      asio::post(ex, [peer, p] { peer->Input(p); });
    });
    // The node's callback already holds the peer strongly, so the peer's callback holds the node
    // weakly; two strong references would keep both alive forever.
    std::weak_ptr<zt::testing::FakeNode> wn = node;
    peer->SetOutput([wn](std::span<const uint8_t> p) {
      if (auto n = wn.lock()) n->Inject(zt::Frame{kNet, 0, 0, 0x0800, std::vector<uint8_t>(p.begin(), p.end())});
    });
    zt::NetworkConfig c;
    c.network = kNet;
    c.name = "bench";
    c.addresses = {*netip::ParsePrefix("10.147.17.5/24")};
    // Both packet directions are wired before this point, so nothing sent once the network comes
    // up is lost. Waiting for kReady keeps the start-up cost out of the timed loop.
    node->Deliver(c);
    while ((*z)->CurrentState() != ob::ZeroTier::State::kReady) co_await Sleep(1ms);
    for (auto _ : state) {
      // CPU is sampled just outside the wall-clock span at both ends. Both cover the dial as well
      // as the transfer.
      const double c0 = benchcpu::Self();
      const auto t0 = orvane::clock::System()->Now();
      auto conn = co_await (*z)->DialContext(orvane::context::Background(), m);
      if (!conn) {
        state.SkipWithError(conn.error().Text().c_str());
        break;
      }
      const size_t got = co_await ReadAll(*conn);
      state.SetIterationTime(std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count());
      cpu += benchcpu::Self() - c0;
      total += got;
      if (got < kBody) {
        state.SkipWithError("short download");
        break;
      }
    }
    (void)(*z)->Close();
    (void)peer->Close();
    // Makes io.run() return even if timers or posted packets are still pending.
    io.stop();
  };
  orvane::runtime::Spawn(io.get_executor(), run(), "bench");
  io.run();
  std::filesystem::remove_all(home);
  Report(state, cpu, total);
}

void BM_StacksBackToBack(benchmark::State& state) {
  benchsource::BlobSource source(kBody);
  asio::io_context io;
  auto handler = std::make_shared<ToSource>(io.get_executor(), uint16_t(source.port()));
  auto peer = *ipstack::Stack::New(io.get_executor(), {.promiscuous = true, .clock = orvane::clock::System()}, handler);
  auto client = *ipstack::Stack::New(
      io.get_executor(),
      {.local_prefixes = {*netip::ParsePrefix("10.147.17.5/24")}, .mtu = 2800, .clock = orvane::clock::System()});
  auto ex = io.get_executor();
  // The packet is copied because it is delivered after this callback has returned. Posting also
  // keeps the two stacks from calling into each other recursively as they exchange data and
  // acknowledgements.
  client->SetOutput([peer, ex](std::span<const uint8_t> p) {
    std::vector<uint8_t> b(p.begin(), p.end());
    asio::post(ex, [peer, b] { peer->Input(b); });
  });
  peer->SetOutput([client, ex](std::span<const uint8_t> p) {
    std::vector<uint8_t> b(p.begin(), p.end());
    asio::post(ex, [client, b] { client->Input(b); });
  });
  double cpu = 0;
  size_t total = 0;
  auto run = [&]() -> Task<void> {
    for (auto _ : state) {
      const double c0 = benchcpu::Self();
      const auto t0 = orvane::clock::System()->Now();
      // Same destination and port as the outbound's benchmark, but dialled directly on the client
      // stack.
      auto conn = co_await client->DialTCP(netip::AddrPort(netip::MustParseAddr("10.147.17.9"), 80));
      if (!conn) {
        state.SkipWithError(conn.error().Text().c_str());
        break;
      }
      const size_t got = co_await ReadAll(*conn);
      state.SetIterationTime(std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count());
      cpu += benchcpu::Self() - c0;
      total += got;
      if (got < kBody) {
        state.SkipWithError("short download");
        break;
      }
    }
    (void)client->Close();
    (void)peer->Close();
    io.stop();
  };
  orvane::runtime::Spawn(io.get_executor(), run(), "bench");
  io.run();
  Report(state, cpu, total);
}

// Manual time makes the reported duration the one passed to SetIterationTime, which leaves out
// set-up. The fixed count of 3 moves 192 MiB per benchmark.
BENCHMARK(BM_StacksBackToBack)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeroTierOutbound)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
