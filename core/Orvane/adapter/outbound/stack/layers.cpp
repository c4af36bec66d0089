// The layers of this build. A new transport or camouflage layer adds its file and one line here.
#include "adapter/outbound/stack/h2grpc.h"
#include "adapter/outbound/stack/stack.h"
#include "adapter/outbound/stack/websocket_layer.h"

namespace orvane::adapter::outbound::stack {

namespace {

// "tcp": the carrier as it is.
Task<Result<net::ConnPtr>> Plain(const context::Context&, net::ConnPtr conn, const Stack&) {
  co_return conn;
}

}  // namespace

LayerRegistry BuiltLayers() {
  LayerRegistry r;
  r.Register("tcp", Plain);
  // The mKCP session is already the raw connection: only the security layer runs over it.
  r.Register("kcp", Plain);
  r.Register("mkcp", Plain);
  r.Register("tls", TLSLayer);
  r.Register("reality", RealityLayer);
  r.Register("shadow-tls", ShadowTLSLayer);
  r.Register("restls", RestlsLayer);
  r.Register("jls", JLSLayer);
  r.Register("tlsmirror", TLSMirrorLayer);
  r.Register("ws", WebsocketLayer);
  r.Register("h2", H2Layer);
  r.Register("http", HTTPLayer);
  auto grpc = GrpcLayer();
  r.Register("grpc", std::move(grpc.layer), std::move(grpc.close));
  return r;
}

}  // namespace orvane::adapter::outbound::stack
