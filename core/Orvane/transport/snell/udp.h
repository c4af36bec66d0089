// Snell UDP relaying: after the UDP request every datagram travels as one chunk (version 3) or
// one frame (version 4) of the stream, with a small address header.
//
// Client to server: 1, host length h, then the host and port (h > 0) or an IP version byte (4 or
// 6) with the address and port (h = 0), then the payload. Server to client: the IP version byte,
// the source address and port, then the payload. Each datagram, header included, fits in 16,383
// bytes.
#pragma once

#include <optional>
#include <string>

#include "common/async/async.h"
#include "common/netip/netip.h"
#include "transport/snell/snell.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::snell {

// One request datagram to addr (SOCKS form) on w, as one frame when w offers that.
net::Task<Result<size_t>> WritePacket(net::Conn& w, const netip::SocksAddr& addr,
                                      std::span<const uint8_t> payload);

struct PacketRead {
  net::NetAddrPtr addr;  // the payload's source
  size_t n = 0;          // bytes copied into the caller's buffer (cut to its size)
};
// One response datagram from r.
net::Task<Result<PacketRead>> ReadPacket(net::Conn& r, std::span<uint8_t> b);

struct UDPRequest {
  std::string host;               // set for a request by name
  std::optional<netip::Addr> ip;  // set for a request by address (IPv4-mapped made IPv4)
  uint16_t port = 0;
  std::span<const uint8_t> payload;  // inside the datagram
};
// The server's reading of one request datagram.
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> d);
// One response datagram from src (an IP address) on w.
net::Task<Result<size_t>> WritePacketResponse(net::Conn& w, const net::NetAddrPtr& src,
                                              std::span<const uint8_t> payload);

// The client's packet connection over a stream that carried the UDP request. Datagram reads and
// writes are each serialised, so one datagram is one read and one write.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(SnellPtr conn) : conn_(std::move(conn)) {}
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Status Close() override { return conn_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  const SnellPtr& Stream() const { return conn_; }

 private:
  SnellPtr conn_;
  async::Mutex rmu_, wmu_;
};

}  // namespace orvane::transport::snell
