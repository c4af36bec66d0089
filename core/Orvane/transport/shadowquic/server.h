// The ShadowQUIC server on one UDP socket: JLS-authenticated QUIC connections (a client that
// proves no user is passed on to the upstream by the QUIC listener), whose streams carry TCP
// connections to the TCP handler, UDP associations whose packets go to the UDP handler, and
// extension requests answered in place (connection statistics, the Brutal negotiation).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "transport/quic/endpoint/connection.h"
#include "transport/shadowquic/association.h"
#include "transport/shadowquic/conn_state.h"
#include "transport/shadowquic/quic_setup.h"

namespace orvane::transport::shadowquic {

// One packet of an association, as the UDP handler gets it: WriteBack answers the client from
// the given source address over the same association.
class ServerUDPPacket {
 public:
  ServerUDPPacket(AssociationPtr assoc, ReceivedPacket p, net::NetAddrPtr source)
      : assoc_(std::move(assoc)), p_(std::move(p)), source_(std::move(source)) {}
  std::span<const uint8_t> Data() const { return dropped_ ? std::span<const uint8_t>() : p_.Payload(); }
  void Drop() {
    dropped_ = true;
    Bytes().swap(p_.data);
  }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr);
  // The association's source address (network "shadowquic", one per association).
  const net::NetAddrPtr& LocalAddr() const { return source_; }
  // The QUIC connection's local address.
  net::NetAddrPtr InAddr() const { return assoc_->LocalAddr(); }
  const Addr& Target() const { return p_.socks; }

 private:
  AssociationPtr assoc_;
  ReceivedPacket p_;
  net::NetAddrPtr source_;
  bool dropped_ = false;
};
using ServerUDPPacketPtr = std::shared_ptr<ServerUDPPacket>;

struct ServerOption {
  // Takes over a TCP connection to target; on success it owns the connection. user: the JLS user.
  std::function<Status(net::ConnPtr conn, Addr target, std::string user)> handle_tcp;
  // Takes one UDP packet for target.
  std::function<void(Addr target, ServerUDPPacketPtr packet, std::string user)> handle_udp;
  // The QUIC settings of each accepted connection (TLS with the JLS users among them).
  std::function<quic::endpoint::ServerOptions()> quic_options;
  // Where clients that prove no user go.
  std::shared_ptr<const quic::endpoint::JlsUpstream> jls_upstream;
  std::string congestion_controller;
  BrutalServerSettings brutal;
  clock::ClockPtr clock;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens on pc (which stays the caller's).
  static Result<std::shared_ptr<Server>> New(std::shared_ptr<const ServerOption> option, net::PacketConnPtr pc);
  // Accepts connections until the listener fails; after Close, the closed-connection error.
  Task<Status> Serve();
  Status Close();
  // Serves one connection already made (Serve does this for each accepted one): its controller
  // by name, its state, its streams until it ends. On the connection's executor.
  Task<void> ServeConnection(quic::ConnectionPtr conn);
  // A server without a listener of its own, for connections made elsewhere.
  static std::shared_ptr<Server> ForConnections(std::shared_ptr<const ServerOption> option);

 private:
  Server(std::shared_ptr<const ServerOption> option, net::PacketConnPtr pc)
      : option_(std::move(option)), pc_(std::move(pc)) {}
  Task<void> HandleConnection(ConnStatePtr st);
  Task<void> HandleStream(ConnStatePtr st, quic::StreamPtr s);
  Task<void> HandleExtension(ConnStatePtr st, std::shared_ptr<StreamConn> conn);
  Task<void> HandleAssociation(AssociationPtr assoc, std::string user);

  std::shared_ptr<const ServerOption> option_;
  net::PacketConnPtr pc_;
  std::shared_ptr<quic::endpoint::Listener> listener_;
};
using ServerPtr = std::shared_ptr<Server>;

// The statistics the extension returns: packets lost and sent, the path's datagram size, and the
// smoothed round-trip time in milliseconds (the latest while no smoothed one is known).
struct ConnStats {
  uint64_t lost = 0, sent = 0;
  uint16_t mtu = 0;
  double rtt_ms = 0;
};
ConnStats ShadowQUICConnStats(const quic::Connection& c);

}  // namespace orvane::transport::shadowquic
