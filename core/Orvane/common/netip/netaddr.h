// Network addresses of any kind, as sockets and wrappers report them.
//
// NetAddr is the engine's general network address: it always has a network word ("tcp", "udp",
// ...) and a text form. Some addresses offer more, and callers ask for it through the optional
// capabilities below, whose defaults say "not offered": the IP address and port they hold, the host
// name they hold (addresses that carry a domain name), or another address they wrap.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/netip/netip.h"

namespace orvane::netip {

class NetAddr;
using NetAddrPtr = std::shared_ptr<const NetAddr>;

class NetAddr {
 public:
  virtual ~NetAddr() = default;

  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;

  // The IP address and port this address holds; nullopt when it offers none.
  virtual std::optional<AddrPort> GetAddrPort() const { return std::nullopt; }
  // The host name of an address that holds a domain name; nullopt when it offers none.
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
  // The address this one wraps; null when it wraps none.
  virtual NetAddrPtr RawAddr() const { return nullptr; }
};

// A socket address: an IP address (possibly unset, possibly zoned) and a port on a network such as
// "tcp" or "udp". Its text is "ip:port" with IPv6 in brackets and ":port" when the IP is unset; an
// IPv4-mapped address is written as its IPv4 address, as sockets report it.
class SockAddr final : public NetAddr {
 public:
  SockAddr(std::string network, AddrPort ap) : network_(std::move(network)), ap_(std::move(ap)) {}

  std::string Network() const override { return network_; }
  std::string String() const override;
  std::optional<AddrPort> GetAddrPort() const override { return ap_; }

  const AddrPort& addr_port() const { return ap_; }

 private:
  std::string network_;
  AddrPort ap_;
};

inline NetAddrPtr TCPAddrFrom(AddrPort ap) {
  return std::make_shared<SockAddr>("tcp", std::move(ap));
}
inline NetAddrPtr UDPAddrFrom(AddrPort ap) {
  return std::make_shared<SockAddr>("udp", std::move(ap));
}

}  // namespace orvane::netip
