// The SOCKS address form, the one codec of it in the engine: type (1 IPv4, 3 domain name, 4 IPv6),
// the address (a domain name behind its length byte), then the port big-endian.
//
// Destination::AppendSocks and Destination::ReadSocks write and read it; SocksAddr carries it as
// bytes between the listeners, transports and outbounds whose wires hold it. The rules are the same
// on every path: an IPv4-mapped IPv6 address is written as IPv4, an IPv6 zone is never written, a
// destination with neither name nor address or a name longer than 255 bytes cannot be written, and
// an empty name, an unknown type or a short buffer is refused on reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/destination.h"
#include "common/netip/netaddr.h"
#include "common/netip/netip.h"

namespace orvane::netip {

inline constexpr uint8_t kSocksAtypIPv4 = 1;
inline constexpr uint8_t kSocksAtypDomainName = 3;
inline constexpr uint8_t kSocksAtypIPv6 = 4;
// The longest address: type, length, 255 name bytes, port.
inline constexpr size_t kMaxSocksAddrLen = 1 + 1 + 255 + 2;

// "socks address: host longer than 255 bytes".
const Error& ErrSocksHostTooLong();
// "socks address: no host": neither a name nor an address to write.
const Error& ErrSocksNoHost();
// "socks address: empty domain name".
const Error& ErrSocksEmptyName();
// "socks address: truncated".
const Error& ErrSocksTruncated();

// The whole size of an address that starts with `type` and, for a domain name, the length byte
// `name_len` (ignored for the other types). Fails with ErrSocksEmptyName for an empty name and with
// "socks address: unknown address type N" for another type.
Result<size_t> SocksAddrSize(uint8_t type, uint8_t name_len);
// The size of the whole address at the front of b; nullopt when there is no whole one there (too
// short, an unknown type, an empty name).
std::optional<size_t> SocksAddrLen(std::span<const uint8_t> b);

// One SOCKS address as bytes. Empty means "no address". The bytes given to the constructor are
// kept as they are (a wire parser that measured them with SocksAddrSize); the factories write
// through the codec above.
class SocksAddr {
 public:
  SocksAddr() = default;
  explicit SocksAddr(std::vector<uint8_t> b) : b_(std::move(b)) {}

  // The written form of d; empty when it cannot be written.
  static SocksAddr From(const Destination& d);
  // "host:port" ("[v6]:port", a zone dropped); empty on a bad split, a bad port, an empty host or
  // a name longer than 255 bytes.
  static SocksAddr Parse(std::string_view hostport);
  // An IP address and port; empty when the address is unset.
  static SocksAddr FromAddrPort(const AddrPort& ap);
  // A network address: its IP and port when it holds a set one, otherwise its text. Null: empty.
  static SocksAddr FromNetAddr(const NetAddr& a);
  static SocksAddr FromNetAddr(const NetAddrPtr& a);

  bool Empty() const { return b_.empty(); }
  std::span<const uint8_t> Bytes() const { return b_; }
  size_t Size() const { return b_.size(); }
  uint8_t Type() const { return b_.empty() ? 0 : b_[0]; }

  // The destination read back; nullopt when empty or malformed.
  std::optional<Destination> Dest() const;
  // "host:port" ("[v6]:port", an IPv4-mapped address as IPv4); ":" when empty or malformed.
  std::string String() const;
  // The IP address and port of an IPv4 or IPv6 address; nullopt for a name or an empty address.
  std::optional<AddrPort> UDPAddr() const;
  // A UDP socket address of UDPAddr(), or null.
  NetAddrPtr UDPNetAddr() const;
  // The source of a datagram that carried this address: UDPNetAddr() for an IP address, a
  // host-name address for a name; null when empty or malformed.
  NetAddrPtr PacketNetAddr() const;

  friend bool operator==(const SocksAddr& a, const SocksAddr& b) = default;

 private:
  std::vector<uint8_t> b_;
};

// A host name and port as a UDP network address (a datagram source a peer gave by name).
NetAddrPtr HostNetAddr(std::string host, uint16_t port);

}  // namespace orvane::netip
