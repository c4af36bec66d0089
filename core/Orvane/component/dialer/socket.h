// The platform socket layer under the dialer: a socket dialer and a listen configuration, each
// with at most one preparation step that runs on the raw socket after it was made and before it
// connects or binds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "component/keepalive/keepalive.h"

namespace orvane::component::dialer {

// A preparation step: network word ("tcp4", "udp6", ...), the socket's address text (the remote
// address for a dial, the local one for a listen) and the raw socket.
using ControlFn =
    std::function<Status(const context::Context& ctx, const std::string& network,
                         const std::string& address, int fd)>;

// Runs first, then second (the earlier step's error stops the chain).
ControlFn Chain(ControlFn first, ControlFn second);

// A TCP port of this machine that no dial reaches, on any loopback or unspecified address of
// either family (0: none). The helper service on that port judges a connection by the user that
// owns it, and the engine dials for everyone who uses its listeners: it must never carry
// someone's request there as its own user. The program sets it once, at its start.
void RefuseLocalPort(uint16_t port);
// Whether a dial to addr is refused so ("connection to a protected local service refused").
bool IsRefusedLocal(const netip::AddrPort& addr);

// The engine's own socket dialer. A copy is a template: its settings carry over.
struct SocketDialer {
  ControlFn control;
  std::optional<netip::AddrPort> local_addr;
  keepalive::Config keep_alive;
  bool keep_alive_disabled = true;  // untouched unless set by the dialer
  bool keep_alive_set = false;
  bool mptcp = false;
  // Required: the connection's deadline clock (a dial without it fails, "socket dialer: no clock
  // given").
  clock::ClockPtr clock;

  // Connects to ip:port within ctx. With fast_open the socket asks for TCP fast open on connect
  // and the first bytes go with the SYN (see FastOpenConnect).
  boost::asio::awaitable<Result<net::ConnPtr>> DialContext(const context::Context& ctx,
                                                           const std::string& network,
                                                           const netip::AddrPort& addr) const;
  // Connects with TCP fast open, sending early with the connection request. An empty early
  // makes an ordinary connection.
  boost::asio::awaitable<Result<net::ConnPtr>> FastOpenConnect(const context::Context& ctx,
                                                               const std::string& network,
                                                               const netip::AddrPort& addr,
                                                               std::span<const uint8_t> early) const;
};

struct ListenConfig {
  ControlFn control;
  // Required: the socket's deadline clock ("socket listener: no clock given" without it).
  clock::ClockPtr clock;
  // Opens a UDP socket on address ("host:port"; an empty host listens on every address of both
  // families).
  Result<net::PacketConnPtr> ListenPacket(const context::Context& ctx, const net::Executor& ex,
                                          const std::string& network,
                                          const std::string& address) const;
};

}  // namespace orvane::component::dialer
