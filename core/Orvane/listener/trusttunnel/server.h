// The TrustTunnel server inbound: on every address of its record, TLS with the record's
// certificate and the TrustTunnel service behind it (HTTP/1.1 and HTTP/2 CONNECT). Streams and
// UDP associations go to the tunnel through the server-handler bridge, tagged with the user whose
// credentials the request carried.
//
// The record's `network` entries choose the transports: one beginning with "tcp" (any case), the
// default, serves over TLS on TCP; one beginning with "udp" serves HTTP/3 over QUIC (ALPN "h3",
// 0-RTT accepted, the record's congestion controller) on a UDP socket at the same address.
//
// Close stops accepting, then shuts the service down gracefully: idle connections close at once,
// the others when their requests end, and all of them after at most 5 s.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/stream/stream.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/trusttunnel/server.h"

namespace orvane::listener::trusttunnel {

// How long a TCP client has for its TLS handshake and the HTTP/2 client preface.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

using adapter::inbound::Additions;

// The settings record the server takes; its text form is its JSON text.
struct TrustTunnelServer {
  bool enable = false;
  std::string listen;
  std::map<std::string, std::string> users;  // user name -> password
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::vector<std::string> network;
  std::string congestion_controller;
  int64_t cwnd = 0;
  std::string bbr_profile;
  std::string String() const;
};

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-TRUSTTUNNEL".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const TrustTunnelServer& cfg,
                                               constant::TunnelPtr tunnel, Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }
  const transport::trusttunnel::ServicePtr& Service() const { return service_; }

 private:
  Listener() = default;
  TrustTunnelServer config_;
  transport::trusttunnel::ServicePtr service_;
  std::vector<stream::ListenerPtr> listeners_;
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<std::shared_ptr<transport::quic::endpoint::Listener>> quic_;
  net::Executor ex_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// The settings as the server would take them: no certificate, or a network list that names
// neither tcp nor udp, is refused with the reason.
Status CheckServer(const TrustTunnelServer& cfg);

}  // namespace orvane::listener::trusttunnel
