#include "common/netip/netip.h"

#include <net/if.h>

#include <charconv>
#include <stdexcept>

#include "common/bytes/hex.h"
#include "common/gofmt/gofmt.h"

namespace orvane::netip {
namespace {

Error ParseError(std::string_view in, std::string_view msg, std::string_view at = {},
                 bool has_at = false) {
  std::string text = "ParseAddr(" + gofmt::Quote(in) + "): ";
  text += msg;
  if (has_at && !at.empty()) {
    text += " (at " + gofmt::Quote(at) + ")";
  }
  return Error::New(std::move(text));
}

uint16_t Group(const std::array<uint8_t, 16>& b, int i) {
  return static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
}

void AppendDecimal(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex16(std::string& out, uint16_t v) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(bytes::HexDigit(d));
      started = true;
    }
  }
}

// Reads the dotted-quad in in[off, end) into fields. Errors name the whole input `in`.
Status ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  int val = 0, pos = 0, dig_len = 0;
  std::string_view s = in.substr(off, end - off);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (dig_len == 1 && val == 0) {
        return Fail(ParseError(in, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++dig_len;
      if (val > 255) return Fail(ParseError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(ParseError(in, "IPv4 field must have at least one digit", s.substr(i), true));
      }
      if (pos == 3) return Fail(ParseError(in, "IPv4 address too long"));
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return Fail(ParseError(in, "unexpected character", s.substr(i), true));
    }
  }
  if (pos < 3) return Fail(ParseError(in, "IPv4 address too short"));
  fields[3] = static_cast<uint8_t>(val);
  return Ok();
}

Result<Addr> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> f{};
  if (auto st = ParseIPv4Fields(s, 0, s.size(), f.data()); !st) return Fail(st.error());
  return AddrFrom4(f);
}

Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(ParseError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPv6Unspecified().WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int d = bytes::HexValue(s[off]);
      if (d < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(d);
      if (off > 3) {
        return Fail(
            ParseError(in, "each colon-separated field must have at most 4 hex digits", s, true));
      }
      if (acc > 0xFFFF) return Fail(ParseError(in, "IPv6 field has value >=2^16", s, true));
    }
    if (off == 0) {
      return Fail(
          ParseError(in, "each colon-separated field must have at least one digit", s, true));
    }
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(ParseError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s, true));
      }
      if (i + 4 > 16) {
        return Fail(ParseError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s, true));
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto st = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i); !st) {
        return Fail(st.error());
      }
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') {
      return Fail(ParseError(in, "unexpected character, want colon", s, true));
    }
    if (s.size() == 1) {
      return Fail(ParseError(in, "colon must be followed by more characters", s, true));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(ParseError(in, "multiple :: in address", s, true));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return Fail(ParseError(in, "trailing garbage after address", s, true));
  if (i < 16) {
    if (ellipsis < 0) return Fail(ParseError(in, "address string too short"));
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return Fail(ParseError(in, "the :: must expand to at least one field of zeros", s, true));
  }
  return AddrFrom16(ip).WithZone(zone);
}

// Decimal digits only, at most 16 bits (strconv.ParseUint(s, 10, 16)).
bool ParsePort(std::string_view s, uint16_t& out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 0xFFFF) return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

Addr AddrFrom4(std::array<uint8_t, 4> b) {
  Addr a;
  a.kind_ = Addr::Kind::kV4;
  a.bytes_[10] = 0xFF;
  a.bytes_[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a.bytes_[12 + i] = b[i];
  return a;
}

Addr AddrFrom16(std::array<uint8_t, 16> b) {
  Addr a;
  a.kind_ = Addr::Kind::kV6;
  a.bytes_ = b;
  return a;
}

Addr AddrFromSlice(std::span<const uint8_t> b, bool* ok) {
  if (ok) *ok = true;
  if (b.size() == 4) return AddrFrom4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return AddrFrom16(a);
  }
  if (ok) *ok = false;
  return {};
}

Addr IPv4Unspecified() { return AddrFrom4({0, 0, 0, 0}); }
Addr IPv6Unspecified() { return AddrFrom16({}); }

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return AddrFrom4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::kV4:
      return 32;
    case Kind::kV6:
      return 128;
    default:
      return 0;
  }
}

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_.assign(zone);
  return a;
}

bool Addr::IsLoopback() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 127;
  if (ip.Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (ip.bytes_[i] != 0) return false;
    }
    return ip.bytes_[15] == 1;
  }
  return false;
}

bool Addr::IsMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return (ip.bytes_[12] & 0xF0) == 0xE0;
  if (ip.Is6()) return ip.bytes_[0] == 0xFF;
  return false;
}

bool Addr::IsPrivate() const {
  Addr ip = Unmap();
  if (ip.Is4()) {
    uint8_t a = ip.bytes_[12], b = ip.bytes_[13];
    return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
  }
  if (ip.Is6()) return (ip.bytes_[0] & 0xFE) == 0xFC;
  return false;
}

