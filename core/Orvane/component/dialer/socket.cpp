#include "component/dialer/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/netip/hostport.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace orvane::component::dialer {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ControlFn Chain(ControlFn first, ControlFn second) {
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)](
             const context::Context& ctx, const std::string& network, const std::string& address,
             int fd) -> Status {
    if (auto s = first(ctx, network, address, fd); !s) return s;
    return second(ctx, network, address, fd);
  };
}

namespace {

std::atomic<uint16_t> refused_local_port{0};

}  // namespace

void RefuseLocalPort(uint16_t port) { refused_local_port.store(port); }

bool IsRefusedLocal(const netip::AddrPort& addr) {
  const uint16_t refused = refused_local_port.load();
  if (refused == 0 || addr.port() != refused) return false;
  // Unspecified destinations reach this machine too (the kernel connects them to loopback).
  const netip::Addr ip = addr.addr().Unmap();
  return ip.IsLoopback() || ip.IsUnspecified();
}

namespace {

Error Errno(std::string_view syscall) {
  return net::SysError(syscall, std::error_code(errno, std::system_category()));
}

struct Prepared {
  tcp::socket sock;
  std::string network;
};

// Makes the socket and runs every preparation step; the socket is not connected yet.
Result<Prepared> Prepare(const SocketDialer& d, const context::Context& ctx,
                         const net::Executor& ex, const std::string& network,
                         const netip::AddrPort& addr, bool fast_open) {
  bool v4 = addr.addr().Is4();
  int family = v4 ? AF_INET : AF_INET6;
  std::string net_word = std::string("tcp") + (v4 ? "4" : "6");
  auto raddr = netip::TCPAddrFrom(addr);
  auto fail = [&](Error e) { return Fail(net::OpError("dial", network, nullptr, raddr, e)); };
  if (IsRefusedLocal(addr)) {
    return fail(Error::New("connection to a protected local service refused"));
  }
  int fd = -1;
  if (d.mptcp) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_MPTCP);
  if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Errno("socket"));
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(v4 ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(net::SysError("socket", ec));
  }
  if (d.keep_alive_set) {
    if (auto s = keepalive::ApplyConfig(fd, d.keep_alive, d.keep_alive_disabled); !s) {
      return fail(s.error());
    }
  }
  if (d.control) {
    if (auto s = d.control(ctx, net_word, addr.String(), fd); !s) return fail(s.error());
  }
  if (d.local_addr) {
    sock.bind(d.local_addr->ToTcp(), ec);
    if (ec) return fail(net::SysError("bind", ec));
  }
  if (fast_open) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) != 0) {
      return fail(Errno("setsockopt"));
    }
  }
  return Prepared{std::move(sock), net_word};
}

Result<net::ConnPtr> CanceledDial(const Error& err, const std::string& network,
                                  const netip::AddrPort& addr) {
  const Error& kind =
      Is(err, context::DeadlineExceeded()) ? net::ErrDeadlineExceeded() : net::ErrCanceled();
  return Fail(net::OpError("dial", network, nullptr, netip::TCPAddrFrom(addr),
                           MakeError(kind.Text(), {kind, err})));
}

