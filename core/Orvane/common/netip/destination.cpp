#include "common/netip/destination.h"

#include "common/netip/hostport.h"

namespace orvane::netip {

namespace {
constexpr uint8_t kAtypIPv4 = 1, kAtypDomain = 3, kAtypIPv6 = 4;
}  // namespace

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

Status Destination::AppendSocks(std::string& out) const {
  if (IsFqdn()) {
    if (fqdn.size() > 255) return Fail(Errorf("socks address: domain name too long: %d bytes",
                                              static_cast<int64_t>(fqdn.size())));
    out.push_back(static_cast<char>(kAtypDomain));
    out.push_back(static_cast<char>(fqdn.size()));
    out += fqdn;
  } else if (addr.Unmap().Is4()) {
    out.push_back(static_cast<char>(kAtypIPv4));
    auto b = addr.Unmap().As4();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (addr.Is6()) {
    out.push_back(static_cast<char>(kAtypIPv6));
    auto b = addr.As16();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    return Fail("socks address: no host");
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return Ok();
}

Result<std::pair<Destination, size_t>> Destination::ReadSocks(std::span<const uint8_t> in) {
  auto truncated = [] { return Fail("socks address: truncated"); };
  if (in.empty()) return truncated();
  Destination d;
  size_t at = 1;
  switch (in[0]) {
    case kAtypIPv4:
      if (in.size() < at + 4 + 2) return truncated();
      d.addr = AddrFromSlice(in.subspan(at, 4));
      at += 4;
      break;
    case kAtypIPv6:
      if (in.size() < at + 16 + 2) return truncated();
      d.addr = AddrFromSlice(in.subspan(at, 16));
      at += 16;
      break;
    case kAtypDomain: {
      if (in.size() < at + 1) return truncated();
      size_t n = in[at++];
      if (n == 0) return Fail("socks address: empty domain name");
      if (in.size() < at + n + 2) return truncated();
      d.fqdn.assign(reinterpret_cast<const char*>(in.data() + at), n);
      at += n;
      break;
    }
    default:
      return Fail(Errorf("socks address: unknown address type %d", static_cast<int64_t>(in[0])));
  }
  d.port = static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
  return std::make_pair(std::move(d), at + 2);
}

}  // namespace orvane::netip
