// UDP sockets as packet connections.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "common/net/conn.h"
#include "common/net/op_deadline.h"
#include "common/netip/netip.h"

namespace orvane::net {

class UDPConn final : public PacketConn, public std::enable_shared_from_this<UDPConn> {
 public:
  // Binds a UDP socket to addr (port 0 picks a free one) on ex.
  // Deadlines are points on clock.
  static Result<std::shared_ptr<UDPConn>> Listen(const Executor& ex, const netip::AddrPort& addr,
                                                 clock::ClockPtr clock);
  static std::shared_ptr<UDPConn> New(asio::ip::udp::socket s,
                                      clock::ClockPtr clock);

  asio::ip::udp::socket& Socket() { return sock_; }
  netip::AddrPort LocalAddrPort() const { return *laddr_->GetAddrPort(); }
  // The clock its deadlines are points on.
  const clock::ClockPtr& Clock() const { return rd_.Clock(); }

  // PacketConn
  Executor GetExecutor() const override { return ex_; }
  Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const NetAddr& addr) override;
  Status Close() override;
  NetAddrPtr LocalAddr() const override { return laddr_; }
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;

 private:
  UDPConn(asio::ip::udp::socket s, clock::ClockPtr clock);
  Error OpFailure(std::string_view op, const boost::system::error_code& ec, OpDeadline::Reason why,
                  const NetAddrPtr& addr) const;

  Executor ex_;
  asio::ip::udp::socket sock_;
  OpDeadline rd_, wr_;
  NetAddrPtr laddr_;
  std::atomic<bool> closed_{false};
};

}  // namespace orvane::net
