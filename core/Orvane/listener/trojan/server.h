// The Trojan server: Trojan streams on every TCP address of its record, behind certificate TLS (or,
// when the record allows it, a Shadowsocks layer or nothing) and HTTP carriers (a websocket route,
// a gRPC service, or both on one socket), each request handed to the tunnel through the
// server-handler bridge. CONNECT becomes a stream, UDP ASSOCIATE a datagram session whose frames
// may name IP addresses or domain names, and the multiplexing command (0x7F) an smux session whose
// streams each start with one more command and address (no line end); sessions do not nest.
//
// A stream whose key is unknown is closed without an answer. A client that does not send its whole
// request within the handshake deadline is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/bridge/bridge.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"
#include "transport/shadowsocks/core/cipher.h"

namespace orvane::listener::trojan {

using adapter::inbound::Additions;

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr uint8_t kCommandMux = 0x7f;

// What one accepted stream is checked against.
struct Keys {
  std::map<std::string, std::string, std::less<>> users;  // key (hex SHA-224) -> user name
  transport::shadowsocks::core::CipherPtr cipher;         // the Shadowsocks layer, or null
};

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-TROJAN".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const config::TrojanServer& cfg,
                                               constant::TunnelPtr tunnel, Additions additions,
                                               std::chrono::milliseconds handshake_timeout =
                                                   kHandshakeTimeout);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  config::TrojanServer config_;
  std::vector<stream::ListenerPtr> listeners_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// Serves one accepted stream to its end. Exposed for the fuzz target and tests.
net::Task<void> HandleConn(net::ConnPtr conn, std::shared_ptr<const Keys> keys,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout);

// The settings as the server would take them: an unusable Shadowsocks layer, client
// authentication without a certificate, more than one security layer or nothing in front of
// plain Trojan are refused with the reason.
Status CheckServer(const config::TrojanServer& cfg);

}  // namespace orvane::listener::trojan
