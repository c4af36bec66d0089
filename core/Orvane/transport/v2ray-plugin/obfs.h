// The websocket plugin for Shadowsocks streams, client side: every connection to the server is
// upgraded to WebSocket and the cipher stream runs in its binary frames.
// Not in this build: the TLS step and the mux session framing; an option that asks for either is
// refused with an error that names it, before anything is sent.
#pragma once

#include <map>
#include <string>

#include "common/net/conn.h"

namespace orvane::transport::v2rayplugin {

struct Option {
  std::string host;
  std::string port;
  std::string path;
  std::map<std::string, std::string> headers;  // one value each
  bool tls = false;
  bool mux = false;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
};

// The canonical form of a header name: first letter and letters after '-' upper case, the rest
// lower case.
std::string CanonicalHeaderKey(std::string_view name);

// Upgrades c; c is left to the caller on failure.
net::Task<Result<net::ConnPtr>> NewV2rayObfs(net::ConnPtr c, Option opt);

}  // namespace orvane::transport::v2rayplugin
