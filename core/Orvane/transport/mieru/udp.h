// Datagrams of a UDP association inside a mieru session. Each datagram is a SOCKS5 UDP
// request (RSV 2, FRAG 0, address, payload) wrapped as 0x00, length (2 bytes), the request, 0xFF
// and sent as ordinary session payload. Both sides use the same form.
#pragma once

#include <span>
#include <vector>

#include "common/net/conn.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::mieru {

using net::Task;

// The wrapped form of one datagram for addr.
Result<std::vector<uint8_t>> WrapDatagram(const netip::SocksAddr& addr,
                                          std::span<const uint8_t> payload);

struct Datagram {
  netip::SocksAddr addr;
  std::vector<uint8_t> payload;
};
// Reads one wrapped datagram from the session stream.
Task<Result<Datagram>> ReadDatagram(net::Conn& c);

// A packet connection over a session opened with the UDP-associate command.
class AssociatePacketConn final : public net::PacketConn {
 public:
  explicit AssociatePacketConn(net::ConnPtr session) : session_(std::move(session)) {}
  net::Executor GetExecutor() const override { return session_->GetExecutor(); }
  // A datagram longer than b is cut to b's size.
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Status Close() override { return session_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return session_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return session_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return session_->SetWriteDeadline(t); }

 private:
  net::ConnPtr session_;
};

}  // namespace orvane::transport::mieru
