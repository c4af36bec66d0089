// AmneziaWG datagram shapes without a device: which engine generation takes which key, the checks
// across keys, the signature tag language, a header-protection vector computed with an
// independent ChaCha20, and the receiver's sorting of datagrams by length and type word.
#include "transport/wireguard/amnezia.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "common/bytes/endian.h"

namespace orvane::transport::wireguard {
namespace {

std::vector<uint8_t> FromHex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) (s += d[x >> 4]) += d[x & 15];
  return s;
}

// Applies key=value lines; the first error's text, or "".
std::string Apply(Obfuscation& o, Engine e, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t eq = line.find('=');
    auto r = o.Set(e, line.substr(0, eq), line.substr(eq + 1));
    if (!r) return "unknown key " + std::string(line.substr(0, eq));
    if (!*r) return r->error().Text();
  }
  auto v = o.Validate();
  return v ? "" : v.error().Text();
}

TEST(Amnezia, KeysEachGenerationTakesAndTheChecksAcrossThem) {
  const std::string hp = "header_protection_key=" + std::string(64, 'a');
  struct Case {
    Engine engine;
    std::string text, want;
  } cases[] = {
      {Engine::kWireGuard, "jc=4", "unknown key jc"},
      {Engine::kWireGuard, "h1=5", "unknown key h1"},
      {Engine::kAmneziaFirst, "jc=4\njmin=10\njmax=20\ns1=1\ns2=2\ns3=3\ns4=4\nh1=5\nh2=6-9\nh3=10\nh4=11-4000\n"
                              "i1=<b 0x01><r 2>\ni5=<t>", ""},
      {Engine::kAmneziaFirst, "j1=<b 0x01>", "controlled junk packets are not built yet"},
      {Engine::kAmneziaFirst, "itime=60", "controlled junk packets are not built yet"},
      {Engine::kAmneziaFirst, hp, "unknown key header_protection_key"},
      {Engine::kAmneziaFirst, "random_trailers=1", "unknown key random_trailers"},
      {Engine::kAmneziaFirst, "rekey_after_time=100-120", "unknown key rekey_after_time"},
      {Engine::kAmneziaCurrent, "j2=<b 0x01>", "unknown key j2"},
      {Engine::kAmneziaCurrent, "itime=60", "unknown key itime"},
      {Engine::kAmneziaCurrent, "s1=12\ns2=12\ns3=12\ns4=12\n" + hp + "\ncontent_padding_addition=0-8\n"
                                "rekey_after_time=100-120\nrekey_timeout=5\nreject_after_time=180\n"
                                "keepalive_timeout=10\nmax_handshake_attempts=3-5\nrandom_trailers=1\n"
                                "disable_cookies=true", ""},
      {Engine::kAmneziaCurrent, "s1=12\ns2=12\ns3=11\ns4=12\n" + hp, "header protection needs s3 of 12 or more"},
      {Engine::kAmneziaCurrent, "jc=2\njmin=30\njmax=20", "jmin 30 is greater than jmax 20"},
      {Engine::kAmneziaCurrent, "jc=2", "jc needs a jmax above 0"},
      {Engine::kAmneziaCurrent, "h1=100-200\nh3=200-300", "h1 and h3 overlap"},
      {Engine::kAmneziaCurrent, "h2=4", "h2 and h4 overlap"},  // h4 unset means 4
      {Engine::kAmneziaCurrent, "h1=9-8", "invalid value \"9-8\""},
      {Engine::kAmneziaCurrent, "h1=4294967296", "invalid value \"4294967296\""},
      {Engine::kAmneziaCurrent, "s2=16385", "invalid value \"16385\""},
      {Engine::kAmneziaCurrent, "jc=129", "invalid value \"129\""},
      {Engine::kAmneziaCurrent, "rekey_timeout=0", "invalid value \"0\""},
      {Engine::kAmneziaCurrent, "random_trailers=yes", "invalid value \"yes\""},
      {Engine::kAmneziaCurrent, "header_protection_key=abcd", "invalid value \"abcd\""},
      {Engine::kAmneziaCurrent, "i2=<x 3>", "signature packet: unknown tag <x>"},
  };
  for (const auto& c : cases) {
    Obfuscation o;
    EXPECT_EQ(Apply(o, c.engine, c.text), c.want) << c.text;
  }
}

TEST(Amnezia, ZeroParametersChangeNothing) {
  Obfuscation o;
  EXPECT_EQ(Apply(o, Engine::kAmneziaCurrent, "jc=0\ns1=0\ns4=0\nh1=1\nh2=0\nh4=4\nrandom_trailers=0\n"
                                              "rekey_after_time=100"), "");
  EXPECT_FALSE(o.Active()) << "the timers do not change datagrams";
  EXPECT_EQ(o.TypeWord(kInitiation), 1u);
  EXPECT_EQ(o.TypeWord(kTransport), 4u);
  Obfuscation j;
  EXPECT_EQ(Apply(j, Engine::kAmneziaFirst, "jc=1\njmax=5"), "");
  EXPECT_TRUE(j.Active());
}