// A socket's deadlines run on the engine's clock, which the dialer hands every socket it makes.
const Error& ErrNoSocketClock() {
  static const Error e = Error::New("socket dialer: no clock given");
  return e;
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> SocketDialer::DialContext(const context::Context& ctx,
                                                                const std::string& network,
                                                                const netip::AddrPort& addr) const {
  if (!clock) co_return Fail(ErrNoSocketClock());
  auto ex = co_await asio::this_coro::executor;
  auto p = Prepare(*this, ctx, ex, network, addr, false);
  if (!p) co_return Fail(p.error());
  auto connect = [](tcp::socket s, tcp::endpoint ep, std::string network, netip::AddrPort addr,
                    clock::ClockPtr clock) -> asio::awaitable<Result<net::ConnPtr>> {
    // Non-blocking once for the connection's life (the socket already is, at the kernel; this
    // tells the socket object), and the remote address is the one dialed: neither is asked again.
    auto raddr = netip::TCPAddrFrom(addr);
    boost::system::error_code ec;
    s.non_blocking(true, ec);
    if (!ec) ec = co_await net::ConnectSocket(s, ep);
    if (ec) co_return Fail(net::OpError("dial", network, nullptr, raddr, net::SysError("connect", ec)));
    co_return net::ConnPtr(net::TCPConn::New(std::move(s), std::move(clock), {nullptr, raddr, false, true}));
  };
  auto r = co_await context::Run<net::ConnPtr>(
      ctx, connect(std::move(p->sock), addr.ToTcp(), network, addr, clock));
  if (!r && ctx.Err()) co_return CanceledDial(ctx.Err(), network, addr);
  co_return r;
}

asio::awaitable<Result<net::ConnPtr>> SocketDialer::FastOpenConnect(
    const context::Context& ctx, const std::string& network, const netip::AddrPort& addr,
    std::span<const uint8_t> early) const {
  if (early.empty()) co_return co_await DialContext(ctx, network, addr);
  if (!clock) co_return Fail(ErrNoSocketClock());
  auto ex = co_await asio::this_coro::executor;
  auto p = Prepare(*this, ctx, ex, network, addr, true);
  if (!p) co_return Fail(p.error());
  auto run = [](tcp::socket s, tcp::endpoint ep, std::string network, netip::AddrPort addr,
                std::span<const uint8_t> early,
                clock::ClockPtr clock) -> asio::awaitable<Result<net::ConnPtr>> {
    auto fail = [&](std::string_view sys, boost::system::error_code ec) {
      return Fail(
          net::OpError("dial", network, nullptr, netip::TCPAddrFrom(addr), net::SysError(sys, ec)));
    };
    // With TCP_FASTOPEN_CONNECT the connect returns at once; the first send carries the SYN.
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (ec && ec != asio::error::in_progress && ec != asio::error::would_block) {
      co_return fail("connect", ec);
    }
    size_t sent = 0;
    while (sent < early.size()) {
      ssize_t n = ::send(s.native_handle(), early.data() + sent, early.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (n < 0 && (e == EINPROGRESS || e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) {
        auto [wec] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
        if (wec) co_return fail("connect", wec);
        continue;
      }
      co_return fail("connect", boost::system::error_code(e, boost::system::system_category()));
    }
    co_return net::ConnPtr(net::TCPConn::New(std::move(s), std::move(clock)));
  };
  auto r = co_await context::Run<net::ConnPtr>(
      ctx, run(std::move(p->sock), addr.ToTcp(), network, addr, early, clock));
  if (!r && ctx.Err()) co_return CanceledDial(ctx.Err(), network, addr);
  co_return r;
}

Result<net::PacketConnPtr> ListenConfig::ListenPacket(const context::Context& ctx,
                                                      const net::Executor& ex,
                                                      const std::string& network,
                                                      const std::string& address) const {
  if (!clock) return Fail(Error::New("socket listener: no clock given"));
  // No local address: any address, a port of the system's choice.
  auto hp =
      address.empty() ? Result<netip::HostPort>(netip::HostPort{}) : netip::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  int port = 0;
  if (!hp->port.empty()) {
    try {
      port = std::stoi(hp->port);
    } catch (...) {
      return Fail(Errorf("listen %s: unknown port", network));
    }
  }
  netip::Addr ip;
  if (hp->host.empty()) {
    ip = network == "udp4" ? netip::IPv4Unspecified() : netip::IPv6Unspecified();
  } else {
    auto a = netip::ParseAddr(hp->host);
    if (!a) return Fail(a.error());
    ip = a->Unmap() == *a ? *a : a->Unmap();
  }
  bool v4 = ip.Is4();
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  auto laddr = netip::UDPAddrFrom(netip::AddrPortFrom(ip, static_cast<uint16_t>(port)));
  if (ec) return Fail(net::OpError("listen", network, nullptr, laddr, net::SysError("socket", ec)));
  if (!v4) s.set_option(asio::ip::v6_only(false), ec);
  if (control) {
    std::string word = std::string("udp") + (v4 ? "4" : "6");
    if (auto st = control(ctx, word, netip::JoinHostPort(hp->host, hp->port), s.native_handle());
        !st) {
      return Fail(net::OpError("listen", network, nullptr, laddr, st.error()));
    }
  }
  s.bind({ip.ToAsio(), static_cast<uint16_t>(port)}, ec);
  if (ec) return Fail(net::OpError("listen", network, nullptr, laddr, net::SysError("bind", ec)));
  return net::PacketConnPtr(net::UDPConn::New(std::move(s), clock));
}

}  // namespace orvane::component::dialer
