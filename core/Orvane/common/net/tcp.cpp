#include "common/net/tcp.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>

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
constexpr int kOne = 1;

NetAddrPtr Endpoint(const tcp::endpoint& ep) {
  return netip::TCPAddrFrom(netip::AddrPort::FromTcp(ep));
}
}  // namespace

std::shared_ptr<TCPConn> TCPConn::New(tcp::socket s, clock::ClockPtr clock) {
  return New(std::move(s), std::move(clock), Known{});
}

std::shared_ptr<TCPConn> TCPConn::New(tcp::socket s, clock::ClockPtr clock, Known known) {
  return std::shared_ptr<TCPConn>(new TCPConn(std::move(s), std::move(clock), std::move(known)));
}

TCPConn::TCPConn(tcp::socket s, clock::ClockPtr clock, Known known)
    : sock_(std::move(s)),
      rd_(sock_.get_executor(), clock),
      wr_(sock_.get_executor(), clock),
      laddr_(std::move(known.laddr)),
      raddr_(std::move(known.raddr)),
      read_drained_(known.dialed) {
  boost::system::error_code ec;
  if (!laddr_) {
    auto l = sock_.local_endpoint(ec);
    if (!ec) laddr_ = Endpoint(l);
  }
  if (!raddr_) {
    auto r = sock_.remote_endpoint(ec);
    if (!ec) raddr_ = Endpoint(r);
  }
  if (!known.no_delay) sock_.set_option(tcp::no_delay(true), ec);
  // Non-blocking once, in the mode where the socket's own calls return would_block instead of
  // waiting: the reactor then never switches it again, Read and Write try the socket before they
  // wait, and the relay's splice (which needs it) finds it set.
  if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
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
  // One non-blocking attempt first: bytes already there are returned without a round through
  // the reactor (the socket is non-blocking, see the constructor).
  if (!b.empty() && sock_.non_blocking()) {
    boost::system::error_code ec;
    size_t n = sock_.read_some(asio::buffer(b.data(), b.size()), ec);
    if (!ec) {
      read_drained_ = n < b.size();
      co_return n;
    }
    if (ec == asio::error::eof) {
      read_err_ = ErrEOF();
      co_return Fail(read_err_);
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::interrupted) {
      read_err_ = OpFailure("read", ec, OpDeadline::Reason::kNone);
      co_return Fail(read_err_);
    }
  }
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  auto [ec, n] = co_await sock_.async_read_some(
      asio::buffer(b.data(), b.size()), asio::bind_cancellation_slot(rd_.Begin(outer), kTuple));
  auto why = rd_.End();
  if (!ec) {
    read_drained_ = n < b.size();
    co_return n;
  }
  if (ec == asio::error::eof && !closed_.load()) {
    read_err_ = ErrEOF();
    co_return Fail(read_err_);
  }
  Error e = OpFailure("read", ec, why);
  if (why == OpDeadline::Reason::kNone && ec != asio::error::operation_aborted) read_err_ = e;
  co_return Fail(e);
}

Task<void> TCPConn::WaitReadable() {
  auto self = shared_from_this();
  if (closed_.load() || read_err_ || rd_.Expired()) co_return;
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read,
                                        asio::bind_cancellation_slot(rd_.Begin(outer), kTuple));
  (void)ec;  // the read that follows reports it
  (void)rd_.End();
}

Task<Result<size_t>> TCPConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (closed_.load()) co_return Fail(OpError("write", "tcp", laddr_, raddr_, ErrClosed()));
  if (write_err_) co_return Fail(write_err_);
  if (wr_.Expired()) {
    co_return Fail(OpError("write", "tcp", laddr_, raddr_, ErrDeadlineExceeded()));
  }
  // As much as the socket takes at once without waiting; the reactor only for the rest.
  read_drained_ = false;
  size_t done = 0;
  if (sock_.non_blocking()) {
    while (done < b.size()) {
      boost::system::error_code ec;
      size_t n = sock_.write_some(asio::buffer(b.data() + done, b.size() - done), ec);
      if (ec == asio::error::interrupted) continue;
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        write_err_ = OpFailure("write", ec, OpDeadline::Reason::kNone);
        co_return Fail(write_err_);
      }
      done += n;
    }
    if (done == b.size()) co_return done;
  }
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  auto [ec, n] = co_await asio::async_write(
      sock_, asio::buffer(b.data() + done, b.size() - done),
      asio::bind_cancellation_slot(wr_.Begin(outer), kTuple));
  n += done;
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

