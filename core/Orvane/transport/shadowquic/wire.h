// ShadowQUIC's wire on an established connection: the request at the head of every bidirectional
// stream the client opens, the control records of UDP associations, UDP packets in QUIC datagrams
// and on unidirectional streams, the extension requests and their results, and the Brutal
// bandwidth negotiation. Integers are big-endian; every reader takes exactly what it needs and
// returns the underlying stream's error unchanged. Addresses are SOCKS addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes/endian.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "constant/metadata.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::shadowquic {

using Bytes = std::vector<uint8_t>;
using net::Task;
using Addr = netip::SocksAddr;

inline constexpr uint8_t kCommandTCPConnect = 0x01;
inline constexpr uint8_t kCommandUDPDatagram = 0x03;
inline constexpr uint8_t kCommandUDPStream = 0x04;
inline constexpr uint8_t kCommandExtension = 0xFF;

inline constexpr uint64_t kExtensionOpcodeConnStats = 1;
// The eight bytes "orvane" 00 01.
inline constexpr uint64_t kExtensionOpcodeBrutal = 0x6f7276616e650001ULL;

inline constexpr uint8_t kBrutalVersion = 1;
inline constexpr size_t kMaxPacketPayload = 65535;

const Error& ErrInvalidAddress();             // "shadowquic: invalid address"
const Error& ErrPacketTooLarge();             // "shadowquic: packet too large"
const Error& ErrInvalidDatagram();            // "shadowquic: invalid datagram"
const Error& ErrUnsupportedBrutalVersion();   // "shadowquic: unsupported brutal negotiation version"
const Error& ErrInvalidBrutalNegotiation();   // "shadowquic: invalid brutal negotiation"
const Error& ErrTooManyUDPContexts();         // "shadowquic: too many udp contexts"
const Error& ErrDialFunctionNil();            // "shadowquic: dial function is nil"
const Error& ErrBrutalNegotiationFailed();    // "shadowquic: brutal negotiation failed"

// Reads exactly b.size() bytes from r (a stream with Read(span)); the stream's error unchanged.
template <class R>
Task<Status> ReadExact(R& r, std::span<uint8_t> b) {
  size_t at = 0;
  while (at < b.size()) {
    auto n = co_await r.Read(b.subspan(at));
    if (!n) co_return Fail(n.error());
    at += *n;
  }
  co_return Ok();
}

// Writes all of b to w (a stream with Write(span)).
template <class W>
Task<Status> WriteAll(W& w, std::span<const uint8_t> b) {
  auto n = co_await w.Write(b);
  if (!n) co_return Fail(n.error());
  co_return Ok();
}

// The SOCKS address at the head of r: type byte, body, port. An unknown type or an empty name fails
// with the SOCKS reader's error.
template <class R>
Task<Result<Addr>> ReadAddr(R& r) {
  Bytes b(1);
  if (auto s = co_await ReadExact(r, std::span<uint8_t>(b)); !s) co_return Fail(s.error());
  if (b[0] == netip::kSocksAtypDomainName) {
    b.resize(2);
    if (auto s = co_await ReadExact(r, std::span<uint8_t>(b).subspan(1)); !s)
      co_return Fail(s.error());
  }
  auto size = netip::SocksAddrSize(b[0], b.size() > 1 ? b[1] : 0);
  if (!size) co_return Fail(socks5::SocksError(8));
  const size_t total = *size;
  const size_t have = b.size();
  b.resize(total);
  if (auto s = co_await ReadExact(r, std::span<uint8_t>(b).subspan(have)); !s) co_return Fail(s.error());
  co_return Addr(std::move(b));
}

template <class R>
Task<Result<uint16_t>> ReadUint16(R& r) {
  uint8_t b[2];
  if (auto s = co_await ReadExact(r, std::span<uint8_t>(b)); !s) co_return Fail(s.error());
  co_return bytes::LoadBE16(b);
}

template <class R>
Task<Result<uint8_t>> ReadCommand(R& r) {
  uint8_t b[1];
  if (auto s = co_await ReadExact(r, std::span<uint8_t>(b)); !s) co_return Fail(s.error());
  co_return b[0];
}

template <class R>
Task<Result<Addr>> ReadRequestAddr(R& r) {
  co_return co_await ReadAddr(r);
}

template <class R>
Task<Result<uint64_t>> ReadExtensionOpcode(R& r) {
  uint8_t b[8];
  if (auto s = co_await ReadExact(r, std::span<uint8_t>(b)); !s) co_return Fail(s.error());
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  co_return v;
}

template <class R>
Task<Result<uint8_t>> ReadExtensionSubcommand(R& r) {
  co_return co_await ReadCommand(r);
}

// A control record of an association: the address, then its id.
struct UDPControl {
  Addr addr;
  uint16_t id = 0;
};
template <class R>
Task<Result<UDPControl>> ReadUDPControl(R& r) {
  auto a = co_await ReadAddr(r);
  if (!a) co_return Fail(a.error());
  auto id = co_await ReadUint16(r);
  if (!id) co_return Fail(id.error());
  co_return UDPControl{std::move(*a), *id};
}

// Command byte, then the address (two writes). An empty address writes nothing.
template <class W>
Task<Status> WriteRequest(W& w, uint8_t command, const Addr& addr) {
  if (addr.Empty()) co_return Fail(ErrInvalidAddress());
  const uint8_t c[1] = {command};
  if (auto s = co_await WriteAll(w, std::span<const uint8_t>(c)); !s) co_return s;
  co_return co_await WriteAll(w, addr.Bytes());
}

