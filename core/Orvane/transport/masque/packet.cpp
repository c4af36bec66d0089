#include "transport/masque/packet.h"

#include <algorithm>

#include "common/bytes/endian.h"
#include "common/strings/strings.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::masque {

namespace qw = quic::wire;

namespace {

// An address of family version (4 or 6) from the reader.
std::optional<netip::Addr> ReadAddr(qw::Reader& r, uint8_t version) {
  auto b = r.Bytes(version == 4 ? 4 : 16);
  if (!b) return std::nullopt;
  return netip::AddrFromSlice(*b);
}

// The version byte and the address in its own family (an IPv4-mapped IPv6 address stays IPv6).
void PutAddr(Bytes& out, const netip::Addr& a) {
  out.push_back(a.Is4() ? 4 : 6);
  auto s = a.AsSlice();
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::vector<IpRange> FullRoutes() {
  return {
      {netip::MustParseAddr("0.0.0.0"), netip::MustParseAddr("255.255.255.255"), 0},
      {netip::MustParseAddr("::"), netip::MustParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0},
  };
}

Bytes EncodeRouteAdvertisement(const std::vector<IpRange>& ranges) {
  Bytes out;
  for (const auto& r : ranges) {
    PutAddr(out, r.first);
    auto last = r.last.AsSlice();
    out.insert(out.end(), last.begin(), last.end());
    out.push_back(r.protocol);
  }
  return out;
}

Result<std::vector<IpRange>> ParseRouteAdvertisement(std::span<const uint8_t> value) {
  qw::Reader r(value);
  std::vector<IpRange> out;
  while (!r.Empty()) {
    auto v = r.U8();
    if (!v) return Fail("connect-ip: truncated route advertisement");
    if (*v != 4 && *v != 6) return Fail(Errorf("connect-ip: unknown IP version in route advertisement: %d", int(*v)));
    auto first = ReadAddr(r, *v);
    auto last = first ? ReadAddr(r, *v) : std::nullopt;
    auto proto = last ? r.U8() : std::nullopt;
    if (!proto) return Fail("connect-ip: truncated route advertisement");
    if (*last < *first) return Fail("connect-ip: route advertisement with start above end");
    IpRange range{*first, *last, *proto};
    if (!out.empty()) {
      // Ordered by version, then start address, then protocol; same-protocol ranges apart.
      const IpRange& prev = out.back();
      const int pv = prev.first.Is4() ? 4 : 6;
      if (pv > *v) return Fail("connect-ip: route advertisement out of order");
      if (pv == *v) {
        if (range.first < prev.first ||
            (range.first == prev.first && range.protocol < prev.protocol)) {
          return Fail("connect-ip: route advertisement out of order");
        }
        if (range.protocol == prev.protocol && !(prev.last < range.first)) {
          return Fail("connect-ip: overlapping routes in route advertisement");
        }
      }
    }
    out.push_back(range);
  }
  return out;
}

Bytes EncodeAddressAssign(const std::vector<AssignedAddress>& addrs) {
  Bytes out;
  qw::Writer w(out);
  for (const auto& a : addrs) {
    w.Varint(a.request_id);
    PutAddr(out, a.prefix.addr());
    out.push_back(static_cast<uint8_t>(a.prefix.Bits()));
  }
  return out;
}

Result<std::vector<AssignedAddress>> ParseAddressAssign(std::span<const uint8_t> value) {
  qw::Reader r(value);
  std::vector<AssignedAddress> out;
  while (!r.Empty()) {
    auto id = r.Varint();
    auto v = id ? r.U8() : std::nullopt;
    if (!v) return Fail("connect-ip: truncated address assignment");
    if (*v != 4 && *v != 6) return Fail(Errorf("connect-ip: unknown IP version in address assignment: %d", int(*v)));
    auto a = ReadAddr(r, *v);
    auto bits = a ? r.U8() : std::nullopt;
    if (!bits) return Fail("connect-ip: truncated address assignment");
    if (*bits > (*v == 4 ? 32 : 128)) return Fail("connect-ip: address assignment with a prefix too long");
    out.push_back({*id, netip::PrefixFrom(*a, *bits)});
  }
  return out;
}

int IpVersion(std::span<const uint8_t> packet) { return packet.empty() ? 0 : packet[0] >> 4; }

Status CheckIncomingPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return Fail("connect-ip: empty packet");
  switch (IpVersion(packet)) {
    case 4:
      if (packet.size() < 20) return Fail("connect-ip: malformed datagram: too short");
      return Ok();
    case 6:
      if (packet.size() < 40) return Fail("connect-ip: malformed datagram: too short");
      return Ok();
    default:
      return Fail(Errorf("connect-ip: unknown IP versions: %d", IpVersion(packet)));
  }
}

uint16_t Ipv4HeaderChecksum(std::span<const uint8_t> header) {
  const size_t len = size_t{header[0] & 0x0fu} * 4;
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    if (i == 10) continue;
    sum += uint32_t{header[i]} << 8 | header[i + 1];
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Status ComposeDatagram(std::span<uint8_t> packet) {
  if (packet.empty()) return Ok();
  switch (IpVersion(packet)) {
    case 4: {
      const size_t ihl = size_t{packet[0] & 0x0fu} * 4;
      if (packet.size() < 20 || ihl < 20 || packet.size() < ihl) return Fail("connect-ip: IPv4 packet too short");
      if (packet[8] <= 1) return Fail(Errorf("connect-ip: datagram TTL too small: %d", int(packet[8])));
      --packet[8];
      const uint16_t c = Ipv4HeaderChecksum(packet.first(ihl));
      packet[10] = static_cast<uint8_t>(c >> 8);
      packet[11] = static_cast<uint8_t>(c);
      return Ok();
    }
    case 6:
      if (packet.size() < 40) return Fail("connect-ip: IPv6 packet too short");
      if (packet[7] <= 1) return Fail(Errorf("connect-ip: datagram Hop Limit too small: %d", int(packet[7])));
      --packet[7];
      return Ok();
    default:
      return Fail(Errorf("connect-ip: unknown IP versions: %d", IpVersion(packet)));
  }
}

namespace {

uint32_t Sum16(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t(b.back()) << 8;
  return sum;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Bytes ComposeIcmpTooBig(std::span<const uint8_t> packet, size_t mtu) {
  const uint32_t m = static_cast<uint32_t>(std::min<size_t>(mtu, 0xffffffff));
  if (IpVersion(packet) == 4) {
    if (packet.size() < 20) return {};
    const size_t quoted = std::min<size_t>(packet.size(), 576 - 28);
    Bytes out(28 + quoted, 0);
    uint8_t* ip = out.data();
    ip[0] = 0x45;
    bytes::StoreBE16(ip + 2, static_cast<uint32_t>(out.size()));
    ip[8] = 64;  // TTL
    ip[9] = 1;   // ICMP
    std::copy_n(packet.data() + 16, 4, ip + 12);  // from the packet's destination
    std::copy_n(packet.data() + 12, 4, ip + 16);  // to its source
    bytes::StoreBE16(ip + 10, Ipv4HeaderChecksum(std::span<const uint8_t>(out).first(20)));
    uint8_t* icmp = ip + 20;
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed
    bytes::StoreBE16(icmp + 6, std::min<uint32_t>(m, 0xffff));
    std::copy_n(packet.data(), quoted, icmp + 8);
    bytes::StoreBE16(icmp + 2, Fold(Sum16(std::span<const uint8_t>(out).subspan(20))));
    return out;
  }
  if (IpVersion(packet) == 6) {
    if (packet.size() < 40) return {};
    const size_t quoted = std::min<size_t>(packet.size(), 1280 - 48);
    const size_t icmp_len = 8 + quoted;
    Bytes out(40 + icmp_len, 0);
    uint8_t* ip = out.data();
    ip[0] = 0x60;
    bytes::StoreBE16(ip + 4, static_cast<uint32_t>(icmp_len));
    ip[6] = 58;  // ICMPv6
    ip[7] = 64;  // hop limit
    std::copy_n(packet.data() + 24, 16, ip + 8);   // from the packet's destination
    std::copy_n(packet.data() + 8, 16, ip + 24);   // to its source
    uint8_t* icmp = ip + 40;
    icmp[0] = 2;  // packet too big
    bytes::StoreBE16(icmp + 4, m >> 16);
    bytes::StoreBE16(icmp + 6, m & 0xffff);
    std::copy_n(packet.data(), quoted, icmp + 8);
    // The pseudo header: both addresses, the length and the next header.
    uint32_t sum = Sum16(std::span<const uint8_t>(out).subspan(8, 32));
    sum += static_cast<uint32_t>(icmp_len >> 16) + static_cast<uint32_t>(icmp_len & 0xffff) + 58;
    bytes::StoreBE16(icmp + 2, Fold(Sum16(std::span<const uint8_t>(out).subspan(40), sum)));
    return out;
  }
  return {};
}

Status CheckUriTemplate(std::string_view tmpl) {
  bool open = false, vars = false;
  for (char c : tmpl) {
    if (c == '{') {
      if (open) return Fail("invalid URI template: nested expression");
      open = true;
    } else if (c == '}') {
      if (!open) return Fail("invalid URI template: unmatched '}'");
      open = false;
      vars = true;
    }
  }
  if (open) return Fail("invalid URI template: unterminated expression");
  if (vars) return Fail("connect-ip: IP flow forwarding not supported");
  return Ok();
}

Result<Url> ParseUrl(std::string_view text) {
  auto bad = [](std::string_view why) { return Fail(Errorf("connect-ip: failed to parse URI: %s", why)); };
  Url u;
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return bad("missing protocol scheme");
  u.scheme = std::string(text.substr(0, colon));
  u.scheme = strings::ToLower(u.scheme);
  if (u.scheme != "https" && u.scheme != "http") return bad("unsupported protocol scheme");
  std::string_view rest = text.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    tail = tail.substr(0, tail.find('#'));
    u.path = tail.starts_with("?") ? "/" + std::string(tail) : std::string(tail);
  } else {
    u.path = "/";
  }
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
  for (unsigned char c : authority)
    if (c <= 0x20 || c == 0x7f) return bad("invalid character in host");
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return bad("invalid port after host");
      u.port = std::string(after.substr(1));
    }
  } else {
    const size_t c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) u.port = std::string(authority.substr(c + 1));
  }
  for (char c : u.port)
    if (c < '0' || c > '9') return bad("invalid port");
  if (u.host.empty()) return bad("missing host");
  return u;
}

std::string AuthorityFromUrl(const Url& u) {
  if (u.port.empty() && !u.host.empty()) return u.host + ":443";
  return u.port.empty() ? u.host : u.host + ":" + u.port;
}

}  // namespace orvane::transport::masque
