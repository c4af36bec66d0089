#include "common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace orvane::sockopt {

RawConnPtr RawConnOf(const std::shared_ptr<net::UDPConn>& c) {
  return std::make_shared<SocketRawConn<boost::asio::ip::udp::socket>>(c->Socket(), c, "udp",
                                                                       c->LocalAddr());
}

RawConnPtr RawConnOf(const std::shared_ptr<net::TCPConn>& c) {
  return std::make_shared<SocketRawConn<boost::asio::ip::tcp::socket>>(c->Socket(), c, "tcp",
                                                                       c->LocalAddr());
}

Status ReuseControl(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Fail(net::SysError("", std::error_code(errno, std::system_category())));
  }
  return Ok();
}

Status ShareUDPPortControl(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return Fail(net::SysError("", std::error_code(errno, std::system_category())));
  }
  return Ok();
}

Status RawConnReuseaddr(RawConn& rc) {
  Status inner;
  Status hook = rc.Control([&](int fd) { inner = ReuseControl(fd); });
  if (!inner) return inner;
  return hook;
}

Status UDPReuseaddr(net::PacketConn& pc) {
  RawConnPtr rc;
  if (auto* udp = dynamic_cast<net::UDPConn*>(&pc)) {
    rc = RawConnOf(udp->shared_from_this());
  } else if (auto* sc = dynamic_cast<SyscallConner*>(&pc)) {
    auto r = sc->SyscallConn();
    if (!r) return Fail(r.error());
    rc = std::move(*r);
  } else {
    return Ok();
  }
  Status inner;
  Status hook = rc->Control([&](int fd) { inner = ShareUDPPortControl(fd); });
  if (!inner) return inner;
  return hook;
}

Status RawConnMark(RawConn& rc, int /*mark*/) {
  return rc.Control([](int) {});
}

}  // namespace orvane::sockopt
