// IP addresses, address-port pairs and prefixes as small values.
//
// Addr is unset, an IPv4 address, or an IPv6 address with an optional zone. Parsing is strict in
// the way the engine's configuration and peers expect: no leading zeros in IPv4 octets, no
// shorthand forms, at most four hex digits per IPv6 group; the text form is RFC 5952 (lowercase,
// longest zero run compressed, IPv4-mapped addresses as ::ffff:a.b.c.d). An IPv4 address and its
// IPv4-mapped IPv6 form are different values; Unmap() turns the latter into the former.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace orvane::netip {

class Prefix;

class Addr {
 public:
  // The unset address: IsValid() is false and its text is "invalid IP".
  Addr() = default;

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address for an IPv4-mapped IPv6 address (its zone dropped); any other unchanged.
  Addr Unmap() const;
  // 0 when unset, 32 for IPv4, 128 for IPv6.
  int BitLen() const;

  const std::string& Zone() const { return zone_; }
  // The same address with another zone; IPv4 and unset addresses take no zone.
  Addr WithZone(std::string_view zone) const;

  // Classification, as Go's net/netip answers it; IPv4-mapped addresses are classified as IPv4.
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsPrivate() const;
  bool IsUnspecified() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsGlobalUnicast() const;

  // The four bytes of an IPv4 address (or of the mapped part of ::ffff:a.b.c.d). Must be Is4() or
  // Is4In6(); otherwise a std::logic_error is thrown.
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form: IPv4 addresses in their IPv4-mapped form; unset addresses all zero.
  std::array<uint8_t, 16> As16() const { return bytes_; }
  // The natural byte form: 4 bytes for IPv4, 16 for IPv6, empty when unset.
  std::span<const uint8_t> AsSlice() const;

  // The prefix of the given length that contains this address (zone dropped). Errors for a
  // negative length or one beyond BitLen(); an unset address gives an unset prefix.
  Result<Prefix> GetPrefix(int bits) const;
  // The next/previous address; unset when it would wrap around.
  Addr Next() const;
  Addr Prev() const;

  // RFC 5952 text with "%zone" appended; "invalid IP" when unset.
  std::string String() const;
  // IPv6 with every group written out in four digits (zone appended); IPv4 as String().
  std::string StringExpanded() const;
  void AppendTo(std::string& out) const;

  // Orders by family (unset < IPv4 < IPv6), then by bytes, then by zone.
  int Compare(const Addr& other) const;
  friend bool operator==(const Addr& a, const Addr& b) {
    return a.kind_ == b.kind_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.Compare(b) <=> 0;
  }

  // Conversion to Asio. An unset address becomes the IPv4 unspecified address; a zone becomes the
  // scope id (a decimal zone is taken as the index, a name is looked up among the interfaces).
  boost::asio::ip::address ToAsio() const;
  static Addr FromAsio(const boost::asio::ip::address& a);

  size_t Hash() const;

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  friend Addr AddrFrom4(std::array<uint8_t, 4>);
  friend Addr AddrFrom16(std::array<uint8_t, 16>);

  std::array<uint8_t, 16> bytes_{};  // IPv4 is kept in its mapped position (bytes 12..15)
  Kind kind_ = Kind::kInvalid;
  std::string zone_;
};

Addr AddrFrom4(std::array<uint8_t, 4> b);
// Always an IPv6 address, even for an IPv4-mapped byte pattern.
Addr AddrFrom16(std::array<uint8_t, 16> b);
// 4 or 16 bytes; any other length gives an unset address and false.
Addr AddrFromSlice(std::span<const uint8_t> b, bool* ok = nullptr);
Addr IPv4Unspecified();
Addr IPv6Unspecified();

// ParseAddr reads "1.2.3.4", "2001:db8::1", "fe80::1%eth0" or "::ffff:1.2.3.4". Failures read
// like `ParseAddr("1.2.3"): IPv4 address too short`.
Result<Addr> ParseAddr(std::string_view s);
// For fixed texts in code and tests; throws std::invalid_argument on bad input.
Addr MustParseAddr(std::string_view s);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; "invalid AddrPort" when the address is unset.
  std::string String() const;

  int Compare(const AddrPort& o) const;
  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    return a.Compare(b) <=> 0;
  }

  boost::asio::ip::tcp::endpoint ToTcp() const { return {addr_.ToAsio(), port_}; }
  boost::asio::ip::udp::endpoint ToUdp() const { return {addr_.ToAsio(), port_}; }
  static AddrPort FromTcp(const boost::asio::ip::tcp::endpoint& ep) {
    return {Addr::FromAsio(ep.address()), ep.port()};
  }
  static AddrPort FromUdp(const boost::asio::ip::udp::endpoint& ep) {
    return {Addr::FromAsio(ep.address()), ep.port()};
  }

  size_t Hash() const { return addr_.Hash() * 31 + port_; }

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

inline AddrPort AddrPortFrom(Addr addr, uint16_t port) { return {std::move(addr), port}; }
// ParseAddrPort reads "1.2.3.4:80" or "[::1]:80"; the port must be decimal and fit 16 bits.
Result<AddrPort> ParseAddrPort(std::string_view s);
AddrPort MustParseAddrPort(std::string_view s);

class Prefix {
 public:
  Prefix() = default;

  const Addr& addr() const { return addr_; }
  // The prefix length, -1 when the prefix is unset.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0 && addr_.IsValid(); }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  // Whether ip lies within the prefix; never true across families or for a zoned address.
  bool Contains(const Addr& ip) const;
  bool Overlaps(const Prefix& o) const;

  // "10.0.0.0/8"; "invalid Prefix" when unset.
  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;

  size_t Hash() const { return addr_.Hash() * 131 + static_cast<size_t>(bits_ + 1); }

 private:
  friend Prefix PrefixFrom(Addr ip, int bits);
  Addr addr_;
  int bits_ = -1;
};

// PrefixFrom keeps the address as given (not masked, zone dropped); a length outside
// 0..BitLen() gives an unset prefix.
Prefix PrefixFrom(Addr ip, int bits);
// ParsePrefix reads "10.0.0.0/8" or "2001:db8::/32"; the address is kept as written.
Result<Prefix> ParsePrefix(std::string_view s);
Prefix MustParsePrefix(std::string_view s);

}  // namespace orvane::netip

template <>
struct std::hash<orvane::netip::Addr> {
  size_t operator()(const orvane::netip::Addr& a) const { return a.Hash(); }
};
template <>
struct std::hash<orvane::netip::AddrPort> {
  size_t operator()(const orvane::netip::AddrPort& a) const { return a.Hash(); }
};
template <>
struct std::hash<orvane::netip::Prefix> {
  size_t operator()(const orvane::netip::Prefix& p) const { return p.Hash(); }
};
