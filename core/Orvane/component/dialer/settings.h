// The dial settings of one engine: what the configuration sets for every outgoing dial (the
// default interface, the routing mark, tcp-concurrent, keep-alive, the resolver of proxy servers'
// names).
//
// Settings holds one immutable snapshot. A change builds a new snapshot and swaps it in, so a
// dial, which reads the snapshot once when it starts, sees either all of an applied change or
// none of it. The engine's root owns the one Settings object and hands it to its dialer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "component/iface/iface.h"
#include "common/netip/netip.h"
#include "component/dialer/resolver.h"

namespace orvane::component::dialer {

// Names the interface through which an address should be reached (empty: none).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const netip::Addr& addr) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

struct DialSettings {
  std::string default_interface;
  InterfaceFinderPtr interface_finder;
  int32_t routing_mark = 0;
  bool tcp_concurrent = false;
  // Resolves the names of proxy servers; the fallback of dials that name no resolver.
  ResolverPtr proxy_server_host_resolver;
  // TCP keep-alive (keep-alive-idle, keep-alive-interval; 0: the system's; disable-keep-alive).
  std::chrono::seconds keep_alive_idle{0}, keep_alive_interval{0};
  bool disable_keep_alive = false;
  // The resolver front's IP4P conversion of each resolved address and port; null: none.
  std::function<netip::AddrPort(const netip::AddrPort&)> ip4p;
  // The engine's interface cache, which binds to an interface look names up in; null: the
  // system's list, read at each bind.
  iface::CachePtr interfaces;
};
using DialSettingsPtr = std::shared_ptr<const DialSettings>;

class Settings {
 public:
  Settings() : current_(std::make_shared<const DialSettings>()) {}
  explicit Settings(DialSettings initial)
      : current_(std::make_shared<const DialSettings>(std::move(initial))) {}

  // The current snapshot; it never changes once read.
  DialSettingsPtr Load() const;
  // Applies several changes as one step: readers see all of them or none.
  void Update(const std::function<void(DialSettings&)>& change);

  // The names the configuration applier calls.
  void SetDefaultInterface(std::string name);
  std::string DefaultInterface() const { return Load()->default_interface; }
  InterfaceFinderPtr DefaultInterfaceFinder() const { return Load()->interface_finder; }
  // Installs f only while none is set; removes only when it is still f.
  bool InstallDefaultInterfaceFinder(const InterfaceFinderPtr& f);
  bool RemoveDefaultInterfaceFinder(const InterfaceFinderPtr& f);
  void SetDefaultRoutingMark(int32_t mark);
  int32_t DefaultRoutingMark() const { return Load()->routing_mark; }
  void SetTcpConcurrent(bool v);
  bool TcpConcurrent() const { return Load()->tcp_concurrent; }
  void SetKeepAliveIdle(std::chrono::seconds s);
  void SetKeepAliveInterval(std::chrono::seconds s);
  void SetDisableKeepAlive(bool v);
  void SetProxyServerHostResolver(ResolverPtr r);
  ResolverPtr ProxyServerHostResolver() const { return Load()->proxy_server_host_resolver; }
  void SetIP4PConverter(std::function<netip::AddrPort(const netip::AddrPort&)> f);

 private:
  // Guards only the pointer: readers copy it, writers replace it (a copy-and-swap under the lock).
  mutable std::mutex mu_;
  DialSettingsPtr current_;
};
using SettingsPtr = std::shared_ptr<Settings>;

}  // namespace orvane::component::dialer
