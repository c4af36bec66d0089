// The multiplex wrapper as a data path: streams opened per second and bytes per second through
// an http outbound with smux or yamux carriers, against the same outbound without multiplexing
// (one proxy connection per stream) in the same run. The proxy is ours, on loopback, on the same
// thread: CONNECT, then either the stream itself or a mux carrier served by the engine's own
// server side (smux, yamux, h2mux); every stream echoes.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "adapter/adapter_testing.h"
#include "adapter/parser.h"
#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/mux/server.h"

using namespace orvane;
namespace asio = boost::asio;
namespace mux = transport::mux;
using net::Task;

namespace {

Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    std::span<const uint8_t> out(buf.data(), *r);
    while (!out.empty()) {
      auto w = co_await c->Write(out);
      if (!w) co_return;
      out = out.subspan(*w);
    }
  }
  co_await net::wrap::CloseWrite(c);
}

Task<void> ServeConn(net::ConnPtr c) {
  std::string head;
  std::array<uint8_t, 1> ch;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto r = co_await c->Read(ch);
    if (!r) co_return;
    head.push_back(static_cast<char>(ch[0]));
  }
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  if (!co_await c->Write({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()})) co_return;
  if (head.find(std::string(mux::kCarrierHost)) == std::string::npos) co_return co_await Echo(c);
  // The engine's own server side of the carrier, every stream echoed.
  mux::ServiceOptions o;
  o.clock = orvane::clock::System();
  o.stream = [](net::ConnPtr s, netip::SocksAddr) { return Echo(std::move(s)); };
  (void)co_await mux::ServeCarrier(c, o);
}

Task<void> Serve(std::shared_ptr<net::TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, ServeConn(*c));
  }
}

const char* kSmux[] = {"", R"(,"smux":{"enabled":true,"protocol":"smux"})",
                       R"(,"smux":{"enabled":true,"protocol":"yamux"})",
                       R"(,"smux":{"enabled":true,"protocol":"h2mux"})"};
const char* kLabel[] = {"no mux (reference)", "smux", "yamux", "h2mux"};

template <class F>
void Run(benchmark::State& state, F body) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
        std::shared_ptr<net::TCPListener> listener = std::move(*l);
        runtime::Spawn(ex, Serve(listener));
        auto entry = boost::json::parse(
                         R"({"type":"http","name":"b","server":"127.0.0.1","port":)" +
                         std::to_string(listener->AddrPort().port()) + kSmux[state.range(0)] + "}")
                         .as_object();
        auto p = adapter::ParseProxy(entry, adapter::testing::TestParseEnv());
        if (!p) {
          state.SkipWithError(p.error().Text().c_str());
          listener->Close();  // else the accept loop keeps the run going
          co_return;
        }
        co_await body(state, **p);
        (void)(*p)->Close();
        listener->Close();
      },
      asio::detached);
  io.run();
  state.SetLabel(kLabel[state.range(0)]);
}

constant::Metadata Dest() {
  constant::Metadata m;
  m.host = "bench.test";
  m.dst_port = 80;
  return m;
}

// One stream: open, one byte there and back, close.
void BM_StreamOpen(benchmark::State& state) {
  Run(state, [](benchmark::State& st, constant::Proxy& p) -> Task<void> {
    const std::array<uint8_t, 1> one = {7};
    std::array<uint8_t, 1> back;
    for (auto _ : st) {
      auto c = co_await p.DialContext(context::Background(), Dest());
      if (!c) {
        st.SkipWithError(c.error().Text().c_str());
        co_return;
      }
      (void)co_await (*c)->Write(one);
      (void)co_await (*c)->Read(back);
      (void)(*c)->Close();
    }
    st.SetItemsProcessed(st.iterations());
  });
}

// One stream, 64 KiB written and read back per iteration.
void BM_Throughput(benchmark::State& state) {
  Run(state, [](benchmark::State& st, constant::Proxy& p) -> Task<void> {
    auto c = co_await p.DialContext(context::Background(), Dest());
    if (!c) {
      st.SkipWithError(c.error().Text().c_str());
      co_return;
    }
    std::vector<uint8_t> out(65536, 0x5a), in(65536);
    for (auto _ : st) {
      (void)co_await (*c)->Write(out);
      size_t got = 0;
      while (got < in.size()) {
        auto r = co_await (*c)->Read(std::span(in).subspan(got));
        if (!r) {
          st.SkipWithError(r.error().Text().c_str());
          co_return;
        }
        got += *r;
      }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 65536 * 2);
    (void)(*c)->Close();
  });
}

}  // namespace

BENCHMARK(BM_StreamOpen)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_Throughput)->DenseRange(0, 3)->UseRealTime();
BENCHMARK_MAIN();