template <class W>
Task<Status> WriteUDPControl(W& w, const Addr& addr, uint16_t id) {
  if (addr.Empty()) co_return Fail(ErrInvalidAddress());
  if (auto s = co_await WriteAll(w, addr.Bytes()); !s) co_return s;
  const uint8_t b[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  co_return co_await WriteAll(w, std::span<const uint8_t>(b));
}

template <class W>
Task<Status> WritePacketStreamHeader(W& w, uint16_t id) {
  const uint8_t b[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  co_return co_await WriteAll(w, std::span<const uint8_t>(b));
}

template <class W>
Task<Status> WritePacketStreamPayload(W& w, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPacketPayload) co_return Fail(ErrPacketTooLarge());
  const uint8_t b[2] = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  if (auto s = co_await WriteAll(w, std::span<const uint8_t>(b)); !s) co_return s;
  co_return co_await WriteAll(w, payload);
}

// The id, then the payload.
Bytes EncodeDatagram(uint16_t id, std::span<const uint8_t> payload);
struct DecodedDatagram {
  uint16_t id = 0;
  std::span<const uint8_t> payload;  // shares the datagram's memory
};
Result<DecodedDatagram> DecodeDatagram(std::span<const uint8_t> datagram);

// The 31-byte statistics result.
Bytes ExtensionConnStatsResult(uint64_t lost, uint64_t sent, uint16_t mtu, double rtt_ms);
template <class W>
Task<Status> WriteExtensionConnStatsResult(W& w, uint64_t lost, uint64_t sent, uint16_t mtu, double rtt_ms) {
  auto b = ExtensionConnStatsResult(lost, sent, mtu, rtt_ms);
  co_return co_await WriteAll(w, std::span<const uint8_t>(b));
}
// Status 01 and the code in one write; for code 0xFF the 4-byte length and the message follow.
template <class W>
Task<Status> WriteExtensionErrorResult(W& w, uint8_t code, std::string_view message) {
  const uint8_t head[2] = {0x01, code};
  if (auto s = co_await WriteAll(w, std::span<const uint8_t>(head)); !s) co_return s;
  if (code != 0xFF) co_return Ok();
  const uint32_t n = static_cast<uint32_t>(message.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto s = co_await WriteAll(w, std::span<const uint8_t>(len)); !s) co_return s;
  co_return co_await WriteAll(
      w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

// One negotiation frame: version 1, the flags, length 8, the rate.
Bytes BrutalNegotiationFrame(uint64_t rate, uint8_t flags);
// The 21-byte request: the extension command, the Brutal opcode, a frame with flags 0.
Bytes BrutalNegotiationRequest(uint64_t rate);
template <class W>
Task<Status> WriteBrutalNegotiationRequest(W& w, uint64_t rate) {
  auto b = BrutalNegotiationRequest(rate);
  co_return co_await WriteAll(w, std::span<const uint8_t>(b));
}
template <class W>
Task<Status> WriteBrutalNegotiationResponse(W& w, uint64_t rate, bool fell_back) {
  auto b = BrutalNegotiationFrame(rate, fell_back ? 1 : 0);
  co_return co_await WriteAll(w, std::span<const uint8_t>(b));
}

struct BrutalFrame {
  uint64_t rate = 0;
  uint8_t flags = 0;
};
// The 4-byte head is checked (version, then length 8 to 64) before the body is read; bytes past
// the rate are read and ignored.
Result<uint16_t> CheckBrutalFrameHead(std::span<const uint8_t, 4> head);
template <class R>
Task<Result<BrutalFrame>> ReadBrutalNegotiationFrame(R& r) {
  uint8_t head[4];
  if (auto s = co_await ReadExact(r, std::span<uint8_t>(head)); !s) co_return Fail(s.error());
  auto len = CheckBrutalFrameHead(std::span<const uint8_t, 4>(head));
  if (!len) co_return Fail(len.error());
  Bytes body(*len);
  if (auto s = co_await ReadExact(r, std::span<uint8_t>(body)); !s) co_return Fail(s.error());
  uint64_t rate = 0;
  for (size_t i = 0; i < 8; ++i) rate = rate << 8 | body[i];
  co_return BrutalFrame{rate, head[1]};
}
template <class R>
Task<Result<uint64_t>> ReadBrutalNegotiationRequest(R& r) {
  auto f = co_await ReadBrutalNegotiationFrame(r);
  if (!f) co_return Fail(f.error());
  co_return f->rate;
}
struct BrutalResponse {
  uint64_t rate = 0;
  bool fell_back = false;
};
template <class R>
Task<Result<BrutalResponse>> ReadBrutalNegotiationResponse(R& r) {
  auto f = co_await ReadBrutalNegotiationFrame(r);
  if (!f) co_return Fail(f.error());
  co_return BrutalResponse{f->rate, (f->flags & 1) != 0};
}

// A network address that holds a SOCKS address (a host name): network "udp", text "host:port".
class SocksNetAddr final : public netip::NetAddr {
 public:
  explicit SocksNetAddr(Addr a) : a_(std::move(a)) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override { return a_.String(); }
  const Addr& Socks() const { return a_; }

 private:
  Addr a_;
};

// The target of a connection record: its "host:port" as a SOCKS address.
Result<Addr> MetadataAddr(const constant::Metadata& m);
// IPv4 0.0.0.0 port 0.
Addr UnspecifiedAddr();
// A network address as a SOCKS address (an IPv4-mapped IPv6 address becomes type 1).
Result<Addr> AddrFromNetAddr(const net::NetAddrPtr& a);
// Types 1 and 4: a UDP address; a host name: a SocksNetAddr.
net::NetAddrPtr AddrToNetAddr(const Addr& a);

}  // namespace orvane::transport::shadowquic
