// The SOCKS5 codec: the target-address form that listeners, metadata builders, transports and
// outbounds pass to one another (Addr), both sides of the handshake with user name and password
// sub-negotiation, and the UDP datagram header. Stateless; every operation works on its arguments.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/net/wrap/conns.h"
#include "common/netip/netaddr.h"
#include "common/netip/netip.h"
#include "component/auth/auth.h"

namespace orvane::transport::socks5 {

using net::Task;

// Address types.
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
// Commands.
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;
// The longest address: type, length, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// A SOCKS reply code as an error: "SOCKS error: <code>".
Error SocksError(uint8_t code);
inline constexpr uint8_t kErrCommandNotSupported = 7;
inline constexpr uint8_t kErrAddressNotSupported = 8;

// "auth failed".
const Error& ErrAuth();
// "unexpected EOF": the stream ended inside a field.
const Error& ErrUnexpectedEOF();

// The SOCKS address form: type byte, address (a domain name behind its length byte), port
// big-endian. Empty means "no address".
class Addr {
 public:
  Addr() = default;
  explicit Addr(std::vector<uint8_t> b) : b_(std::move(b)) {}

  bool Empty() const { return b_.empty(); }
  std::span<const uint8_t> Bytes() const { return b_; }
  size_t Size() const { return b_.size(); }
  uint8_t Type() const { return b_.empty() ? 0 : b_[0]; }

  // "host:port" ("[v6]:port"); ":" for an address of unknown type.
  std::string String() const;
  // The IP address and port of an IPv4 or IPv6 address; nullopt for a name or an empty address.
  std::optional<netip::AddrPort> UDPAddr() const;
  // A UDP socket address of UDPAddr(), or null.
  netip::NetAddrPtr UDPNetAddr() const;
  // The source of a datagram that carried this address: UDPNetAddr() for an IP address, a
  // host-name address for a name; null when empty or malformed.
  netip::NetAddrPtr PacketNetAddr() const;

  friend bool operator==(const Addr& a, const Addr& b) = default;

 private:
  std::vector<uint8_t> b_;
};

// A host name and port as a UDP network address (a datagram source a peer gave by name).
netip::NetAddrPtr HostNetAddr(std::string host, uint16_t port);

// "host:port" to Addr; empty on any failure (bad split, name of 256 bytes or more, bad port).
Addr ParseAddr(std::string_view s);
// A network address to Addr: its IP and port directly, otherwise through its text. Null: empty.
Addr ParseAddrToSocksAddr(const netip::NetAddrPtr& a);
// A pure IPv4 address gives type 1; everything else type 4 (mapped addresses kept, zone dropped).
Addr AddrFromStdAddrPort(const netip::AddrPort& ap);

// Reads one address from c.
Task<Result<Addr>> ReadAddr(net::Conn& c);
// Reads exactly b.size() bytes; ErrUnexpectedEOF when the stream ends part-way, ErrEOF when it
// ends before the first byte.
Task<Status> ReadFull(net::Conn& c, std::span<uint8_t> b);

struct ServerRequest {
  Addr target;
  uint8_t command = 0;
  std::string user;
};
// The server side of the handshake on an accepted stream. On failure the user name read so far
// is in `user` of the partial result passed back through out_user (may be null). accepted (may
// be empty) sees the request before the success reply is written: what the client may do as soon
// as it reads the reply (send datagrams for an association) must be in place by then.
Task<Result<ServerRequest>> ServerHandshake(
    net::Conn& c, component::auth::AuthenticatorPtr auth, std::string* out_user = nullptr,
    const std::function<void(const ServerRequest&)>& accepted = {});

struct User {
  std::string username;
  std::string password;
};
// The client side: returns the server's bound address; a reply other than success fails with
// SocksError of its code.
Task<Result<Addr>> ClientHandshake(net::Conn& c, const Addr& target, uint8_t command,
                                   const std::optional<User>& user);

struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> payload;  // shares the datagram's storage
};
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);

}  // namespace orvane::transport::socks5
