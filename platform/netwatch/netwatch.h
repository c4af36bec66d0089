// What network connections the machine has, and word when that changes. Windows reports it
// through its network-list service; Linux through rtnetlink, with the kind of each interface
// read from sysfs. The Wi-Fi name comes from the wireless extensions of the kernel.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace velora::platform::netwatch {

enum class Kind { wifi, ethernet, vpn, other, none };

struct Interface {
  std::string name;
  bool up = false;          // administratively up with a carrier
  bool hasAddress = false;  // an address other than link-local
  bool wireless = false;
  bool tunnel = false;      // a point-to-point or tun/wireguard device
};

// The connection kinds of a set of interfaces: each up interface with an address counts once by
// kind (loopback never counts); none when nothing is connected.
std::vector<Kind> KindsOf(const std::vector<Interface>& interfaces);

// The interfaces of this network namespace, classified through sysfs (sys_root: "/sys").
std::vector<Interface> ListInterfaces(const std::filesystem::path& sys_root = "/sys");

class Watcher {
 public:
  virtual ~Watcher() = default;
};

// Calls on_change (on the watcher's own thread) with the kinds after every change of links or
// addresses, coalesced over a short quiet time.
orvane::Result<std::unique_ptr<Watcher>> WatchLinux(std::function<void(std::vector<Kind>)> on_change);

// Calls on_change (on the watcher's own thread) after every change of links, addresses or routes,
// coalesced over the same quiet time.
orvane::Result<std::unique_ptr<Watcher>> WatchRouting(std::function<void()> on_change);

// The name of the Wi-Fi network an interface is joined to, or none.
std::optional<std::string> WifiSsid(const std::string& interface);
// The first wireless interface's network name, or none.
std::optional<std::string> CurrentSsid(const std::filesystem::path& sys_root = "/sys");

}  // namespace velora::platform::netwatch
