/*
 * Lets a stream session serve as a packet connection. WriteTo frames one datagram with
 * WrapDatagram and writes the frame in one call; ReadFrom takes the next frame through
 * ReadDatagram and copies out what fits.
 */
#include "transport/mieru/udp.h"
#include "transport/socks5/socks5.h"

#include <cstring>

#include "common/net/io.h"

namespace orvane::transport::mieru {

Result<std::vector<uint8_t>> WrapDatagram(const netip::SocksAddr& addr,
                                          std::span<const uint8_t> payload) {
  auto req = socks5::EncodeUDPPacket(addr, payload);
  if (!req) return Fail(req.error());
  // The length field has two bytes, so the encoded packet, address included, may take at most
  // 65535.
  if (req->size() > 0xffff) return Fail("mieru: datagram too long");
  std::vector<uint8_t> out;
  out.reserve(req->size() + 4);
  out.push_back(0x00);
  // High byte first: a size of 300 goes out as 0x01, 0x2c.
  out.push_back(uint8_t(req->size() >> 8));
  out.push_back(uint8_t(req->size()));
  out.insert(out.end(), req->begin(), req->end());
  out.push_back(0xff);
  return out;
}

Task<Result<Datagram>> ReadDatagram(net::Conn& c) {
  uint8_t head[3];
  if (auto s = co_await net::ReadFull(c, head); !s) co_return Fail(s.error());
  if (head[0] != 0x00) co_return Fail("mieru: bad datagram marker");
  std::vector<uint8_t> body(size_t(head[1]) << 8 | head[2]);
  // One extra byte lets a single read take the body and its trailer together.
  body.push_back(0);
  if (auto s = co_await net::ReadFull(c, body); !s) co_return Fail(s.error());
  if (body.back() != 0xff) co_return Fail("mieru: bad datagram trailer");
  body.pop_back();
  auto p = socks5::DecodeUDPPacket(body);
  if (!p) co_return Fail(p.error());
  co_return Datagram{p->addr, {p->payload.begin(), p->payload.end()}};
}

Task<Result<net::ReadFromResult>> AssociatePacketConn::ReadFrom(std::span<uint8_t> b) {
  auto d = co_await ReadDatagram(*session_);
  if (!d) co_return Fail(d.error());
  size_t n = std::min(b.size(), d->payload.size());
  std::memcpy(b.data(), d->payload.data(), n);
  co_return net::ReadFromResult{n, d->addr.PacketNetAddr()};
}

Task<Result<size_t>> AssociatePacketConn::WriteTo(std::span<const uint8_t> b,
                                                  const net::NetAddr& addr) {
  // The address passes through its text form; an empty result is refused before anything is
  // written.
  auto a = netip::SocksAddr::Parse(addr.String());
  if (a.Empty()) co_return Fail(Errorf("mieru: bad datagram address %s", addr.String()));
  auto w = WrapDatagram(a, b);
  if (!w) co_return Fail(w.error());
  auto n = co_await session_->Write(*w);
  if (!n) co_return Fail(n.error());
  // Callers get the size of their payload, not of the longer frame.
  co_return b.size();
}

}  // namespace orvane::transport::mieru
