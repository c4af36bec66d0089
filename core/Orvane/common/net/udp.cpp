/*
 * Opens and binds a UDP socket and turns each asynchronous receive or send on it into a Result,
 * under a deadline and cancellation. Reads go through rd_ and writes through wr_: Begin supplies
 * the cancellation slot for one operation, and End, called right after the wait, gives the reason
 * it was stopped. OpFailure combines that reason, the error code and closed_ into one error. Once
 * Close has set closed_, newly started reads and writes fail before they reach the socket.
 */
#include "common/net/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::net {

namespace {
using asio::ip::udp;
// A failure comes back as the error code in the tuple instead of being thrown, so the End call
// after each wait is reached on failure too.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

Result<std::shared_ptr<UDPConn>> UDPConn::Listen(const Executor& ex, const netip::AddrPort& addr,
                                                 clock::ClockPtr clock) {
  udp::socket s(ex);
  boost::system::error_code ec;
  auto ep = addr.ToUdp();
  NetAddrPtr want = netip::UDPAddrFrom(addr);
  if (s.open(ep.protocol(), ec); ec) {
    return Fail(OpError("listen", "udp", nullptr, want, SysError("socket", ec)));
  }
  if (s.bind(ep, ec); ec) return Fail(OpError("listen", "udp", nullptr, want, SysError("bind", ec)));
  return New(std::move(s), std::move(clock));
}

std::shared_ptr<UDPConn> UDPConn::New(udp::socket s, clock::ClockPtr clock) {
  // The object must be owned by a shared_ptr, because Close and the deadline setters call
  // shared_from_this.
  return std::shared_ptr<UDPConn>(new UDPConn(std::move(s), std::move(clock)));
}

// ex_ is read from s before s is moved into sock_. This relies on ex_ being declared ahead of
// sock_, since members are initialized in declaration order.
UDPConn::UDPConn(udp::socket s, clock::ClockPtr clock)
    : ex_(s.get_executor()), sock_(std::move(s)), rd_(ex_, clock), wr_(ex_, std::move(clock)) {
  boost::system::error_code ec;
  auto l = sock_.local_endpoint(ec);
  // After binding to port 0 this holds the port the system chose; it stays null if the query
  // fails.
  if (!ec) laddr_ = netip::UDPAddrFrom(netip::AddrPort::FromUdp(l));
}

Error UDPConn::OpFailure(std::string_view op, const boost::system::error_code& ec,
                         OpDeadline::Reason why, const NetAddrPtr& addr) const {
  Error inner;
  // closed_ is tested first: closing a socket also aborts its waiting operations, and their code
  // alone would be reported as a cancellation.
  if (closed_.load()) {
    inner = ErrClosed();
  } else if (why == OpDeadline::Reason::kDeadline) {
    inner = ErrDeadlineExceeded();
  } else if (why == OpDeadline::Reason::kCanceled || ec == asio::error::operation_aborted) {
    inner = ErrCanceled();
  } else {
    inner = SysError(op == "read" ? "recvfrom" : "sendto", ec);
  }
  return OpError(op, "udp", laddr_, addr, inner);
}

Task<Result<ReadFromResult>> UDPConn::ReadFrom(std::span<uint8_t> b) {
  if (closed_.load()) co_return Fail(OpError("read", "udp", laddr_, nullptr, ErrClosed()));
  if (rd_.Expired()) {
    co_return Fail(OpError("read", "udp", laddr_, nullptr, ErrDeadlineExceeded()));
  }
  udp::endpoint from;
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  auto [ec, n] = co_await sock_.async_receive_from(
      asio::buffer(b.data(), b.size()), from,
      asio::bind_cancellation_slot(rd_.Begin(outer), kTuple));
  auto why = rd_.End();
  if (ec) co_return Fail(OpFailure("read", ec, why, nullptr));
  co_return ReadFromResult{n, netip::UDPAddrFrom(netip::AddrPort::FromUdp(from))};
}

Task<Result<size_t>> UDPConn::WriteTo(std::span<const uint8_t> b, const NetAddr& addr) {
  auto ap = addr.GetAddrPort();
  NetAddrPtr to = ap ? netip::UDPAddrFrom(*ap) : nullptr;
  if (closed_.load()) co_return Fail(OpError("write", "udp", laddr_, to, ErrClosed()));
  if (!ap || !ap->IsValid()) {
    co_return Fail(OpError("write", "udp", laddr_, to,
                           SysError("", std::make_error_code(std::errc::invalid_argument))));
  }
  if (wr_.Expired()) co_return Fail(OpError("write", "udp", laddr_, to, ErrDeadlineExceeded()));
  udp::endpoint ep = ap->ToUdp();
  // A dual-stack IPv6 socket reaches IPv4 peers through their mapped form.
  if (ep.address().is_v4() && laddr_ && laddr_->GetAddrPort()->addr().Is6()) {
    ep = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()),
                       ep.port());
  }
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  auto [ec, n] = co_await sock_.async_send_to(asio::buffer(b.data(), b.size()), ep,
                                              asio::bind_cancellation_slot(wr_.Begin(outer), kTuple));
  auto why = wr_.End();
  if (ec) co_return Fail(OpFailure("write", ec, why, to));
  co_return n;
}

Status UDPConn::Close() {
  // exchange lets one caller through; a repeated or concurrent Close gets the closed error.
  if (closed_.exchange(true)) return Fail(OpError("close", "udp", laddr_, nullptr, ErrClosed()));
  CloseSocketOn(shared_from_this(), &UDPConn::sock_);
  return Ok();
}

Status UDPConn::SetReadDeadline(TimePoint t) {
  return SetOpDeadline(shared_from_this(), &UDPConn::rd_, t);
}

Status UDPConn::SetWriteDeadline(TimePoint t) {
  return SetOpDeadline(shared_from_this(), &UDPConn::wr_, t);
}

}  // namespace orvane::net
