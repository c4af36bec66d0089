/*
 * Lists the kernel's network interfaces, folds the listing into a lookup table and answers queries
 * from a cached copy of it. A query on the cache goes through Get, which runs the lister and
 * Table::Build when the stored result is missing or too old, then searches the table it got. Build
 * passes each raw address through PrefixOf and drops those that give no valid prefix. A finished
 * table is handed out as const and shared, so the mutex guards only the cache's own state. Queries
 * return copies of an Interface, which stay usable after the table is replaced.
 */
#include "component/iface/iface.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <map>

namespace orvane::component::iface {

const Error& ErrIfaceNotFound() {
  static const Error e = Error::New("interface not found");
  return e;
}
const Error& ErrAddrNotFound() {
  static const Error e = Error::New("addr not found");
  return e;
}

namespace {
constexpr auto kCacheLife = std::chrono::seconds(20);

// Number of leading one bits when the mask is a run of ones followed by zeros, else 0.
int MaskOnes(const std::vector<uint8_t>& m) {
  int ones = 0;
  bool zero_seen = false;
  for (uint8_t byte : m) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (byte >> bit) & 1;
      if (one && zero_seen) return 0;
      if (one) ++ones;
      else zero_seen = true;
    }
  }
  return ones;
}

// One pass over the addresses in list order. The first prefix holding the destination wins, even
// if a later one is longer; the first non-link-local address of the family is the fallback.
Result<netip::Prefix> Pick(const Interface& ifc, const netip::Addr& dst, bool v4) {
  const netip::Prefix* candidate = nullptr;
  for (const auto& p : ifc.Addresses) {
    const auto& a = p.addr();
    // An empty address belongs to neither family; without the validity test it would pass as IPv6.
    bool fam = v4 ? a.Is4() : (a.IsValid() && !a.Is4());
    if (!fam) continue;
    if (!candidate && !a.IsLinkLocalUnicast()) {
      candidate = &p;
      // Without a destination no later entry can be a better match, so the search ends here.
      if (!dst.IsValid()) return *candidate;
    }
    // Link-local entries reach this test too: fe80::1/64 is returned for fe80::77 but can't become
    // the fallback.
    if (p.Contains(dst)) return p;
  }
  if (candidate) return *candidate;
  return Fail(ErrAddrNotFound());
}
}  // namespace

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, true);
}
Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, false);
}

netip::Prefix PrefixOf(const RawAddress& a) {
  bool ok = false;
  netip::Addr ip = netip::AddrFromSlice(a.ip, &ok);
  if (!ok) return {};
  // A bare address becomes a host prefix, /32 for IPv4 and /128 for IPv6, so it contains itself
  // alone.
  if (a.mask.empty()) {
    ip = ip.Unmap();
    return netip::PrefixFrom(ip, ip.BitLen());
  }
  if (a.mask.size() == 4) ip = ip.Unmap();
  int ones = MaskOnes(a.mask);
  return netip::PrefixFrom(ip, ones);  // a length beyond the address gives an invalid prefix
}

// getifaddrs yields one entry per interface and address, so entries are merged by name. The map
// would sort the names; the separate order list keeps the sequence of the system.
Result<std::vector<RawInterface>> SystemInterfaces() {
  struct ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "route ip+net: netlinkrib"));
  }
  std::map<std::string, RawInterface> by_name;
  std::vector<std::string> order;
  auto get = [&](const char* name) -> RawInterface& {
    auto it = by_name.find(name);
    if (it != by_name.end()) return it->second;
    RawInterface r;
    r.name = name;
    r.index = static_cast<int>(if_nametoindex(name));
    // An empty list differs from an unset one: Build keeps an interface without addresses but
    // skips one whose list is unset.
    r.addresses.emplace();
    order.push_back(name);
    return by_name.emplace(name, std::move(r)).first->second;
  };
  for (auto* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    RawInterface& r = get(ifa->ifa_name);
    if (ifa->ifa_flags & IFF_UP) r.flags |= kFlagUp;
    // An entry may carry no address. Its name and flags are taken before this point, so the
    // interface is still listed.
    if (!ifa->ifa_addr) continue;
    int fam = ifa->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(ifa->ifa_addr);
      r.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (fam == AF_INET) {
      RawAddress a;
      auto* s = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
      auto* p = reinterpret_cast<const uint8_t*>(&s->sin_addr);
      // The bytes are already in network order, the order AddrFromSlice reads, so nothing is
      // swapped.
      a.ip.assign(p, p + 4);
      if (ifa->ifa_netmask) {
        auto* m = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr);
        a.mask.assign(m, m + 4);
      }
      r.addresses->push_back(std::move(a));
    } else if (fam == AF_INET6) {
      RawAddress a;
      auto* s = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
      auto* p = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
      a.ip.assign(p, p + 16);
      if (ifa->ifa_netmask) {
        auto* m = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
        a.mask.assign(m, m + 16);
      }
      r.addresses->push_back(std::move(a));
    }
  }
  freeifaddrs(head);
  // getifaddrs doesn't report an IPv4 or IPv6 entry's MTU, so it is asked for by name through a
  // socket. If the socket or the ioctl fails, mtu stays 0 and the listing still succeeds.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<RawInterface> out;
  for (auto& n : order) {
    RawInterface& r = by_name[n];
    if (fd >= 0) {
      struct ifreq req {};
      // The request is zeroed and one byte is left over, so the name is terminated even when cut.
      std::strncpy(req.ifr_name, n.c_str(), IFNAMSIZ - 1);
      if (ioctl(fd, SIOCGIFMTU, &req) == 0) r.mtu = req.ifr_mtu;
    }
    out.push_back(std::move(r));
  }
  if (fd >= 0) ::close(fd);
  return out;
}

