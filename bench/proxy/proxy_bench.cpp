// The cost of opening a connection through DIRECT (loopback check, dial options, the dialer,
// the engine connection with its chain, the detector's registration) against a plain connect of
// the engine's socket layer and a raw blocking connect, to one loopback listener that accepts and
// closes. Each iteration opens and closes one connection.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "adapter/outbound/builtin.h"
#include "common/net/tcp.h"
#include "component/dialer/dialer.h"
#include "adapter/adapter_testing.h"
#include "component/dialer/dialer_testing.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;

// Accepts and closes connections on a loopback port until destroyed.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class F>
void RunOnce(asio::io_context& io, F f) {
  io.restart();
  asio::co_spawn(io, f(), asio::detached);
  io.run();
}

void BM_RawConnect(benchmark::State& state) {
  Sink sink;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sink.port());
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      state.SkipWithError("connect");
    ::close(fd);
  }
}
BENCHMARK(BM_RawConnect)->UseRealTime();

void BM_EngineConnect(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  auto to = netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), sink.port());
  for (auto _ : state) {
    RunOnce(io, [&]() -> asio::awaitable<void> {
      auto c = co_await net::DialTCP(context::Background(), to);
      if (!c) {
        state.SkipWithError("dial");
        co_return;
      }
      (void)(*c)->Close();
    });
  }
}
BENCHMARK(BM_EngineConnect)->UseRealTime();

// The dialer DIRECT calls, alone: what the outbound adds is the difference to BM_DirectDial.
void BM_DialerDial(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  std::string to = "127.0.0.1:" + std::to_string(sink.port());
  for (auto _ : state) {
    RunOnce(io, [&]() -> asio::awaitable<void> {
      auto c = co_await component::dialer::DialContext(context::Background(), "tcp", to,
                                                        component::dialer::testing::WithTestParts());
      if (!c) {
        state.SkipWithError("dial");
        co_return;
      }
      (void)(*c)->Close();
    });
  }
}
BENCHMARK(BM_DialerDial)->UseRealTime();

void BM_DirectDial(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  auto direct = adapter::outbound::NewDirect(adapter::outbound::testing::TestEnvironment());
  constant::Metadata m;
  m.src_ip = netip::MustParseAddr("127.0.0.1");
  m.src_port = 1;
  m.dst_ip = netip::MustParseAddr("127.0.0.1");
  m.dst_port = sink.port();
  for (auto _ : state) {
    RunOnce(io, [&]() -> asio::awaitable<void> {
      auto c = co_await direct->DialContext(context::Background(), m);
      if (!c) {
        state.SkipWithError("dial");
        co_return;
      }
      (void)(*c)->Close();
    });
  }
}
BENCHMARK(BM_DirectDial)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
