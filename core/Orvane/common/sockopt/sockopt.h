// Options on sockets the networking layer has already made, set through the socket's raw control
// hook.
//
// A RawConn runs a function with the native descriptor while the socket is guaranteed to stay
// open, and fails on its own ("use of closed network connection") when it cannot. Connections are
// used from their worker only and close there too, so a hook called on the socket's executor
// thread never sees the descriptor go away under it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"

namespace orvane::sockopt {

// The raw control hook of a socket.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Runs fn with the native descriptor; fails without running it when the socket is closed.
  virtual Status Control(const std::function<void(int fd)>& fn) = 0;
};
using RawConnPtr = std::shared_ptr<RawConn>;

// A connection that can expose its socket's raw control hook. The engine's UDPConn offers it
// without implementing this; other packet connections that own a socket implement it.
class SyscallConner {
 public:
  virtual ~SyscallConner() = default;
  virtual Result<RawConnPtr> SyscallConn() = 0;
};

// The hook of an Asio socket (or acceptor). owner keeps the socket alive as long as the hook;
// network and local_addr name the socket in the hook's own error.
template <class Socket>
class SocketRawConn final : public RawConn {
 public:
  SocketRawConn(Socket& s, std::shared_ptr<const void> owner, std::string network,
                net::NetAddrPtr local_addr)
      : s_(s),
        owner_(std::move(owner)),
        network_(std::move(network)),
        laddr_(std::move(local_addr)) {}

  // RawConn
  Status Control(const std::function<void(int fd)>& fn) override {
    if (!s_.is_open()) {
      return Fail(net::OpError("raw-control", network_, nullptr, laddr_, net::ErrClosed()));
    }
    fn(s_.native_handle());
    return Ok();
  }

 private:
  Socket& s_;
  std::shared_ptr<const void> owner_;
  std::string network_;
  net::NetAddrPtr laddr_;
};

RawConnPtr RawConnOf(const std::shared_ptr<net::UDPConn>& c);
RawConnPtr RawConnOf(const std::shared_ptr<net::TCPConn>& c);

// Sets SO_REUSEADDR to 1 through the hook. The option's error comes first, then the hook's own.
Status RawConnReuseaddr(RawConn& rc);

// Lets later sockets of this user share the UDP port of a packet connection that can expose its
// hook (the hook's error when it cannot be had); any other packet connection is left alone and
// the result is Ok. The sharing is SO_REUSEPORT, which the system grants only to sockets of the
// same effective user: SO_REUSEADDR would let any local user bind a share of the port and take
// the datagrams the user's programs send to it.
Status UDPReuseaddr(net::PacketConn& pc);

// Routing marks are not applied by this engine (its dialer only warns about them), so the step
// run through the hook sets nothing; the result is the hook's own error, if any.
Status RawConnMark(RawConn& rc, int mark);

// Sets SO_REUSEADDR to 1 on fd; the set-socket-option call's error (e.g. "bad file descriptor").
Status ReuseControl(int fd);

// Sets SO_REUSEPORT to 1 on fd (a UDP port shared among this user's sockets only); the
// set-socket-option call's error.
Status ShareUDPPortControl(int fd);

}  // namespace orvane::sockopt