TablePtr Table::Build(const std::vector<RawInterface>& list) {
  auto t = std::make_shared<Table>();
  for (const auto& r : list) {
    if (!r.addresses) continue;
    auto ifc = std::make_shared<Interface>();
    ifc->Index = r.index;
    ifc->MTU = r.mtu;
    ifc->Name = r.name;
    ifc->HardwareAddr = r.hardware_addr;
    ifc->Flags = r.flags;
    for (const auto& a : *r.addresses) {
      auto p = PrefixOf(a);
      if (p.IsValid()) ifc->Addresses.push_back(p);
    }
    // A later interface with the same name replaces an earlier one.
    bool replaced = false;
    for (auto& e : t->by_name_) {
      if (e->Name == ifc->Name) {
        e = ifc;
        replaced = true;
      }
    }
    if (!replaced) t->by_name_.push_back(ifc);
    // Interfaces that are down stop here: they are found by name but own no address or prefix.
    if (!ifc->IsUp()) continue;
    for (const auto& p : ifc->Addresses) {
      bool found = false;
      for (auto& [a, i] : t->by_addr_) {
        if (a == p.addr()) {
          i = ifc;
          found = true;
        }
      }
      if (!found) t->by_addr_.emplace_back(p.addr(), ifc);
      found = false;
      auto masked = p.Masked();
      for (auto& [q, i] : t->prefixes_) {
        if (q == masked) {
          i = ifc;
          found = true;
        }
      }
      if (!found) t->prefixes_.emplace_back(masked, ifc);
    }
  }
  return t;
}

Result<Interface> Table::ByName(const std::string& name) const {
  for (const auto& i : by_name_) {
    if (i->Name == name) return *i;
  }
  return Fail(ErrIfaceNotFound());
}

Result<Interface> Table::ByAddr(const netip::Addr& addr) const {
  for (const auto& [a, i] : by_addr_) {
    if (a == addr) return *i;
  }
  const std::shared_ptr<Interface>* best = nullptr;
  // Starts below zero so that a /0 prefix can match too.
  int best_bits = -1;
  for (const auto& [p, i] : prefixes_) {
    if (p.Contains(addr) && p.Bits() > best_bits) {
      best = &i;
      best_bits = p.Bits();
    }
  }
  if (best) return **best;
  return Fail(ErrIfaceNotFound());
}

// Compares whole addresses only: a neighbour in the same subnet isn't local.
bool Table::IsLocal(const netip::Addr& addr) const {
  for (const auto& [a, i] : by_addr_) {
    if (a == addr) return true;
  }
  return false;
}

Cache::Cache(clock::ClockPtr clock, Lister lister)
    : lister_(std::move(lister)), clock_(std::move(clock)) {}

Result<TablePtr> Cache::Get() {
  std::lock_guard lk(mu_);
  // Read before the listing, so a slow listing counts towards the snapshot's age.
  auto now = clock_->Now();
  if (stored_ && now - built_at_ < kCacheLife) return result_;
  auto list = lister_();
  if (list) {
    result_ = Table::Build(*list);
  } else {
    // A failure is kept for the same 20 seconds, so lookups during that time return it without
    // running the lister again.
    result_ = Fail(list.error());
  }
  stored_ = true;
  built_at_ = now;
  return result_;
}

// Drops nothing itself: the next Get rebuilds, and tables already handed out live on through their
// shared pointers.
void Cache::Flush() {
  std::lock_guard lk(mu_);
  stored_ = false;
}

Result<Interface> Cache::ResolveInterface(const std::string& name) {
  auto t = Get();
  if (!t) return Fail(t.error());
  return (*t)->ByName(name);
}

Result<Interface> Cache::ResolveInterfaceByAddr(const netip::Addr& addr) {
  auto t = Get();
  if (!t) return Fail(t.error());
  return (*t)->ByAddr(addr);
}

// An error means the interfaces couldn't be listed, which callers must keep apart from a plain
// false.
Result<bool> Cache::IsLocalIp(const netip::Addr& addr) {
  auto t = Get();
  if (!t) return Fail(t.error());
  return (*t)->IsLocal(addr);
}

}  // namespace orvane::component::iface
