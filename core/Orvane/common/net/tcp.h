// TCP connections, listeners and dialing on the engine's workers.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/op_deadline.h"
#include "common/netip/netip.h"

namespace orvane::net {

class TCPConn final : public Conn, public ReadWaiter, public std::enable_shared_from_this<TCPConn> {
 public:
  // Takes a connected socket; the connection lives on the socket's executor and its deadlines
  // are points on clock.
  static std::shared_ptr<TCPConn> New(asio::ip::tcp::socket s,
                                      clock::ClockPtr clock);
  // The same with what the caller already knows about the socket, so that it is not asked again:
  // either address (null: asked) and whether TCP_NODELAY is already on (an accepted socket
  // inherits it from its listener).
  struct Known {
    NetAddrPtr laddr, raddr;
    bool no_delay = false;
    bool dialed = false;  // this side connected the socket just now: nothing was read from it
  };
  static std::shared_ptr<TCPConn> New(asio::ip::tcp::socket s, clock::ClockPtr clock, Known known);

  asio::ip::tcp::socket& Socket() { return sock_; }

  // Conn
  // The socket's own, which never changes (any thread may read it): the connection keeps no
  // copy. The library gives it out through a non-const accessor only.
  Executor GetExecutor() const override {
    return const_cast<asio::ip::tcp::socket&>(sock_).get_executor();
  }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  NetAddrPtr LocalAddr() const override { return laddr_; }
  NetAddrPtr RemoteAddr() const override { return raddr_; }
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;
  // ReadWaiter
  Task<void> WaitReadable() override;
  // Whether nothing is likely to wait in the socket: the last read took all there was (it
  // returned fewer bytes than asked for) or, on a socket this side connected, nothing was read yet,
  // and nothing was written since (which may have drawn an answer). A reader had better wait for
  // readiness first than try and find nothing.
  bool ReadDrained() const { return read_drained_; }

 private:
  TCPConn(asio::ip::tcp::socket s, clock::ClockPtr clock, Known known);
  Error OpFailure(std::string_view op, const boost::system::error_code& ec,
                  OpDeadline::Reason why) const;

  asio::ip::tcp::socket sock_;
  OpDeadline rd_, wr_;
  NetAddrPtr laddr_, raddr_;
  std::atomic<bool> closed_{false};
  // The first end-of-stream or hard error of each direction, returned again by every later
  // operation: after it the socket gives no further readiness edges, so a new operation would
  // wait forever.
  Error read_err_, write_err_;
  bool read_drained_;
};

// Connects s (open, non-blocking, on its executor) to ep with connect(2) itself, waiting for
// writability only while the connect is in progress: the reactor's own connect polls the socket
// once more before it reads the result. The connect's error, if any.
Task<boost::system::error_code> ConnectSocket(asio::ip::tcp::socket& s,
                                              const asio::ip::tcp::endpoint& ep);

// Dials addr from the calling coroutine's executor (the connection stays on it; its deadlines are
// on the context's clock). The context
// bounds the dial: when it ends first the dial is aborted and fails with "operation was canceled"
// (or "i/o timeout" for a deadline), wrapping the context's error.
Task<Result<ConnPtr>> DialTCP(const context::Context& ctx, const netip::AddrPort& addr);

// Socket options of a listening socket and of the connections it accepts.
struct ListenOptions {
  // TCP fast open on the listening socket (a queue of pending fast-open requests).
  bool fast_open = false;
  // A multipath TCP socket; plain TCP where the kernel has no multipath support.
  bool mptcp = false;
  // Keep-alive of accepted connections: unset leaves them as the system makes them; off; or on
  // with idle time and probe interval (0: the system's values).
  std::optional<bool> keep_alive;
  std::chrono::seconds keep_alive_idle{0};
  std::chrono::seconds keep_alive_interval{0};
  // Other workers that get a listening socket of their own on the same address, so that each
  // accepts its own connections (TCPListener::TakeGroup). All the sockets are bound before any
  // listens, and the kernel hands connections to these sockets only: a socket of another
  // program that joins the port later gets none. Where such a group cannot be made, there is
  // one socket, which no other socket can join.
  std::vector<Executor> share_with;
};

class TCPListener final : public Listener {
 public:
  // Listens on addr (port 0 picks a free one) with address reuse, on ex. Accepted connections
  // have their deadlines on clock.
  static Result<std::unique_ptr<TCPListener>> Listen(const Executor& ex,
                                                     const netip::AddrPort& addr,
                                                     clock::ClockPtr clock,
                                                     ListenOptions options = {});
  // The other sockets of the group that options.share_with asked for, one per executor there,
  // in that order; empty when the group could not be made (or was taken already).
  std::vector<std::unique_ptr<TCPListener>> TakeGroup() { return std::move(group_); }
  // Whether the listening socket is a multipath one.
  bool Multipath() const { return multipath_; }

  // Accepts the next connection and places it on target (a worker's executor). Runs on the
  // listener's executor.
  Task<Result<ConnPtr>> Accept(const Executor& target) override;
  Task<Result<ConnPtr>> Accept() { return Accept(acceptor_->get_executor()); }
  NetAddrPtr Addr() const override { return addr_; }
  netip::AddrPort AddrPort() const { return *addr_->GetAddrPort(); }
  // The listening socket's descriptor (stays the same for the listener's life).
  int NativeHandle() const { return native_handle_; }
  // Stops accepting; a pending Accept fails with "use of closed network connection". May be
  // called from any thread: the acceptor is closed on its executor.
  Status Close() override;

 private:
  TCPListener(asio::ip::tcp::acceptor a, clock::ClockPtr clock, ListenOptions options);
  // The local address of every accepted connection when the listener is bound to one address
  // (null for a wildcard listener: asked per connection).
  NetAddrPtr accepted_laddr_;
  bool inherit_no_delay_ = false;
  // Shared with the close posted to the executor, which may run after the listener is gone.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  clock::ClockPtr clock_;
  NetAddrPtr addr_;
  int native_handle_ = -1;
  ListenOptions options_;
  std::vector<std::unique_ptr<TCPListener>> group_;
  bool multipath_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace orvane::net
