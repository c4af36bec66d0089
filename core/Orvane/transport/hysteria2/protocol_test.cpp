// The wire codecs against hand-made bytes, fragmentation limits, Salamander with BLAKE2b-256
// checked against independent digests, and the server's congestion decision.
#include <gtest/gtest.h>

#include <string>

#include "transport/hysteria2/protocol.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/server.h"

namespace orvane::transport::hysteria2 {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST(Hysteria2Wire, TCPRequestAndResponseParseIncrementally) {
  const Bytes req = EncodeTCPRequest("example.com:443");
  // 0x401 as a two-byte varint, then the address length.
  EXPECT_EQ(req[0], 0x44);
  EXPECT_EQ(req[1], 0x01);
  EXPECT_EQ(req[2], 15);
  TCPRequest r;
  for (size_t cut = 0; cut < req.size(); ++cut) {
    ASSERT_EQ(ParseTCPRequest(std::span(req).first(cut), true, &r), ParseState::kIncomplete) << cut;
  }
  Bytes more = req;
  more.push_back(0xAA);  // payload after the request stays unread
  ASSERT_EQ(ParseTCPRequest(more, true, &r), ParseState::kComplete);
  EXPECT_EQ(r.address, "example.com:443");
  EXPECT_EQ(r.consumed, req.size());

  const Bytes resp = EncodeTCPResponse(false, "blocked");
  TCPResponse p;
  ASSERT_EQ(ParseTCPResponse(resp, &p), ParseState::kComplete);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.message, "blocked");
  EXPECT_EQ(p.consumed, resp.size());

  struct Bad {
    const char* name;
    Bytes in;
  } bad[] = {
      {"other type", {0x01, 0x00, 0x00}},
      {"address over 2048", {0x44, 0x01, 0x48, 0x01}},             // varint 2049
      {"padding over 4096", {0x44, 0x01, 0x00, 0x50, 0x01}},       // varint 4097
  };
  for (const auto& b : bad) {
    EXPECT_EQ(ParseTCPRequest(b.in, true, &r), ParseState::kMalformed) << b.name;
  }
}

TEST(Hysteria2Wire, UDPMessageLayoutAndMalformedDatagrams) {
  UDPMessage m;
  m.session_id = 0x01020304;
  m.packet_id = 0x0506;
  m.frag_id = 1;
  m.frag_count = 3;
  m.address = "1.2.3.4:53";
  m.data = {9, 8, 7};
  const Bytes b = m.Pack();
  EXPECT_EQ(Hex(b), "0102030405060103" "0a" + Hex(Bytes(m.address.begin(), m.address.end())) + "090807");
  auto u = UnpackUDPMessage(b);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->address, m.address);
  EXPECT_EQ(u->data, m.data);
  EXPECT_EQ(u->frag_count, 3);
  for (size_t cut = 0; cut < m.HeaderSize(); ++cut) {
    EXPECT_FALSE(UnpackUDPMessage(std::span(b).first(cut))) << cut;
  }
  Bytes zero_count = b;
  zero_count[7] = 0;
  EXPECT_FALSE(UnpackUDPMessage(zero_count));
  Bytes id_past_count = b;
  id_past_count[6] = 3;
  EXPECT_FALSE(UnpackUDPMessage(id_past_count));
}

TEST(Hysteria2Wire, FragmentationRoundTripAndLimits) {
  UDPMessage m;
  m.session_id = 7;
  m.address = "[2001:db8::1]:5353";
  m.data.resize(3000);
  for (size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<uint8_t>(i * 7);
  auto frags = FragUDPMessage(m, 1197, 0x1234);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  Defragger d;
  std::optional<UDPMessage> whole;
  // Out of order, each fragment a complete message within the size.
  for (size_t i : {2u, 0u, 1u}) {
    const auto& f = (*frags)[i];
    EXPECT_LE(f.Pack().size(), 1197u);
    EXPECT_EQ(f.packet_id, 0x1234);
    auto back = UnpackUDPMessage(f.Pack());
    ASSERT_TRUE(back);
    whole = d.Feed(std::move(*back));
    if (i != 1) {
      EXPECT_FALSE(whole);
    }
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, m.data);
  EXPECT_EQ(whole->frag_count, 1);

  // A small one travels whole, with count 1 and packet id 0.
  UDPMessage small = m;
  small.data.resize(10);
  auto one = FragUDPMessage(small, 1197, 99);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].packet_id, 0);
  EXPECT_EQ((*one)[0].frag_count, 1);

  // No room for payload, or more than 255 fragments: refused rather than sent broken.
  EXPECT_FALSE(FragUDPMessage(m, m.HeaderSize(), 1));
  EXPECT_FALSE(FragUDPMessage(m, 0, 1));
  UDPMessage big = m;
  big.data.resize(256 * 4);
  EXPECT_FALSE(FragUDPMessage(big, big.HeaderSize() + 4, 1));
  EXPECT_TRUE(FragUDPMessage(big, big.HeaderSize() + 5, 1));

  // A lost fragment: the next packet's fragments start over; the incomplete one never appears.
  Defragger d2;
  EXPECT_FALSE(d2.Feed((*frags)[0]));
  auto next = FragUDPMessage(m, 1197, 0x4321);
  for (size_t i = 0; i < next->size(); ++i) {
    auto w = d2.Feed((*next)[i]);
    if (i + 1 < next->size()) {
      EXPECT_FALSE(w);
    } else {
      ASSERT_TRUE(w);
      EXPECT_EQ(w->data, m.data);
    }
  }
}

