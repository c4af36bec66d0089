#include "transport/socks5/socks5.h"

#include <array>

#include "common/net/io.h"

namespace orvane::transport::socks5 {

using Addr = netip::SocksAddr;

namespace {

const std::array<Error, 256>& SocksErrors() {
  static const auto* errs = [] {
    auto* a = new std::array<Error, 256>();
    for (int i = 0; i < 256; ++i) (*a)[i] = Error::New("SOCKS error: " + std::to_string(i));
    return a;
  }();
  return *errs;
}

using net::ReadFull;
using net::WriteAll;

}  // namespace

Error SocksError(uint8_t code) { return SocksErrors()[code]; }

const Error& ErrAuth() {
  static const Error e = Error::New("auth failed");
  return e;
}
const Error& ErrUnexpectedEOF() { return net::ErrUnexpectedEOF(); }

Task<Result<Addr>> ReadAddr(net::Conn& c) {
  std::vector<uint8_t> b(netip::kMaxSocksAddrLen);
  if (auto s = co_await ReadFull(c, std::span(b).first(1)); !s) co_return Fail(s.error());
  size_t have = 1;
  if (b[0] == netip::kSocksAtypDomainName) {
    auto s = co_await ReadFull(c, std::span(b).subspan(1, 1));
    if (!s) co_return Fail(Is(s.error(), net::ErrEOF()) ? ErrUnexpectedEOF() : s.error());
    have = 2;
  }
  auto total = netip::SocksAddrSize(b[0], b[1]);
  if (!total) co_return Fail(SocksError(kErrAddressNotSupported));
  auto r = co_await ReadFull(c, std::span(b).subspan(have, *total - have));
  if (!r) co_return Fail(Is(r.error(), net::ErrEOF()) ? ErrUnexpectedEOF() : r.error());
  b.resize(*total);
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
  auto local = Addr::FromNetAddr(c.LocalAddr());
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
  auto size = netip::SocksAddrSize(p[3], p[4]);
  if (!size) return Fail("failed to read UDP header");
  const size_t need = *size;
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

