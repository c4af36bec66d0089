#include "common/netip/destination.h"

#include "common/netip/hostport.h"

namespace orvane::netip {

Destination Destination::FromHost(std::string_view host, uint16_t port) {
  if (auto ip = ParseAddr(host)) return {{}, *ip, port};
  return {std::string(host), {}, port};
}

Result<Destination> Destination::Parse(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  const std::string& p = hp->port;
  uint32_t port = 0;
  bool ok = !p.empty() && p.size() <= 5;
  for (char c : p) {
    if (c < '0' || c > '9') ok = false;
    if (ok) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || port > 65535) return Fail(Errorf("invalid port %q", p));
  return FromHost(hp->host, static_cast<uint16_t>(port));
}

std::string Destination::String() const {
  if (IsFqdn()) return JoinHostPort(fqdn, std::to_string(port));
  return AddrPort(addr, port).String();
}

}  // namespace orvane::netip
