// The TUN listener as its two users see it: the registry's TUN slot (the top-level `tun` section)
// and the named "tun" inbound. Both create it through a Factory, so the engine's root decides
// which implementation runs and tests can put a recording one in its place.
//
// The engine's factory (MakeFactory) opens the adapter through platform/tundev, runs the
// user-space stack of component/ipstack on it and hands what arrives to the TUN handler: DNS to
// the hijacked addresses is answered by the engine's DNS, pings are answered locally, everything
// else goes through the server-handler bridge to the tunnel.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "adapter/inbound/inbound.h"
#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/runtime/runtime.h"
#include "component/dialer/settings.h"
#include "constant/tunnel.h"
#include "dns/front.h"
#include "listener/config/tun.h"
#include "platform/route/monitor.h"
#include "platform/route/route.h"
#include "platform/tundev/tundev.h"

namespace orvane::listener::tun {

// One running TUN adapter with its network stack.
class Listener {
 public:
  virtual ~Listener() = default;
  // The address text the start line reports.
  virtual std::string Address() const = 0;
  // The listener's own copy of its settings, with what it filled in at start.
  virtual config::Tun Config() const = 0;
  // A new configuration left the settings unchanged: refresh what depends on the rest of it.
  virtual void OnReload() = 0;
  virtual Status Close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Starts a TUN listener from a copy of its settings; with no additions its connections carry the
// inbound name "DEFAULT-TUN".
using Factory = std::function<Result<ListenerPtr>(config::Tun options, constant::TunnelPtr tunnel,
                                                  adapter::inbound::Additions additions)>;

// What a TUN listener takes from the engine.
struct Env {
  runtime::WorkerPool* workers = nullptr;  // the stack runs on one of them
  std::shared_ptr<dns::ResolverFront> dns;  // answers hijacked DNS; holds the system-DNS blacklist
  clock::ClockPtr clock;
  // The interface and routing mark that ping sockets take, as every outgoing socket; null: none.
  component::dialer::SettingsPtr dial_settings;
  // Opens the adapter; null: the system's (platform::tundev::Open).
  std::function<Result<velora::platform::tundev::DevicePtr>(
      const velora::platform::tundev::Options&)>
      open_device;
  // The routing table `auto-route` writes into; null: the system's (platform::route::NewSystem).
  velora::platform::route::SystemPtr routes;
  // Makes the network-change monitor of `auto-route` and `auto-detect-interface`; null: the
  // system's (platform::route::NewNetworkMonitor).
  std::function<velora::platform::route::NetworkMonitorPtr()> network_monitor;
};

// The engine's factory.
Factory MakeFactory(Env env);

// A factory without the engine's parts: every start fails with "tun: no engine environment".
Result<ListenerPtr> New(config::Tun options, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions);

// ---- the steps of a start, exposed for tests ----

// Range texts "start:end" (decimal, 0x, 0o or leading 0, 0b) after the single values. A port
// bound above 65535 is refused, not cut to 16 bits.
template <class T>
struct Range {
  T start, end;
  friend bool operator==(const Range&, const Range&) = default;
};
Result<std::vector<Range<uint32_t>>> ParseRanges32(const std::vector<uint32_t>& singles,
                                                   const std::vector<std::string>& texts);
Result<std::vector<Range<uint16_t>>> ParseRanges16(const std::vector<uint16_t>& singles,
                                                   const std::vector<std::string>& texts);
// The `dns-hijack` entries (scheme cut, "any" read as 0.0.0.0), then the address after each
// inet4/inet6 prefix on port 53; dns_servers gets the texts of those addresses. An address with
// no successor (the last of its family) is skipped.
Result<std::vector<netip::AddrPort>> DnsHijackList(const config::Tun& t,
                                                   std::vector<std::string>* dns_servers);
// The automatic routes of `auto-route` for an adapter of the given name: `route-address`, then
// `inet4-route-address` and `inet6-route-address` split by family (the excluded ones the same),
// in the table `iproute2-table-index` (2022 for 0) with rules from `iproute2-rule-index` (9000
// for 0) on; the user id, port and interface filters and `strict-route`. Fails as the start
// does on a bad range.
Result<velora::platform::route::Settings> RouteSettings(const config::Tun& t,
                                                        const std::string& device);
// Whether a destination is answered by the engine's DNS.
bool ShouldHijackDns(const std::vector<netip::AddrPort>& list, const netip::AddrPort& dst);

}  // namespace orvane::listener::tun
