// The layers of this build. A new transport or camouflage layer adds its file and one line here.
#include "adapter/outbound/stack/stack.h"
#include "adapter/outbound/stack/websocket_layer.h"

namespace orvane::adapter::outbound::stack {

namespace {

// "tcp": the carrier as it is.
Task<Result<net::ConnPtr>> Plain(const context::Context&, net::ConnPtr conn, const Stack&) {
  co_return conn;
}

// "tls": the plain TLS client with the engine's trust pool and the certificate keys.
Task<Result<net::ConnPtr>> PlainTLS(const context::Context& ctx, net::ConnPtr conn,
                                    const Stack& s) {
  return TLSClientLayer(ctx, std::move(conn), s.TLSConfig(), s.Settings().addr);
}

}  // namespace

LayerRegistry BuiltLayers() {
  LayerRegistry r;
  r.Register("tcp", Plain);
  r.Register("tls", PlainTLS);
  r.Register("ws", WebsocketLayer);
  return r;
}

}  // namespace orvane::adapter::outbound::stack
