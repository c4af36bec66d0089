/*
 * Folds the kernel's list of interface addresses into one record per interface, and runs a thread
 * that tells a callback when links, addresses or routes change. Both watch functions go through
 * Subscribe, which binds a netlink socket to the wanted message groups and hands it to a
 * LinuxWatcher. The messages serve as a bare signal: their content is dropped, and WatchLinux
 * lists the interfaces afresh for each report. The Wi-Fi name is asked for by ioctl on demand and
 * plays no part in the watching.
 */
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <fstream>
#include <thread>

#include "platform/netwatch/netwatch.h"

namespace velora::platform::netwatch {

namespace fs = std::filesystem;

std::vector<Kind> KindsOf(const std::vector<Interface>& interfaces) {
  std::vector<Kind> out;
  auto add = [&](Kind k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  for (const auto& i : interfaces) {
    if (!i.up || !i.hasAddress) continue;
    // Wireless is tested before tunnel, so an interface with both marks counts as Wi-Fi.
    if (i.wireless) {
      add(Kind::wifi);
    } else if (i.tunnel) {
      add(Kind::vpn);
    } else {
      add(Kind::ethernet);
    }
  }
  if (out.empty()) out.push_back(Kind::none);
  return out;
}

std::vector<Interface> ListInterfaces(const fs::path& sys_root) {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which KindsOf turns into Kind::none.
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK)) continue;
    // getifaddrs can return several entries for one interface, one per address. The map holds the
    // position of each name in out: the first entry of eth0 creates its record, and later ones can
    // only set hasAddress on it.
    auto [it, fresh] = index.emplace(a->ifa_name, out.size());
    if (fresh) {
      Interface i;
      i.name = a->ifa_name;
      i.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
      std::error_code ec;
      fs::path dev = sys_root / "class" / "net" / i.name;
      // With an error_code, a sysfs path that cannot be looked up counts as absent instead of
      // throwing.
      i.wireless = fs::exists(dev / "wireless", ec) || fs::exists(dev / "phy80211", ec);
      // ARPHRD_NONE (65534) is what tun and wireguard devices report.
      i.tunnel = (a->ifa_flags & IFF_POINTOPOINT) != 0 || fs::exists(dev / "tun_flags", ec);
      if (!i.tunnel) {
        std::ifstream type(dev / "type");
        int t = 0;
        if (type >> t) i.tunnel = t == 65534;
      }
      out.push_back(i);
    }
    auto& iface = out[it->second];
    // An entry may carry no address. Its interface is already in the list at this point and stays
    // there.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      iface.hasAddress = true;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr)) iface.hasAddress = true;
    }
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

class LinuxWatcher final : public Watcher {
 public:
  LinuxWatcher(int nl, std::function<void()> fn)
      : nl_(nl), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fn_(std::move(fn)) {
    // The thread starts in the constructor's body, when the descriptors and the callback that Loop
    // uses are set.
    thread_ = std::thread([this] { Loop(); });
  }
  ~LinuxWatcher() override {
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof(one));
    // Loop polls both descriptors, so they may be closed only after it has ended. A callback that
    // is running is waited for.
    thread_.join();
    ::close(wake_);
    ::close(nl_);
  }

 private:
  void Loop() {
    pollfd fds[2] = {{nl_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // True while a change waits to be reported. Each message restarts the quiet time: messages at
    // 0, 50 and 120 ms give one report at about 320 ms.
    bool pending = false;
    char buf[16384];
    for (;;) {
      // A burst of link and address messages settles into one report 200 ms after the last.
      int r = ::poll(fds, 2, pending ? 200 : -1);
      if (r < 0 && errno != EINTR) return;
      // Stopping goes before reporting, so a change that is still pending is dropped.
      if (fds[1].revents) return;
      if (r == 0 && pending) {
        pending = false;
        fn_();
        continue;
      }
      if (fds[0].revents) {
        while (::recv(nl_, buf, sizeof(buf), MSG_DONTWAIT) > 0) pending = true;
      }
    }
  }

  int nl_;
  int wake_;
  std::function<void()> fn_;
  std::thread thread_;
};

orvane::Result<std::unique_ptr<Watcher>> Subscribe(unsigned groups, std::function<void()> fn) {
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) return orvane::Fail(orvane::Error::FromCode(std::error_code(errno, std::generic_category())));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(nl);
    return orvane::Fail(orvane::Error::FromCode(std::error_code(e, std::generic_category())));
  }
  return std::unique_ptr<Watcher>(std::make_unique<LinuxWatcher>(nl, std::move(fn)));
}

}  // namespace

// Nothing is reported at the start; the first call comes after the first change.
orvane::Result<std::unique_ptr<Watcher>> WatchLinux(std::function<void(std::vector<Kind>)> fn) {
  return Subscribe(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR,
                   [fn = std::move(fn)] { fn(KindsOf(ListInterfaces())); });
}

orvane::Result<std::unique_ptr<Watcher>> WatchRouting(std::function<void()> on_change) {
  return Subscribe(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                       RTMGRP_IPV6_ROUTE,
                   std::move(on_change));
}

std::optional<std::string> WifiSsid(const std::string& interface) {
  // ifr_name has IFNAMSIZ bytes including the closing NUL, so a name that does not fit is refused
  // rather than cut short.
  if (interface.empty() || interface.size() >= IFNAMSIZ) return std::nullopt;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  iwreq req{};
  std::strncpy(req.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  req.u.essid.pointer = essid;
  req.u.essid.length = IW_ESSID_MAX_SIZE;
  int r = ::ioctl(s, SIOCGIWESSID, &req);
  ::close(s);
  if (r != 0 || req.u.essid.length == 0) return std::nullopt;
  // The name is taken by its reported length, since an SSID is a run of bytes that may itself
  // contain a NUL.
  return std::string(essid, std::min<size_t>(req.u.essid.length, IW_ESSID_MAX_SIZE));
}

std::optional<std::string> CurrentSsid(const fs::path& sys_root) {
  for (const auto& i : ListInterfaces(sys_root)) {
    // No address is required here, because an interface can be joined to a network before it gets
    // one.
    if (i.wireless && i.up) {
      if (auto s = WifiSsid(i.name)) return s;
    }
  }
  return std::nullopt;
}

}  // namespace velora::platform::netwatch
