#include "common/net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvane::net {

namespace {
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

NetAddrPtr Endpoint(const tcp::endpoint& ep) {
  return netip::TCPAddrFrom(netip::AddrPort::FromTcp(ep));
}
}  // namespace

std::shared_ptr<TCPConn> TCPConn::New(tcp::socket s, clock::ClockPtr clock) {
  return std::shared_ptr<TCPConn>(new TCPConn(std::move(s), std::move(clock)));
}

TCPConn::TCPConn(tcp::socket s, clock::ClockPtr clock)
    : ex_(s.get_executor()), sock_(std::move(s)), rd_(ex_, clock), wr_(ex_, clock) {
  boost::system::error_code ec;
  auto l = sock_.local_endpoint(ec);
  if (!ec) laddr_ = Endpoint(l);
  auto r = sock_.remote_endpoint(ec);
  if (!ec) raddr_ = Endpoint(r);
  sock_.set_option(tcp::no_delay(true), ec);
}

Error TCPConn::OpFailure(std::string_view op, const boost::system::error_code& ec,
                         OpDeadline::Reason why) const {
  Error inner;
  if (closed_.load()) {
    inner = ErrClosed();
  } else if (why == OpDeadline::Reason::kDeadline) {
    inner = ErrDeadlineExceeded();
  } else if (why == OpDeadline::Reason::kCanceled || ec == asio::error::operation_aborted) {
    inner = ErrCanceled();
  } else {
    inner = SysError(op, ec);
  }
  return OpError(op, "tcp", laddr_, raddr_, inner);
}

// Each operation holds the connection until it has ended: a caller may let go of it (or close
// it from another thread) while the operation waits on the socket.
Task<Result<size_t>> TCPConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  if (closed_.load()) co_return Fail(OpError("read", "tcp", laddr_, raddr_, ErrClosed()));
  if (read_err_) co_return Fail(read_err_);
  if (rd_.Expired()) {
    co_return Fail(OpError("read", "tcp", laddr_, raddr_, ErrDeadlineExceeded()));
  }
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  auto [ec, n] = co_await sock_.async_read_some(
      asio::buffer(b.data(), b.size()), asio::bind_cancellation_slot(rd_.Begin(outer), kTuple));
  auto why = rd_.End();
  if (!ec) co_return n;
  if (ec == asio::error::eof && !closed_.load()) {
    read_err_ = ErrEOF();
    co_return Fail(read_err_);
  }
  Error e = OpFailure("read", ec, why);
  if (why == OpDeadline::Reason::kNone && ec != asio::error::operation_aborted) read_err_ = e;
  co_return Fail(e);
}

Task<Result<size_t>> TCPConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (closed_.load()) co_return Fail(OpError("write", "tcp", laddr_, raddr_, ErrClosed()));
  if (write_err_) co_return Fail(write_err_);
  if (wr_.Expired()) {
    co_return Fail(OpError("write", "tcp", laddr_, raddr_, ErrDeadlineExceeded()));
  }
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  auto [ec, n] = co_await asio::async_write(
      sock_, asio::buffer(b.data(), b.size()),
      asio::bind_cancellation_slot(wr_.Begin(outer), kTuple));
  auto why = wr_.End();
  if (!ec) co_return n;
  Error e = OpFailure("write", ec, why);
  if (why == OpDeadline::Reason::kNone && ec != asio::error::operation_aborted) write_err_ = e;
  co_return Fail(e);
}

Status TCPConn::Close() {
  if (closed_.exchange(true)) return Fail(OpError("close", "tcp", laddr_, raddr_, ErrClosed()));
  CloseSocketOn(shared_from_this(), &TCPConn::sock_);
  return Ok();
}

Status TCPConn::SetReadDeadline(TimePoint t) {
  return SetOpDeadline(shared_from_this(), &TCPConn::rd_, t);
}

Status TCPConn::SetWriteDeadline(TimePoint t) {
  return SetOpDeadline(shared_from_this(), &TCPConn::wr_, t);
}

