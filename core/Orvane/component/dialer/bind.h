// Pinning sockets to a network interface. The default method sets the interface options on the
// raw socket in a preparation step; the fallback method binds the socket to one of the
// interface's own addresses.
#pragma once

#include <memory>
#include <string>

#include "component/dialer/socket.h"
#include "component/iface/iface.h"

namespace orvane::component::dialer {

// The two interface options of a socket. On Linux both pin with SO_BINDTODEVICE; the IPv6 one is
// refused on an IPv4 socket (as the system's IPv6-only option would be). Replaceable for tests.
class OptionSetter {
 public:
  virtual ~OptionSetter() = default;
  virtual Status SetIPv6Interface(int fd, const iface::Interface& ifc) = 0;
  virtual Status SetIPv4Interface(int fd, const iface::Interface& ifc) = 0;
};
using OptionSetterPtr = std::shared_ptr<OptionSetter>;
OptionSetterPtr SystemOptionSetter();

// The preparation step of the interface-index bind. dest is remembered (for a dial: the dialled
// address with port 0; for a listen: the remote). A null setter is the system's.
ControlFn InterfaceControl(const iface::Interface& ifc, netip::AddrPort dest,
                           OptionSetterPtr setter = nullptr);

// Each looks the interface name up in interfaces.
Status BindIfaceToDialer(iface::Cache& interfaces, const std::string& name, SocketDialer& d,
                         const std::string& network, const netip::Addr& dest,
                         OptionSetterPtr setter = nullptr);
Result<std::string> BindIfaceToListenConfig(iface::Cache& interfaces, const std::string& name,
                                            ListenConfig& lc, const std::string& network,
                                            const std::string& address,
                                            const netip::AddrPort& remote,
                                            OptionSetterPtr setter = nullptr);
Status FallbackBindIfaceToDialer(iface::Cache& interfaces, const std::string& name,
                                 SocketDialer& d, const std::string& network,
                                 const netip::Addr& dest);
Result<std::string> FallbackBindIfaceToListenConfig(iface::Cache& interfaces,
                                                    const std::string& name, ListenConfig& lc,
                                                    const std::string& network,
                                                    const std::string& address,
                                                    const netip::AddrPort& remote);
// The local address of the interface to bind to for network and destination.
Result<netip::AddrPort> LookupLocalAddrFromIfaceName(iface::Cache& interfaces,
                                                     const std::string& name,
                                                     const std::string& network,
                                                     const netip::Addr& dest, uint16_t port);

}  // namespace orvane::component::dialer
