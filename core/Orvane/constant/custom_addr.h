// A network address that reports a network word and a text of its own while still carrying the
// real address it stands for. Connection wrappers hand it out where the peer's address must read
// differently (for example a domain destination) without losing the socket address beneath.
#pragma once

#include <string>

#include "common/netip/netaddr.h"

namespace orvane::constant {

class CustomAddr final : public netip::NetAddr {
 public:
  CustomAddr(std::string network_str, std::string addr_str, netip::NetAddrPtr raw_addr)
      : network_str_(std::move(network_str)),
        addr_str_(std::move(addr_str)),
        raw_addr_(std::move(raw_addr)) {}

  std::string Network() const override { return network_str_; }
  std::string String() const override { return addr_str_; }
  // The wrapped address exactly as stored; may be null.
  netip::NetAddrPtr RawAddr() const override { return raw_addr_; }

 private:
  std::string network_str_;
  std::string addr_str_;
  netip::NetAddrPtr raw_addr_;
};

inline netip::NetAddrPtr NewCustomAddr(std::string network_str, std::string addr_str,
                                       netip::NetAddrPtr raw_addr) {
  return std::make_shared<CustomAddr>(std::move(network_str), std::move(addr_str),
                                      std::move(raw_addr));
}

}  // namespace orvane::constant
