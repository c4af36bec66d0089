// Ten thousand connections through the tunnel at once: every byte comes back, the connection list
// holds all of them at the peak, and memory per connection stays bounded.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "common/async/async.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/clock/clock.h"
#include "constant/adapter_type.h"
#include "constant/inbound_type.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testing.h"

namespace orvane::tunnel {
namespace {

namespace asio = boost::asio;
using constant::Task;

// Field two of statm is the resident set in pages, so it is multiplied by the page size to give
// bytes. If the file cannot be read, both values stay 0 and so does the result.
uint64_t Rss() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Echoes every read at once.
Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await c->Read(b);
    // A read that fails, as when the other end has closed, ends the loop and lets the coroutine
    // close its own end.
    if (!n) break;
    if (!co_await c->Write({b.data(), *n})) break;
  }
  (void)c->Close();
}

// Each client echoes its payload, counts down echoed and then parks on release, so all 10000
// connections are open together when the list and the memory are measured. Only then are they let
// go, and finished tells when the last client has closed.
TEST(TunnelLoad, TenThousandConcurrentConnectionsLoseNothing) {
  constexpr int kConns = 10000;
  constexpr size_t kBytes = 3000;
  runtime::Runtime rt(runtime::Runtime::Options{4, 1});
  statistic::Manager stats(std::make_unique<velora::platform::FakeProcMem>(), 1);
  auto tunnel = NewTunnel({.workers = &rt.Workers(),
                           .clock = std::make_shared<clock::ManualClock>(),
                           .stats = &stats});
  // The direct outbound reaches an in-memory echo server.
  auto direct = std::make_shared<testing::FakeProxy>("DIRECT", constant::AdapterType::kDirect);
  // Each dial makes a fresh pipe: one end goes to an Echo task, the other returns to the tunnel as
  // the outbound connection. Both run on the executor of the coroutine that dials.
  direct->dial = [](const context::Context&,
                    const constant::Metadata&) -> Task<Result<constant::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 16 * 1024);
    runtime::Spawn(ex, Echo(b), "echo");
    co_return std::make_shared<testing::ChainConn>(a, "DIRECT");
  };
  tunnel->UpdateProxies({{"DIRECT", direct}}, {});
  tunnel->SetMode(TunnelMode::kDirect);
  tunnel->OnRunning();

  auto echoed = std::make_shared<async::Latch>(kConns);
  auto release = std::make_shared<async::Latch>(1);
  auto finished = std::make_shared<async::Latch>(kConns);
  // Clients on different workers add to this at once, so it is atomic.
  std::atomic<int> good{0};
  uint64_t before = Rss();
  for (int i = 0; i < kConns; ++i) {
    auto ex = rt.Workers().Next();
    runtime::Spawn(ex, [=, &good, &tunnel]() -> Task<void> {
      auto [client, local] = net::Pipe(ex, orvane::clock::System(), 16 * 1024);
      auto m = std::make_shared<constant::Metadata>();
      m->type = constant::Type::kSocks5;
      m->dst_ip = netip::MustParseAddr("192.0.2.1");
      // With 10000 connections the destination ports run from 1 to 10000 and the source ports from
      // 1024 to 11023. The modulus keeps both within 16 bits for larger counts too.
      m->dst_port = static_cast<uint16_t>(1 + i % 60000);
      m->src_ip = netip::MustParseAddr("127.0.0.1");
      m->src_port = static_cast<uint16_t>(1024 + i % 60000);
      runtime::Spawn(ex, tunnel->HandleTCPConn(local, m), "inbound");
      std::string payload(kBytes, static_cast<char>('a' + i % 26));
      // The index overwrites the same number of leading letters, so the length stays 3000. Clients
      // 1 and 27 both fill with 'b' but start with "1b" and "27", so bytes delivered to the wrong
      // client fail the comparison.
      payload.replace(0, std::to_string(i).size(), std::to_string(i));
      bool ok = static_cast<bool>(co_await client->Write(net::nettest::AsBytes(payload)));
      auto back = co_await net::nettest::ReadFull(*client, kBytes, 1024);
      ok = ok && back && std::equal(back->begin(), back->end(), payload.begin());
      if (ok) ++good;
      // Counted down whether or not the echo matched: a bad echo shows up in good instead of
      // stalling the wait.
      echoed->CountDown();
      (void)co_await release->Wait();
      (void)client->Close();
      finished->CountDown();
    }, "client");
  }
  auto wait = [&](const std::shared_ptr<async::Latch>& l) {
    // The bound on the spins turns a stalled connection into a failed assertion instead of an
    // endless loop.
    for (int i = 0; i < 120000000 && l->Count() > 0; ++i) std::this_thread::yield();
    return l->Count() == 0;
  };
  ASSERT_TRUE(wait(echoed));
  // Every connection is live now.
  EXPECT_EQ(stats.Count(), static_cast<size_t>(kConns));
  uint64_t peak = Rss();
  release->CountDown();
  ASSERT_TRUE(wait(finished));
  // A client is finished once its own end is closed; the tunnel's side leaves the list a little
  // later, so this needs a wait of its own.
  for (int i = 0; i < 120000000 && stats.Count() > 0; ++i) std::this_thread::yield();
  EXPECT_EQ(good.load(), kConns);
  EXPECT_EQ(stats.Count(), 0u);
  // 10000 connections of 3000 bytes make exactly 30000000 bytes each way.
  EXPECT_EQ(stats.TotalTraffic(false).up, static_cast<int64_t>(kConns * kBytes));
  EXPECT_EQ(stats.TotalTraffic(false).down, static_cast<int64_t>(kConns * kBytes));
  // In-memory connections copy through the relay's two 32 KiB buffers; everything else of the
  // tunnel's per-connection state must fit beside them.
  uint64_t per_conn = peak > before ? (peak - before) / kConns : 0;
  RecordProperty("rss_per_connection", static_cast<int>(per_conn));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The limit is 131072 bytes, of which the two relay buffers may take 65536. The growth also
  // includes the test's own pipes, payloads and echo buffers.
  EXPECT_LT(per_conn, 128u * 1024) << per_conn;  // sanitizers multiply every allocation
#endif
  tunnel->Close();
  rt.Stop();
}

}  // namespace
}  // namespace orvane::tunnel
