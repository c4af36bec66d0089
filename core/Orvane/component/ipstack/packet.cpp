/*
 * Parses IP, TCP, UDP and ICMP out of raw packets and builds outgoing ones into a caller's buffer.
 * Received data goes through ParseIP first, whose payload and addresses then feed the transport
 * parser; the results are views into the input, which must outlive them. The builders size the
 * buffer, write the transport part behind the space for the IP header, checksum it, and fill in
 * the IP header last. Both directions share the same ones'-complement arithmetic: SumBytes and
 * PseudoSum give partial sums, Fold turns a sum into a checksum.
 */
#include "component/ipstack/packet.h"

#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::component::ipstack {

namespace {

Addr Addr4(const uint8_t* p) { return netip::AddrFrom4({p[0], p[1], p[2], p[3]}); }
Addr Addr6(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, 16);
  return netip::AddrFrom16(a);
}

// Writes 4 or 16 bytes depending on the family, so out needs room for the address it is given.
void AddrBytes(const Addr& a, uint8_t* out) {
  if (a.Is4()) {
    auto b = a.As4();
    std::memcpy(out, b.data(), 4);
  } else {
    auto b = a.As16();
    std::memcpy(out, b.data(), 16);
  }
}

}  // namespace

// Returns a partial sum already folded to 16 bits, which can be passed back in as the start of the
// next call. Only the last piece of a chain may have an odd length, as an odd byte is padded with
// a zero: 01 02 03 sums as 0x0102 + 0x0300 = 0x0402.
uint32_t SumBytes(std::span<const uint8_t> b, uint32_t sum) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The running sum is in network order; the words below are summed in native order.
  const uint8_t init[2] = {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
  uint16_t init_native;
  std::memcpy(&init_native, init, 2);
  // 64 bits wide so that carries pile up in the upper half and need folding only once, at the end.
  uint64_t s = init_native;
  while (n >= 8) {
    // A 32-bit half can stand for its two 16-bit words because 65536 leaves a remainder of 1
    // modulo 65535; folding brings the upper word down.
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Big-endian 16-bit words are summed after the fold; summing native words and swapping once
    // gives the same ones'-complement sum.
    s += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    s += w;
  }
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // s is the sum of native-order words; convert to network order.
  uint16_t native = static_cast<uint16_t>(s);
  uint8_t be[2];
  std::memcpy(be, &native, 2);
  return bytes::LoadBE16(be);
}

// When building, this is the checksum to store: 0x2ddf0 folds to 0xddf2 and gives 0x220d. When
// checking, the sum includes the stored checksum, so intact data adds up to 0xffff and gives 0.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

namespace {
// Adds two partial network-order sums.
uint32_t AddSum(uint32_t a, uint32_t b) {
  // Cannot overflow, since the partial sums passed in are at most 0xffff each.
  uint32_t s = a + b;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}
}  // namespace

// The addresses, protocol and length that TCP, UDP and ICMPv6 checksums cover besides their own
// bytes. len is the transport header plus payload, without the IP header. src alone picks the
// layout, so both addresses must be of the same family.
uint32_t PseudoSum(const Addr& src, const Addr& dst, uint8_t proto, size_t len) {
  uint8_t buf[40];
  size_t n;
  if (src.Is4()) {
    AddrBytes(src, buf);
    AddrBytes(dst, buf + 4);
    buf[8] = 0;
    buf[9] = proto;
    bytes::StoreBE16(buf + 10, static_cast<uint16_t>(len));
    n = 12;
  } else {
    AddrBytes(src, buf);
    AddrBytes(dst, buf + 16);
    bytes::StoreBE32(buf + 32, static_cast<uint32_t>(len));
    buf[36] = buf[37] = buf[38] = 0;
    buf[39] = proto;
    n = 40;
  }
  return SumBytes({buf, n});
}

