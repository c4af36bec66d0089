// The pieces of the one-thread relay benchmarks of the TLS camouflage layers: a loopback TCP
// pair made on the path's own context, a generated server identity and the client settings for
// it, pushing bytes from the writer end to the reader end, and the measurement loop. Both ends run
// on the benchmark's thread, so the CPU time per byte covers both ends' work.
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
#include "component/tls/tls.h"

namespace benchpair {

namespace asio = boost::asio;
namespace net = orvane::net;

inline constexpr size_t kChunk = 256 << 10;

struct Path {
  asio::io_context io;
  net::ConnPtr writer, reader;
};

// Runs what has been spawned on the path's context until all of it is done.
inline void RunAll(Path& p) {
  p.io.run();
  p.io.restart();
}

// A connected loopback TCP pair: {the dialing end, the accepted end}; nulls when it failed.
inline std::pair<net::ConnPtr, net::ConnPtr> TcpPair(Path& p) {
  std::pair<net::ConnPtr, net::ConnPtr> pair;
  orvane::runtime::Spawn(
      p.io.get_executor(),
      [&pair]() -> net::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto l = net::TCPListener::Listen(ex, orvane::netip::MustParseAddrPort("127.0.0.1:0"),
                                          orvane::clock::System());
        if (!l) co_return;
        auto accepting = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
        auto c = co_await net::DialTCP(orvane::context::Background(), (*l)->AddrPort());
        auto s = co_await std::move(accepting);
        if (c && s) pair = {*c, *s};
      },
      "bench tcp pair");
  RunAll(p);
  return pair;
}

// One generated P-256 identity for the whole run.
inline orvane::component::ca::KeyPair Identity() {
  static auto kp = [] {
    auto pair = orvane::component::ca::NewRandomTLSKeyPair("p256");
    return *orvane::component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  }();
  return kp;
}

// The engine's OpenSSL-backed TLS server with Identity().
inline std::shared_ptr<orvane::component::tls::ServerConfig> ServerTLS() {
  static auto cfg = [] {
    auto s = std::make_shared<orvane::component::tls::ServerConfig>();
    s->certificate = [] { return orvane::Result<orvane::component::ca::KeyPair>(Identity()); };
    return s;
  }();
  return cfg;
}

// Client settings for a server with Identity(): the generated certificate names no host.
inline std::shared_ptr<orvane::component::ca::ClientConfig> ClientTLS() {
  auto c = std::make_shared<orvane::component::ca::ClientConfig>();
  c->server_name = "bench.test";
  c->insecure_skip_verify = true;
  c->next_protos = {"h2", "http/1.1"};
  c->clock = orvane::clock::System();
  return c;
}

// Our record-layer TLS 1.3 server with Identity() (the server JLS, REALITY and ECH run on).
inline std::shared_ptr<orvane::component::tls::client::QuicServerConfig> OwnServerTLS() {
  static auto cfg = [] {
    auto s = std::make_shared<orvane::component::tls::client::QuicServerConfig>();
    s->certificate = Identity();
    s->alpn = {"h2", "http/1.1"};
    s->clock = orvane::clock::System();
    s->stream = true;
    return s;
  }();
  return cfg;
}

// The plain TLS 1.3 reference of a camouflage bench: our TLS client on c against OpenSSL's server
// (own_server false) or our record-layer server on s. Both handshakes run side by side; once
// RunAll returns, p.writer and p.reader hold the handshaken ends (null for a failed one).
inline void PlainTLS(Path& p, net::ConnPtr c, net::ConnPtr s, bool own_server) {
  namespace tc = orvane::component::tls::client;
  auto own = std::make_shared<tc::Config>();
  own->tls = ClientTLS();
  auto client = tc::Conn::New(std::move(c), own);
  net::ConnPtr server;
  std::function<net::Task<orvane::Status>()> hs;
  if (own_server) {
    auto t = tc::ServerConn::New(std::move(s), OwnServerTLS());
    server = t;
    hs = [t]() { return t->Handshake(); };
  } else {
    auto t = orvane::component::tls::Conn::Server(std::move(s), ServerTLS());
    server = t;
    hs = [t]() { return t->Handshake(); };
  }
  net::ConnPtr writer, reader;
  orvane::runtime::Spawn(
      p.io.get_executor(), [&reader, server, hs]() -> net::Task<void> {
        if (co_await hs()) reader = server;
      }, "bench tls server");
  orvane::runtime::Spawn(
      p.io.get_executor(), [&writer, client]() -> net::Task<void> {
        if (co_await client->Handshake()) writer = client;
      }, "bench tls client");
  RunAll(p);
  p.writer = writer;
  p.reader = reader;
}

// Writes bytes from p.writer in kChunk writes while p.reader reads them all.
inline void Push(Path& p, size_t bytes) {
  static const std::vector<uint8_t> data(kChunk, 0x5a);
  orvane::runtime::Spawn(
      p.io.get_executor(),
      [&p, bytes]() -> net::Task<void> {
        for (size_t sent = 0; sent < bytes; sent += kChunk) {
          if (!co_await p.writer->Write(data)) co_return;
        }
      },
      "bench writer");
  orvane::runtime::Spawn(
      p.io.get_executor(),
      [&p, bytes]() -> net::Task<void> {
        std::vector<uint8_t> buf(64 << 10);
        for (size_t got = 0; got < bytes;) {
          auto n = co_await p.reader->Read(buf);
          if (!n) co_return;
          got += *n;
        }
      },
      "bench reader");
  RunAll(p);
}

// Sets a path up once with setup (false: skipped with an error), then pushes per_iteration bytes
// each iteration; reports the process's CPU time per byte.
inline void Measure(benchmark::State& state, size_t per_iteration,
                    const std::function<bool(Path&)>& setup) {
  Path p;
  if (!setup(p) || !p.writer || !p.reader) {
    state.SkipWithError("set-up failed");
    return;
  }
  const double cpu0 = benchcpu::Self();
  size_t total = 0;
  for (auto _ : state) {
    Push(p, per_iteration);
    total += per_iteration;
  }
  const double cpu = benchcpu::Self() - cpu0;
  state.SetBytesProcessed(int64_t(total));
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / double(total);
}

}  // namespace benchpair