TEST(Hysteria2Salamander, Blake2bDigestsAndRoundTrip) {
  auto bytes = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
    return b;
  };
  const std::string secret = "secret";
  const Bytes salt = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    Bytes a, b;
    const char* digest;
  } cases[] = {
      {{}, {}, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {Bytes(secret.begin(), secret.end()), salt,
       "8b28e4246ec81fbd323a37496b1e4a92312bb23e4d70a120cbab8f03c8af1617"},
      {bytes(128), {}, "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1"},
      {bytes(300), {}, "940563f11807c8ba3192299e05cf544b82463742c8a5e80c2a5d81751cd8b0ca"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Blake2b256(c.a, c.b)), c.digest);

  EXPECT_FALSE(Salamander::New("abc")) << "passwords shorter than 4 bytes";
  auto s = Salamander::New("correct horse");
  auto wrong = Salamander::New("wrong horse");
  ASSERT_TRUE(s && wrong);
  const Bytes payload = bytes(1200);
  Bytes a(1208), b(1208), out(1200);
  ASSERT_EQ(s->Obfuscate(payload, a), 1208u);
  s->Obfuscate(payload, b);
  EXPECT_NE(a, b) << "a fresh salt every datagram";
  // The key stream is BLAKE2b-256(password || salt).
  const auto key = Blake2b256(Bytes{'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'},
                              std::span(a).first(8));
  EXPECT_EQ(a[8], payload[0] ^ key[0]);
  EXPECT_EQ(a[8 + 33], payload[33] ^ key[1]);
  ASSERT_EQ(s->Deobfuscate(a, out), 1200u);
  EXPECT_EQ(out, payload);
  ASSERT_EQ(wrong->Deobfuscate(a, out), 1200u);
  EXPECT_NE(out, payload);
  EXPECT_EQ(s->Deobfuscate(std::span(a).first(8), out), 0u) << "salt only";

  // In place (the QUIC endpoint's batched path) the datagrams are the same: each way decodes the
  // other's, and the key stream is the one above.
  Bytes in_place(8);
  in_place.insert(in_place.end(), payload.begin(), payload.end());
  s->ObfuscateInPlace(in_place);
  const auto key2 = Blake2b256(Bytes{'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'},
                               std::span(in_place).first(8));
  EXPECT_EQ(in_place[8 + 5], payload[5] ^ key2[5]);
  ASSERT_EQ(s->Deobfuscate(in_place, out), 1200u);
  EXPECT_EQ(out, payload);
  Bytes wire = a;
  auto packet = s->DeobfuscateInPlace(wire);
  ASSERT_EQ(packet.size(), 1200u);
  EXPECT_EQ(packet.data(), wire.data() + 8);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), payload.begin()));
  EXPECT_TRUE(s->DeobfuscateInPlace(std::span(wire).first(8)).empty()) << "salt only";
}

TEST(Hysteria2Server, BandwidthDecision) {
  struct Case {
    const char* name;
    uint64_t send, recv;
    bool ignore;
    std::string client_rx;
    bool refused;
    uint64_t brutal;
    std::string answer;
  } cases[] = {
      {"client rate, no cap", 0, 0, false, "5000000", false, 5000000, "0"},
      {"absurd client rate, no cap: the ceiling", 0, 0, false, "18446744073709551615", false,
       kMaxUncappedBrutalBps, "0"},
      {"client rate above the ceiling, a higher cap set", 5'000'000'000, 0, false, "4000000000",
       false, 4'000'000'000, "0"},
      {"client rate capped by send", 1000000, 0, false, "5000000", false, 1000000, "0"},
      {"client rate below cap", 9000000, 2000, false, "5000000", false, 5000000, "2000"},
      {"client unknown: bbr", 1000000, 0, false, "0", false, 0, "0"},
      {"ignored, no recv: bbr", 1000000, 0, true, "5000000", false, 0, "auto"},
      {"ignored, recv set, client silent: refused", 0, 3000, true, "0", true, 0, ""},
      {"ignored, recv set, client rate", 0, 3000, true, "7000", false, 7000, "auto"},
  };
  for (const auto& c : cases) {
    ServerConfig cfg;
    cfg.send_bps = c.send;
    cfg.recv_bps = c.recv;
    cfg.ignore_client_bandwidth = c.ignore;
    auto b = DecideBandwidth(cfg, c.client_rx);
    EXPECT_EQ(b.refused, c.refused) << c.name;
    EXPECT_EQ(b.brutal_bps, c.brutal) << c.name;
    if (!c.refused) {
      EXPECT_EQ(b.answer, c.answer) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::transport::hysteria2
