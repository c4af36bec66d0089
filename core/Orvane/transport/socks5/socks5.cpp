#include "transport/socks5/socks5.h"

#include <array>
#include <charconv>

#include "common/netip/hostport.h"

namespace orvane::transport::socks5 {

namespace {

const std::array<Error, 256>& SocksErrors() {
  static const auto* errs = [] {
    auto* a = new std::array<Error, 256>();
    for (int i = 0; i < 256; ++i) (*a)[i] = Error::New("SOCKS error: " + std::to_string(i));
    return a;
  }();
  return *errs;
}

uint16_t PortOf(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Task<Status> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace

Error SocksError(uint8_t code) { return SocksErrors()[code]; }

const Error& ErrAuth() {
  static const Error e = Error::New("auth failed");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

std::string Addr::String() const {
  std::string host;
  uint16_t port = 0;
  switch (Type()) {
    case kAtypIPv4:
      if (b_.size() < 7) return ":";
      host = netip::AddrFrom4({b_[1], b_[2], b_[3], b_[4]}).String();
      port = PortOf(std::span(b_).subspan(5));
      break;
    case kAtypIPv6: {
      if (b_.size() < 19) return ":";
      std::array<uint8_t, 16> a;
      std::copy(b_.begin() + 1, b_.begin() + 17, a.begin());
      auto ip = netip::AddrFrom16(a);
      host = ip.Is4In6() ? ip.Unmap().String() : ip.String();
      port = PortOf(std::span(b_).subspan(17));
      break;
    }
    case kAtypDomainName: {
      if (b_.size() < 2 || b_.size() < size_t{b_[1]} + 4) return ":";
      host.assign(reinterpret_cast<const char*>(b_.data() + 2), b_[1]);
      port = PortOf(std::span(b_).subspan(2 + b_[1]));
      break;
    }
    default:
      return ":";
  }
  return netip::JoinHostPort(host, std::to_string(port));
}

std::optional<netip::AddrPort> Addr::UDPAddr() const {
  if (Type() == kAtypIPv4 && b_.size() >= 7) {
    return netip::AddrPort(netip::AddrFrom4({b_[1], b_[2], b_[3], b_[4]}),
                           PortOf(std::span(b_).subspan(5)));
  }
  if (Type() == kAtypIPv6 && b_.size() >= 19) {
    std::array<uint8_t, 16> a;
    std::copy(b_.begin() + 1, b_.begin() + 17, a.begin());
    return netip::AddrPort(netip::AddrFrom16(a), PortOf(std::span(b_).subspan(17)));
  }
  return std::nullopt;
}

netip::NetAddrPtr Addr::UDPNetAddr() const {
  auto ap = UDPAddr();
  if (!ap) return nullptr;
  return netip::UDPAddrFrom(*ap);
}

namespace {

class HostAddr final : public netip::NetAddr {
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

netip::NetAddrPtr HostNetAddr(std::string host, uint16_t port) {
  return std::make_shared<HostAddr>(std::move(host), port);
}

netip::NetAddrPtr Addr::PacketNetAddr() const {
  if (Type() != kAtypDomainName) return UDPNetAddr();
  if (b_.size() < 2 || b_.size() != 4 + size_t(b_[1])) return nullptr;
  const size_t len = b_[1];
  return HostNetAddr(std::string(b_.begin() + 2, b_.begin() + 2 + long(len)),
                     uint16_t(b_[2 + len] << 8 | b_[3 + len]));
}

Addr ParseAddr(std::string_view s) {
  auto hp = netip::SplitHostPort(s);
  if (!hp) return {};
  auto port = ParsePort(hp->port);
  if (!port) return {};
  std::vector<uint8_t> out;
  auto ip = netip::ParseAddr(hp->host);
  if (ip && ip->Zone().empty()) {
    if (ip->Is4() || ip->Is4In6()) {
      auto b = ip->As4();
      out = {kAtypIPv4, b[0], b[1], b[2], b[3]};
    } else {
      auto b = ip->As16();
      out.push_back(kAtypIPv6);
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    if (hp->host.size() > 255) return {};
    out.push_back(kAtypDomainName);
    out.push_back(static_cast<uint8_t>(hp->host.size()));
    out.insert(out.end(), hp->host.begin(), hp->host.end());
  }
  PutPort(out, *port);
  return Addr(std::move(out));
}

Addr ParseAddrToSocksAddr(const netip::NetAddrPtr& a) {
  if (!a) return {};
  auto net = a->Network();
  if (net.starts_with("tcp") || net.starts_with("udp")) {
    if (auto ap = a->GetAddrPort(); ap && ap->addr().IsValid()) {
      std::vector<uint8_t> out;
      const auto& ip = ap->addr();
      if (ip.Is4() || ip.Is4In6()) {
        auto b = ip.As4();
        out = {kAtypIPv4, b[0], b[1], b[2], b[3]};
      } else {
        auto b = ip.As16();
        out.push_back(kAtypIPv6);
        out.insert(out.end(), b.begin(), b.end());
      }
      PutPort(out, ap->port());
      return Addr(std::move(out));
    }
  }
  return ParseAddr(a->String());
}

Addr AddrFromStdAddrPort(const netip::AddrPort& ap) {
  std::vector<uint8_t> out;
  if (ap.addr().Is4()) {
    auto b = ap.addr().As4();
    out = {kAtypIPv4, b[0], b[1], b[2], b[3]};
  } else {
    auto b = ap.addr().As16();  // all zero when unset
    if (!ap.addr().IsValid()) b.fill(0);
    out.push_back(kAtypIPv6);
    out.insert(out.end(), b.begin(), b.end());
  }
  PutPort(out, ap.port());
  return Addr(std::move(out));
}

Task<Status> ReadFull(net::Conn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    if (!r) {
      if (got > 0 && Is(r.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Ok();
}

Task<Result<Addr>> ReadAddr(net::Conn& c) {
  std::vector<uint8_t> b(kMaxAddrLen);
  if (auto s = co_await ReadFull(c, std::span(b).first(1)); !s) co_return Fail(s.error());
  size_t total = 0;
  switch (b[0]) {
    case kAtypIPv4:
      total = 7;
      break;
    case kAtypIPv6:
      total = 19;
      break;
    case kAtypDomainName: {
      auto s = co_await ReadFull(c, std::span(b).subspan(1, 1));
      if (!s) co_return Fail(Is(s.error(), net::ErrEOF()) ? ErrUnexpectedEOF() : s.error());
      total = size_t{b[1]} + 4;
      auto r = co_await ReadFull(c, std::span(b).subspan(2, total - 2));
      if (!r) co_return Fail(Is(r.error(), net::ErrEOF()) ? ErrUnexpectedEOF() : r.error());
      b.resize(total);
      co_return Addr(std::move(b));
    }
    default:
      co_return Fail(SocksError(kErrAddressNotSupported));
  }
  auto r = co_await ReadFull(c, std::span(b).subspan(1, total - 1));
  if (!r) co_return Fail(Is(r.error(), net::ErrEOF()) ? ErrUnexpectedEOF() : r.error());
  b.resize(total);
  co_return Addr(std::move(b));
}

Task<Result<ServerRequest>> ServerHandshake(
    net::Conn& c, component::auth::AuthenticatorPtr auth, std::string* out_user,
    const std::function<void(const ServerRequest&)>& accepted) {
  std::array<uint8_t, 257> buf;
  // Version and the count of methods; the version is not examined.
  if (auto s = co_await ReadFull(c, std::span(buf).first(2)); !s) co_return Fail(s.error());
  const size_t nmethods = buf[1];
  if (auto s = co_await ReadFull(c, std::span(buf).first(nmethods)); !s) {
    co_return Fail(s.error());
  }
  // A client that offers only user/password to a server without users still gets the
  // sub-negotiation it asked for, with any credentials accepted.
  if (!auth && nmethods == 1 && buf[0] == 2) auth = component::auth::AlwaysValid();

  ServerRequest req;
  if (auth) {
    const uint8_t choice[] = {5, 2};
    if (auto s = co_await WriteAll(c, choice); !s) co_return Fail(s.error());
    if (auto s = co_await ReadFull(c, std::span(buf).first(2)); !s) co_return Fail(s.error());
    static const uint8_t kFail[] = {1, 1};
    const size_t ulen = buf[1];
    if (ulen == 0) {
      (void)co_await WriteAll(c, kFail);
      co_return Fail(ErrAuth());
    }
    if (auto s = co_await ReadFull(c, std::span(buf).first(ulen)); !s) co_return Fail(s.error());
    std::string user(reinterpret_cast<const char*>(buf.data()), ulen);
    if (out_user) *out_user = user;
    if (auto s = co_await ReadFull(c, std::span(buf).first(1)); !s) co_return Fail(s.error());
    const size_t plen = buf[0];
    if (plen == 0) {
      (void)co_await WriteAll(c, kFail);
      co_return Fail(ErrAuth());
    }
    if (auto s = co_await ReadFull(c, std::span(buf).first(plen)); !s) co_return Fail(s.error());
    std::string pass(reinterpret_cast<const char*>(buf.data()), plen);
    if (!auth->Verify(user, pass)) {
      (void)co_await WriteAll(c, kFail);
      co_return Fail(ErrAuth());
    }
    static const uint8_t kOk[] = {1, 0};
    if (auto s = co_await WriteAll(c, kOk); !s) co_return Fail(s.error());
    req.user = std::move(user);
  } else {
    const uint8_t choice[] = {5, 0};
    if (auto s = co_await WriteAll(c, choice); !s) co_return Fail(s.error());
  }

  if (auto s = co_await ReadFull(c, std::span(buf).first(3)); !s) co_return Fail(s.error());
  req.command = buf[1];
  auto target = co_await ReadAddr(c);
  if (!target) co_return Fail(target.error());
  req.target = std::move(*target);

  if (req.command != kCmdConnect && req.command != kCmdUDPAssociate) {
    co_return Fail(SocksError(kErrCommandNotSupported));
  }
  auto local = ParseAddrToSocksAddr(c.LocalAddr());
  if (local.Empty()) co_return Fail(SocksError(kErrAddressNotSupported));
  std::vector<uint8_t> reply = {5, 0, 0};
  reply.insert(reply.end(), local.Bytes().begin(), local.Bytes().end());
  if (accepted) accepted(req);
  if (auto s = co_await WriteAll(c, reply); !s) co_return Fail(s.error());
  co_return req;
}

Task<Result<Addr>> ClientHandshake(net::Conn& c, const Addr& target, uint8_t command,
                                   const std::optional<User>& user) {
  if (user && (user->username.size() > 255 || user->password.size() > 255)) {
    co_return Fail("socks5: user name or password longer than 255 bytes");
  }
  const uint8_t greeting[] = {5, 1, static_cast<uint8_t>(user ? 2 : 0)};
  if (auto s = co_await WriteAll(c, greeting); !s) co_return Fail(s.error());
  std::array<uint8_t, 2> head;
  if (auto s = co_await ReadFull(c, head); !s) co_return Fail(s.error());
  if (head[0] != 5) co_return Fail("SOCKS version error");
  if (head[1] == 2) {
    if (!user) co_return Fail(ErrAuth());
    std::vector<uint8_t> sub = {1, static_cast<uint8_t>(user->username.size())};
    sub.insert(sub.end(), user->username.begin(), user->username.end());
    sub.push_back(static_cast<uint8_t>(user->password.size()));
    sub.insert(sub.end(), user->password.begin(), user->password.end());
    if (auto s = co_await WriteAll(c, sub); !s) co_return Fail(s.error());
    if (auto s = co_await ReadFull(c, head); !s) co_return Fail(s.error());
    if (head[1] != 0) co_return Fail("rejected username/password");
  } else if (head[1] != 0) {
    co_return Fail("SOCKS need auth");
  }
  std::vector<uint8_t> req = {5, command, 0};
  req.insert(req.end(), target.Bytes().begin(), target.Bytes().end());
  if (auto s = co_await WriteAll(c, req); !s) co_return Fail(s.error());
  std::array<uint8_t, 3> rep;
  if (auto s = co_await ReadFull(c, rep); !s) co_return Fail(s.error());
  // A refused request must not pass for an open tunnel: the reply code is the server's verdict.
  if (rep[1] != 0) co_return Fail(SocksError(rep[1]));
  co_return co_await ReadAddr(c);
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> p) {
  if (p.size() < 5) return Fail("insufficient length of packet");
  if (p[0] != 0 || p[1] != 0) return Fail("reserved fields should be zero");
  if (p[2] != 0) return Fail("discarding fragmented payload");
  size_t need = 0;
  switch (p[3]) {
    case kAtypIPv4:
      need = 7;
      break;
    case kAtypIPv6:
      need = 19;
      break;
    case kAtypDomainName:
      need = 4 + size_t{p[4]};
      break;
    default:
      return Fail("failed to read UDP header");
  }
  if (p.size() - 3 < need) return Fail("failed to read UDP header");
  UDPPacket out;
  out.addr = Addr(std::vector<uint8_t>(p.begin() + 3, p.begin() + 3 + need));
  out.payload = p.subspan(3 + need);
  return out;
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
  if (addr.Empty()) return Fail("address is invalid");
  std::vector<uint8_t> out = {0, 0, 0};
  out.reserve(3 + addr.Size() + payload.size());
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace orvane::transport::socks5
