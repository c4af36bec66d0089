// The websocket plugin for Shadowsocks streams, client side: every connection to the server is
// upgraded to WebSocket and the cipher stream runs in its binary frames.
// With mux on, the stream is framed as one session of the mux frame format, which the plugin's
// server side expects. Not in this build: the TLS step; an option that asks for it is refused with
// an error that names it, before anything is sent.
#pragma once

#include <map>
#include <string>
#include <vector>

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

// One mux session over a WebSocket connection: the new-session frame goes out with the first
// write; every write is a keep frame (split at 65535 bytes, the largest a frame can carry);
// reads return the data of keep frames and pass over keep-alive and empty frames.
class Mux final : public net::ForwardingConn {
 public:
  explicit Mux(net::ConnPtr ws);
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  net::Task<Status> ReadFull(std::span<uint8_t> b);
  std::vector<uint8_t> out_;
  uint8_t id_[2] = {0, 0};
  size_t remain_ = 0;
};

// Upgrades c; c is left to the caller on failure.
net::Task<Result<net::ConnPtr>> NewV2rayObfs(net::ConnPtr c, Option opt);

}  // namespace orvane::transport::v2rayplugin
