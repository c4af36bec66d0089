#include "transport/snell/udp.h"

#include <algorithm>
#include <cstring>

namespace orvane::transport::snell {

using net::Task;

namespace {

Task<Result<size_t>> Send(net::Conn& w, std::span<const uint8_t> b) {
  if (auto* f = dynamic_cast<FrameWriter*>(&w)) co_return co_await f->WritePacketFrame(b);
  co_return co_await w.Write(b);
}

}  // namespace

Task<Result<size_t>> WritePacket(net::Conn& w, const netip::SocksAddr& addr,
                                 std::span<const uint8_t> payload) {
  auto a = addr.Bytes();
  size_t header = 16384;
  switch (addr.Type()) {
    case netip::kSocksAtypIPv4:
      header = 9;
      break;
    case netip::kSocksAtypDomainName:
      header = a.size() < 2 ? 16384 : size_t(a[1]) + 4;
      break;
    case netip::kSocksAtypIPv6:
      header = 21;
      break;
    default:
      break;
  }
  if (header >= kMaxPayload) co_return Fail("snell UDP address too large");
  if (payload.size() > kMaxPayload - header) co_return Fail("snell UDP payload too large");
  std::vector<uint8_t> b;
  b.reserve(header + payload.size());
  b.push_back(1);
  if (addr.Type() == netip::kSocksAtypIPv4 && a.size() >= 7) {
    b.insert(b.end(), {0, 4});
    b.insert(b.end(), a.begin() + 1, a.begin() + 7);
  } else if (addr.Type() == netip::kSocksAtypIPv6 && a.size() >= 19) {
    b.insert(b.end(), {0, 6});
    b.insert(b.end(), a.begin() + 1, a.begin() + 19);
  } else if (addr.Type() == netip::kSocksAtypDomainName && a.size() >= size_t(a[1]) + 4) {
    b.insert(b.end(), a.begin() + 1, a.begin() + 4 + a[1]);
  } else {
    co_return Fail("snell UDP address invalid");
  }
  b.insert(b.end(), payload.begin(), payload.end());
  auto n = co_await Send(w, b);
  if (!n) co_return Fail(n.error());
  co_return payload.size();
}

Task<Result<PacketRead>> ReadPacket(net::Conn& r, std::span<uint8_t> out) {
  std::vector<uint8_t> b(16384);
  auto n = co_await r.Read(b);
  if (!n) co_return Fail(n.error());
  auto d = std::span<const uint8_t>(b).first(*n);
  if (d.empty()) co_return Fail("insufficient UDP length");
  size_t header = 0;
  netip::Addr ip;
  if (d[0] == 4) {
    if (d.size() < 7) co_return Fail("insufficient UDP length");
    header = 7;
    ip = netip::AddrFrom4({d[1], d[2], d[3], d[4]});
  } else if (d[0] == 6) {
    if (d.size() < 19) co_return Fail("insufficient UDP length");
    header = 19;
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), d.data() + 1, 16);
    ip = netip::AddrFrom16(a);
  } else {
    co_return Fail("ip version invalid");
  }
  const uint16_t port = uint16_t(d[header - 2] << 8 | d[header - 1]);
  const size_t copied = std::min(out.size(), d.size() - header);
  std::memcpy(out.data(), d.data() + header, copied);
  co_return PacketRead{netip::UDPAddrFrom(netip::AddrPortFrom(ip, port)), copied};
}

Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> d) {
  if (d.size() < 2 || d[0] != 1) return Fail("snell invalid UDP request");
  const size_t h = d[1];
  UDPRequest r;
  if (h > 0) {
    if (d.size() <= h + 4) return Fail("snell invalid UDP domain request");
    r.host.assign(reinterpret_cast<const char*>(d.data() + 2), h);
    r.port = uint16_t(d[2 + h] << 8 | d[3 + h]);
    r.payload = d.subspan(4 + h);
    return r;
  }
  if (d.size() < 3) return Fail("snell invalid UDP IP request");
  if (d[2] == 4) {
    if (d.size() < 9) return Fail("snell invalid UDP IPv4 request");
    r.ip = netip::AddrFrom4({d[3], d[4], d[5], d[6]});
    r.port = uint16_t(d[7] << 8 | d[8]);
    r.payload = d.subspan(9);
    return r;
  }
  if (d[2] == 6) {
    if (d.size() < 21) return Fail("snell invalid UDP IPv6 request");
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), d.data() + 3, 16);
    r.ip = netip::AddrFrom16(a).Unmap();
    r.port = uint16_t(d[19] << 8 | d[20]);
    r.payload = d.subspan(21);
    return r;
  }
  return Fail("snell invalid UDP address type");
}

Task<Result<size_t>> WritePacketResponse(net::Conn& w, const net::NetAddrPtr& src,
                                         std::span<const uint8_t> payload) {
  auto a = netip::SocksAddr::FromNetAddr(src);
  auto s = a.Bytes();
  std::vector<uint8_t> b;
  if (a.Type() == netip::kSocksAtypIPv4 && s.size() >= 7) {
    b.push_back(4);
    b.insert(b.end(), s.begin() + 1, s.begin() + 7);
  } else if (a.Type() == netip::kSocksAtypIPv6 && s.size() >= 19) {
    b.push_back(6);
    b.insert(b.end(), s.begin() + 1, s.begin() + 19);
  } else {
    co_return Fail("snell UDP response address invalid");
  }
  if (b.size() + payload.size() > kMaxPayload) co_return Fail("snell UDP payload too large");
  b.insert(b.end(), payload.begin(), payload.end());
  auto n = co_await Send(w, b);
  if (!n) co_return Fail(n.error());
  co_return payload.size();
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto g = co_await rmu_.Lock();
  if (!g) co_return Fail(g.error());
  auto r = co_await ReadPacket(*conn_, b);
  if (!r) co_return Fail(r.error());
  co_return net::ReadFromResult{r->n, r->addr};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  auto g = co_await wmu_.Lock();
  if (!g) co_return Fail(g.error());
  netip::SocksAddr target;
  if (auto ap = addr.GetAddrPort()) {
    target = netip::SocksAddr::FromAddrPort(netip::AddrPortFrom(ap->addr().Unmap(), ap->port()));
  } else {
    target = netip::SocksAddr::Parse(addr.String());
  }
  co_return co_await WritePacket(*conn_, target, b);
}

}  // namespace orvane::transport::snell
