#include "transport/socks4/socks4.h"

#include <array>

#include "common/net/io.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::socks4 {

namespace {

constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejected = 93;

// Reads a NUL-terminated field one byte at a time, so nothing behind it is consumed.
net::Task<Result<std::string>> ReadUntilNull(net::Conn& c) {
  std::string out;
  uint8_t b = 0;
  for (;;) {
    auto r = co_await c.Read(std::span(&b, 1));
    if (!r) co_return Fail(r.error());
    if (b == 0) co_return out;
    if (out.size() >= 256) co_return Fail(ErrDataTooLong());
    out.push_back(static_cast<char>(b));
  }
}

}  // namespace

const Error& ErrDataTooLong() {
  static const Error e = Error::New("readUntilNull: data too long");
  return e;
}

net::Task<Result<ServerRequest>> ServerHandshake(net::Conn& c,
                                                 component::auth::AuthenticatorPtr auth,
                                                 ServerRequest* out) {
  ServerRequest scratch;
  ServerRequest& req = out ? *out : scratch;
  std::array<uint8_t, 8> head;
  if (auto s = co_await net::ReadFull(c, head); !s) co_return Fail(s.error());
  if (head[0] != 4) co_return Fail("version code mismatched");
  req.command = head[1];
  if (head[1] != 1) co_return Fail("command not supported");
  auto user = co_await ReadUntilNull(c);
  if (!user) co_return Fail(user.error());
  req.user = *user;
  const auto dst = netip::AddrFrom4({head[4], head[5], head[6], head[7]});
  // 0.0.0.1 to 0.0.0.255 mark a 4a request; 0.0.0.0 is an ordinary destination.
  const bool reserved = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;
  std::string host;
  if (reserved) {
    auto h = co_await ReadUntilNull(c);
    if (!h) co_return Fail(h.error());
    host = *h;
  }
  const uint16_t port = static_cast<uint16_t>(head[2] << 8 | head[3]);
  if (host.empty()) host = dst.String();
  req.target = netip::JoinHostPort(host, std::to_string(port));

  Error err;
  uint8_t code = kGranted;
  if (auth && !auth->Verify(req.user, "")) {
    code = kRejected;
    err = Error::New(
        "request rejected because the client program and identd report different user-ids");
  }
  const uint8_t reply[] = {0, code, head[2], head[3], head[4], head[5], head[6], head[7]};
  auto w = co_await c.Write(reply);
  if (err) co_return Fail(err);
  if (!w) co_return Fail(w.error());
  co_return req;
}

}  // namespace orvane::transport::socks4
