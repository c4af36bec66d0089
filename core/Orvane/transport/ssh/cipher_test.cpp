// Every packet protection seals packets that its opposite opens back to the payload, in sequence
// (the counters and nonces move per packet), refuses any change to a sealed packet, and refuses
// lengths out of bounds before reading further.
#include "transport/ssh/cipher.h"

#include <gtest/gtest.h>

namespace orvane::transport::ssh {
namespace {

struct Suite {
  std::string cipher, mac;
};

std::pair<PacketCipherPtr, PacketCipherPtr> Pair(const Suite& s) {
  auto spec = SpecOf(s.cipher, s.mac);
  EXPECT_TRUE(spec);
  Bytes key(spec->key, 7), iv(spec->iv, 9), mac(spec->mac_key, 11);
  auto w = NewPacketCipher(s.cipher, s.mac, true, key, iv, mac);
  auto r = NewPacketCipher(s.cipher, s.mac, false, key, iv, mac);
  EXPECT_TRUE(w && r);
  return {std::move(*w), std::move(*r)};
}

// Opens one packet at the start of wire the way the transport reads it; the payload.
Result<Bytes> OpenOne(PacketCipher& r, uint32_t seq, Bytes wire) {
  const size_t first = r.FirstSize();
  if (wire.size() < first) return Fail("short");
  auto rest = r.Rest(seq, std::span<uint8_t>(wire).first(first));
  if (!rest) return Fail(rest.error());
  if (wire.size() != first + *rest) return Fail("size " + std::to_string(wire.size()));
  auto p = r.Open(seq, wire);
  if (!p) return Fail(p.error());
  return Bytes(p->begin(), p->end());
}

const std::vector<Suite> kSuites = {
    {"chacha20-poly1305@openssh.com", ""},          {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},                 {"aes128-ctr", "hmac-sha2-256"},
    {"aes192-ctr", "hmac-sha2-512"},                {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
};

TEST(PacketCipher, SealedPacketsOpenInSequenceAndRefuseChanges) {
  for (const auto& s : kSuites) {
    SCOPED_TRACE(s.cipher + " " + s.mac);
    auto [w, r] = Pair(s);
    for (uint32_t seq = 0; seq < 40; ++seq) {
      Bytes payload(seq * 97 % 3000 + 1);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ seq);
      Bytes wire;
      w->Seal(seq, payload, wire);
      auto got = OpenOne(*r, seq, wire);
      ASSERT_TRUE(got) << seq << ": " << got.error().Text();
      EXPECT_EQ(*got, payload);
    }
    // A changed byte anywhere (in the length, the body or the tag) fails the packet.
    for (size_t at : {size_t{0}, size_t{5}, size_t{20}}) {
      auto [w2, r2] = Pair(s);
      Bytes payload(64, 0x5a), wire;
      w2->Seal(0, payload, wire);
      wire[wire.size() - 1 - at] ^= 0x01;
      EXPECT_FALSE(OpenOne(*r2, 0, wire)) << at;
    }
  }
}

TEST(PacketCipher, NullCipherRefusesBadLengthsAndPadding) {
  auto r = NewNullCipher();
  auto rest = [&](Bytes b) { return r->Rest(0, b); };
  EXPECT_FALSE(rest({0, 0, 0, 0}));
  EXPECT_FALSE(rest({0, 0x10, 0, 4}));  // over the packet limit
  EXPECT_FALSE(rest({0, 0, 0, 13}));    // not a multiple of the block
  EXPECT_TRUE(rest({0, 0, 0, 12}));
  // padding_length larger than the packet
  Bytes bad = {0, 0, 0, 12, 200, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_FALSE(r->Open(0, bad));
}

}  // namespace
}  // namespace orvane::transport::ssh