Task<boost::system::error_code> ConnectSocket(tcp::socket& s, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  int rc;
  do {
    rc = ::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) co_return ec;
  if (errno != EINPROGRESS) {
    ec.assign(errno, boost::system::system_category());
    co_return ec;
  }
  auto [wec] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
  int err = 0;
  socklen_t len = sizeof err;
  if (wec) {
    ec = wec;
  } else if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    ec.assign(errno, boost::system::system_category());
  } else if (err != 0) {
    ec.assign(err, boost::system::system_category());
  }
  co_return ec;
}

Task<Result<ConnPtr>> DialTCP(const context::Context& ctx, const netip::AddrPort& addr) {
  auto ex = co_await asio::this_coro::executor;
  NetAddrPtr raddr = netip::TCPAddrFrom(addr);
  auto dial = [](Executor ex, tcp::endpoint ep, NetAddrPtr raddr,
                 clock::ClockPtr clock) -> Task<Result<ConnPtr>> {
    tcp::socket s(ex);
    boost::system::error_code ec;
    if (s.open(ep.protocol(), ec); !ec) s.non_blocking(true, ec);
    if (ec) co_return Fail(OpError("dial", "tcp", nullptr, raddr, SysError("socket", ec)));
    ec = co_await ConnectSocket(s, ep);
    if (ec) co_return Fail(OpError("dial", "tcp", nullptr, raddr, SysError("connect", ec)));
    co_return ConnPtr(TCPConn::New(std::move(s), std::move(clock), {nullptr, raddr, false, true}));
  };
  auto r = co_await context::Run<ConnPtr>(ctx, dial(ex, addr.ToTcp(), raddr, ctx.Clock()));
  if (!r && (Is(r.error(), context::Canceled()) || Is(r.error(), context::DeadlineExceeded()))) {
    const Error& kind =
        Is(r.error(), context::DeadlineExceeded()) ? ErrDeadlineExceeded() : ErrCanceled();
    co_return Fail(OpError("dial", "tcp", nullptr, raddr, MakeError(kind.Text(), {kind, r.error()})));
  }
  co_return r;
}

namespace {

// A socket bound to ep, not listening yet; with reuse_port it may share ep with the other
// sockets of a group. multipath and no_delay report what the socket became.
Result<tcp::acceptor> OpenBound(const Executor& ex, const tcp::endpoint& ep,
                                const ListenOptions& options, const NetAddrPtr& want,
                                bool reuse_port, bool* multipath, bool* no_delay) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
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
  *multipath = opened;
  if (!opened) {
    if (a.open(ep.protocol(), ec); ec) {
      return Fail(OpError("listen", "tcp", nullptr, want, SysError("socket", ec)));
    }
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (reuse_port &&
      ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &kOne, sizeof kOne) != 0) {
    ec.assign(errno, boost::system::system_category());
    return Fail(OpError("listen", "tcp", nullptr, want, SysError("setsockopt", ec)));
  }
  // Accepted sockets inherit it, so that no accept has to set it again.
  *no_delay = ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_NODELAY, &kOne, sizeof kOne) == 0;
  if (a.bind(ep, ec); ec) return Fail(OpError("listen", "tcp", nullptr, want, SysError("bind", ec)));
  return a;
}

Status StartListening(tcp::acceptor& a, const ListenOptions& options, const NetAddrPtr& want) {
  boost::system::error_code ec;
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
  return Ok();
}

// Has the kernel pick a socket of a reuse-port group at random among its first n members (the
// order they began to listen in), so that a socket that joins the group later is never picked.
bool LimitGroupTo(tcp::acceptor& a, size_t n) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(n)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(a.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog,
                      sizeof prog) == 0;
}

