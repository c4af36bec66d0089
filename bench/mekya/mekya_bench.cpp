// One bulk stream through mekya (our client and our server in this process, over loopback TLS,
// HTTP/2 and HTTP/1.1) against plain mKCP over loopback UDP as the reference, in the same run, with
// the same mKCP settings (defaults). The client writes; the server counts what arrives and answers
// one byte at the end. Throughput of the payload and CPU of the process per payload byte.
//
//   bench_mekya [MiB]
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "transport/mekya/client.h"
#include "transport/mekya/server.h"
#include "transport/mkcp/conn.h"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace mekya = transport::mekya;
using net::Task;

netip::AddrPort Loopback(int port) {
  return netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port));
}

// Reads n bytes, then answers one byte.
Task<void> Sink(net::ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(buf);
    if (!r) co_return;
    got += *r;
  }
  uint8_t one = 1;
  (void)co_await c->Write(std::span(&one, 1));
}

// Writes n bytes and waits for the answer; seconds taken, 0 on failure.
Task<double> Push(net::ConnPtr c, size_t n) {
  std::vector<uint8_t> chunk(32 * 1024, 0x5a);
  const auto start = clock::System()->Now();
  for (size_t sent = 0; sent < n; sent += chunk.size()) {
    auto w = co_await c->Write(std::span(chunk).first(std::min(chunk.size(), n - sent)));
    if (!w) co_return 0;
  }
  uint8_t one = 0;
  auto r = co_await c->Read(std::span(&one, 1));
  if (!r) co_return 0;
  co_return std::chrono::duration<double>(clock::System()->Now() - start).count();
}

struct Row {
  double secs = 0, cpu = 0;
};

Row PlainMkcp(size_t n) {
  asio::io_context io;
  Row row;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ssock = net::UDPConn::Listen(ex, Loopback(0), clock::System());
    auto csock = net::UDPConn::Listen(ex, Loopback(0), clock::System());
    if (!ssock || !csock) co_return;
    auto l = transport::mkcp::Listener::Listen(*ssock, {}, clock::System());
    if (!l) co_return;
    auto listener = *l;
    runtime::Spawn(ex, [listener, n]() -> Task<void> {
      auto c = co_await listener->Accept();
      if (c) co_await Sink(*c, n);
    }, "sink");
    auto c = transport::mkcp::Dial(*csock, netip::UDPAddrFrom((*ssock)->LocalAddrPort()), {},
                                   clock::System());
    if (!c) co_return;
    const double cpu0 = benchcpu::Self();
    row.secs = co_await Push(*c, n);
    row.cpu = benchcpu::Self() - cpu0;
    (*c)->Terminate();
    (void)listener->Close();
    io.stop();
  }, asio::detached);
  io.run_for(std::chrono::seconds(300));
  return row;
}

Row OverMekya(size_t n, const std::string& alpn) {
  asio::io_context io;
  Row row;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto gen = component::ca::NewRandomTLSKeyPair("p256");
    auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    auto scfg = std::make_shared<component::tls::ServerConfig>();
    scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
    scfg->next_protos = {alpn};
    mekya::Config cfg;
    cfg.PollingIntervalInitial = 50;
    cfg.MaxWriteDelay = 2;
    cfg.MaxRequestSize = 256 * 1024;
    cfg.MaxWriteDurationMs = 2000;
    cfg.MaxSimultaneousWriteConnection = 8;
    cfg.PacketWritingBuffer = 1024;
    auto tcp = net::TCPListener::Listen(ex, Loopback(0), clock::System());
    if (!tcp) co_return;
    std::shared_ptr<net::TCPListener> lp = std::move(*tcp);
    const int port = lp->AddrPort().port();
    auto s = mekya::Server::New(context::Background(), ex, lp->Addr(), cfg, clock::System());
    if (!s) co_return;
    auto server = *s;
    runtime::Spawn(ex, [lp, server, scfg, ex]() -> Task<void> {
      for (;;) {
        auto c = co_await lp->Accept(ex);
        if (!c) co_return;
        runtime::Spawn(ex, server->ServeConn(component::tls::Conn::Server(*c, scfg)), "serve");
      }
    }, "accept");
    runtime::Spawn(ex, [server, n]() -> Task<void> {
      auto c = co_await server->Accept();
      if (c) co_await Sink(*c, n);
    }, "sink");
    mekya::DialFunc dial = [port](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTCP(ctx, Loopback(port));
      if (!c) co_return Fail(c.error());
      auto tc = std::make_shared<component::ca::ClientConfig>();
      tc->clock = clock::System();
      tc->insecure_skip_verify = true;
      tc->next_protos = {"h2", "http/1.1"};
      co_return net::ConnPtr(component::tls::Conn::Client(*c, tc));
    };
    cfg.URL = "https://127.0.0.1:" + std::to_string(port) + "/";
    auto client = mekya::Client::New(context::Background(), dial, cfg, clock::System());
    if (!client) co_return;
    auto c = co_await (*client)->Dial(context::Background());
    if (!c) co_return;
    const double cpu0 = benchcpu::Self();
    row.secs = co_await Push(*c, n);
    row.cpu = benchcpu::Self() - cpu0;
    (void)(*client)->Close();
    (void)lp->Close();
    (void)server->Close();
    io.stop();
  }, asio::detached);
  io.run_for(std::chrono::seconds(300));
  return row;
}

void Print(const char* name, const Row& r, size_t n) {
  if (r.secs <= 0) {
    std::printf("%-28s failed\n", name);
    return;
  }
  std::printf("%-28s %8.1f Mbit/s  CPU %.2f s  %.1f ns/byte\n", name, n * 8 / r.secs / 1e6, r.cpu,
              r.cpu / static_cast<double>(n) * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 32;
  const size_t n = mib << 20;
  std::printf("%zu MiB, one stream, client to server, mKCP defaults, loopback\n", mib);
  const Row plain = PlainMkcp(n);
  const Row h2 = OverMekya(n, "h2");
  const Row h1 = OverMekya(n, "http/1.1");
  Print("reference: mKCP over UDP", plain, n);
  Print("mekya, HTTP/2 over TLS", h2, n);
  Print("mekya, HTTP/1.1 over TLS", h1, n);
  return 0;
}
