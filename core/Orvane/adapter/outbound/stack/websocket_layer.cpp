#include "adapter/outbound/stack/websocket_layer.h"

#include "transport/v2ray-plugin/obfs.h"

namespace orvane::adapter::outbound::stack {

namespace {

// Splits "host:port" or "[v6]:port".
std::pair<std::string, std::string> SplitHostPort(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, addr.substr(colon + 1)};
}

}  // namespace

transport::websocket::WebsocketConfig WebsocketSettings(const Stack& s) {
  const WSOptions& o = s.Net().ws_opts;
  transport::websocket::WebsocketConfig cfg;
  std::tie(cfg.host, cfg.port) = SplitHostPort(s.Settings().addr);
  cfg.path = o.path;
  for (const auto& [name, value] : o.headers) {
    cfg.headers[transport::v2rayplugin::CanonicalHeaderKey(name)].push_back(value);
  }
  cfg.max_early_data = o.max_early_data;
  cfg.early_data_header_name = o.early_data_header_name;
  cfg.v2ray_http_upgrade = o.v2ray_http_upgrade;
  cfg.v2ray_http_upgrade_fast_open = o.v2ray_http_upgrade_fast_open;
  cfg.clock = s.Clock();
  return cfg;
}

Task<Result<net::ConnPtr>> WebsocketLayer(const context::Context& ctx, net::ConnPtr conn,
                                          const Stack& s) {
  return transport::websocket::StreamWebsocketConn(ctx, std::move(conn), WebsocketSettings(s));
}

}  // namespace orvane::adapter::outbound::stack
