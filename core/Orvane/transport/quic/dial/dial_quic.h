// Opening a client QUIC connection through the engine's dialer, so that the proxy chain, interface
// binding, routing mark, resolution and address racing apply to QUIC as they apply to stream
// connections. The UDP socket comes from the caller's packet dialer; the QUIC connection is ours
// (transport/quic/endpoint).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "component/dialer/dialer.h"
#include "component/tls/client/client.h"
#include "transport/quic/api/quic.h"
#include "transport/quic/dial/congestion_selector.h"
#include "transport/quic/endpoint/core.h"

namespace orvane::transport::quic::dial {

struct DialQuicOption {
  bool Early = false;          // dial with 0-RTT early data allowed (returns before the handshake)
  int ConnectionIDLength = 0;  // of the connection IDs this endpoint chooses; 0: the default
};

// Opens the packet connection of one dial, directly or through a proxy chain.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                             const std::string& network,
                                                             const std::string& address,
                                                             const netip::AddrPort& raddr) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

struct QuicDial {
  net::PacketConnPtr pc;
  quic::ConnectionPtr conn;
};

// Dials address ("host:port", the host possibly a name) through a dialer built from
// dialer_options, whose own net dialer (if any) is replaced by the QUIC dial step. Errors of the
// step that failed come back unchanged; the socket of a failed dial is closed. The caller owns
// both results.
net::Task<Result<QuicDial>> DialQuic(const context::Context& ctx, const std::string& address,
                                     std::vector<component::dialer::Option> dialer_options,
                                     PacketDialerPtr packet_dialer,
                                     std::shared_ptr<const component::tls::client::Config> tls,
                                     quic::endpoint::ClientOptions quic_config,
                                     DialQuicOption option);

// Replaces conn's congestion controller by the one name selects (congestion_selector.h) with cwnd
// packets as the BBR senders' initial window (0: 32) and configured_packet_size as the connection's
// initial packet size (0: 1280). An unknown name leaves the current controller; so do the BBR
// names until those senders are built.
void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbr_profile, ByteCount configured_packet_size = 0);

// What travels through the engine's dialer for one QUIC dial: the connection and its socket. Close
// closes both (the connection with code 0 and no reason first, whose result it returns); reading,
// writing and deadlines are programming errors that end the process.
class QuicNetConn final : public net::Conn {
 public:
  QuicNetConn(quic::ConnectionPtr conn, net::PacketConnPtr pc)
      : conn_(std::move(conn)), pc_(std::move(pc)) {}
  const quic::ConnectionPtr& Connection() const { return conn_; }
  const net::PacketConnPtr& PacketConn() const { return pc_; }

  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::TimePoint t) override;
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;

 private:
  quic::ConnectionPtr conn_;
  net::PacketConnPtr pc_;
};

}  // namespace orvane::transport::quic::dial