bool Addr::IsUnspecified() const {
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsLinkLocalUnicast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 169 && ip.bytes_[13] == 254;
  if (ip.Is6()) return ip.bytes_[0] == 0xFE && (ip.bytes_[1] & 0xC0) == 0x80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 224 && ip.bytes_[13] == 0 && ip.bytes_[14] == 0;
  if (ip.Is6()) return ip.bytes_[0] == 0xFF && ip.bytes_[1] == 0x02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && bytes_[0] == 0xFF && bytes_[1] == 0x01;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == AddrFrom4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() &&
         !ip.IsLinkLocalUnicast();
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) throw std::logic_error("As4 called on an address that is not IPv4");
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::span<const uint8_t> Addr::AsSlice() const {
  switch (kind_) {
    case Kind::kV4:
      return {bytes_.data() + 12, 4};
    case Kind::kV6:
      return {bytes_.data(), 16};
    default:
      return {};
  }
}

Result<Prefix> Addr::GetPrefix(int bits) const {
  if (bits < 0) return Fail("negative Prefix bits");
  switch (kind_) {
    case Kind::kInvalid:
      return Prefix();
    case Kind::kV4:
      if (bits > 32) return Fail(fmt::format("prefix length {} too large for IPv4", bits));
      break;
    case Kind::kV6:
      if (bits > 128) return Fail(fmt::format("prefix length {} too large for IPv6", bits));
      break;
  }
  return PrefixFrom(*this, bits).Masked();
}

Addr Addr::Next() const {
  if (!IsValid()) return {};
  Addr a = *this;
  int low = Is4() ? 12 : 0;
  for (int i = 15; i >= low; --i) {
    if (++a.bytes_[i] != 0) return a;
  }
  return {};
}

Addr Addr::Prev() const {
  if (!IsValid()) return {};
  Addr a = *this;
  int low = Is4() ? 12 : 0;
  for (int i = 15; i >= low; --i) {
    if (a.bytes_[i]-- != 0) return a;
  }
  return {};
}

void Addr::AppendTo(std::string& out) const {
  auto v4 = [&](int from) {
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      AppendDecimal(out, bytes_[from + i]);
    }
  };
  switch (kind_) {
    case Kind::kInvalid:
      out += "invalid IP";
      return;
    case Kind::kV4:
      v4(12);
      return;
    case Kind::kV6:
      break;
  }
  if (Is4In6()) {
    out += "::ffff:";
    v4(12);
  } else {
    // The longest run of two or more zero groups becomes "::" (the first one on a tie).
    int zero_start = -1, zero_end = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && Group(bytes_, j) == 0) ++j;
      if (j - i >= 2 && j - i > zero_end - zero_start) {
        zero_start = i;
        zero_end = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zero_start) {
        out += "::";
        i = zero_end;
        if (i >= 8) break;
      } else if (i > 0) {
        out.push_back(':');
      }
      AppendHex16(out, Group(bytes_, i));
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
}

std::string Addr::String() const {
  std::string s;
  s.reserve(kind_ == Kind::kV6 ? 40 : 15);
  AppendTo(s);
  return s;
}

std::string Addr::StringExpanded() const {
  if (!Is6()) return String();
  std::string s;
  s.reserve(39 + (zone_.empty() ? 0 : zone_.size() + 1));
  for (int i = 0; i < 8; ++i) {
    if (i) s.push_back(':');
    uint16_t g = Group(bytes_, i);
    for (int shift = 12; shift >= 0; shift -= 4) s.push_back(bytes::HexDigit(g >> shift));
  }
  if (!zone_.empty()) {
    s.push_back('%');
    s += zone_;
  }
  return s;
}

int Addr::Compare(const Addr& o) const {
  if (kind_ != o.kind_) return kind_ < o.kind_ ? -1 : 1;
  if (int c = std::memcmp(bytes_.data(), o.bytes_.data(), 16); c != 0) return c < 0 ? -1 : 1;
  int z = zone_.compare(o.zone_);
  return z < 0 ? -1 : (z > 0 ? 1 : 0);
}

size_t Addr::Hash() const {
  // FNV-1a over the family and bytes; zones are rare and hashed only when present.
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint8_t>(kind_);
  for (uint8_t b : bytes_) h = (h ^ b) * 1099511628211ULL;
  if (!zone_.empty()) h ^= std::hash<std::string>{}(zone_);
  return static_cast<size_t>(h);
}

boost::asio::ip::address Addr::ToAsio() const {
  namespace ip = boost::asio::ip;
  switch (kind_) {
    case Kind::kInvalid:
      return ip::address_v4();
    case Kind::kV4:
      return ip::address_v4(As4());
    case Kind::kV6:
      break;
  }
  unsigned long scope = 0;
  if (!zone_.empty()) {
    unsigned long n = 0;
    auto r = std::from_chars(zone_.data(), zone_.data() + zone_.size(), n);
    if (r.ec == std::errc() && r.ptr == zone_.data() + zone_.size()) {
      scope = n;
    } else {
      scope = if_nametoindex(zone_.c_str());
    }
  }
  return ip::address_v6(bytes_, scope);
}

