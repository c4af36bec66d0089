// Where a connection goes: a host name or an IP address, and a port. Dialers take this typed form
// instead of "host:port" texts that are written and parsed back; the text form exists only at the
// edges (configurations, URLs, logs) and the SOCKS form on the wire.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace orvane::netip {

struct Destination {
  std::string fqdn;  // empty when addr is used
  Addr addr;
  uint16_t port = 0;

  // A host text and a port: an IP literal becomes the address, anything else the name.
  static Destination FromHost(std::string_view host, uint16_t port);
  static Destination FromAddrPort(const AddrPort& ap) { return {{}, ap.addr(), ap.port()}; }
  // "host:port" or "[v6]:port"; the port must be a decimal number up to 65535.
  static Result<Destination> Parse(std::string_view hostport);

  bool IsFqdn() const { return !fqdn.empty(); }
  // The name, or the address's text.
  std::string Host() const { return IsFqdn() ? fqdn : addr.String(); }
  // "host:port", IPv6 bracketed.
  std::string String() const;

  // The SOCKS address form (common/netip/socks_addr.h): type (1 IPv4, 3 domain name, 4 IPv6), the
  // address (a domain name behind its length byte), then the port big-endian. Fails for a name
  // longer than 255 bytes or a destination with neither name nor address; a zone is not written.
  Status AppendSocks(std::string& out) const;
  // Reads one SOCKS address from the front of `in`: the destination and the bytes it used.
  static Result<std::pair<Destination, size_t>> ReadSocks(std::span<const uint8_t> in);

  friend bool operator==(const Destination& a, const Destination& b) {
    return a.fqdn == b.fqdn && a.addr == b.addr && a.port == b.port;
  }
};

}  // namespace orvane::netip
