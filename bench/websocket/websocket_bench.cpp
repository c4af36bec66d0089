// The WebSocket data path under Shadowsocks: a loopback relay of aes-128-gcm streams with
// WebSocket framing between the two hops (masked client frames, unmasked server frames), next to
// the same relay without it in the same run; and one stream inside TLS over an in-memory pipe
// ("wss" against TLS alone). The upgrade exchange is left out: both ends start on an upgraded
// connection, so only the per-frame cost is measured.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/loopback_relay.h"
#include "bench/common/ss_relay.h"
#include "common/net/pipe.h"
#include "common/net/wrap/conns.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "transport/websocket/websocket.h"

namespace {

namespace net = orvane::net;
namespace ws = orvane::transport::websocket;
namespace ca = orvane::component::ca;
namespace tls = orvane::component::tls;

using namespace benchrelay;

struct TLSConfigs {
  std::shared_ptr<const tls::ClientConfig> client;
  std::shared_ptr<const tls::ServerConfig> server;
};

const TLSConfigs& Configs() {
  static const TLSConfigs c = [] {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    auto kp = ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
    auto s = std::make_shared<tls::ServerConfig>();
    s->certificate = [kp] { return orvane::Result<ca::KeyPair>(*kp); };
    s->next_protos = {"http/1.1"};
    auto cl = std::make_shared<tls::ClientConfig>();
    cl->insecure_skip_verify = true;
    cl->server_name = "bench.test";
    cl->next_protos = {"http/1.1"};
    return TLSConfigs{cl, s};
  }();
  return c;
}

void BM_Relay(benchmark::State& state, bool framed) {
  Sink sink;
  SsRelay::Layer client, server;
  if (framed) {
    client = [](net::ConnPtr c) -> net::ConnPtr {
      return std::make_shared<ws::WebsocketConn>(net::wrap::BufferedConn::New(c),
                                                 ws::Role::kClient, orvane::clock::System());
    };
    server = [](net::ConnPtr c) -> net::ConnPtr {
      return std::make_shared<ws::WebsocketConn>(net::wrap::BufferedConn::New(c),
                                                 ws::Role::kServer, orvane::clock::System());
    };
  }
  SsRelay relay("aes-128-gcm", sink.port(), client, server);
  for (auto _ : state) Push(relay.port(), false, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

BENCHMARK_CAPTURE(BM_Relay, plain, false)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Relay, websocket, true)->UseRealTime()->MinTime(2);

// wss: one TLS stream over an in-memory pipe, a client writing 64 KiB chunks and a server reading
// them, with WebSocket framing inside TLS against TLS alone (the reference) in the same run. The
// handshake runs once, before the timing.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 64 << 20;

void BM_Secure(benchmark::State& state, bool framed) {
  boost::asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), 4 << 20);
  auto tc = tls::Conn::Client(a, Configs().client);
  auto ts = tls::Conn::Server(b, Configs().server);
  boost::asio::co_spawn(io, [ts]() -> net::Task<void> { (void)co_await ts->Handshake(); },
                        boost::asio::detached);
  bool ok = false;
  boost::asio::co_spawn(
      io, [&, tc]() -> net::Task<void> { ok = static_cast<bool>(co_await tc->Handshake()); },
      boost::asio::detached);
  io.run();
  io.restart();
  if (!ok) {
    state.SkipWithError("handshake failed");
    return;
  }
  net::ConnPtr client = tc, server = ts;
  if (framed) {
    client = std::make_shared<ws::WebsocketConn>(net::wrap::BufferedConn::New(tc), ws::Role::kClient, orvane::clock::System());
    server = std::make_shared<ws::WebsocketConn>(net::wrap::BufferedConn::New(ts), ws::Role::kServer, orvane::clock::System());
  }
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  bool failed = false;
  for (auto _ : state) {
    boost::asio::co_spawn(io, [&]() -> net::Task<void> {
      std::vector<uint8_t> buf(kChunk + 64);
      size_t got = 0;
      while (got < kPerIteration) {
        auto n = co_await server->Read(buf);
        if (!n) {
          failed = true;
          co_return;
        }
        got += *n;
      }
    }, boost::asio::detached);
    boost::asio::co_spawn(io, [&]() -> net::Task<void> {
      for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
        if (!co_await client->Write(chunk)) {
          failed = true;
          co_return;
        }
      }
    }, boost::asio::detached);
    io.run();
    io.restart();
  }
  if (failed) state.SkipWithError("stream failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
}

BENCHMARK_CAPTURE(BM_Secure, tls, false)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Secure, wss, true)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