// The sockets of a reuse-port group on ep, one per executor: all bound, then all listening, then
// limited to themselves. Empty when any step fails (what was opened is closed again).
struct Opened {
  tcp::acceptor a;
  bool multipath = false, no_delay = false;
};
std::vector<Opened> OpenGroup(const std::vector<Executor>& exs, const tcp::endpoint& ep,
                              const ListenOptions& options, const NetAddrPtr& want) {
  std::vector<Opened> group;
  for (const auto& ex : exs) {
    bool multipath = false, no_delay = false;
    auto a = OpenBound(ex, ep, options, want, true, &multipath, &no_delay);
    if (!a) return {};
    group.push_back({std::move(*a), multipath, no_delay});
  }
  for (auto& o : group) {
    if (!StartListening(o.a, options, want)) return {};
  }
  if (!LimitGroupTo(group.front().a, group.size())) return {};
  return group;
}

}  // namespace

Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const Executor& ex,
                                                         const netip::AddrPort& addr,
                                                         clock::ClockPtr clock,
                                                         ListenOptions options) {
  auto ep = addr.ToTcp();
  NetAddrPtr want = netip::TCPAddrFrom(addr);
  // A plain bind first tells whether the address is free (a socket of a reuse-port group would
  // share it with another group of the same user), and picks the port when port 0 is asked for.
  if (!options.share_with.empty()) {
    tcp::acceptor probe(ex);
    boost::system::error_code ec;
    probe.open(ep.protocol(), ec);
    if (ec) return Fail(OpError("listen", "tcp", nullptr, want, SysError("socket", ec)));
    probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (probe.bind(ep, ec); ec) {
      return Fail(OpError("listen", "tcp", nullptr, want, SysError("bind", ec)));
    }
    auto bound = probe.local_endpoint(ec);
    if (!ec) ep.port(bound.port());
  }
  auto make = [&](Opened o, const ListenOptions& opts) {
    auto l = std::unique_ptr<TCPListener>(new TCPListener(std::move(o.a), clock, opts));
    l->multipath_ = o.multipath;
    l->inherit_no_delay_ = o.no_delay && !o.multipath;
    return l;
  };
  const std::vector<Executor> others = std::move(options.share_with);
  options.share_with.clear();
  if (!others.empty()) {
    std::vector<Executor> exs{ex};
    exs.insert(exs.end(), others.begin(), others.end());
    auto group = OpenGroup(exs, ep, options, want);
    if (!group.empty()) {
      auto l = make(std::move(group.front()), options);
      for (size_t i = 1; i < group.size(); ++i) l->group_.push_back(make(std::move(group[i]), options));
      return l;
    }
  }
  bool multipath = false, no_delay = false;
  auto a = OpenBound(ex, ep, options, want, false, &multipath, &no_delay);
  if (!a) return Fail(a.error());
  if (auto st = StartListening(*a, options, want); !st) return Fail(st.error());
  return make(Opened{std::move(*a), multipath, no_delay}, options);
}

TCPListener::TCPListener(tcp::acceptor a, clock::ClockPtr clock, ListenOptions options)
    : acceptor_(std::make_shared<tcp::acceptor>(std::move(a))),
      clock_(std::move(clock)),
      options_(options) {
  boost::system::error_code ec;
  auto local = acceptor_->local_endpoint(ec);
  addr_ = Endpoint(local);
  if (!ec && !local.address().is_unspecified()) accepted_laddr_ = addr_;
  native_handle_ = acceptor_->native_handle();
}

Task<Result<ConnPtr>> TCPListener::Accept(const Executor& target) {
  if (closed_.load()) co_return Fail(OpError("accept", "tcp", nullptr, addr_, ErrClosed()));
  tcp::endpoint peer;
  auto [ec, s] = co_await acceptor_->async_accept(target, peer, kTuple);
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
  co_return ConnPtr(TCPConn::New(std::move(s), clock_, {accepted_laddr_, Endpoint(peer), inherit_no_delay_}));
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
