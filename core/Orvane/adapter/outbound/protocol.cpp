/*
 * Turns configured server settings into a base record and opens the carrier to that server, as a
 * stream or a UDP socket. The address text stored in the record is what both openers later read
 * back, and both go through the base's dialer, which must be set before either runs.
 */
#include "adapter/outbound/protocol.h"

#include "common/net/wrap/handshake.h"
#include "common/netip/destination.h"
#include "common/netip/hostport.h"
#include "component/tls/tls.h"

namespace orvane::adapter::outbound {

// "vpn.test" with 1194 gives "vpn.test:1194"; "::1" with 443 gives "[::1]:443". The port's range
// is not checked here.
std::string ServerAddress(const std::string& server, int64_t port) {
  return netip::JoinHostPort(server, std::to_string(port));
}

BaseOption ProtocolBaseOption(const BasicOption& basic, std::string name, std::string addr,
                              constant::AdapterType type, bool udp) {
  BaseOption o;
  o.name = std::move(name);
  o.addr = std::move(addr);
  o.type = type;
  o.provider_name = basic.provider_name;
  o.udp = udp;
  o.tfo = basic.tfo;
  o.mptcp = basic.mptcp;
  o.interface_name = basic.interface_name;
  o.routing_mark = basic.routing_mark;
  o.prefer = basic.ip_version.value;
  return o;
}

Error ConnectError(const std::string& addr, const Error& cause) {
  return Errorf("%s connect error: %w", addr, cause);
}

Task<Result<net::ConnPtr>> DialServer(const Base& b, const context::Context& ctx) {
  // An address that does not parse ends the call before the dialer is used, with the same
  // connect-error wording as a failed dial.
  auto dest = netip::Destination::Parse(b.Addr());
  if (!dest) co_return Fail(ConnectError(b.Addr(), dest.error()));
  auto c = co_await b.GetDialer()->DialContext(ctx, "tcp", *dest);
  if (!c) co_return Fail(ConnectError(b.Addr(), c.error()));
  co_return std::move(*c);
}

Task<Result<std::pair<net::PacketConnPtr, net::NetAddrPtr>>> ServerUDPSocket(
    const Base& b, const context::Context& ctx) {
  // Resolved first because the socket is requested for this very address. Errors here pass through
  // without the connect-error prefix.
  auto server = co_await ResolveUDPAddr(ctx, b.Env(), b.Addr(), b.Prefer());
  if (!server) co_return Fail(server.error());
  auto socket = co_await b.GetDialer()->ListenPacket(ctx, "udp", "", *server);
  if (!socket) co_return Fail(socket.error());
  co_return std::pair<net::PacketConnPtr, net::NetAddrPtr>(*socket, netip::UDPAddrFrom(*server));
}

Task<Status> GuardHandshake(const context::Context& ctx, const net::ConnPtr& conn,
                            std::function<Task<Status>()> step) {
  auto finish = net::wrap::SetupContextForConn(ctx, conn);
  Status s = co_await step();
  Error err = s ? Error() : s.error();
  // Must run after success too: it may write the context's error into err, which is why err, not
  // s, decides the result below.
  finish(&err);
  if (err) co_return Fail(err);
  co_return Ok();
}

}  // namespace orvane::adapter::outbound
