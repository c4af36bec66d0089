// The h2 and grpc stream layers: 64 MiB echoed over loopback TCP through each layer (an HTTP/2
// echo server of the test tree on the far end, nghttp2 framing on both sides), next to the same
// echo over the bare TCP connection in the same run (the reference). The client writes 64 KiB at
// a time while it reads the echo back. grpc_server is our gun client against our own gun server
// (the sniffing HTTP/2 server with the gRPC handler, the stream echoed by its handler).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/gun/gun.h"
#include "transport/gun/server/server.h"
#include "transport/h2/h2.h"
#include "transport/h2/h2_testing.h"

namespace {

using namespace orvane;
using net::Task;
namespace asio = boost::asio;

constexpr size_t kBytes = 64 << 20;
constexpr size_t kChunk = 64 << 10;

enum class Kind { kTcp, kH2, kGrpc, kGrpcServer };

Task<void> RawEcho(net::ConnPtr c) {
  std::vector<uint8_t> b(kChunk);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
    if (!w) break;
  }
  (void)c->Close();
}

Task<void> Writer(net::ConnPtr c) {
  std::vector<uint8_t> b(kChunk, 0x5a);
  for (size_t off = 0; off < kBytes; off += kChunk) {
    auto w = co_await c->Write(b);
    if (!w) co_return;
  }
}

Task<void> Run(Kind kind, bool* ok) {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  if (!l) co_return;
  auto accepting = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
  auto dialled = co_await net::DialTCP(context::Background(), (*l)->AddrPort());
  if (!dialled) co_return;
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return;
  net::ConnPtr server = *accepted;
  net::ConnPtr carrier = *dialled;
  auto script = std::make_shared<transport::h2::testing::Script>();
  script->headers = {{"content-type", "application/grpc"}};
  auto srv = std::make_shared<transport::h2::testing::Server>(*script);
  net::ConnPtr c;
  transport::gun::TransportPtr t;
  if (kind == Kind::kTcp) {
    runtime::Spawn(ex, RawEcho(server), "echo");
    c = carrier;
  } else if (kind == Kind::kGrpcServer) {
    transport::gun::ConnHandler echo = RawEcho;
    auto h = transport::gun::NewServerHandler("GunService", echo, nullptr, clock::System());
    runtime::Spawn(ex, transport::gun::ServeHTTPCarriers(server, h, nullptr), "gun server");
    transport::gun::Config cfg;
    cfg.host = "bench.example";
    transport::gun::TransportOptions opt;
    opt.clock = clock::System();
    t = transport::gun::Transport::New(nullptr, nullptr, cfg, opt);
    auto s = co_await t->Dial(context::Background(), carrier);
    if (!s) co_return;
    c = *s;
  } else {
    runtime::Spawn(ex, srv->Serve(server), "h2 echo");
    if (kind == Kind::kH2) {
      transport::h2::H2Config cfg;
      cfg.hosts = {"bench.example"};
      auto s = co_await transport::h2::StreamH2Conn(context::Background(), carrier, cfg);
      if (!s) co_return;
      c = *s;
    } else {
      transport::gun::Config cfg;
      cfg.host = "bench.example";
      transport::gun::TransportOptions opt;
      opt.clock = clock::System();
      t = transport::gun::Transport::New(nullptr, nullptr, cfg, opt);
      auto s = co_await t->Dial(context::Background(), carrier);
      if (!s) co_return;
      c = *s;
    }
  }
  runtime::Spawn(ex, Writer(c), "writer");
  std::vector<uint8_t> b(kChunk);
  size_t got = 0;
  while (got < kBytes) {
    auto r = co_await c->Read(b);
    if (!r) break;
    got += *r;
  }
  *ok = got == kBytes;
  (void)c->Close();
  (void)carrier->Close();
  if (t) (void)t->Close();
  (void)(*l)->Close();
}

void BM_Echo(benchmark::State& state, Kind kind) {
  for (auto _ : state) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, Run(kind, &ok), asio::detached);
    io.run();
    if (!ok) state.SkipWithError("echo incomplete");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

BENCHMARK_CAPTURE(BM_Echo, tcp, Kind::kTcp)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Echo, h2, Kind::kH2)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Echo, grpc, Kind::kGrpc)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Echo, grpc_server, Kind::kGrpcServer)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
