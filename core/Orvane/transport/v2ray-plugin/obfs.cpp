#include "transport/v2ray-plugin/obfs.h"

#include <cctype>

#include "transport/vmess/websocket.h"

namespace orvane::transport::v2rayplugin {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    const auto u = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = ch == '-';
  }
  return out;
}

net::Task<Result<net::ConnPtr>> NewV2rayObfs(net::ConnPtr c, Option opt) {
  if (opt.tls) co_return Fail(Error::New("v2ray-plugin: tls is not built in this engine"));
  if (opt.mux) {
    co_return Fail(Error::New("v2ray-plugin: mux is not built in this engine (set mux: false)"));
  }
  vmess::WebsocketConfig cfg;
  cfg.host = opt.host;
  cfg.port = opt.port;
  cfg.path = opt.path;
  for (const auto& [name, value] : opt.headers) cfg.headers[CanonicalHeaderKey(name)] = {value};
  cfg.v2ray_http_upgrade = opt.v2ray_http_upgrade;
  cfg.v2ray_http_upgrade_fast_open = opt.v2ray_http_upgrade_fast_open;
  auto upgrade = vmess::StreamWebsocketConn(std::move(c), std::move(cfg));
  co_return co_await std::move(upgrade);
}

}  // namespace orvane::transport::v2rayplugin