Addr Addr::FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return AddrFrom4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  Addr r = AddrFrom16(v6.to_bytes());
  if (unsigned long scope = v6.scope_id(); scope != 0) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
      r.zone_ = name;
    } else {
      r.zone_ = std::to_string(scope);
    }
  }
  return r;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.':
        return ParseIPv4(s);
      case ':':
        return ParseIPv6(s);
      case '%':
        return Fail(ParseError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  return Fail(ParseError(s, "unable to parse IP"));
}

Addr MustParseAddr(std::string_view s) {
  auto r = ParseAddr(s);
  if (!r) throw std::invalid_argument(r.error().Text());
  return *r;
}

std::string AddrPort::String() const {
  std::string s;
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) {
    addr_.AppendTo(s);
  } else {
    s.push_back('[');
    addr_.AppendTo(s);
    s.push_back(']');
  }
  s.push_back(':');
  AppendDecimal(s, port_);
  return s;
}

int AddrPort::Compare(const AddrPort& o) const {
  if (int c = addr_.Compare(o.addr_); c != 0) return c;
  return port_ < o.port_ ? -1 : (port_ > o.port_ ? 1 : 0);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return Fail("not an ip:port");
  std::string_view ip = s.substr(0, i), port = s.substr(i + 1);
  if (ip.empty()) return Fail("no IP");
  if (port.empty()) return Fail("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Fail("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint16_t p = 0;
  if (!ParsePort(port, p)) {
    return Fail("invalid port " + gofmt::Quote(port) + " parsing " + gofmt::Quote(s));
  }
  auto a = ParseAddr(ip);
  if (!a) return Fail(a.error());
  if (v6 && a->Is4()) {
    return Fail("invalid ip:port " + gofmt::Quote(s) +
                ", square brackets can only be used with IPv6 addresses");
  }
  if (!v6 && a->Is6()) {
    return Fail("invalid ip:port " + gofmt::Quote(s) +
                ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(std::move(*a), p);
}

AddrPort MustParseAddrPort(std::string_view s) {
  auto r = ParseAddrPort(s);
  if (!r) throw std::invalid_argument(r.error().Text());
  return *r;
}

Prefix PrefixFrom(Addr ip, int bits) {
  Prefix p;
  if (bits < 0 || bits > ip.BitLen() || !ip.IsValid()) return p;
  p.addr_ = ip.WithZone("");
  p.bits_ = bits;
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  int total = addr_.BitLen();
  int host_from = (128 - total) + bits_;  // bit index in the 16-byte form where host bits begin
  for (int bit = host_from; bit < 128; ++bit)
    b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  Addr a = addr_.Is4() ? AddrFrom4({b[12], b[13], b[14], b[15]}) : AddrFrom16(b);
  return PrefixFrom(a, bits_);
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.Zone().empty()) return false;
  if (ip.Is4() != addr_.Is4() || ip.Is6() != addr_.Is6()) return false;
  auto a = addr_.As16(), b = ip.As16();
  int from = 128 - addr_.BitLen();
  for (int bit = from; bit < from + bits_; ++bit) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & m) != (b[bit / 8] & m)) return false;
  }
  return true;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  int min_bits = std::min(bits_, o.bits_);
  if (min_bits == 0) return true;
  return PrefixFrom(addr_, min_bits).Masked().addr() ==
         PrefixFrom(o.addr_, min_bits).Masked().addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string s = addr_.String();
  s.push_back('/');
  AppendDecimal(s, static_cast<unsigned>(bits_));
  return s;
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto err = [&](std::string_view msg) {
    return Fail("netip.ParsePrefix(" + gofmt::Quote(s) + "): " + std::string(msg));
  };
  size_t i = s.rfind('/');
  if (i == std::string_view::npos) return err("no '/'");
  auto ip = ParseAddr(s.substr(0, i));
  if (!ip) return err(ip.error().Text());
  if (ip->Is6() && !ip->Zone().empty()) return err("IPv6 zones cannot be present in a prefix");
  std::string_view bits_str = s.substr(i + 1);
  auto bad_bits = [&] { return err("bad bits after slash: " + gofmt::Quote(bits_str)); };
  if (bits_str.size() > 1 && (bits_str[0] < '1' || bits_str[0] > '9')) return bad_bits();
  int bits = 0;
  auto r = std::from_chars(bits_str.data(), bits_str.data() + bits_str.size(), bits);
  if (bits_str.empty() || r.ec != std::errc() || r.ptr != bits_str.data() + bits_str.size()) {
    return bad_bits();
  }
  if (bits < 0 || bits > ip->BitLen()) return err("prefix length out of range");
  return PrefixFrom(std::move(*ip), bits);
}

Prefix MustParsePrefix(std::string_view s) {
  auto r = ParsePrefix(s);
  if (!r) throw std::invalid_argument(r.error().Text());
  return *r;
}

}  // namespace orvane::netip
