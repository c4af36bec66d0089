// Connection setup over loopback: the engine's dialer (typed destination, one settings snapshot
// per dial, resolution through the resolver front, the dual-stack strategy) against a plain Asio
// async_connect to the same listener. A name dial goes through the system resolver on the
// blocking pool.
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace dialer = orvane::component::dialer;
using asio::ip::tcp;
template <class T>
using Task = asio::awaitable<T>;

// A listener that accepts and drops connections on its own loop.
struct Sink {
  runtime::EventLoop loop{"sink"};
  tcp::acceptor acceptor{loop.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Sink() { Accept(); }
  ~Sink() {
    asio::post(loop.GetExecutor(), [this] { acceptor.close(); });
    loop.Stop();
  }
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket) {
      if (!ec) Accept();
    });
  }
  uint16_t Port() const { return acceptor.local_endpoint().port(); }
};

template <class F>
void RunOn(runtime::EventLoop& loop, F f) {
  asio::co_spawn(loop.GetExecutor(), f, asio::use_future).get();
}

void BM_RawConnect(benchmark::State& state) {
  Sink sink;
  runtime::EventLoop loop("dial");
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), sink.Port());
  for (auto _ : state) {
    RunOn(loop, [&]() -> Task<void> {
      tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    });
  }
}
BENCHMARK(BM_RawConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// arg 0: an address destination; arg 1: the name "localhost" through the system resolver.
void BM_EngineDial(benchmark::State& state) {
  Sink sink;
  runtime::Runtime rt({.workers = 1, .blocking = 2});
  auto settings = std::make_shared<dialer::Settings>();
  auto d = dialer::NewDialer({dialer::WithResolver(dialer::NewSystemResolver(rt.Blocking().GetExecutor())),
                              dialer::WithClock(clock::System()), dialer::WithSettings(settings)});
  auto dest = state.range(0) ? netip::Destination::FromHost("localhost", sink.Port())
                             : netip::Destination::FromHost("127.0.0.1", sink.Port());
  for (auto _ : state) {
    RunOn(rt.Control(), [&]() -> Task<void> {
      auto c = co_await d.DialContext(context::Background(), "tcp4", dest);
      if (!c) throw std::runtime_error(c.error().Text());
      (void)(*c)->Close();
    });
  }
  rt.Stop();
}
BENCHMARK(BM_EngineDial)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
