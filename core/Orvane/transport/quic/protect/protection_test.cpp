// Packet protection against the published examples of both versions: the Initial key schedule,
// whole client and server Initial packets, Retry tags, and a short-header packet under
// ChaCha20-Poly1305 together with its key update.
#include "transport/quic/protect/protection.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/crypto_testing.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/vectors_testing.h"
#include "transport/quic/wire/packet.h"

namespace orvane::transport::quic::protect {
namespace {

using crypto::testutil::Hex;
using wire::kVersion1;
using wire::kVersion2;

// The client's first destination connection ID. Keys of both directions come from it, and the
// Retry test uses it as the original ID.
const auto kDcid = Hex("8394c8f03e515708");
const auto kServerScid = Hex("f067a5502a4262b5");

// Lowercase hex, so a failed comparison prints readable bytes and the expected values can be plain
// strings.
std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// An ACK frame and the CRYPTO frame carrying the example ServerHello.
const std::string kServerPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a04"
    "5a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf3"
    "2bb9da1a002b00020304";

using testvec::kClientCrypto;
using testvec::kClientInitialV1;
using testvec::kClientInitialV2;

// Expected values for one direction of one version, in lowercase hex to match ToHex.
struct KeyCase {
  uint32_t version;
  bool client;
  std::string secret, key, iv, hp;
};

// Follows the key schedule step by step, so a failure shows whether the extract, the direction
// secret or one of the three key labels went wrong.
TEST(InitialKeys, DeriveThePublishedSecretsAndKeys) {
  const KeyCase cases[] = {
      {kVersion1, true, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {kVersion1, false, "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
      {kVersion2, true, "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b",
       "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
       "45b95e15235d6f45a6b19cbcb0294ba9"},
      {kVersion2, false, "0263db1782731bf4588e7e4d93b7463907cb8cd8200b5da55a8bd488eafc37c1",
       "82db637861d55e1d011f19ea71d5d2a7", "dd13c276499c0249d3310652",
       "edf6d05c83121201b436e16877593c3a"},
  };
  // The extract step is compared directly for version 1 alone; for version 2 it is covered through
  // the secrets expanded from it.
  EXPECT_EQ(ToHex(DeriveInitialSecrets(kVersion1, kDcid)->initial),
            "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.client ? " client" : " server"));
    auto s = DeriveInitialSecrets(c.version, kDcid);
    ASSERT_TRUE(s.has_value());
    const auto& secret = c.client ? s->client : s->server;
    EXPECT_EQ(ToHex(secret), c.secret);
    auto k = *DeriveKeys(c.version, CipherSuite::kAes128Gcm, secret);
    EXPECT_EQ(ToHex(k.key), c.key);
    EXPECT_EQ(ToHex(k.iv), c.iv);
    EXPECT_EQ(ToHex(k.hp), c.hp);
  }
}

// One packet of the published examples with its inputs. The spans own nothing and point at the
// file-level connection IDs, which outlive the cases.
struct InitialCase {
  const char* name;
  uint32_t version;
  bool client;
  std::span<const uint8_t> dcid, scid;
  uint64_t pn;
  size_t pn_len;
  std::string frames;  // hex; padded with zeros to plaintext_len
  size_t plaintext_len;
  std::string header;      // unprotected header, hex
  // The trailing underscore is there because protected is a C++ keyword.
  std::string protected_;  // whole packet, hex
};

// Both directions derive from kDcid, even for server packets, whose own header carries an empty
// destination ID. The flag picks the sender's secret, so sealer and opener of one packet pass the
// same value.
std::unique_ptr<Protector> InitialProtector(uint32_t version, bool client) {
  auto s = *DeriveInitialSecrets(version, kDcid);
  auto keys = *DeriveKeys(version, CipherSuite::kAes128Gcm, client ? s.client : s.server);
  auto p = Protector::New(CipherSuite::kAes128Gcm, keys);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Comparing whole packets pins the order of sealing and masking as well as the keys: a round trip
// alone would also pass if both sides shared the same mistake.
TEST(InitialPackets, SealToThePublishedBytesAndOpenBack) {
  const std::span<const uint8_t> none;
  const InitialCase cases[] = {
      {"v1 client", kVersion1, true, kDcid, none, 2, 4, kClientCrypto, 1162,
       "c300000001088394c8f03e5157080000449e00000002", kClientInitialV1},
      {"v1 server", kVersion1, false, none, kServerScid, 1, 2, kServerPayload, 99,
       "c1000000010008f067a5502a4262b50040750001",
       "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c6979"
       "7554780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f"
       "3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc421"
       "58407dd074ee"},
      {"v2 client", kVersion2, true, kDcid, none, 2, 4, kClientCrypto, 1162,
       "d36b3343cf088394c8f03e5157080000449e00000002", kClientInitialV2},
      {"v2 server", kVersion2, false, none, kServerScid, 1, 2, kServerPayload, 99,
       "d16b3343cf0008f067a5502a4262b50040750001",
       "dc6b3343cf0008f067a5502a4262b5004075d92faaf16f05d8a4398c47089698baeea26b91eb761d9b8923"
       "7bbf87263017915358230035f7fd3945d88965cf17f9af6e16886c61bfc703106fbaf3cb4cfa52382dd16a"
       "393e42757507698075b2c984c707f0a0812d8cd5a6881eaf21ceda98f4bd23f6fe1a3e2c43edd9ce7ca84b"
       "ed8521e2e140"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plaintext = Hex(c.frames);
    // Zero bytes are PADDING frames, so this extends the client's CRYPTO frame to 1162 bytes. The
    // server's frames are 99 bytes already and stay as they are.
    plaintext.resize(c.plaintext_len, 0);

    std::vector<uint8_t> pkt;
    // The header's length field counts the packet number too: 4 + 1162 + 16 = 1182, or 0x49e, seen
    // as 449e in the client header. With 22 header bytes the client packet comes to 1200.
    size_t pn_offset =
        wire::AppendLongHeader(pkt, c.version, wire::PacketType::kInitial, c.dcid, c.scid, {}, c.pn,
                               c.pn_len, c.plaintext_len + kTagLength);
    EXPECT_EQ(ToHex(pkt), c.header);
    size_t header_len = pkt.size();
    pkt.insert(pkt.end(), plaintext.begin(), plaintext.end());
    // Seal writes its tag behind the plaintext and does not grow the buffer, so the room has to
    // exist beforehand.
    pkt.resize(pkt.size() + kTagLength);
    auto sealer = InitialProtector(c.version, c.client);
    auto n = sealer->Seal(pkt, pn_offset, header_len, c.plaintext_len, c.pn);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, pkt.size());
    EXPECT_EQ(ToHex(pkt), c.protected_);

    // The peer reads the header, removes protection and recovers number and frames.
    auto h = wire::ParseHeader(pkt, 0);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->type, wire::PacketType::kInitial);
    EXPECT_EQ(h->version, c.version);
    EXPECT_EQ(h->pn_offset, pn_offset);
    EXPECT_EQ(h->packet_end, pkt.size());
    // A second protector built from the same secrets stands for the peer, so nothing left over
    // from sealing can help the opening.
    auto opener = InitialProtector(c.version, c.client);
    auto copy = pkt;
    // With -1 no packet has been received yet, so the number must be recovered from its truncated
    // bytes alone.
    auto opened = opener->Open(copy, h->pn_offset, -1);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(opened->pn, c.pn);
    EXPECT_EQ(ToHex(opened->payload), ToHex(plaintext));

    // Any changed byte, in the header or the payload, makes the packet fail to open.
    for (size_t at : {size_t{0}, pn_offset - 1, pn_offset + 1, pkt.size() / 2, pkt.size() - 1}) {
      // For the client packet the offsets are 0, 17, 19, 600 and 1199: first byte, end of the
      // length field, packet number, payload and tag. Flipping the lowest bit of byte 0 changes
      // the number's length, from 4 to 3 here, and so moves the end of the header. The header is
      // not parsed again, so it is the AEAD that must notice the changed length field.
      auto bad = pkt;
      bad[at] ^= 0x01;
      EXPECT_FALSE(opener->Open(bad, h->pn_offset, -1).has_value()) << "byte " << at;
    }
    // The other direction's keys do not open it.
    copy = pkt;
    EXPECT_FALSE(InitialProtector(c.version, !c.client)->Open(copy, h->pn_offset, -1));
  }
}

// Builds each published Retry packet from its fields, then checks that the tag is accepted and is
// tied to its inputs.
TEST(Retry, IntegrityTagsMatchThePublishedPackets) {
  struct Case {
    uint32_t version;
    std::string packet;
  } cases[] = {
      {kVersion1, "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"},
      {kVersion2, "cf6b3343cf0008f067a5502a4262b5746f6b656ec8646ce8bfe33952d955543665dcc7b6"},
  };
  const auto token = Hex("746f6b656e");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<uint8_t> pkt;
    // The 0x0f supplies the low four bits of the first byte, seen in ff and cf. The tag covers
    // them, so they must match the published packet although they carry no meaning.
    wire::AppendRetryWithoutTag(pkt, c.version, {}, kServerScid, token, 0x0f);
    auto tag = *RetryIntegrityTag(c.version, kDcid, pkt);
    pkt.insert(pkt.end(), tag.begin(), tag.end());
    EXPECT_EQ(ToHex(pkt), c.packet);

    auto h = wire::ParseHeader(pkt, 0);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->type, wire::PacketType::kRetry);
    EXPECT_EQ(ToHex(h->token), "746f6b656e");
    EXPECT_EQ(ToHex(h->scid), ToHex(kServerScid));
    EXPECT_TRUE(VerifyRetry(c.version, kDcid, pkt));
    // Bound to the original connection ID, the version and every byte.
    EXPECT_FALSE(VerifyRetry(c.version, kServerScid, pkt));
    // The packet bytes stay the same here; the version argument alone selects another key and
    // nonce, and so another tag.
    EXPECT_FALSE(VerifyRetry(c.version == kVersion1 ? kVersion2 : kVersion1, kDcid, pkt));
    // An unsupported version has to give false, not the std::logic_error that RetryIntegrityTag
    // would throw.
    EXPECT_FALSE(VerifyRetry(0x0a0a0a0a, kDcid, pkt));
    // The packet is 36 bytes, so this is byte 16, the second byte of the token. The change stays
    // in pkt, which is why this check comes last.
    pkt[pkt.size() - 20] ^= 1;
    EXPECT_FALSE(VerifyRetry(c.version, kDcid, pkt));
  }
}

// Covers what the Initial tests do not: the ChaCha20 mask, the short header's five hidden bits and
// the move to a new key phase.
TEST(ChaCha20ShortHeader, SealsThePublishedPacketAndUpdatesKeys) {
  struct Case {
    uint32_t version;
    std::string key, iv, hp, ku, packet;
  } cases[] = {
      {kVersion1, "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8",
       "e0459b3474bdd0e44a41c144",
       "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4",
       "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9",
       "4cfe4189655e5cd55c41f69080575d7999c25a5bfb"},
      {kVersion2, "3bfcddd72bcf02541d7fa0dd1f5f9eeea817e09a6963a0e6c7df0f9a1bab90f2",
       "a6b5bc6ab7dafce30ffff5dd",
       "d659760d2ba434a226fd37b35c69e2da8211d10c4f12538787d65645d5d1b8e2",
       "c69374c49e3d2a9466fa689e49d476db5d0dfbc87d32ceeaa6343fd0ae4c7d88",
       "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba"},
  };
  const auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  // In hex this is 0x2700bff4. Three bytes of it are sent, 00bff4, while the nonce needs all of
  // it.
  const uint64_t pn = 654360564;
  const auto suite = CipherSuite::kChaCha20Poly1305;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto keys = *DeriveKeys(c.version, suite, secret);
    EXPECT_EQ(ToHex(keys.key), c.key);
    EXPECT_EQ(ToHex(keys.iv), c.iv);
    EXPECT_EQ(ToHex(keys.hp), c.hp);
    auto next = *NextSecret(c.version, suite, secret);
    EXPECT_EQ(ToHex(next), c.ku);

    std::vector<uint8_t> pkt;
    size_t pn_offset = wire::AppendShortHeader(pkt, {}, pn, 3, false, false);
    // 0x42 is a short header with key phase 0 and a 3-byte number, coded as 2 in the low bits.
    EXPECT_EQ(ToHex(pkt), "4200bff4");
    size_t header_len = pkt.size();
    // One byte of plaintext plus the 3-byte number is exactly the 4 bytes Seal requires, so the
    // sample is the last 16 bytes of this 21-byte packet.
    pkt.push_back(0x01);  // PING
    pkt.resize(pkt.size() + kTagLength);
    auto p = *Protector::New(suite, keys);
    ASSERT_TRUE(p->Seal(pkt, pn_offset, header_len, 1, pn).has_value());
    EXPECT_EQ(ToHex(pkt), c.packet);

    auto copy = pkt;
    // The largest number seen supplies the high bits that were not sent: next to pn - 1, the value
    // 00bff4 can only mean 0x2700bff4.
    auto opened = p->Open(copy, pn_offset, pn - 1);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->pn, pn);
    EXPECT_FALSE(opened->key_phase);
    EXPECT_EQ(ToHex(opened->payload), "01");