Result<IPPacket> ParseIP(std::span<const uint8_t> b) {
  if (b.empty()) return Fail("ip: empty packet");
  IPPacket p;
  p.version = b[0] >> 4;
  if (p.version == 4) {
    if (b.size() < 20) return Fail("ip: short IPv4 header");
    // Counted in 4-byte words: 5 means the plain 20 bytes, and more means options follow.
    size_t ihl = size_t(b[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > b.size()) return Fail("ip: bad IPv4 header length");
    size_t total = bytes::LoadBE16(&b[2]);
    // The buffer may be longer than the packet, and what lies beyond total is cut off: 60 bytes
    // with a total of 46 and a 20-byte header leave a payload of 26.
    if (total < ihl || total > b.size()) return Fail("ip: bad IPv4 total length");
    uint16_t frag = bytes::LoadBE16(&b[6]);
    // The first test is the more-fragments bit, which a first fragment has set; the second is the
    // offset, which later ones have. The don't-fragment bit, 0x4000, passes.
    if ((frag & 0x2000) || (frag & 0x1fff)) return Fail("ip: fragment");
    if (Fold(SumBytes(b.subspan(0, ihl))) != 0) return Fail("ip: bad IPv4 header checksum");
    p.ttl = b[8];
    p.proto = b[9];
    p.src = Addr4(&b[12]);
    p.dst = Addr4(&b[16]);
    p.header = b.subspan(0, ihl);
    p.payload = b.subspan(ihl, total - ihl);
    return p;
  }
  if (p.version == 6) {
    if (b.size() < 40) return Fail("ip: short IPv6 header");
    // Unlike the IPv4 total, this length leaves out the fixed 40-byte header.
    size_t plen = bytes::LoadBE16(&b[4]);
    if (40 + plen > b.size()) return Fail("ip: bad IPv6 payload length");
    uint8_t next = b[6];
    p.ttl = b[7];
    p.src = Addr6(&b[8]);
    p.dst = Addr6(&b[24]);
    size_t off = 40, end = 40 + plen;
    // Hop-by-hop, routing and destination options are skipped; a fragment is refused.
    for (int i = 0; i < 8; ++i) {
      if (next == 0 || next == 43 || next == 60) {
        // These 8 bytes are the smallest extension header, and they must be present before its
        // length byte is read.
        if (off + 8 > end) return Fail("ip: short IPv6 extension header");
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
        size_t len = (size_t(b[off + 1]) + 1) * 8;
        if (off + len > end) return Fail("ip: bad IPv6 extension header length");
        next = b[off];
        off += len;
        continue;
      }
      if (next == 44) return Fail("ip: fragment");
      break;
    }
    // The loop skips at most eight headers, which bounds the work a packet can cause; a ninth ends
    // up here.
    if (next == 0 || next == 43 || next == 60) return Fail("ip: too many IPv6 extension headers");
    p.proto = next;
    // Includes the extension headers that were skipped, so it can be longer than 40 bytes.
    p.header = b.subspan(0, off);
    p.payload = b.subspan(off, end - off);
    return p;
  }
  return Fail("ip: unknown version");
}

// src and dst are needed only for the checksum. Malformed option lengths refuse the whole segment,
// while unknown options are stepped over.
Result<TcpSegment> ParseTCP(std::span<const uint8_t> b, const Addr& src, const Addr& dst,
                            bool verify_checksum) {
  if (b.size() < 20) return Fail("tcp: short header");
  size_t doff = size_t(b[12] >> 4) * 4;
  if (doff < 20 || doff > b.size()) return Fail("tcp: bad data offset");
  if (verify_checksum && Fold(SumBytes(b, PseudoSum(src, dst, kProtoTCP, b.size()))) != 0)
    return Fail("tcp: bad checksum");
  TcpSegment s;
  s.sport = bytes::LoadBE16(&b[0]);
  s.dport = bytes::LoadBE16(&b[2]);
  s.seq = bytes::LoadBE32(&b[4]);
  s.ack = bytes::LoadBE32(&b[8]);
  // Keeps the six flags from FIN to URG and drops the two bits above them.
  s.flags = b[13] & 0x3f;
  s.window = bytes::LoadBE16(&b[14]);
  for (size_t i = 20; i < doff;) {
    uint8_t kind = b[i];
    if (kind == 0) break;
    // Kinds 0 and 1, end of list and no-op, are single bytes without a length, so they must be
    // handled before the length is read.
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) return Fail("tcp: truncated option");
    size_t len = b[i + 1];
    // The length counts the kind and length bytes themselves. Anything below 2 is refused, and 0
    // in particular would keep the loop on the same option forever.
    if (len < 2 || i + len > doff) return Fail("tcp: bad option length");
    // The option's body (empty for a two-byte option at the end of the header).
    const uint8_t* o = b.data() + i + 2;
    // A known option whose length is not the expected one is ignored rather than failing the
    // segment.
    switch (kind) {
      case 2:
        if (len == 4) s.options.mss = bytes::LoadBE16(o);
        break;
      case 3:
        if (len == 3) s.options.wscale = o[0];
        break;
      case 4:
        if (len == 2) s.options.sack_permitted = true;
        break;
      case 5:
        // Each block is a pair of 32-bit edges, so a length of 26 carries (26 - 2) / 8 = 3 blocks.
        if ((len - 2) % 8 == 0) {
          for (size_t k = 0; k + 8 <= len - 2 && s.options.sack.size() < 4; k += 8)
            s.options.sack.push_back({bytes::LoadBE32(o + k), bytes::LoadBE32(o + k + 4)});
        }
        break;
      case 8:
        if (len == 10)
          s.options.timestamp = std::make_pair(bytes::LoadBE32(o), bytes::LoadBE32(o + 4));
        break;
      default:
        break;
    }
    i += len;
  }
  s.payload = b.subspan(doff);
  return s;
}

