#include "component/dialer/bind.h"

#include <net/if.h>
#include <sys/socket.h>

#include <mutex>

#include "common/net/conn.h"
#include "common/netip/hostport.h"

namespace orvane::component::dialer {

namespace {

Error Errno() {
  return net::SysError("setsockopt", std::error_code(errno, std::system_category()));
}

class LinuxOptionSetter final : public OptionSetter {
 public:
  Status SetIPv6Interface(int fd, const iface::Interface& ifc) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family != AF_INET6) {
      return Fail(net::SysError("setsockopt", std::error_code(ENOPROTOOPT, std::system_category())));
    }
    return Bind(fd, ifc);
  }
  Status SetIPv4Interface(int fd, const iface::Interface& ifc) override { return Bind(fd, ifc); }

 private:
  static Status Bind(int fd, const iface::Interface& ifc) {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifc.Name.c_str(),
                   static_cast<socklen_t>(ifc.Name.size())) != 0) {
      return Fail(Errno());
    }
    return Ok();
  }
};

bool IsGlobalUnicast(const netip::Addr& a) { return a.Unmap().IsGlobalUnicast(); }

}  // namespace

OptionSetterPtr SystemOptionSetter() {
  static const OptionSetterPtr s = std::make_shared<LinuxOptionSetter>();
  return s;
}
ControlFn InterfaceControl(const iface::Interface& ifc, netip::AddrPort dest,
                           OptionSetterPtr setter_or_null) {
  OptionSetterPtr setter = setter_or_null ? std::move(setter_or_null) : SystemOptionSetter();
  return [ifc, dest, setter](const context::Context&, const std::string& network,
                     const std::string& address, int fd) -> Status {
    std::optional<netip::Addr> sock_ip;
    if (auto ap = netip::ParseAddrPort(address)) {
      sock_ip = ap->addr();
      if (!IsGlobalUnicast(ap->addr())) return Ok();  // loopback, link-local, multicast, ...
    }
    auto s6 = setter->SetIPv6Interface(fd, ifc);
    auto s4 = setter->SetIPv4Interface(fd, ifc);
    Error e6 = s6 ? Error{} : Errorf("bind6: %w", s6.error());
    Error e4 = s4 ? Error{} : Errorf("bind4: %w", s4.error());
    if (network == "ip6" || network == "tcp6") return e6 ? Status(Fail(e6)) : Ok();
    if (network == "ip4" || network == "tcp4" || network == "udp4") {
      return e4 ? Status(Fail(e4)) : Ok();
    }
    if (network == "udp6") {
      bool wildcard = !sock_ip || sock_ip->IsUnspecified();
      if (wildcard && e6 && dest.addr().Unmap().Is4()) {
        if (!e4) return Ok();
        return Fail(Errorf("%w (%s)", e6, e4.Text()));
      }
      return e6 ? Status(Fail(e6)) : Ok();
    }
    return Ok();
  };
}

Status BindIfaceToDialer(iface::Cache& interfaces, const std::string& name, SocketDialer& d,
                         const std::string& network, const netip::Addr& dest,
                         OptionSetterPtr setter) {
  auto ifc = interfaces.ResolveInterface(name);
  if (!ifc) return Fail(ifc.error());
  d.control =
      Chain(d.control, InterfaceControl(*ifc, netip::AddrPortFrom(dest, 0), std::move(setter)));
  return Ok();
}

Result<std::string> BindIfaceToListenConfig(iface::Cache& interfaces, const std::string& name,
                                            ListenConfig& lc, const std::string& network,
                                            const std::string& address,
                                            const netip::AddrPort& remote, OptionSetterPtr setter) {
  auto ifc = interfaces.ResolveInterface(name);
  if (!ifc) return Fail(ifc.error());
  lc.control = Chain(lc.control, InterfaceControl(*ifc, remote, std::move(setter)));
  return address;
}

Result<netip::AddrPort> LookupLocalAddrFromIfaceName(iface::Cache& interfaces,
                                                     const std::string& name,
                                                     const std::string& network,
                                                     const netip::Addr& dest_in, uint16_t port) {
  auto ifc = interfaces.ResolveInterface(name);
  if (!ifc) return Fail(ifc.error());
  netip::Addr dest = dest_in.Unmap();
  Result<netip::Prefix> pick = Fail(iface::ErrAddrNotFound());
  if (network == "tcp4" || network == "udp4") {
    pick = ifc->PickIPv4Addr(dest);
  } else if (network == "tcp6" || network == "udp6") {
    pick = ifc->PickIPv6Addr(dest);
  } else if (dest.IsValid() && dest.Is6()) {
    pick = ifc->PickIPv6Addr(dest);
  } else {
    pick = ifc->PickIPv4Addr(dest);
  }
  if (!pick) return Fail(pick.error());
  if (network.starts_with("tcp") || network.starts_with("udp")) {
    return netip::AddrPortFrom(pick->addr(), port);
  }
  return Fail(iface::ErrAddrNotFound());
}

Status FallbackBindIfaceToDialer(iface::Cache& interfaces, const std::string& name,
                                 SocketDialer& d, const std::string& network,
                                 const netip::Addr& dest) {
  if (!IsGlobalUnicast(dest)) return Ok();
  uint16_t port = d.local_addr ? d.local_addr->port() : 0;
  auto local = LookupLocalAddrFromIfaceName(interfaces, name, network, dest, port);
  if (!local) return Fail(local.error());
  d.local_addr = *local;
  return Ok();
}

Result<std::string> FallbackBindIfaceToListenConfig(iface::Cache& interfaces,
                                                    const std::string& name, ListenConfig& lc,
                                                    const std::string& network,
                                                    const std::string& address,
                                                    const netip::AddrPort& remote) {
  uint16_t port = 0;
  if (auto hp = netip::SplitHostPort(address)) {
    try {
      port = static_cast<uint16_t>(std::stoi(hp->port));
    } catch (...) {
      port = 0;
    }
  }
  auto local = LookupLocalAddrFromIfaceName(interfaces, name, network, netip::Addr{}, port);
  if (!local) return Fail(local.error());
  return local->String();
}

}  // namespace orvane::component::dialer