    // After a key update the packet protection keys change and the header protection key
    // does not: the new phase unmasks the old packet's header but cannot open its payload,
    // and what it seals with the key phase bit set, only it opens.
    auto updated = *p->NextPhase(c.version, next);
    // Open unmasks in place, so each attempt starts from a new copy; otherwise a failure could
    // come from the earlier attempt's changes and not from the keys.
    copy = pkt;
    EXPECT_FALSE(updated->Open(copy, pn_offset, pn - 1).has_value());
    std::vector<uint8_t> pkt2;
    // The next number with the key phase flag set, which turns the first byte 0x42 into 0x46
    // before masking.
    pn_offset = wire::AppendShortHeader(pkt2, {}, pn + 1, 3, true, false);
    header_len = pkt2.size();
    pkt2.push_back(0x01);
    pkt2.resize(pkt2.size() + kTagLength);
    ASSERT_TRUE(updated->Seal(pkt2, pn_offset, header_len, 1, pn + 1).has_value());
    auto copy2 = pkt2;
    // The old phase's header protector reads the new packet's key phase bit. A receiver relies on
    // this to choose the payload keys before it opens anything.
    auto u = RemoveHeaderProtection(p->Header(), copy2, pn_offset);
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->KeyPhase());
    copy2 = pkt2;
    // The header unmasks correctly here too, so it is the payload keys of the old phase that make
    // this fail.
    EXPECT_FALSE(p->Open(copy2, pn_offset, pn).has_value());
    copy2 = pkt2;
    auto o2 = updated->Open(copy2, pn_offset, pn);
    ASSERT_TRUE(o2.has_value());
    EXPECT_EQ(o2->pn, pn + 1);
    EXPECT_TRUE(o2->key_phase);
  }
}