Task<Result<ConnPtr>> DialTCP(const context::Context& ctx, const netip::AddrPort& addr) {
  auto ex = co_await asio::this_coro::executor;
  NetAddrPtr raddr = netip::TCPAddrFrom(addr);
  auto dial = [](Executor ex, tcp::endpoint ep, NetAddrPtr raddr,
                 clock::ClockPtr clock) -> Task<Result<ConnPtr>> {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(ep, kTuple);
    if (ec) co_return Fail(OpError("dial", "tcp", nullptr, raddr, SysError("connect", ec)));
    co_return ConnPtr(TCPConn::New(std::move(s), std::move(clock)));
  };
  auto r = co_await context::Run<ConnPtr>(ctx, dial(ex, addr.ToTcp(), raddr, ctx.Clock()));
  if (!r && (Is(r.error(), context::Canceled()) || Is(r.error(), context::DeadlineExceeded()))) {
    const Error& kind =
        Is(r.error(), context::DeadlineExceeded()) ? ErrDeadlineExceeded() : ErrCanceled();
    co_return Fail(OpError("dial", "tcp", nullptr, raddr, MakeError(kind.Text(), {kind, r.error()})));
  }
  co_return r;
}

Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const Executor& ex,
                                                         const netip::AddrPort& addr,
                                                         clock::ClockPtr clock,
                                                         ListenOptions options) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  auto ep = addr.ToTcp();
  NetAddrPtr want = netip::TCPAddrFrom(addr);
  bool opened = false;
  if (options.mptcp) {
    // A kernel without multipath support refuses the protocol: plain TCP then.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd >= 0) {
      if (a.assign(ep.protocol(), fd, ec); ec) {
        ::close(fd);
        return Fail(OpError("listen", "tcp", nullptr, want, SysError("socket", ec)));
      }
      opened = true;
    }
  }
  const bool multipath = opened;
  if (!opened) {
    if (a.open(ep.protocol(), ec); ec) {
      return Fail(OpError("listen", "tcp", nullptr, want, SysError("socket", ec)));
    }
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) return Fail(OpError("listen", "tcp", nullptr, want, SysError("bind", ec)));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(OpError("listen", "tcp", nullptr, want, SysError("listen", ec)));
  }
  if (options.fast_open) {
    const int queue = 256;
    if (::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue) != 0) {
      ec.assign(errno, boost::system::system_category());
      return Fail(OpError("listen", "tcp", nullptr, want, SysError("setsockopt", ec)));
    }
  }
  auto l = std::unique_ptr<TCPListener>(new TCPListener(std::move(a), std::move(clock), options));
  l->multipath_ = multipath;
  return l;
}

TCPListener::TCPListener(tcp::acceptor a, clock::ClockPtr clock, ListenOptions options)
    : acceptor_(std::make_shared<tcp::acceptor>(std::move(a))),
      clock_(std::move(clock)),
      options_(options) {
  boost::system::error_code ec;
  addr_ = Endpoint(acceptor_->local_endpoint(ec));
  native_handle_ = acceptor_->native_handle();
}

Task<Result<ConnPtr>> TCPListener::Accept(const Executor& target) {
  if (closed_.load()) co_return Fail(OpError("accept", "tcp", nullptr, addr_, ErrClosed()));
  auto [ec, s] = co_await acceptor_->async_accept(target, kTuple);
  if (ec) {
    Error inner = closed_.load() ? ErrClosed()
                  : ec == asio::error::operation_aborted ? ErrCanceled()
                                                         : SysError("accept", ec);
    co_return Fail(OpError("accept", "tcp", nullptr, addr_, inner));
  }
  // Keep-alive is a property of each accepted socket; failures to set it do not fail the accept.
  if (options_.keep_alive) s.set_option(asio::socket_base::keep_alive(*options_.keep_alive), ec);
  if (options_.keep_alive.value_or(false)) {
    const int fd = s.native_handle();
    if (options_.keep_alive_idle.count() > 0) {
      const int v = static_cast<int>(options_.keep_alive_idle.count());
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v);
    }
    if (options_.keep_alive_interval.count() > 0) {
      const int v = static_cast<int>(options_.keep_alive_interval.count());
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v);
    }
  }
  co_return ConnPtr(TCPConn::New(std::move(s), clock_));
}

Status TCPListener::Close() {
  if (closed_.exchange(true)) return Fail(OpError("close", "tcp", nullptr, addr_, ErrClosed()));
  // Listeners are closed from the control thread (on reload) while an Accept waits on the
  // listener's executor: the acceptor is only touched there.
  asio::dispatch(acceptor_->get_executor(), [a = acceptor_] {
    boost::system::error_code ec;
    a->close(ec);
  });
  return Ok();
}

}  // namespace orvane::net
