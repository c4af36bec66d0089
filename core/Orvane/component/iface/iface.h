// A cached snapshot of the system's network interfaces, looked up by name, by address and by
// the longest prefix that contains an address. The snapshot is rebuilt at most every 20 seconds
// (one build at a time, concurrent lookups share it) or after Flush. The engine's root owns one
// cache and hands it to the dialers (through the dial settings) and the loopback detector.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace orvane::component::iface {

// "interface not found"
const Error& ErrIfaceNotFound();
// "addr not found"
const Error& ErrAddrNotFound();

inline constexpr unsigned kFlagUp = 1;

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  unsigned Flags = 0;
  std::vector<netip::Prefix> Addresses;

  bool IsUp() const { return (Flags & kFlagUp) != 0; }
  // The first non-link-local address of the family, or the one whose prefix holds destination.
  Result<netip::Prefix> PickIPv4Addr(const netip::Addr& destination) const;
  Result<netip::Prefix> PickIPv6Addr(const netip::Addr& destination) const;
};

// One address as the system lists it: 4 or 16 bytes, with a mask (empty for a bare address).
struct RawAddress {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};
struct RawInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  unsigned flags = 0;
  // Unset when the addresses could not be listed: the interface is then left out.
  std::optional<std::vector<RawAddress>> addresses;
};

// Lists the system's interfaces (replaceable for tests).
using Lister = std::function<Result<std::vector<RawInterface>>()>;
Result<std::vector<RawInterface>> SystemInterfaces();

// Turns one listed address into a prefix (invalid when it cannot be one).
netip::Prefix PrefixOf(const RawAddress& a);

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table {
 public:
  static TablePtr Build(const std::vector<RawInterface>& list);
  Result<Interface> ByName(const std::string& name) const;
  Result<Interface> ByAddr(const netip::Addr& addr) const;
  bool IsLocal(const netip::Addr& addr) const;

 private:
  std::vector<std::shared_ptr<Interface>> by_name_;  // in listing order
  std::vector<std::pair<netip::Addr, std::shared_ptr<Interface>>> by_addr_;
  std::vector<std::pair<netip::Prefix, std::shared_ptr<Interface>>> prefixes_;
};

// One engine's cache.
class Cache {
 public:
  explicit Cache(clock::ClockPtr clock, Lister lister = SystemInterfaces);

  Result<TablePtr> Get();
  void Flush();

  Result<Interface> ResolveInterface(const std::string& name);
  Result<Interface> ResolveInterfaceByAddr(const netip::Addr& addr);
  Result<bool> IsLocalIp(const netip::Addr& addr);

 private:
  Lister lister_;
  clock::ClockPtr clock_;
  std::mutex mu_;  // held during a build, so concurrent lookups wait and share its result
  bool stored_ = false;
  clock::TimePoint built_at_{};
  Result<TablePtr> result_;
};

using CachePtr = std::shared_ptr<Cache>;

}  // namespace orvane::component::iface
