// ShadowsocksR data path: our client stack (obfs, stream cipher, protocol) to the test server over
// loopback TCP, 16 MiB per iteration in 16 KiB writes, both directions (upload: the client
// encodes; download: the client decodes). References in the same run: aes-128-gcm Shadowsocks
// through the same path (our AEAD stream on both ends) and plain loopback TCP. Everything runs on
// one thread, so the CPU time is the whole cost of both ends.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/ssrserver/client.h"
#include "transport/ssr/ssrserver/server.h"

namespace {

// Sends a fixed amount of data across a connected pair of streams and checks that all of it
// arrives. For each iteration BM_Path creates an io_context, Open builds the pair for the chosen
// kind, and Pump writes at one end while a spawned coroutine reads at the other. The coroutines
// share flags and counters through shared_ptr and wait by posting themselves back to the executor;
// this needs no locks because one thread runs them all. A null end means that setup failed.
struct Ends {
  orvane::net::ConnPtr client, server;
};

namespace asio = boost::asio;
namespace ssrserver = orvane::transport::ssr::ssrserver;
namespace ss = orvane::transport::shadowsocks::core;
using orvane::net::ConnPtr;
using orvane::net::Task;

// Must stay a multiple of kWrite: 16777216 / 16384 = 1024 full writes. Otherwise Pump would send
// more than kTotal and its exact comparison could fail.
constexpr size_t kTotal = 16 << 20;
constexpr size_t kWrite = 16384;

// A connected pair of loopback TCP connections.
Task<Ends> LoopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = orvane::net::TCPListener::Listen(ex, orvane::netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  std::shared_ptr<orvane::net::TCPListener> lp = std::move(*l);
  auto accepted = std::make_shared<ConnPtr>();
  // Accepting runs as its own coroutine so that this one can go on to dial on the same thread.
  orvane::runtime::Spawn(ex, [lp, accepted]() -> Task<void> {
    auto c = co_await lp->Accept();
    if (c) *accepted = *c;
  });
  auto c = co_await orvane::net::DialTCP(orvane::context::Background(), lp->AddrPort());
  while (!*accepted) co_await asio::post(ex, asio::use_awaitable);
  (void)lp->Close();
  co_return Ends{c ? *c : nullptr, *accepted};
}

// Discards exactly `n` bytes. The request is capped at what is left, so for n = 7 it asks for at
// most 7 and never swallows data that belongs to a later reader.
Task<bool> ReadN(orvane::net::Conn& c, size_t n) {
  uint8_t b[64];
  while (n > 0) {
    auto r = co_await c.Read({b, std::min(n, sizeof b)});
    if (!r) co_return false;
    n -= *r;
  }
  co_return true;
}

enum class Kind { kSsr, kSsAead, kRaw };


Task<Ends> Open(Kind kind, const ssrserver::Config& cfg) {
  auto pair = co_await LoopbackPair();
  if (kind == Kind::kRaw) co_return Ends{pair.client, pair.server};
  if (kind == Kind::kSsAead) {
    auto m = ss::PickCipher("AES-128-GCM", {}, "bench");
    // Both ends are wrapped with the same cipher and nothing is exchanged yet, so this kind needs
    // no handshake here.
    co_return Ends{(*m)->StreamConn(pair.client), (*m)->StreamConn(pair.server)};
  }
  auto stack = ssrserver::NewClient(cfg);
  auto top = ssrserver::WrapStream(*stack, pair.client);
  const uint8_t addr[] = {1, 127, 0, 0, 1, 0, 80};
  auto ex = co_await asio::this_coro::executor;
  auto server = std::make_shared<ConnPtr>();
  auto done = std::make_shared<bool>(false);
  // The server side has to run alongside the client's Write and Read below, since each waits for
  // the other's bytes.
  orvane::runtime::Spawn(ex, [pair, cfg, server, done]() -> Task<void> {
    auto s = co_await ssrserver::Handshake(pair.server, cfg, nullptr);
    if (s) {
      if (co_await ReadN(**s, 7)) {
        const uint8_t hi[] = {'h'};
        // The one-byte reply is what the client's Read waits for. `server` is set only once it has
        // been written, so any earlier failure leaves it null.
        if (co_await (*s)->Write(hi)) *server = *s;
      }
    }
    *done = true;
  });
  (void)co_await (*top)->Write(addr);
  // The TLS imitation finishes its handshake on the client's first read: the server says hello.
  uint8_t b[1];
  (void)co_await (*top)->Read(b);
  while (!*done) co_await asio::post(ex, asio::use_awaitable);
  co_return Ends{*top, *server};
}

Task<void> Pump(ConnPtr from, ConnPtr to, bool* ok) {
  std::vector<uint8_t> data(kWrite, 0x5A), in(65536);
  auto ex = co_await asio::this_coro::executor;
  auto got = std::make_shared<size_t>(0);
  auto done = std::make_shared<bool>(false);
  // Reading has to overlap with writing: 16 MiB will not fit in the socket buffers, so a writer
  // without a reader would stall. The lambda is mutable because Read fills its own copy of `in`.
  orvane::runtime::Spawn(ex, [to, got, done, in]() mutable -> Task<void> {
    while (*got < kTotal) {
      auto r = co_await to->Read(in);
      if (!r) break;
      *got += *r;
    }
    *done = true;
  });
  for (size_t sent = 0; sent < kTotal; sent += kWrite) {
    if (!co_await from->Write(data)) break;
  }
  while (!*done) co_await asio::post(ex, asio::use_awaitable);
  *ok = *got == kTotal;
}

void BM_Path(benchmark::State& state, Kind kind, bool upload) {
  ssrserver::Config cfg;
  cfg.cipher = "aes-128-cfb";
  cfg.password = "bench";
  cfg.obfs = "tls1.2_ticket_auth";
  cfg.protocol = "auth_aes128_sha1";
  cfg.protocol_param = "64:bench-user";
  for (auto _ : state) {
    // A new context and pair per iteration, so connecting and any handshake are part of the
    // measured time.
    asio::io_context io;
    // Stays false if setup returns early, so this case is reported like an incomplete transfer.
    bool ok = false;
    // Capturing by reference works because io.run() below returns before these locals go out of
    // scope.
    orvane::runtime::Spawn(
        io.get_executor(),
        [&]() -> Task<void> {
          Ends e = co_await Open(kind, cfg);
          if (!e.client || !e.server) co_return;
          if (upload) {
            co_await Pump(e.client, e.server, &ok);
          } else {
            co_await Pump(e.server, e.client, &ok);
          }
          (void)e.client->Close();
          (void)e.server->Close();
        },
        "ssr bench");
    io.run();
    if (!ok) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

BENCHMARK_CAPTURE(BM_Path, ssr_upload, Kind::kSsr, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Path, ssr_download, Kind::kSsr, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Path, ss_aes128gcm_upload, Kind::kSsAead, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Path, ss_aes128gcm_download, Kind::kSsAead, false)->Unit(benchmark::kMillisecond);
// Registered in one direction only: both ends are plain sockets, so neither side encodes or
// decodes.
BENCHMARK_CAPTURE(BM_Path, raw_tcp, Kind::kRaw, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
