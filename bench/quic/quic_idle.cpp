// What an idle QUIC connection costs the process: our client dials our listener on loopback (one
// thread, the system clock), both ends finish the handshake and let its last timers run out, then
// the process holds the connection open and idle. "idle <pid>" on standard output marks the start
// of the idle window, so that `perf stat -p` and `strace -c -f -p` watch that window alone
// (bench/quic/idle.sh); at the end each side's timer expiries during the window are printed.
//
//   bench_quic_idle [idle seconds, default 25]
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/clock/clock.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/quic/endpoint/connection.h"

namespace {

namespace asio = boost::asio;
namespace qe = orvane::transport::quic::endpoint;
namespace tc = orvane::component::tls::client;
namespace ca = orvane::component::ca;
namespace net = orvane::net;
namespace netip = orvane::netip;
using orvane::transport::quic::ConnectionPtr;

orvane::transport::quic::wire::TransportParameters Params() {
  orvane::transport::quic::wire::TransportParameters tp;
  tp.initial_max_data = 1 << 20;
  tp.initial_max_stream_data_bidi_local = 256 << 10;
  tp.initial_max_stream_data_bidi_remote = 256 << 10;
  tp.initial_max_stream_data_uni = 64 << 10;
  tp.initial_max_streams_bidi = 8;
  tp.initial_max_streams_uni = 8;
  tp.max_idle_timeout_ms = 120'000;  // longer than any idle window measured here
  return tp;
}

net::Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

int Fail(const char* what) {
  std::fprintf(stderr, "bench_quic_idle: %s\n", what);
  return 1;
}

net::Task<int> Run(int idle_seconds) {
  auto ex = co_await asio::this_coro::executor;
  auto clock = orvane::clock::System();
  auto gen = ca::NewRandomTLSKeyPair("p256");
  if (!gen) co_return Fail("no certificate");
  auto kp = ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  if (!kp) co_return Fail("no key pair");
  auto server_tls = std::make_shared<tc::QuicServerConfig>();
  server_tls->certificate = *kp;
  server_tls->alpn = {"idle"};
  auto client_tls = std::make_shared<ca::ClientConfig>();
  client_tls->server_name = "quic.test";
  client_tls->insecure_skip_verify = true;
  client_tls->next_protos = {"idle"};

  const auto loopback = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
  auto spc = net::UDPConn::Listen(ex, loopback, orvane::clock::System());
  auto cpc = net::UDPConn::Listen(ex, loopback, orvane::clock::System());
  if (!spc || !cpc) co_return Fail("no loopback socket");
  auto listener = qe::Listen(*spc, [server_tls, clock] {
    qe::ServerOptions o;
    o.clock = clock;
    o.tls = server_tls;
    o.params = Params();
    return o;
  });
  ConnectionPtr server;
  orvane::runtime::Spawn(
      ex,
      [listener, &server]() -> net::Task<void> {
        auto c = co_await listener->Accept();
        if (c) server = *c;
      },
      "accept");
  qe::ClientOptions o;
  o.clock = clock;
  auto client_cfg = std::make_shared<tc::Config>();
  client_cfg->tls = client_tls;
  o.tls = client_cfg;
  o.params = Params();
  auto conn = co_await qe::Dial(*cpc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
  if (!conn) co_return Fail("dial failed");
  auto client = *conn;
  for (int i = 0; i < 100 && !server; ++i) co_await Sleep(std::chrono::milliseconds(10));
  if (!server) co_return Fail("no server connection");
  // The handshake's last probe and acknowledgement timers run out within a few seconds.
  co_await Sleep(std::chrono::seconds(3));
  const auto client_before = client->Stats().timer_expiries;
  const auto server_before = server->Stats().timer_expiries;
  std::printf("idle %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  co_await Sleep(std::chrono::seconds(idle_seconds));
  const bool open = !client->Closed() && !server->Closed();
  std::printf("timer expiries while idle: client %llu, server %llu; connection %s\n",
              static_cast<unsigned long long>(client->Stats().timer_expiries - client_before),
              static_cast<unsigned long long>(server->Stats().timer_expiries - server_before),
              open ? "open" : "closed");
  (void)client->CloseWithError(0, "");
  (void)listener->Close();
  co_await Sleep(std::chrono::milliseconds(50));
  co_return open ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 25;
  asio::io_context io;
  int rc = 1;
  orvane::runtime::Spawn(
      io.get_executor(),
      [&rc, idle_seconds]() -> net::Task<void> { rc = co_await Run(idle_seconds); }, "idle");
  io.run();
  return rc;
}
