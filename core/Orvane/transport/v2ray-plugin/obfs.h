// The websocket plugin for Shadowsocks streams, client side: every connection to the server is
// upgraded to WebSocket and the cipher stream runs in its binary frames.
// With TLS on, the websocket runs its own TLS step (ALPN "http/1.1", server name the Host header or
// the host), or the caller's TLS layer runs below the upgrade. With mux on, the stream is framed as one session of the mux frame format, which the
// plugin's server side expects; its close sends the session's end frame within one second and then
// closes the websocket.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/httputils/httputils.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "component/ca/ca.h"

namespace orvane::transport::v2rayplugin {

struct Option {
  std::string host;
  std::string port;
  std::string path;
  std::map<std::string, std::string> headers;  // one value each
  bool tls = false;
  // The TLS keys (with tls): certificate checks and the client key pair.
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string fingerprint;  // certificate pin
  std::string certificate, private_key;
  component::ca::TrustStorePtr trust;  // required with tls (unless tls_config is given)
  constant::path::RecordPtr paths;     // null: inline certificates only
  // The completed TLS settings; null: made from the keys above by NewV2rayObfs.
  std::shared_ptr<const component::ca::ClientConfig> tls_config;
  // Puts TLS on the connection in place of the websocket's own TLS step (an encrypted client
  // hello needs the engine's own client); the upgrade then runs inside it. Null: the websocket's
  // step with tls_config.
  std::function<net::Task<Result<net::ConnPtr>>(const context::Context& ctx, net::ConnPtr c)>
      tls_layer;
  bool mux = false;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
  clock::ClockPtr clock;  // required: NewV2rayObfs refuses without it
};

// The TLS client settings of opt: server name the "Host" header or host, ALPN "http/1.1", checks
// and key pair completed with the engine's certificate rules.
Result<std::shared_ptr<const component::ca::ClientConfig>> TLSConfig(const Option& opt);

using httputils::CanonicalHeaderKey;

// One mux session over a WebSocket connection: the new-session frame goes out with the first
// write; every write is a keep frame (split at 65535 bytes, the largest a frame can carry);
// reads return the data of keep frames and pass over keep-alive and empty frames.
class Mux final : public net::ForwardingConn, public std::enable_shared_from_this<Mux> {
 public:
  explicit Mux(net::ConnPtr ws, clock::ClockPtr clock);
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Sends the end frame (bounded by one second: a stalled peer does not hold the close) and then
  // closes the websocket; always succeeds.
  Status Close() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  net::Task<Status> ReadFull(std::span<uint8_t> b);
  clock::ClockPtr clock_;
  std::vector<uint8_t> out_;
  uint8_t id_[2] = {0, 0};
  size_t remain_ = 0;
  std::atomic<bool> closed_{false};  // Close may come from any thread
};

// How long the end frame may take on close.
inline constexpr auto kMuxCloseTimeout = std::chrono::seconds(1);

// Upgrades c under ctx; c is left to the caller on failure.
net::Task<Result<net::ConnPtr>> NewV2rayObfs(const context::Context& ctx, net::ConnPtr c,
                                             Option opt);

}  // namespace orvane::transport::v2rayplugin
