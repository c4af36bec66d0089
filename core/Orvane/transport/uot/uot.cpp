#include "transport/uot/uot.h"

#include <algorithm>
#include <cstring>

#include "common/net/io.h"
#include "common/net/wrap/conns.h"
#include "common/netip/destination.h"
#include "common/netip/socks_addr.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::uot {

using Bytes = std::vector<uint8_t>;
using net::Task;

const Error& ErrBadAddress() {
  static const Error e = Error::New("uot: bad address");
  return e;
}
const Error& ErrTooLarge() {
  static const Error e = Error::New("uot: packet too large");
  return e;
}

std::string_view MagicHost(int version) { return version == 2 ? kMagicV2 : kMagicV1; }

namespace {

// The per-packet address is the SOCKS address form with its own type numbers: 0 IPv4, 1 IPv6,
// 2 domain name (SOCKS 1, 4, 3).
uint8_t SocksType(uint8_t uot_type) {
  switch (uot_type) {
    case 0:
      return netip::kSocksAtypIPv4;
    case 1:
      return netip::kSocksAtypIPv6;
    case 2:
      return netip::kSocksAtypDomainName;
    default:
      return 0;
  }
}
uint8_t UoTType(uint8_t socks_type) {
  switch (socks_type) {
    case netip::kSocksAtypIPv4:
      return 0;
    case netip::kSocksAtypIPv6:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

Result<Bytes> EncodeAddr(const net::NetAddr& a) {
  netip::Destination d;
  if (auto ap = a.GetAddrPort(); ap && ap->addr().IsValid()) {
    d = netip::Destination::FromAddrPort(*ap);
  } else {
    auto p = netip::Destination::Parse(a.String());
    if (!p) return Fail(p.error());
    d = std::move(*p);
  }
  std::string socks;
  if (!d.AppendSocks(socks)) return Fail(ErrBadAddress());
  Bytes b(socks.begin(), socks.end());
  b[0] = UoTType(b[0]);
  return b;
}

namespace {

class FramedConn final : public net::PacketConn {
 public:
  FramedConn(std::shared_ptr<net::wrap::BufferedConn> c, bool connect, netip::NetAddrPtr fixed,
             Bytes request)
      : c_(std::move(c)),
        connect_(connect),
        fixed_(std::move(fixed)),
        request_(std::move(request)) {}

  net::Executor GetExecutor() const override { return c_->GetExecutor(); }

  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    netip::NetAddrPtr addr = fixed_;
    if (!connect_) {
      auto a = co_await ReadAddr();
      if (!a) co_return Fail(a.error());
      addr = std::move(*a);
    }
    uint8_t len[2];
    if (auto s = co_await net::ReadFull(*c_, len); !s) co_return Fail(s.error());
    const size_t n = size_t{len[0]} << 8 | len[1];
    if (b.size() >= n) {
      if (n > 0) {
        if (auto s = co_await net::ReadFull(*c_, b.first(n)); !s) co_return Fail(s.error());
      }
      co_return net::ReadFromResult{n, addr};
    }
    // A short buffer takes the front of the datagram; the rest is read past.
    Bytes data(n);
    if (auto s = co_await net::ReadFull(*c_, data); !s) co_return Fail(s.error());
    std::memcpy(b.data(), data.data(), b.size());
    co_return net::ReadFromResult{b.size(), addr};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    if (b.size() > 65535) co_return Fail(ErrTooLarge());
    Bytes out = std::move(request_);
    request_.clear();
    if (!connect_) {
      auto a = EncodeAddr(addr);
      if (!a) co_return Fail(a.error());
      out.insert(out.end(), a->begin(), a->end());
    }
    out.push_back(static_cast<uint8_t>(b.size() >> 8));
    out.push_back(static_cast<uint8_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    if (auto s = co_await net::WriteAll(*c_, out); !s) co_return Fail(s.error());
    co_return b.size();
  }

  Status Close() override { return c_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  Task<Result<netip::NetAddrPtr>> ReadAddr() {
    auto t = co_await c_->ReadByte();
    if (!t) co_return Fail(t.error());
    Bytes head(2);
    head[0] = SocksType(*t);
    size_t have = 1;
    if (head[0] == netip::kSocksAtypDomainName) {
      auto l = co_await c_->ReadByte();
      if (!l) co_return Fail(l.error());
      head[1] = *l;
      have = 2;
    }
    auto size = netip::SocksAddrSize(head[0], head[1]);
    if (!size) co_return Fail(ErrBadAddress());
    head.resize(*size);
    if (auto s = co_await net::ReadFull(*c_, std::span(head).subspan(have)); !s) {
      co_return Fail(s.error());
    }
    auto from = netip::SocksAddr(std::move(head)).PacketNetAddr();
    if (!from) co_return Fail(ErrBadAddress());
    co_return from;
  }

  std::shared_ptr<net::wrap::BufferedConn> c_;
  bool connect_;
  netip::NetAddrPtr fixed_;  // the connect form's peer
  Bytes request_;            // the version-2 request, sent with the first datagram
};

}  // namespace

net::PacketConnPtr NewClientConn(net::ConnPtr stream, int version, netip::NetAddrPtr destination) {
  Bytes request;
  if (version == 2) {
    request.push_back(0);
    auto s = netip::SocksAddr::FromNetAddr(destination);
    request.insert(request.end(), s.Bytes().begin(), s.Bytes().end());
  }
  return std::make_shared<FramedConn>(net::wrap::BufferedConn::New(std::move(stream)), false,
                                      nullptr, std::move(request));
}

Task<Result<net::PacketConnPtr>> NewServerConn(net::ConnPtr stream, int version) {
  auto c = net::wrap::BufferedConn::New(std::move(stream));
  if (version != 2)
    co_return net::PacketConnPtr(std::make_shared<FramedConn>(c, false, nullptr, Bytes{}));
  auto flag = co_await c->ReadByte();
  if (!flag) co_return Fail(Errorf("read UoT request: %w", flag.error()));
  auto dst = co_await socks5::ReadAddr(*c);
  if (!dst) co_return Fail(Errorf("read UoT request: %w", dst.error()));
  netip::NetAddrPtr fixed = dst->PacketNetAddr();
  if (*flag == 1 && !fixed) co_return Fail(Errorf("read UoT request: %w", ErrBadAddress()));
  co_return net::PacketConnPtr(std::make_shared<FramedConn>(c, *flag == 1, fixed, Bytes{}));
}

}  // namespace orvane::transport::uot
