/*
 * Translates between addresses, datagrams and pings and their fixed big-endian layouts. The header
 * builders and encoders fill zeroed buffers by offset, and the readers take the same offsets apart
 * again. Every reader gets its bytes through ReadFull, so a decoder sees only complete records.
 * Nothing here keeps state between calls or finds the next record after a failure.
 */
#include "transport/trusttunnel/record.h"

#include <algorithm>
#include <string>

#include "common/bytes/endian.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::trusttunnel {

namespace {

// The caller must have 16 readable bytes at p.
netip::Addr At16(const uint8_t* p) {
  return Parse16BytesIP(std::span<const uint8_t, 16>(p, 16));
}

Error InvalidLength(uint64_t n) { return Errorf("invalid udp length: %d", n); }

}  // namespace

const Error& ErrOnlyIP() {
  static const Error e = Error::New("only support IP");
  return e;
}

// Relies on read giving at least one byte per success; a zero would repeat the loop without
// progress. An empty b succeeds without calling read, so a record with no payload does not wait
// for more input.
Task<Status> ReadFull(const ReadFn& read, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await read(b.subspan(got));
    if (!n) {
      if (got > 0 && Is(n.error(), net::ErrEOF())) co_return Fail(socks5::ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Ok();
}

std::array<uint8_t, 16> PaddingIP(const netip::Addr& a) {
  std::array<uint8_t, 16> out{};
  if (a.Is4()) {
    auto v4 = a.As4();
    std::copy(v4.begin(), v4.end(), out.begin() + 12);
    return out;
  }
  return a.As16();
}

// Twelve leading zeros mean IPv4, with one exception: ::1 has the same prefix and is kept as IPv6.
// Sixteen zero bytes therefore read as 0.0.0.0.
netip::Addr Parse16BytesIP(std::span<const uint8_t, 16> b) {
  const bool zero12 = std::all_of(b.begin(), b.begin() + 12, [](uint8_t c) { return c == 0; });
  const bool one = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  if (zero12 && !one) return netip::AddrFrom4({b[12], b[13], b[14], b[15]});
  std::array<uint8_t, 16> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return netip::AddrFrom16(a);
}

Result<std::vector<uint8_t>> ClientRecordHeader(const netip::AddrPort& dst, size_t payload_size,
                                                std::string_view app) {
  if (!dst.addr().IsValid()) return Fail(ErrOnlyIP());
  // The name length travels in one byte, so a longer name is cut to 255.
  const size_t n = std::min<size_t>(app.size(), 255);
  std::vector<uint8_t> h(kClientFixedHeader + n, 0);
  // The length leaves out its own four bytes: 16 zeros, 2 zeros, address 16, port 2 and the name
  // length byte make 37. A 6-byte name and 100 bytes of payload give 143, and the whole record is
  // 147 bytes: a header of 47 and the payload.
  bytes::StoreBE32(h.data(), uint32_t(37 + n + payload_size));
  auto ip = PaddingIP(dst.addr());
  std::copy(ip.begin(), ip.end(), h.begin() + 22);
  bytes::StoreBE16(h.data() + 38, dst.port());
  h[40] = uint8_t(n);
  std::copy(app.begin(), app.begin() + n, h.begin() + 41);
  return h;
}

Result<std::vector<uint8_t>> ServerRecordHeader(const netip::AddrPort& src, size_t payload_size) {
  if (!src.addr().IsValid()) return Fail(ErrOnlyIP());
  std::vector<uint8_t> h(kServerHeader, 0);
  // 36 is address 16, port 2 and 18 zero bytes. A 100-byte payload gives 136 in a record of 140
  // bytes.
  bytes::StoreBE32(h.data(), uint32_t(36 + payload_size));
  auto ip = PaddingIP(src.addr());
  std::copy(ip.begin(), ip.end(), h.begin() + 4);
  bytes::StoreBE16(h.data() + 20, src.port());
  return h;
}

Task<Result<Datagram>> ReadClientRecord(const ReadFn& read) {
  std::array<uint8_t, kClientFixedHeader> h{};
  if (auto st = co_await ReadFull(read, h); !st) co_return Fail(st.error());
  const uint32_t length = bytes::LoadBE32(h.data());
  Datagram d;
  d.addr = netip::AddrPort(At16(h.data() + 22), bytes::LoadBE16(h.data() + 38));
  const size_t n = h[40];
  // The application name is read only to move past it; the payload starts right after it.
  if (n > 0) {
    std::array<uint8_t, 255> name{};
    if (auto st = co_await ReadFull(read, std::span(name.data(), n)); !st) co_return Fail(st.error());
  }
  // With a 6-byte name the smallest valid length is 43, an empty payload; 40 is refused and 143
  // leaves 100 bytes. The check stands before the resize, so a false length cannot cause a large
  // allocation.
  if (length < 37 + n || length - n - 37 > kMaxPayload) co_return Fail(InvalidLength(length));
  d.payload.resize(length - n - 37);
  if (auto st = co_await ReadFull(read, d.payload); !st) co_return Fail(st.error());
  co_return d;
}

Task<Result<Datagram>> ReadServerRecord(const ReadFn& read) {
  std::array<uint8_t, kServerHeader> h{};
  if (auto st = co_await ReadFull(read, h); !st) co_return Fail(st.error());
  const uint32_t length = bytes::LoadBE32(h.data());
  // Valid lengths run from 36, an empty payload, to 65571.
  if (length < 36 || length - 36 > kMaxPayload) co_return Fail(InvalidLength(length));
  Datagram d;
  d.addr = netip::AddrPort(At16(h.data() + 4), bytes::LoadBE16(h.data() + 20));
  d.payload.resize(length - 36);
  if (auto st = co_await ReadFull(read, d.payload); !st) co_return Fail(st.error());
  co_return d;
}

// Offsets: id 0, address 2, sequence 18, TTL 20, data size 21, which ends at byte 23.
Result<std::array<uint8_t, kPingRequestSize>> EncodePingRequest(const PingRequest& p) {
  if (!p.dst.IsValid()) return Fail(ErrOnlyIP());
  std::array<uint8_t, kPingRequestSize> b{};
  bytes::StoreBE16(b.data(), p.id);
  auto ip = PaddingIP(p.dst);
  std::copy(ip.begin(), ip.end(), b.begin() + 2);
  bytes::StoreBE16(b.data() + 18, p.seq);
  b[20] = p.ttl;
  bytes::StoreBE16(b.data() + 21, p.data_size);
  return b;
}

// Offsets: id 0, address 2, type 18, code 19, sequence 20, which ends at byte 22.
Result<std::array<uint8_t, kPingReplySize>> EncodePingReply(const PingReply& p) {
  if (!p.src.IsValid()) return Fail(ErrOnlyIP());
  std::array<uint8_t, kPingReplySize> b{};
  bytes::StoreBE16(b.data(), p.id);
  auto ip = PaddingIP(p.src);
  std::copy(ip.begin(), ip.end(), b.begin() + 2);
  b[18] = p.type;
  b[19] = p.code;
  bytes::StoreBE16(b.data() + 20, p.seq);
  return b;
}

// The span's fixed extent guarantees the size, so there is no length check and no failure result.
PingRequest DecodePingRequest(std::span<const uint8_t, kPingRequestSize> b) {
  return {.id = bytes::LoadBE16(b.data()),
          .dst = At16(b.data() + 2),
          .seq = bytes::LoadBE16(b.data() + 18),
          .ttl = b[20],
          .data_size = bytes::LoadBE16(b.data() + 21)};
}

PingReply DecodePingReply(std::span<const uint8_t, kPingReplySize> b) {
  return {.id = bytes::LoadBE16(b.data()),
          .src = At16(b.data() + 2),
          .type = b[18],
          .code = b[19],
          .seq = bytes::LoadBE16(b.data() + 20)};
}

Task<Result<PingRequest>> ReadPingRequest(const ReadFn& read) {
  std::array<uint8_t, kPingRequestSize> b{};
  if (auto st = co_await ReadFull(read, b); !st) co_return Fail(st.error());
  co_return DecodePingRequest(b);
}

Task<Result<PingReply>> ReadPingReply(const ReadFn& read) {
  std::array<uint8_t, kPingReplySize> b{};
  if (auto st = co_await ReadFull(read, b); !st) co_return Fail(st.error());
  co_return DecodePingReply(b);
}

}  // namespace orvane::transport::trusttunnel