Result<UdpDatagram> ParseUDP(std::span<const uint8_t> b, const Addr& src, const Addr& dst,
                             bool verify_checksum) {
  if (b.size() < 8) return Fail("udp: short header");
  size_t len = bytes::LoadBE16(&b[4]);
  if (len < 8 || len > b.size()) return Fail("udp: bad length");
  uint16_t csum = bytes::LoadBE16(&b[6]);
  // Over IPv4 a zero field means the sender computed no checksum, so there is nothing to verify;
  // over IPv6 zero gets no such exemption.
  if (verify_checksum && (csum != 0 || src.Is6())) {
    if (Fold(SumBytes(b.subspan(0, len), PseudoSum(src, dst, kProtoUDP, len))) != 0)
      return Fail("udp: bad checksum");
  }
  UdpDatagram d;
  d.sport = bytes::LoadBE16(&b[0]);
  d.dport = bytes::LoadBE16(&b[2]);
  // Ends at the UDP length, so bytes that follow the datagram in b are ignored.
  d.payload = b.subspan(8, len - 8);
  return d;
}

Result<IcmpMessage> ParseICMP(std::span<const uint8_t> b, int version, const Addr& src,
                              const Addr& dst) {
  if (b.size() < 8) return Fail("icmp: short message");
  // ICMPv6 covers the pseudo-header and ICMPv4 does not, so the addresses matter only for version
  // 6.
  uint32_t init = version == 6 ? PseudoSum(src, dst, kProtoICMPv6, b.size()) : 0;
  if (Fold(SumBytes(b, init)) != 0) return Fail("icmp: bad checksum");
  IcmpMessage m;
  m.type = b[0];
  m.code = b[1];
  // Read from these positions whatever the type, so id and seq have meaning only for messages laid
  // out like an echo.
  m.id = bytes::LoadBE16(&b[4]);
  m.seq = bytes::LoadBE16(&b[6]);
  m.data = b.subspan(8);
  return m;
}

size_t IPHeaderSize(const Addr& src) { return src.Is4() ? 20 : 40; }

// len is what follows the header. IPv4 stores it with the header added and IPv6 without: 100 bytes
// are written as 120 and as 100.
void WriteIPHeader(uint8_t* h, const Addr& src, const Addr& dst, uint8_t proto, size_t len,
                   uint8_t ttl) {
  if (src.Is4()) {
    h[0] = 0x45;
    h[1] = 0;
    bytes::StoreBE16(h + 2, static_cast<uint16_t>(20 + len));
    bytes::StoreBE16(h + 4, 0);
    bytes::StoreBE16(h + 6, 0x4000);  // don't fragment
    h[8] = ttl;
    h[9] = proto;
    // The field must be zero while the header is summed, then receives the result.
    bytes::StoreBE16(h + 10, 0);
    AddrBytes(src, h + 12);
    AddrBytes(dst, h + 16);
    bytes::StoreBE16(h + 10, Fold(SumBytes({h, 20})));
  } else {
    bytes::StoreBE32(h, 0x60000000);
    bytes::StoreBE16(h + 4, static_cast<uint16_t>(len));
    h[6] = proto;
    h[7] = ttl;
    AddrBytes(src, h + 8);
    AddrBytes(dst, h + 24);
  }
}

