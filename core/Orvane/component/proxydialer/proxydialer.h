// Dialers that reach a destination through an outbound instead of the system network.
//
// ProxyDialer dials through a given outbound, presenting each dial to it as an engine-originated
// connection (inbound type Inner); a UDP "dial" becomes a packet connection bound to the
// destination. ByNameProxyDialer (what an outbound with dialer-proxy uses) looks the named proxy
// or group up in the running tunnel at every dial, so it follows group choices and finds proxies
// loaded after it was made.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/netip/destination.h"
#include "constant/adapters.h"
#include "constant/tunnel.h"

namespace orvane::component::proxydialer {

template <class T>
using Task = boost::asio::awaitable<T>;

using ProxyTable = std::map<std::string, constant::ProxyPtr>;

// What a by-name dialer needs of the tunnel beyond constant::Tunnel: its table of every proxy and
// group by name (a snapshot, replaced as a whole when the configuration changes).
class Tunnel : public constant::Tunnel {
 public:
  virtual std::shared_ptr<const ProxyTable> Proxies() const = 0;
};

// The connection trackers: they put a connection on the engine's connection list and traffic
// counters with its metadata and no rule.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual constant::ConnPtr TrackConn(constant::ConnPtr c, constant::MetadataPtr m) = 0;
  virtual constant::PacketConnPtr TrackPacketConn(constant::PacketConnPtr c,
                                                  constant::MetadataPtr m) = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

class ProxyDialer final : public constant::Dialer {
 public:
  // statistic: wrap results in connection trackers; null: return them as they are.
  ProxyDialer(constant::ProxyAdapterPtr proxy, TrackerPtr statistic)
      : proxy_(std::move(proxy)), statistic_(std::move(statistic)) {}

  // A network word containing "udp" gives a packet connection bound to dest (a host name is
  // resolved by the outbound), used as a stream: each write is one datagram.
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override;
  // network must begin with "udp"; raddr is the destination (address is not used).
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override;

 private:
  Task<Result<constant::PacketConnPtr>> ListenPacketFor(const context::Context& ctx,
                                                        constant::MetadataPtr m);
  constant::ProxyAdapterPtr proxy_;
  TrackerPtr statistic_;
};

class ByNameProxyDialer final : public constant::Dialer {
 public:
  ByNameProxyDialer(std::string proxy_name, constant::TunnelPtr tunnel, TrackerPtr statistic)
      : proxy_name_(std::move(proxy_name)),
        tunnel_(std::move(tunnel)),
        statistic_(std::move(statistic)) {}

  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override;

 private:
  Result<std::shared_ptr<ProxyDialer>> Lookup() const;
  std::string proxy_name_;
  constant::TunnelPtr tunnel_;
  TrackerPtr statistic_;
};

}  // namespace orvane::component::proxydialer
