// The bridge between the protocol servers and the tunnel. A server inbound describes each accepted
// stream or datagram session by its source and destination; the ListenerHandler turns that into
// the engine's connection record (the inbound's type, its additions, the connection's own
// additions and user) and hands it to the tunnel.
//
// Datagram sessions: every session gets a fresh UUID as the key under which the tunnel keeps its
// UDP relay, so two sessions of one client (or of two listeners) never share a relay. Replies go
// back through the session's writer; once the session has ended, a reply fails with
// "writeBack to closed connection".
//
// Four reserved destination names ask the server to unwrap something instead of dialling out (two
// multiplexers, UDP over TCP in two versions). UDP over TCP and the stream multiplexer (smux,
// yamux, h2mux) and the VMess multiplexer are served.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/inbound/inbound.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "constant/inbound_type.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "common/netip/socks_addr.h"

namespace orvane::listener::bridge {

using adapter::inbound::Additions;
using net::Task;

inline constexpr std::string_view kMuxMarker = "sp.mux.sing-box.arpa";
inline constexpr std::string_view kVmessMuxMarker = "v1.mux.cool";
inline constexpr std::string_view kUoTV1Marker = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTV2Marker = "sp.v2.udp-over-tcp.arpa";

struct ListenerConfig {
  constant::TunnelPtr tunnel;
  constant::Type type = constant::Type::kShadowsocks;
  Additions additions;
  std::chrono::nanoseconds udp_timeout{0};  // not read
  config::MuxOption mux_option;
  clock::ClockPtr clock;  // the multiplexer's; a carrier is refused without one
};

// What a server knows about one connection besides its addresses.
struct ConnContext {
  Additions additions;                 // after the handler's own
  netip::NetAddrPtr in_addr;           // the inbound side of datagram sessions (null: the conn's)
  std::optional<std::string> user;     // the authenticated user, when the protocol has one
};

// How a server describes a connection: the client's address and the requested destination.
struct ConnMetadata {
  std::string protocol;
  netip::NetAddrPtr source;
  netip::SocksAddr destination;
};

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig config);

  // Hands the stream to the tunnel and returns when the tunnel is done with it.
  Task<Status> NewConnection(const ConnContext& ctx, net::ConnPtr conn, const ConnMetadata& m);
  // Runs the datagram session to its end: every datagram read from pc goes to the tunnel under
  // the session's key, replies go back through pc. Returns the read error that ended it, or none
  // when that error only means the session is over.
  Task<Status> NewPacketConnection(const ConnContext& ctx, net::PacketConnPtr pc,
                                   const ConnMetadata& m);
  // A stream whose target a server read itself (as a SOCKS address).
  Task<void> HandleSocket(const netip::SocksAddr& target, net::ConnPtr conn, const Additions& adds);
  // A failure with nobody to report to.
  void NewError(const Error& err) const;

  static bool IsSpecialFqdn(std::string_view fqdn);
  Task<Status> ParseSpecialFqdn(const ConnContext& ctx, net::ConnPtr conn, const ConnMetadata& m);
  // Runs a multiplexed carrier: each of its streams comes back here as a connection of its own.
  Task<Status> ServeMux(const ConnContext& ctx, net::ConnPtr conn, const ConnMetadata& m);
  // Runs a VMess-family multiplexed session (the VMess and VLESS multiplexing command): each of
  // its sub-streams and sub-flows comes back here as a connection of its own.
  Task<Status> ServeVmessMux(const ConnContext& ctx, net::ConnPtr conn, const ConnMetadata& m);
  // A copy of this handler for another inbound type.
  std::shared_ptr<ListenerHandler> TypeMutation(constant::Type type) const;
  // Whether a read error only means that the session is over (closed, end of stream, deadline).
  static bool ShouldIgnorePacketError(const Error& err);

  const utils::UUID& HandlerId() const { return id_; }
  const ListenerConfig& Config() const { return config_; }

  // The metadata the tunnel gets for a stream or one datagram (exposed for tests).
  constant::MetadataPtr StreamMetadata(const ConnContext& ctx, const net::Conn& conn,
                                       const ConnMetadata& m) const;

 private:
  ListenerHandler() = default;
  Additions AllAdditions(const ConnContext& ctx) const;

  ListenerConfig config_;
  utils::UUID id_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// The writer of one datagram session, shared by all its packets; emptied when the session ends.
struct SessionWriter {
  std::mutex mu;
  net::PacketConnPtr pc;  // null once the session has ended
};

// One datagram of a session as the tunnel sees it.
class SessionPacket final : public constant::UDPPacket {
 public:
  SessionPacket(std::shared_ptr<SessionWriter> w, netip::NetAddrPtr r_addr,
                netip::NetAddrPtr l_addr, buf::Buffer data)
      : writer_(std::move(w)),
        r_addr_(std::move(r_addr)),
        l_addr_(std::move(l_addr)),
        data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override {
    return data_.IsEmpty() ? std::span<const uint8_t>() : data_.Bytes();
  }
  void Drop() override { data_.Release(); }
  netip::NetAddrPtr LocalAddr() const override { return r_addr_; }
  netip::NetAddrPtr InAddr() const override { return l_addr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const netip::NetAddrPtr& addr) override;

 private:
  std::shared_ptr<SessionWriter> writer_;
  netip::NetAddrPtr r_addr_;
  netip::NetAddrPtr l_addr_;
  buf::Buffer data_;
};

}  // namespace orvane::listener::bridge
