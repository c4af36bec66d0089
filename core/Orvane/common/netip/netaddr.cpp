#include "common/netip/netaddr.h"

#include "common/netip/hostport.h"

namespace orvane::netip {

std::string SockAddr::String() const {
  const Addr& ip = ap_.addr();
  std::string host = ip.IsValid() ? ip.Unmap().String() : std::string();
  if (ip.Is4In6() && !ip.Zone().empty()) host += "%" + ip.Zone();
  return JoinHostPort(host, std::to_string(ap_.port()));
}

}  // namespace orvane::netip
