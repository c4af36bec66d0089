#include "transport/shadowquic/wire.h"

#include <bit>
#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::transport::shadowquic {

namespace {

}  // namespace

const Error& ErrInvalidAddress() {
  static const Error e = Error::New("shadowquic: invalid address");
  return e;
}
const Error& ErrPacketTooLarge() {
  static const Error e = Error::New("shadowquic: packet too large");
  return e;
}
const Error& ErrInvalidDatagram() {
  static const Error e = Error::New("shadowquic: invalid datagram");
  return e;
}
const Error& ErrUnsupportedBrutalVersion() {
  static const Error e = Error::New("shadowquic: unsupported brutal negotiation version");
  return e;
}
const Error& ErrInvalidBrutalNegotiation() {
  static const Error e = Error::New("shadowquic: invalid brutal negotiation");
  return e;
}
const Error& ErrTooManyUDPContexts() {
  static const Error e = Error::New("shadowquic: too many udp contexts");
  return e;
}
const Error& ErrDialFunctionNil() {
  static const Error e = Error::New("shadowquic: dial function is nil");
  return e;
}
const Error& ErrBrutalNegotiationFailed() {
  static const Error e = Error::New("shadowquic: brutal negotiation failed");
  return e;
}

Bytes EncodeDatagram(uint16_t id, std::span<const uint8_t> payload) {
  Bytes b;
  b.reserve(2 + payload.size());
  b.push_back(static_cast<uint8_t>(id >> 8));
  b.push_back(static_cast<uint8_t>(id));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Result<DecodedDatagram> DecodeDatagram(std::span<const uint8_t> d) {
  if (d.size() < 2) return Fail(ErrInvalidDatagram());
  return DecodedDatagram{static_cast<uint16_t>(d[0] << 8 | d[1]), d.subspan(2)};
}

Bytes ExtensionConnStatsResult(uint64_t lost, uint64_t sent, uint16_t mtu, double rtt_ms) {
  Bytes b;
  b.reserve(31);
  b.push_back(0x00);
  b.insert(b.end(), {0, 0, 0, 26});
  bytes::AppendBE64(b, lost);
  bytes::AppendBE64(b, sent);
  bytes::AppendBE64(b, std::bit_cast<uint64_t>(rtt_ms));
  b.push_back(static_cast<uint8_t>(mtu >> 8));
  b.push_back(static_cast<uint8_t>(mtu));
  return b;
}

Bytes BrutalNegotiationFrame(uint64_t rate, uint8_t flags) {
  Bytes b = {kBrutalVersion, flags, 0x00, 0x08};
  bytes::AppendBE64(b, rate);
  return b;
}

Bytes BrutalNegotiationRequest(uint64_t rate) {
  Bytes b = {kCommandExtension};
  bytes::AppendBE64(b, kExtensionOpcodeBrutal);
  auto f = BrutalNegotiationFrame(rate, 0);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

Result<uint16_t> CheckBrutalFrameHead(std::span<const uint8_t, 4> head) {
  if (head[0] != kBrutalVersion) return Fail(ErrUnsupportedBrutalVersion());
  const uint16_t len = static_cast<uint16_t>(head[2] << 8 | head[3]);
  if (len < 8 || len > 64) return Fail(ErrInvalidBrutalNegotiation());
  return len;
}

Result<Addr> MetadataAddr(const constant::Metadata& m) {
  const std::string text = m.RemoteAddress();
  Addr a = netip::SocksAddr::Parse(text);
  if (a.Empty()) return Fail(Errorf("%w: %s", ErrInvalidAddress(), text));
  return a;
}

Addr UnspecifiedAddr() { return Addr(Bytes{0x01, 0, 0, 0, 0, 0, 0}); }

Result<Addr> AddrFromNetAddr(const net::NetAddrPtr& a) {
  if (!a) return Fail(ErrInvalidAddress());
  if (auto* s = dynamic_cast<const SocksNetAddr*>(a.get())) return s->Socks();
  if (auto ap = a->GetAddrPort(); ap && ap->IsValid()) {
    return netip::SocksAddr::FromAddrPort(netip::AddrPort(ap->addr().Unmap(), ap->port()));
  }
  Addr out = netip::SocksAddr::FromNetAddr(a);
  if (out.Empty()) out = netip::SocksAddr::Parse(a->String());
  if (out.Empty()) return Fail(Errorf("%w: %s", ErrInvalidAddress(), a->String()));
  return out;
}

net::NetAddrPtr AddrToNetAddr(const Addr& a) {
  if (a.Type() == 0x01 || a.Type() == 0x04) {
    if (auto n = a.UDPNetAddr()) return n;
  }
  return std::make_shared<SocksNetAddr>(a);
}

}  // namespace orvane::transport::shadowquic
