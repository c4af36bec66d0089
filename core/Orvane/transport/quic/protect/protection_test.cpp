// Packet protection against the published examples of both versions: the Initial key schedule,
// whole client and server Initial packets, Retry tags, and a short-header packet under
// ChaCha20-Poly1305 together with its key update.
#include "transport/quic/protect/protection.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/crypto_testing.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/wire/packet.h"

namespace orvane::transport::quic::protect {
namespace {

using crypto::testutil::Hex;
using wire::kVersion1;
using wire::kVersion2;

const auto kDcid = Hex("8394c8f03e515708");
const auto kServerScid = Hex("f067a5502a4262b5");

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The CRYPTO frame carrying the example ClientHello.
const std::string kClientCrypto =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";

// An ACK frame and the CRYPTO frame carrying the example ServerHello.
const std::string kServerPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a04"
    "5a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf3"
    "2bb9da1a002b00020304";

const std::string kClientInitialV1 =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec35"
    "6c"
    "0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e737"
    "8c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff"
    "89"
    "eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c2"
    "08"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d9"
    "8e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805"
    "db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82"
    "e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c9065"
    "56"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3"
    "e7"
    "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca"
    "00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3e"
    "df"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50"
    "fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130f"
    "f2"
    "8f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009"
    "dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65ac"
    "cd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb1145"
    "0e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a"
    "07"
    "1b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926c"
    "d2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab761349"
    "9d"
    "bd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd"
    "4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd2207"
    "23"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194a"
    "ab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905"
    "dd"
    "f3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd46840"
    "64"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd9"
    "34";

const std::string kClientInitialV2 =
    "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071bf03dceebfa162e75d"
    "6c"
    "96058bdbfb127cdfcbf903388e99ad049f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f17ac2053d21f57c"
    "5d"
    "250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a12834e3f249a78d395e0d18f4d7660"
    "04"
    "f1a2674802a747eaa901c3f10cda5500cb9122faa9f1df66c392079a1b40f0de1c6054196a11cbea40afb6ef5253cd"
    "68"
    "18f6625efce3b6def6ba7e4b37a40f7732e093daa7d52190935b8da58976ff3312ae50b187c1433c0f028edcc4c283"
    "8b"
    "6a9bfc226ca4b4530e7a4ccee1bfa2a3d396ae5a3fb512384b2fdd851f784a65e03f2c4fbe11a53c7777c023462239"
    "dd"
    "6f7521a3f6c7d5dd3ec9b3f233773d4b46d23cc375eb198c63301c21801f6520bcfb7966fc49b393f0061d974a2706"
    "df"
    "8c4a9449f11d7f3d2dcbb90c6b877045636e7c0c0fe4eb0f697545460c806910d2c355f1d253bc9d2452aaa549e27a"
    "1f"
    "ac7cf4ed77f322e8fa894b6a83810a34b361901751a6f5eb65a0326e07de7c1216ccce2d0193f958bb3850a833f7ae"
    "43"
    "2b65bc5a53975c155aa4bcb4f7b2c4e54df16efaf6ddea94e2c50b4cd1dfe06017e0e9d02900cffe1935e0491d77ff"
    "b4"
    "fdf85290fdd893d577b1131a610ef6a5c32b2ee0293617a37cbb08b847741c3b8017c25ca9052ca1079d8b78aebd47"
    "87"
    "6d330a30f6a8c6d61dd1ab5589329de714d19d61370f8149748c72f132f0fc99f34d766c6938597040d8f9e2bb522f"
    "f9"
    "9c63a344d6a2ae8aa8e51b7b90a4a806105fcbca31506c446151adfeceb51b91abfe43960977c87471cf9ad4074d30"
    "e1"
    "0d6a7f03c63bd5d4317f68ff325ba3bd80bf4dc8b52a0ba031758022eb025cdd770b44d6d6cf0670f4e990b22347a7"
    "db"
    "848265e3e5eb72dfe8299ad7481a408322cac55786e52f633b2fb6b614eaed18d703dd84045a274ae8bfa733796613"
    "88"
    "d6991fe39b0d93debb41700b41f90a15c4d526250235ddcd6776fc77bc97e7a417ebcb31600d01e57f32162a8560ca"
    "cc"
    "7e27a096d37a1a86952ec71bd89a3e9a30a2a26162984d7740f81193e8238e61f6b5b984d4d3dfa033c1bb7e4f0037"
    "fe"
    "bf406d91c0dccf32acf423cfa1e7071010d3f270121b493ce85054ef58bada42310138fe081adb04e2bd901f2f1345"
    "8b"
    "3d6758158197107c14ebb193230cd1157380aa79cae1374a7c1e5bbcb80ee23e06ebfde206bfb0fcbc0edc4ebec309"
    "66"
    "1bdd908d532eb0c6adc38b7ca7331dce8dfce39ab71e7c32d318d136b6100671a1ae6a6600e3899f31f0eed19e3417"
    "d1"
    "34b90c9058f8632c798d4490da4987307cba922d61c39805d072b589bd52fdf1e86215c2d54e6670e07383a27bbffb"
    "5a"
    "ddf47d66aa85a0c6f9f32e59d85a44dd5d3b22dc2be80919b490437ae4f36a0ae55edf1d0b5cb4e9a3ecabee93dfc6"
    "e3"
    "8d209d0fa6536d27a5d6fbb17641cde27525d61093f1b28072d111b2b4ae5f89d5974ee12e5cf7d5da4d6a31123041"
    "f3"
    "3e61407e76cffcdcfd7e19ba58cf4b536f4c4938ae79324dc402894b44faf8afbab35282ab659d13c93f70412e85cb"
    "19"
    "9a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96ba18b2faa745b6fe189cf772a9f84cb"
    "fc";

struct KeyCase {
  uint32_t version;
  bool client;
  std::string secret, key, iv, hp;
};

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
  std::string protected_;  // whole packet, hex
};

std::unique_ptr<Protector> InitialProtector(uint32_t version, bool client) {
  auto s = *DeriveInitialSecrets(version, kDcid);
  auto keys = *DeriveKeys(version, CipherSuite::kAes128Gcm, client ? s.client : s.server);
  auto p = Protector::New(CipherSuite::kAes128Gcm, keys);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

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
    plaintext.resize(c.plaintext_len, 0);

    std::vector<uint8_t> pkt;
    size_t pn_offset =
        wire::AppendLongHeader(pkt, c.version, wire::PacketType::kInitial, c.dcid, c.scid, {}, c.pn,
                               c.pn_len, c.plaintext_len + kTagLength);
    EXPECT_EQ(ToHex(pkt), c.header);
    size_t header_len = pkt.size();
    pkt.insert(pkt.end(), plaintext.begin(), plaintext.end());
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
    auto opener = InitialProtector(c.version, c.client);
    auto copy = pkt;
    auto opened = opener->Open(copy, h->pn_offset, -1);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(opened->pn, c.pn);
    EXPECT_EQ(ToHex(opened->payload), ToHex(plaintext));

    // Any changed byte, in the header or the payload, makes the packet fail to open.
    for (size_t at : {size_t{0}, pn_offset - 1, pn_offset + 1, pkt.size() / 2, pkt.size() - 1}) {
      auto bad = pkt;
      bad[at] ^= 0x01;
      EXPECT_FALSE(opener->Open(bad, h->pn_offset, -1).has_value()) << "byte " << at;
    }
    // The other direction's keys do not open it.
    copy = pkt;
    EXPECT_FALSE(InitialProtector(c.version, !c.client)->Open(copy, h->pn_offset, -1));
  }
}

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
    EXPECT_FALSE(VerifyRetry(c.version == kVersion1 ? kVersion2 : kVersion1, kDcid, pkt));
    EXPECT_FALSE(VerifyRetry(0x0a0a0a0a, kDcid, pkt));
    pkt[pkt.size() - 20] ^= 1;
    EXPECT_FALSE(VerifyRetry(c.version, kDcid, pkt));
  }
}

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
  const auto secret = Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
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
    EXPECT_EQ(ToHex(pkt), "4200bff4");
    size_t header_len = pkt.size();
    pkt.push_back(0x01);  // PING
    pkt.resize(pkt.size() + kTagLength);
    auto p = *Protector::New(suite, keys);
    ASSERT_TRUE(p->Seal(pkt, pn_offset, header_len, 1, pn).has_value());
    EXPECT_EQ(ToHex(pkt), c.packet);

    auto copy = pkt;
    auto opened = p->Open(copy, pn_offset, pn - 1);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->pn, pn);
    EXPECT_FALSE(opened->key_phase);
    EXPECT_EQ(ToHex(opened->payload), "01");

    // After a key update the packet protection keys change and the header protection key
    // does not: the new phase unmasks the old packet's header but cannot open its payload,
    // and what it seals with the key phase bit set, only it opens.
    auto updated = *p->NextPhase(c.version, next);
    copy = pkt;
    EXPECT_FALSE(updated->Open(copy, pn_offset, pn - 1).has_value());
    std::vector<uint8_t> pkt2;
    pn_offset = wire::AppendShortHeader(pkt2, {}, pn + 1, 3, true, false);
    header_len = pkt2.size();
    pkt2.push_back(0x01);
    pkt2.resize(pkt2.size() + kTagLength);
    ASSERT_TRUE(updated->Seal(pkt2, pn_offset, header_len, 1, pn + 1).has_value());
    auto copy2 = pkt2;
    auto u = RemoveHeaderProtection(p->Header(), copy2, pn_offset);
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->KeyPhase());
    copy2 = pkt2;
    EXPECT_FALSE(p->Open(copy2, pn_offset, pn).has_value());
    copy2 = pkt2;
    auto o2 = updated->Open(copy2, pn_offset, pn);
    ASSERT_TRUE(o2.has_value());
    EXPECT_EQ(o2->pn, pn + 1);
    EXPECT_TRUE(o2->key_phase);
  }
}

TEST(Protection, AllSuitesRoundTripAndRefuseShortPackets) {
  for (auto suite :
       {CipherSuite::kAes128Gcm, CipherSuite::kAes256Gcm, CipherSuite::kChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(suite));
    std::vector<uint8_t> secret(SecretLength(suite), 0x5a);
    auto keys = *DeriveKeys(kVersion1, suite, secret);
    auto p = *Protector::New(suite, keys);
    const auto dcid = Hex("0102030405060708");
    for (size_t body : {size_t{3}, size_t{4}, size_t{1200}}) {
      std::vector<uint8_t> pkt;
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
      auto o = p->Open(copy, pn_offset, 0x1200);
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->pn, 0x1234u);
      EXPECT_EQ(o->payload.size(), body);
      // Every truncation is refused without reading past the end.
      for (size_t len = 0; len < pkt.size(); len += 1 + len / 4) {
        std::vector<uint8_t> cut(pkt.begin(), pkt.begin() + len);
        EXPECT_FALSE(p->Open(cut, pn_offset, 0x1200).has_value()) << len;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::transport::quic::protect
