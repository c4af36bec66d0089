// The gost-relay outbound as a data path: streams opened per second and bytes per second through
// it (plain, and with its one-stream smux session), against the http outbound (one CONNECT per
// stream) in the same run. The servers are ours, on loopback, on the benchmark's thread; every
// stream echoes.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "adapter/adapter_testing.h"
#include "adapter/parser.h"
#include "common/net/io.h"
#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/gost/relay.h"
#include "transport/socks5/socks5.h"

using namespace orvane;
namespace asio = boost::asio;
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

// kind 0: HTTP CONNECT; 1: relay; 2: relay inside a one-stream smux session.
Task<void> ServeConn(net::ConnPtr c, int kind) {
  if (kind == 0) {
    std::string head;
    std::array<uint8_t, 1> ch;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      auto r = co_await c->Read(ch);
      if (!r) co_return;
      head.push_back(static_cast<char>(ch[0]));
    }
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
    if (!co_await c->Write({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()})) co_return;
    co_return co_await Echo(c);
  }
  transport::mux::SessionPtr session;
  if (kind == 2) {
    session = transport::mux::Session::New(c, transport::mux::Wire::kSmux1, false,
                                           transport::gost::RelayMuxConfig(orvane::clock::System()));
    auto st = co_await session->Accept();
    if (!st) co_return;
    c = *st;
  }
  std::array<uint8_t, 4> head;
  if (!co_await net::ReadFull(*c, head)) co_return;
  std::vector<uint8_t> features(static_cast<size_t>(head[2] << 8 | head[3]));
  if (!co_await net::ReadFull(*c, features)) co_return;
  const std::array<uint8_t, 4> ok = {1, 0, 0, 0};
  if (!co_await c->Write(ok)) co_return;
  co_await Echo(c);
}

Task<void> Serve(std::shared_ptr<net::TCPListener> l, int kind) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, ServeConn(*c, kind));
  }
}

const char* kType[] = {"http", "gost-relay", "gost-relay"};
const char* kExtra[] = {"", "", R"(,"mux":true)"};
const char* kLabel[] = {"http outbound (reference)", "gost-relay", "gost-relay, mux"};

template <class F>
void Run(benchmark::State& state, F body) {
  const int kind = static_cast<int>(state.range(0));
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
        std::shared_ptr<net::TCPListener> listener = std::move(*l);
        runtime::Spawn(ex, Serve(listener, kind));
        auto entry = boost::json::parse(std::string(R"({"type":")") + kType[kind] +
                                        R"(","name":"b","server":"127.0.0.1","port":)" +
                                        std::to_string(listener->AddrPort().port()) +
                                        kExtra[kind] + "}")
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
  state.SetLabel(kLabel[kind]);
}

constant::Metadata Dest() {
  constant::Metadata m;
  m.host = "bench.test";
  m.dst_port = 80;
  return m;
}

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

BENCHMARK(BM_StreamOpen)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_MAIN();
