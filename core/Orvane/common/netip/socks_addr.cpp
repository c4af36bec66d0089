#include "common/netip/socks_addr.h"

#include "common/netip/hostport.h"

namespace orvane::netip {

const Error& ErrSocksHostTooLong() {
  static const Error e = Error::New("socks address: host longer than 255 bytes");
  return e;
}
const Error& ErrSocksNoHost() {
  static const Error e = Error::New("socks address: no host");
  return e;
}
const Error& ErrSocksEmptyName() {
  static const Error e = Error::New("socks address: empty domain name");
  return e;
}
const Error& ErrSocksTruncated() {
  static const Error e = Error::New("socks address: truncated");
  return e;
}

Result<size_t> SocksAddrSize(uint8_t type, uint8_t name_len) {
  switch (type) {
    case kSocksAtypIPv4:
      return size_t{1 + 4 + 2};
    case kSocksAtypIPv6:
      return size_t{1 + 16 + 2};
    case kSocksAtypDomainName:
      if (name_len == 0) return Fail(ErrSocksEmptyName());
      return size_t{1 + 1} + name_len + 2;
    default:
      return Fail(Errorf("socks address: unknown address type %d", static_cast<int64_t>(type)));
  }
}

std::optional<size_t> SocksAddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  if (b[0] == kSocksAtypDomainName && b.size() < 2) return std::nullopt;
  auto n = SocksAddrSize(b[0], b[0] == kSocksAtypDomainName ? b[1] : 0);
  if (!n || b.size() < *n) return std::nullopt;
  return *n;
}

Status Destination::AppendSocks(std::string& out) const {
  if (IsFqdn()) {
    if (fqdn.size() > 255) return Fail(ErrSocksHostTooLong());
    out.push_back(static_cast<char>(kSocksAtypDomainName));
    out.push_back(static_cast<char>(fqdn.size()));
    out += fqdn;
  } else if (addr.Unmap().Is4()) {
    out.push_back(static_cast<char>(kSocksAtypIPv4));
    auto b = addr.Unmap().As4();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (addr.Is6()) {
    out.push_back(static_cast<char>(kSocksAtypIPv6));
    auto b = addr.As16();  // the zone is not part of the wire form
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    return Fail(ErrSocksNoHost());
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return Ok();
}

Result<std::pair<Destination, size_t>> Destination::ReadSocks(std::span<const uint8_t> in) {
  if (in.empty()) return Fail(ErrSocksTruncated());
  const bool named = in[0] == kSocksAtypDomainName;
  if (named && in.size() < 2) return Fail(ErrSocksTruncated());
  auto size = SocksAddrSize(in[0], named ? in[1] : 0);
  if (!size) return Fail(size.error());
  if (in.size() < *size) return Fail(ErrSocksTruncated());
  Destination d;
  if (named) {
    d.fqdn.assign(reinterpret_cast<const char*>(in.data() + 2), in[1]);
  } else {
    d.addr = AddrFromSlice(in.subspan(1, *size - 3));
  }
  d.port = static_cast<uint16_t>((in[*size - 2] << 8) | in[*size - 1]);
  return std::make_pair(std::move(d), *size);
}

SocksAddr SocksAddr::From(const Destination& d) {
  std::string out;
  if (!d.AppendSocks(out)) return {};
  return SocksAddr(std::vector<uint8_t>(out.begin(), out.end()));
}

SocksAddr SocksAddr::Parse(std::string_view hostport) {
  auto d = Destination::Parse(hostport);
  if (!d) return {};
  return From(*d);
}

SocksAddr SocksAddr::FromAddrPort(const AddrPort& ap) {
  return From(Destination::FromAddrPort(ap));
}

SocksAddr SocksAddr::FromNetAddr(const NetAddr& a) {
  if (auto ap = a.GetAddrPort(); ap && ap->addr().IsValid()) return FromAddrPort(*ap);
  return Parse(a.String());
}

SocksAddr SocksAddr::FromNetAddr(const NetAddrPtr& a) {
  if (!a) return {};
  return FromNetAddr(*a);
}

std::optional<Destination> SocksAddr::Dest() const {
  auto r = Destination::ReadSocks(b_);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

std::string SocksAddr::String() const {
  auto d = Dest();
  if (!d) return ":";
  if (!d->IsFqdn()) d->addr = d->addr.Unmap();
  return d->String();
}

std::optional<AddrPort> SocksAddr::UDPAddr() const {
  auto d = Dest();
  if (!d || d->IsFqdn()) return std::nullopt;
  return AddrPort(d->addr, d->port);
}

NetAddrPtr SocksAddr::UDPNetAddr() const {
  auto ap = UDPAddr();
  if (!ap) return nullptr;
  return UDPAddrFrom(*ap);
}

NetAddrPtr SocksAddr::PacketNetAddr() const {
  if (Type() != kSocksAtypDomainName) return UDPNetAddr();
  auto r = Destination::ReadSocks(b_);
  if (!r || r->second != b_.size()) return nullptr;
  return HostNetAddr(std::move(r->first.fqdn), r->first.port);
}

namespace {

class HostAddr final : public NetAddr {
 public:
  HostAddr(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override { return host_ + ":" + std::to_string(port_); }
  std::optional<std::string> AddrString() const override { return host_; }

 private:
  std::string host_;
  uint16_t port_;
};

}  // namespace

NetAddrPtr HostNetAddr(std::string host, uint16_t port) {
  return std::make_shared<HostAddr>(std::move(host), port);
}

}  // namespace orvane::netip
