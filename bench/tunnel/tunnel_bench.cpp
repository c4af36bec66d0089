// The tunnel's data paths on loopback, each beside a reference measured in the same run:
// - one TCP stream through the tunnel and a direct outbound, against the engine's raw relay
//   between the same kind of sockets;
// - connections per second (connect, one byte each way, close), through the tunnel and raw;
// - UDP datagrams per second through one flow to an echo server;
// Memory per idle tunnelled connection is measured by bench_tunnel_load (load.cpp).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "adapter/outbound/builtin.h"
#include "adapter/proxy.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/relay.h"
#include "component/dialer/dialer.h"
#include "constant/inbound_type.h"
#include "log/log.h"
#include "tunnel/tunnel.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/adapter_testing.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;
using constant::Task;

constexpr size_t kChunk = 64 * 1024;

// Clients come from 127.0.0.2: the direct outbound's loopback check refuses an inbound whose
// source address and port equal one of its own outbound sockets, which thousands of loopback
// connections from the same address would hit by chance.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000002);
  // Closed clients linger in TIME_WAIT on 127.0.0.2; without address reuse they would block
  // anyone's later listen on those ports there.
  const int reuse = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The engine on 2 workers, a sink/echo server on loopback and an inbound listener that hands each
// accepted connection either to the tunnel or to a raw relay towards the server.
struct Bench {
  enum Server { kSink, kEcho };
  Bench(bool through_tunnel, Server kind) {
    log::SetLevel(log::LogLevel::kWarning);
    stats = std::make_unique<tunnel::statistic::Manager>();
    tun = tunnel::NewTunnel({.workers = &rt.Workers(), .clock = clock::System(), .stats = stats.get()});
    tun->UpdateProxies(
        {{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect(
                                          adapter::outbound::testing::TestEnvironment()),
                                      adapter::testing::TestProxyDeps())}},
        {});
    tun->SetMode(tunnel::TunnelMode::kDirect);
    tun->OnRunning();
    auto ex = rt.Workers().At(1).GetExecutor();
    server = std::move(*net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System()));
    auto* s = server.get();
    runtime::Spawn(ex, [s, kind]() -> Task<void> {
      for (;;) {
        auto c = co_await s->Accept();
        if (!c) co_return;
        auto here = co_await asio::this_coro::executor;
        runtime::Spawn(here, [c = *c, kind]() -> Task<void> {
          std::vector<uint8_t> b(kind == kEcho ? 512 : kChunk);
          for (;;) {
            auto n = co_await c->Read(b);
            if (!n) break;
            if (kind == kEcho && !co_await c->Write({b.data(), *n})) break;
          }
          (void)c->Close();
        }, "server");
      }
    }, "server accept");
    auto iex = rt.Workers().At(0).GetExecutor();
    inbound = std::move(*net::TCPListener::Listen(iex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System()));
    auto* in = inbound.get();
    auto dst = server->AddrPort();
    runtime::Spawn(iex, [this, in, dst, through_tunnel]() -> Task<void> {
      for (;;) {
        auto c = co_await in->Accept(rt.Workers().Next());
        if (!c) co_return;
        auto cex = (*c)->GetExecutor();
        if (through_tunnel) {
          auto m = std::make_shared<constant::Metadata>();
          m->type = constant::Type::kSocks5;
          m->dst_ip = dst.addr();
          m->dst_port = dst.port();
          auto src = (*c)->RemoteAddr()->GetAddrPort();
          m->src_ip = src->addr();
          m->src_port = src->port();
          runtime::Spawn(cex, tun->HandleTCPConn(*c, m), "inbound");
        } else {
          runtime::Spawn(cex, [c = *c, dst]() -> Task<void> {
            auto r = co_await net::DialTCP(context::Background(), dst);
            if (!r) co_return;
            co_await net::wrap::Relay(c, *r, orvane::clock::System());
          }, "raw");
        }
      }
    }, "inbound accept");
  }
  ~Bench() {
    (void)server->Close();
    (void)inbound->Close();
    tun->Close();
    rt.Stop();
  }
  uint16_t Port() const { return inbound->AddrPort().port(); }

  runtime::Runtime rt{runtime::Runtime::Options{2, 1}};
  std::unique_ptr<tunnel::statistic::Manager> stats;
  tunnel::TunnelPtr tun;
  std::unique_ptr<net::TCPListener> server, inbound;
};

void Stream(benchmark::State& state, bool through_tunnel) {
  Bench b(through_tunnel, Bench::kSink);
  int fd = Connect(b.Port());
  std::vector<char> buf(kChunk, 'x');
  size_t total = 0;
  for (auto _ : state) {
    for (size_t sent = 0; sent < (64u << 20);) {
      auto n = ::write(fd, buf.data(), buf.size());
      if (n <= 0) {
        state.SkipWithError("write failed");
        return;
      }
      sent += static_cast<size_t>(n);
    }
    total += 64u << 20;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void Connections(benchmark::State& state, bool through_tunnel) {
  Bench b(through_tunnel, Bench::kEcho);
  for (auto _ : state) {
    int fd = Connect(b.Port());
    char c = 'x';
    if (fd < 0 || ::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) {
      state.SkipWithError("exchange failed");
      return;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// One UDP flow through the tunnel to an echo server; the inbound is in-process.
class Packet final : public constant::UDPPacket {
 public:
  Packet(std::shared_ptr<std::atomic<uint64_t>> answers, net::NetAddrPtr src)
      : answers_(std::move(answers)), src_(std::move(src)) {}
  std::span<const uint8_t> Data() const override { return {data_, sizeof data_}; }
  void Drop() override {}
  net::NetAddrPtr LocalAddr() const override { return src_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr&) override {
    answers_->fetch_add(1, std::memory_order_relaxed);
    answers_->notify_all();
    co_return b.size();
  }

 private:
  uint8_t data_[512] = {};
  std::shared_ptr<std::atomic<uint64_t>> answers_;
  net::NetAddrPtr src_;
};

void UdpPackets(benchmark::State& state) {
  Bench b(true, Bench::kSink);
  auto ex = b.rt.Workers().At(1).GetExecutor();
  auto echo = *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  runtime::Spawn(ex, [echo]() -> Task<void> {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = co_await echo->ReadFrom(buf);
      if (!r) co_return;
      (void)co_await echo->WriteTo({buf.data(), r->n}, *r->addr);
    }
  }, "udp echo");
  auto answers = std::make_shared<std::atomic<uint64_t>>(0);
  auto src = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:40000"));
  auto dst = echo->LocalAddrPort();
  uint64_t sent = 0;
  constexpr uint64_t kWindow = 32;  // datagrams in flight, below every queue's limit
  for (auto _ : state) {
    auto m = std::make_shared<constant::Metadata>();
    m->net_work = constant::NetWork::kUDP;
    m->type = constant::Type::kSocks5;
    m->src_ip = netip::MustParseAddr("127.0.0.1");
    m->src_port = 40000;
    m->dst_ip = dst.addr();
    m->dst_port = dst.port();
    for (;;) {
      auto got = answers->load();
      if (sent - got < kWindow) break;
      answers->wait(got);
    }
    b.tun->HandleUDPPacket(std::make_shared<Packet>(answers, src), m);
    ++sent;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answered"] = static_cast<double>(answers->load()) / static_cast<double>(sent);
  (void)echo->Close();
}

BENCHMARK_CAPTURE(Stream, raw_relay, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Stream, tunnel_direct, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Connections, raw_relay, false)->UseRealTime();
BENCHMARK_CAPTURE(Connections, tunnel_direct, true)->UseRealTime();
BENCHMARK(UdpPackets)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
