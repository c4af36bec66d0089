// The WebSocket data path under Shadowsocks: a loopback relay of aes-128-gcm streams with
// WebSocket framing between the two hops (masked client frames, unmasked server frames), next to
// the same relay without it in the same run. The upgrade exchange is left out: both hops start
// on an upgraded connection, so only the per-frame cost is measured.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/loopback_relay.h"
#include "bench/common/ss_relay.h"
#include "common/net/wrap/conns.h"
#include "transport/websocket/websocket.h"

namespace {

namespace net = orvane::net;
namespace ws = orvane::transport::websocket;

using namespace benchrelay;

void BM_Relay(benchmark::State& state, bool framed) {
  Sink sink;
  SsRelay::Layer client, server;
  if (framed) {
    client = [](net::ConnPtr c) -> net::ConnPtr {
      return std::make_shared<ws::WebsocketConn>(net::wrap::BufferedConn::New(c),
                                                 ws::Role::kClient);
    };
    server = [](net::ConnPtr c) -> net::ConnPtr {
      return std::make_shared<ws::WebsocketConn>(net::wrap::BufferedConn::New(c),
                                                 ws::Role::kServer);
    };
  }
  SsRelay relay("aes-128-gcm", sink.port(), client, server);
  for (auto _ : state) Push(relay.port(), false, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

BENCHMARK_CAPTURE(BM_Relay, plain, false)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Relay, websocket, true)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
