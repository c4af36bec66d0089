// The engine's socket layer for outgoing connections: resolves the host through the resolver
// front, races the address families (or every address with tcp-concurrent), pins the socket to
// an interface, applies keep-alive and optionally opens it with TCP fast open.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/dialer.h"
#include "common/netip/destination.h"
#include "common/netip/netip.h"
#include "component/dialer/resolver.h"
#include "component/dialer/settings.h"
#include "component/dialer/socket.h"

namespace orvane::component::dialer {

using clock::ClockPtr;
using clock::ManualClock;
using clock::TimePoint;

template <class T>
using Task = boost::asio::awaitable<T>;

// The platform socket dialer as a lower dialer (Options::netDialer): used as a template, its
// settings carry over to the dials of the engine's dialer. It dials addresses only.
class PlatformDialer final : public net::Dialer {
 public:
  explicit PlatformDialer(SocketDialer d = {}) : d_(std::move(d)) {}
  const SocketDialer& Template() const { return d_; }
  // net::Dialer
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override;

 private:
  SocketDialer d_;
};

class OptionSetter;

struct Options {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  int routingMark = 0;
  int network = 0;  // 0 none, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;   // 0 none, 4 prefer IPv4, 6 prefer IPv6
  bool tfo = false;
  bool mpTcp = false;
  ResolverPtr resolver;
  // Performs the connect of each resolved address instead of the platform socket dialer.
  net::DialerPtr netDialer;
  // The engine's clock (the timing rules, the sockets' deadlines) and its dial settings, read once
  // per dial: both required (NewDialer refuses options without them, a dial fails with "dialer:
  // no clock given" or "dialer: no dial settings given").
  ClockPtr clock;
  SettingsPtr settings;
  // Sets the interface options of a pinned socket in place of the system's calls: a seam of the
  // tests only, so it stays optional.
  std::shared_ptr<OptionSetter> optionSetter;
};
using Option = std::function<void(Options&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool v);
Option WithRoutingMark(int mark);
Option WithResolver(ResolverPtr r);
Option WithOnlySingleStack(bool is_ipv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool v);
Option WithMPTCP(bool v);
Option WithNetDialer(net::DialerPtr d);
Option WithClock(ClockPtr c);
Option WithSettings(SettingsPtr s);
Option WithOption(Options o);
Option WithOptions(std::vector<Option> opts);

// "invalided network stack", "no ip address"
const Error& ErrInvalidNetworkStack();
const Error& ErrNoIPAddress();

// Logs "Routing mark on socket is not supported on current platform" the first time in the
// process that a routing mark is in force for a dial, a listen or an ICMP socket; never again.
void WarnRoutingMark();
// How many times the routing-mark warning was logged (at most once per process).
int RoutingMarkWarnings();

// Dials a destination: a name resolves through the options' resolver (else the settings' proxy
// server host resolver), then the addresses race as the options and settings say.
Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                       const netip::Destination& dest, std::vector<Option> opts = {});
// The same for a "host:port" text (configurations, tests); it is parsed once, here.
Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                       const std::string& address, std::vector<Option> opts = {});
// Opens a packet socket on address; remote chooses the interface only.
Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                              const std::string& network,
                                              const std::string& address,
                                              const netip::AddrPort& remote,
                                              std::vector<Option> opts = {});

// The engine's socket dialer with its options: what the root builds once and hands to the parts
// that open connections.
class Dialer final : public net::Dialer {
 public:
  Options Opt;

  // net::Dialer
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override {
    return dialer::DialContext(ctx, network, dest, {WithOption(Opt)});
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& remote) override {
    return dialer::ListenPacket(ctx, network, address, remote, {WithOption(Opt)});
  }
  // A "host:port" text (configurations, tests), parsed once here.
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const std::string& address) const {
    return dialer::DialContext(ctx, network, address, {WithOption(Opt)});
  }
};
// Throws std::invalid_argument("<owner>: no clock given" / "<owner>: no dial settings given")
// for options without the engine's clock or dial settings.
void RequireOptions(const std::vector<Option>& opts, std::string_view owner);
// The options checked as RequireOptions does, owner "dialer".
Dialer NewDialer(std::vector<Option> opts);

}  // namespace orvane::component::dialer