// The payload comes in two pieces, p1 then p2, so data lying in two places needs no joining
// beforehand. Neither may point into out, which is resized and overwritten.
void BuildTCP(std::vector<uint8_t>& out, const TcpOut& t, std::span<const uint8_t> p1,
              std::span<const uint8_t> p2) {
  uint8_t opts[40];
  size_t on = 0;
  if (t.mss) {
    opts[on++] = 2;
    opts[on++] = 4;
    bytes::StoreBE16(opts + on, *t.mss);
    on += 2;
  }
  if (t.sack_permitted) {
    opts[on++] = 4;
    opts[on++] = 2;
  }
  if (t.timestamp) {
    // The option is 10 bytes long, and two more keep what follows on a 4-byte boundary: either the
    // SACK-permitted option just written or two no-ops.
    if (!t.sack_permitted) {
      opts[on++] = 1;
      opts[on++] = 1;
    }
    opts[on++] = 8;
    opts[on++] = 10;
    bytes::StoreBE32(opts + on, t.timestamp->first);
    bytes::StoreBE32(opts + on + 4, t.timestamp->second);
    on += 8;
  }
  if (t.wscale) {
    // One no-op rounds the 3-byte window scale option up to 4.
    opts[on++] = 1;
    opts[on++] = 3;
    opts[on++] = 3;
    opts[on++] = *t.wscale;
  }
  if (!t.sack.empty()) {
    size_t room = (40 - on - 2) / 8;
    // Blocks that find no room are dropped from the end of the list, so the first ones are those
    // the peer hears of.
    size_t nb = std::min(room, t.sack.size());
    if (nb) {
      opts[on++] = 1;
      opts[on++] = 1;
      opts[on++] = 5;
      // Counts the kind and length bytes but not the two no-ops before them: three blocks give 26.
      opts[on++] = static_cast<uint8_t>(2 + 8 * nb);
      for (size_t i = 0; i < nb; ++i) {
        bytes::StoreBE32(opts + on, t.sack[i].left);
        bytes::StoreBE32(opts + on + 4, t.sack[i].right);
        on += 8;
      }
    }
  }
  while (on % 4) opts[on++] = 0;
  const size_t ih = IPHeaderSize(t.src.addr());
  const size_t th = 20 + on;
  const size_t plen = p1.size() + p2.size();
  out.resize(ih + th + plen);
  uint8_t* h = out.data() + ih;
  bytes::StoreBE16(h, t.src.port());
  bytes::StoreBE16(h + 2, t.dst.port());
  bytes::StoreBE32(h + 4, t.seq);
  bytes::StoreBE32(h + 8, t.ack);
  // The header length in 4-byte words goes into the upper half of the byte: 32 bytes become 8,
  // stored as 0x80.
  h[12] = static_cast<uint8_t>((th / 4) << 4);
  h[13] = t.flags;
  bytes::StoreBE16(h + 14, t.window);
  // Zero for the sum below, which runs over the whole segment including this field.
  bytes::StoreBE16(h + 16, 0);
  bytes::StoreBE16(h + 18, 0);
  std::memcpy(h + 20, opts, on);
  if (!p1.empty()) std::memcpy(h + th, p1.data(), p1.size());
  if (!p2.empty()) std::memcpy(h + th + p1.size(), p2.data(), p2.size());
  uint32_t s = PseudoSum(t.src.addr(), t.dst.addr(), kProtoTCP, th + plen);
  s = AddSum(s, SumBytes({h, th + plen}));
  bytes::StoreBE16(h + 16, Fold(s));
  WriteIPHeader(out.data(), t.src.addr(), t.dst.addr(), kProtoTCP, th + plen);
}

void BuildUDP(std::vector<uint8_t>& out, const AddrPort& src, const AddrPort& dst,
              std::span<const uint8_t> payload) {
  const size_t ih = IPHeaderSize(src.addr());
  const size_t len = 8 + payload.size();
  out.resize(ih + len);
  uint8_t* h = out.data() + ih;
  bytes::StoreBE16(h, src.port());
  bytes::StoreBE16(h + 2, dst.port());
  bytes::StoreBE16(h + 4, static_cast<uint16_t>(len));
  bytes::StoreBE16(h + 6, 0);
  if (!payload.empty()) std::memcpy(h + 8, payload.data(), payload.size());
  uint16_t c = Fold(AddSum(PseudoSum(src.addr(), dst.addr(), kProtoUDP, len), SumBytes({h, len})));
  // A computed zero is sent as 0xffff, its equal in ones'-complement arithmetic, because zero on
  // the wire would say that there is no checksum.
  bytes::StoreBE16(h + 6, c == 0 ? 0xffff : c);
  WriteIPHeader(out.data(), src.addr(), dst.addr(), kProtoUDP, len);
}

// Serves requests and replies alike, as the caller gives the type. The type has to suit the family
// of src, since ICMP and ICMPv6 number their echo messages differently.
void BuildICMPEcho(std::vector<uint8_t>& out, const Addr& src, const Addr& dst, uint8_t type,
                   uint16_t id, uint16_t seq, std::span<const uint8_t> data) {
  const size_t ih = IPHeaderSize(src);
  const size_t len = 8 + data.size();
  const uint8_t proto = src.Is4() ? kProtoICMP : kProtoICMPv6;
  out.resize(ih + len);
  uint8_t* h = out.data() + ih;
  h[0] = type;
  h[1] = 0;
  bytes::StoreBE16(h + 2, 0);
  bytes::StoreBE16(h + 4, id);
  bytes::StoreBE16(h + 6, seq);
  if (!data.empty()) std::memcpy(h + 8, data.data(), data.size());
  uint32_t init = src.Is6() ? PseudoSum(src, dst, proto, len) : 0;
  bytes::StoreBE16(h + 2, Fold(AddSum(init, SumBytes({h, len}))));
  WriteIPHeader(out.data(), src, dst, proto, len);
}

}  // namespace orvane::component::ipstack
