// The VMess server: VMess streams on every TCP address of its record, optionally behind
// certificate TLS and HTTP carriers (a websocket route at the record's path, a gRPC service, or
// both on one socket) or mKCP carried in HTTP requests
// (mekya: every connection is HTTP, and the mKCP connections of all its sessions are served), each request handed to the tunnel
// through the server-handler bridge (TCP as a stream, UDP as a datagram session: to the header's
// one destination, or, to the packet-address marker, each datagram to its own).
//
// A client that does not send its whole request header within the handshake deadline is closed;
// a header that does not authenticate gets no answer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/bridge/bridge.h"
#include "listener/camouflage/camouflage.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"
#include "transport/mekya/server.h"
#include "transport/mkcp/conn.h"
#include "transport/vmess/server.h"

namespace orvane::listener::vmess {

using adapter::inbound::Additions;

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::string_view kPacketAddrMarker = "sp.packet-addr.v2fly.arpa";

// The control connections of TLSMirror connection enrolment (tlsmirror-config with
// connection-enrolment): TCP requests to host port 80, the host compared ignoring case, are
// answered by the enrolment server instead of reaching the tunnel.
struct EnrolmentRoute {
  std::string host;         // the pseudo host of the primary key
  std::string primary_key;  // the key's text
};
using EnrolmentRoutePtr = std::shared_ptr<const EnrolmentRoute>;
// The route of the settings; null without connection-enrolment or when the key does not decode.
EnrolmentRoutePtr EnrolmentRouteOf(const config::TLSMirrorSettings& s);
// Whether a request's destination is the route's pseudo host on port 80.
bool IsEnrolmentTarget(const EnrolmentRoute& r, const netip::SocksAddr& dst);

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-VMESS".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const config::VmessServer& cfg,
                                               constant::TunnelPtr tunnel, Additions additions,
                                               std::chrono::milliseconds handshake_timeout =
                                                   kHandshakeTimeout);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }
  const config::VmessServer& Record() const { return config_; }

 private:
  Listener() = default;
  Status ServeMKCP(const Env& env, const adapter::inbound::ListenConfig& lc,
                   const AuthServer& acfg, transport::vmess::ServerPtr server,
                   const std::string& ws_path, bridge::ListenerHandlerPtr handler,
                   const Additions& additions, std::chrono::milliseconds handshake_timeout,
                   const camouflage::Layer& cam, EnrolmentRoutePtr enrolment);
  config::VmessServer config_;
  std::vector<stream::ListenerPtr> listeners_;
  // With mekya: the HTTP handler of every listener and the source of its mKCP connections.
  std::shared_ptr<transport::mekya::Listener> mekya_;
  // With mkcp-config: one mKCP listener per address, and the UDP addresses they serve.
  std::vector<std::pair<transport::mkcp::ListenerPtr, net::Executor>> mkcp_;
  std::vector<net::NetAddrPtr> mkcp_addrs_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// Serves one accepted stream (after TLS): the websocket upgrade when ws_path is set, the VMess
// header, then the bridge (or, for the route's pseudo host, the enrolment server). Exposed for
// the fuzz target and tests.
net::Task<void> HandleConn(net::ConnPtr conn, transport::vmess::ServerPtr server,
                           std::string ws_path, bridge::ListenerHandlerPtr handler,
                           Additions additions, clock::ClockPtr clock,
                           std::chrono::milliseconds handshake_timeout,
                           EnrolmentRoutePtr enrolment = nullptr);

struct VmessURL {
  std::string listen;
  std::string username;
  std::string uuid;
};
// "vmess://name:uuid@host:port".
Result<VmessURL> ParseVmessURL(std::string_view text);

// The settings as the server would take them: combinations it cannot run (mekya with mKCP or a
// carrier, client authentication without a certificate, more than one security layer, a TCP-only
// camouflage over mKCP) are refused with the reason.
Status CheckServer(const config::VmessServer& cfg);

}  // namespace orvane::listener::vmess
