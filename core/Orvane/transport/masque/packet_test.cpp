// The tunnel's packet rules and capsule codecs: TTL and hop limit leave one lower with an IPv4
// checksum that verifies, packets that cannot be proxied are refused with their texts, incoming
// packets are checked by version and length, the capsules round-trip and refuse malformed
// ranges, and the tunnel URI gives the authority the request carries.
#include "transport/masque/packet.h"
#include "transport/masque/tunnel.h"

#include <gtest/gtest.h>

#include "component/ipstack/packet.h"
#include "transport/http3/frame.h"

namespace orvane::transport::masque {
namespace {

// An IPv4 header (20 bytes, UDP, 10.0.0.1 -> 10.0.0.2) with ttl and a correct checksum.
Bytes Ipv4(uint8_t ttl, size_t extra = 0) {
  Bytes p = {0x45, 0, 0, static_cast<uint8_t>(20 + extra), 0x12, 0x34, 0x40, 0, ttl, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  p.resize(20 + extra, 0xab);
  const uint16_t c = Ipv4HeaderChecksum(p);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  return p;
}

// The one's-complement sum over the whole header, checksum included: 0xffff when it verifies.
uint16_t HeaderSum(const Bytes& p) {
  uint32_t s = 0;
  for (size_t i = 0; i < 20; i += 2) s += uint32_t{p[i]} << 8 | p[i + 1];
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

Bytes Ipv6(uint8_t hop) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = 17;
  p[7] = hop;
  return p;
}

TEST(MasquePacket, OutgoingTtlAndHopLimit) {
  Bytes v4 = Ipv4(64, 8);
  ASSERT_TRUE(ComposeDatagram(v4));
  EXPECT_EQ(v4[8], 63);
  EXPECT_EQ(HeaderSum(v4), 0xffff) << "the checksum does not verify after the TTL change";
  // A well-known header (RFC 1071 example style): checksum computed over the whole header.
  Bytes known = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xb8, 0x61,
                 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(Ipv4HeaderChecksum(known), 0xb861);

  Bytes v6 = Ipv6(2);
  ASSERT_TRUE(ComposeDatagram(v6));
  EXPECT_EQ(v6[7], 1);

  struct Refused {
    const char* name;
    Bytes packet;
    std::string text;
  } cases[] = {
      {"ttl 1", Ipv4(1), "connect-ip: datagram TTL too small: 1"},
      {"ttl 0", Ipv4(0), "connect-ip: datagram TTL too small: 0"},
      {"hop limit 1", Ipv6(1), "connect-ip: datagram Hop Limit too small: 1"},
      {"short v4", Bytes(19, 0x45), "connect-ip: IPv4 packet too short"},
      {"v4 shorter than its IHL", [] { Bytes p = Ipv4(64); p[0] = 0x46; return p; }(), "connect-ip: IPv4 packet too short"},
      {"short v6", Bytes(39, 0x60), "connect-ip: IPv6 packet too short"},
      {"version 5", Bytes(40, 0x50), "connect-ip: unknown IP versions: 5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = c.packet;
    auto s = ComposeDatagram(c.packet);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_EQ(c.packet, before) << "a refused packet is left as it was";
  }
  Bytes empty;
  EXPECT_TRUE(ComposeDatagram(empty));
}

TEST(MasquePacket, IncomingChecks) {
  struct Case {
    Bytes packet;
    std::string text;  // "" accepted
  } cases[] = {
      {{}, "connect-ip: empty packet"},
      {Bytes(19, 0x45), "connect-ip: malformed datagram: too short"},
      {Bytes(20, 0x45), ""},
      {Bytes(39, 0x60), "connect-ip: malformed datagram: too short"},
      {Bytes(40, 0x60), ""},
      {Bytes(40, 0x50), "connect-ip: unknown IP versions: 5"},
  };
  for (const auto& c : cases) {
    auto s = CheckIncomingPacket(c.packet);
    EXPECT_EQ(s ? "" : s.error().Text(), c.text);
  }
}

TEST(MasquePacket, CapsulesRoundTripAndRefusals) {
  // The full routes as the client sends them, byte for byte.
  const Bytes routes = EncodeRouteAdvertisement(FullRoutes());
  Bytes want = {4, 0, 0, 0, 0, 255, 255, 255, 255, 0, 6};
  want.insert(want.end(), 16, 0);
  want.insert(want.end(), 16, 255);
  want.push_back(0);
  EXPECT_EQ(routes, want);
  auto back = ParseRouteAdvertisement(routes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, FullRoutes());

  // A 1300-byte DATAGRAM capsule: type 0, a two-byte length, the packet.
  Bytes cap;
  http3::AppendCapsule(cap, kCapsuleDatagram, Bytes(1300, 0x45));
  EXPECT_EQ(Bytes(cap.begin(), cap.begin() + 3), (Bytes{0x00, 0x45, 0x14}));

  const std::vector<AssignedAddress> assigned = {{1, netip::MustParsePrefix("172.16.0.2/32")},
                                                 {2, netip::MustParsePrefix("fd00::2/128")}};
  auto a = ParseAddressAssign(EncodeAddressAssign(assigned));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, assigned);

  struct Bad {
    const char* name;
    Bytes value;
    bool route;
  } bad[] = {
      {"truncated range", {4, 0, 0, 0, 0, 255, 255}, true},
      {"version 5 range", {5, 0, 0, 0, 0, 255, 255, 255, 255, 0}, true},
      {"start above end", {4, 10, 0, 0, 0, 9, 0, 0, 0, 0}, true},
      {"v6 before v4", [] { Bytes b = EncodeRouteAdvertisement(FullRoutes()); std::rotate(b.begin(), b.begin() + 10, b.end()); return b; }(), true},
      {"overlap", {4, 0, 0, 0, 0, 10, 0, 0, 0, 0, 4, 9, 0, 0, 0, 11, 0, 0, 0, 0}, true},
      {"truncated address", {0, 4, 172, 16}, false},
      {"prefix too long", {0, 4, 172, 16, 0, 2, 33}, false},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(b.route ? ParseRouteAdvertisement(b.value).has_value() : ParseAddressAssign(b.value).has_value());
  }
  // A capsule whose length field is beyond the bound fails instead of waiting for the bytes.
  http3::CapsuleParser p(kMaxCapsuleValue);
  const Bytes huge = {0x00, 0xc0, 0, 0, 0, 0x40, 0, 0, 0};
  p.Feed(huge);
  EXPECT_FALSE(p.Next());
}

TEST(MasquePacket, UriTemplateAndAuthority) {
  struct Case {
    const char* uri;
    std::string err;        // "" parses
    std::string authority;  // as the HTTP/2 request carries it
  } cases[] = {
      {"https://tunnel.example.test/", "", "tunnel.example.test:443"},
      {"https://tunnel.example.test:8443/path?q=1", "", "tunnel.example.test:8443"},
      {"https://[fd00::1]/", "", "[fd00::1]:443"},
      {"https://t.test/{target_host}/{target_port}/", "connect-ip: IP flow forwarding not supported", ""},
      {"https://t.test/{oops", "invalid URI template: unterminated expression", ""},
      {"tunnel.example.test", "connect-ip: failed to parse URI: missing protocol scheme", ""},
      {"https:///nohost", "connect-ip: failed to parse URI: missing host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto t = CheckUriTemplate(c.uri);
    Result<Url> u = t ? ParseUrl(c.uri) : Result<Url>(Fail(t.error()));
    if (c.err.empty()) {
      ASSERT_TRUE(u) << u.error().Text();
      EXPECT_EQ(AuthorityFromUrl(*u), c.authority);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Text(), c.err);
    }
  }
}

// A packet too long for the tunnel is answered with the ICMP error of its family, which the
// engine's IP stack parses with every checksum checked: from the packet's destination to its
// source, with the MTU that fits, quoting the packet up to the family's minimum MTU.
TEST(MasquePacket, TooBigAnswers) {
  namespace ips = component::ipstack;
  struct Case {
    const char* src;
    const char* dst;
    size_t payload;  // UDP payload of the packet that did not fit
    size_t mtu;
    uint8_t type, code;
    size_t answer;  // the ICMP packet's length
  };
  const Case cases[] = {
      {"172.16.0.2", "192.0.2.9", 1472, 1199, 3, 4, 576},
      {"172.16.0.2", "192.0.2.9", 100, 60, 3, 4, 28 + 128},
      {"fd00::2", "2001:db8::9", 1452, 1279, 2, 0, 1280},
      {"fd00::2", "2001:db8::9", 1452, 70000, 2, 0, 1280},  // an MTU above 16 bits
      {"fd00::2", "2001:db8::9", 200, 1100, 2, 0, 48 + 248},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dst) + " " + std::to_string(c.payload));
    const auto src = netip::AddrPort(netip::MustParseAddr(c.src), 40000);
    const auto dst = netip::AddrPort(netip::MustParseAddr(c.dst), 443);
    Bytes pkt;
    const Bytes payload(c.payload, 0x5a);
    ips::BuildUDP(pkt, src, dst, payload);
    const Bytes icmp = ComposeIcmpTooBig(pkt, c.mtu);
    ASSERT_EQ(icmp.size(), c.answer);
    auto ip = ips::ParseIP(icmp);
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(ip->src, dst.addr());
    EXPECT_EQ(ip->dst, src.addr());
    EXPECT_EQ(ip->proto, src.addr().Is4() ? ips::kProtoICMP : ips::kProtoICMPv6);
    auto m = ips::ParseICMP(ip->payload, ip->version, ip->src, ip->dst);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->code, c.code);
    // IPv4: unused, then the next-hop MTU; IPv6: the MTU in 32 bits.
    EXPECT_EQ((uint32_t{m->id} << 16) | m->seq, c.mtu);
    ASSERT_LE(m->data.size(), pkt.size());
    EXPECT_TRUE(std::equal(m->data.begin(), m->data.end(), pkt.begin()));
  }
  // Nothing to answer: too short for its header, or no IP at all.
  EXPECT_TRUE(ComposeIcmpTooBig(Bytes{0x45, 0, 0, 10}, 1200).empty());
  EXPECT_TRUE(ComposeIcmpTooBig(Bytes(39, 0x60), 1200).empty());
  EXPECT_TRUE(ComposeIcmpTooBig(Bytes(60, 0x50), 1200).empty());
  EXPECT_TRUE(ComposeIcmpTooBig(Bytes{}, 1200).empty());
}

}  // namespace
// A refused CONNECT-IP request names its status as the server's status line would.
TEST(MasqueTunnel, StatusTextOfARefusal) {
  const std::pair<int, const char*> cases[] = {
      {403, "403 Forbidden"},
      {407, "407 Proxy Authentication Required"},
      {408, "408 Request Timeout"},
      {421, "421 Misdirected Request"},
      {425, "425 Too Early"},
      {501, "501 Not Implemented"},
      {504, "504 Gateway Timeout"},
      {511, "511 Network Authentication Required"},
      {599, "599"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(StatusText(status), text) << status;
}

}  // namespace orvane::transport::masque
