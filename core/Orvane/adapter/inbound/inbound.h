// What every inbound listener uses between accepting a connection and handing it to the tunnel:
// the connection record builders and their additions, the LAN and skip-auth address tests with
// the settings they read, and the socket factory that opens listening sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/netip/netaddr.h"
#include "common/netip/netip.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"
#include "common/netip/socks_addr.h"

namespace orvane::adapter::inbound {

// Sets some fields of a connection record under construction; lists apply in order, so a later
// addition overrides an earlier one.
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
Addition WithSrcAddr(netip::NetAddrPtr addr);
Addition WithInAddr(netip::NetAddrPtr addr);
// Changes nothing; a slot that a later step fills.
Addition Placeholder();

void ApplyAdditions(constant::Metadata& m, const Additions& additions);

// A stream whose target came as a SOCKS address.
constant::MetadataPtr NewSocket(const netip::SocksAddr& target, const net::Conn& conn,
                                constant::Type type, const Additions& additions);
// A stream of the HTTP proxy: the addresses come from the client's connection.
constant::MetadataPtr NewHTTP(const netip::SocksAddr& target, const net::Conn& client,
                              const Additions& additions);
// A CONNECT request: target is the request's host with an optional port ("host", "host:443",
// "[v6]:443"); the port defaults to 80.
constant::MetadataPtr NewHTTPS(std::string_view target, const net::Conn& conn,
                               const Additions& additions);
constant::MetadataPtr NewPacket(const netip::SocksAddr& target, const constant::UDPPacket& packet,
                                constant::Type type, const Additions& additions);

// The inbound settings read by listener tasks for every accepted connection and by every socket
// factory. Each list is replaced whole; readers take the current list under a short lock (the race
// detector cannot see libstdc++'s atomic shared_ptr).
class Settings {
 public:
  using Prefixes = std::vector<netip::Prefix>;

  void SetSkipAuthPrefixes(Prefixes p) { Put(skip_auth_, std::move(p)); }
  void SetLanAllowedIPs(Prefixes p) { Put(lan_allowed_, std::move(p)); }
  void SetLanDisAllowedIPs(Prefixes p) { Put(lan_disallowed_, std::move(p)); }
  void SetTfo(bool on) { tfo_.store(on); }
  void SetMPTCP(bool on) { mptcp_.store(on); }
  bool Tfo() const { return tfo_.load(); }
  bool MPTCP() const { return mptcp_.load(); }
  Prefixes SkipAuthPrefixes() const { return *Get(skip_auth_); }
  Prefixes LanAllowedIPs() const { return *Get(lan_allowed_); }
  Prefixes LanDisAllowedIPs() const { return *Get(lan_disallowed_); }
  // The engine's keep-alive settings, read when a listening socket opens (null: sockets keep the
  // system's choice).
  struct KeepAlive {
    bool disable = false;
    std::chrono::seconds idle{0}, interval{0};
  };
  void SetKeepAliveSource(std::function<KeepAlive()> source) {
    std::lock_guard lk(mu_);
    keep_alive_ = std::move(source);
  }
  std::optional<KeepAlive> KeepAliveSettings() const {
    std::function<KeepAlive()> f;
    {
      std::lock_guard lk(mu_);
      f = keep_alive_;
    }
    if (!f) return std::nullopt;
    return f();
  }

  // True when the address MAY connect: it carries an IP inside the allowed list and outside the
  // disallowed list. An empty allowed list lets no one in.
  bool IsRemoteAddrDisAllowed(const netip::NetAddrPtr& addr) const;
  // True when the address may connect without credentials.
  bool SkipAuthRemoteAddr(const netip::NetAddrPtr& addr) const;

 private:
  using PrefixesPtr = std::shared_ptr<const Prefixes>;
  void Put(PrefixesPtr& slot, Prefixes p) {
    auto next = std::make_shared<const Prefixes>(std::move(p));
    std::lock_guard lk(mu_);
    slot.swap(next);  // the old list is released outside the lock
  }
  PrefixesPtr Get(const PrefixesPtr& slot) const {
    std::lock_guard lk(mu_);
    return slot;
  }
  mutable std::mutex mu_;
  PrefixesPtr skip_auth_ = std::make_shared<const Prefixes>();
  PrefixesPtr lan_allowed_ = std::make_shared<const Prefixes>();
  PrefixesPtr lan_disallowed_ = std::make_shared<const Prefixes>();
  std::atomic<bool> tfo_{false};
  std::atomic<bool> mptcp_{false};
  std::function<KeepAlive()> keep_alive_;
};
using SettingsPtr = std::shared_ptr<Settings>;

// "localhost" becomes the loopback address of the family; any other host must be an IP literal
// ("invalid network address: %s"); other networks and hosts-less addresses pass unchanged.
Result<std::string> PreResolve(std::string_view network, std::string_view address);

// The inbound socket factory. Sockets are opened on the given executor (the listener's worker);
// accepted connections keep their deadlines on clock.
class ListenConfig final : public constant::InboundListenConfig {
 public:
  ListenConfig(SettingsPtr settings, clock::ClockPtr clock, int route_mark = 0)
      : settings_(std::move(settings)),
        clock_(clock::Require(std::move(clock), "inbound listen config")),
        route_mark_(route_mark) {}

  // With share_with, a TCP listener has a socket of its own on each of those executors too
  // (net::ListenOptions::share_with; net::TCPListener::TakeGroup gives them).
  Result<net::ListenerPtr> ListenOn(const net::Executor& ex, std::string_view network,
                                    std::string_view address,
                                    std::vector<net::Executor> share_with = {}) const;
  Result<net::PacketConnPtr> ListenPacketOn(const net::Executor& ex, std::string_view network,
                                            std::string_view address) const;

  // InboundListenConfig: opens on the awaiting coroutine's executor.
  net::Task<Result<net::ListenerPtr>> Listen(const context::Context& ctx,
                                             const std::string& network,
                                             const std::string& address) override;
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                     const std::string& network,
                                                     const std::string& address) override;

 private:
  SettingsPtr settings_;
  clock::ClockPtr clock_;
  int route_mark_;
};

}  // namespace orvane::adapter::inbound
