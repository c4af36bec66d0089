// The engine's own downloads as a data path: a loopback server sends a body, read once through the
// inner entry (an in-memory pipe into a tunnel that dials the server and relays) and, as the
// reference in the same run, straight from a loopback TCP connection on the same loop.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "common/net/tcp.h"
#include "listener/inner/inner.h"
#include "listener/listener_testing.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;

// Sends `size` bytes to every connection, then closes it.
class Source {
 public:
  explicit Source(size_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> chunk(64 * 1024, 'x');
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        for (size_t left = size_; left > 0;) {
          ssize_t n = ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~Source() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  size_t size_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr size_t kBody = 64 << 20;

net::Task<size_t> Drain(net::ConnPtr c) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)c->Close();
  co_return total;
}

template <class Open>
void Download(benchmark::State& state, Open open) {
  Source src(kBody);
  runtime::WorkerPool workers(1);
  constant::TunnelPtr tunnel = std::make_shared<listener::testing::DirectTunnel>(workers);
  const uint16_t port = src.Port();
  asio::io_context io;
  for (auto _ : state) {
    auto run = [&]() -> net::Task<size_t> {
      auto c = co_await open(tunnel, port);
      if (!c) co_return 0;
      co_return co_await Drain(*c);
    };
    auto f = asio::co_spawn(io, run(), asio::use_future);
    io.restart();
    io.run();
    if (f.get() != kBody) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  workers.Stop();
}

void BM_InnerEntry(benchmark::State& state) {
  Download(state, [](constant::TunnelPtr t, uint16_t port) -> net::Task<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    co_return listener::inner::HandleTcp(ex, t, "127.0.0.1:" + std::to_string(port), "",
                                          clock::System());
  });
}

void BM_ReferenceDirectTcp(benchmark::State& state) {
  Download(state, [](constant::TunnelPtr, uint16_t port) -> net::Task<Result<net::ConnPtr>> {
    const auto ctx = context::Background();
    const netip::AddrPort to(netip::MustParseAddr("127.0.0.1"), port);
    co_return co_await net::DialTCP(ctx, to);
  });
}

BENCHMARK(BM_InnerEntry)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceDirectTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