// The only test that runs AES-256-GCM, with its 48-byte secrets and 32-byte keys. It checks round
// trips and not published bytes, so any secret of the right length will do.
TEST(Protection, AllSuitesRoundTripAndRefuseShortPackets) {
  for (auto suite :
       {CipherSuite::kAes128Gcm, CipherSuite::kAes256Gcm, CipherSuite::kChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(suite));
    std::vector<uint8_t> secret(SecretLength(suite), 0x5a);
    auto keys = *DeriveKeys(kVersion1, suite, secret);
    auto p = *Protector::New(suite, keys);
    const auto dcid = Hex("0102030405060708");
    // With a 1-byte packet number, 3 bytes of payload make up the smallest span Seal accepts, 4
    // bytes, and give a 29-byte packet.
    for (size_t body : {size_t{3}, size_t{4}, size_t{1200}}) {
      std::vector<uint8_t> pkt;
      // Eight bytes of connection ID put the number at offset 9. Only 0x34 of 0x1234 is sent.
      size_t pn_offset = wire::AppendShortHeader(pkt, dcid, 0x1234, 1, false, true);
      size_t header_len = pkt.size();
      for (size_t i = 0; i < body; ++i) pkt.push_back(static_cast<uint8_t>(i));
      pkt.resize(pkt.size() + kTagLength);
      if (body + 1 < 4) {
        // Too short for a header protection sample: the sender must pad.
        EXPECT_THROW(p->Seal(pkt, pn_offset, header_len, body, 0x1234), std::logic_error);
        continue;
      }
      ASSERT_TRUE(p->Seal(pkt, pn_offset, header_len, body, 0x1234).has_value());
      auto copy = pkt;
      // After 0x1200 the nearest number that ends in 0x34 is 0x1234; 0x1134 and 0x1334 lie further
      // away.
      auto o = p->Open(copy, pn_offset, 0x1200);
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->pn, 0x1234u);
      EXPECT_EQ(o->payload.size(), body);
      // Every truncation is refused without reading past the end.
      for (size_t len = 0; len < pkt.size(); len += 1 + len / 4) {
        // Each cut is a vector of its own, so Open sees the real shorter size and its in-place
        // changes leave pkt intact for the next length.
        std::vector<uint8_t> cut(pkt.begin(), pkt.begin() + len);
        EXPECT_FALSE(p->Open(cut, pn_offset, 0x1200).has_value()) << len;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::transport::quic::protect
