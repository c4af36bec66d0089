// The VLESS server: VLESS requests on every TCP address of its record, optionally behind
// certificate TLS, the VLESS Encryption layer (`decryption`) and HTTP carriers (a websocket route
// at the record's path, a gRPC service, XHTTP; XHTTP takes the requests it does not serve to the
// gRPC service), each request handed to the tunnel through the server-handler
// bridge: TCP as a stream (with the Vision flow when the request asks for it and the user allows
// it), UDP as a datagram session to the request's one destination.
//
// A client that does not complete its request header (and the decryption handshake) within the
// handshake deadline is closed; a request that is malformed or names an unknown user gets no
// answer.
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
#include "listener/carrier/carrier.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"
#include "transport/vless/encryption/server.h"
#include "transport/vless/vless.h"
#include "transport/xhttp/server.h"

namespace orvane::listener::vless {

using adapter::inbound::Additions;
namespace vl = transport::vless;

inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// Reads one request header: version, user id, addons, command and (except for the multiplexer)
// the destination, in that order, exactly its bytes. Errors: "unknown version: N" and the read and
// addons decoding errors; an unknown address type fails the read.
net::Task<Result<vl::Request>> ReadRequest(net::Conn& c);

// The user table and the dispatch of one request.
class Service {
 public:
  explicit Service(bridge::ListenerHandlerPtr handler) : handler_(std::move(handler)) {}
  // Entries at one index describe one user. A UUID text that is not a UUID maps to the version-5
  // UUID of the text; a later user with the same id replaces an earlier one; users that share a
  // name share the flow of the last of them.
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                   const std::vector<std::string>& flows);
  // Reads the request from conn and hands the stream to the handler; returns the handler's
  // result or the request's error.
  net::Task<Status> NewConnection(bridge::ConnContext ctx, net::ConnPtr conn,
                                  bridge::ConnMetadata m) const;

 private:
  bridge::ListenerHandlerPtr handler_;
  std::map<vl::Uuid, std::string> user_map_;
  std::map<std::string, std::string> user_flow_;
};
using ServicePtr = std::shared_ptr<const Service>;

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-VLESS".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const config::VlessServer& cfg,
                                               constant::TunnelPtr tunnel, Additions additions,
                                               std::chrono::milliseconds handshake_timeout =
                                                   kHandshakeTimeout);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }
  const config::VlessServer& Record() const { return config_; }

 private:
  Listener() = default;
  config::VlessServer config_;
  std::vector<stream::ListenerPtr> listeners_;
  transport::vless::encryption::ServerInstancePtr decryption_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// Serves one carried stream (after TLS and the HTTP carrier): the decryption handshake when one
// is configured, the request, then the bridge. Exposed for the fuzz target and tests.
// The TLS ALPN list of the HTTP carriers: theirs (see carrier::Alpn), and with XHTTP "http/1.1"
// and then "h2" put in front when missing.
std::vector<std::string> Alpn(const carrier::Config& carriers, bool xhttp);

// The settings as the server would take them: client authentication without a certificate, more
// than one security layer, an unknown XHTTP mode or nothing in front of plain VLESS are refused
// with the reason.
Status CheckServer(const config::VlessServer& cfg);

net::Task<void> HandleConn(net::ConnPtr conn, ServicePtr service,
                           transport::vless::encryption::ServerInstancePtr decryption,
                           Additions additions, clock::ClockPtr clock,
                           std::chrono::milliseconds handshake_timeout);

}  // namespace orvane::listener::vless
