// The one interface through which the engine opens connections: the socket dialer, outbounds used
// as dialers, the slow-down wrapper and the tunnel's inner dialer all implement it. Destinations
// are typed (a name or an address, and a port); "host:port" texts are parsed at the edges only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/netip/destination.h"
#include "common/netip/netip.h"

namespace orvane::net {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6".
  virtual boost::asio::awaitable<Result<ConnPtr>> DialContext(const context::Context& ctx,
                                                              const std::string& network,
                                                              const netip::Destination& dest) = 0;
  // A packet socket on `address` ("" for any); `raddr` is where the packets will go (it may choose
  // the interface).
  virtual boost::asio::awaitable<Result<PacketConnPtr>> ListenPacket(
      const context::Context& ctx, const std::string& network, const std::string& address,
      const netip::AddrPort& raddr) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// A dialer made of a function (adapters and tests); it listens for no packets.
using DialFunc = std::function<boost::asio::awaitable<Result<ConnPtr>>(
    const context::Context&, const std::string& network, const netip::Destination&)>;
DialerPtr MakeDialer(DialFunc f);

}  // namespace orvane::net
