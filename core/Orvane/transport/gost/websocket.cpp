#include "transport/gost/websocket.h"

#include <cctype>

#include "transport/websocket/websocket.h"

namespace orvane::transport::gost {


namespace {
std::map<std::string, std::vector<std::string>> HeaderSet(const Option& opt) {
  std::map<std::string, std::vector<std::string>> h;
  for (const auto& [k, v] : opt.headers) h[CanonicalHeaderKey(k)].push_back(v);
  return h;
}
}  // namespace

std::string GostTLSServerName(const Option& opt) {
  auto h = HeaderSet(opt);
  if (auto it = h.find("Host"); it != h.end() && !it->second.empty()) return it->second.front();
  return opt.host;
}

Task<Result<net::ConnPtr>> NewGostWebsocket(const context::Context& ctx, net::ConnPtr c,
                                            const Option& opt) {
  websocket::WebsocketConfig cfg;
  cfg.host = opt.host;
  cfg.port = opt.port;
  cfg.path = opt.path;
  cfg.headers = HeaderSet(opt);
  cfg.clock = opt.clock;
  net::ConnPtr conn = c;
  if (opt.tls) {
    if (!opt.tls_layer) co_return Fail(Error::New("gost websocket: no TLS layer"));
    auto t = co_await opt.tls_layer(ctx, conn, GostTLSServerName(opt));
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  // (The TLS step is done here, below the upgrade, so the WebSocket itself runs in the clear.)
  auto ws = co_await websocket::StreamWebsocketConn(ctx, conn, std::move(cfg));
  if (!ws) co_return Fail(ws.error());
  if (!opt.mux) co_return std::move(*ws);
  co_return co_await NewMuxConn(std::move(*ws), ctx.Clock());
}

}  // namespace orvane::transport::gost