TEST(Amnezia, SignatureTags) {
  auto sig = ParseSignature("<b 0xC0ffee> <t><rd 6><rc 5>  <r 3>");
  ASSERT_TRUE(sig) << sig.error().Text();
  const auto wall = clock::WallTime(std::chrono::seconds(0x65a1b2c3));
  auto b = BuildSignature(*sig, wall);
  ASSERT_EQ(b.size(), 3u + 4 + 6 + 5 + 3);
  EXPECT_EQ(Hex(std::span(b).first(7)), "c0ffee65a1b2c3") << "literal bytes, then the Unix time big-endian";
  for (size_t k = 7; k < 13; ++k) EXPECT_TRUE(b[k] >= '0' && b[k] <= '9') << k;
  for (size_t k = 13; k < 18; ++k) EXPECT_TRUE(std::isalpha(b[k])) << k;
  for (const char* bad : {"", "   ", "<b ff>", "<b 0xabc>", "<b 0x>", "<r 0>", "<r x>", "<rd>", "<t 4>", "<q>",
                          "<b 0x01", "b 0x01>", "<r 65508>", "<r 65000><r 1000>"}) {
    EXPECT_FALSE(ParseSignature(bad)) << bad;
  }
}

// The vector: key 00..1f, nonce (the first 12 padding bytes) a0..ab, ChaCha20 with block counter
// 0 over the transport header (type word 777, receiver 0x11223344, counter 5), computed with
// python3-cryptography.
TEST(Amnezia, HeaderProtectionVectorAndSorting) {
  Obfuscation o;
  std::string key;
  for (int i = 0; i < 32; ++i) key += "0123456789abcdef"[i >> 4], key += "0123456789abcdef"[i & 15];
  ASSERT_EQ(Apply(o, Engine::kAmneziaCurrent,
                  "s1=12\ns2=13\ns3=14\ns4=12\nh1=100-199\nh2=200\nh3=300\nh4=700-800\nheader_protection_key=" + key),
            "");
  auto d = FromHex("a0a1a2a3a4a5a6a7a8a9aaab" "feb9f7e48828dcbfa6e5885e99ca209f" "00112233445566778899aabbccddeeff");
  auto u = o.Unwrap(d);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->type, kTransport);
  EXPECT_EQ(Hex(u->msg), "0400000044332211" "0500000000000000" "00112233445566778899aabbccddeeff")
      << "protection removed over the 16 header bytes only, the plain type word put back";

  // Sent and received again: each kind finds itself; a word outside its range or a length off by
  // one is dropped.
  for (MessageType t : {kInitiation, kResponse, kCookieReply}) {
    const size_t n = t == kInitiation ? kInitiationSize : t == kResponse ? kResponseSize : kCookieReplySize;
    std::vector<uint8_t> msg(n, 0x5a);
    bytes::StoreLE32(msg.data(), o.TypeWord(t));
    auto wire = o.WrapHandshake(t, msg);
    ASSERT_EQ(wire.size(), o.Padding(t) + n);
    EXPECT_NE(Hex(std::span(wire).subspan(o.Padding(t))), Hex(msg)) << "the whole message is protected";
    auto back = o.Unwrap(wire);
    ASSERT_TRUE(back) << int(t);
    EXPECT_EQ(back->type, t);
    EXPECT_EQ(Hex(back->msg), Hex(msg));
    auto longer = o.WrapHandshake(t, msg);
    longer.push_back(0);
    auto l = o.Unwrap(longer);
    EXPECT_TRUE(!l || l->type == kTransport) << "one byte more is no handshake message without trailers";
  }
  std::vector<uint8_t> msg(kInitiationSize, 0);
  bytes::StoreLE32(msg.data(), 250);  // between h2 and h3: no kind's
  auto stray = o.WrapHandshake(kInitiation, msg);
  EXPECT_FALSE(o.Unwrap(stray));
}

TEST(Amnezia, TrailersAndUnprotectedPadding) {
  Obfuscation o;
  ASSERT_EQ(Apply(o, Engine::kAmneziaCurrent, "s1=7\ns2=9\nh1=0x10\n"), "invalid value \"0x10\"");
  Obfuscation p;
  ASSERT_EQ(Apply(p, Engine::kAmneziaCurrent, "s1=7\ns2=9\ns4=3\nh1=1000\nh2=2000-2001\nh4=40000-40010\nrandom_trailers=1"), "");
  std::vector<uint8_t> msg(kResponseSize, 0);
  bytes::StoreLE32(msg.data(), p.TypeWord(kResponse));
  std::set<size_t> sizes;
  for (int k = 0; k < 40; ++k) {
    auto w = p.WrapHandshake(kResponse, msg);
    ASSERT_GE(w.size(), 9 + kResponseSize);
    ASSERT_LE(w.size(), 9 + kResponseSize + kMaxTrailer);
    const uint32_t word = bytes::LoadLE32(w.data() + 9);
    EXPECT_TRUE(word == 2000 || word == 2001) << "the H value, little-endian, right after the padding";
    sizes.insert(w.size());
    auto u = p.Unwrap(w);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, kResponse);
    EXPECT_EQ(u->msg.size(), kResponseSize) << "trailer cut off";
  }
  EXPECT_GT(sizes.size(), 5u) << "trailer lengths vary";
  std::vector<uint8_t> t(3 + 48, 0);
  p.FinishTransport(t);
  const uint32_t w = bytes::LoadLE32(t.data() + 3);
  EXPECT_TRUE(w >= 40000 && w <= 40010);
  auto u = p.Unwrap(t);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->type, kTransport);
  EXPECT_EQ(u->msg.size(), 48u);
  EXPECT_EQ(u->msg[0], 4);
}

}  // namespace
}  // namespace orvane::transport::wireguard
