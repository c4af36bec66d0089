// The SOCKS5 protocol: both sides of the handshake with user name and password sub-negotiation,
// and the UDP datagram header. The address form they carry is netip::SocksAddr
// (common/netip/socks_addr.h). Stateless; every operation works on its arguments.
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
#include "common/netip/socks_addr.h"
#include "component/auth/auth.h"

namespace orvane::transport::socks5 {

using net::Task;

// Commands.
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

// A SOCKS reply code as an error: "SOCKS error: <code>".
Error SocksError(uint8_t code);
inline constexpr uint8_t kErrCommandNotSupported = 7;
inline constexpr uint8_t kErrAddressNotSupported = 8;

// "auth failed".
const Error& ErrAuth();
// "unexpected EOF": the stream ended inside a field.
const Error& ErrUnexpectedEOF();

// Reads one address from c; an unknown type or an empty name fails with
// SocksError(kErrAddressNotSupported).
Task<Result<netip::SocksAddr>> ReadAddr(net::Conn& c);

struct ServerRequest {
  netip::SocksAddr target;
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
Task<Result<netip::SocksAddr>> ClientHandshake(net::Conn& c, const netip::SocksAddr& target,
                                               uint8_t command, const std::optional<User>& user);

struct UDPPacket {
  netip::SocksAddr addr;
  std::span<const uint8_t> payload;  // shares the datagram's storage
};
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const netip::SocksAddr& addr,
                                             std::span<const uint8_t> payload);

}  // namespace orvane::transport::socks5
