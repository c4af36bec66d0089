// Relay throughput over loopback through forwarding wrappers against a raw socket copy loop, and
// the buffer pool against malloc.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>

#include "common/bufpool/bufpool.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"

namespace {

using namespace orvane;
namespace asio = boost::asio;
using asio::ip::tcp;
template <class T>
using Task = asio::awaitable<T>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 32 * 1024;
constexpr size_t kPerIteration = 64 << 20;

// The reference: the relay copies between two plain Asio sockets.
Task<void> RawRelay(tcp::socket in, tcp::socket out) {
  bufpool::Block b = bufpool::Get(kChunk);
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(b.data(), b.size()), kTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(out, asio::buffer(b.data(), n), kTuple);
    if (wec) break;
  }
}

// The same loop through the engine's connections with `layers` forwarding wrappers on each side.
Task<void> ConnRelay(net::ConnPtr in, net::ConnPtr out, int layers) {
  for (int i = 0; i < layers; i++) {
    in = std::make_shared<net::ForwardingConn>(in);
    out = std::make_shared<net::ForwardingConn>(out);
  }
  bufpool::Block b = bufpool::Get(kChunk);
  for (;;) {
    auto r = co_await in->Read(b.Bytes());
    if (!r) break;
    auto w = co_await out->Write({b.data(), *r});
    if (!w) break;
  }
  in->Close();
  out->Close();
}

// layers < 0: the raw socket loop.
void Relay(benchmark::State& state, int layers) {
  runtime::WorkerPool workers(2);
  auto relay_ex = workers.At(0).GetExecutor();
  auto ends_ex = workers.At(1).GetExecutor();
  const auto lo = asio::ip::make_address("127.0.0.1");

  tcp::acceptor sink_acc(ends_ex, tcp::endpoint(lo, 0));
  tcp::acceptor relay_acc(relay_ex, tcp::endpoint(lo, 0));
  auto sink_ep = sink_acc.local_endpoint();
  auto relay_ep = relay_acc.local_endpoint();

  // The relay: accept the source, dial the sink, copy until the source closes.
  std::promise<void> relay_ready;
  asio::co_spawn(relay_ex, [&]() -> Task<void> {
    auto [aec, in] = co_await relay_acc.async_accept(kTuple);
    if (layers < 0) {
      tcp::socket out(relay_ex);
      co_await out.async_connect(sink_ep, kTuple);
      out.set_option(tcp::no_delay(true));
      relay_ready.set_value();
      co_await RawRelay(std::move(in), std::move(out));
    } else {
      auto out = co_await net::DialTCP(context::Background(), netip::AddrPort::FromTcp(sink_ep));
      relay_ready.set_value();
      co_await ConnRelay(net::TCPConn::New(std::move(in), orvane::clock::System()), *out, layers);
    }
  }, asio::detached);

  // The ends: a source socket writing into the relay and the sink reading what comes out.
  std::promise<std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket>>> ends;
  asio::co_spawn(ends_ex, [&]() -> Task<void> {
    auto src = std::make_shared<tcp::socket>(ends_ex);
    co_await src->async_connect(relay_ep, kTuple);
    auto [ec, sink] = co_await sink_acc.async_accept(kTuple);
    ends.set_value({src, std::make_shared<tcp::socket>(std::move(sink))});
  }, asio::detached);
  auto [src, sink] = ends.get_future().get();
  relay_ready.get_future().get();

  for (auto _ : state) {
    std::promise<void> done;
    asio::co_spawn(ends_ex, [&, src = src]() -> Task<void> {
      std::vector<uint8_t> data(kChunk, 0x5a);
      for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
        co_await asio::async_write(*src, asio::buffer(data), kTuple);
      }
    }, asio::detached);
    asio::co_spawn(ends_ex, [&, sink = sink]() -> Task<void> {
      std::vector<uint8_t> data(kChunk);
      size_t got = 0;
      while (got < kPerIteration) {
        auto [ec, n] = co_await sink->async_read_some(asio::buffer(data), kTuple);
        if (ec) break;
        got += n;
      }
      done.set_value();
    }, asio::detached);
    done.get_future().get();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  std::promise<void> closed;
  asio::post(ends_ex, [&, src = src, sink = sink] {
    boost::system::error_code ec;
    src->close(ec);
    sink->close(ec);
    closed.set_value();
  });
  closed.get_future().get();
}

void BM_RelayRawSockets(benchmark::State& s) { Relay(s, -1); }
void BM_RelayWrappers(benchmark::State& s) { Relay(s, static_cast<int>(s.range(0))); }
BENCHMARK(BM_RelayRawSockets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RelayWrappers)->Arg(0)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_PoolGetPut(benchmark::State& state) {
  const auto size = static_cast<std::ptrdiff_t>(state.range(0));
  for (auto _ : state) {
    bufpool::Block b = bufpool::Get(size);
    benchmark::DoNotOptimize(b.data());
  }
}
void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_PoolGetPut)->Arg(2048)->Arg(16384)->Threads(1)->Threads(8)->Threads(32);
BENCHMARK(BM_MallocFree)->Arg(2048)->Arg(16384)->Threads(1)->Threads(8)->Threads(32);

}  // namespace

BENCHMARK_MAIN();
